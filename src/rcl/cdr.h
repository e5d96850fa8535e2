#pragma once

// CDR (de)serialisation of any generated ROS message through its introspection type support.
//
// The encoding is plain CDR (XCDR1) as ROS 2 nodes on Cyclone DDS put it on the wire: a
// 4-byte encapsulation header {0x00, 0x01, 0x00, 0x00} (little-endian; big-endian input
// {0x00, 0x00, ...} is read too), then the fields in definition order, each primitive
// aligned to its size (8 at most) counted from the end of the header. Strings are a uint32
// length that counts a terminating NUL, the bytes, and the NUL; the bytes are taken by
// their length, so a string may hold NUL bytes. Sequences are a uint32 count and the
// elements; fixed arrays are the elements alone; nested messages are inline.
//
//   const auto* ts = ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, String);
//   Result<std::vector<uint8_t>> cdr = SerializeMessage(ts, &msg);
//   Error err = DeserializeMessage(ts, *cdr, &other);   // `other` initialised by its __init
//
// Input from the wire is untrusted: truncated data, lengths or counts past the end, a bad
// header or a missing string terminator give an Error; nothing is read past the buffer, and
// no allocation is made larger than the input can fill.

#include <rosidl_runtime_c/message_type_support_struct.h>
#include <rosidl_runtime_c/service_type_support_struct.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>
#include <rosidl_typesupport_introspection_c/service_introspection.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"

namespace tarn::rcl {

using MessageMembers = rosidl_typesupport_introspection_c__MessageMembers;
using ServiceMembers = rosidl_typesupport_introspection_c__ServiceMembers;

// Size of the encapsulation header in front of every CDR payload.
inline constexpr size_t kEncapsulationSize = 4;

// The introspection members behind a message type support handle (a handle of
// rosidl_typesupport_c or of rosidl_typesupport_introspection_c), or an error when the
// handle carries no introspection data.
Result<const MessageMembers*> MessageMembersOf(const rosidl_message_type_support_t* ts);
Result<const ServiceMembers*> ServiceMembersOf(const rosidl_service_type_support_t* ts);

// The DDS type name of a message: "pkg::msg::dds_::Type_" (for a service's request
// "pkg::srv::dds_::Srv_Request_", for its response "pkg::srv::dds_::Srv_Response_").
std::string DdsTypeName(const MessageMembers* members);
// "pkg/msg/Type" (or "pkg/srv/Srv_Request"), for error texts.
std::string RosTypeName(const MessageMembers* members);

// The CDR body of `msg` (without encapsulation header) in bytes, with the body starting at
// an 8-aligned offset.
size_t SerializedBodySize(const MessageMembers* members, const void* msg);
// Writes the body of `msg` at `out`, which has SerializedBodySize bytes; `out` corresponds
// to body offset `body_offset` (a multiple of 8) for alignment. Returns bytes written.
size_t SerializeBody(const MessageMembers* members, const void* msg, uint8_t* out, size_t body_offset = 0);

// Writes the encapsulation header for little-endian plain CDR.
void WriteEncapsulation(uint8_t* out);

// Serialises `msg` (a C struct of the type) into a complete payload with header.
Result<std::vector<uint8_t>> SerializeMessage(const rosidl_message_type_support_t* ts, const void* msg);

// Reads a complete payload (header + body) into `msg`, which must be an initialised C struct
// of the type; its fields are overwritten, sequences and strings resized. On error `msg` is
// left initialised (it may hold part of the data) and can be finalised as usual.
Error DeserializeMessage(const rosidl_message_type_support_t* ts, std::span<const uint8_t> cdr, void* msg);

// The same over introspection members. `body_offset` bytes of the body are skipped first
// (16 for a service request or reply, whose body starts with its request header).
Error DeserializeWithMembers(const MessageMembers* members, std::span<const uint8_t> cdr, void* msg,
                             size_t body_offset = 0);

// Byte order of a payload's body, from its encapsulation header; an error for anything but
// plain CDR (big- or little-endian) or a payload shorter than the header.
Result<bool> PayloadIsLittleEndian(std::span<const uint8_t> cdr);

}  // namespace tarn::rcl
