// Every generated type, through the generated table of all types: conversions to and from
// the C structs checked against the C generator's introspection and __are_equal, defaults
// against the C generator's init. Built once per table (the real packages, the traps), with
// the suite named by TYPES_SUITE.

#include <gtest/gtest.h>

#include <string>

#include "humble_msgs/c_struct_check.h"
#include "humble_msgs/distinct_values.h"
#include "rosidl/c_struct.h"
#include "test_support/ros_types_table.h"

#ifndef TYPES_SUITE
#define TYPES_SUITE AllTypes
#endif

namespace tarn::ros_test {
namespace {

using CStruct = rosidl::OwnedCStruct;

std::unique_ptr<rosidl::Message> Filled(const TypeEntry& type, uint64_t seed) {
  auto record = type.type_support->New();
  DistinctValues values(seed);
  type.fill(*record, values);
  return record;
}

std::string Describe(const TypeEntry& type) {
  return std::string(type.package) + "/" + std::string(type.subfolder) + "/" + std::string(type.name);
}

TEST(TYPES_SUITE, RoundTripKeepsEveryFieldInItsOwnCMember) {
  for (const TypeEntry& type : AllTypes()) {
    SCOPED_TRACE(Describe(type));
    const rosidl::MessageTypeSupport& ts = *type.type_support;
    auto record = Filled(type, 7);

    CStruct c(ts);
    ASSERT_NE(c.get(), nullptr);
    ASSERT_TRUE(ts.AsCStruct(c.get(), *record).ok());
    DistinctValues expected(7);
    EXPECT_EQ(CheckCStruct(ts.TypeSupport(), c.get(), expected), "");

    auto back = ts.New();
    ASSERT_TRUE(ts.FromCStruct(*back, c.get()).ok());
    EXPECT_TRUE(type.records_equal(*back, *record));

    CStruct again(ts);
    ASSERT_TRUE(ts.AsCStruct(again.get(), *back).ok());
    EXPECT_TRUE(type.c_structs_equal(again.get(), c.get()));
  }
}

// A struct that already owns strings and sequences is rewritten whole; what it owned is
// released (the sanitizer build reports any leak).
TEST(TYPES_SUITE, ConvertingIntoAFilledStructReplacesWhatItHeld) {
  for (const TypeEntry& type : AllTypes()) {
    SCOPED_TRACE(Describe(type));
    const rosidl::MessageTypeSupport& ts = *type.type_support;
    CStruct c(ts);
    ASSERT_TRUE(ts.AsCStruct(c.get(), *Filled(type, 1)).ok());
    ASSERT_TRUE(ts.AsCStruct(c.get(), *Filled(type, 2)).ok());
    DistinctValues expected(2);
    EXPECT_EQ(CheckCStruct(ts.TypeSupport(), c.get(), expected), "");
  }
}

// The C generator's init applies the definitions' defaults (Quaternion w = 1 and the like):
// a new record must convert to exactly that, and back.
TEST(TYPES_SUITE, NewRecordHoldsTheDefinitionDefaults) {
  for (const TypeEntry& type : AllTypes()) {
    SCOPED_TRACE(Describe(type));
    const rosidl::MessageTypeSupport& ts = *type.type_support;
    CStruct initialised(ts);
    CStruct converted(ts);
    ASSERT_TRUE(ts.AsCStruct(converted.get(), *ts.New()).ok());
    EXPECT_TRUE(type.c_structs_equal(converted.get(), initialised.get()));

    auto from_c = ts.New();
    ASSERT_TRUE(ts.FromCStruct(*from_c, initialised.get()).ok());
    EXPECT_TRUE(type.records_equal(*from_c, *ts.New()));

    auto reset = Filled(type, 3);
    reset->SetDefaults();
    EXPECT_TRUE(type.records_equal(*reset, *ts.New()));
  }
}

TEST(TYPES_SUITE, CloneSharesNothingWithItsSource) {
  for (const TypeEntry& type : AllTypes()) {
    SCOPED_TRACE(Describe(type));
    auto source = Filled(type, 4);
    auto clone = source->CloneMsg();
    EXPECT_TRUE(type.records_equal(*clone, *source));
    EXPECT_EQ(&clone->GetTypeSupport(), type.type_support);

    DistinctValues other(5);
    type.fill(*clone, other);
    EXPECT_TRUE(type.records_equal(*source, *Filled(type, 4)));
  }
}

// A record of another type converts nothing and is reported; a type without fields takes
// any record.
TEST(TYPES_SUITE, RecordOfAnotherTypeIsRejected) {
  const auto types = AllTypes();
  for (size_t i = 0; i < types.size(); ++i) {
    const TypeEntry& type = types[i];
    const TypeEntry& other = types[(i + 1) % types.size()];
    SCOPED_TRACE(Describe(type));
    const rosidl::MessageTypeSupport& ts = *type.type_support;
    auto foreign = Filled(other, 6);
    const bool has_fields = !type.records_equal(*Filled(type, 6), *ts.New());

    CStruct c(ts);
    CStruct untouched(ts);
    Error to_c = ts.AsCStruct(c.get(), *foreign);
    EXPECT_EQ(!to_c.ok(), has_fields);
    EXPECT_TRUE(type.c_structs_equal(c.get(), untouched.get()));

    auto record = ts.New();
    Error from_c = ts.FromCStruct(*foreign, c.get());
    EXPECT_EQ(!from_c.ok(), has_fields);
    if (has_fields) {
      EXPECT_NE(to_c.message().find(ts.Name()), std::string::npos) << to_c.message();
      EXPECT_TRUE(other.records_equal(*foreign, *Filled(other, 6)));
    }
  }
}

}  // namespace
}  // namespace tarn::ros_test
