#pragma once

// Small helpers over the Cyclone DDS C API shared by the layer's entities (internal).

#include <dds/dds.h>
#include <dds/ddsi/ddsi_sertype.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rcl/qos.h"
#include "support/context.h"
#include "support/error.h"

namespace tarn::rcl::internal {

// "what: <Cyclone's text for rc>".
Error DdsError(const std::string& what, dds_return_t rc);

// A new DDS QoS object for `qos`; free with dds_delete_qos.
dds_qos_t* ToDdsQos(const QoS& qos);

// A topic on `participant` whose samples are raw CDR of DDS type `type_name`. `*sertype`
// is set to the sertype the topic uses (for NewRawSerdata); it lives as long as the topic.
Result<dds_entity_t> CreateRawTopic(dds_entity_t participant, const std::string& topic_name,
                                    const std::string& type_name, const ddsi_sertype** sertype);

// Deletes `*entity` if set and clears it.
void DeleteEntity(dds_entity_t* entity);

// Re-checks `ready` (a callable returning Result<bool>) with a growing pause until it holds
// or `ctx` ends (then ctx.Err()). Discovery has no event that every entity can wait on
// here, so matching is awaited this way.
template <class F>
Error PollUntil(const Context& ctx, F ready) {
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    auto r = ready();
    if (!r.ok()) return r.error();
    if (*r) return Error();
    if (ctx.WaitFor(pause)) return ctx.Err();
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// The value of "key=value;" in the user data of `qos`; nullopt when absent.
std::optional<std::string> UserDataValue(const dds_qos_t* qos, std::string_view key);

// Wall-clock time in nanoseconds since the Unix epoch.
int64_t WallClockNanos();

// The 16-byte request header of a service payload, after the encapsulation header.
inline constexpr size_t kRequestHeaderSize = 16;
struct RequestHeader {
  uint64_t guid;
  int64_t sequence;
};
// Reads the header of a request or reply payload; false when the payload is too short or
// its encapsulation is not plain CDR.
bool ReadRequestHeader(const uint8_t* payload, size_t size, RequestHeader* out);
void WriteRequestHeader(uint8_t* body, const RequestHeader& header);

}  // namespace tarn::rcl::internal
