/*
 * Writes map layouts as the text of an editlayout YAML document, built by appending strings with
 * fixed indents. EditLayoutYaml walks the layouts in order, sending numbers through FormatNumber
 * and free text through FormatText, which quotes whatever YAML could read as something else. The
 * pose helpers receive the indent of their key and derive the deeper levels from it.
 */
#include "maps/editlayout_yaml.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "support/format.h"

namespace tarn::maps {
namespace {

// Shortest round-trip digits of `v` laid out like Go's %g with precision -1: exponent form
// when the decimal exponent is below -4 or 6 and above.
template <class F>
std::string Shortest(F v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  // to_chars without a precision gives the fewest digits that read back to the same F. The buffer
  // is ample: a double needs at most 24 characters in this form.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-d.ddde+XX"
  const size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string sign;
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // 1500000 has digits "15" and exponent 6, giving 1.5e+06. The exponent is padded to at least two
  // digits.
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    if (a < 10) out += "0";
    return out + std::to_string(a);
  }
  // 0.05 has digits "5" and exponent -2, so one zero goes between the point and the digits.
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const auto int_len = static_cast<size_t>(exp + 1);
  // Too few digits to reach the point: 100 arrives as "1" with exponent 2, so int_len is 3 and two
  // zeros are added. 1234.5 has more than its int_len of 4 and is split there instead.
  if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0');
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

// Compares in lower case, so "No" and "NULL" match too. Only whole words count: "north" is not
// caught by "no".
bool IsWordOfOtherType(const std::string& s) {
  static const char* const kWords[] = {"y",     "n",    "yes", "no",   "on",   "off",   "true",
                                       "false", "null", "~",   ".nan", ".inf", "-.inf", "+.inf"};
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// Errs on the side of quoting: "3rd floor" is quoted for its first digit, though YAML would read
// it as text.
bool NeedsQuotes(const std::string& s) {
  if (s.empty() || IsWordOfOtherType(s)) return true;
  const char first = s.front();
  // Numbers in any notation of YAML 1.1 or 1.2 start with a digit, a sign or a point.
  if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.') return true;
  if (std::string_view("?:,[]{}#&*!|>'\"%@`= ").find(first) != std::string_view::npos) return true;
  if (s.back() == ' ' || s.back() == ':') return true;
  // Inside plain text, a colon and space would start a mapping value, and a space and hash a
  // comment.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return true;
  // The unsigned type matters: as signed char, the bytes of UTF-8 text would be negative and pass
  // for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The result still goes through FormatText; "narrow corridor" stays unquoted, as an inner space
// alone needs no quotes.
std::string TypeText(int32_t type) {
  switch (type) {
    case kErase:
      return "erase";
    case kForbidden:
      return "forbidden";
    case kUncleanable:
      return "uncleanable";
    case kTemporaryDocking:
      return "temporaryDocking";
    case kLiftDocking:
      return "liftDocking";
    case kNarrowCorridor:
      return "narrow corridor";
    default:
      return "";
  }
}

std::string DescTypeText(int32_t desc_type) {
  switch (desc_type) {
    case kCircle:
      return "circle";
    case kBlock:
      return "block";
    case kVirtualWall:
      return "virtualWall";
    default:
      return "";
  }
}

// A pose mapping whose first key follows `lead` on the same line; later keys at `indent`.
void AppendPose(std::string& out, const Pose& p, const std::string& indent) {
  out += "x: " + FormatNumber(p.x) + "\n";
  out += indent + "y: " + FormatNumber(p.y) + "\n";
  out += indent + "yaw: " + FormatNumber(p.yaw) + "\n";
}

void AppendPoseKey(std::string& out, const char* key, const std::optional<Pose>& p, const std::string& indent) {
  out += indent + key + ":";
  if (!p) {
    out += " null\n";
    return;
  }
  out += "\n" + indent + "  ";
  AppendPose(out, *p, indent + "  ");
}

void AppendPoseList(std::string& out, const char* key, const std::optional<std::vector<Pose>>& poses,
                    const std::string& indent) {
  out += indent + key + ":";
  // An absent list and an empty one are written alike.
  if (!poses || poses->empty()) {
    out += " []\n";
    return;
  }
  out += "\n";
  for (const Pose& p : *poses) {
    out += indent + "  - ";
    // The dash prefix is four characters long, so with indent 4 the x key starts at column 8, and
    // y and yaw must be indented by 8 to join the same mapping.
    AppendPose(out, p, indent + "    ");
  }
}

}  // namespace

std::string FormatNumber(double v) { return Shortest(v); }
// Kept apart from the double overload: 0.1f prints as 0.1 here, but widened to double it would
// print 0.10000000149011612.
std::string FormatNumber(float v) { return Shortest(v); }

std::string FormatText(const std::string& text) { return NeedsQuotes(text) ? Sprintf("%q", text) : text; }

Result<std::string> EditLayoutYaml(const std::vector<Layout>& layouts) {
  std::string entries;
  // Matches the width of the "  - " before id, which keeps all keys of an entry in one mapping.
  const std::string in = "    ";
  for (const Layout& l : layouts) {
    // Checked before the type, so a bad id fails the whole document even on a lift area, which
    // would otherwise be skipped.
    if (!l.id_error.ok()) return l.id_error;
    if (l.type == kLiftArea) continue;
    entries += "  - id: " + FormatText(l.id) + "\n";
    entries += in + "order: " + std::to_string(l.order) + "\n";
    entries += in + "type: " + FormatText(TypeText(l.type)) + "\n";
    entries += in + "desctype: " + FormatText(DescTypeText(l.desc_type)) + "\n";
    AppendPoseKey(entries, "startpoint", l.start_point, in);
    AppendPoseKey(entries, "endpoint", l.end_point, in);
    AppendPoseList(entries, "rectangle", l.rectangle, in);
    entries += in + "radius: " + FormatNumber(l.radius) + "\n";
    AppendPoseList(entries, "points", l.points, in);
    entries += in + "uuid: null\n";
    entries += in + "name: " + FormatText(l.name) + "\n";
  }
  // Also reached when every layout was a lift area. The explicit list is needed because a key with
  // nothing after it reads as null.
  if (entries.empty()) return std::string("editlayout: []\n");
  return "editlayout:\n" + entries;
}

}  // namespace tarn::maps
