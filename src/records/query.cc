/*
 * Evaluates infoblox.api filter trees against an object, and reads or edits the other list
 * options: field selection, paging, sorting and search text. Filter on a Filtering goes through
 * Member to the overload for whichever condition the oneof holds; a logical operator calls Member
 * again for its two sides, so the calls follow the shape of the tree. Each leaf condition fetches
 * its field with Object::Lookup and compares the FieldValue it gets. A missing field or one of the
 * wrong kind is an error, not a false result, and errors travel up without being negated.
 */
#include "records/query.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <cmath>

namespace tarn::records {
namespace {

namespace pb = google::protobuf;
namespace api = infoblox::api;

// SetLastOffset writes this offset and NoMore recognises it as the end of the list, so both have
// to use the same constant.
constexpr int32_t kLastOffset = 1073741824;

// The path {"a", "b"} with type "string" reads "a.b is not a string type". The typed error is
// attached as the cause, so a caller can get at the path and type without parsing the message.
Error Mismatch(const pb::RepeatedPtrField<std::string>& path, const char* type) {
  const TypeMismatchError cause{type, {path.begin(), path.end()}};
  return Error(cause.Error()).WithCause(cause);
}

Error Unsupported(int op, const char* type) {
  const UnsupportedOperatorError cause{type, std::to_string(op)};
  return Error(cause.Error()).WithCause(cause);
}

Error NotExpression(const pb::Message* member) {
  return Error((member == nullptr ? std::string("<nil>") : member->GetDescriptor()->full_name()) +
               " type does not implement FilteringExpression");
}

FieldValue Scalar(const pb::Message& m, const pb::FieldDescriptor& f) {
  const pb::Reflection* r = m.GetReflection();
  FieldValue v;
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      // Bytes fields share this C++ type but are not text: they leave `v` as constructed, and
      // string conditions do not see their content.
      if (f.type() == pb::FieldDescriptor::TYPE_STRING) {
        v.kind = FieldValue::Kind::kText;
        v.text = r->GetString(m, &f);
      }
      break;
    case pb::FieldDescriptor::CPPTYPE_INT32:
      v.kind = FieldValue::Kind::kSigned;
      v.i = r->GetInt32(m, &f);
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      v.kind = FieldValue::Kind::kSigned;
      v.i = r->GetInt64(m, &f);
      break;
    // Enums are read by number, so a NumberCondition can test them and a StringCondition on the
    // enum's name cannot.
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      v.kind = FieldValue::Kind::kSigned;
      v.i = r->GetEnumValue(m, &f);
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      v.kind = FieldValue::Kind::kUnsigned;
      v.u = r->GetUInt32(m, &f);
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      v.kind = FieldValue::Kind::kUnsigned;
      v.u = r->GetUInt64(m, &f);
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      // Widening a float keeps its rounding: a field set to 0.1f does not equal a condition value
      // of 0.1.
      v.kind = FieldValue::Kind::kFloat;
      v.f = r->GetFloat(m, &f);
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      v.kind = FieldValue::Kind::kFloat;
      v.f = r->GetDouble(m, &f);
      break;
    default:  // bool, bytes, records
      break;
  }
  return v;
}

FieldValue ValueOf(const pb::Message& m, const pb::FieldDescriptor& f) {
  // Repeated fields and members of a declared oneof give a default value without their content. An
  // `optional` scalar is not caught here, because real_containing_oneof() leaves out the synthetic
  // oneof that protobuf wraps around it.
  if (f.is_repeated() || (f.real_containing_oneof() != nullptr)) return FieldValue{};
  // Message fields and scalars that track presence become references: `empty` tells an unset field
  // from one set to its zero value. NullCondition depends on this, as it accepts references only.
  if (f.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE || f.has_presence()) {
    FieldValue v = m.GetReflection()->HasField(m, &f) ? Scalar(m, f) : FieldValue{};
    v.reference = true;
    v.empty = !m.GetReflection()->HasField(m, &f);
    return v;
  }
  return Scalar(m, f);
}

// The value a non-empty reference leads to; empty references and missing fields give none.
const FieldValue* Followed(const std::optional<FieldValue>& v) {
  if (!v.has_value() || (v->reference && v->empty)) return nullptr;
  return &*v;
}

// Numbers are compared as doubles, the type NumberCondition is evaluated in; integers convert
// exactly up to 2^53. `*out` is written only when the result is true.
bool Numeric(const FieldValue* v, double* out) {
  if (v == nullptr) return false;
  switch (v->kind) {
    case FieldValue::Kind::kSigned:
      *out = static_cast<double>(v->i);
      return true;
    case FieldValue::Kind::kUnsigned:
      *out = static_cast<double>(v->u);
      return true;
    case FieldValue::Kind::kFloat:
      *out = v->f;
      return true;
    default:
      return false;
  }
}

// Simple per-code-point lower-casing; bytes that are not UTF-8 stay as they are.
std::string Lower(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, 0 meaning that no character can start with it. For
    // the bytes C3 89, n is 2 and cp starts as 3; the second byte makes it (3 << 6) | 9 = 0xC9.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = n > 0 && i + n <= s.size();
    UChar32 cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; valid && k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      valid = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Only one byte is copied, so decoding resumes at the very next byte and a broken sequence
    // does not swallow a good character behind it.
    if (!valid) {
      out += s[i++];
      continue;
    }
    // The result is encoded afresh because its length can differ: U+212A takes three bytes and
    // lowers to the single byte "k". That is why `i` advances by `n`, the length read, and not by
    // the length written.
    const UChar32 lower = u_tolower(cp);
    if (lower < 0x80) {
      out += static_cast<char>(lower);
    } else if (lower < 0x800) {
      out += static_cast<char>(0xC0 | (lower >> 6));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else if (lower < 0x10000) {
      out += static_cast<char>(0xE0 | (lower >> 12));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (lower >> 18));
      out += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    }
    i += n;
  }
  return out;
}

