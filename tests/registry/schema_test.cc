// Registration of the generated schema and transcription checks against the stated facts.
#include "registry/schema.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "google/api/annotations.pb.h"
#include "registry/service_version.h"

namespace tarn::registry {
namespace {

namespace pb = google::protobuf;

const pb::DescriptorPool& Pool() { return *pb::DescriptorPool::generated_pool(); }

TEST(Schema, RegistersEveryFileTwiceWithoutHarm) {
  EXPECT_FALSE(RegisterSchema());
  const Error again = RegisterSchema();
  EXPECT_FALSE(again) << again.message();
}

TEST(Schema, MissingFilesAreNamedInTheError) {
  const int table = 0;
  const SchemaFile files[] = {
      {"cloud/tarnwick.proto", &table},
      {"cloud/not_generated.proto", &table},
      {"robot/pose.proto", nullptr},
  };
  const Error err = RegisterSchemaFiles(files);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "schema files not registered: cloud/not_generated.proto, robot/pose.proto");
}

TEST(Schema, FileListCoversEverySchemaFileOnDisk) {
  const std::filesystem::path root = TARNWICK_SCHEMA_SOURCE_DIR;
  std::set<std::string> listed;
  for (const auto& file : GeneratedSchemaFiles()) listed.emplace(file.name);
  std::size_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".proto") continue;
    ++on_disk;
    const std::string name = std::filesystem::relative(entry.path(), root).generic_string();
    EXPECT_TRUE(listed.count(name)) << name << " is on disk but not generated and registered";
  }
  EXPECT_GT(on_disk, 0u);
  EXPECT_TRUE(listed.count("grpc/reflection/v1/reflection.proto"));
}

// What a file declares, all nesting levels together (map entries excluded).
struct Counts {
  int records = 0;
  int enums = 0;
  int services = 0;
  int methods = 0;
};

void Walk(const pb::Descriptor& d, Counts& c) {
  if (d.options().map_entry()) return;
  ++c.records;
  c.enums += d.enum_type_count();
  for (int i = 0; i < d.nested_type_count(); ++i) Walk(*d.nested_type(i), c);
}

Counts CountsOf(const pb::FileDescriptor& f) {
  Counts c;
  for (int i = 0; i < f.message_type_count(); ++i) Walk(*f.message_type(i), c);
  c.enums += f.enum_type_count();
  c.services = f.service_count();
  for (int i = 0; i < f.service_count(); ++i) c.methods += f.service(i)->method_count();
  return c;
}

struct FileFacts {
  const char* file;
  const char* package;
  Counts counts;
  std::vector<std::string> imports;  // in declaration order
};

