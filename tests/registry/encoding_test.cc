// Wire forms the schema fixes: byte strings, records that must encode alike, values that survive.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "cloud/korvelin-canal.pb.h"
#include "cloud/pgm_process.pb.h"
#include "cloud/robot_api_server.pb.h"
#include "cloud/robot_data_sync.pb.h"
#include "cloud/robot_record.pb.h"
#include "cloud/robot_tunnel.pb.h"
#include "cloud/robot_upload_data.pb.h"
#include "cloud/s3_server.pb.h"
#include "cloud/tarnwick.pb.h"
#include "cloud/task_manage.pb.h"
#include "robot/base_station_cloud.pb.h"
#include "robot/base_station_manager.pb.h"
#include "robot/base_station_mqtt.pb.h"
#include "robot/data_center.pb.h"
#include "robot/embedded_ota.pb.h"
#include "robot/lift_system.pb.h"
#include "robot/map_transmission.pb.h"
#include "robot/monitor.pb.h"
#include "robot/sensor_data.pb.h"
#include "robot/task_center.pb.h"
#include "robot/wc_clean_task.pb.h"

namespace tarn {
namespace {

using google::protobuf::Message;

// Fixes the exact protobuf wire bytes of selected records and checks what survives decoding. Make
// turns a message type and an optional fill step into a factory, so tables can mix unrelated
// message types behind the Message base class. Hex turns the serialized bytes into text that a
// failed comparison can show. The table tests run each case through the factory, serialization and
// Hex, while the remaining tests compare records directly for equal shape, presence and defaults.
// A changed field number or enum value in a covered record breaks the expected bytes.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte such as FF held in a signed char would give a negative index
  // into digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    // The high half comes first, so 0x1A is written as "1A".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The message type must be named at the call, because a generic lambda gives the compiler nothing
// to deduce it from. Without a fill step the factory returns a message at its defaults.
template <class M>
std::function<std::unique_ptr<Message>()> Make(std::function<void(M&)> fill = [](M&) {}) {
  // The fill step is captured by copy, so the factory stays usable after Make has returned. Each
  // call builds a new message.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

// One row of the byte table. The message is built only when the row is checked.
struct EncodingCase {
  const char* what;
  std::function<std::unique_ptr<Message>()> make;
  const char* hex;  // upper-case bytes separated by blanks; "" for zero bytes
};

TEST(Encoding, RecordsEncodeToTheStatedBytes) {
  // A tag byte is the field number times 8 plus the wire type, so 08 is field 1 as a varint and 0A
  // is field 1 with a length. Plain fields at zero are not written, which is why many records
  // expect no bytes, while a submessage that is set but empty still writes its tag and a zero
  // length.
  const EncodingCase cases[] = {
      {"ReleaseTopicResp Done", Make<tarnwick::ReleaseTopicResp>([](auto& m) { m.set_status(tarnwick::Done); }),
       "08 04"},
      {"successful RequireTopicResp", Make<tarnwick::RequireTopicResp>(), ""},
      {"CurTaskOpReq", Make<tarnwick::CurTaskOpReq>(), ""},
      {"GetOnlineStatusResp IsOnline", Make<tarnwick::GetOnlineStatusResp>([](auto& m) { m.set_isonline(true); }),
       "08 01"},
      {"PositionScoreResp with an empty score",
       Make<tarnwick::PositionScoreResp>([](auto& m) { m.mutable_locationscore(); }), "0A 00"},
      {"cancellation of all tasks", Make<task_manage::TaskDataManageReq>([](auto& m) {
         m.set_cmd(task_manage::CMD_UPDATE_RECORD_STATUS);
         // The bytes read as field 1 = 1, then field 4 (22) with 2 bytes inside, which are field 2
         // = 4.
         m.mutable_updaterecordstatusreq()->set_recordstatus(task_manage::TaskRecordStatusCancel);
       }),
       "08 01 22 02 10 04"},
      {"reminder level info",
       Make<robot_api_server::AddMsgRemindReq>([](auto& m) { m.set_level(robot_api_server::MsgRemindLevelInfo); }),
       "10 01"},
      {"SetVersionResp", Make<robot_api_server::SetVersionResp>(), ""},
      {"DefaultRobotReq", Make<robot_api_server::DefaultRobotReq>(), ""},
      {"S3 upload of a temporary object",
       Make<s3_server::S3UploadFileRequest>([](auto& m) { m.set_type(s3_server::S3typeTemp); }), "10 FF 01"},
      {"pgm_process_request without key", Make<img_handle::pgm_process_request>(), ""},
      {"LiftDetectReq with two rectangles", Make<img_handle::LiftDetectReq>([](auto& m) {
         // The first rectangle takes 11 bytes (0B): a pose header of two bytes, then tag 09 and
         // the eight little-endian bytes of the double 1.0.
         m.add_rectangle()->add_poses()->set_x(1);
         // An empty element of a repeated field is still written, as 1A 00, so the number of
         // rectangles survives.
         m.add_rectangle();
       }),
       "1A 0B 0A 09 09 00 00 00 00 00 00 F0 3F 1A 00"},
      {"WatchEvent heartbeat",
       Make<robot_api_server::WatchEvent>([](auto& m) { m.set_eventtype(robot_api_server::EventHeartBeat); }), "10 03"},
      {"WatchACK accepted", Make<robot_api_server::WatchACK>([](auto& m) {
         m.set_ack(5);
         m.set_status(robot_api_server::AckStatusAccepted);
       }),
       "08 05 10 01"},
      {"empty WatchEvent", Make<robot_api_server::WatchEvent>(), ""},
      {"Tunnel id under number 6", Make<robot_tunnel::Tunnel>([](auto& m) { m.mutable_id(); }), "32 00"},
      {"SyncData defaults", Make<robot_data_sync::SyncData>(), ""},
      {"MigrateEnvReq", Make<robot_data_sync::MigrateEnvReq>(), ""},
      {"UploadFileResponse", Make<robot_upload_data::UploadFileResponse>(), ""},
      {"RecordRequest", Make<robot_record::RecordRequest>(), ""},
      {"RecordReply", Make<robot_record::RecordReply>(), ""},
      {"RobotInfoReq", Make<data_center::RobotInfoReq>(), ""},
      {"GetLiftStatusReq", Make<lift_system::GetLiftStatusReq>(), ""},
      {"CreateDownloadTaskResp", Make<map_transmission::CreateDownloadTaskResp>(), ""},
      {"CreateTrackDownloadTaskResp", Make<map_transmission::CreateTrackDownloadTaskResp>(), ""},
      {"upload request of a compartment map", Make<map_transmission::CreateUploadTaskReq>([](auto& m) {
         // The same setting has field number 2 here (tag 10) but 3 in the download request (tag
         // 18), so the two requests are not interchangeable on the wire.
         m.set_trans_type(map_transmission::COMPARTMENT_MAP);
       }),
       "10 01"},
      {"download request of a compartment map", Make<map_transmission::CreateDownloadTaskReq>([](auto& m) {
         m.set_trans_type(map_transmission::COMPARTMENT_MAP);
       }),
       "18 01"},
      {"download request of a chassis map",
       Make<map_transmission::CreateDownloadTaskReq>([](auto& m) { m.set_trans_type(map_transmission::CHASSIS_MAP); }),
       ""},
      {"unknown station type takes three bytes", Make<korvelin_base_station_manager::BSMBaseStationMeta>([](auto& m) {
         // Each varint byte carries seven bits, lowest first: 127 + 127 * 128 + 3 * 16384 = 65535.
         m.set_station_type(korvelin_base_station_manager::INTEGRATED_BASE_STATION_UNKNOWN);
       }),
       "18 FF FF 03"},
      {"BasicSensorData at its zero values", Make<bottom_internal::BasicSensorData>(), ""},
      {"SensorDataProto with an empty power reading",
       Make<bottom_internal::SensorDataProto>([](auto& m) { m.mutable_power(); }), "12 00"},
      {"RestartNodeRsp", Make<monitor::RestartNodeRsp>(), ""},
      {"OtaStateRequest", Make<embedded_ota::OtaStateRequest>(), ""},
      {"work list written packed", Make<wc_clean_task::WcCleanSubTaskDesc>([](auto& m) {
         m.add_work_list(static_cast<wc_clean_task::CompartmentWorkType>(1));
         m.add_work_list(static_cast<wc_clean_task::CompartmentWorkType>(1));
         // Packed form writes one tag for the whole list: 3A is field 7 with a length, 03 the byte
         // count, then 1, 1 and 38 (hex 26). Repeated values are kept.
         m.add_work_list(static_cast<wc_clean_task::CompartmentWorkType>(38));
       }),
       "3A 03 01 01 26"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(c.make()->SerializeAsString()), c.hex) << c.what;
  }
}

TEST(Encoding, RecordsOfTheSameShapeEncodeAlike) {
  tarnwick::ContinueMappingReq cont;
  cont.set_map_id(7);
  cont.set_map_id_str("floor-2");
  task_center::SlamWork slam;
  slam.set_map_id(7);
  slam.set_map_id_str("floor-2");
  // Equal bytes need the same field numbers and wire types in both records, so renumbering a field
  // in only one of them fails here.
  EXPECT_EQ(cont.SerializeAsString(), slam.SerializeAsString());

  // Station report and the cloud report share fields 2 to 4; only the header differs.
  korvelin_base_station_mqtt::StationReport report;
  report.mutable_state_info();
  // The order of these calls has no effect on the bytes, as fields are written by number.
  report.mutable_consumables_state();
  korvelin_base_station_cloud::BaseStationInfoReportReq cloud;
  cloud.mutable_state_info();
  cloud.mutable_consumables_state();
  EXPECT_EQ(report.SerializeAsString(), cloud.SerializeAsString());
  report.mutable_rep_header();
  cloud.mutable_req_header();
  // Empty headers still write their tags, so this also requires the header to have the same field
  // number in both reports.
  EXPECT_EQ(report.SerializeAsString(), cloud.SerializeAsString());
}

TEST(Encoding, AbsentAndEmptyDifferOnTheWire) {
  wc_clean_task::CompartmentMappingStartInfo absent;
  wc_clean_task::CompartmentMappingStartInfo empty;
  // Calling the mutable accessor is enough to mark the field as present, even though nothing is
  // written into it.
  empty.mutable_compartment_uuid();
  EXPECT_EQ(Hex(absent.SerializeAsString()), "");
  EXPECT_EQ(Hex(empty.SerializeAsString()), "0A 00");
}

TEST(Encoding, UnknownFieldsAndEnumNumbersSurvive) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Message>()> make;
    std::string wire;
  };
  // Each wire string must already be in the form the serializer writes, with unknown fields after
  // known ones, or the comparison would fail on order alone. A negative int32 is extended to 64
  // bits, which at seven bits a byte takes ten bytes, plus the tag for eleven in all.
  const Case cases[] = {
      // Field 2 of TopicDataResp is not in the schema.
      {"TopicDataResp field 2", Make<tarnwick::TopicDataResp>(), std::string("\x08\x01\x10\x07", 4)},
      {"RobotStatusResp field 8", Make<robot_api_server::RobotStatusResp>(), std::string("\x40\x05", 2)},
      {"TopicName 25", Make<tarnwick::ReleaseTopicReq>(), std::string("\x08\x19", 2)},
      {"Language 7", Make<tarnwick::VoiceExchangeReq>(), std::string("\x08\x07", 2)},
      {"S3Type 3", Make<s3_server::S3DownloadFileRequest>(), std::string("\x10\x03", 2)},
      {"WatchEvent action 9", Make<robot_api_server::WatchEvent>(), std::string("\x20\x09", 2)},
      {"station type 2", Make<korvelin_base_station_manager::BSMBaseStationMeta>(), std::string("\x18\x02", 2)},
      {"negative int32 takes ten bytes", Make<task_center::SlamWork>(),
       std::string("\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11)},
  };
  for (const auto& c : cases) {
    auto m = c.make();
    // An enum number without a name is no parse error in these records. It is kept as a number and
    // written back.
    ASSERT_TRUE(m->ParseFromString(c.wire)) << c.what;
    EXPECT_EQ(Hex(m->SerializeAsString()), Hex(c.wire)) << c.what;
  }
}

TEST(Encoding, DecodingAcceptsBothFormsOfARepeatedEnum) {
  // Unpacked: three separate field-7 varints.
  wc_clean_task::WcCleanSubTaskDesc desc;
  // Tag 38 is field 7 as a single varint, repeated for each element, where the packed form above
  // uses 3A once. Order and the duplicate 2 must be kept.
  ASSERT_TRUE(desc.ParseFromString(std::string("\x38\x02\x38\x01\x38\x02", 6)));
  // The size is asserted first because the checks below index the list.
  ASSERT_EQ(desc.work_list_size(), 3);
  EXPECT_EQ(desc.work_list(0), 2);
  EXPECT_EQ(desc.work_list(1), 1);
  EXPECT_EQ(desc.work_list(2), 2);
}

TEST(Encoding, AbsentRecordsReadAsDefaults) {
  tarnwick::SetCurMapReq req;
  EXPECT_EQ(req.mapinfo().map_id_str(), "");
  // Checked after the read above on purpose: reading through an absent submessage returns defaults
  // and must not make it present.
  EXPECT_FALSE(req.has_mapinfo());

  robot_api_server::CreateDeviceReq device;
  device.set_stationversion(korvelin_base_station_manager::INTEGRATED_BASE_STATION_UNKNOWN);
  EXPECT_EQ(device.robotversion(), 0);
  // A robot version of 0 does not say whether one was sent. The oneof case tells a reader which
  // member is set.
  EXPECT_EQ(device.DeviceVersion_case(), robot_api_server::CreateDeviceReq::kStationVersion);

  lift_system::GetLiftSystemIdResp lift;
  // Zero bytes are a valid encoding of a record with everything at its default, so parsing
  // succeeds and the id reads as NONE.
  ASSERT_TRUE(lift.ParseFromString(""));
  EXPECT_EQ(lift.id(), lift_system::NONE);
  EXPECT_FALSE(lift.has_config());
}

}  // namespace
}  // namespace tarn
