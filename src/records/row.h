#pragma once

// The database row model of the stored cloud records. Each stored record R has a generated row
// `<R>ORM` (records/rows.h) with one member per field in byte order of the member names, its
// `TableName`, and `ToORM` / `ToPB` between record and row. Rows also read as a list of column
// values (`Value`), which the database layer binds and reads back.
//
// Untrusted input: rows read from a database and records from a peer. Conversions report
// every bad value as an error (wrong identifier length, undecodable nested record, time out
// of range); nothing is replaced silently. Times are cut, though: the database keeps them as
// DATETIME(6), to the microsecond, so a stored time loses its nanoseconds below that.

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.h"
#include "support/uuid.h"

namespace tarn::records {

// A point in time: seconds since the Unix epoch (UTC) and nanoseconds within the second,
// 0 <= nanos < 1e9.
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;
  friend bool operator==(const Instant&, const Instant&) = default;
};

// Years 1 to 9999 only; other times and nanoseconds outside [0, 1e9) are refused.
Result<Instant> ToInstant(const google::protobuf::Timestamp& ts);
google::protobuf::Timestamp ToTimestamp(const Instant& t);
// Seconds * 1e9 + nanos, saturating at the int64 limits by the sign of the seconds.
int64_t DurationNanos(const google::protobuf::Duration& d);
// n / 1e9 seconds and n % 1e9 nanoseconds, both truncated toward zero.
google::protobuf::Duration NanosDuration(int64_t n);

// The wire encoding of a nested record. Checked by decoding it again, so a record that the
// runtime would store but never read back (invalid UTF-8 text) fails here.
Result<std::string> EncodeNested(const google::protobuf::Message& m, std::string_view field);
// Decodes stored bytes into `m` (which stays present, empty for no bytes).
Error DecodeNested(const std::string& bytes, google::protobuf::Message* m, std::string_view field);

// A column value: NULL, an integer (also bool and enum), a float or double, text or bytes, a
// time.
using Value = std::variant<std::monostate, int64_t, double, std::string, Instant>;

enum class ColumnKind {
  kUuid,
  kTime,
  kDuration,
  kNested,
  kEnum,
  kInt32,
  kInt64,
  kFloat,
  kDouble,
  kBool,
  kText,
  kBytes
};

struct Column {
  std::string member;  // row member, e.g. "HAICLevel"
  std::string name;    // column, e.g. "haic_level"
  std::string field;   // schema field, e.g. "HAICLevel"
  int number = 0;      // schema field number
  ColumnKind kind = ColumnKind::kInt64;
  std::string tag_type;  // the field's column option text as written ("" for none)
  bool primary_key = false;
  bool auto_increment = false;
};

struct Table {
  std::string record;           // full name of the stored record
  std::string name;             // table name
  std::vector<Column> columns;  // in member order

  const Column* Find(std::string_view member) const;
  // The primary-key column (every stored record has exactly one).
  const Column& Key() const;
  // Whether the database draws an identifier for a row inserted without one.
  bool KeyHasDefault() const;
};

// A conversion's result: on failure `error` is set and `value` holds what was filled so far.
template <class T>
struct Converted {
  T value{};
  Error error;
  bool ok() const { return error.ok(); }
};

// The mapping of one stored record, for callers that hold records by descriptor.
struct Mapping {
  const Table* table;
  const google::protobuf::Descriptor* descriptor;
  // The row's column values (in `table->columns` order) of a record of this type.
  Converted<std::vector<Value>> (*to_values)(const google::protobuf::Message& record);
  // Fills `record` (of this type) from column values; the partial record stays on failure.
  Error (*from_values)(const std::vector<Value>& values, google::protobuf::Message* record);
};

// Every stored record's mapping, in schema file order.
const std::vector<Mapping>& Mappings();
const Mapping* FindMapping(std::string_view record_full_name);

// Helpers of the generated code.
Error ValueTypeError(const Column& column);

}  // namespace tarn::records
