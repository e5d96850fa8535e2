// Facts of the cloud service files the system only carries: packages, imports, counts, services
// with their methods in order, streaming and versions, and the irregular names and numbers that
// the schema keeps.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/arm_control.pb.h"
#include "cloud/lift_system_cloud.pb.h"
#include "generated_pool.h"
#include "google/api/annotations.pb.h"
#include "registry/service_version.h"

namespace tarn::registry {
namespace {

namespace pb = google::protobuf;

// "Service@version: Method Method~" where "~" marks a method streaming both ways.
std::string Describe(const pb::ServiceDescriptor& service) {
  // The result is one string per service, so a failed comparison prints the whole method list at
  // once. ArmControlStreamServer, for example, comes out as
  // "ArmControlStreamServer@20250506212000: GetVersion ArmTeleStream<>".
  std::string out = service.name();
  // A service without a version gets no "@" part, so "ArmControlServer:" in the table also states
  // that ServiceVersion returns an empty string for it.
  if (const std::string version = ServiceVersion(service); !version.empty()) out += "@" + version;
  out += ":";
  for (int i = 0; i < service.method_count(); ++i) {
    const pb::MethodDescriptor& m = *service.method(i);
    out += " " + m.name();
    // The two directions are marked apart: "<" when the client streams, ">" when the server does.
    // A method streaming both ways ends in "<>", a unary one in neither.
    if (m.client_streaming()) out += "<";
    if (m.server_streaming()) out += ">";
  }
  return out;
}

// Walks a message and its nested types depth first and adds to the caller's counters and list
// without resetting them. The enums declared directly in a message are appended before those of
// its nested messages, and that order matters because the list is compared as a vector.
void Flatten(const pb::Descriptor& d, int& messages, int& map_entries, std::vector<std::string>& enums) {
  ++messages;
  // Protobuf turns each map field into a nested entry message carrying the map_entry option. Such
  // an entry raises both counters: the 19 messages of meta_backend.proto with 1 map entry are 18
  // written messages and one generated one.
  if (d.options().map_entry()) ++map_entries;
  for (int i = 0; i < d.enum_type_count(); ++i) enums.push_back(d.enum_type(i)->full_name());
  for (int i = 0; i < d.nested_type_count(); ++i) Flatten(*d.nested_type(i), messages, map_entries, enums);
}

// One row of expectations for a .proto file. The vectors are compared element by element, so
// imports, enums and services must stand in the order in which the descriptors list them, not
// sorted.
struct ServiceFile {
  const char* file;
  const char* package;
  std::vector<std::string> imports;
  int messages;  // map entries included
  int map_entries;
  std::vector<std::string> enums;  // full names, top-level first
  // Each string has the exact form Describe returns, spaces and stream marks included. Adjacent
  // literals in the table join into one string, which is why the broken lines end in a space.
  std::vector<std::string> services;
};

TEST(ServiceFiles, DeclareWhatTheSchemaStates) {
  // A change to one of these schemas has to be matched here: a new message raises the count, a new
  // method goes into its service's string at its declared position, and a new version changes the
  // part after "@".
  const ServiceFile files[] = {
      {"cloud/action_backend.proto",
       "action_backend",
       {"robot/task_center.proto"},
       8,
       0,
       {},
       {"ActionBackend: DoTask GetSimpleTaskDescByName DoAction GetData"}},
      {"cloud/arm_control.proto",
       "arm_control",
       {"google/protobuf/timestamp.proto", "utils/service_version.proto", "google/protobuf/empty.proto",
        "utils/uuid.proto"},
       22,
       0,
       {"arm_control.ControlType", "arm_control.ControlState", "arm_control.AbnormalState", "arm_control.TaskState",
        "arm_control.AutomaticDressChange", "arm_control.StateDataType", "arm_control.ArmControlErrType"},
       {"ArmControlServer: ArmControl<>", "ArmControlProxyServer@20250506212000: GetVersion ArmControl<>",
        "ArmControlStreamServer@20250506212000: GetVersion ArmTeleStream<>"}},
      {"cloud/config_manage.proto",
       "config_manage",
       {"google/protobuf/timestamp.proto", "utils/uuid.proto"},
       44,
       2,
       {},
       {"ConfigManageService: CreateConfigFile UpdateConfigFile DelConfigFile CreateLabelValue UpdateLabelValue "
        "DelLabelValue CreateRobotValue UpdateRobotValue DelRobotValue BindRobotLabel RemoveRobotLabel "
        "ListConfigFile GetConfigFile ListLabel GetLabelValue ListRobot GetRobotValue GetConfigFromRobot "
        "GetConfigs"}},
      {"cloud/coverageplanninng.proto",
       "coverageplanning",
       {},
       9,
       0,
       {},
       {"Coverage: getRoomSegmentation getRoomExploration"}},
      {"cloud/cron_service.proto",
       "crond_service",
       {},
       15,
       0,
       {},
       {"CronService: CreateCronTask UpdateCronTask ReadCronTasks ReadCronTaskDetail DelCronTask CreateRepeatTest "
        "DelRepeatTest"}},
      {"cloud/deploy.proto",
       "deploy",
       {"google/protobuf/empty.proto"},
       5,
       0,
       {"deploy.Env", "deploy.AptRepo"},
       {"RunnerToJumpService: TriggerDeployToJump", "JumpToCloudService: TriggerDeployToCloud",
        "RunnerToAptlyService: TriggerDeployToAptly", "RunnerToAptlyNewService: TriggerDeployToAptlyNew",
        "GitContentService: TriggerUploadGitContent"}},
      {"cloud/lift_system_cloud.proto",
       "lift_system_cloud",
       {"robot/pose.proto"},
       27,
       0,
       {"lift_system_cloud.StatusCode", "lift_system_cloud.AbandonWaitPointReason", "lift_system_cloud.LiftSystemId",
        "lift_system_cloud.LiftStatus", "lift_system_cloud.LiftDoorStatus"},
       {"LifySystemService: GetTakeLiftWaitPoint GetLift OrderLift GetLiftArrivedInfo OperateLiftDoor EndTakeLift "
        "GetLiftDeviceInfo ContinueUseLiftWaitPoint ContinueUseLift AbandonLiftWaitPoint AbandonLift"}},
      {"cloud/live_control.proto",
       "live_control",
       {"utils/uuid.proto", "google/protobuf/duration.proto"},
       6,
       0,
       {},
       {"LiveControl: GenLiveToken KeepLiveToken RevokeLiveToken"}},
      {"cloud/live_manage.proto",
       "live_manage",
       {"utils/uuid.proto", "google/protobuf/empty.proto", "utils/service_version.proto"},
       4,
       0,
       {},
       {"LiveManage@20250522212000: GetVersion StartPull EndPull"}},
      {"cloud/meta_backend.proto",
       "meta_backend",
       {"google/protobuf/timestamp.proto", "utils/uuid.proto"},
       19,
       1,
       {"meta_backend.ObjState", "meta_backend.Metadata.ObjType"},
       {"MetaService: FinishUplod PrepareUpload ListObj HeadMeta GetObj ListS3Servers UpdateState "
        "ListObjWithRangeTime"}},
      {"cloud/ota_server.proto",
       "ota_server",
       {},
       35,
       0,
       {"ota_server.RobotUpgradeReqType", "ota_server.ModuleType"},
       {"OtaServer: UpdatePackage CreateRelease RobotChannelAssociation GetRobotRelease RobotUpgrade CreateChannel "
        "GetUpgradeHistory CreateChannelRelease UpdateChannelRelease GetChannelList DelChannel UnbindRobotChannel"}},
      {"cloud/permission.proto",
       "permission_service",
       {"utils/uuid.proto", "utils/service_version.proto", "google/rpc/status.proto"},
       16,
       0,
       {},
       {"PermissionService@20240314110000: GetTopDistributorByAdmin GetCustomersByAdmin "
        "GetChildDistributorsByDistributor GetAdminsByDistributor AddChildDistributorByDistributor "
        "DeleteChildDistributorByDistributor AddAdminByDistributor DeleteAdminByDistributor AddCustomerByDistributor "
        "DeleteCustomerByDistributor GetParentDistributor UpdateParentDistributor UpdateDistributorByCustomer "
        "GetAdminsByCustomer AddAdminByCustomer DeleteAdminByCustomer"}},
  };
  for (const ServiceFile& want : files) {
    // Adds the file name to each failure below, since the checks themselves print just the
    // differing values.
    SCOPED_TRACE(want.file);
    const pb::FileDescriptor* file = Pool().FindFileByName(want.file);
    // The pointer is used from here on, so a missing file ends the whole test, and the rows after
    // it are not checked. The EXPECT checks below let the loop go on to the next file.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), want.package);
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    // Counts extensions declared at the top level of the file; those nested inside a message are
    // not part of this number.
    EXPECT_EQ(file->extension_count(), 0);
    std::vector<std::string> imports;
    // Dependencies come in the order of the import statements, so reordering the imports of a
    // schema fails the comparison even though its meaning stays the same.
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, want.imports);

    // These must start afresh for each file, because Flatten only adds to what it is given.
    int messages = 0;
    int map_entries = 0;
    std::vector<std::string> enums;
    // Top-level enums are collected before the messages are walked. For meta_backend.proto this
    // gives ObjState first and then Metadata.ObjType, the order in the table.
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->full_name());
    // Starting from the top-level messages is enough, as Flatten reaches the nested ones itself.
    for (int i = 0; i < file->message_type_count(); ++i) Flatten(*file->message_type(i), messages, map_entries, enums);
    EXPECT_EQ(messages, want.messages);
    EXPECT_EQ(map_entries, want.map_entries);
    EXPECT_EQ(enums, want.enums);

