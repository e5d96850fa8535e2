// Text forms that log lines, topic names and publisher names rely on.
#include "registry/text.h"

#include <gtest/gtest.h>

#include "cloud/deploy.pb.h"
#include "cloud/device_info.pb.h"
#include "cloud/operate_task.pb.h"
#include "cloud/operate_water_data.pb.h"
#include "cloud/s3_server.pb.h"
#include "cloud/tarnwick.pb.h"
#include "robot/base_station_manager.pb.h"
#include "robot/bottom_interact_center.pb.h"
#include "robot/robot_common.pb.h"
#include "robot/task_center.pb.h"

namespace tarn::registry {
namespace {

// A number the enum declares gives its name; a number it does not declare gives its decimal
// digits, sign included.
TEST(EnumText, NamesOrDigits) {
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    int number;
    const char* text;
  };
  // The rows cover gaps as well as ends: TaskType has 101 but not 100, and RobotModelID has 101
  // but not 11. The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an
  // int before the minus is applied.
  const Case cases[] = {
      {tarnwick::TopicName_descriptor(), 1, "scan_pose"},
      {tarnwick::TopicName_descriptor(), 6, "tele_keyboard_www"},
      {tarnwick::TopicName_descriptor(), 15, "cloud_lock_wheel"},
      {tarnwick::TopicName_descriptor(), 25, "25"},
      {tarnwick::TopicName_descriptor(), -3, "-3"},
      {tarnwick::TopicName_descriptor(), -2147483647 - 1, "-2147483648"},
      {robot_common::RobotCmd_descriptor(), 9, "9"},
      {robot_common::RobotModelID_descriptor(), 11, "11"},
      {robot_common::RobotModelID_descriptor(), 101, "MODEL_QUERY"},
      {task_center::EnumFsmStatus_descriptor(), 0, "FSM_IGNORE"},
      {korvelin_base_station_manager::StationType_descriptor(), 65535, "INTEGRATED_BASE_STATION_UNKNOWN"},
      {common_pack::BottomCenterRetCode_descriptor(), 1000, "STATUS_INNER_FAIL"},
      {common_pack::BottomCenterRetCode_descriptor(), 1, "1"},
      {tarnwick::VoiceExchangeReq::Language_descriptor(), 0, "Chinese"},
      {tarnwick::TopicName_descriptor(), 7, "heart_beat_www"},
      {tarnwick::TopicName_descriptor(), 0, "unknown"},
      {tarnwick::TopicName_descriptor(), 20, "20"},
      {tarnwick::TopicName_descriptor(), -1, "-1"},
      {s3_server::S3Type_descriptor(), 255, "S3typeTemp"},
      {s3_server::S3Type_descriptor(), 3, "3"},
      {device_info::RobotVersionEnum_descriptor(), 65535, "ROBOT_VERSION_UNKNOWN"},
      {manage_task_map::TaskType_descriptor(), 101, "BsTaskTypeSupply"},
      {manage_task_map::TaskType_descriptor(), 100, "100"},
      {manage_task_map::DataType_descriptor(), 12, "stubborn_dirty"},
      {deploy::Env_descriptor(), 4, "4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnumText(*c.type, c.number), c.text) << c.type->full_name() << " " << c.number;
  }
}

TEST(EnumText, TypedValuesIncludingOnesReadFromTheWire) {
  EXPECT_EQ(EnumText(tarnwick::scan_pose), "scan_pose");
  EXPECT_EQ(EnumText(task_center::FSM_WORKING), "FSM_WORKING");
  EXPECT_EQ(EnumText(tarnwick::VoiceExchangeReq::English), "English");

  // Proto3 enums are open: parsing keeps a number without a name instead of rejecting it or moving
  // it to unknown fields. The bytes 08 19 are field 1 with value 25.
  tarnwick::ReleaseTopicReq req;
  ASSERT_TRUE(req.ParseFromString(std::string("\x08\x19", 2)));
  EXPECT_EQ(EnumText(req.topicname()), "25");
  // The unnamed value is also written back unchanged, so a message passing through does not lose
  // it.
  EXPECT_EQ(req.SerializeAsString(), std::string("\x08\x19", 2));
}

TEST(ShortText, OneLineWithTheFields) {
  tarnwick::TopicDataResp resp;
  resp.set_topicname(tarnwick::scan_pose);
  resp.mutable_robotpose()->set_x(1.5);
  resp.mutable_robotpose()->set_y(-2);
  const std::string text = ShortText(resp);
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_NE(text.find("topicName: scan_pose"), std::string::npos) << text;
  // Field names are printed as the schema spells them, hence the capital X and Y although the C++
  // accessors are lower case.
  EXPECT_NE(text.find("X: 1.5"), std::string::npos) << text;
  EXPECT_NE(text.find("Y: -2"), std::string::npos) << text;
  // Protobuf's single-line printing puts a space after each field, so the last one has to be cut
  // off.
  EXPECT_NE(text.back(), ' ');
}

TEST(ShortText, EmptyRecordUnknownFieldsAndUtf8) {
  EXPECT_EQ(ShortText(tarnwick::CurTaskOpReq()), "");

  tarnwick::TopicDataResp unknown;
  // 10 07 is field 2 as a varint with value 7. The record has no such field, so the text shows its
  // number in place of a name.
  ASSERT_TRUE(unknown.ParseFromString(std::string("\x10\x07", 2)));
  EXPECT_EQ(ShortText(unknown), "2: 7");

  tarnwick::ContinueMappingReq named;
  // C3 A9 is "é" in UTF-8. Text format escapes such bytes by default; here they must come out
  // readable and unescaped.
  named.set_map_id_str("Etage \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(ShortText(named), "map_id_str: \"Etage \xC3\xA9t\xC3\xA9\"");
}

}  // namespace
}  // namespace tarn::registry
