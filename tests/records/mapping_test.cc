// The row model: names, tables, member order, and conversions in memory.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "options/gorm.pb.h"
#include "records/fill.h"
#include "records/naming.h"
#include "records/rows.h"

namespace tarn::records {
namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;

// The two naming steps are checked separately: schema field to member, then member to column. The
// second step loses information, since SegId and SegID both give seg_id, so two members differing
// only in that way would share a column name.
TEST(Naming, MembersAndColumns) {
  // Only the first letter and the letter after an underscore are raised, and capitals already
  // present stay. So serverId becomes ServerId, HAICLevel is unchanged, and in s3_key the digit
  // stays inside its word, giving S3Key.
  const std::pair<const char*, const char*> members[] = {
      {"iot_vendor_id", "IotVendorId"},
      {"serverId", "ServerId"},
      {"start_point", "StartPoint"},
      {"desc_type", "DescType"},
      {"CreatedAt", "CreatedAt"},
      {"HAICLevel", "HAICLevel"},
      {"s3_key", "S3Key"},
      {"id", "Id"},
      {"map_pbstream_md5", "MapPbstreamMd5"},
  };
  for (const auto& [field, member] : members) EXPECT_EQ(MemberName(field), member) << field;

  // A run of capitals is one word, but its last capital starts the next word when lower-case
  // letters follow: PBStreamAddr splits as PB, Stream, Addr. A digit opens no word, so S3Key gives
  // s3_key. UUIDs is the special case: the run rule alone would split it as uui_ds.
  const std::pair<const char*, const char*> columns[] = {
      {"Id", "id"},
      {"SegId", "seg_id"},
      {"ZoneID", "zone_id"},
      {"SegID", "seg_id"},
      {"CurSubTask", "cur_sub_task"},
      {"HAICLevel", "haic_level"},
      {"DisinfectantMgL", "disinfectant_mg_l"},
      {"PBStreamAddr", "pb_stream_addr"},
      {"S3Key", "s3_key"},
      {"S3Bucket", "s3_bucket"},
      {"IotVendorId", "iot_vendor_id"},
      {"DeletedAt", "deleted_at"},
      {"MapPbstreamMd5", "map_pbstream_md5"},
      {"UsemapPgmMd5", "usemap_pgm_md5"},
      {"HTTPServer", "http_server"},
      {"UUIDs", "uuids"},
  };
  for (const auto& [member, column] : columns) EXPECT_EQ(ColumnName(member), column) << member;
}

// Every stored record of the schema, its table name as each record chapter states it.
TEST(Mapping, EveryStoredRecordHasItsTable) {
  // Keys are full protobuf names, package included, because one record lives outside
  // manage_task_map. The plural is not always a plain added s: names ending in Data stay as they
  // are, and EditLayouts is already plural. A newly stored record needs an entry here, or the loop
  // below stops at it.
  const std::map<std::string, std::string> tables = {
      {"manage_task_map.ZoneInfo", "zone_infos"},
      {"manage_task_map.ZoneData", "zone_data"},
      {"manage_task_map.ZoneVerification", "zone_verifications"},
      {"manage_task_map.CompartmentDataController", "compartment_data_controllers"},
      {"manage_task_map.CompartmentData", "compartment_data"},
      {"manage_task_map.TrackData", "track_data"},
      {"manage_task_map.EditLayouts", "edit_layouts"},
      {"manage_task_map.RobotLocation", "robot_locations"},
      {"manage_task_map.PointOfInterest", "point_of_interests"},
      {"manage_task_map.Seg", "segs"},
      {"manage_task_map.SegPoiRelation", "seg_poi_relations"},
      {"manage_task_map.MapData", "map_data"},
      {"manage_task_map.MapZoneRelation", "map_zone_relations"},
      {"manage_task_map.Task", "tasks"},
      {"manage_task_map.SubTaskRelation", "sub_task_relations"},
      {"manage_task_map.SubTask", "sub_tasks"},
      {"manage_task_map.TaskReport", "task_reports"},
      {"manage_task_map.SubTaskReport", "sub_task_reports"},
      {"manage_task_map.SubTaskTrace", "sub_task_traces"},
      {"manage_task_map.TaskSchedule", "task_schedules"},
      {"updown_trans_task.UpDownSyncTaskInfo", "up_down_sync_task_infos"},
      {"manage_task_map.WorkOrder", "work_orders"},
      {"manage_task_map.OperateConfigFile", "operate_config_files"},
      {"manage_task_map.ConfigGroup", "config_groups"},
      {"manage_task_map.GroupConfigRelation", "group_config_relations"},
      {"manage_task_map.RobotGroupRelation", "robot_group_relations"},
      {"manage_task_map.ControlToken", "control_tokens"},
      {"manage_task_map.Alert", "alerts"},
      {"manage_task_map.DeviceAlertTime", "device_alert_times"},
      {"manage_task_map.BoardInfo", "board_infos"},
      {"manage_task_map.DeviceBoardAssociation", "device_board_associations"},
      {"manage_task_map.RobotCalibrationInfo", "robot_calibration_infos"},
      {"manage_task_map.OperateCalibrationFile", "operate_calibration_files"},
      {"manage_task_map.ConsumableType", "consumable_types"},
      {"manage_task_map.DeviceConsumable", "device_consumables"},
      {"manage_task_map.DailyReport", "daily_reports"},
      {"manage_task_map.RobotDailyReport", "robot_daily_reports"},
      {"manage_task_map.DiagEventInfo", "diag_event_infos"},
      {"manage_task_map.LastDiagEventTime", "last_diag_event_times"},
      {"manage_task_map.IotDevice", "iot_devices"},
      {"manage_task_map.IotVendor", "iot_vendors"},
      {"manage_task_map.LiveToken", "live_tokens"},
      {"manage_task_map.SessionInfo", "session_infos"},
      {"manage_task_map.DirtyDetectData", "dirty_detect_data"},
  };
  // Collects the names seen in this direction, mapping to table, so that the second loop can check
  // the other direction, table to mapping.
  std::set<std::string> mapped;
  for (const Mapping& m : Mappings()) {
    const std::string& record = m.descriptor->full_name();
    mapped.insert(record);
    // The descriptor comes from the schema and the table description from the row type, so this
    // catches a mapping that pairs one record with another's row.
    EXPECT_EQ(m.table->record, record);
    // This must be an ASSERT: tables.at() on the next line would throw for a record that is not
    // listed.
    ASSERT_TRUE(tables.count(record)) << record << " is stored but not expected";
    EXPECT_EQ(m.table->name, tables.at(record)) << record;
    EXPECT_TRUE(m.descriptor->options().GetExtension(gorm::opts).ormable()) << record;
    // Each primary_key flag adds 0 or 1, so the sum rejects both a table without a key and one
    // with a composite key.
    int keys = 0;
    for (const Column& c : m.table->columns) keys += c.primary_key;
    EXPECT_EQ(keys, 1) << record;
  }
  // Records of files not in the schema yet have no mapping to check.
  for (const auto& [record, table] : tables) {
    // The generated pool knows only message types linked into this binary, and returns null for
    // the rest. A listed record is therefore required to have a mapping only once its schema file
    // is built in.
    if (pb::DescriptorPool::generated_pool()->FindMessageTypeByName(record) != nullptr) {
      EXPECT_TRUE(mapped.count(record)) << record << " has no mapping";
    }
  }
  // Guards against passing on nothing: with no mappings and no linked types, both loops above
  // would check nothing. The table lists 44 records, so the floor leaves room for five that are
  // not in the schema yet.
  EXPECT_GE(Mappings().size(), 39u);
}

// Keeps the order of the described columns, without sorting, so the comparisons below test the
// order as well as the names.
std::vector<std::string> Members(const Table& t) {
  std::vector<std::string> out;
  for (const Column& c : t.columns) out.push_back(c.member);
  return out;
}

TEST(Mapping, MembersInByteOrderAsTheRecordChaptersList) {
  using V = std::vector<std::string>;
  // Whole lists are compared, so a member added, dropped, renamed or moved fails here.
  EXPECT_EQ(Members(ZoneInfoORM::Describe()),
            (V{"Building", "CreatedAt", "CustomerId", "DeletedAt", "Floor", "FreeThresh", "Id", "ImportPkg",
               "InuseAddr", "MapYamlAddr", "Name", "OccupiedThresh", "Origin", "OriginalAddr", "PBStreamAddr",
               "PcdFileAddr", "Resolution", "Rotation", "Thumbnail"}));
  EXPECT_EQ(Members(ZoneVerificationORM::Describe()),
            (V{"Id", "MapPbstreamMd5", "PcdFileMd5", "SourceDeviceId", "SourceHostname", "SourceZoneFilePath",
               "UsemapPgmMd5", "ZoneDataId"}));
  EXPECT_EQ(Members(EditLayoutsORM::Describe()),
            (V{"CreatedAt", "DeletedAt", "DescType", "EndPoint", "Id", "Name", "Order", "Points", "Radius", "Rectangle",
               "RelationId", "RelationType", "StartPoint", "Type"}));
  // Byte order puts capitals before lower-case letters: HAICLevel precedes HistoryCompartmentMapId
  // because 'A' (65) is below 'i' (105).
  EXPECT_EQ(Members(SegORM::Describe()),
            (V{"CompartmentMapId", "CreatedAt", "DeletedAt", "DisinfectantMgL", "HAICLevel", "HistoryCompartmentMapId",
               "Id", "Name", "Rectangle", "SegType"}));
  // SegID and ZoneID keep their capitals beside SegSetId. Of the two work lists only
  // ToiletWorkList is a member; the record's work_list has no place in the row.
  EXPECT_EQ(Members(SubTaskORM::Describe()),
            (V{"CompartmentId", "CreatedAt", "Desc", "Id", "NextVersion", "SegID", "SegSetId", "StaySeconds",
               "ToiletWorkList", "Type", "WcCleanSubTaskType", "ZoneID"}));
  EXPECT_EQ(Members(RobotLocationORM::Describe()), (V{"CreatedAt", "CurSubTask", "CurTask", "CurZone", "Dir", "Id",
                                                      "LocationScore", "Position", "TaskProgress", "UpdatedAt"}));
  EXPECT_EQ(Members(TaskScheduleORM::Describe()),
            (V{"CreatedAt", "CronInterval", "CronTime", "CustomerId", "CycleTimes", "Id", "IsDisabled", "Name",
               "NextVersion", "RobotId", "RunDura", "RunType", "ScheduleType", "TaskId"}));
  // The last member is UpdateAt, not UpdatedAt as in RobotLocation and WorkOrder, and by the
  // naming rule its column is update_at.
  EXPECT_EQ(Members(UpDownSyncTaskInfoORM::Describe()),
            (V{"ErrorMsg", "Id", "RelatedChassisMapId", "RelatedControllerId", "ResourceId", "RobotId", "SyncStatus",
               "SyncType", "TransType", "UpdateAt"}));
  EXPECT_EQ(Members(WorkOrderORM::Describe()),
            (V{"CreatedAt", "Creater", "CustomerId", "Desc", "DeviceId", "Id", "Materials", "Name", "Phone",
               "Principal", "Status", "Type", "UpdatedAt"}));
  EXPECT_EQ(Members(DiagEventInfoORM::Describe()),
            (V{"CreateTime", "CustomerId", "DeviceId", "DeviceName", "EventDesc", "EventId", "EventInfluence",
               "FailureType", "Id", "Level", "Model", "OccurTime", "RecoverTime", "Status"}));
  EXPECT_EQ(SegPoiRelationORM::Describe().Key().member, "Id");
  EXPECT_EQ(SubTaskTraceORM::Describe().Key().kind, ColumnKind::kInt64);
  EXPECT_TRUE(SubTaskTraceORM::Describe().Key().auto_increment);
  EXPECT_EQ(ZoneDataORM::kTableName, "zone_data");
}

// Every record, fully populated, survives record -> row -> values -> row -> record, but for
// the repeated scalar that is never stored.
TEST(Mapping, EveryRecordRoundTripsInMemory) {
  // A failed ASSERT in this loop leaves the whole test, so later records go unchecked in that run.
  // The trace names the record that was being converted.
  for (const Mapping& m : Mappings()) {
    SCOPED_TRACE(m.descriptor->full_name());
    // The factory keeps the prototype; New() returns a separate message that the caller owns,
    // hence the unique_ptr.
    std::unique_ptr<pb::Message> in(pb::MessageFactory::generated_factory()->GetPrototype(m.descriptor)->New());
    testutil::Fill(in.get(), 3);
    auto values = m.to_values(*in);
    ASSERT_TRUE(values.ok()) << values.error.message();
    std::unique_ptr<pb::Message> out(in->New());
    Error err = m.from_values(values.value, out.get());
    ASSERT_TRUE(err.ok()) << err.message();
    // Cleared on the input side because the row never held it; otherwise the comparison would fail
    // for a record with a work_list. Records without such a field skip this.
    if (const auto* f = m.descriptor->FindFieldByName("work_list")) in->GetReflection()->ClearField(in.get(), f);
    // Equals also compares presence, so a nested message that was set but comes back unset counts
    // as a difference, even when it is empty.
    EXPECT_TRUE(MessageDifferencer::Equals(*in, *out)) << in->ShortDebugString() << "\n" << out->ShortDebugString();
  }
}

// An all-absent record reads back with zero identifiers present, times absent and nested
// records present but empty.
TEST(Mapping, AbsentFieldsReadBackAsTheRowRulesSay) {
  for (const Mapping& m : Mappings()) {
    SCOPED_TRACE(m.descriptor->full_name());
    std::unique_ptr<pb::Message> in(pb::MessageFactory::generated_factory()->GetPrototype(m.descriptor)->New());
    auto values = m.to_values(*in);
    ASSERT_TRUE(values.ok()) << values.error.message();
    std::unique_ptr<pb::Message> out(in->New());
    ASSERT_TRUE(m.from_values(values.value, out.get()).ok());
    const pb::Reflection* r = out->GetReflection();
    for (int i = 0; i < m.descriptor->field_count(); ++i) {
      const pb::FieldDescriptor* f = m.descriptor->field(i);
      // Repeated fields must be skipped before the checks below, as reflection's HasField may not
      // be called on them. Scalar fields are not examined here.
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) continue;
      const std::string& type = f->message_type()->full_name();
      if (type == "google.protobuf.Timestamp" || type == "google.protobuf.Duration") {
        EXPECT_FALSE(r->HasField(*out, f)) << f->name();
      } else if (type == "utils.UUID") {
        ASSERT_TRUE(r->HasField(*out, f)) << f->name();
        // An identifier that was never set comes back as 16 zero bytes, so its presence after a
        // read does not show that one was given. The cast holds because the generated factory
        // built the message, making its nested messages the generated classes.
        EXPECT_EQ(static_cast<const utils::UUID&>(r->GetMessage(*out, f)).uuid(), std::string(16, '\0'));
      } else {
        ASSERT_TRUE(r->HasField(*out, f)) << f->name();
        // A serialized size of zero means that no field inside the nested message is set.
        EXPECT_EQ(r->GetMessage(*out, f).ByteSizeLong(), 0u) << f->name();
      }
    }
  }
}