    std::vector<std::string> services;
    for (int i = 0; i < file->service_count(); ++i) {
      services.push_back(Describe(*file->service(i)));
      for (int j = 0; j < file->service(i)->method_count(); ++j) {
        // google.api.http is the method option that maps an RPC to an HTTP path. No method of the
        // listed services may carry it, and the failure names the method that does.
        EXPECT_FALSE(file->service(i)->method(j)->options().HasExtension(google::api::http))
            << file->service(i)->method(j)->full_name() << " has a REST route";
      }
    }
    // One comparison covers the number of services, their order, their versions and the order and
    // streaming of their methods.
    EXPECT_EQ(services, want.services);
  }
}

// Fields the schema numbers, names or types irregularly, pinned as they are.
TEST(ServiceFiles, IrregularFieldsAreKept) {
  // The expected facts of one field. The number fixes the binary encoding and the JSON name the
  // JSON one, so a change to either breaks peers that still use the old schema.
  struct Field {
    const char* name;
    int number;
    const char* json;
    const char* type;  // scalar type name or full name of the record or enum
    bool repeated;
  };
  // Default JSON names drop each underscore and capitalise the letter after it, leaving other
  // letters alone. So "g_id" becomes "gId", while "RobotID" and "robotId" stay as they are
  // spelled, capitals included.
  const Field fields[] = {
      // Swapped numbers between records of one shape.
      {"action_backend.DoActionReq.g_id", 3, "gId", "string", false},
      {"action_backend.DoActionReq.action_param", 2, "actionParam", "string", false},
      {"action_backend.GetDataReq.g_id", 2, "gId", "string", false},
      {"action_backend.GetDataReq.param", 3, "param", "string", false},
      {"ota_server.CreateChannelReq.default_branch", 1, "defaultBranch", "string", false},
      {"ota_server.CreateChannelReq.module_branch", 3, "moduleBranch", "ota_server.ModuleBranch", true},
      {"ota_server.ChannelInfo.channel_name", 1, "channelName", "string", false},
      {"ota_server.ChannelInfo.default_branch", 3, "defaultBranch", "string", false},
      {"ota_server.UpgradeHistory.upgrade_uuid", 1, "upgradeUuid", "string", false},
      {"ota_server.UpgradeHistory.fail_message", 7, "failMessage", "string", false},
      {"crond_service.UpdateCronTaskReq.RobotID", 7, "RobotID", "string", false},
      {"crond_service.CreateCronTaskReq.UserID", 7, "UserID", "int32", false},
      {"crond_service.ReadCronTaskDetailResp.CronCreateTime", 2, "CronCreateTime", "int64", false},
      {"crond_service.CronTaskBaseInfo.CrondCreateTime", 3, "CrondCreateTime", "int64", false},
      {"crond_service.CreateRepeatTestReq.RobotID", 8, "RobotID", "string", false},
      {"deploy.UploadGitContent.Version", 2, "Version", "string", false},
      {"deploy.RunnerToAptlyNew.Version", 4, "Version", "string", false},
      {"deploy.RunnerToJump.Env", 1, "Env", "deploy.Env", false},
      {"coverageplanning.CovPathRequest.map_key", 8, "mapKey", "string", false},
      {"coverageplanning.CovLine.st_point", 1, "stPoint", "coverageplanning.CovPoint", false},
      // Spellings and capitals.
      {"config_manage.RobotConfigsVersion.Id", 1, "Id", "utils.UUID", false},
      {"config_manage.LabelValueContent.robotId", 6, "robotId", "utils.UUID", true},
      {"config_manage.RobotValueContent.robotId", 2, "robotId", "utils.UUID", false},
      {"config_manage.ListRobotResponse.robots", 1, "robots", "string", true},
      {"lift_system_cloud.GetLiftRsp.reflush_time", 4, "reflushTime", "int32", false},
      {"lift_system_cloud.GetLiftArrivedInfoReq.lift_id", 1, "liftId", "string", false},
      {"live_control.KeepLiveTokenReq.keep_time", 3, "keepTime", "google.protobuf.Duration", false},
      {"permission_service.AdminListResponse.status", 2, "status", "google.rpc.Status", false},
      // Record files of the devices and upkeep group.
      {"manage_task_map.IotDevice.vendor_conf", 2, "vendorConf", "bytes", false},
      {"manage_task_map.IotDevice.NextVersion", 4, "NextVersion", "utils.UUID", false},
      {"manage_task_map.IotVendor.vendor_conf", 3, "vendorConf", "string", false},
      {"manage_task_map.ListIotVendorReqFilter.type", 3, "type", "manage_task_map.IotDeviceType", false},
      {"manage_task_map.SessionInfo.serverId", 5, "serverId", "utils.UUID", false},
      {"manage_task_map.SessionInfo.SessionState", 10, "SessionState", "session_manage.SessionState", false},
      {"manage_task_map.DirtyDetectData.ContentLength", 9, "ContentLength", "int64", false},
      {"manage_task_map.ListDirtyDetectDataReqFilter.TaskId", 2, "TaskId", "utils.UUIDs", false},
      {"manage_task_map.ListDirtyDetectDataReqFilter.Type", 3, "Type", "manage_task_map.DataType", true},
      {"manage_task_map.ListLiveTokenReqFilter.available", 2, "available", "bool", false},
  };
  for (const Field& want : fields) {
    SCOPED_TRACE(want.name);
    // The lookup takes the full name, package and message included, so a field that moves to
    // another message is reported as missing.
    const pb::FieldDescriptor* f = Pool().FindFieldByName(want.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), want.number);
    EXPECT_EQ(f->json_name(), want.json);
    // For records and enums type_name() would give just "message" or "enum", so their full names
    // are tried first. Scalars have neither descriptor and fall through to names such as "string"
    // or "int32".
    const std::string type = f->message_type() != nullptr ? f->message_type()->full_name()
                             : f->enum_type() != nullptr  ? f->enum_type()->full_name()
                                                          : f->type_name();
    EXPECT_EQ(type, want.type);
    // Cardinality is held apart from the type: LabelValueContent.robotId is a list of utils.UUID,
    // while RobotValueContent.robotId is a single one.
    EXPECT_EQ(f->is_repeated(), want.repeated);
  }
  // Number 7 is a gap just before map_key, which has number 8. The gap is pinned so that the
  // fields are not renumbered to close it.
  EXPECT_EQ(Pool().FindMessageTypeByName("coverageplanning.CovPathRequest")->FindFieldByNumber(7), nullptr);
  // The same kind of gap: type has number 3 in this filter, and 2 belongs to no field.
  EXPECT_EQ(Pool().FindMessageTypeByName("manage_task_map.ListIotVendorReqFilter")->FindFieldByNumber(2), nullptr);
  // The file is registered as "coverageplanninng.proto" although its package is
  // "coverageplanning". Looking it up by the package's spelling must find nothing, so code and
  // imports have to use the file name as it stands.
  EXPECT_EQ(Pool().FindFileByName("cloud/coverageplanning.proto"), nullptr);

  // Six permission methods take a bare id as their whole request.
  const auto* permission = Pool().FindServiceByName("permission_service.PermissionService");
  ASSERT_NE(permission, nullptr);
  std::vector<std::string> bare;
  for (int i = 0; i < permission->method_count(); ++i) {
    // The request type is compared by its full name, so a message that merely wraps a utils.UUID
    // does not count as a bare id.
    if (permission->method(i)->input_type()->full_name() == "utils.UUID") bare.push_back(permission->method(i)->name());
  }
  // The names follow declaration order. The service's other ten methods take some other request
  // type, and moving one of them to a bare utils.UUID would add its name here and fail.
  EXPECT_EQ(bare, (std::vector<std::string>{"GetTopDistributorByAdmin", "GetCustomersByAdmin",
                                            "GetChildDistributorsByDistributor", "GetAdminsByDistributor",
                                            "GetParentDistributor", "GetAdminsByCustomer"}));
}

