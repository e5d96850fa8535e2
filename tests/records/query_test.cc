// Evaluation of the query operators over a schema record and a declared record.
#include "records/query.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "cloud/operate_task.pb.h"

namespace tarn::records {
namespace {

namespace api = infoblox::api;

// EXPECT_TRUE does not stop the caller, so text that fails to parse is reported and the
// half-filled message still goes on to Filter. An empty string does parse, and gives a Filtering
// with no root set. An operator can be written as a bare number, such as type: 7, which lets the
// tables reach values outside the declared ones.
api::Filtering Parse(const std::string& text) {
  api::Filtering f;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &f)) << text;
  return f;
}

// hit counts only when the filter evaluates and error only when it fails, so rows fill the other
// one with false or an empty string.
struct Want {
  bool ok;
  bool hit;
  std::string error;
};

// Every table row runs through the same few lines, so the trace with the filter text is what tells
// a failing row apart. Which of hit and error is compared depends on what Filter returned, not on
// what was wanted: a filter that succeeds against an expected failure is reported by the ok check,
// and its hit is then compared too.
void Check(const std::string& filter, const Object& object, const Want& want) {
  SCOPED_TRACE(filter);
  const api::Filtering f = Parse(filter);
  Result<bool> got = Filter(&f, object);
  EXPECT_EQ(got.ok(), want.ok) << got.error().message();
  if (got.ok()) {
    EXPECT_EQ(*got, want.hit);
  } else {
    EXPECT_EQ(got.error().message(), want.error);
  }
}

// A schema record: text, enum, numbers, a nested record and an absent one.
manage_task_map::Task TaskRecord() {
  manage_task_map::Task t;
  t.set_name("abc");
  t.set_type(manage_task_map::CronTaskTypePatrolCleaning);  // 3
  // The cast keeps the number although no enum name stands for it. The RunType row with value 9
  // reads it back, so number conditions must compare the stored number and not look up a name.
  t.set_runtype(manage_task_map::ScheduleRunType(9));       // undeclared
  // Setting x also makes the nested record present, so null_condition on ObservationPoint is
  // false. MapId is left unset on purpose, and null_condition on it is true.
  t.mutable_observationpoint()->set_x(1.5);
  t.set_demo_mode(true);
  return t;
}

