#pragma once

// The generic message and type-support interfaces that every generated ROS binding
// implements, and through which the ROS client layer converts records to and from the
// C message structs of the rosidl C generator.

#include <memory>
#include <string_view>

#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_runtime_c/service_type_support_struct.h"
#include "support/error.h"

namespace tarn::rosidl {

class MessageTypeSupport;

// A record of one message type. Records own their strings and lists and share no storage
// with any C struct.
class Message {
 public:
  virtual ~Message() = default;

  // A deep copy of the same type.
  virtual std::unique_ptr<Message> CloneMsg() const = 0;
  virtual const MessageTypeSupport& GetTypeSupport() const = 0;
  // Resets every member to the default of its definition.
  virtual void SetDefaults() = 0;

 protected:
  // Copies only through the concrete record type, never sliced through this base.
  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
};

// One per message type (and per service request and response): a stateless shared object.
class MessageTypeSupport {
 public:
  virtual ~MessageTypeSupport() = default;

  // Fills the C struct at `dst` (made by PrepareMemory) from `msg`, releasing whatever the
  // struct's strings and sequences owned before. Fails, converting nothing, when `msg` is
  // a record of another type (a programming error of the caller).
  virtual Error AsCStruct(void* dst, const Message& msg) const = 0;
  // Fills `msg` from the C struct at `src`; the record keeps no pointer into it. A C
  // sequence of size 0 leaves the record's list as it was.
  virtual Error FromCStruct(Message& msg, const void* src) const = 0;
  // A new record holding its defaults.
  virtual std::unique_ptr<Message> New() const = 0;
  // A new, initialised C struct (the generated create function); null when the C heap is
  // exhausted. The caller gives it back through ReleaseMemory exactly once.
  virtual void* PrepareMemory() const = 0;
  virtual void ReleaseMemory(void* c_struct) const = 0;
  // The C message type-support handle of the type.
  virtual const rosidl_message_type_support_t* TypeSupport() const = 0;

  // "pkg/msg/Type", or "pkg/srv/Service_Request" for service records.
  virtual std::string_view Name() const = 0;

 protected:
  constexpr MessageTypeSupport() = default;
};

// One per service: joins the type supports of its request and response records.
class ServiceTypeSupport {
 public:
  virtual ~ServiceTypeSupport() = default;

  virtual const MessageTypeSupport& Request() const = 0;
  virtual const MessageTypeSupport& Response() const = 0;
  // The C service type-support handle of the service.
  virtual const rosidl_service_type_support_t* TypeSupport() const = 0;

  // "pkg/srv/Service".
  virtual std::string_view Name() const = 0;

 protected:
  constexpr ServiceTypeSupport() = default;
};

// The error of AsCStruct and FromCStruct handed a record of another type.
Error WrongRecordType(const MessageTypeSupport& expected, const Message& got);

}  // namespace tarn::rosidl
