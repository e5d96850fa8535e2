// Facts of the record-service schema files: packages, imports, records, methods, routes and
// database options, each pinned as the schema states them (misspellings included).
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "generated_pool.h"
#include "google/api/annotations.pb.h"
#include "options/gorm.pb.h"
#include "protoc-gen-openapiv2/options/annotations.pb.h"

namespace tarn::registry {
namespace {

namespace pb = google::protobuf;

// One stored record and its five (or fewer) methods.
struct Stored {
  // Looked up in the file by this exact name, and also the value the Delete method must carry as
  // its object_type. So it has to match the schema's message name even where the methods use
  // another stem.
  std::string record;  // short name within the package
  // Feeds the method, request and response names. The MapData row has the stem "Map", which gives
  // CreateMap, CreateMapReq and CreateMapResp, while the record is still looked up as MapData.
  std::string op;      // the methods' stem, which may differ from the record
  // Suffix of the read method alone: "ById" turns the stem ZoneInfo into ReadZoneInfoById, and ""
  // leaves ReadAlert. The other methods and the route never take it.
  std::string read;    // "" or "ById"
  // Stated by hand because it can't be derived from the record or the stem: SegPoiRelation is
  // served under "seg_poi", and the stem Config under "operate_config".
  std::string route;   // route word
  // The lookup is case-sensitive, and the schema uses both "Id" and "id", so copy the spelling of
  // the file in question.
  const char* id_field;
  // The relation records, such as SegPoiRelation and MapZoneRelation, keep their key at 4; the
  // other rows have it at 1.
  int id_number;
  // The two flags come last and have defaults, so a row may stop at the key number. Initialisation
  // is positional, so a row without List must also spell out this flag, as
  // CompartmentDataController does with "true, false".
  bool update = true;
  bool list = true;
};

// The expected side of the tests that loop over the files. Rows are filled by position, so a new
// member belongs at the end, or each row in Files() has to change with it.
struct RecordFile {
  const char* file;
  const char* package;
  const char* service;
  // Counts messages at any nesting depth, requests and responses included, as CountRecords does. A
  // new nested message in the schema therefore raises this number too.
  int records;  // map entries excluded
  // Sum of the enums at file level and those declared directly inside top-level messages. An enum
  // nested any deeper is not part of the number.
  int enums;
  // Compared element by element with the file's dependencies, so the order of the import
  // statements matters as well as their names.
  std::vector<std::string> imports;
  // The order matters to the method test, which expects the methods of the first record, then
  // those of the second, and so on. The key test sorts the names and doesn't depend on it.
  std::vector<Stored> stored;
  // Checked by name and for having an HTTP rule; their routes are pinned in a test of their own.
  // They must come after the record methods in the service, in this order.
  std::vector<std::string> extra_methods;  // after the record methods
};

// The order is that of the import statements. "utils/uuid.proto" must stay first, because
// StdWithPose and two rows of Files() copy from begin() + 1 to put other imports right behind it.
// A file with the same imports in another order, such as operate_daily_report.proto, has to list
// them in full.
const std::vector<std::string> kStd = {"utils/uuid.proto",
                                       "google/protobuf/empty.proto",
                                       "options/gorm.proto",
                                       "atlas/query/v1/collection_operators.proto",
                                       "google/api/annotations.proto",
                                       "google/protobuf/timestamp.proto",
                                       "google/protobuf/field_mask.proto"};

// Takes both lists by value and appends to its own copy of the head, so kStd can be passed in
// without being changed.
std::vector<std::string> With(std::vector<std::string> head, std::vector<std::string> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Builds the list for files that import the pose schema second: uuid, pose, the six remaining
// entries of kStd, then the extras. That makes eight names, or nine for operate_poi.proto, whose
// last import is "cloud/map_types.proto".
std::vector<std::string> StdWithPose(std::vector<std::string> extra = {}) {
  std::vector<std::string> imports = {"utils/uuid.proto", "robot/pose.proto"};
  // Skips the first entry of kStd, since uuid.proto is already in the list; copying from begin()
  // would name it twice and fail the import comparison.
  imports = With(imports, std::vector<std::string>(kStd.begin() + 1, kStd.end()));
  return With(imports, extra);
}

// The table behind the looping tests. It is built on the first call, from inside a test, when the
// namespace-scope kStd it copies from has already been initialised. Later calls return the same
// object, so references to its rows stay valid for the whole run.
const std::vector<RecordFile>& Files() {
  // Each row reads: file, package, service, message count, enum count, imports, stored records,
  // extra methods. When the schema gains a message, an enum, an import or a method, the matching
  // value has to change here. The expected names and routes of the record methods then follow from
  // the stored rows through ExpectedMethods.
  static const std::vector<RecordFile> files = {
      {"cloud/operate_zone.proto",
       "manage_task_map",
       "OperateZoneServer",
       43,
       0,
       kStd,
       {{"ZoneInfo", "ZoneInfo", "ById", "zone_info", "Id", 1},
        {"ZoneData", "ZoneData", "ById", "zone_data", "Id", 1},
        {"ZoneVerification", "ZoneVerification", "ById", "zone_verification", "Id", 1},
        {"CompartmentDataController", "CompartmentDataController", "ById", "compartment_data_controller", "Id", 1, true,
         false}},
       {}},
      {"cloud/operate_compartment.proto",
       "manage_task_map",
       "OperateCompartmentServer",
       22,
       2,
       StdWithPose(),
       {{"CompartmentData", "CompartmentData", "ById", "compartment_data", "Id", 1},
        {"TrackData", "TrackData", "ById", "track_data", "Id", 1}},
       {}},
      {"cloud/operate_edit_layout.proto",
       "manage_task_map",
       "OperateEditLayoutServer",
       11,
       3,
       StdWithPose(),
       {{"EditLayouts", "EditLayout", "", "edit_layout", "id", 1}},
       {}},
      {"cloud/operate_poi.proto",
       "manage_task_map",
       "OperatePoiServer",
       11,
       2,
       StdWithPose({"cloud/map_types.proto"}),
       {{"PointOfInterest", "Poi", "", "poi", "id", 1}},
       {}},
      {"cloud/operate_seg.proto",
       "manage_task_map",
       "OperateSegServer",
       22,
       1,
       With({"utils/uuid.proto", "robot/pose.proto", "robot/task_center.proto"},
            std::vector<std::string>(kStd.begin() + 1, kStd.end())),
       {{"Seg", "Seg", "", "seg", "Id", 1}, {"SegPoiRelation", "SegPoiRelation", "", "seg_poi", "Id", 4}},
       {}},
      {"cloud/operate_map.proto",
       "manage_task_map",
       "OperateMapServer",
       22,
       0,
       kStd,
       {{"MapData", "Map", "ById", "map", "Id", 1},
        {"MapZoneRelation", "MapZoneRelation", "ById", "map_zone_relation", "Id", 4}},
       {}},
      {"cloud/operate_sub_task.proto",
       "manage_task_map",
       "OperateSubTaskServer",
       12,
       0,
       With({"utils/uuid.proto", "robot/task_center.proto", "robot/wc_clean_task.proto"},
            std::vector<std::string>(kStd.begin() + 1, kStd.end())),
       {{"SubTask", "SubTask", "ById", "sub_task", "Id", 1}},
       {}},
      {"cloud/operate_updown_sync_task.proto",
       "updown_trans_task",
       "UpDownSyncTaskServer",
       11,
       3,
       With(kStd, {"robot/map_transmission.proto"}),
       {{"UpDownSyncTaskInfo", "UpDownSyncTask", "ById", "updown_sync_task", "Id", 1}},
       {}},
      {"cloud/operate_work_order.proto",
       "manage_task_map",
       "OperateWorkOrderServer",
       11,
       2,
       kStd,
       {{"WorkOrder", "WorkOrder", "ById", "work_order", "Id", 1}},
       {}},
      {"cloud/operate_config_file.proto",
       "manage_task_map",
       "OperateConfigServer",
       51,
       0,
       kStd,
       {{"OperateConfigFile", "Config", "ById", "operate_config", "Id", 1},
        {"ConfigGroup", "ConfigGroup", "ById", "config_group", "Id", 1},
        {"GroupConfigRelation", "GroupConfigRelation", "ById", "group_config_relation", "Id", 4},
        {"RobotGroupRelation", "RobotGroupRelation", "ById", "robot_group_relation", "Id", 4}},
       {"GetConfigsByRobotId", "CheckGroupsConflict"}},
      {"cloud/operate_arm_control.proto",
       "manage_task_map",
       "OperateControlTokenServer",
       11,
       0,
       kStd,
       {{"ControlToken", "ControlToken", "", "control_token", "id", 1}},
       {}},
      {"cloud/operate_alert.proto",
       "manage_task_map",
       "OperateAlertServer",
       22,
       2,
       kStd,
       {{"Alert", "Alert", "", "alert", "Id", 1},
        {"DeviceAlertTime", "DeviceAlertTime", "", "device_alert_time", "Id", 1}},
       {}},
      {"cloud/operate_board_info.proto",
       "manage_task_map",
       "OperateBoardInfoServer",
       22,
       0,
       With(kStd, {"cloud/device_info.proto"}),
       {{"BoardInfo", "BoardInfo", "ById", "board_info", "Id", 1},
        {"DeviceBoardAssociation", "DeviceBoardAssociation", "ById", "device_board_association", "Id", 1}},
       {}},
      {"cloud/operate_calibration_data.proto",
       "manage_task_map",
       "OperateCalibrationServer",
       22,
       1,
       kStd,
       {{"RobotCalibrationInfo", "RobotCalibrationInfo", "ById", "robot_calibration_info", "Id", 1},
        {"OperateCalibrationFile", "CalibrationFile", "ById", "calibration_file", "Id", 1}},
       {}},
      {"cloud/operate_consumable.proto",
       "manage_task_map",
       "OperateConsumableServer",
       22,
       3,
       With(kStd, {"google/protobuf/duration.proto"}),
       {{"ConsumableType", "ConsumableType", "ById", "consumable_type", "id", 1},
        {"DeviceConsumable", "DeviceConsumable", "ById", "device_consumable", "id", 1}},
       {}},
      {"cloud/operate_daily_report.proto",
       "manage_task_map",
       "OperateDailyReportServer",
       24,
       0,
       {"utils/uuid.proto", "options/gorm.proto", "atlas/query/v1/collection_operators.proto",
        "google/api/annotations.proto", "google/protobuf/timestamp.proto", "google/protobuf/field_mask.proto",
        "google/protobuf/empty.proto"},
       {{"DailyReport", "DailyReport", "ById", "daily_report", "id", 1},
        {"RobotDailyReport", "RobotDailyReport", "ById", "robot_daily_report", "id", 1}},
       {}},
      {"cloud/operate_iot_device.proto",
       "manage_task_map",
       "OperateIotDeviceServer",
       11,
       1,
       kStd,
       {{"IotDevice", "IotDevice", "", "iot_device", "id", 1}},
       {}},
      {"cloud/operate_iot_vendor.proto",
       "manage_task_map",
       "OperateIotVendorServer",
       11,
       0,
       With(kStd, {"cloud/operate_iot_device.proto"}),
       {{"IotVendor", "IotVendor", "", "iot_vendor", "id", 1}},
       {}},
      {"cloud/operate_live_token.proto",
       "manage_task_map",
       "OperateLiveTokenServer",
       11,
       1,
       kStd,
       {{"LiveToken", "LiveToken", "", "live_token", "id", 1}},
       {}},
      {"cloud/operate_session.proto",
       "manage_task_map",
       "OperateSessionInfoServer",
       11,
       0,
       With(kStd, {"cloud/session_types.proto"}),
       {{"SessionInfo", "SessionInfo", "ById", "session_info", "Id", 1}},
       {}},
      {"cloud/operate_water_data.proto",
       "manage_task_map",
       "DirtyDetectDataServer",
       11,
       1,
       kStd,
       {{"DirtyDetectData", "DirtyDetectData", "ById", "dirty_detect_data", "Id", 1}},
       {}},
  };
  return files;
}

// Counts the message itself plus everything nested in it, by recursion. GetConfigsByRobotIdResp,
// for example, contributes itself and its nested BindGroup, but not ConfigMapEntry.
int CountRecords(const pb::Descriptor& d) {
  // Protobuf represents a map field as a repeated field of a generated nested message marked
  // map_entry. Nobody wrote that message in the schema, so it adds nothing to the count.
  if (d.options().map_entry()) return 0;
  int n = 1;
  for (int i = 0; i < d.nested_type_count(); ++i) n += CountRecords(*d.nested_type(i));
  return n;
}

// What one service method should look like once a Stored row has been expanded. Request and
// response are full names without a leading dot, the form in which full_name() returns them.
struct Method {
  std::string name, request, response, verb, route;
  // Empty for all but the Delete methods. An option that isn't set also reads as "", so the same
  // comparison serves both cases.
  std::string object_type;
};

// Expands the stored rows into methods in the order the service must declare them: Create, Read,
// Update, Delete, List, record by record. OperateZoneServer has four records, one of them without
// List, so the result holds 5 + 5 + 5 + 4 = 19 methods. The caller pairs this list with the
// service by index, so changing the order of the pushes breaks the match.
std::vector<Method> ExpectedMethods(const RecordFile& f) {
  const std::string pkg = std::string(f.package) + ".";
  std::vector<Method> methods;
  for (const Stored& s : f.stored) {
    // Shared by the methods of one record, with the action as the last path segment: the route
    // word "map" gives "/api/v1/gorm/map/create".
    const std::string base = "/api/v1/gorm/" + s.route + "/";
    methods.push_back(
        {"Create" + s.op, pkg + "Create" + s.op + "Req", pkg + "Create" + s.op + "Resp", "post", base + "create", ""});
    // The suffix goes into the message names as well: ReadMapById takes ReadMapByIdReq and returns
    // ReadMapByIdResp. The path still ends in plain "read".
    const std::string read = "Read" + s.op + s.read;
    methods.push_back({read, pkg + read + "Req", pkg + read + "Resp", "get", base + "read", ""});
    // Leaving out a method shifts the later ones up by one, which is why the flag is applied while
    // the list is built and not when it is compared.
    if (s.update) {
      methods.push_back({"Update" + s.op, pkg + "Update" + s.op + "Req", pkg + "Update" + s.op + "Resp", "post",
                         base + "update", ""});
    }
    // The response is the shared Empty message, which says nothing about the record, so this
    // method must name it in object_type. That is the record's name and not the stem: DeleteMap
    // expects "MapData".
    methods.push_back(
        {"Delete" + s.op, pkg + "Delete" + s.op + "Req", "google.protobuf.Empty", "post", base + "delete", s.record});
    // False for CompartmentDataController, whose expected methods end with Delete. The route table
    // tests check the same gap from the other side, by finding no list path for it.
    if (s.list) {
      methods.push_back(
          {"List" + s.op, pkg + "List" + s.op + "Req", pkg + "List" + s.op + "Resp", "post", base + "list", ""});
    }
  }
  return methods;
}

// Compares the outline of each file with its row: package, syntax, message and enum counts, a
// single service, no extensions and the ordered imports. A count that is off says that something
// was added or removed, not what it was.
TEST(RecordFiles, PackagesImportsAndCounts) {
  for (const RecordFile& f : Files()) {
    SCOPED_TRACE(f.file);
    const pb::FileDescriptor* file = Pool().FindFileByName(f.file);
    // The lookup gives null when the file's generated code isn't linked in or the path is
    // misspelt. The assertion ends the whole test, so the rows after the failing one are not
    // checked in that run.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), f.package);
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    int records = 0;
    // Starts from the enums at file level; the loop then adds those declared inside each top-level
    // message.
    int enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) {
      records += CountRecords(*file->message_type(i));
      enums += file->message_type(i)->enum_type_count();
    }
    EXPECT_EQ(records, f.records);
    EXPECT_EQ(enums, f.enums);
    EXPECT_EQ(file->service_count(), 1);
    EXPECT_EQ(file->extension_count(), 0);
    std::vector<std::string> imports;
    // The descriptor lists dependencies in the order of the import statements, which is what makes
    // a comparison with the ordered list possible.
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, f.imports);
  }
}

// Works in both directions. Each expected record must exist with the stated key, and the set of
// messages marked ormable must equal the expected set, so a newly stored record fails here until
// it gets a row.
TEST(RecordFiles, StoredRecordsAndTheirKeys) {
  for (const RecordFile& f : Files()) {
    SCOPED_TRACE(f.file);
    const pb::FileDescriptor* file = Pool().FindFileByName(f.file);
    ASSERT_NE(file, nullptr);
    std::vector<std::string> stored;
    for (int i = 0; i < file->message_type_count(); ++i) {
      // GetExtension returns the default value for a message without the option, so unmarked
      // requests and responses read as not ormable and need no separate presence check. Just the
      // top-level messages are scanned.
      if (file->message_type(i)->options().GetExtension(gorm::opts).ormable()) {
        stored.push_back(file->message_type(i)->name());
      }
    }
    std::vector<std::string> want;
    for (const Stored& s : f.stored) {
      want.push_back(s.record);
      const pb::Descriptor* record = file->FindMessageTypeByName(s.record);
      ASSERT_NE(record, nullptr) << s.record;
      const pb::FieldDescriptor* id = record->FindFieldByName(s.id_field);
      ASSERT_NE(id, nullptr) << s.record;
      EXPECT_EQ(id->number(), s.id_number) << s.record;
      // Keys are messages of type utils.UUID and not plain strings or bytes; the database type
      // they map to is a column option, pinned further down.
      EXPECT_EQ(id->message_type()->full_name(), "utils.UUID") << s.record;
      EXPECT_TRUE(id->options().GetExtension(gorm::field).tag().primary_key()) << s.record;
    }
    // The schema declares messages in its own order, so both lists are sorted before they are
    // compared. They stay vectors, so a record listed twice in a row would still show up as a
    // difference.
    std::sort(stored.begin(), stored.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stored, want);
  }
}

// Walks the service and the list from ExpectedMethods side by side, then matches what remains
// against the extra methods. Because the pairing is by position, one method inserted in the middle
// reports a mismatch for those behind it too.
TEST(RecordFiles, MethodsRoutesAndDeleteObjectTypes) {
  for (const RecordFile& f : Files()) {
    SCOPED_TRACE(f.file);
    // Services are found by full name, for example "updown_trans_task.UpDownSyncTaskServer". The
    // lookup doesn't involve the file, so the check on file()->name() below ties the service back
    // to the row.
    const pb::ServiceDescriptor* service = Pool().FindServiceByName(std::string(f.package) + "." + f.service);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->file()->name(), f.file);
    EXPECT_TRUE(service->options().GetExtension(gorm::server).autogen());
    const std::vector<Method> want = ExpectedMethods(f);
    // Has to be an assertion that stops the test: the loop indexes want and extra_methods by
    // method number, and equal totals are what keep both indexes in range.
    ASSERT_EQ(static_cast<std::size_t>(service->method_count()), want.size() + f.extra_methods.size());
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* m = service->method(i);
      EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
      // Without the presence check, an extra method lacking a route would pass, since nothing but
      // its name is compared below.
      ASSERT_TRUE(m->options().HasExtension(google::api::http)) << m->name();
      // The record methods come first, so an index past them belongs to the extras.
      // OperateConfigServer has 4 x 5 = 20 record methods; method 20 is compared with
      // extra_methods[0] and method 21 with extra_methods[1].
      if (static_cast<std::size_t>(i) >= want.size()) {
        EXPECT_EQ(m->name(), f.extra_methods[i - want.size()]);
        continue;
      }
      const Method& w = want[i];
      SCOPED_TRACE(w.name);
      EXPECT_EQ(m->name(), w.name);
      EXPECT_EQ(m->input_type()->full_name(), w.request);
      EXPECT_EQ(m->output_type()->full_name(), w.response);
      const auto& rule = m->options().GetExtension(google::api::http);
      // The path in an HTTP rule is a oneof, so get() is empty when the rule is a post and the
      // other way round. Comparing the path through the expected accessor thus checks the HTTP
      // method as well.
      if (w.verb == "get") {
        EXPECT_EQ(rule.get(), w.route);
        EXPECT_EQ(rule.body(), "");
      } else {
        EXPECT_EQ(rule.post(), w.route);
        // The "*" maps the whole request message to the HTTP body. GET rules have no body, so
        // their request fields have to come from the query string.
        EXPECT_EQ(rule.body(), "*");
      }
      // Run for every record method, not just Delete, so an object_type that turns up on a Create
      // or List method fails as well.
      EXPECT_EQ(m->options().GetExtension(gorm::method).object_type(), w.object_type);
    }
  }
}

