/*
 * Sets message fields from text paths and values with SetField and prints them back with
 * FieldsText. One test checks the accepted forms and how they are printed, the other what must be
 * refused. Both work on real message structs, so the field types decide how a value is read.
 */
#include "rcl/fields.h"

#include <gtest/gtest.h>

#include <string>

#include "humble_c_types.h"

namespace tarn::rcl {
namespace {

using humble::CMessage;

TEST(Fields, EveryValueFormSurvivesSetAndPrint) {
  CMessage m(*humble::FindHumbleMessageType("korvelin_protocol/msg/CoveredPoints"));
  const auto* ts = m.type->type_support();
  ASSERT_TRUE(SetField(ts, m.ptr, "action_id", "-7").ok());
  // The size must be set before an element is addressed; index 1 is then the last of two.
  ASSERT_TRUE(SetField(ts, m.ptr, "covered_points.size", "2").ok());
  ASSERT_TRUE(SetField(ts, m.ptr, "covered_points.1.yaw", "1.5").ok());
  ASSERT_TRUE(SetField(ts, m.ptr, "remaining_area", "0.25").ok());
  auto text = FieldsText(ts, m.ptr);
  ASSERT_TRUE(text.ok());
  // Fields print in declaration order, untouched ones included.
  EXPECT_EQ(*text,
            "action_id=-7 covered_points.size=2 covered_points.0.x=0 covered_points.0.y=0 covered_points.0.yaw=0 "
            "covered_points.1.x=0 covered_points.1.y=0 covered_points.1.yaw=1.5 remaining_area=0.25 remaining_time=0");

  CMessage req(*humble::FindHumbleMessageType("korvelin_protocol/srv/LiftControlSrv_Request"));
  const auto* rts = req.type->type_support();
  // A raw space is accepted on input but printed as %20, which keeps spaces free to separate
  // fields.
  ASSERT_TRUE(SetField(rts, req.ptr, "req_data", "text:a%00b c").ok());
  // The bytes 4c 31 are "L1", and a string prints as text whichever form set it.
  ASSERT_TRUE(SetField(rts, req.ptr, "lift_id", "hex:4c31").ok());
  text = FieldsText(rts, req.ptr);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("req_data=text:a%00b%20c"), std::string::npos) << *text;
  EXPECT_NE(text->find("lift_id=text:L1"), std::string::npos) << *text;

  CMessage task(*humble::FindHumbleMessageType("korvelin_protocol/srv/TaskCenterSrv_Request"));
  ASSERT_TRUE(SetField(task.type->type_support(), task.ptr, "biz_data", "hex:00ff10").ok());
  text = FieldsText(task.type->type_support(), task.ptr);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("biz_data=hex:00ff10"), std::string::npos) << *text;
}

TEST(Fields, RefusesWhatDoesNotFit) {
  CMessage m(*humble::FindHumbleMessageType("korvelin_protocol/msg/CoveredPoints"));
  const auto* ts = m.type->type_support();
  struct Case {
    const char* path;
    const char* value;
  };
  // 99999999999 exceeds 32 bits, and covered_points.0.x fails because the sequence is still empty.
  for (const Case& c : {Case{"no_such_field", "1"}, Case{"action_id", "1.5"}, Case{"action_id", "99999999999"},
                        Case{"covered_points.0.x", "1"}, Case{"covered_points", "hex:00"}, Case{"remaining_area", "x"},
                        Case{"action_id.inner", "1"}}) {
    EXPECT_FALSE(SetField(ts, m.ptr, c.path, c.value).ok()) << c.path << "=" << c.value;
  }
  // An escape needs two hex digits after the percent sign.
  EXPECT_FALSE(UnescapeText("bad%4").ok());
  EXPECT_FALSE(UnescapeText("bad%zz").ok());
}

}  // namespace
}  // namespace tarn::rcl
