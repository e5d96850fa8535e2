/*
 * Builds the errors that conversions return for a mismatched record or a missing C struct. Both
 * take their type names from the type supports, so they need no concrete type.
 */
#include "rosidl/message.h"

#include <string>
#include <utility>

#include "rosidl/c_struct.h"

namespace tarn::rosidl {

Error WrongRecordType(const MessageTypeSupport& expected, const Message& got) {
  std::string msg = "programming error: conversion of ";
  msg += expected.Name();
  msg += " handed a ";
  msg += got.GetTypeSupport().Name();
  msg += " record";
  return Error(std::move(msg));
}

Error NoCStruct(const MessageTypeSupport& ts) {
  return Error("cannot allocate a C struct of " + std::string(ts.Name()));
}

}  // namespace tarn::rosidl
