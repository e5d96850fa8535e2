#pragma once

// Go-like text formatting used by log lines and error texts.
//   Sprintf("map %s has %d zones", id, n)   verbs: %v %s %d %f %g %x %X %q %t %c %%, width/precision
//   Sprint(a, b, c)    operands one after another, a blank between two non-text operands
//   Sprintln(a, b, c)  operands separated by single blanks, no newline at the end

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/error.h"

namespace tarn {

struct FmtArg {
  enum Kind { kText, kInt, kUint, kFloat, kBool, kPointer } kind = kText;
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  const void* p = nullptr;
  // A text operand that is not itself a string (an error, an identifier): joined with a blank.
  bool text_of_value = false;
};

template <class T>
FmtArg ToFmtArg(const T& v) {
  FmtArg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::kBool;
    a.b = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::kFloat;
    a.f = v;
  } else if constexpr (std::is_same_v<D, Error>) {
    a.text = v.ok() ? "<nil>" : v.message();
    a.text_of_value = true;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.text = std::string(std::string_view(v));
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = FmtArg::kPointer;
    a.p = static_cast<const void*>(v);
  } else if constexpr (requires { v.ToString(); }) {
    a.text = v.ToString();
    a.text_of_value = true;
  } else {
    static_assert(sizeof(T) == 0, "no text form for this operand type");
  }
  return a;
}

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args);
std::string JoinArgs(const std::vector<FmtArg>& args, bool spaced);
// The default text form of one operand (what %v prints).
std::string DefaultText(const FmtArg& a);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
  return FormatArgs(fmt, std::vector<FmtArg>{ToFmtArg(a)...});
}
template <class... A>
std::string Sprint(const A&... a) {
  return JoinArgs(std::vector<FmtArg>{ToFmtArg(a)...}, false);
}
template <class... A>
std::string Sprintln(const A&... a) {
  return JoinArgs(std::vector<FmtArg>{ToFmtArg(a)...}, true);
}
// An Error whose message is formatted.
template <class... A>
Error Errorf(std::string_view fmt, const A&... a) {
  return Error(Sprintf(fmt, a...));
}

}  // namespace tarn
