/*
 * Converts times, durations and nested records between protobuf and row form, and looks up columns
 * and record mappings. The functions share no state of their own, and a conversion that can fail
 * returns an Error holding the field or the number at fault. The store range-checks a time with
 * ToTimestamp and ToInstant before binding it, and uses Table::Key and KeyHasDefault to decide how
 * a row gets its key.
 */
#include "records/row.h"

#include <limits>
#include <memory>

namespace tarn::records {
namespace {

constexpr int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z
constexpr int64_t kNanosPerSecond = 1000000000;

}  // namespace

Result<Instant> ToInstant(const google::protobuf::Timestamp& ts) {
  if (ts.seconds() < kMinSeconds || ts.seconds() > kMaxSeconds) {
    return Error("timestamp seconds out of range: " + std::to_string(ts.seconds()));
  }
  if (ts.nanos() < 0 || ts.nanos() >= kNanosPerSecond) {
    return Error("timestamp nanos out of range: " + std::to_string(ts.nanos()));
  }
  return Instant{ts.seconds(), ts.nanos()};
}

google::protobuf::Timestamp ToTimestamp(const Instant& t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(t.seconds);
  ts.set_nanos(t.nanos);
  return ts;
}

int64_t DurationNanos(const google::protobuf::Duration& d) {
  // Picked before the arithmetic, since n is no use after an overflow. 9223372037 seconds times
  // 1e9 passes the int64 maximum and gives that maximum; -9223372037 gives the minimum.
  const int64_t limit = d.seconds() < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  if (__builtin_mul_overflow(d.seconds(), kNanosPerSecond, &n)) return limit;
  if (__builtin_add_overflow(n, static_cast<int64_t>(d.nanos()), &n)) return limit;
  return n;
}

google::protobuf::Duration NanosDuration(int64_t n) {
  google::protobuf::Duration d;
  d.set_seconds(n / kNanosPerSecond);
  // The remainder takes the sign of n, so both parts agree: -1500000000 gives -1 second and
  // -500000000 nanos.
  d.set_nanos(static_cast<int32_t>(n % kNanosPerSecond));
  return d;
}

Result<std::string> EncodeNested(const google::protobuf::Message& m, std::string_view field) {
  std::string bytes;
  if (!m.SerializeToString(&bytes)) return Error("encode " + std::string(field) + ": serialization failed");
  // New() makes an empty record of m's concrete type, so the trial parse needs no knowledge of
  // that type.
  std::unique_ptr<google::protobuf::Message> check(m.New());
  if (!check->ParseFromString(bytes)) {
    return Error("encode " + std::string(field) + ": the record does not decode again (invalid UTF-8 text?)");
  }
  return bytes;
}

Error DecodeNested(const std::string& bytes, google::protobuf::Message* m, std::string_view field) {
  if (!m->ParseFromString(bytes)) {
    return Error("decode " + std::string(field) + ": invalid wire data for " + m->GetDescriptor()->full_name());
  }
  return Error();
}

const Column* Table::Find(std::string_view member) const {
  for (const Column& c : columns) {
    if (c.member == member) return &c;
  }
  return nullptr;
}

const Column& Table::Key() const {
  // The first flagged column wins. With none flagged the first column serves as key, so columns
  // must not be empty.
  for (const Column& c : columns) {
    if (c.primary_key) return c;
  }
  return columns.front();
}

bool Table::KeyHasDefault() const {
  const Column& key = Key();
  // The semicolon makes the clause count only after the type part, which is also where SqlType
  // looks for it.
  return key.auto_increment || key.tag_type.find(";default:") != std::string::npos;
}

Error ValueTypeError(const Column& column) {
  return Error("column " + column.name + ": stored value has the wrong type");
}

const Mapping* FindMapping(std::string_view record_full_name) {
  for (const Mapping& m : Mappings()) {
    if (m.descriptor->full_name() == record_full_name) return &m;
  }
  return nullptr;
}

}  // namespace tarn::records