// Builds an identifier of n equal bytes. 16 is the accepted length and other values serve as bad
// input; the non-zero fill keeps it distinct from the zeros that stand for an absent identifier.
utils::UUID Id(std::size_t n, char fill = 1) {
  utils::UUID id;
  id.set_uuid(std::string(n, fill));
  return id;
}

TEST(Conversion, EdgeCases) {
  {  // a wrong-length identifier stops the conversion there: fields before it are set
    manage_task_map::WorkOrder w;
    *w.mutable_id() = Id(16);
    w.set_type(manage_task_map::WorkOrderTypeRepair);
    w.set_desc("leak");
    *w.mutable_creater() = Id(15);
    w.set_phone("123");
    auto row = ToORM(w);
    // The row is partly filled even on failure, so callers must check the error before using the
    // value. Type and Desc were copied before creater was reached, while Phone comes later and
    // stays empty although the record has "123".
    EXPECT_EQ(row.error.message(), "invalid UUID (got 15 bytes)");
    EXPECT_EQ(row.value.Type, 1);
    EXPECT_EQ(row.value.Desc, "leak");
    EXPECT_EQ(row.value.Phone, "");
  }
  {  // field order decides which of two bad identifiers is reported
    // The message gives only the length, not the field, so the two lengths differ to show which
    // identifier was reported: 15 means device_id was converted first.
    manage_task_map::DeviceConsumable c;
    *c.mutable_device_id() = Id(15);
    *c.mutable_consumable_type_id() = Id(17);
    EXPECT_EQ(ToORM(c).error.message(), "invalid UUID (got 15 bytes)");
  }
  {  // durations: signs, zero versus absent, saturation
    manage_task_map::ConsumableType t;
    t.mutable_life()->set_seconds(-1);
    t.mutable_life()->set_nanos(-500000000);
    auto row = ToORM(t);
    ASSERT_TRUE(row.ok());
    // Life is a count of nanoseconds: -1 s is -1000000000, and the nanos part, which carries the
    // same sign, adds -500000000. Going back, division truncates toward zero, so both parts are
    // negative again.
    EXPECT_EQ(row.value.Life, -1500000000);
    auto back = ToPB(row.value);
    EXPECT_EQ(back.value.life().seconds(), -1);
    EXPECT_EQ(back.value.life().nanos(), -500000000);

    t.mutable_life()->set_seconds(10000000000);
    t.mutable_life()->set_nanos(0);
    // 10000000000 s would be 10^19 ns, above the int64 maximum of about 9.22 * 10^18. The result
    // is clamped to the nearest limit without an error, and likewise below zero.
    EXPECT_EQ(ToORM(t).value.Life, INT64_MAX);
    t.mutable_life()->set_seconds(-10000000000);
    EXPECT_EQ(ToORM(t).value.Life, INT64_MIN);

    manage_task_map::DeviceConsumable c;
    // Calling the mutable accessor is enough to mark the field present, with a value of zero. That
    // must stay distinct from an absent duration, which becomes an empty optional, in both
    // directions.
    c.mutable_elapsed_time();
    EXPECT_EQ(ToORM(c).value.ElapsedTime, 0);
    EXPECT_TRUE(ToPB(ToORM(c).value).value.has_elapsed_time());
    c.clear_elapsed_time();
    EXPECT_FALSE(ToORM(c).value.ElapsedTime.has_value());
    EXPECT_FALSE(ToPB(ToORM(c).value).value.has_elapsed_time());
  }
  {  // times before 1970 keep non-negative nanos; out-of-range times are refused
    manage_task_map::MapData m;
    m.mutable_createdat()->set_seconds(-1);
    m.mutable_createdat()->set_nanos(999999999);
    auto row = ToORM(m);
    ASSERT_TRUE(row.ok());
    // One nanosecond before 1970 is second -1 plus 999999999 ns, because nanos always count
    // forward in a timestamp. A duration instead gives both parts the same sign.
    EXPECT_EQ(row.value.CreatedAt, (Instant{-1, 999999999}));
    // This is the first second past the protobuf timestamp range, whose last second is
    // 253402300799.
    m.mutable_createdat()->set_seconds(253402300800);  // year 10000
    m.mutable_createdat()->set_nanos(0);
    EXPECT_FALSE(ToORM(m).ok());
    m.mutable_createdat()->set_seconds(0);
    m.mutable_createdat()->set_nanos(-1);
    EXPECT_FALSE(ToORM(m).ok());
  }
  {  // the repeated scalar is dropped; the nested list is stored
    manage_task_map::SubTask s;
    s.add_work_list(wc_clean_task::CompartmentWorkType(3));
    s.add_work_list(wc_clean_task::CompartmentWorkType(4));
    auto row = ToORM(s);
    ASSERT_TRUE(row.ok());
    EXPECT_FALSE(row.value.ToiletWorkList.has_value());
    auto back = ToPB(row.value);
    EXPECT_EQ(back.value.work_list_size(), 0);
    // The empty column still reads back as a present, empty message, so presence after a read does
    // not prove that a list was stored.
    EXPECT_TRUE(back.value.has_toilet_work_list());
  }
  {  // NULL versus empty nested bytes; undecodable bytes fail with what was filled so far
    manage_task_map::WorkOrder w;
    // An unset message becomes NULL and a set but empty one becomes an empty string. Reading
    // either gives a present, empty message, so a NULL turns into an empty string once the record
    // is read and converted again.
    EXPECT_FALSE(ToORM(w).value.Materials.has_value());
    w.mutable_materials();
    EXPECT_EQ(ToORM(w).value.Materials, std::string());
    WorkOrderORM row;
    row.Phone = "555";
    row.Name = "n";
    // Every 0xff byte has its continuation bit set, so the first protobuf tag never ends and
    // parsing must fail.
    row.Materials = std::string("\xff\xff\xff", 3);
    auto back = ToPB(row);
    EXPECT_FALSE(back.ok());
    // Conversion follows the record's field order, not the row's member order: Phone sorts after
    // Materials yet is already filled, while Name is still empty.
    EXPECT_EQ(back.value.phone(), "555");
    EXPECT_EQ(back.value.name(), "");
  }
  {  // a nested text that is not UTF-8 would be stored but never read back: refused
    manage_task_map::DailyReport r;
    auto* zone = r.mutable_sub_task_maps()->add_sub_task_map();
    // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
    zone->set_zone_name(std::string("\xc3\x28", 2));
    EXPECT_FALSE(ToORM(r).ok());
  }
  {  // a row value of the wrong type is an error, not a guess
    auto values = ZoneDataORM().Values();
    // Only this one entry of a default row's values is changed, so the failure comes from its
    // type.
    values[0] = int64_t{5};
    EXPECT_FALSE(ZoneDataORM::FromValues(values).ok());
  }
}

}  // namespace
}  // namespace tarn::records