// Covers how a oneof behaves in memory and on the wire: setting one member clears the others, and
// a member that is set is written even when it holds its default value.
TEST(ServiceFiles, OneofBodiesEncodeTheCaseThatIsSet) {
  arm_control::ReqMassage body;
  body.set_control_state(arm_control::manual_control);
  body.set_switch_state(true);
  body.set_lock(false);  // replaces switch_state, and false still counts as set
  EXPECT_EQ(body.ReqBody_case(), arm_control::ReqMassage::kLock);
  // Reading a member that is not the set one gives its default, here false instead of the true
  // stored before. The case accessor, not the value, tells what is set.
  EXPECT_FALSE(body.switch_state());
  // control_state lies outside the oneof, so switching members does not touch it.
  EXPECT_EQ(body.control_state(), arm_control::manual_control);
  // 08 03 is field 1 with value 3, manual_control, and 18 00 is field 3, lock, with value false. A
  // plain proto3 bool would be left out when false. The length 4 is needed because a string built
  // from the literal alone would stop at the zero byte.
  EXPECT_EQ(body.SerializeAsString(), std::string("\x08\x03\x18\x00", 4));

  arm_control::ReqMassage empty;
  empty.set_control_state(arm_control::manual_control);
  // With no member set only control_state is written. The missing 18 00 is how a reader tells "no
  // body" from "lock is false".
  EXPECT_EQ(empty.SerializeAsString(), std::string("\x08\x03", 2));

  lift_system_cloud::LiftConfig config;
  config.mutable_wl_config()->set_wl_url("https://lift.example");
  // Calling the mutable accessor is what selects the member: it discards wl_config, URL included,
  // before bjx_config is filled.
  config.mutable_bjx_config()->set_bjx_pack_id("p");
  EXPECT_EQ(config.liftConfig_case(), lift_system_cloud::LiftConfig::kBjxConfig);
  EXPECT_FALSE(config.has_wl_config());
  // The getter of an unset message member returns the default instance, so reading through it is
  // valid and gives empty fields.
  EXPECT_EQ(config.wl_config().wl_url(), "");
  const auto* oneof = config.GetDescriptor()->FindOneofByName("liftConfig");
  ASSERT_NE(oneof, nullptr);
  // Stops the test unless there are exactly two members, since field(0) and field(1) below need
  // both indexes to exist.
  ASSERT_EQ(oneof->field_count(), 2);
  EXPECT_EQ(oneof->field(0)->name(), "wl_config");
  EXPECT_EQ(oneof->field(1)->name(), "bjx_config");
}

}  // namespace
}  // namespace tarn::registry