TEST(QueryFilter, OverASchemaRecord) {
  const manage_task_map::Task task = TaskRecord();
  const Object obj(&task);
  // The record's value stands on the left of a comparison: LT with 'abd' holds because "abc" <
  // "abd", and GT with 2 holds because 3 > 2. MATCH searches anywhere in the text, so 'bc' hits
  // and '^bc' does not. The field's kind is checked before the operator: the string array row on
  // Type with type 1 fails for its kind, while the same operator on Name fails as unsupported. An
  // operator group without a type is an AND, and is_negative flips the final result, also when the
  // right side was skipped.
  const struct {
    const char* filter;
    Want want;
  } cases[] = {
      {"string_condition {field_path: 'Name' value: 'abc'}", {true, true, ""}},
      {"string_condition {field_path: 'Name' value: 'abd' type: LT}", {true, true, ""}},
      {"string_condition {field_path: 'Name' value: 'abc' type: GE}", {true, true, ""}},
      {"string_condition {field_path: 'Name' value: 'abc' type: GT}", {true, false, ""}},
      {"string_condition {field_path: 'Name' value: '^ab' type: MATCH}", {true, true, ""}},
      {"string_condition {field_path: 'Name' value: 'bc' type: MATCH}", {true, true, ""}},
      {"string_condition {field_path: 'Name' value: '^bc' type: MATCH}", {true, false, ""}},
      {"string_condition {field_path: 'Name' value: '(' type: MATCH}", {false, false, "missing ): ("}},
      {"string_condition {field_path: 'Name' value: 'ABC' type: IEQ}", {true, true, ""}},
      {"string_condition {field_path: 'Name' value: 'abc' is_negative: true}", {true, false, ""}},
      {"string_condition {field_path: 'Name' value: 'abc' type: 7}",
       {false, false, "7 is not supported for string type"}},
      {"string_condition {field_path: 'Type' value: '3'}", {false, false, "Type is not a string type"}},
      {"string_condition {field_path: ['nope', 'x'] value: ''}", {false, false, "nope.x is not a string type"}},
      {"number_condition {field_path: 'Type' value: 3}", {true, true, ""}},
      {"number_condition {field_path: 'RunType' value: 9}", {true, true, ""}},
      {"number_condition {field_path: 'Type' value: 2 type: GT}", {true, true, ""}},
      {"number_condition {field_path: 'Type' value: 3 type: 9}", {false, false, "9 is not supported for number type"}},
      {"number_condition {field_path: 'Name' value: 3}", {false, false, "Name is not a number type"}},
      {"number_condition {field_path: 'ObservationPoint' value: 3}",
       {false, false, "ObservationPoint is not a number type"}},
      {"number_condition {field_path: 'demo_mode' value: 1}", {false, false, "demo_mode is not a number type"}},
      {"null_condition {field_path: 'MapId'}", {true, true, ""}},
      {"null_condition {field_path: 'MapId' is_negative: true}", {true, false, ""}},
      {"null_condition {field_path: 'ObservationPoint'}", {true, false, ""}},
      {"null_condition {field_path: 'Name'}", {false, false, "Name is not a nullable type"}},
      {"string_array_condition {field_path: 'Name' values: ['x', 'abc']}", {true, true, ""}},
      {"string_array_condition {field_path: 'Name' values: ['x'] type: 1}",
       {false, false, "1 is not supported for []string type"}},
      {"string_array_condition {field_path: 'Type' values: ['3'] type: 1}",
       {false, false, "Type is not a string type"}},
      {"number_array_condition {field_path: 'Type' values: [1, 3]}", {true, true, ""}},
      {"number_array_condition {field_path: 'Type' values: [1]}", {true, false, ""}},
      // Both the schema name and the differing JSON name find a field.
      {"string_condition {field_path: 'compCleanMode' value: ''}",
       {false, false, "compCleanMode is not a string type"}},
      {"number_condition {field_path: 'compCleanMode' value: 0}", {true, true, ""}},
      {"number_condition {field_path: 'comp_clean_mode' value: 0}", {true, true, ""}},
      // Groups that hold no expression.
      {"", {false, false, "<nil> type does not implement FilteringExpression"}},
      {"normal_condition {field_path: 'Name' value: 'abc'}",
       {false, false, "infoblox.api.NormalCondition type does not implement FilteringExpression"}},
      // AND / OR short-circuit past a right side that would fail.
      {"operator {left_number_condition {field_path: 'Type' value: 4} right_normal_condition {}}", {true, false, ""}},
      {"operator {left_number_condition {field_path: 'Type' value: 4} right_normal_condition {} is_negative: true}",
       {true, true, ""}},
      {"operator {type: OR left_number_condition {field_path: 'Type' value: 3}}", {true, true, ""}},
      {"operator {type: OR left_number_condition {field_path: 'Type' value: 4}}",
       {false, false, "<nil> type does not implement FilteringExpression"}},
      {"operator {left_number_condition {field_path: 'Type' value: 3} right_string_condition {field_path: 'Name' "
       "value: 'abc'}}",
       {true, true, ""}},
      {"operator {type: OR left_string_condition {field_path: 'Name' value: 'x'} right_operator {left_null_condition "
       "{field_path: 'MapId'} right_string_condition {field_path: 'Name' value: 'abc' type: IEQ}}}",
       {true, true, ""}},
      {"operator {right_string_condition {field_path: 'Name' value: 'abc'}}",
       {false, false, "<nil> type does not implement FilteringExpression"}},
  };
  // Check uses only non-fatal expectations, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) Check(c.filter, obj, c.want);

  // A null filter selects every record. It differs from an empty Filtering, which the table
  // expects to fail with the <nil> message.
  Result<bool> all = Filter(nullptr, obj);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(*all);
  // An Object without a record finds no field, and that gives the same error as a field of the
  // wrong kind.
  Check("string_condition {field_path: 'Name' value: 'abc'}", Object(), {false, false, "Name is not a string type"});
}