// Covers what the method test leaves open for the two extra methods: their paths and the shape of
// the data they deal in.
TEST(RecordFiles, ConfigQueriesAreGetRoutesWithTextGroupIds) {
  const auto* service = Pool().FindServiceByName("manage_task_map.OperateConfigServer");
  ASSERT_NE(service, nullptr);
  const auto* by_robot = service->FindMethodByName("GetConfigsByRobotId");
  const auto* conflict = service->FindMethodByName("CheckGroupsConflict");
  ASSERT_NE(by_robot, nullptr);
  ASSERT_NE(conflict, nullptr);
  // The path word here is "config", while the record methods of the same service use
  // "operate_config", "config_group" and the like.
  EXPECT_EQ(by_robot->options().GetExtension(google::api::http).get(), "/api/v1/gorm/config/get_configs_by_robot_id");
  EXPECT_EQ(conflict->options().GetExtension(google::api::http).get(), "/api/v1/gorm/config/check_groups_conflict");

  const auto* resp = Pool().FindMessageTypeByName("manage_task_map.GetConfigsByRobotIdResp");
  ASSERT_NE(resp, nullptr);
  // Asserted because the next lines index both nested types. One of the two is written in the
  // schema, the other is generated for the map field.
  ASSERT_EQ(resp->nested_type_count(), 2);
  EXPECT_EQ(resp->nested_type(0)->name(), "BindGroup");
  // The entry type gets its name from the field: configMap becomes ConfigMapEntry. Renaming the
  // field would change it.
  EXPECT_EQ(resp->nested_type(1)->name(), "ConfigMapEntry");
  EXPECT_TRUE(resp->FindFieldByName("configMap")->is_map());
  EXPECT_EQ(resp->FindFieldByName("configMap")->json_name(), "configMap");
  // The group id travels as text here, whereas the group_id columns of GroupConfigRelation and
  // RobotGroupRelation are declared binary(16).
  EXPECT_EQ(Pool().FindFieldByName("manage_task_map.GroupInfo.GroupId")->type(), pb::FieldDescriptor::TYPE_STRING);
}

