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

#include "build_paths.h"
#include "cloud/operate_robot_location.grpc.pb.h"
#include "cloud/operate_task_report.grpc.pb.h"
#include "google/api/annotations.pb.h"
#include "options/gorm.pb.h"
#include "registry/service_version.h"

namespace tarn::registry {
namespace {

namespace pb = google::protobuf;

// generated_pool() is the process-wide pool that holds the descriptors of the .proto files linked
// into this binary. It is owned by protobuf and lives as long as the process, so the tests keep
// raw pointers and references into it. Its Find functions return null for an unknown name, which
// is why each lookup below is followed by a null check.
const pb::DescriptorPool& Pool() { return *pb::DescriptorPool::generated_pool(); }

// Registration has to be repeatable within one process, since a second call must also report
// success. The first check is an EXPECT, so the second call still runs if the first one fails.
TEST(Schema, RegistersEveryFileTwiceWithoutHarm) {
  EXPECT_TRUE(RegisterSchema().ok());
  // The result is kept in a variable so that its message can be printed when the check fails.
  const Error again = RegisterSchema();
  EXPECT_TRUE(again.ok()) << again.message();
}

// The three entries cover one good file and two ways to fail. The first has a known name and a
// non-null table, the second has a non-null table but a name that was not generated, and the third
// has a name the pool knows but a null table. The last two must both be reported.
TEST(Schema, MissingFilesAreNamedInTheError) {
  // The entries need an address that is not null, and the first entry passes with a pointer to
  // this plain int, so the test needs no real generated table.
  const int table = 0;
  const SchemaFile files[] = {
      {"cloud/tarnwick.proto", &table},
      {"cloud/not_generated.proto", &table},
      {"robot/pose.proto", nullptr},
  };
  // All failing names are gathered into one message, in the order of the input and joined by a
  // comma and a space. Reporting just the first failure, or sorting the names, would break the
  // comparison below.
  const Error err = RegisterSchemaFiles(files);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "schema files not registered: cloud/not_generated.proto, robot/pose.proto");
}

// The check runs in one direction: each .proto file under the source directory must be in the
// generated list. The list may hold names that are not in that directory, so extra entries do not
// fail here.
TEST(Schema, FileListCoversEverySchemaFileOnDisk) {
  const std::filesystem::path root = testutil::kSchemaSourceDir;
  std::set<std::string> listed;
  // The names are copied into a set, so each file found on disk costs one lookup and the order of
  // the generated list does not matter.
  for (const auto& file : GeneratedSchemaFiles()) listed.emplace(file.name);
  std::size_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // The recursive iterator also yields directories and other kinds of files. Filtering on the
    // extension skips them before they are counted or compared.
    if (entry.path().extension() != ".proto") continue;
    ++on_disk;
    // Listed names are relative to the schema root and use forward slashes on every platform,
    // hence generic_string(). With the root stripped, a file at robot/pose.proto below it becomes
    // "robot/pose.proto", the same spelling that imports use.
    const std::string name = std::filesystem::relative(entry.path(), root).generic_string();
    EXPECT_TRUE(listed.count(name)) << name << " is on disk but not generated and registered";
  }
  // With an empty directory the loop body would not run and the test would pass without having
  // compared anything. This check turns a wrong root path of that kind into a failure.
  EXPECT_GT(on_disk, 0u);
  // The reflection schema is asked for by name, so it must be listed whether or not the walk over
  // the directory came across it.
  EXPECT_TRUE(listed.count("grpc/reflection/v1/reflection.proto"));
}

// What a file declares, all nesting levels together (map entries excluded).
struct Counts {
  // The order of these four members matters, because the table below fills them by position. {107,
  // 4, 1, 60} reads as 107 records, 4 enumerations, 1 service and 60 methods.
  int records = 0;
  int enums = 0;
  int services = 0;
  // Summed over all services of the file, so a file with two services has one total here and not
  // one per service.
  int methods = 0;
};

// Adds a message and everything nested in it to the running totals. A message that holds one map
// field and one nested message with an enum inside adds 2 records and 1 enumeration, as the entry
// type of the map is left out.
void Walk(const pb::Descriptor& d, Counts& c) {
  // For each map field protoc creates a nested message type that nobody wrote in the schema.
  // Returning before the increment keeps the totals equal to what a reader would count in the
  // .proto file.
  if (d.options().map_entry()) return;
  ++c.records;
  c.enums += d.enum_type_count();
  for (int i = 0; i < d.nested_type_count(); ++i) Walk(*d.nested_type(i), c);
}

