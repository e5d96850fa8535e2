#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <string>
#include <type_traits>

namespace tarn::registry {

// The text form of an enumeration value: its name, or for a number without a name its decimal
// digits ("25", "-3"). Log texts and topic names rely on it.
std::string EnumText(const google::protobuf::EnumDescriptor& type, int number);

template <class E>
  requires google::protobuf::is_proto_enum<E>::value
std::string EnumText(E value) {
  return EnumText(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// A record in the one-line Protocol Buffers text format, as log lines print it; texts keep
// their UTF-8, unknown fields print by number.
std::string ShortText(const google::protobuf::Message& message);

}  // namespace tarn::registry