// Counts, packages and imports as the schema chapters state them for each file.
const FileFacts kFiles[] = {
    {"utils/uuid.proto", "utils", {2, 0, 0, 0}, {}},
    {"utils/service_version.proto", "utils", {1, 0, 0, 0}, {"google/protobuf/descriptor.proto"}},
    {"utils/address.proto", "utils", {4, 0, 0, 0}, {}},
    {"robot/pose.proto", "pose", {5, 0, 0, 0}, {}},
    {"robot/data_center.proto", "data_center", {6, 0, 0, 0}, {}},
    {"robot/robot_common.proto", "robot_common", {0, 5, 0, 0}, {}},
    {"robot/task_center.proto", "task_center", {22, 13, 0, 0}, {"robot/pose.proto"}},
    {"robot/inner_task_center.proto", "task_center", {3, 1, 0, 0}, {}},
    {"robot/wc_clean_task.proto",
     "wc_clean_task",
     {11, 7, 0, 0},
     {"utils/uuid.proto", "robot/pose.proto"}},
    {"robot/track_teaching.proto",
     "track_teaching",
     {4, 0, 0, 0},
     {"robot/wc_clean_task.proto", "utils/uuid.proto", "robot/pose.proto"}},
    {"robot/temporary_docking_point.proto",
     "korvelin_temporary_docking_point",
     {10, 0, 1, 3},
     {"robot/pose.proto", "google/protobuf/timestamp.proto", "utils/uuid.proto"}},
    {"robot/map_transmission.proto",
     "map_transmission",
     {16, 3, 1, 8},
     {"utils/uuid.proto", "google/protobuf/empty.proto", "utils/service_version.proto",
      "robot/pose.proto", "google/protobuf/timestamp.proto"}},
    {"robot/lift_system.proto",
     "lift_system",
     {22, 6, 0, 0},
     {"robot/inner_task_center.proto", "robot/pose.proto"}},
    {"robot/cleaning_component.proto", "cleaning_component", {20, 15, 0, 0}, {}},
    {"robot/base_station_common.proto", "korvelin_base_station_common", {5, 1, 0, 0}, {}},
    {"robot/base_station_manager.proto",
     "korvelin_base_station_manager",
     {8, 1, 1, 3},
     {"robot/base_station_common.proto", "robot/pose.proto", "google/protobuf/timestamp.proto",
      "robot/task_center.proto"}},
    {"robot/base_station_cloud.proto",
     "korvelin_base_station_cloud",
     {13, 0, 1, 1},
     {"robot/base_station_common.proto"}},
    {"robot/base_station_mqtt.proto",
     "korvelin_base_station_mqtt",
     {17, 7, 0, 0},
     {"robot/base_station_common.proto", "robot/base_station_cloud.proto"}},
    {"robot/bottom_interact_center.proto", "common_pack", {0, 2, 0, 0}, {}},
    {"robot/execute_engine.proto", "execute_engine", {0, 1, 0, 0}, {}},
    {"robot/hardware_information.proto", "hardware_information", {2, 0, 1, 1}, {}},
    {"robot/sensor_data.proto", "bottom_internal", {7, 6, 0, 0}, {}},
    {"robot/motor_data.proto", "motor_data", {3, 0, 0, 0}, {"robot/sensor_data.proto"}},
    {"robot/monitor.proto", "monitor", {4, 1, 0, 0}, {}},
    {"robot/diag_srv.proto", "diag_srv", {1, 2, 0, 0}, {}},
    {"robot/embedded_ota.proto", "embedded_ota", {4, 2, 1, 2}, {}},
    {"robot/robot.proto",
     "robot",
     {1, 0, 0, 0},
     {"robot/cleaning_component.proto", "robot/sensor_data.proto", "robot/motor_data.proto"}},
    {"cloud/tarnwick.proto",
     "tarnwick",
     {107, 4, 1, 60},
     {"robot/pose.proto", "robot/task_center.proto", "robot/data_center.proto",
      "robot/lift_system.proto", "google/protobuf/empty.proto", "utils/service_version.proto",
      "utils/uuid.proto", "robot/wc_clean_task.proto", "robot/robot_common.proto"}},
    {"cloud/robot_api_server.proto",
     "robot_api_server",
     {85, 3, 1, 40},
     {"cloud/map_types.proto", "cloud/version_types.proto", "cloud/task_types.proto",
      "cloud/trash_types.proto", "robot/pose.proto", "robot/base_station_cloud.proto",
      "google/protobuf/empty.proto", "google/api/annotations.proto", "utils/uuid.proto",
      "cloud/device_info.proto", "robot/base_station_manager.proto",
      "google/protobuf/timestamp.proto"}},
    {"cloud/task_manage.proto",
     "task_manage",
     {7, 2, 1, 5},
     {"robot/pose.proto", "robot/task_center.proto", "google/protobuf/duration.proto",
      "google/protobuf/timestamp.proto", "google/protobuf/empty.proto",
      "cloud/operate_diagnostic.proto"}},
    {"cloud/map_types.proto",
     "robot_api_server",
     {7, 0, 0, 0},
     {"robot/pose.proto", "robot/task_center.proto", "utils/uuid.proto"}},
    {"cloud/version_types.proto", "robot_api_server", {3, 3, 0, 0}, {}},
    {"cloud/task_types.proto", "robot_api_server", {2, 0, 0, 0}, {"robot/pose.proto"}},
    {"cloud/trash_types.proto", "robot_api_server", {3, 0, 0, 0}, {}},
    {"cloud/device_info.proto", "device_info", {0, 3, 0, 0}, {}},
    {"cloud/session_types.proto", "session_manage", {0, 2, 0, 0}, {}},
    {"cloud/session_manage.proto",
     "session_manage",
     {10, 0, 2, 7},
     {"google/protobuf/empty.proto", "utils/uuid.proto", "utils/service_version.proto",
      "cloud/session_types.proto", "cloud/robot_stream_video.proto"}},
    {"cloud/s3_server.proto", "s3_server", {4, 1, 1, 2}, {}},
    {"cloud/pgm_process.proto",
     "img_handle",
     {4, 0, 1, 2},
     {"cloud/map_types.proto", "robot/pose.proto"}},
    {"cloud/korvelin-canal.proto", "robot_api_server", {2, 3, 1, 1}, {}},
    {"cloud/robot_tunnel.proto",
     "robot_tunnel",
     {10, 0, 1, 3},
     {"google/protobuf/empty.proto", "google/protobuf/timestamp.proto", "utils/address.proto",
      "utils/uuid.proto"}},
    {"cloud/robot_pty.proto",
     "robot_pty",
     {8, 2, 1, 5},
     {"google/protobuf/timestamp.proto", "google/protobuf/empty.proto",
      "utils/service_version.proto", "utils/uuid.proto"}},
    {"cloud/robot_ping.proto",
     "robot_ping",
     {6, 2, 1, 2},
     {"google/protobuf/empty.proto", "utils/service_version.proto", "cloud/arm_control.proto"}},
    {"cloud/robot_ota_server.proto", "robot_ota_server", {6, 3, 1, 3}, {}},
    {"cloud/robot_ota.proto",
     "robot_ota",
     {2, 0, 1, 2},
     {"google/protobuf/empty.proto", "utils/service_version.proto",
      "cloud/robot_ota_server.proto"}},
    {"cloud/robot_stream_video.proto",
     "robot_stream_video",
     {4, 1, 1, 4},
     {"google/protobuf/empty.proto", "utils/service_version.proto"}},
    {"cloud/robot_upload_data.proto",
     "robot_upload_data",
     {2, 0, 1, 2},
     {"google/protobuf/empty.proto", "cloud/meta_backend.proto", "utils/uuid.proto",
      "utils/service_version.proto"}},
    {"cloud/robot_data_sync.proto",
     "robot_data_sync",
     {2, 0, 1, 3},
     {"google/protobuf/empty.proto", "utils/uuid.proto", "cloud/device_info.proto"}},
    {"cloud/robot_record.proto", "robot_record", {2, 0, 1, 1}, {}},
    {"cloud/robot_trigger.proto",
     "robot_trigger",
     {0, 0, 1, 2},
     {"google/protobuf/empty.proto", "utils/service_version.proto"}},
    {"cloud/robot_config_manage.proto",
     "robot_config_manage",
     {0, 0, 1, 2},
     {"google/protobuf/empty.proto", "utils/service_version.proto"}},
    {"cloud/robot_calibration_manage.proto",
     "robot_calibration_manage",
     {0, 0, 1, 3},
     {"google/protobuf/empty.proto", "utils/service_version.proto"}},
    {"cloud/operate_diagnostic.proto",
     "manage_task_map",
     {23, 4, 1, 10},
     {"google/protobuf/timestamp.proto", "utils/uuid.proto", "options/gorm.proto",
      "atlas/query/v1/collection_operators.proto", "google/api/annotations.proto",
      "google/protobuf/field_mask.proto", "google/protobuf/empty.proto"}},
    {"cloud/arm_control.proto",
     "arm_control",
     {22, 7, 3, 5},
     {"google/protobuf/timestamp.proto", "utils/service_version.proto",
      "google/protobuf/empty.proto", "utils/uuid.proto"}},
    {"cloud/meta_backend.proto",
     "meta_backend",
     {18, 2, 1, 8},
     {"google/protobuf/timestamp.proto", "utils/uuid.proto"}},
};