Result<bool> Negated(bool hit, bool negative) { return negative ? !hit : hit; }

// The member set in `oneof` of `m` as an expression, evaluated against `object`.
Result<bool> Member(const pb::Message& m, const char* oneof, const Object& object) {
  // `oneof` has to name a oneof of the message's type; the callers pass "root", "left" and
  // "right". If no member is set, the result is an error naming "<nil>", not a match.
  const pb::OneofDescriptor* group = m.GetDescriptor()->FindOneofByName(oneof);
  const pb::FieldDescriptor* f = m.GetReflection()->GetOneofFieldDescriptor(m, group);
  if (f == nullptr) return NotExpression(nullptr);
  const pb::Message& member = m.GetReflection()->GetMessage(m, f);
  const std::string& type = member.GetDescriptor()->full_name();
  // The type name is checked before each static_cast, and the cast selects the Filter overload. A
  // new condition type needs a branch here and an entry in SetMember's table.
  if (type == "infoblox.api.LogicalOperator") return Filter(static_cast<const api::LogicalOperator&>(member), object);
  if (type == "infoblox.api.StringCondition") return Filter(static_cast<const api::StringCondition&>(member), object);
  if (type == "infoblox.api.NumberCondition") return Filter(static_cast<const api::NumberCondition&>(member), object);
  if (type == "infoblox.api.NullCondition") return Filter(static_cast<const api::NullCondition&>(member), object);
  if (type == "infoblox.api.StringArrayCondition") {
    return Filter(static_cast<const api::StringArrayCondition&>(member), object);
  }
  if (type == "infoblox.api.NumberArrayCondition") {
    return Filter(static_cast<const api::NumberArrayCondition&>(member), object);
  }
  return NotExpression(&member);
}

// Sets the member of `oneof` whose type is `value`'s (the plain name for "root", "left_..."
// and "right_..." for the operator's groups).
Error SetMember(pb::Message* m, const char* oneof, const char* prefix, const char* what, const pb::Message* value) {
  const pb::OneofDescriptor* group = m->GetDescriptor()->FindOneofByName(oneof);
  // A null value clears the group and succeeds. A type missing from the table below is an error
  // and leaves the message unchanged.
  if (value == nullptr) {
    m->GetReflection()->ClearOneof(m, group);
    return Error();
  }
  static const std::pair<const char*, const char*> kMembers[] = {
      {"infoblox.api.LogicalOperator", "operator"},
      {"infoblox.api.StringCondition", "string_condition"},
      {"infoblox.api.NumberCondition", "number_condition"},
      {"infoblox.api.NullCondition", "null_condition"},
      {"infoblox.api.StringArrayCondition", "string_array_condition"},
      {"infoblox.api.NumberArrayCondition", "number_array_condition"},
  };
  for (const auto& [type, name] : kMembers) {
    if (value->GetDescriptor()->full_name() != type) continue;
    // The field name is the prefix plus the plain name, "left_" and "operator" giving
    // "left_operator". The value is copied, so the caller keeps its own, and setting one member of
    // a oneof drops the one set before.
    const pb::FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(std::string(prefix) + name);
    m->GetReflection()->MutableMessage(m, f)->CopyFrom(*value);
    return Error();
  }
  return Error(std::string("Filtering.") + what + " cannot be assigned to type " + value->GetDescriptor()->full_name());
}

