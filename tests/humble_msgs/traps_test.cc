// Definitions that trip C++ (binding_traps/): the generated names follow the documented
// rename rules and reach the right C members, and constants keep the C generator's values
// even where a macro of the same name exists.

#include <gtest/gtest.h>

#include <cstdio>  // defines the macro EOF, which a constant of Trap is named like
#include <cstring>
#include <string>
#include <type_traits>

#include "binding_traps/msg/Keywords.h"
#include "binding_traps/msg/Trap.h"

// The C structs name members with C++ keywords; read them under the generated code's
// renames (operator names such as `and` need -fno-operator-names).
#define class class_
#define new new_
#define delete delete_
#define this this_
#include "binding_traps/msg/keywords.h"
#include "binding_traps/msg/trap.h"
#undef class
#undef new
#undef delete
#undef this

namespace tarn::ros_test {
namespace {

namespace bt = binding_traps;

// x_1 and x1 both give X1: the later field gets X1_; fields named like record operations
// (clone, set_defaults) and like the class (trap) get a trailing underscore.
static_assert(std::is_same_v<decltype(bt::Keywords::X1), int32_t>);
static_assert(std::is_same_v<decltype(bt::Keywords::X1_), int32_t>);
static_assert(std::is_same_v<decltype(bt::Keywords::Clone_), int32_t>);
static_assert(std::is_same_v<decltype(bt::Keywords::SetDefaults_), int32_t>);
static_assert(std::is_same_v<decltype(bt::Trap::Trap_), std::string>);
static_assert(std::is_same_v<decltype(std::declval<bt::Keywords>().Clone()), bt::Keywords>);

TEST(Traps, RenamedMembersReachTheirOwnCMembers) {
  bt::Keywords record;
  record.Class = 1;
  record.New = "n";
  record.Delete = true;
  record.And = 2.5;
  record.This = {7};
  record.X1 = 10;
  record.X1_ = 11;
  record.Clone_ = 12;
  record.SetDefaults_ = 13;

  auto* c = static_cast<binding_traps__msg__Keywords*>(bt::KeywordsTypeSupport.PrepareMemory());
  ASSERT_TRUE(bt::KeywordsTypeSupport.AsCStruct(c, record).ok());
  EXPECT_EQ(c->class_, 1);
  EXPECT_EQ(std::string(c->new_.data, c->new_.size), "n");
  EXPECT_TRUE(c->delete_);
  EXPECT_EQ(c->and, 2.5);
  ASSERT_EQ(c->this_.size, 1u);
  EXPECT_EQ(c->this_.data[0], 7);
  EXPECT_EQ(c->x_1, 10);
  EXPECT_EQ(c->x1, 11);
  EXPECT_EQ(c->clone, 12);
  EXPECT_EQ(c->set_defaults, 13);

  bt::Keywords back;
  ASSERT_TRUE(bt::KeywordsTypeSupport.FromCStruct(back, c).ok());
  EXPECT_EQ(back, record);
  bt::KeywordsTypeSupport.ReleaseMemory(c);
}

TEST(Traps, ConstantsMatchTheCGeneratorsBesideMacrosOfTheirName) {
#pragma push_macro("EOF")
#undef EOF
  EXPECT_EQ(bt::Trap::EOF, binding_traps__msg__Trap__EOF);
#pragma pop_macro("EOF")
  EXPECT_EQ(bt::Trap::TRAP, binding_traps__msg__Trap__TRAP);
  EXPECT_EQ(bt::Trap::GREETING, std::string(binding_traps__msg__Trap__GREETING));
  EXPECT_EQ(bt::Trap::BIG, binding_traps__msg__Trap__BIG);
  EXPECT_EQ(bt::Trap::SMALL, binding_traps__msg__Trap__SMALL);
  EXPECT_EQ(bt::Trap::HALF, binding_traps__msg__Trap__HALF);
  static_assert(std::is_same_v<std::remove_cv_t<decltype(bt::Trap::BIG)>, uint64_t>);
  static_assert(std::is_same_v<std::remove_cv_t<decltype(bt::Trap::HALF)>, float>);
}

}  // namespace
}  // namespace tarn::ros_test
