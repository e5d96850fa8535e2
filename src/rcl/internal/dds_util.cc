/*
 * Translates between this layer's types and the Cyclone DDS C API: QoS settings, raw topics,
 * entity handles, user data and the header in front of service payloads. The helpers keep no
 * state; what they create belongs to the caller.
 */
#include "rcl/internal/dds_util.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>

#include "rcl/cdr.h"
#include "rcl/internal/serdata.h"
#include "support/format.h"

namespace tarn::rcl::internal {

Error DdsError(const std::string& what, dds_return_t rc) { return Error(Sprintf("%s: %s", what, dds_strretcode(rc))); }

dds_qos_t* ToDdsQos(const QoS& qos) {
  dds_qos_t* q = dds_create_qos();
  if (qos.history == History::kKeepAll) {
    dds_qset_history(q, DDS_HISTORY_KEEP_ALL, DDS_LENGTH_UNLIMITED);
  } else {
    // Keep-last needs a depth of at least 1 that fits an int32_t: 0 becomes 1, and larger values
    // are capped before the cast.
    const size_t depth = std::clamp<size_t>(qos.depth, 1, INT32_MAX);
    dds_qset_history(q, DDS_HISTORY_KEEP_LAST, static_cast<int32_t>(depth));
  }
  // A reliable writer whose readers lag waits this long before a write fails.
  dds_qset_reliability(
      q, qos.reliability == Reliability::kReliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
      DDS_SECS(1));
  dds_qset_durability(
      q, qos.durability == Durability::kTransientLocal ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
  return q;
}

Result<dds_entity_t> CreateRawTopic(dds_entity_t participant, const std::string& topic_name,
                                    const std::string& type_name, const ddsi_sertype** sertype) {
  ddsi_sertype* st = NewRawSertype(type_name);
  // Cyclone may swap in an equal sertype it already knows, so `used` can differ from `st` after
  // the call.
  ddsi_sertype* used = st;
  const dds_entity_t topic =
      dds_create_topic_sertype(participant, topic_name.c_str(), &used, nullptr, nullptr, nullptr);
  // On failure the reference was not taken over and is released here; on success it belongs to the
  // topic.
  if (topic < 0) {
    FreeSertype(st);
    return DdsError(Sprintf("create topic %q of type %q", topic_name, type_name), topic);
  }
  *sertype = used;
  return topic;
}

void DeleteEntity(dds_entity_t* entity) {
  // Valid handles are positive and errors negative. Clearing the handle makes a second call
  // harmless.
  if (*entity > 0) dds_delete(*entity);
  *entity = 0;
}

std::optional<std::string> UserDataValue(const dds_qos_t* qos, std::string_view key) {
  void* raw = nullptr;
  size_t size = 0;
  if (qos == nullptr || !dds_qget_userdata(qos, &raw, &size) || raw == nullptr) return std::nullopt;
  const std::string data(static_cast<const char*>(raw), size);
  // The getter hands out an allocated copy, which is freed once the string holds the bytes.
  dds_free(raw);
  // "k1=v1;k2=v2;"
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find(';', pos);
    // The last item may lack its semicolon.
    if (end == std::string::npos) end = data.size();
    const std::string_view item(data.data() + pos, end - pos);
    // Keys match whole and the split is at the first '=', so "k=a=b" yields "a=b" for "k". The
    // first matching item wins.
    if (const size_t eq = item.find('='); eq != std::string_view::npos && item.substr(0, eq) == key) {
      return std::string(item.substr(eq + 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

int64_t WallClockNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `payload` includes the encapsulation header, so at least 4 + 16 = 20 bytes are needed. `out` is
// untouched when this returns false.
bool ReadRequestHeader(const uint8_t* payload, size_t size, RequestHeader* out) {
  auto little = PayloadIsLittleEndian(std::span<const uint8_t>(payload, size));
  if (!little.ok() || size < kEncapsulationSize + kRequestHeaderSize) return false;
  const uint8_t* p = payload + kEncapsulationSize;
  uint8_t guid[8], seq[8];
  std::memcpy(guid, p, 8);
  std::memcpy(seq, p + 8, 8);
  // The two fields are separate 8-byte integers, so each is reversed on its own, for a
  // little-endian host.
  if (!*little) {
    std::reverse(guid, guid + 8);
    std::reverse(seq, seq + 8);
  }
  std::memcpy(&out->guid, guid, 8);
  std::memcpy(&out->sequence, seq, 8);
  return true;
}

// `body` points past the encapsulation header, unlike the payload given to ReadRequestHeader, and
// needs 16 writable bytes.
void WriteRequestHeader(uint8_t* body, const RequestHeader& header) {
  std::memcpy(body, &header.guid, 8);
  std::memcpy(body + 8, &header.sequence, 8);
}

}  // namespace tarn::rcl::internal