// Here the record is a hand-built list of fields, which allows values a schema record cannot
// easily show: a NaN, an unsigned number above the signed range, and text behind a reference that
// may be nil.
TEST(QueryFilter, OverADeclaredRecordAndItsMatcher) {
  DeclaredRecord rec;
  FieldValue big;
  big.kind = FieldValue::Kind::kUnsigned;
  // This is 9223372036854775808 + 4096 = 9223372036854779904, the value in the first row. It is
  // too big for a signed 64-bit integer, so reading it as signed would turn it negative and break
  // the GT 0 row. As a multiple of 2048, the spacing of doubles in this range, it converts to
  // double without loss.
  big.u = (uint64_t{1} << 63) + 4096;
  FieldValue nan;
  nan.kind = FieldValue::Kind::kFloat;
  // NaN compares false with everything, so GE 0 and LT 0 both miss, and neither is an error. Code
  // that derived GE as "not LT" would fail the GE row.
  nan.f = std::nan("");
  FieldValue title;
  title.kind = FieldValue::Kind::kText;
  // The letter outside ASCII makes IEQ prove real Unicode case folding: 'ärger' matches with IEQ
  // but not with plain equality.
  title.text = "ÄRGER";
  // The same text behind a reference still compares as text, and it also becomes nullable:
  // null_condition on note gives false instead of a type error.
  FieldValue optional_text = title;
  optional_text.reference = true;
  FieldValue nil;
  // A nil reference satisfies null_condition, but it has no text to compare, so string_condition
  // on owner fails as a type mismatch even against an empty value.
  nil.reference = true;
  nil.empty = true;
  // Each entry holds a name, a tag and a value. A path is matched against the tag up to its first
  // comma, so "count,omitempty" answers to count and not to Count. With an empty tag the name
  // itself is used, as for Ratio.
  rec.fields = {{"Count", "count,omitempty", big},
                {"Ratio", "", nan},
                {"Title", "title", title},
                {"Note", "note", optional_text},
                {"Owner", "owner", nil}};
  const Object obj(&rec);
  const struct {
    const char* filter;
    Want want;
  } cases[] = {
      {"number_condition {field_path: 'count' value: 9223372036854779904}", {true, true, ""}},
      {"number_condition {field_path: 'count' value: 0 type: GT}", {true, true, ""}},
      {"number_condition {field_path: 'Count' value: 0}", {false, false, "Count is not a number type"}},
      {"number_condition {field_path: 'Ratio' value: 0 type: GE}", {true, false, ""}},
      {"number_condition {field_path: 'Ratio' value: 0 type: LT}", {true, false, ""}},
      {"string_condition {field_path: 'title' value: 'ärger' type: IEQ}", {true, true, ""}},
      {"string_condition {field_path: 'title' value: 'ärger'}", {true, false, ""}},
      {"string_condition {field_path: 'note' value: 'ÄRGER'}", {true, true, ""}},
      {"null_condition {field_path: 'note'}", {true, false, ""}},
      {"null_condition {field_path: 'owner'}", {true, true, ""}},
      {"string_condition {field_path: 'owner' value: ''}", {false, false, "owner is not a string type"}},
  };
  for (const auto& c : cases) Check(c.filter, obj, c.want);

  // A record that carries a matcher answers the filter by itself. The condition passed below would
  // fail against plain fields, as the same kind of condition does in the schema test.
  struct Always : Matcher {
    Result<bool> Match(const api::Filtering*) const override { return true; }
  } always;
  // The matcher is set after obj was built, and obj still sees it, so Object refers to rec and
  // does not copy it. Both rec and always must therefore outlive the Check below.
  rec.matcher = &always;
  Check("normal_condition {}", obj, {true, true, ""});
}

