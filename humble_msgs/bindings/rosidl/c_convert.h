#pragma once

// Conversions of strings and lists between records and the rosidl C structs, used by the
// generated bindings. Memory comes from the C heap (malloc), which the generated C
// destroy and fini functions free to. Writing into a C string or sequence first releases
// what it owned, so converting into a struct that already holds data does not leak.

#include <cstddef>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "rosidl_runtime_c/primitives_sequence.h"
#include "rosidl_runtime_c/string.h"
#include "rosidl_runtime_c/u16string.h"

namespace tarn::rosidl {

// Ends the process: no partly converted struct may ever be handed on.
[[noreturn]] void DieOutOfCHeap(std::size_t bytes);

// n elements of zeroed memory from the C heap; null for n == 0.
template <class T>
T* CHeapArray(std::size_t n) {
  if (n == 0) {
    return nullptr;
  }
  auto* data = static_cast<T*>(std::calloc(n, sizeof(T)));
  if (data == nullptr) {
    DieOutOfCHeap(n * sizeof(T));
  }
  return data;
}

// A string of n bytes becomes data = n bytes + NUL, size = n, capacity = n + 1; NUL bytes
// inside are kept.
void StringToC(rosidl_runtime_c__String* dst, const std::string& src);
// Exactly `size` bytes; the capacity is ignored and no NUL is looked for.
void StringFromC(std::string& dst, const rosidl_runtime_c__String* src);
void U16StringToC(rosidl_runtime_c__U16String* dst, const std::u16string& src);
void U16StringFromC(std::u16string& dst, const rosidl_runtime_c__U16String* src);

void StringSequenceToC(rosidl_runtime_c__String__Sequence* dst, const std::vector<std::string>& src);
void StringSequenceFromC(std::vector<std::string>& dst, const rosidl_runtime_c__String__Sequence* src);
void U16StringSequenceToC(rosidl_runtime_c__U16String__Sequence* dst, const std::vector<std::u16string>& src);
void U16StringSequenceFromC(std::vector<std::u16string>& dst, const rosidl_runtime_c__U16String__Sequence* src);

// A list of primitives: empty gives data null, size 0, capacity 0; n elements give an
// array of n with size = capacity = n.
template <class CSeq, class T>
void PrimitiveSequenceToC(CSeq* dst, const std::vector<T>& src) {
  std::free(dst->data);
  dst->data = CHeapArray<std::remove_pointer_t<decltype(dst->data)>>(src.size());
  dst->size = src.size();
  dst->capacity = src.size();
  for (std::size_t i = 0; i < src.size(); ++i) {
    dst->data[i] = src[i];
  }
}

// A C sequence of size 0 leaves the list as it was; otherwise the list is replaced.
template <class T, class CSeq>
void PrimitiveSequenceFromC(std::vector<T>& dst, const CSeq* src) {
  if (src->size == 0) {
    return;
  }
  dst.assign(src->data, src->data + src->size);
}

// A list of records of an own type, through that type's struct conversion. `fini` is the
// generated sequence fini function, which releases what the sequence owned before.
template <class CSeq, class Record, class CElem>
void MessageSequenceToC(CSeq* dst, const std::vector<Record>& src, void (*fini)(CSeq*),
                        void (*to_c)(CElem*, const Record&)) {
  fini(dst);
  CElem* data = CHeapArray<CElem>(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    to_c(&data[i], src[i]);
  }
  dst->data = data;
  dst->size = src.size();
  dst->capacity = src.size();
}

// Each element starts out as a new record before it is filled.
template <class Record, class CSeq, class CElem>
void MessageSequenceFromC(std::vector<Record>& dst, const CSeq* src, void (*from_c)(Record&, const CElem*)) {
  if (src->size == 0) {
    return;
  }
  std::vector<Record> out(src->size);
  for (std::size_t i = 0; i < src->size; ++i) {
    from_c(out[i], &src->data[i]);
  }
  dst = std::move(out);
}

}  // namespace tarn::rosidl