// Combines the recursive walk over the messages with what is declared at file level. Imported
// files are not followed, so a type is counted in the file that declares it and nowhere else.
Counts CountsOf(const pb::FileDescriptor& f) {
  Counts c;
  for (int i = 0; i < f.message_type_count(); ++i) Walk(*f.message_type(i), c);
  // Walk sees just the enums that sit inside messages, so those at the top level of the file have
  // to be added here. This must be an addition, as an assignment would discard what Walk has
  // already found.
  c.enums += f.enum_type_count();
  c.services = f.service_count();
  for (int i = 0; i < f.service_count(); ++i) c.methods += f.service(i)->method_count();
  return c;
}

// One row of expectations for a schema file. The file name is the key for the pool lookup and must
// match the import path exactly.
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
    {"robot/wc_clean_task.proto", "wc_clean_task", {11, 7, 0, 0}, {"utils/uuid.proto", "robot/pose.proto"}},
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
     {"utils/uuid.proto", "google/protobuf/empty.proto", "utils/service_version.proto", "robot/pose.proto",
      "google/protobuf/timestamp.proto"}},
    {"robot/lift_system.proto", "lift_system", {22, 6, 0, 0}, {"robot/inner_task_center.proto", "robot/pose.proto"}},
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
     {"robot/pose.proto", "robot/task_center.proto", "robot/data_center.proto", "robot/lift_system.proto",
      "google/protobuf/empty.proto", "utils/service_version.proto", "utils/uuid.proto", "robot/wc_clean_task.proto",
      "robot/robot_common.proto"}},
    {"cloud/robot_api_server.proto",
     "robot_api_server",
     {85, 3, 1, 40},
     {"cloud/map_types.proto", "cloud/version_types.proto", "cloud/task_types.proto", "cloud/trash_types.proto",
      "robot/pose.proto", "robot/base_station_cloud.proto", "google/protobuf/empty.proto",
      "google/api/annotations.proto", "utils/uuid.proto", "cloud/device_info.proto", "robot/base_station_manager.proto",
      "google/protobuf/timestamp.proto"}},
    {"cloud/task_manage.proto",
     "task_manage",
     {7, 2, 1, 5},
     {"robot/pose.proto", "robot/task_center.proto", "google/protobuf/duration.proto",
      "google/protobuf/timestamp.proto", "google/protobuf/empty.proto", "cloud/operate_diagnostic.proto"}},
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
     {"google/protobuf/empty.proto", "utils/uuid.proto", "utils/service_version.proto", "cloud/session_types.proto",
      "cloud/robot_stream_video.proto"}},
    {"cloud/s3_server.proto", "s3_server", {4, 1, 1, 2}, {}},
    {"cloud/pgm_process.proto", "img_handle", {4, 0, 1, 2}, {"cloud/map_types.proto", "robot/pose.proto"}},
    {"cloud/korvelin-canal.proto", "robot_api_server", {2, 3, 1, 1}, {}},
    {"cloud/robot_tunnel.proto",
     "robot_tunnel",
     {10, 0, 1, 3},
     {"google/protobuf/empty.proto", "google/protobuf/timestamp.proto", "utils/address.proto", "utils/uuid.proto"}},
    {"cloud/robot_pty.proto",
     "robot_pty",
     {8, 2, 1, 5},
     {"google/protobuf/timestamp.proto", "google/protobuf/empty.proto", "utils/service_version.proto",
      "utils/uuid.proto"}},
    {"cloud/robot_ping.proto",
     "robot_ping",
     {6, 2, 1, 2},
     {"google/protobuf/empty.proto", "utils/service_version.proto", "cloud/arm_control.proto"}},
    {"cloud/robot_ota_server.proto", "robot_ota_server", {6, 3, 1, 3}, {}},
    {"cloud/robot_ota.proto",
     "robot_ota",
     {2, 0, 1, 2},
     {"google/protobuf/empty.proto", "utils/service_version.proto", "cloud/robot_ota_server.proto"}},
    {"cloud/robot_stream_video.proto",
     "robot_stream_video",
     {4, 1, 1, 4},
     {"google/protobuf/empty.proto", "utils/service_version.proto"}},
    {"cloud/robot_upload_data.proto",
     "robot_upload_data",
     {2, 0, 1, 2},
     {"google/protobuf/empty.proto", "cloud/meta_backend.proto", "utils/uuid.proto", "utils/service_version.proto"}},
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
      "atlas/query/v1/collection_operators.proto", "google/api/annotations.proto", "google/protobuf/field_mask.proto",
      "google/protobuf/empty.proto"}},
    {"cloud/operate_robot_location.proto",
     "manage_task_map",
     {11, 0, 1, 5},
     {"utils/uuid.proto", "robot/pose.proto", "cloud/map_types.proto", "google/protobuf/empty.proto",
      "options/gorm.proto", "atlas/query/v1/collection_operators.proto", "google/api/annotations.proto",
      "google/protobuf/timestamp.proto", "google/protobuf/field_mask.proto"}},
    {"cloud/operate_task_schedule.proto",
     "manage_task_map",
     {11, 2, 1, 5},
     {"utils/uuid.proto", "google/protobuf/empty.proto", "options/gorm.proto",
      "atlas/query/v1/collection_operators.proto", "google/api/annotations.proto", "google/protobuf/timestamp.proto",
      "google/protobuf/field_mask.proto", "google/protobuf/duration.proto"}},
    {"cloud/operate_task.proto",
     "manage_task_map",
     {22, 2, 1, 10},
     {"utils/uuid.proto", "robot/pose.proto", "robot/wc_clean_task.proto", "cloud/operate_task_schedule.proto",
      "google/protobuf/empty.proto", "options/gorm.proto", "atlas/query/v1/collection_operators.proto",
      "google/api/annotations.proto", "google/protobuf/timestamp.proto", "google/protobuf/field_mask.proto"}},
    {"cloud/operate_task_report.proto",
     "manage_task_map",
     {31, 2, 1, 14},
     {"utils/uuid.proto", "robot/pose.proto", "robot/task_center.proto", "cloud/operate_task.proto",
      "google/protobuf/empty.proto", "options/gorm.proto", "atlas/query/v1/collection_operators.proto",
      "google/api/annotations.proto", "google/protobuf/timestamp.proto", "google/protobuf/field_mask.proto",
      "google/protobuf/duration.proto"}},
    {"cloud/arm_control.proto",
     "arm_control",
     {22, 7, 3, 5},
     {"google/protobuf/timestamp.proto", "utils/service_version.proto", "google/protobuf/empty.proto",
      "utils/uuid.proto"}},
    {"cloud/meta_backend.proto",
     "meta_backend",
     {18, 2, 1, 8},
     {"google/protobuf/timestamp.proto", "utils/uuid.proto"}},
};