// A failing condition tells its kind by the cause it carries, whose fields a caller reads and
// whose text is the error's; failures of other kinds carry neither cause.
TEST(QueryFilter, FailuresCarryTheirKindAndFields) {
  const manage_task_map::Task task = TaskRecord();
  const Object obj(&task);
  using Path = std::vector<std::string>;
  // At most one of the two causes is filled in a row, and {} means that cause must be absent. The
  // text joins the path with dots, so an empty path gives " is not a string type" and Name, "", z
  // gives "Name..z", while the cause keeps the separate parts. Operators are carried as text, "-2"
  // for instance. The array conditions differ in naming their kind: "[]string" for text, but plain
  // "number" for numbers.
  const struct {
    const char* filter;
    std::optional<TypeMismatchError> mismatch;
    std::optional<UnsupportedOperatorError> unsupported;
    const char* text;
  } cases[] = {
      {"string_condition {field_path: 'Type' value: '3'}",
       TypeMismatchError{"string", Path{"Type"}},
       {},
       "Type is not a string type"},
      {"string_condition {field_path: ['nope', 'x'] value: ''}",
       TypeMismatchError{"string", Path{"nope", "x"}},
       {},
       "nope.x is not a string type"},
      {"string_condition {value: ''}", TypeMismatchError{"string", Path{}}, {}, " is not a string type"},
      {"number_condition {field_path: ['Name', '', 'z'] value: 3}",
       TypeMismatchError{"number", Path{"Name", "", "z"}},
       {},
       "Name..z is not a number type"},
      {"null_condition {field_path: 'Name'}",
       TypeMismatchError{"nullable", Path{"Name"}},
       {},
       "Name is not a nullable type"},
      {"number_array_condition {field_path: 'ObservationPoint' type: 5}",
       TypeMismatchError{"number", Path{"ObservationPoint"}},
       {},
       "ObservationPoint is not a number type"},
      {"string_condition {field_path: 'Name' value: 'abc' type: 7}",
       {},
       UnsupportedOperatorError{"string", "7"},
       "7 is not supported for string type"},
      {"number_condition {field_path: 'Type' value: 3 type: -2}",
       {},
       UnsupportedOperatorError{"number", "-2"},
       "-2 is not supported for number type"},
      {"string_array_condition {field_path: 'Name' values: ['x'] type: 1}",
       {},
       UnsupportedOperatorError{"[]string", "1"},
       "1 is not supported for []string type"},
      {"number_array_condition {field_path: 'Type' values: [3] type: 12}",
       {},
       UnsupportedOperatorError{"number", "12"},
       "12 is not supported for number type"},
      // Passed up unchanged from a nested operand.
      {"operator {type: OR left_number_condition {field_path: 'Type' value: 4} right_operator {left_null_condition "
       "{field_path: 'MapId'} right_string_condition {field_path: ['Type', 'x'] value: ''}}}",
       TypeMismatchError{"string", Path{"Type", "x"}},
       {},
       "Type.x is not a string type"},
      {"operator {left_string_condition {field_path: 'Name' value: 'abc' type: 9}}",
       {},
       UnsupportedOperatorError{"string", "9"},
       "9 is not supported for string type"},
      // Neither kind.
      {"string_condition {field_path: 'Name' value: '(' type: MATCH}", {}, {}, "missing ): ("},
      {"normal_condition {field_path: 'Name' value: 'abc'}",
       {},
       {},
       "infoblox.api.NormalCondition type does not implement FilteringExpression"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const api::Filtering f = Parse(c.filter);
    const Result<bool> got = Filter(&f, obj);
    // Unlike Check, this loop uses fatal assertions, so the first row that breaks one ends the
    // test and later rows do not run.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.text);
    const auto* mismatch = got.error().cause<TypeMismatchError>();
    const auto* unsupported = got.error().cause<UnsupportedOperatorError>();
    // These two checks must come before the comparisons below. Once they pass, a cause that is
    // present has an expected value in the row, so dereferencing the optional is valid.
    ASSERT_EQ(mismatch != nullptr, c.mismatch.has_value());
    ASSERT_EQ(unsupported != nullptr, c.unsupported.has_value());
    if (mismatch != nullptr) {
      EXPECT_EQ(*mismatch, *c.mismatch);
      // The cause builds its own text, which has to stay equal to the error's message.
      EXPECT_EQ(mismatch->Error(), c.text);
    }
    if (unsupported != nullptr) {
      EXPECT_EQ(*unsupported, *c.unsupported);
      EXPECT_EQ(unsupported->Error(), c.text);
    }
  }

  // The cause stays with the error through wrapping; a successful filter has none.
  const api::Filtering f = Parse("null_condition {field_path: ['Name', 'x']}");
  // Name holds text and cannot be entered, so the longer path fails as a mismatch on the whole
  // path. Wrap puts its context and ": " in front of the message, while the cause's fields stay as
  // they were.
  const Error wrapped = Filter(&f, obj).error().Wrap("list tasks");
  EXPECT_EQ(wrapped.message(), "list tasks: Name.x is not a nullable type");
  ASSERT_NE(wrapped.cause<TypeMismatchError>(), nullptr);
  // The parentheses around Path keep the comma inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(wrapped.cause<TypeMismatchError>()->FieldPath, (Path{"Name", "x"}));
  EXPECT_EQ(Filter(nullptr, obj).error().cause<TypeMismatchError>(), nullptr);
}

// The setters choose the group member from the type of the message passed in. A type the group
// cannot hold gives an error and leaves the earlier choice in place.
TEST(QueryFilter, SettingGroupMembers) {
  api::Filtering f;
  api::NumberCondition n;
  n.set_value(2);
  ASSERT_TRUE(SetRoot(&f, &n).ok());
  EXPECT_TRUE(f.has_number_condition());
  api::NormalCondition normal;
  EXPECT_EQ(SetRoot(&f, &normal).message(), "Filtering.Root cannot be assigned to type infoblox.api.NormalCondition");
  EXPECT_TRUE(f.has_number_condition());
  // Null is a valid argument and empties the group, unlike a message of the wrong type.
  ASSERT_TRUE(SetRoot(&f, nullptr).ok());
  EXPECT_EQ(f.root_case(), api::Filtering::ROOT_NOT_SET);

  api::LogicalOperator op;
  api::LogicalOperator inner;
  // An operator can be an operand of another, which is how filters nest.
  ASSERT_TRUE(SetLeft(&op, &inner).ok());
  EXPECT_TRUE(op.has_left_operator());
  api::StringCondition s;
  ASSERT_TRUE(SetRight(&op, &s).ok());
  EXPECT_TRUE(op.has_right_string_condition());
  api::Pagination p;
  // The error names the side but says "Filtering" even though the target is a LogicalOperator.
  // Callers see this exact text.
  EXPECT_EQ(SetRight(&op, &p).message(), "Filtering.Right cannot be assigned to type infoblox.api.Pagination");
  EXPECT_EQ(SetLeft(&op, &p).message(), "Filtering.Left cannot be assigned to type infoblox.api.Pagination");
  EXPECT_TRUE(op.has_right_string_condition());
}

TEST(QueryFields, PathsAddGetDeleteAndTexts) {
  api::FieldSelection s;
  // The first two paths share the part a, so they build one tree: a holds b and d, and b holds c.
  // The empty path adds nothing, which is why two strings come out below.
  AddField(&s, "a.b.c");
  AddField(&s, "a.d");
  AddField(&s, "");
  std::vector<std::string> all = AllFieldStrings(&s);
  // Sorting first keeps the test free of the order in which the fields are listed.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a.b.c", "a.d"}));
  // A path may stop at an inner node, and the field found carries only its own last part as its
  // name.
  const api::Field* b = GetField(&s, "a.b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name(), "b");
  EXPECT_EQ(GetField(&s, "a.x"), nullptr);
  EXPECT_EQ(GetField(&s, "a.d.e"), nullptr);
  EXPECT_FALSE(DeleteField(&s, "a.x"));
  // Deleting an inner node takes its subtree along, so a.b.c is gone too, while a and its other
  // child stay. The failed delete just before changed nothing.
  EXPECT_TRUE(DeleteField(&s, "a.b"));
  EXPECT_EQ(GetField(&s, "a.b.c"), nullptr);
  EXPECT_EQ(QueryText(&s), "a.d");

  api::FieldSelection slash;
  // The separator given here only splits the input; the listing always joins with dots, so a/b
  // comes back as a.b.
  AddField(&slash, "a/b", "/");
  EXPECT_EQ(AllFieldStrings(&slash), (std::vector<std::string>{"a.b"}));
  api::FieldSelection empty_part;
  // An empty part in the middle of a path is accepted, and the same path finds the field again.
  AddField(&empty_part, "a..b");
  EXPECT_NE(GetField(&empty_part, "a..b"), nullptr);
  EXPECT_EQ(GetField(nullptr, "a"), nullptr);
  EXPECT_TRUE(AllFieldStrings(nullptr).empty());
}

TEST(QueryPaging, LimitsMarkersAndSortTexts) {
  api::Pagination p;
  EXPECT_EQ(DefaultLimit(&p), 1000);
  // A default that is not positive is ignored and 1000 is used, while 20 is taken as given.
  EXPECT_EQ(DefaultLimit(&p, {-5}), 1000);
  EXPECT_EQ(DefaultLimit(&p, {20}), 20);
  EXPECT_EQ(DefaultLimit(nullptr), 1000);
  // A limit set in the request wins over any default, even a negative one. Only the unset limit is
  // replaced.
  p.set_limit(-1);
  EXPECT_EQ(DefaultLimit(&p, {20}), -1);
  p.set_page_token("abc");
  // The token "abc" alone does not move past the first page, because the offset is still 0. With
  // offset 10 it does, and the token "null" then turns it back into the first page despite that
  // offset.
  EXPECT_TRUE(FirstPage(&p));
  p.set_offset(10);
  EXPECT_FALSE(FirstPage(&p));
  p.set_page_token("null");
  EXPECT_TRUE(FirstPage(&p));
  EXPECT_TRUE(FirstPage(nullptr));

  api::PageInfo info;
  EXPECT_FALSE(NoMore(&info));
  EXPECT_FALSE(NoMore(nullptr));
  // The last page is marked by a reserved offset, 2^30 = 1073741824, so a real offset must never
  // reach that value.
  SetLastOffset(&info);
  EXPECT_EQ(info.offset(), 1073741824);
  EXPECT_TRUE(NoMore(&info));
  // A fresh PageInfo shows that the token marker is enough without the offset one.
  api::PageInfo token;
  SetLastToken(&token);
  EXPECT_TRUE(NoMore(&token));

  api::Sorting s;
  // No order is set here, and the text still says ASC, so ascending is the default.
  auto* name = s.add_criterias();
  name->set_tag("name");
  auto* age = s.add_criterias();
  age->set_tag("age");
  age->set_order(api::SortCriteria::DESC);
  EXPECT_EQ(QueryText(&s), "name ASC, age DESC");
  EXPECT_TRUE(IsAsc(*name));
  EXPECT_TRUE(IsDesc(*age));
  // An undeclared order is neither ascending nor descending, and its number is printed in place of
  // a name.
  age->set_order(api::SortCriteria::Order(7));
  EXPECT_FALSE(IsAsc(*age) || IsDesc(*age));
  EXPECT_EQ(QueryText(*age), "age 7");
  // A bare nullptr would fit several QueryText overloads, so the cast picks the one for Sorting.
  EXPECT_EQ(QueryText(static_cast<const api::Sorting*>(nullptr)), "");
  api::Searching q;
  q.set_query("x y");
  EXPECT_EQ(QueryText(&q), "x y");
}

}  // namespace
}  // namespace tarn::records