// Column options: every tagged field of the stored records, and nothing else tagged.
struct Tag {
  const char* field;  // full name
  // The option's raw text, compared exactly. It may hold more than a type, as in
  // "binary(16);index:idx_map_id", and "" stands for an option that states no type.
  const char* type;
  bool primary_key;
  // False in every row, so the table also pins that no listed column counts up by itself.
  bool auto_increment;
};

// Two passes over the same table. The first checks that each listed field carries exactly the
// stated option; the second goes through the messages of the files and fails on an optioned field
// that isn't listed. Together they catch a changed, a removed and an added option.
TEST(RecordFiles, ColumnOptionsAreExactlyTheStatedOnes) {
  // Sixteen bytes hold a UUID in binary form, and the default lets the database create the key
  // when an insert supplies none. Not all keys use it: BoardInfo and SessionInfo state plain
  // "binary(16)", and ZoneInfo and ZoneVerification state no type.
  constexpr const char* kKey = "binary(16);default:(UUID_TO_BIN(UUID()))";
  // Index names are copied from the schema even where they don't match the field, as with
  // SegPoiRelation.SegId and its idx_task_id. The order of the rows has no effect.
  const Tag tags[] = {
      {"manage_task_map.ZoneInfo.Id", "", true, false},
      {"manage_task_map.ZoneData.Id", kKey, true, false},
      {"manage_task_map.ZoneData.PoiIds", "blob", false, false},
      {"manage_task_map.ZoneData.SegIds", "blob", false, false},
      {"manage_task_map.ZoneData.EditLayoutIds", "blob", false, false},
      {"manage_task_map.ZoneData.SegSets", "blob", false, false},
      {"manage_task_map.ZoneData.CompartmentMapIds", "blob", false, false},
      {"manage_task_map.ZoneVerification.Id", "", true, false},
      {"manage_task_map.CompartmentDataController.Id", kKey, true, false},
      {"manage_task_map.CompartmentDataController.CompartmentMapIds", "blob", false, false},
      {"manage_task_map.CompartmentData.Id", kKey, true, false},
      {"manage_task_map.TrackData.Id", kKey, true, false},
      {"manage_task_map.EditLayouts.id", kKey, true, false},
      {"manage_task_map.EditLayouts.start_point", "tinyblob", false, false},
      {"manage_task_map.EditLayouts.end_point", "tinyblob", false, false},
      {"manage_task_map.EditLayouts.rectangle", "blob", false, false},
      {"manage_task_map.EditLayouts.points", "blob", false, false},
      {"manage_task_map.PointOfInterest.id", kKey, true, false},
      {"manage_task_map.PointOfInterest.start_point", "tinyblob", false, false},
      {"manage_task_map.PointOfInterest.end_point", "tinyblob", false, false},
      {"manage_task_map.PointOfInterest.rectangle", "blob", false, false},
      {"manage_task_map.PointOfInterest.wait_lift_point", "blob", false, false},
      {"manage_task_map.PointOfInterest.take_lift_point", "blob", false, false},
      {"manage_task_map.Seg.Id", kKey, true, false},
      {"manage_task_map.Seg.Rectangle", "blob", false, false},
      {"manage_task_map.Seg.HistoryCompartmentMapId", "blob", false, false},
      {"manage_task_map.SegPoiRelation.SegId", "binary(16);index:idx_task_id", false, false},
      {"manage_task_map.SegPoiRelation.PoiId", "binary(16);index:idx_sub_task_id", false, false},
      {"manage_task_map.SegPoiRelation.Id", kKey, true, false},
      {"manage_task_map.MapData.Id", kKey, true, false},
      {"manage_task_map.MapZoneRelation.map_id", "binary(16);index:idx_map_id", false, false},
      {"manage_task_map.MapZoneRelation.zone_id", "binary(16);index:idx_zone_id", false, false},
      {"manage_task_map.MapZoneRelation.Id", kKey, true, false},
      {"manage_task_map.SubTask.Id", kKey, true, false},
      {"manage_task_map.SubTask.toilet_work_list", "blob", false, false},
      {"updown_trans_task.UpDownSyncTaskInfo.Id", kKey, true, false},
      {"manage_task_map.WorkOrder.Id", kKey, true, false},
      {"manage_task_map.WorkOrder.Materials", "blob", false, false},
      {"manage_task_map.OperateConfigFile.Id", kKey, true, false},
      {"manage_task_map.ConfigGroup.Id", kKey, true, false},
      {"manage_task_map.GroupConfigRelation.config_id", "binary(16);index:idx_config_id", false, false},
      {"manage_task_map.GroupConfigRelation.group_id", "binary(16);index:idx_group_id", false, false},
      {"manage_task_map.GroupConfigRelation.Id", kKey, true, false},
      {"manage_task_map.RobotGroupRelation.robot_id", "binary(16);index:idx_robot_id", false, false},
      {"manage_task_map.RobotGroupRelation.group_id", "binary(16);index:idx_group_id", false, false},
      {"manage_task_map.RobotGroupRelation.Id", kKey, true, false},
      {"manage_task_map.ControlToken.id", kKey, true, false},
      {"manage_task_map.Alert.Id", kKey, true, false},
      {"manage_task_map.DeviceAlertTime.Id", kKey, true, false},
      {"manage_task_map.BoardInfo.Id", "binary(16)", true, false},
      {"manage_task_map.DeviceBoardAssociation.Id", kKey, true, false},
      {"manage_task_map.RobotCalibrationInfo.Id", kKey, true, false},
      {"manage_task_map.RobotCalibrationInfo.Files", "blob", false, false},
      {"manage_task_map.OperateCalibrationFile.Id", kKey, true, false},
      {"manage_task_map.ConsumableType.id", kKey, true, false},
      {"manage_task_map.DeviceConsumable.id", kKey, true, false},
      {"manage_task_map.DailyReport.id", kKey, true, false},
      {"manage_task_map.DailyReport.sub_task_maps", "blob", false, false},
      {"manage_task_map.RobotDailyReport.id", kKey, true, false},
      {"manage_task_map.IotDevice.id", kKey, true, false},
      {"manage_task_map.IotVendor.id", kKey, true, false},
      {"manage_task_map.IotVendor.vendor_conf", "text", false, false},
      {"manage_task_map.LiveToken.id", kKey, true, false},
      {"manage_task_map.SessionInfo.Id", "binary(16)", true, false},
      {"manage_task_map.DirtyDetectData.Id", kKey, true, false},
  };
  // Filled by the first pass and read by the second, so the loops can't be swapped.
  std::set<std::string> listed;
  for (const Tag& t : tags) {
    SCOPED_TRACE(t.field);
    listed.insert(t.field);
    const pb::FieldDescriptor* f = Pool().FindFieldByName(t.field);
    ASSERT_NE(f, nullptr);
    // Reading an absent option yields an empty type and false flags, so presence is asserted
    // before the values are compared.
    ASSERT_TRUE(f->options().HasExtension(gorm::field));
    const auto& tag = f->options().GetExtension(gorm::field).tag();
    EXPECT_EQ(tag.type(), t.type);
    EXPECT_EQ(tag.primary_key(), t.primary_key);
    EXPECT_EQ(tag.auto_increment(), t.auto_increment);
  }
  // Covers all top-level messages of each file, requests and responses included, since a column
  // option there would be just as unexpected as on a stored record.
  for (const RecordFile& rf : Files()) {
    const pb::FileDescriptor* file = Pool().FindFileByName(rf.file);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* m = file->message_type(i);
      for (int j = 0; j < m->field_count(); ++j) {
        // Looks at presence alone. A field whose option is present but empty still needs a row in
        // the table.
        if (m->field(j)->options().HasExtension(gorm::field)) {
          EXPECT_TRUE(listed.count(m->field(j)->full_name())) << m->field(j)->full_name() << " has a column option";
        }
      }
    }
  }
}

