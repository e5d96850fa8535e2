// CDR decoding of every generated message type, service requests and responses included; the
// first two bytes pick the type. A decoded message serialises to a payload that decodes back
// to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "humble_c_types.h"
#include "rcl/cdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto types = tarn::humble::HumbleMessageTypes();
  const auto& type = types[(data[0] | data[1] << 8) % types.size()];
  const std::span<const uint8_t> cdr(data + 2, size - 2);
  const rosidl_message_type_support_t* ts = type.type_support();

  tarn::humble::CMessage msg(type);
  if (!tarn::rcl::DeserializeMessage(ts, cdr, msg.ptr).ok()) return 0;
  auto first = tarn::rcl::SerializeMessage(ts, msg.ptr);
  if (!first.ok()) abort();
  tarn::humble::CMessage again(type);
  if (!tarn::rcl::DeserializeMessage(ts, *first, again.ptr).ok()) abort();
  auto second = tarn::rcl::SerializeMessage(ts, again.ptr);
  if (!second.ok() || *first != *second) abort();
  return 0;
}