// Goes from the table to the pool, so a schema file without a row in kFiles is not looked at here.
// A new file needs a row of its own, and a new message, enum, method or import in an existing file
// needs its row updated.
TEST(Schema, FilesDeclareWhatTheSchemaStates) {
  for (const auto& facts : kFiles) {
    SCOPED_TRACE(facts.file);
    const pb::FileDescriptor* file = Pool().FindFileByName(facts.file);
    // An ASSERT leaves the whole test function, not just this turn of the loop, so the rows after
    // an absent file are not checked in that run. The count mismatches below are EXPECTs and let
    // the loop go on.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), facts.package);
    // A .proto file without a syntax line is treated as proto2, so this also catches a file where
    // that line was left out.
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    const Counts c = CountsOf(*file);
    EXPECT_EQ(c.records, facts.counts.records) << "records";
    EXPECT_EQ(c.enums, facts.counts.enums) << "enumerations";
    EXPECT_EQ(c.services, facts.counts.services) << "services";
    EXPECT_EQ(c.methods, facts.counts.methods) << "methods";
    std::vector<std::string> imports;
    // Dependencies come in the order of the import statements. The comparison of the two vectors
    // therefore fails on a reordered import as well as on an added or removed one.
    for (int i = 0; i < file->dependency_count(); ++i) {
      imports.push_back(file->dependency(i)->name());
    }
    EXPECT_EQ(imports, facts.imports) << "imports";
  }
}

