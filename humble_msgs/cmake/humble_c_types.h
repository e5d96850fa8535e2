#pragma once

// A table of every generated C message and service type, for tests and the stand-in robot:
// look a type up by its ROS name and make, compare and free its C structs without naming
// the type in code.
//
//   const HumbleMessageType* t = FindHumbleMessageType("std_msgs/msg/String");
//   void* msg = t->create();  ...  t->destroy(msg);

#include <rosidl_runtime_c/message_type_support_struct.h>
#include <rosidl_runtime_c/service_type_support_struct.h>

#include <cstddef>
#include <span>
#include <string_view>

namespace tarn::humble {

struct HumbleMessageType {
  const char* name;  // "pkg/msg/Type", or "pkg/srv/Service_Request" / "_Response"
  const rosidl_message_type_support_t* (*type_support)();
  void* (*create)();                            // the generated __create
  void (*destroy)(void*);                       // the generated __destroy
  bool (*are_equal)(const void*, const void*);  // the generated __are_equal
};

// A C struct of a table type, destroyed with it.
struct CMessage {
  explicit CMessage(const HumbleMessageType& t) : type(&t), ptr(t.create()) {}
  ~CMessage() { type->destroy(ptr); }
  CMessage(const CMessage&) = delete;
  CMessage& operator=(const CMessage&) = delete;
  const HumbleMessageType* type;
  void* ptr;
};

struct HumbleServiceType {
  const char* name;  // "pkg/srv/Service"
  const rosidl_service_type_support_t* (*type_support)();
  const char* request;  // its request and response message types
  const char* response;
};

std::span<const HumbleMessageType> HumbleMessageTypes();
std::span<const HumbleServiceType> HumbleServiceTypes();
// Also accepts "pkg/Type" for "pkg/msg/Type". Null when unknown.
const HumbleMessageType* FindHumbleMessageType(std::string_view name);
const HumbleServiceType* FindHumbleServiceType(std::string_view name);

}  // namespace tarn::humble