std::vector<std::string> Split(std::string_view path, std::string_view delimiter) {
  std::vector<std::string> parts;
  // An empty delimiter would be found at `start` again and again without advancing, so the loop
  // would never end; "." takes its place.
  if (delimiter.empty()) delimiter = ".";
  std::size_t start = 0;
  // The result has at least one part, which DeleteField relies on when it takes the last. Adjacent
  // delimiters give empty parts: "a..b" splits into "a", "" and "b".
  for (;;) {
    const std::size_t at = path.find(delimiter, start);
    parts.emplace_back(path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + delimiter.size();
  }
  return parts;
}

// Only nodes without children are listed: a node "a" with children "b" and "c" gives "a.b" and
// "a.c" but not "a". Paths are built from the nodes' names, not from the map keys, and siblings
// come in protobuf's unspecified map order.
void Leaves(const api::Field& node, const std::string& prefix, std::vector<std::string>* out) {
  const std::string path = prefix.empty() ? node.name() : prefix + "." + node.name();
  if (node.subs().empty()) {
    out->push_back(path);
    return;
  }
  for (const auto& [key, sub] : node.subs()) Leaves(sub, path, out);
}

}  // namespace

std::string TypeMismatchError::Error() const {
  std::string path;
  for (std::size_t i = 0; i < FieldPath.size(); ++i) path += (i ? "." : "") + FieldPath[i];
  return path + " is not a " + ReqType + " type";
}

std::string UnsupportedOperatorError::Error() const { return Op + " is not supported for " + Type + " type"; }

std::optional<FieldValue> Object::Lookup(const pb::RepeatedPtrField<std::string>& path) const {
  if (path.empty()) return std::nullopt;
  const std::string& name = path.Get(0);
  if (record_ != nullptr) {
    const pb::Descriptor* d = record_->GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // A field answers to its schema name or its JSON name, and the first match in declaration
      // order wins.
      if (f->name() == name || (f->json_name() != f->name() && f->json_name() == name)) return ValueOf(*record_, *f);
    }
    return std::nullopt;
  }
  // Reached only for an object without a record; a name the record lacks has already given
  // nullopt.
  if (declared_ != nullptr) {
    for (const auto& f : declared_->fields) {
      // The name is the part of `json` before the first comma: "customer_id,omitempty" answers to
      // "customer_id". Without a comma, find gives npos and the whole string is used.
      const std::string key = f.json.empty() ? f.name : f.json.substr(0, f.json.find(','));
      if (key == name) return f.value;
    }
  }
  return std::nullopt;
}

Result<bool> Filter(const api::Filtering* filter, const Object& object) {
  // No filter lets every object through. This comes before the matcher, so an object's own Match
  // is never called with null.
  if (filter == nullptr) return true;
  if (const Matcher* m = object.matcher()) return m->Match(filter);
  return Member(*filter, "root", object);
}

Result<bool> Filter(const api::LogicalOperator& op, const Object& object) {
  Result<bool> left = Member(op, "left", object);
  if (!left.ok()) return left.error();
  // When the left side settles the result, the right side is not evaluated, so an error in it does
  // not surface. Negation applies to the settled value: a negated OR with a true left side gives
  // false. Past these two tests the right side alone decides.
  if (op.type() == api::LogicalOperator::AND && !*left) return Negated(false, op.is_negative());
  if (op.type() == api::LogicalOperator::OR && *left) return Negated(true, op.is_negative());
  Result<bool> right = Member(op, "right", object);
  if (!right.ok()) return right.error();
  return Negated(*right, op.is_negative());
}