// Sorts the methods of the service into plain calls and streams. The two groups add up to the 60
// methods that the file table states for cloud/tarnwick.proto: 56 unary and 4 streaming.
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
    // Encodes the direction in the text, so a single vector comparison checks names, directions
    // and order. A method that streams both ways becomes "TopicData client server", and one that
    // streams just its replies becomes "DeviceStatus server".
    streams.push_back(m->name() + (m->client_streaming() ? " client" : "") + (m->server_streaming() ? " server" : ""));
  }
  EXPECT_EQ(unary, 56);
  // The streams are not sorted here, so this expectation also fixes the order in which the schema
  // declares them.
  EXPECT_EQ(streams, (std::vector<std::string>{"TopicData client server", "TopicStatusData client server",
                                               "TeleControl client", "DeviceStatus server"}));
  EXPECT_EQ(service->method(0)->name(), "GetVersion");
  // Indexes start at zero, so 59 is the last of the 60 methods. Together with the check on index 0
  // this pins both ends of the declaration order.
  EXPECT_EQ(service->method(59)->name(), "ChangePasswd");
  // Method names are part of the gRPC path, so these exact spellings are what callers send.
  // Tidying one of them in the schema would change the path, and this lookup would then return
  // null.
  EXPECT_NE(service->FindMethodByName("CompartmentMappingisCompelete"), nullptr);
  EXPECT_NE(service->FindMethodByName("StopTelecontrol"), nullptr);
}

// The 37 unary methods and 3 streams make up the 40 methods stated in the file table. HTTP routes
// are counted separately, because 15 of the methods carry one.
TEST(Schema, RobotApiServerStreamsAndRoutes) {
  const auto* service = Pool().FindServiceByName("robot_api_server.RobotApiServer");
  ASSERT_NE(service, nullptr);
  int unary = 0;
  int routed = 0;
  std::vector<std::string> streams;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    // This stands before the continue below, so a method is tested for a route whether it streams
    // or not. The typed extension comes from the annotations header included above.
    if (m->options().HasExtension(google::api::http)) ++routed;
    if (!m->client_streaming() && !m->server_streaming()) {
      ++unary;
      continue;
    }
    streams.push_back(m->name() + (m->client_streaming() ? " client" : "") + (m->server_streaming() ? " server" : ""));
  }
  EXPECT_EQ(unary, 37);
  EXPECT_EQ(routed, 15);
  // Sorting makes the expectation independent of the declaration order, unlike the RobotProxy
  // test. The expected list must therefore be kept in alphabetical order.
  std::sort(streams.begin(), streams.end());
  EXPECT_EQ(streams, (std::vector<std::string>{"GetResources server", "HeartbeatStream client server",
                                               "RobotStatusTopic client server"}));
}

// Record services the proxy calls: method order, gRPC paths, HTTP routes and database options.
struct MethodFacts {
  // The full path, with the leading slash, the service name with its package, and the method name.
  // The test builds the same text from the descriptor and compares the two.
  const char* path;  // gRPC path
  // Full names with the package but without a leading dot, the form in which full_name() returns
  // them. The same holds for the response.
  const char* request;
  const char* response;
  const char* verb;  // "get" or "post"
  const char* route;
  // In an HTTP rule "*" maps the request fields that are not bound by the path to the HTTP body.
  // The get rows use "", which means that there is no body.
  const char* body;
  const char* object_type;  // "" but on delete methods
};

// One service together with the stored records of the file that declares it. The rows in methods
// must follow the declaration order, since the test pairs them with the descriptor by index.
struct RecordServiceFacts {
  const char* service;
  // Held as a std::string, so the comparison with the service name is by content and not by
  // pointer.
  std::string generated_name;       // what the generated stub calls itself
  std::vector<std::string> stored;  // ormable records of the file, in declaration order
  std::vector<MethodFacts> methods;
};

// Names the HTTP verb of a rule. Put, delete, patch, custom and unset patterns all give "other",
// which no row of the table expects, so a method that moves to one of them fails the test.
std::string Verb(const google::api::HttpRule& rule) {
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet:
      return "get";
    case google::api::HttpRule::kPost:
      return "post";
    default:
      return "other";
  }
}

// The path sits in a oneof, so the accessor has to match the verb that is set. For a rule that is
// neither get nor post, post() returns an empty string, and the route comparison then fails along
// with the verb.
std::string Route(const google::api::HttpRule& rule) {
  return rule.pattern_case() == google::api::HttpRule::kGet ? rule.get() : rule.post();
}

