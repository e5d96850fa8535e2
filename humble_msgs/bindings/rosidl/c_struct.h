#pragma once

// A C struct of one type, made by its type support's PrepareMemory and given back through
// ReleaseMemory when the holder goes away.

#include "rosidl/message.h"

namespace tarn::rosidl {

class OwnedCStruct {
 public:
  explicit OwnedCStruct(const MessageTypeSupport& ts) : ts_(ts), data_(ts.PrepareMemory()) {}
  ~OwnedCStruct() {
    if (data_ != nullptr) {
      ts_.ReleaseMemory(data_);
    }
  }
  OwnedCStruct(const OwnedCStruct&) = delete;
  OwnedCStruct& operator=(const OwnedCStruct&) = delete;

  // Null when the C heap is exhausted.
  void* get() const { return data_; }

 private:
  const MessageTypeSupport& ts_;
  void* data_;
};

// The error when PrepareMemory gives no struct.
Error NoCStruct(const MessageTypeSupport& ts);

}  // namespace tarn::rosidl
