#include "paint/editlayout_yaml.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tarn::paint {
namespace {

// Shortest round-trip digits of `v` laid out like Go's %g with precision -1: exponent form
// when the decimal exponent is below -4 or 6 and above.
template <class F>
std::string Shortest(F v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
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
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    if (a < 10) out += "0";
    return out + std::to_string(a);
  }
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const auto int_len = static_cast<size_t>(exp + 1);
  if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0');
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Skips up to `max` digits at `i`; gives how many.
size_t Digits(std::string_view s, size_t& i, size_t max = std::string_view::npos) {
  size_t n = 0;
  while (i < s.size() && n < max && IsDigit(s[i])) ++i, ++n;
  return n;
}

// Booleans (YAML 1.1 in any letter case, so also readers that fold case), null and the
// merge and value keys of YAML 1.1.
bool IsWordOfOtherType(std::string_view s) {
  static const char* const kWords[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null", "~", "<<", "="};
  const std::string lower = Lower(s);
  for (const char* w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// A number of the YAML 1.1 types or of the 1.2 core schema, or a little more: integers in
// decimal with "_", 0b, 0o, 0x and base 60 (1:20), floats with or without digits around the
// point, exponents with or without a sign (1e3 is a float in 1.2), base-60 floats, infinities
// and NaN in any case.
bool IsNumber(std::string_view s) {
  const bool sign = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (sign) s.remove_prefix(1);
  if (s.empty()) return false;
  const std::string lower = Lower(s);
  if (lower == ".inf" || lower == ".nan") return true;
  if (s.size() > 2 && s[0] == '0' && std::string_view("bBoOxX").find(s[1]) != std::string_view::npos) {
    return s.substr(2).find_first_not_of("0123456789abcdefABCDEF_") == std::string_view::npos;
  }
  size_t i = 0;
  // After a sign, ruamel.yaml takes "_" for a digit too ("-_1" is -1).
  const bool whole = i < s.size() && (IsDigit(s[i]) || (sign && s[i] == '_'));
  if (whole) {
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
    if (i < s.size() && s[i] == ':') {  // base 60
      while (i < s.size() && s[i] == ':') {
        ++i;
        if (Digits(s, i, 2) == 0) return false;
      }
      if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
      }
      return i == s.size();
    }
  }
  const bool point = i < s.size() && s[i] == '.';
  if (point) {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_' || s[i] == '.')) ++i;
  }
  if (!whole && !point) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (Digits(s, i) == 0) return false;
  }
  return i == s.size();
}

// A YAML 1.1 timestamp: 2001-12-14, 2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.10 -5.
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  if (Digits(s, i, 4) != 4 || i >= s.size() || s[i++] != '-') return false;
  if (Digits(s, i, 2) == 0 || i >= s.size() || s[i++] != '-') return false;
  if (Digits(s, i, 2) == 0) return false;
  if (i == s.size()) return true;
  if (s[i] == 't' || s[i] == 'T') {
    ++i;
  } else {
    const size_t blank = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == blank) return false;
  }
  if (Digits(s, i, 2) == 0) return false;
  for (int part = 0; part < 2; ++part) {
    if (i >= s.size() || s[i++] != ':' || Digits(s, i, 2) != 2) return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    Digits(s, i);
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return true;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  if (Digits(s, i, 2) == 0) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (Digits(s, i, 2) != 2) return false;
  }
  return i == s.size();
}

// The code point of the UTF-8 sequence at `i`, moving `i` past it; -1 for a byte that starts
// no well-formed sequence (then `i` moves one byte).
int32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if (b < 0x80) {
    ++i;
    return b;
  } else if ((b & 0xe0) == 0xc0) {
    len = 2, cp = b & 0x1f, min = 0x80;
  } else if ((b & 0xf0) == 0xe0) {
    len = 3, cp = b & 0x0f, min = 0x800;
  } else if ((b & 0xf8) == 0xf0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

// Characters that a plain scalar cannot hold: tabs, line breaks of YAML 1.1 (U+0085, U+2028,
// U+2029 besides CR and LF) and what neither version counts as printable; the same must be
// escaped inside quotes, where a raw break would be folded.
bool MustEscape(int32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff || cp == 0xfffe ||
         cp == 0xffff;
}

bool NeedsQuotes(const std::string& s) {
  if (s.empty() || IsWordOfOtherType(s) || IsNumber(s) || IsTimestamp(s)) return true;
  const char first = s.front();
  if (std::string_view(",[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) return true;
  // "-", "?" and ":" are indicators unless a non-blank follows ("-x" is a text).
  if (std::string_view("-?:").find(first) != std::string_view::npos && (s.size() == 1 || s[1] == ' ')) return true;
  if (first == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return true;
  for (size_t i = 0; i < s.size();) {
    const int32_t cp = NextCodePoint(s, i);
    if (cp < 0 || MustEscape(cp)) return true;
  }
  return false;
}

// A double-quoted scalar: escapes for the quote, the backslash and every character a plain
// scalar cannot hold. A byte that is not UTF-8 stays as it is: an escape would read back as
// another character, and yaml-cpp reads the byte back unchanged.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const int32_t cp = NextCodePoint(s, i);
    char esc[16];
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp >= 0 && MustEscape(cp)) {
      std::snprintf(esc, sizeof esc, cp < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(cp));
      out += esc;
    } else {
      out.append(s, at, i - at);
    }
  }
  return out + "\"";
}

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
  if (!poses || poses->empty()) {
    out += " []\n";
    return;
  }
  out += "\n";
  for (const Pose& p : *poses) {
    out += indent + "  - ";
    AppendPose(out, p, indent + "    ");
  }
}

}  // namespace

std::string FormatNumber(double v) { return Shortest(v); }
std::string FormatNumber(float v) { return Shortest(v); }

std::string FormatText(const std::string& text) { return NeedsQuotes(text) ? Quoted(text) : text; }

Result<std::string> EditLayoutYaml(const std::vector<Layout>& layouts) {
  std::string entries;
  const std::string in = "    ";
  for (const Layout& l : layouts) {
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
  if (entries.empty()) return std::string("editlayout: []\n");
  return "editlayout:\n" + entries;
}

}  // namespace tarn::paint