Result<bool> Filter(const api::StringCondition& c, const Object& object) {
  const auto found = object.Lookup(c.field_path());
  const FieldValue* v = Followed(found);
  // An unset reference is a mismatch too, so testing a field that may be unset calls for a
  // NullCondition on the left of an AND.
  if (v == nullptr || v->kind != FieldValue::Kind::kText) return Mismatch(c.field_path(), "string");
  bool hit = false;
  switch (c.type()) {
    case api::StringCondition::EQ:
      hit = v->text == c.value();
      break;
    case api::StringCondition::MATCH: {
      // Quiet keeps RE2 from logging a bad pattern; its message is returned as the error instead.
      RE2 re(c.value(), RE2::Quiet);
      if (!re.ok()) return Error(re.error());
      // Finds the pattern anywhere in the text: "b" matches "abc", and covering the whole value
      // takes "^" and "$".
      hit = RE2::PartialMatch(v->text, re);
      break;
    }
    case api::StringCondition::GT:
      // The ordering tests compare byte by byte with no locale, so "Z" comes before "a".
      hit = v->text > c.value();
      break;
    case api::StringCondition::GE:
      hit = v->text >= c.value();
      break;
    case api::StringCondition::LT:
      hit = v->text < c.value();
      break;
    case api::StringCondition::LE:
      hit = v->text <= c.value();
      break;
    case api::StringCondition::IEQ:
      hit = Lower(v->text) == Lower(c.value());
      break;
    default:
      return Unsupported(c.type(), "string");
  }
  return Negated(hit, c.is_negative());
}

Result<bool> Filter(const api::NumberCondition& c, const Object& object) {
  const auto found = object.Lookup(c.field_path());
  double x = 0;
  if (!Numeric(Followed(found), &x)) return Mismatch(c.field_path(), "number");
  const double y = c.value();
  bool hit = false;
  switch (c.type()) {
    case api::NumberCondition::EQ:
      hit = x == y;
      break;
    case api::NumberCondition::GT:
      hit = x > y;
      break;
    case api::NumberCondition::GE:
      hit = x >= y;
      break;
    case api::NumberCondition::LT:
      hit = x < y;
      break;
    case api::NumberCondition::LE:
      hit = x <= y;
      break;
    default:
      return Unsupported(c.type(), "number");
  }
  return Negated(hit, c.is_negative());
}

Result<bool> Filter(const api::NullCondition& c, const Object& object) {
  const auto found = object.Lookup(c.field_path());
  // Reads `found` directly, because Followed turns an empty reference into null and would hide the
  // very case this condition tests for.
  if (!found.has_value() || !found->reference) return Mismatch(c.field_path(), "nullable");
  return Negated(found->empty, c.is_negative());
}

Result<bool> Filter(const api::StringArrayCondition& c, const Object& object) {
  const auto found = object.Lookup(c.field_path());
  const FieldValue* v = Followed(found);
  if (v == nullptr || v->kind != FieldValue::Kind::kText) return Mismatch(c.field_path(), "string");
  if (c.type() != api::StringArrayCondition::IN) return Unsupported(c.type(), "[]string");
  bool hit = false;
  // With no values nothing is hit, so the condition is false, or true when negated.
  for (const std::string& s : c.values()) hit = hit || s == v->text;
  return Negated(hit, c.is_negative());
}

Result<bool> Filter(const api::NumberArrayCondition& c, const Object& object) {
  const auto found = object.Lookup(c.field_path());
  double x = 0;
  if (!Numeric(Followed(found), &x)) return Mismatch(c.field_path(), "number");
  if (c.type() != api::NumberArrayCondition::IN) return Unsupported(c.type(), "number");
  bool hit = false;
  for (double y : c.values()) hit = hit || x == y;
  return Negated(hit, c.is_negative());
}

Error SetRoot(api::Filtering* filter, const pb::Message* value) { return SetMember(filter, "root", "", "Root", value); }
Error SetLeft(api::LogicalOperator* op, const pb::Message* value) {
  return SetMember(op, "left", "left_", "Left", value);
}
Error SetRight(api::LogicalOperator* op, const pb::Message* value) {
  return SetMember(op, "right", "right_", "Right", value);
}

