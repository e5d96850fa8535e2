// The edit-layout painter and the editlayout.yaml writer on shapes decoded from the input,
// hostile numbers included: painting keeps the image's size and, for shapes small enough to
// paint pixel by pixel, paints what the rules read that way give; every id and name of the
// written file reads back as the same text.
#include <fuzzer/FuzzedDataProvider.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "paint/editlayout_yaml.h"
#include "paint/layout.h"
#include "paint/pnm.h"
#include "paint/raster.h"
#include "paint/raster_reference.h"

namespace {

using tarn::paint::Layout;
using tarn::paint::Pose;

// Mostly coordinates on or near the image, sometimes any bit pattern (NaN, infinities, huge).
double Number(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeFloatingPointInRange<double>(-16, 80);
  const auto raw = in.ConsumeBytes<uint8_t>(sizeof(double));
  double v = 0;
  if (!raw.empty()) std::memcpy(&v, raw.data(), raw.size());
  return v;
}

Pose MakePose(FuzzedDataProvider& in) { return Pose{Number(in), Number(in), Number(in)}; }

std::optional<std::vector<Pose>> PoseList(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  std::vector<Pose> poses(in.ConsumeIntegralInRange<size_t>(0, 8));
  for (Pose& p : poses) p = MakePose(in);
  return poses;
}

Layout MakeLayout(FuzzedDataProvider& in) {
  Layout l;
  l.id = in.ConsumeRandomLengthString(24);
  if (in.ConsumeIntegralInRange(0, 15) == 0) l.id_error = tarn::Error("no id");
  l.order = in.ConsumeIntegral<int32_t>();
  l.type = in.ConsumeIntegralInRange<int32_t>(-1, 7);
  l.desc_type = in.ConsumeIntegralInRange<int32_t>(-1, 3);
  if (in.ConsumeBool()) l.start_point = MakePose(in);
  if (in.ConsumeBool()) l.end_point = MakePose(in);
  l.rectangle = PoseList(in);
  l.points = PoseList(in);
  l.radius = static_cast<float>(Number(in));
  l.name = in.ConsumeRandomLengthString(24);
  return l;
}

bool ReadsBack(const YAML::Node& node, const std::string& text) { return node.IsScalar() && node.Scalar() == text; }

// Whether the erase layouts are small enough for the pixel-by-pixel painting.
bool Small(const std::vector<Layout>& layouts) {
  auto near = [](const Pose& p) { return std::fabs(p.x) <= 100 && std::fabs(p.y) <= 100; };
  auto all_near = [&](const std::optional<std::vector<Pose>>& v) {
    return !v || std::all_of(v->begin(), v->end(), near);
  };
  for (const Layout& l : layouts) {
    if (l.type != tarn::paint::kErase) continue;
    if ((l.start_point && !near(*l.start_point)) || (l.end_point && !near(*l.end_point))) return false;
    if (!all_near(l.points) || !all_near(l.rectangle) || l.radius > 8) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  tarn::paint::GreyImage image;
  image.width = in.ConsumeIntegralInRange<int64_t>(0, 64);
  image.height = in.ConsumeIntegralInRange<int64_t>(0, 64);
  image.pixels.assign(image.width * image.height, static_cast<char>(in.ConsumeIntegral<uint8_t>()));
  const std::string pgm = tarn::paint::EncodeP5(image);
  std::vector<Layout> layouts(in.ConsumeIntegralInRange<size_t>(0, 6));
  for (Layout& l : layouts) l = MakeLayout(in);

  if (tarn::paint::ChangeCoordinateFromLeftBottomToUppon(pgm, layouts).ok()) {
    auto painted = tarn::paint::FusionEditLayout(pgm, layouts);
    if (painted.ok()) {
      auto back = tarn::paint::DecodeGreyPnm(*painted);
      if (!back.ok() || back->width != image.width || back->height != image.height) abort();
      if (Small(layouts)) {
        tarn::paint::Reference reference(image);
        for (const Layout& l : layouts) reference.Paint(l);
        if (reference.Image() != *painted) abort();
      }
    }
  }

  auto yaml = tarn::paint::EditLayoutYaml(layouts);
  if (!yaml.ok()) return 0;
  const YAML::Node entries = YAML::Load(*yaml)["editlayout"];
  size_t i = 0;
  for (const Layout& l : layouts) {
    if (l.type == tarn::paint::kLiftArea) continue;
    if (!ReadsBack(entries[i]["id"], l.id) || !ReadsBack(entries[i]["name"], l.name)) abort();
    ++i;
  }
  if (entries.size() != i) abort();
  return 0;
}
