/*
 * Renders printf-style formats and plain argument lists from tagged FmtArg values. FormatArgs
 * walks the format once, taking an argument for each verb, and sends the resulting text through
 * Pad; DefaultText supplies the plain form of a value to it, to JoinArgs and to the error markers.
 * A verb that does not fit its argument, a missing argument and a surplus one show up as "%!"
 * markers in the output instead of failing, so a wrong log format still yields a line. Nothing is
 * shared between calls.
 */
#include "support/format.h"

#include <charconv>
#include <cstdio>

namespace tarn {
namespace {

std::string FloatText(double f) {
  // Shortest form that reads back exactly; exponent form for very large or small values.
  char buf[64];
  double mag = f < 0 ? -f : f;
  std::to_chars_result r;
  // 0.5 stays "0.5" and 1234567 stays "1234567", while 0.00001 becomes "1e-05" and 1e21 becomes
  // "1e+21". Zero is excluded first, since it is below 1e-4 but should read "0". These bounds also
  // keep fixed output well inside the buffer.
  if (mag != 0 && (mag < 1e-4 || mag >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  }
  // to_chars writes no terminating NUL; r.ptr marks the end.
  return std::string(buf, r.ptr);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned so that bytes from 0x80 up are not negative and below 0x20: UTF-8 text
  // passes unchanged, while a NUL becomes \x00.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Width counts bytes, not characters, and text that is already wide enough is returned whole.
std::string Pad(std::string s, int width, bool left, bool zero) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  size_t n = width - s.size();
  if (left) return s + std::string(n, ' ');
  if (zero) {
    // Zeros go between sign and digits: "-42" at width 6 becomes "-00042".
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(n, '0') + s.substr(sign);
  }
  return std::string(n, ' ') + s;
}

std::string Hex(const FmtArg& a, bool upper) {
  char buf[32];
  const char* f = upper ? "%llX" : "%llx";
  if (a.kind == FmtArg::kInt) {
    if (a.i < 0) {
      // Adding 1 before negating avoids overflow at the smallest value, which has no positive
      // counterpart. For -255 this is 254 + 1, giving "-ff".
      std::snprintf(buf, sizeof buf, f, static_cast<unsigned long long>(-(a.i + 1)) + 1ULL);
      return std::string("-") + buf;
    }
    std::snprintf(buf, sizeof buf, f, static_cast<unsigned long long>(a.i));
    return buf;
  }
  if (a.kind == FmtArg::kUint) {
    std::snprintf(buf, sizeof buf, f, static_cast<unsigned long long>(a.u));
    return buf;
  }
  std::string out;
  static const char* kDigits[2] = {"0123456789abcdef", "0123456789ABCDEF"};
  // Text is shown byte by byte, two digits each: "hi" gives "6869".
  for (unsigned char c : a.text) {
    out += kDigits[upper][c >> 4];
    out += kDigits[upper][c & 15];
  }
  return out;
}

// For %d with the text abc this gives "%!d(abc)".
std::string BadVerb(char verb, const FmtArg& a) { return std::string("%!") + verb + "(" + DefaultText(a) + ")"; }

}  // namespace

std::string DefaultText(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::kText:
      return a.text;
    case FmtArg::kInt:
      return std::to_string(a.i);
    case FmtArg::kUint:
      return std::to_string(a.u);
    case FmtArg::kFloat:
      return FloatText(a.f);
    case FmtArg::kBool:
      return a.b ? "true" : "false";
    case FmtArg::kPointer: {
      // Null is handled apart because what %p prints for it depends on the C library.
      if (!a.p) return "<nil>";
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", a.p);
      return buf;
    }
  }
  return {};
}

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false, zero = false, plus = false;
    // A leading 0 is taken here as a flag, so "%05d" gives zero padding and a width of 5. '#' and
    // ' ' are read past and change nothing.
    for (; i < fmt.size() && (fmt[i] == '-' || fmt[i] == '0' || fmt[i] == '+' || fmt[i] == '#' || fmt[i] == ' '); ++i) {
      if (fmt[i] == '-') left = true;
      if (fmt[i] == '0') zero = true;
      if (fmt[i] == '+') plus = true;
    }
    int width = 0, prec = -1;
    for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) width = width * 10 + (fmt[i] - '0');
    if (i < fmt.size() && fmt[i] == '.') {
      // A dot without digits means precision 0; -1 stands for no precision given.
      prec = 0;
      for (++i; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) prec = prec * 10 + (fmt[i] - '0');
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    // "%%" takes no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    // An argument is used up even when the verb turns out not to fit, so the verbs after it keep
    // their own.
    const FmtArg& a = args[next++];
    std::string s;
    switch (verb) {
      case 'v':
      case 's':
        s = DefaultText(a);
        // Cuts text by bytes: "%.3s" of "abcdef" gives "abc". Other kinds ignore the precision
        // here.
        if (prec >= 0 && a.kind == FmtArg::kText && static_cast<size_t>(prec) < s.size()) s.resize(prec);
        if (verb == 'v' && plus && a.kind == FmtArg::kInt && a.i >= 0) s = "+" + s;
        break;
      case 'd':
        if (a.kind == FmtArg::kInt || a.kind == FmtArg::kUint) {
          s = DefaultText(a);
          if (plus && a.kind == FmtArg::kInt && a.i >= 0) s = "+" + s;
        } else {
          s = BadVerb(verb, a);
        }
        break;
      case 'c':
        if (a.kind == FmtArg::kInt || a.kind == FmtArg::kUint) {
          s = std::string(1, static_cast<char>(a.kind == FmtArg::kInt ? a.i : a.u));
        } else {
          s = BadVerb(verb, a);
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'g': {
        double v = a.kind == FmtArg::kFloat  ? a.f
                   : a.kind == FmtArg::kInt  ? static_cast<double>(a.i)
                   : a.kind == FmtArg::kUint ? static_cast<double>(a.u)
                                             : 0;
        if (a.kind == FmtArg::kFloat) {
          char spec[16];
          char buf[512];
          // Builds the C format, such as "%+.2f" for plus and precision 2, with 6 as the default
          // precision. The width is left out because Pad applies it afterwards.
          std::snprintf(spec, sizeof spec, "%%%s.%d%c", plus ? "+" : "", prec < 0 ? 6 : prec, verb == 'F' ? 'f' : verb);
          // Plain %g uses the shortest exact form: 1234567.0 prints as "1234567", where C's own
          // default would give "1.23457e+06".
          if (verb == 'g' && prec < 0) {
            s = FloatText(v);
          } else {
            std::snprintf(buf, sizeof buf, spec, v);
            s = buf;
          }
        } else {
          s = BadVerb(verb, a);
        }
        break;
      }
      case 'x':
      case 'X':
        s = a.kind == FmtArg::kFloat || a.kind == FmtArg::kBool ? BadVerb(verb, a) : Hex(a, verb == 'X');
        break;
      case 'q':
        s = a.kind == FmtArg::kText ? Quote(a.text) : BadVerb(verb, a);
        break;
      case 't':
        s = a.kind == FmtArg::kBool ? DefaultText(a) : BadVerb(verb, a);
        break;
      case 'p':
        s = DefaultText(a);
        break;
      default:
        s = BadVerb(verb, a);
    }
    // Zeros are dropped for left alignment, where they would alter the number, and for text
    // arguments, which get blanks.
    out += Pad(std::move(s), width, left, zero && !left && a.kind != FmtArg::kText);
  }
  // The format "a" with the argument 1 gives "a%!(EXTRA 1)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += DefaultText(args[k]);
    }
    out += ")";
  }
  return out;
}

// Without `spaced`, a blank goes only between neighbours that are both not strings: "n=", 1, 2
// gives "n=1 2". Text marked text_of_value counts as a value, not as a string.
std::string JoinArgs(const std::vector<FmtArg>& args, bool spaced) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) {
      auto is_string = [](const FmtArg& a) { return a.kind == FmtArg::kText && !a.text_of_value; };
      bool blank = spaced || (!is_string(args[k - 1]) && !is_string(args[k]));
      if (blank) out += ' ';
    }
    out += DefaultText(args[k]);
  }
  return out;
}

}  // namespace tarn
