// The map files written from what the cloud sends; the first byte picks the file.
//  - map.yaml as downloaded, patched: when that succeeds the file holds the same lines in the
//    same order, only those starting with "image:" replaced, none lost or cut.
//  - the edit layouts of a list answer (its wire bytes), written as editlayout.yaml: every id
//    and name reads back as the same text.
#include <google/protobuf/stubs/logging.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/operate_edit_layout.pb.h"
#include "mapstore/map_store.h"
#include "paint/editlayout_yaml.h"
#include "support/files.h"

namespace {

std::string dir;

// The patched file: every line with a final "\n", lines ending at "\n" without a "\r" before it,
// the last one as it is; those starting with "image:" replaced.
std::string Patched(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += line.starts_with("image:") ? "image: map.pgm" : line;
    out += '\n';
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out.empty() ? "\n" : out;
}

void CheckMapYaml(std::string_view in) {
  {
    std::ofstream file(dir + "/map.yaml", std::ios::binary | std::ios::trunc);
    if (!file.write(in.data(), static_cast<std::streamsize>(in.size()))) abort();
  }
  if (!tarn::mapstore::UpdateMapYaml(dir).ok()) return;
  auto out = tarn::ReadFile(dir + "/map.yaml");
  if (!out.ok() || *out != Patched(in)) abort();
}

bool ReadsBack(const YAML::Node& node, const std::string& text) { return node.IsScalar() && node.Scalar() == text; }

void CheckEditLayouts(std::string_view in) {
  manage_task_map::ListEditLayoutResp resp;
  if (!resp.ParseFromArray(in.data(), static_cast<int>(in.size()))) return;
  std::vector<tarn::paint::Layout> layouts;
  for (const auto& r : resp.results()) layouts.push_back(tarn::mapstore::LayoutFromRecord(r));
  auto yaml = tarn::paint::EditLayoutYaml(layouts);
  if (!yaml.ok()) return;
  const YAML::Node entries = YAML::Load(*yaml)["editlayout"];
  size_t i = 0;
  for (const auto& l : layouts) {
    if (l.type == tarn::paint::kLiftArea) continue;
    if (!ReadsBack(entries[i]["id"], l.id) || !ReadsBack(entries[i]["name"], l.name)) abort();
    ++i;
  }
  if (entries.size() != i) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Records with bad UTF-8 in text fields are meant; their parse errors need no log line each.
  google::protobuf::SetLogHandler(nullptr);
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/fuzz_map_yaml.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) abort();
  dir = templ;
  std::atexit([] {
    ::unlink((dir + "/map.yaml").c_str());
    ::rmdir(dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    CheckMapYaml(in);
  } else {
    CheckEditLayouts(in);
  }
  return 0;
}