TEST(Schema, FilesDeclareWhatTheSchemaStates) {
  for (const auto& facts : kFiles) {
    SCOPED_TRACE(facts.file);
    const pb::FileDescriptor* file = Pool().FindFileByName(facts.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), facts.package);
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    const Counts c = CountsOf(*file);
    EXPECT_EQ(c.records, facts.counts.records) << "records";
    EXPECT_EQ(c.enums, facts.counts.enums) << "enumerations";
    EXPECT_EQ(c.services, facts.counts.services) << "services";
    EXPECT_EQ(c.methods, facts.counts.methods) << "methods";
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) {
      imports.push_back(file->dependency(i)->name());
    }
    EXPECT_EQ(imports, facts.imports) << "imports";
  }
}

TEST(Schema, RobotProxyStreamsAndMethodNames) {
  const auto* service = Pool().FindServiceByName("tarnwick.RobotProxy");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file()->name(), "cloud/tarnwick.proto");
  int unary = 0;
  std::vector<std::string> streams;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    if (!m->client_streaming() && !m->server_streaming()) {
      ++unary;
      continue;
    }
    streams.push_back(m->name() + (m->client_streaming() ? " client" : "") +
                      (m->server_streaming() ? " server" : ""));
  }
  EXPECT_EQ(unary, 56);
  EXPECT_EQ(streams,
            (std::vector<std::string>{"TopicData client server", "TopicStatusData client server",
                                      "TeleControl client", "DeviceStatus server"}));
  EXPECT_EQ(service->method(0)->name(), "GetVersion");
  EXPECT_EQ(service->method(59)->name(), "ChangePasswd");
  EXPECT_NE(service->FindMethodByName("CompartmentMappingisCompelete"), nullptr);
  EXPECT_NE(service->FindMethodByName("StopTelecontrol"), nullptr);
}