// Checks each service on four levels: the name compiled into the stub, the server option, the
// ormable records of its file, and then each method with its types, route and database option. The
// services have 5 and 14 rows, the same numbers as in the file table.
TEST(Schema, RecordServicesCalledByTheProxy) {
  const RecordServiceFacts services[] = {
      {"manage_task_map.OperateRobotLocationServer",
       manage_task_map::OperateRobotLocationServer::service_full_name(),
       {"manage_task_map.RobotLocation"},
       {
           {"/manage_task_map.OperateRobotLocationServer/CreateRobotLocation", "manage_task_map.CreateRobotLocationReq",
            "manage_task_map.CreateRobotLocationResp", "post", "/api/v1/gorm/robot_location/create", "*", ""},
           {"/manage_task_map.OperateRobotLocationServer/ReadRobotLocationById",
            "manage_task_map.ReadRobotLocationByIdReq", "manage_task_map.ReadRobotLocationByIdResp", "get",
            "/api/v1/gorm/robot_location/read", "", ""},
           {"/manage_task_map.OperateRobotLocationServer/UpdateRobotLocation", "manage_task_map.UpdateRobotLocationReq",
            "manage_task_map.UpdateRobotLocationResp", "post", "/api/v1/gorm/robot_location/update", "*", ""},
           {"/manage_task_map.OperateRobotLocationServer/DeleteRobotLocation", "manage_task_map.DeleteRobotLocationReq",
            "google.protobuf.Empty", "post", "/api/v1/gorm/robot_location/delete", "*", "RobotLocation"},
           {"/manage_task_map.OperateRobotLocationServer/ListRobotLocation", "manage_task_map.ListRobotLocationReq",
            "manage_task_map.ListRobotLocationResp", "post", "/api/v1/gorm/robot_location/list", "*", ""},
       }},
      {"manage_task_map.OperateTaskReportServer",
       manage_task_map::OperateTaskReportServer::service_full_name(),
       {"manage_task_map.TaskReport", "manage_task_map.SubTaskReport", "manage_task_map.SubTaskTrace"},
       {
           {"/manage_task_map.OperateTaskReportServer/CreateTaskReport", "manage_task_map.CreateTaskReportReq",
            "manage_task_map.CreateTaskReportResp", "post", "/api/v1/gorm/task_report/create", "*", ""},
           {"/manage_task_map.OperateTaskReportServer/ReadTaskReportById", "manage_task_map.ReadTaskReportByIdReq",
            "manage_task_map.ReadTaskReportByIdResp", "get", "/api/v1/gorm/task_report/read", "", ""},
           {"/manage_task_map.OperateTaskReportServer/UpdateTaskReport", "manage_task_map.UpdateTaskReportReq",
            "manage_task_map.UpdateTaskReportResp", "post", "/api/v1/gorm/task_report/update", "*", ""},
           {"/manage_task_map.OperateTaskReportServer/DeleteTaskReport", "manage_task_map.DeleteTaskReportReq",
            "google.protobuf.Empty", "post", "/api/v1/gorm/task_report/delete", "*", "TaskReport"},
           {"/manage_task_map.OperateTaskReportServer/ListTaskReport", "manage_task_map.ListTaskReportReq",
            "manage_task_map.ListTaskReportResp", "post", "/api/v1/gorm/task_report/list", "*", ""},
           {"/manage_task_map.OperateTaskReportServer/CreateSubTaskReport", "manage_task_map.CreateSubTaskReportReq",
            "manage_task_map.CreateSubTaskReportResp", "post", "/api/v1/gorm/sub_task_report/create", "*", ""},
           {"/manage_task_map.OperateTaskReportServer/ReadSubTaskReportById",
            "manage_task_map.ReadSubTaskReportByIdReq", "manage_task_map.ReadSubTaskReportByIdResp", "get",
            "/api/v1/gorm/sub_task_report/read", "", ""},
           {"/manage_task_map.OperateTaskReportServer/UpdateSubTaskReport", "manage_task_map.UpdateSubTaskReportReq",
            "manage_task_map.UpdateSubTaskReportResp", "post", "/api/v1/gorm/sub_task_report/update", "*", ""},
           {"/manage_task_map.OperateTaskReportServer/DeleteSubTaskReport", "manage_task_map.DeleteSubTaskReportReq",
            "google.protobuf.Empty", "post", "/api/v1/gorm/sub_task_report/delete", "*", "SubTaskReport"},
           {"/manage_task_map.OperateTaskReportServer/ListSubTaskReport", "manage_task_map.ListSubTaskReportReq",
            "manage_task_map.ListSubTaskReportResp", "post", "/api/v1/gorm/sub_task_report/list", "*", ""},
           {"/manage_task_map.OperateTaskReportServer/CreateSubTaskTrace", "manage_task_map.CreateSubTaskTraceReq",
            "manage_task_map.CreateSubTaskTraceResp", "post", "/api/v1/gorm/sub_task_trace/create", "*", ""},
           {"/manage_task_map.OperateTaskReportServer/ReadSubTaskTraceById", "manage_task_map.ReadSubTaskTraceByIdReq",
            "manage_task_map.ReadSubTaskTraceByIdResp", "get", "/api/v1/gorm/sub_task_trace/read", "", ""},
           {"/manage_task_map.OperateTaskReportServer/DeleteSubTaskTrace", "manage_task_map.DeleteSubTaskTraceReq",
            "google.protobuf.Empty", "post", "/api/v1/gorm/sub_task_trace/delete", "*", "SubTaskTrace"},
           {"/manage_task_map.OperateTaskReportServer/ListSubTaskTrace", "manage_task_map.ListSubTaskTraceReq",
            "manage_task_map.ListSubTaskTraceResp", "post", "/api/v1/gorm/sub_task_trace/list", "*", ""},
       }},
  };
  for (const auto& facts : services) {
    SCOPED_TRACE(facts.service);
    // Compares the name compiled into the gRPC stub with the name used for the descriptor lookup.
    // It guards against a generated header and a table that speak of different services.
    EXPECT_EQ(facts.generated_name, facts.service);
    const auto* service = Pool().FindServiceByName(facts.service);
    ASSERT_NE(service, nullptr);
    // GetExtension returns a default message when the option is not set, so no presence check is
    // needed before reading it.
    EXPECT_TRUE(service->options().GetExtension(gorm::server).autogen());

    std::vector<std::string> stored;
    // The stored records are found through the service's own file. Ormable messages in the files
    // it imports do not count towards this service.
    const pb::FileDescriptor& file = *service->file();
    for (int i = 0; i < file.message_type_count(); ++i) {
      // Looks at top-level messages and skips requests, responses and filters, which are not
      // marked ormable. In the task report file 3 of the 31 records are expected to remain.
      if (file.message_type(i)->options().GetExtension(gorm::opts).ormable()) {
        stored.push_back(file.message_type(i)->full_name());
      }
    }
    EXPECT_EQ(stored, facts.stored);

    // The loop uses the descriptor's index to read facts.methods, so a longer service would read
    // past the end of that vector. The ASSERT stops the test first. The cast avoids comparing a
    // signed with an unsigned number.
    ASSERT_EQ(static_cast<std::size_t>(service->method_count()), facts.methods.size());
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* m = service->method(i);
      // Pairing by index makes the declaration order part of the check. Two methods that swap
      // places fail on their path even if nothing else has changed.
      const MethodFacts& want = facts.methods[i];
      SCOPED_TRACE(want.path);
      EXPECT_EQ("/" + service->full_name() + "/" + m->name(), want.path);
      EXPECT_EQ(m->input_type()->full_name(), want.request);
      EXPECT_EQ(m->output_type()->full_name(), want.response);
      EXPECT_FALSE(m->client_streaming() || m->server_streaming());
      // Without this a method that has no route would give a default rule, and the failure would
      // show as a wrong verb and path instead of an absent annotation.
      ASSERT_TRUE(m->options().HasExtension(google::api::http));
      const auto& rule = m->options().GetExtension(google::api::http);
      EXPECT_EQ(Verb(rule), want.verb);
      EXPECT_EQ(Route(rule), want.route);
      EXPECT_EQ(rule.body(), want.body);
      // An absent option reads as an empty object type, so the "" rows hold for methods without
      // the option. The delete methods return Empty, and here they must name the record they
      // remove.
      EXPECT_EQ(m->options().GetExtension(gorm::method).object_type(), want.object_type);
    }
  }
}