// Names and numbers the schema spells irregularly, kept as they are.
TEST(RecordFiles, IrregularNamesAndNumbersAreKept) {
  struct Field {
    const char* name;
    int number;
    // The JSON name is derived by dropping each underscore and raising the letter after it:
    // update_at becomes updateAt, and map_pbstream_md5 becomes mapPbstreamMd5. The first letter is
    // left alone, so Creater and ZoneID come out unchanged.
    const char* json;
  };
  // Field numbers identify the data on the wire and the names show up in JSON, so correcting a
  // spelling such as Creater or renumbering a field would break existing clients or stored
  // messages.
  const Field fields[] = {
      {"manage_task_map.WorkOrder.Creater", 4, "Creater"},
      {"manage_task_map.WorkOrder.name", 12, "name"},
      {"updown_trans_task.UpDownSyncTaskInfo.update_at", 8, "updateAt"},
      {"updown_trans_task.UpDownSyncTaskInfo.robot_id", 5, "robotId"},
      {"manage_task_map.CompartmentData.track_id", 7, "trackId"},
      {"manage_task_map.CompartmentData.MapSourceFileAddr", 4, "MapSourceFileAddr"},
      {"manage_task_map.SubTask.ZoneID", 4, "ZoneID"},
      {"manage_task_map.SubTask.work_list", 12, "workList"},
      {"manage_task_map.Seg.HAICLevel", 5, "HAICLevel"},
      {"manage_task_map.ZoneInfo.PBStreamAddr", 5, "PBStreamAddr"},
      {"manage_task_map.ZoneVerification.map_pbstream_md5", 5, "mapPbstreamMd5"},
      {"manage_task_map.ListDeviceBoardAssociationReqFilter.deviceId", 2, "deviceId"},
      {"manage_task_map.ListZoneDataReqFilter.ZoneNativeId", 4, "ZoneNativeId"},
      {"manage_task_map.ListMapZoneRelationReqFilter.ZoneId", 1, "ZoneId"},
      {"manage_task_map.ListSegPoiRelationReqFilter.IsDeleted", 3, "IsDeleted"},
      {"manage_task_map.UpdateZoneInfoReq.gerogeri_gegege", 2, "gerogeriGegege"},
  };
  for (const Field& want : fields) {
    const pb::FieldDescriptor* f = Pool().FindFieldByName(want.name);
    ASSERT_NE(f, nullptr) << want.name;
    EXPECT_EQ(f->number(), want.number) << want.name;
    EXPECT_EQ(f->json_name(), want.json) << want.name;
  }
  // Number 3 is a gap in this message. The check fails if a field is ever given that number.
  EXPECT_EQ(Pool().FindMessageTypeByName("manage_task_map.CompartmentData")->FindFieldByNumber(3), nullptr);
  // Repeated numeric fields are packed by default in proto3; setting packed to false on this one
  // would change how it is encoded.
  EXPECT_TRUE(Pool().FindFieldByName("manage_task_map.SubTask.work_list")->is_packed());

  struct Value {
    const char* enum_name;
    const char* value;
    int number;
    int count;  // values the enum declares
  };
  // Takes one value from each enum. The count guards the rest: a value added to PoiType leaves
  // urinalGroundTeachPoint at 11, but the enum no longer has 12 values.
  const Value values[] = {
      {"manage_task_map.MapPipelineStatus", "MAP_PIPELINE_COMPELETE", 8, 10},
      {"manage_task_map.ToiletStatus", "ALL_CLOSE", 2, 3},
      {"manage_task_map.SegType", "unknow", 0, 4},
      {"manage_task_map.EditLayoutType", "narrowCorridor", 5, 7},
      {"manage_task_map.EditLayoutDescType", "virtualWall", 2, 3},
      {"manage_task_map.EditLayoutRelationType", "EditLayoutRelationTypeIotConf", 1, 2},
      {"manage_task_map.PoiType", "urinalGroundTeachPoint", 11, 12},
      {"manage_task_map.PoiDescType", "virtual_wall", 1, 2},
      {"updown_trans_task.ListUpDownSyncTaskCondition", "LIST_UP_DOWN_SYNC_BY_RELATED_CONTROLLER_ID", 3, 4},
      {"updown_trans_task.SyncStatus", "SUCCESS", 3, 4},
      {"manage_task_map.WorkOrderType", "WorkOrderTypeSuggestion", 3, 4},
      {"manage_task_map.WorkOrderStatus", "WorkOrderStatusDone", 2, 3},
      {"manage_task_map.AlertLevel", "CUSTOMER", 3, 4},
      {"manage_task_map.ExceptionLevel", "P3", 3, 4},
      {"manage_task_map.BoardType", "orin", 1, 2},
      {"manage_task_map.ConsumType", "squeegee", 5, 6},
      {"manage_task_map.DeviceType", "dvt3", 6, 7},
      {"manage_task_map.ConsumableState", "replaced", 3, 4},
  };
  for (const Value& want : values) {
    const pb::EnumDescriptor* e = Pool().FindEnumTypeByName(want.enum_name);
    ASSERT_NE(e, nullptr) << want.enum_name;
    const pb::EnumValueDescriptor* v = e->FindValueByName(want.value);
    ASSERT_NE(v, nullptr) << want.value;
    EXPECT_EQ(v->number(), want.number) << want.value;
    EXPECT_EQ(e->value_count(), want.count) << want.enum_name;
  }
}