void AddField(api::FieldSelection* s, std::string_view path, std::string_view delimiter) {
  if (path.empty()) return;
  const std::vector<std::string> parts = Split(path, delimiter);
  auto* level = s->mutable_fields();
  for (const std::string& part : parts) {
    // insert leaves an existing node in place, so paths with a common start share their parents.
    // Adding "a" and then "a.b" gives "a" a child, after which AllFieldStrings lists "a.b" and no
    // longer "a".
    auto [it, added] = level->insert({part, api::Field()});
    if (added) it->second.set_name(part);
    level = it->second.mutable_subs();
  }
}

const api::Field* GetField(const api::FieldSelection* s, std::string_view path, std::string_view delimiter) {
  if (s == nullptr || path.empty() || s->fields().empty()) return nullptr;
  const auto* level = &s->fields();
  const api::Field* node = nullptr;
  for (const std::string& part : Split(path, delimiter)) {
    // The previous part was a leaf but the path goes on, so nothing can match. The node returned
    // at the end lies inside `s` and is valid only while that entry exists.
    if (level == nullptr) return nullptr;
    auto it = level->find(part);
    if (it == level->end()) return nullptr;
    node = &it->second;
    level = node->subs().empty() ? nullptr : &node->subs();
  }
  return node;
}

bool DeleteField(api::FieldSelection* s, std::string_view path, std::string_view delimiter) {
  if (s == nullptr || path.empty()) return false;
  const std::vector<std::string> parts = Split(path, delimiter);
  auto* level = s->mutable_fields();
  // Walks to the parent of the last part and gives up without changes if a step is missing or has
  // no children.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = level->find(parts[i]);
    if (it == level->end() || it->second.subs().empty()) return false;
    level = it->second.mutable_subs();
  }
  // Erasing a node takes its whole subtree along. The parents stay, and one that has lost its last
  // child counts as a leaf from then on.
  return level->erase(parts.back()) > 0;
}

std::vector<std::string> AllFieldStrings(const api::FieldSelection* s) {
  std::vector<std::string> out;
  if (s == nullptr) return out;
  for (const auto& [key, node] : s->fields()) Leaves(node, "", &out);
  return out;
}

std::string QueryText(const api::FieldSelection* s) {
  std::string out;
  for (const std::string& path : AllFieldStrings(s)) out += (out.empty() ? "" : ",") + path;
  return out;
}

int32_t DefaultLimit(const api::Pagination* p, const std::vector<int32_t>& defaults) {
  const int32_t limit = p == nullptr ? 0 : p->limit();
  if (limit != 0) return limit;
  // Just the first default is considered: without a limit in the request, {50} gives 50, while {}
  // and {0} give 1000.
  if (!defaults.empty() && defaults.front() > 0) return defaults.front();
  return 1000;
}

bool FirstPage(const api::Pagination* p) { return p == nullptr || p->page_token() == "null" || p->offset() == 0; }

void SetLastToken(api::PageInfo* p) { p->set_page_token("null"); }
void SetLastOffset(api::PageInfo* p) { p->set_offset(kLastOffset); }
// Either mark is enough, the offset from SetLastOffset or the token from SetLastToken. Null page
// information does not count as the end.
bool NoMore(const api::PageInfo* p) {
  return p != nullptr && (p->offset() == kLastOffset || p->page_token() == "null");
}

bool IsAsc(const api::SortCriteria& c) { return c.order() == api::SortCriteria::ASC; }
bool IsDesc(const api::SortCriteria& c) { return c.order() == api::SortCriteria::DESC; }

std::string QueryText(const api::SortCriteria& c) {
  const pb::EnumValueDescriptor* v = api::SortCriteria::Order_descriptor()->FindValueByNumber(c.order());
  // An order the enum does not define is written as its number, since it has no name; a defined
  // one reads like "name ASC".
  return c.tag() + " " + (v != nullptr ? v->name() : std::to_string(c.order()));
}

std::string QueryText(const api::Sorting* s) {
  std::string out;
  if (s == nullptr) return out;
  // The criteria keep their order, joined as in "name ASC, age DESC".
  for (const auto& c : s->criterias()) out += (out.empty() ? "" : ", ") + QueryText(c);
  return out;
}

std::string QueryText(const api::Searching* s) { return s == nullptr ? "" : s->query(); }

}  // namespace tarn::records