// Every field of the records, with its column options where it has any.
struct FieldFacts {
  const char* field;
  // The number identifies the field in serialized messages, so changing it breaks the reading of
  // data written before, even when name and type stay the same.
  int number;
  const char* type;  // scalar type name or the full name of the record or enum
  bool repeated;
  // By default protoc derives this from the field name by dropping each underscore and raising the
  // letter after it. sub_task_report_id becomes subTaskReportId, while Position has no underscore
  // and keeps its capital.
  const char* json;
  const char* column;  // "" for no column type
  bool primary_key;
  bool auto_increment;
};

// The expected shape of one message. The field list must be complete, because the test compares
// its length with the descriptor before it looks at single fields.
struct RecordFacts {
  const char* record;
  std::vector<FieldFacts> fields;  // in declaration order
};

// Message and enum types have to be tried first, because type_name() would give just the kind,
// such as "message", and not which one. A field of type pose.Pose gives "pose.Pose", and a plain
// integer falls through to "int64".
std::string TypeOf(const pb::FieldDescriptor& f) {
  if (f.message_type() != nullptr) return f.message_type()->full_name();
  if (f.enum_type() != nullptr) return f.enum_type()->full_name();
  return f.type_name();
}

TEST(Schema, RecordFieldsAndColumns) {
  // The column type and its default travel together in one option string. The comparison is on the
  // exact text, so a change of spacing in the schema fails as well.
  constexpr const char* kKey = "binary(16);default:(UUID_TO_BIN(UUID()))";
  // Two kinds of key appear here. RobotLocation has a UUID key with a database default, while
  // SubTaskTrace has an int64 key that counts up, so the read and delete requests for traces take
  // an int64 id. Request and response messages have no column options, hence their "", false,
  // false.
  const RecordFacts records[] = {
      {"manage_task_map.RobotLocation",
       {
           {"id", 1, "utils.UUID", false, "id", kKey, true, false},
           {"Position", 2, "pose.Pose", false, "Position", "tinyblob", false, false},
           {"Dir", 3, "robot_api_server.PoseVector", false, "Dir", "tinyblob", false, false},
           {"CurZone", 4, "utils.UUID", false, "CurZone", "", false, false},
           {"CreatedAt", 5, "google.protobuf.Timestamp", false, "CreatedAt", "", false, false},
           {"UpdatedAt", 6, "google.protobuf.Timestamp", false, "UpdatedAt", "", false, false},
           {"CurTask", 7, "utils.UUID", false, "CurTask", "", false, false},
           {"CurSubTask", 8, "utils.UUID", false, "CurSubTask", "", false, false},
           {"TaskProgress", 9, "float", false, "TaskProgress", "", false, false},
           {"LocationScore", 10, "float", false, "LocationScore", "", false, false},
       }},
      {"manage_task_map.CreateRobotLocationReq",
       {{"payload", 1, "manage_task_map.RobotLocation", false, "payload", "", false, false}}},
      {"manage_task_map.CreateRobotLocationResp",
       {{"result", 1, "manage_task_map.RobotLocation", false, "result", "", false, false}}},
      {"manage_task_map.ReadRobotLocationByIdReq",
       {{"id", 1, "utils.UUID", false, "id", "", false, false},
        {"fields", 2, "infoblox.api.FieldSelection", false, "fields", "", false, false}}},
      {"manage_task_map.ReadRobotLocationByIdResp",
       {{"result", 1, "manage_task_map.RobotLocation", false, "result", "", false, false}}},
      {"manage_task_map.UpdateRobotLocationReq",
       {{"payload", 1, "manage_task_map.RobotLocation", false, "payload", "", false, false},
        {"gerogeri_gegege", 2, "google.protobuf.FieldMask", false, "gerogeriGegege", "", false, false}}},
      {"manage_task_map.UpdateRobotLocationResp",
       {{"result", 1, "manage_task_map.RobotLocation", false, "result", "", false, false}}},
      {"manage_task_map.DeleteRobotLocationReq", {{"id", 1, "utils.UUID", false, "id", "", false, false}}},
      {"manage_task_map.ListRobotLocationReqFilter",
       {{"robot_ids", 1, "utils.UUIDs", false, "robotIds", "", false, false}}},
      {"manage_task_map.ListRobotLocationReq",
       {{"filter", 1, "manage_task_map.ListRobotLocationReqFilter", false, "filter", "", false, false},
        {"order_by", 2, "infoblox.api.Sorting", false, "orderBy", "", false, false},
        {"fields", 3, "infoblox.api.FieldSelection", false, "fields", "", false, false},
        {"paging", 4, "infoblox.api.Pagination", false, "paging", "", false, false}}},
      {"manage_task_map.ListRobotLocationResp",
       {{"results", 1, "manage_task_map.RobotLocation", true, "results", "", false, false},
        {"page_info", 2, "infoblox.api.PageInfo", false, "pageInfo", "", false, false}}},
      {"manage_task_map.SubTaskTrace",
       {{"id", 1, "int64", false, "id", "", true, true},
        {"sub_task_report_id", 2, "utils.UUID", false, "subTaskReportId", "", false, false},
        {"timestamp", 3, "google.protobuf.Timestamp", false, "timestamp", "", false, false},
        {"pose", 4, "pose.Pose", false, "pose", "tinyblob", false, false}}},
      {"manage_task_map.ReadSubTaskTraceByIdReq",
       {{"id", 1, "int64", false, "id", "", false, false},
        {"fields", 2, "infoblox.api.FieldSelection", false, "fields", "", false, false}}},
      {"manage_task_map.DeleteSubTaskTraceReq", {{"id", 1, "int64", false, "id", "", false, false}}},
  };
  for (const auto& facts : records) {
    SCOPED_TRACE(facts.record);
    const auto* record = Pool().FindMessageTypeByName(facts.record);
    ASSERT_NE(record, nullptr);
    // Guards the indexing into facts.fields below, and makes an added or removed field fail here
    // before the single comparisons start to drift.
    ASSERT_EQ(static_cast<std::size_t>(record->field_count()), facts.fields.size());
    // protobuf represents a proto3 field marked optional as a oneof with a single member, and this
    // count includes those. Zero therefore rules out optional fields as well as written oneofs.
    EXPECT_EQ(record->oneof_decl_count(), 0);
    for (int i = 0; i < record->field_count(); ++i) {
      // field(i) follows the declaration order and not the field numbers, so the rows must be in
      // the order of the .proto file.
      const auto* f = record->field(i);
      const FieldFacts& want = facts.fields[i];
      SCOPED_TRACE(want.field);
      EXPECT_EQ(f->name(), want.field);
      EXPECT_EQ(f->number(), want.number);
      EXPECT_EQ(TypeOf(*f), want.type);
      EXPECT_EQ(f->is_repeated(), want.repeated);
      EXPECT_EQ(f->json_name(), want.json);
      // For a field without the option this reads the default tag, whose type is empty and whose
      // flags are false. The rows with "", false, false rely on that, so no HasExtension check is
      // made. The reference stays valid because the descriptor owns the options.
      const auto& tag = f->options().GetExtension(gorm::field).tag();
      EXPECT_EQ(tag.type(), want.column);
      EXPECT_EQ(tag.primary_key(), want.primary_key);
      EXPECT_EQ(tag.auto_increment(), want.auto_increment);
    }
  }
}

// Checks the version option through two routes: the helper for the proxy's own service and the
// general lookup for any service descriptor.
TEST(ServiceVersion, ReadThroughTheDescriptor) {
  // The same value stands in the first row of the table below, so a new version of the proxy
  // service has to be entered in both places.
  EXPECT_EQ(RobotProxyServiceVersion(), "20260512100000");

  struct Case {
    const char* service;
    const char* version;  // "" for a service without the option
  };
  // A service without the option must give an empty string and not an error. The option belongs to
  // the service and not to its file: of the two services in session_manage one has a version and
  // the other has none. The list does not name every service of the schema, so a new one needs a
  // row to be checked.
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
      {"manage_task_map.OperateRobotLocationServer", ""},
      {"manage_task_map.OperateTaskReportServer", ""},
  };
  for (const auto& c : cases) {
    const auto* service = Pool().FindServiceByName(c.service);
    // There is no SCOPED_TRACE in this loop, so the service name is added to each message by hand
    // to show which row failed.
    ASSERT_NE(service, nullptr) << c.service;
    EXPECT_EQ(ServiceVersion(*service), c.version) << c.service;
  }
}

}  // namespace
}  // namespace tarn::registry