// The query operators that read and list requests carry.
TEST(QueryOperators, RecordsEnumsAndGroups) {
  const pb::FileDescriptor* file = Pool().FindFileByName("atlas/query/v1/collection_operators.proto");
  ASSERT_NE(file, nullptr);
  // The package doesn't follow the directory, so lookups by full name start with "infoblox.api"
  // although the import path starts with "atlas".
  EXPECT_EQ(file->package(), "infoblox.api");
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "protoc-gen-openapiv2/options/annotations.proto");
  // No enum at file level, so the total of 8 below comes from enums inside the messages, one for
  // each row of enum_facts.
  EXPECT_EQ(file->enum_type_count(), 0);

  std::vector<std::string> records;
  int map_entries = 0;
  int enums = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* m = file->message_type(i);
    records.push_back(m->name());
    enums += m->enum_type_count();
    // map_entry() is a bool and adds 0 or 1, so the sum is the number of map fields in the
    // top-level messages.
    for (int j = 0; j < m->nested_type_count(); ++j) map_entries += m->nested_type(j)->options().map_entry();
  }
  EXPECT_EQ(records,
            (std::vector<std::string>{"SortCriteria", "Sorting", "FieldSelection", "Field", "Filtering",
                                      "LogicalOperator", "NormalCondition", "StringCondition", "NumberCondition",
                                      "NullCondition", "NormalArrayCondition", "StringArrayCondition",
                                      "NumberArrayCondition", "Pagination", "PageInfo", "Searching"}));
  EXPECT_EQ(map_entries, 2);
  EXPECT_EQ(enums, 8);

  // Each oneof member in declaration order with its number: the left and right groups
  // interleave their numbers.
  struct Group {
    const char* oneof;  // full name
    std::vector<std::pair<std::string, int>> members;
  };
  // The right-hand group took 5 to 8 before the array and normal conditions were numbered, so each
  // side is split: left holds 1-4, 11, 12, 15 and 17, right holds 5-8, 13, 14, 16 and 18.
  const Group groups[] = {
      {"infoblox.api.Filtering.root",
       {{"operator", 1},
        {"string_condition", 2},
        {"number_condition", 3},
        {"null_condition", 4},
        {"string_array_condition", 5},
        {"number_array_condition", 6},
        {"normal_condition", 7},
        {"normal_array_condition", 8}}},
      {"infoblox.api.LogicalOperator.left",
       {{"left_operator", 1},
        {"left_string_condition", 2},
        {"left_number_condition", 3},
        {"left_null_condition", 4},
        {"left_string_array_condition", 11},
        {"left_number_array_condition", 12},
        {"left_normal_condition", 15},
        {"left_normal_array_condition", 17}}},
      {"infoblox.api.LogicalOperator.right",
       {{"right_operator", 5},
        {"right_string_condition", 6},
        {"right_number_condition", 7},
        {"right_null_condition", 8},
        {"right_string_array_condition", 13},
        {"right_number_array_condition", 14},
        {"right_normal_condition", 16},
        {"right_normal_array_condition", 18}}},
  };
  for (const Group& g : groups) {
    const pb::OneofDescriptor* oneof = Pool().FindOneofByName(g.oneof);
    ASSERT_NE(oneof, nullptr) << g.oneof;
    std::vector<std::pair<std::string, int>> members;
    // Name and number are compared as pairs in declaration order, so swapping two numbers fails
    // even though the same names and numbers are still present.
    for (int i = 0; i < oneof->field_count(); ++i)
      members.emplace_back(oneof->field(i)->name(), oneof->field(i)->number());
    EXPECT_EQ(members, g.members) << g.oneof;
  }
  const auto* op = Pool().FindMessageTypeByName("infoblox.api.LogicalOperator");
  // With 9 and 10 here, the message uses each number from 1 to 18 once, so a new member of either
  // group has to start at 19.
  EXPECT_EQ(op->FindFieldByName("type")->number(), 9);
  EXPECT_EQ(op->FindFieldByName("is_negative")->number(), 10);
  EXPECT_EQ(op->FindFieldByName("is_negative")->json_name(), "isNegative");
  EXPECT_EQ(Pool().FindFieldByName("infoblox.api.NullCondition.is_negative")->number(), 2);
  EXPECT_TRUE(Pool().FindFieldByName("infoblox.api.NumberArrayCondition.values")->is_packed());
  EXPECT_EQ(Pool().FindFieldByName("infoblox.api.Pagination.page_token")->json_name(), "pageToken");

  struct EnumFacts {
    const char* name;
    std::vector<std::string> values;  // numbered from 0
  };
  // Shared by the string and normal conditions. The number condition has no MATCH, so its numbers
  // differ: GT is 2 in this list but 1 there, and a value can't be carried from one enum to the
  // other by number.
  const std::vector<std::string> kText = {"EQ", "MATCH", "GT", "GE", "LT", "LE", "IEQ"};
  const EnumFacts enum_facts[] = {
      {"infoblox.api.SortCriteria.Order", {"ASC", "DESC"}},
      {"infoblox.api.LogicalOperator.Type", {"AND", "OR"}},
      {"infoblox.api.StringCondition.Type", kText},
      {"infoblox.api.NormalCondition.Type", kText},
      {"infoblox.api.NumberCondition.Type", {"EQ", "GT", "GE", "LT", "LE"}},
      {"infoblox.api.StringArrayCondition.Type", {"IN"}},
      {"infoblox.api.NormalArrayCondition.Type", {"IN"}},
      {"infoblox.api.NumberArrayCondition.Type", {"IN"}},
  };
  for (const EnumFacts& e : enum_facts) {
    const pb::EnumDescriptor* d = Pool().FindEnumTypeByName(e.name);
    ASSERT_NE(d, nullptr) << e.name;
    std::vector<std::string> values;
    for (int i = 0; i < d->value_count(); ++i) {
      // The list holds names alone, so this check is what turns a position into a number. IEQ,
      // seventh in kText, must be 6.
      EXPECT_EQ(d->value(i)->number(), i) << e.name;
      values.push_back(d->value(i)->name());
    }
    EXPECT_EQ(values, e.values) << e.name;
  }
}

// The descriptions are plain strings in the message options, compared exactly.
TEST(QueryOperators, OpenApiDescriptions) {
  namespace openapi = grpc::gateway::protoc_gen_openapiv2::options;
  const std::pair<const char*, const char*> described[] = {
      {"infoblox.api.Sorting", "atlas.api.sorting"},     {"infoblox.api.FieldSelection", "atlas.api.field_selection"},
      {"infoblox.api.Filtering", "atlas.api.filtering"}, {"infoblox.api.Pagination", "atlas.api.paging"},
      {"infoblox.api.Searching", "atlas.api.search_by"}, {"infoblox.api.PageInfo", ""},
  };
  for (const auto& [record, description] : described) {
    const auto* m = Pool().FindMessageTypeByName(record);
    ASSERT_NE(m, nullptr) << record;
    // A message without the option gives the default schema with an empty description, which is
    // how the PageInfo row is met whether or not the option is there.
    const auto& schema = m->options().GetExtension(openapi::openapiv2_schema);
    EXPECT_EQ(schema.json_schema().description(), description) << record;
  }
}

}  // namespace
}  // namespace tarn::registry
