/*
 * Copies strings and string lists between C++ containers and rosidl C structs. Four private
 * templates hold the logic, and the public functions pick the 8-bit or 16-bit instance. The
 * sequence templates handle the outer array and pass each element to the matching single-string
 * function, so both levels follow the same ownership rules.
 */
#include "rosidl/c_convert.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_runtime_c/u16string_functions.h"

namespace tarn::rosidl {

void DieOutOfCHeap(std::size_t bytes) {
  std::fprintf(stderr, "fatal: C heap exhausted converting a ROS message (%zu bytes)\n", bytes);
  std::abort();
}

namespace {

template <class CString, class Str>
void AnyStringToC(CString* dst, const Str& src) {
  using Unit = std::remove_pointer_t<decltype(dst->data)>;
  // A zeroed struct is valid here because free accepts null. The old pointer dangles until data is
  // stored below, but the only exit in between ends the process.
  std::free(dst->data);
  // The extra unit holds the terminator: u"ab" takes (2 + 1) * 2 = 6 bytes. An empty string still
  // gets one unit, so data is never left null.
  auto* data = static_cast<Unit*>(std::malloc((src.size() + 1) * sizeof(Unit)));
  if (data == nullptr) {
    DieOutOfCHeap((src.size() + 1) * sizeof(Unit));
  }
  if (!src.empty()) {
    std::memcpy(data, src.data(), src.size() * sizeof(Unit));
  }
  data[src.size()] = 0;
  dst->data = data;
  dst->size = src.size();
  dst->capacity = src.size() + 1;
}

template <class Str, class CString>
void AnyStringFromC(Str& dst, const CString* src) {
  if (src->size == 0) {
    dst.clear();
    return;
  }
  using Unit = typename Str::value_type;
  // char16_t and the C struct's 16-bit unit are distinct types, hence the cast.
  dst.assign(reinterpret_cast<const Unit*>(src->data), src->size);
}

template <class CSeq, class Str, class Fini, class ToC>
void AnyStringSequenceToC(CSeq* dst, const std::vector<Str>& src, Fini fini, ToC to_c) {
  // Must come before the fields are overwritten, since it needs the old data and size to free each
  // string.
  fini(dst);
  // The zeroing matters: to_c frees each element's data pointer before writing it, so that pointer
  // must start out null.
  auto* data = CHeapArray<std::remove_pointer_t<decltype(dst->data)>>(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    to_c(&data[i], src[i]);
  }
  dst->data = data;
  dst->size = src.size();
  dst->capacity = src.size();
}

template <class Str, class CSeq, class FromC>
void AnyStringSequenceFromC(std::vector<Str>& dst, const CSeq* src, FromC from_c) {
  if (src->size == 0) {
    return;
  }
  // Filled aside and moved in at the end, so an allocation that throws midway leaves dst
  // untouched.
  std::vector<Str> out(src->size);
  for (std::size_t i = 0; i < src->size; ++i) {
    from_c(out[i], &src->data[i]);
  }
  dst = std::move(out);
}

}  // namespace

void StringToC(rosidl_runtime_c__String* dst, const std::string& src) { AnyStringToC(dst, src); }
void StringFromC(std::string& dst, const rosidl_runtime_c__String* src) { AnyStringFromC(dst, src); }
void U16StringToC(rosidl_runtime_c__U16String* dst, const std::u16string& src) { AnyStringToC(dst, src); }
void U16StringFromC(std::u16string& dst, const rosidl_runtime_c__U16String* src) { AnyStringFromC(dst, src); }

void StringSequenceToC(rosidl_runtime_c__String__Sequence* dst, const std::vector<std::string>& src) {
  AnyStringSequenceToC(dst, src, &rosidl_runtime_c__String__Sequence__fini, &StringToC);
}
void StringSequenceFromC(std::vector<std::string>& dst, const rosidl_runtime_c__String__Sequence* src) {
  AnyStringSequenceFromC(dst, src, &StringFromC);
}
void U16StringSequenceToC(rosidl_runtime_c__U16String__Sequence* dst, const std::vector<std::u16string>& src) {
  AnyStringSequenceToC(dst, src, &rosidl_runtime_c__U16String__Sequence__fini, &U16StringToC);
}
void U16StringSequenceFromC(std::vector<std::u16string>& dst, const rosidl_runtime_c__U16String__Sequence* src) {
  AnyStringSequenceFromC(dst, src, &U16StringFromC);
}

}  // namespace tarn::rosidl
