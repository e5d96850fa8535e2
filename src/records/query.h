#pragma once

// Evaluation of the collection query operators (infoblox.api): filter trees over one object,
// field-selection paths, paging markers and sort texts. Everything works on values the caller
// owns; nothing here touches a database.
//
//   infoblox::api::Filtering f;  // string_condition {field_path: "name", value: "^ab", type: MATCH}
//   Result<bool> hit = Filter(&f, Object(&record));
//
// Untrusted input: filters and patterns come from callers. Regular expressions run on RE2
// (linear time); every bad filter gives false with an error.

#include <google/protobuf/message.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/query/v1/collection_operators.pb.h"
#include "support/error.h"

namespace tarn::records {

// The two failures of a condition that a caller may act on. A failing Filter gives the error
// whose text is `Error()` and whose cause is one of these records:
//
//   Result<bool> hit = Filter(&f, Object(&record));
//   if (const auto* m = hit.error().cause<TypeMismatchError>()) ...  // m->ReqType, m->FieldPath
//
// The condition needs another kind of field than the one its path names (or names none).
struct TypeMismatchError {
  std::string ReqType;                 // "string", "number" or "nullable"
  std::vector<std::string> FieldPath;  // the condition's whole path
  // "<path joined by '.'> is not a <ReqType> type"
  std::string Error() const;
  bool operator==(const TypeMismatchError&) const = default;
};

// The condition's comparison is not one it knows.
struct UnsupportedOperatorError {
  std::string Type;  // "string", "number" or "[]string"
  std::string Op;    // the comparison's number in decimal digits
  // "<Op> is not supported for <Type> type"
  std::string Error() const;
  bool operator==(const UnsupportedOperatorError&) const = default;
};

// The value of one field as the conditions see it.
struct FieldValue {
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kOther };
  Kind kind = Kind::kOther;
  bool reference = false;  // a field with presence (a record field, an optional scalar)
  bool empty = false;      // a reference that refers to nothing
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

class Matcher;

// A record that is not a schema record: its fields in declaration order, each with its JSON
// key declaration ("name,omitempty"; "" to use the field's own name).
struct DeclaredRecord {
  struct Field {
    std::string name;
    std::string json;
    FieldValue value;
  };
  std::vector<Field> fields;
  const Matcher* matcher = nullptr;  // set when the record evaluates whole filters itself
};

// The object a filter is evaluated against: a schema record, a declared record, or nothing.
class Object {
 public:
  Object() = default;
  explicit Object(const google::protobuf::Message* record) : record_(record) {}
  explicit Object(const DeclaredRecord* declared) : declared_(declared) {}

  // The field named by the first element of `path`, if any.
  std::optional<FieldValue> Lookup(const google::protobuf::RepeatedPtrField<std::string>& path) const;
  const Matcher* matcher() const { return declared_ != nullptr ? declared_->matcher : nullptr; }

 private:
  const google::protobuf::Message* record_ = nullptr;
  const DeclaredRecord* declared_ = nullptr;
};

// An object that evaluates a whole filter against itself.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual Result<bool> Match(const infoblox::api::Filtering* filter) const = 0;
};

// Filters; an absent filter matches every object.
Result<bool> Filter(const infoblox::api::Filtering* filter, const Object& object);
Result<bool> Filter(const infoblox::api::LogicalOperator& op, const Object& object);
Result<bool> Filter(const infoblox::api::StringCondition& c, const Object& object);
Result<bool> Filter(const infoblox::api::NumberCondition& c, const Object& object);
Result<bool> Filter(const infoblox::api::NullCondition& c, const Object& object);
Result<bool> Filter(const infoblox::api::StringArrayCondition& c, const Object& object);
Result<bool> Filter(const infoblox::api::NumberArrayCondition& c, const Object& object);

// Sets the group member for `value` (a logical operator or one of the five evaluable
// conditions), clears the group for null; any other record leaves the group unchanged and fails.
Error SetRoot(infoblox::api::Filtering* filter, const google::protobuf::Message* value);
Error SetLeft(infoblox::api::LogicalOperator* op, const google::protobuf::Message* value);
Error SetRight(infoblox::api::LogicalOperator* op, const google::protobuf::Message* value);

// Field selection paths, split at `delimiter` (empty parts kept).
void AddField(infoblox::api::FieldSelection* s, std::string_view path, std::string_view delimiter = ".");
const infoblox::api::Field* GetField(const infoblox::api::FieldSelection* s, std::string_view path,
                                     std::string_view delimiter = ".");
bool DeleteField(infoblox::api::FieldSelection* s, std::string_view path, std::string_view delimiter = ".");
// Leaf paths (node names joined by "."), in no defined order.
std::vector<std::string> AllFieldStrings(const infoblox::api::FieldSelection* s);
std::string QueryText(const infoblox::api::FieldSelection* s);

// Paging.
int32_t DefaultLimit(const infoblox::api::Pagination* p, const std::vector<int32_t>& defaults = {});
bool FirstPage(const infoblox::api::Pagination* p);
void SetLastToken(infoblox::api::PageInfo* p);
void SetLastOffset(infoblox::api::PageInfo* p);
bool NoMore(const infoblox::api::PageInfo* p);

// Sort and search texts.
bool IsAsc(const infoblox::api::SortCriteria& c);
bool IsDesc(const infoblox::api::SortCriteria& c);
std::string QueryText(const infoblox::api::SortCriteria& c);
std::string QueryText(const infoblox::api::Sorting* s);
std::string QueryText(const infoblox::api::Searching* s);

}  // namespace tarn::records