TEST(Schema, RobotApiServerStreamsAndRoutes) {
  const auto* service = Pool().FindServiceByName("robot_api_server.RobotApiServer");
  ASSERT_NE(service, nullptr);
  int unary = 0;
  int routed = 0;
  std::vector<std::string> streams;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    if (m->options().HasExtension(google::api::http)) ++routed;
    if (!m->client_streaming() && !m->server_streaming()) {
      ++unary;
      continue;
    }
    streams.push_back(m->name() + (m->client_streaming() ? " client" : "") +
                      (m->server_streaming() ? " server" : ""));
  }
  EXPECT_EQ(unary, 37);
  EXPECT_EQ(routed, 15);
  std::sort(streams.begin(), streams.end());
  EXPECT_EQ(streams,
            (std::vector<std::string>{"GetResources server", "HeartbeatStream client server",
                                      "RobotStatusTopic client server"}));
}

TEST(ServiceVersion, ReadThroughTheDescriptor) {
  EXPECT_EQ(getRobotProxyServiceVersion(), "20260512100000");

  struct Case {
    const char* service;
    const char* version;  // "" for a service without the option
  };
  const Case cases[] = {
      {"tarnwick.RobotProxy", "20260512100000"},
      {"map_transmission.MapTransmission", "20250707100300"},
      {"session_manage.ArmControlSessionServerService", "20250707092000"},
      {"session_manage.SessionManageService", ""},
      {"robot_pty.PtyService", "20240129212000"},
      {"robot_ping.RobotPingService", "20240129212000"},
      {"robot_tunnel.RobotService", ""},
      {"robot_ota.RobotOTAService", "20240226192000"},
      {"robot_ota_server.RobotOtaServer", ""},
      {"robot_stream_video.StreamVideoService", "20250714212000"},
      {"robot_upload_data.RobotUploadDataService", "20240228142000"},
      {"robot_trigger.RobotTriggerService", "20240314212000"},
      {"robot_config_manage.RobotConfigManageService", "20240322102000"},
      {"robot_calibration_manage.RobotCalibrationManageService", "20241101120820"},
      {"robot_data_sync.DataSyncService", ""},
      {"robot_record.RobotRecordService", ""},
      {"robot_api_server.RobotApiServer", ""},
      {"task_manage.TaskManage", ""},
      {"s3_server.S3Server", ""},
      {"img_handle.image_handle", ""},
      {"robot_api_server.KorvelinCanalServer", ""},
      {"korvelin_temporary_docking_point.TdpService", ""},
      {"korvelin_base_station_manager.BaseStationManager", ""},
      {"korvelin_base_station_cloud.BaseStationService", ""},
      {"hardware_information.HardwareInformation", ""},
      {"arm_control.ArmControlServer", ""},
      {"arm_control.ArmControlProxyServer", "20250506212000"},
      {"arm_control.ArmControlStreamServer", "20250506212000"},
      {"meta_backend.MetaService", ""},
  };
  for (const auto& c : cases) {
    const auto* service = Pool().FindServiceByName(c.service);
    ASSERT_NE(service, nullptr) << c.service;
    EXPECT_EQ(ServiceVersion(*service), c.version) << c.service;
  }
}

}  // namespace
}  // namespace tarn::registry
