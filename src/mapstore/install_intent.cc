#include "mapstore/internal/install_intent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <vector>

#include "mapstore/internal/own_files.h"
#include "support/fd.h"
#include "support/files.h"

namespace tarn::mapstore::internal {
namespace {

// Every format an intent was written in, by number: an earlier one is still read, so that a
// rollback to an older binary, or from it, never takes a record for one cut short. The fourth has
// the third's lines; what it says more is that its kept copies are whole or absent.
constexpr std::string_view kIntentHeads[] = {"tarnwick map install 1", "tarnwick map install 2",
                                             "tarnwick map install 3", "tarnwick map install 4"};
constexpr int kFormats = std::size(kIntentHeads);

template <class T>
bool Number(std::string_view text, T* out) {
  return !text.empty() && AllOf(text, "0123456789") &&
         std::from_chars(text.data(), text.data() + text.size(), *out).ec == std::errc();
}

// Whether `line` is a whole line of `format` for one of its keys, or (`partial`, for the first
// format alone) the start of one.
bool LineFits(int format, std::string_view line, bool partial, Intent* in) {
  constexpr std::string_view keys[] = {"version ", "token ", "record ", "new ", "drop "};
  for (std::string_view key : keys) {
    if (partial && key.starts_with(line)) return true;
    if (!line.starts_with(key)) continue;
    std::string_view value = line.substr(key.size());
    // A name, or where the line is cut short the start of one.
    auto name_fits = [&](std::string_view name, bool drop) {
      std::vector<std::string_view> names(std::begin(kMapFileNames), std::end(kMapFileNames));
      // An earlier format dropped "map.yaml.tmp" from the zone too.
      if (drop) {
        names.insert(names.end(), std::begin(kTemporaryNames), std::end(kTemporaryNames));
        names.push_back("map.yaml.tmp");
      }
      return std::any_of(names.begin(), names.end(),
                         [&](std::string_view n) { return partial ? n.starts_with(name) : n == name; });
    };
    if (key == "version ") {
      if (in) in->version = value;
      return true;
    }
    if (key == "token ") {
      if (format < 2 || value.empty() || !AllOf(value, "0123456789abcdef")) return false;
      if (in) in->token = value;
      return true;
    }
    if (key == "record ") {
      // Whether the install saved a zone record: formats 1 and 2 wrote it, and nothing reads it now.
      if (format > 2) return false;
      return partial ? std::string_view("zone").starts_with(value) || std::string_view("none").starts_with(value)
                     : value == "zone" || value == "none";
    }
    if (key == "drop ") {
      if (in) in->drop.emplace_back(value);
      return name_fits(value, true);
    }
    // "new <name>", from format 2 on followed by its staged inode, from format 3 on then by its
    // size and MD5.
    if (format < 2) {
      if (in) in->renamed.emplace_back(value);
      return name_fits(value, false);
    }
    std::vector<std::string_view> fields;
    for (size_t from = 0;;) {
      const size_t blank = value.find(' ', from);
      fields.push_back(value.substr(from, blank == value.npos ? value.npos : blank - from));
      if (blank == value.npos) break;
      from = blank + 1;
    }
    ino_t ino = 0;
    off_t size = 0;
    if (fields.size() != (format < 3 ? 2u : 4u) || !IsMapFileName(fields[0]) || !Number(fields[1], &ino)) return false;
    if (format >= 3 && (!Number(fields[2], &size) || fields[3].size() != 32 || !AllOf(fields[3], "0123456789abcdef")))
      return false;
    if (in) {
      in->renamed.emplace_back(fields[0]);
      in->inodes.push_back(ino);
      if (format >= 3) {
        in->sizes.push_back(size);
        in->sums.emplace_back(fields[3]);
      }
    }
    return true;
  }
  return partial && std::string_view("end").starts_with(line);
}

// A whole record of a known format; kCutShort for the start of one of the first format (empty
// included), which wrote its intent in place; anything else is not the store's. From format 2 on
// the intent is put in place whole: the start of one at its name is not the store's.
Own ParseIntent(std::string_view text, Intent* out) {
  for (int format = 1; format <= kFormats; ++format) {
    const std::string_view head = kIntentHeads[format - 1];
    const Own cut_short = format == 1 ? Own::kCutShort : Own::kForeign;
    if (text.size() <= head.size()) {
      if (head.starts_with(text)) return cut_short;
      continue;
    }
    if (!text.starts_with(head) || text[head.size()] != '\n') continue;
    Intent in;
    in.format = format;
    std::string_view rest = text.substr(head.size() + 1);
    bool fits = true;
    while (fits && !rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (end == std::string_view::npos) return LineFits(format, line, true, nullptr) ? cut_short : Own::kForeign;
      rest.remove_prefix(end + 1);
      if (line == "end") {
        const bool whole = rest.empty() && (format < 2 || (!in.token.empty() && in.inodes.size() == in.renamed.size() &&
                                                           (format < 3 || in.sums.size() == in.renamed.size())));
        if (!whole) return Own::kForeign;
        *out = in;
        return Own::kWhole;
      }
      fits = LineFits(format, line, false, &in);
    }
    return fits ? cut_short : Own::kForeign;
  }
  return Own::kForeign;
}

}  // namespace

std::string IntentText(const Intent& in) {
  std::string version = in.version;
  std::replace(version.begin(), version.end(), '\n', ' ');
  std::string text = std::string(kIntentHeads[kFormats - 1]) + "\nversion " + version + "\ntoken " + in.token + "\n";
  for (size_t i = 0; i < in.renamed.size(); ++i) {
    text += "new " + in.renamed[i] + " " + std::to_string(in.inodes[i]) + " " + std::to_string(in.sizes[i]) + " " +
            in.sums[i] + "\n";
  }
  for (const auto& n : in.drop) text += "drop " + n + "\n";
  return text + "end\n";
}

// The text of the regular file `name` of the directory open at `dir_fd` (`path` for messages),
// opened as OpenRegular opens: kWhole with `*text`, kAbsent, or kForeign for anything else, or a
// file larger than `cap`.
Result<Own> ReadRegular(int dir_fd, const char* name, const std::string& path, size_t cap, std::string* text) {
  auto kind = [&]() -> Result<Own> {
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      return S_ISREG(st.st_mode) ? Own::kWhole : Own::kForeign;
    return errno == ENOENT ? Result<Own>(Own::kAbsent) : Result<Own>(PathError("stat", path, errno));
  };
  if (auto before = kind(); !before.ok() || *before != Own::kWhole) return before;
  Error err;
  Fd fd(OpenRegular(dir_fd, name, path, &err));
  if (fd.get() < 0) {
    // Removed or replaced meanwhile: what stands there now.
    auto now = kind();
    return !now.ok() || *now != Own::kWhole ? now : Result<Own>(err);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (static_cast<size_t>(st.st_size) > cap) return Own::kForeign;
  text->assign(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < text->size()) {
    const ssize_t n = ::read(fd.get(), text->data() + got, text->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(st.st_size)) return Own::kForeign;  // grew while read: someone writes it
  text->resize(got);
  return Own::kWhole;
}

// Whose the entry at `path` is: a regular file holding a whole record of the store's, or the start
// of one of the first format (kCutShort, which is the store's only beside what such an install
// left); anything else is not the store's. `*text` gets what the file holds.
Result<Own> ReadIntent(const std::string& path, Intent* in, std::string* text) {
  text->clear();
  auto own = ReadRegular(AT_FDCWD, path.c_str(), path, 1 << 20, text);
  if (!own.ok() || *own != Own::kWhole) return own;
  return ParseIntent(*text, in);
}

bool KnownHead(std::string_view text) {
  return std::any_of(std::begin(kIntentHeads), std::end(kIntentHeads), [&](std::string_view head) {
    return (!text.empty() && head.starts_with(text)) ||
           (text.starts_with(head) && text.size() > head.size() && text[head.size()] == '\n');
  });
}

}  // namespace tarn::mapstore::internal
