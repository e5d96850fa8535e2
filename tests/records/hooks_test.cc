// List hooks: the conditions each filter adds, in order, with their bound values; and what the
// rendered conditions select on a real database.
#include "records/hooks.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <set>

#include "database_suite.h"
#include "records/rows.h"

namespace tarn::records {
namespace {

namespace pb = google::protobuf;

const std::string kA(16, '\xab');
const std::string kB = std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
const std::string kHexB = "0x000102030405060708090A0B0C0D0E0F";

std::unique_ptr<pb::Message> Request(const std::string& type, const std::string& text) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  EXPECT_NE(d, nullptr) << type;
  if (d == nullptr) return nullptr;
  std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, m.get())) << type << ": " << text;
  return m;
}

std::string Esc(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Conditions as one text: "text [binds]" joined by " ; ", binds written compactly.
std::string Show(const ListQuery& q) {
  std::string out;
  for (const Condition& c : q.where) {
    if (!out.empty()) out += " ; ";
    out += c.text;
    for (const Param& p : c.params) {
      out += " |";
      if (const auto* list = std::get_if<IdList>(&p)) {
        out += "list" + std::to_string(list->ids.size());
      } else {
        const Value& v = std::get<Value>(p);
        if (const auto* i = std::get_if<int64_t>(&v)) out += std::to_string(*i);
        if (const auto* s = std::get_if<std::string>(&v)) out += s->size() == 16 ? "bytes16" : *s;
        if (const auto* t = std::get_if<Instant>(&v)) out += "t" + std::to_string(t->seconds);
      }
    }
  }
  return out;
}

struct HookCase {
  const char* request;  // short name in manage_task_map, or a full name
  std::string filter;   // text format of the request
  std::string want;     // Show() of the result, or the error text
  bool error = false;
};

std::string Uuid(const std::string& bytes) { return "{uuid: \"" + Esc(bytes) + "\"}"; }

std::string FullName(const char* request) {
  return std::string(request).find('.') == std::string::npos ? std::string("manage_task_map.") + request
                                                             : std::string(request);
}

// Every hook over the edge cases of its filter.
const std::vector<HookCase>& Cases() {
  const std::string a = Uuid(kA);
  const std::string b = Uuid(kB);
  const std::string hexA = "0xABABABABABABABABABABABABABABABAB";
  static const std::vector<HookCase> cases = {
      // No filter: no condition, whatever the hook.
      {"ListZoneInfoReq", "", ""},
      {"ListCompartmentDataReq", "", ""},
      {"ListDiagEventInfoReq", "", ""},
      {"ListZoneInfoReq", "filter {}", "deleted_at IS NULL"},
      {"ListZoneInfoReq", "filter {IsDeleted: true ids {uuids: " + a + " uuids {}}}",
       "NOT (deleted_at IS NULL) ; id IN ? |list2"},
      {"ListZoneInfoReq", "filter {ids {}}", "deleted_at IS NULL"},
      {"ListZoneDataReq",
       "filter {NextVersion: " + a + " CustomerId: " + b + " ZoneNativeId: " + b + " ids {uuids: " + a + "}}",
       "customer_id = " + kHexB + " ; next_version = " + hexA + " ; zone_native_id = " + kHexB + " ; id IN ? |list1"},
      {"ListCompartmentDataReq", "filter {}", "ids is empty", true},
      {"ListCompartmentDataReq", "filter {ids {}}", "ids is empty", true},
      {"ListCompartmentDataReq", "filter {ids {uuids: " + a + " uuids: " + b + "}}",
       "id IN ? |list2 ; ensure_delete = ? |0"},
      {"ListEditLayoutReq", "filter {}", "ids is empty", true},
      {"ListEditLayoutReq", "filter {ids {uuids: " + a + " uuids: " + b + "}}", "id IN ? |list2"},
      {"ListPoiReq", "filter {ids {}}", "ids is empty", true},
      {"ListSegReq", "filter {ids {uuids: " + a + "}}", "id IN ? |list1"},
      {"ListSegPoiRelationReq", "filter {}", "deleted_at IS NULL"},
      {"ListSegPoiRelationReq", "filter {SegId: " + a + " PoiId: " + b + "}",
       "poi_id = " + kHexB + " ; seg_id = " + hexA + " ; deleted_at IS NULL"},
      {"ListSegPoiRelationReq", "filter {PoiId {} IsDeleted: true}", "poi_id = 0x00 ; NOT (deleted_at IS NULL)"},
      {"ListMapReq", "filter {}", ""},
      {"ListMapReq", "filter {NextVersion: " + a + " CustomerId {uuid: \"\\x01\\x02\\x03\"}}",
       "customer_id = 0x010203 ; next_version = " + hexA},
      {"ListMapZoneRelationReq", "filter {ZoneId: " + a + " MapId: " + b + "}",
       "map_id = " + kHexB + " ; zone_id = " + hexA + " ; deleted_at IS NULL"},
      {"ListTaskReq", "filter {}", "schedule_type = 0"},
      {"ListTaskReq", "filter {ScheduleType: ScheduleTypeUnknow}", ""},
      {"ListTaskReq",
       "filter {NextVersion: " + a + " CustomerId: " + b + " RobotId: " + b +
           " ScheduleType: ScheduleTypeNormal IsDisabled: Disabled Name: \"a_b%\"}",
       "customer_id = " + kHexB + " ; next_version = " + hexA + " ; robot_id = " + kHexB +
           " ; schedule_type = 1 ; name LIKE ?  |%a_b%% ; is_disabled = 1"},
      {"ListSubTaskRelationReq", "filter {sub_task_id: " + a + " task_id: " + b + " IsDeleted: true}",
       "task_id = " + kHexB + " ; sub_task_id = " + hexA + " ; NOT (deleted_at IS NULL)"},
      {"ListSubTaskReq", "filter {type: SubTaskDescTypeStation}", ""},
      {"ListSubTaskReq", "filter {ids {} ZoneID: " + a + " NextVersion: " + b + "}",
       "id in (?) |list0 ; zone_id = " + hexA + " ; next_version = " + kHexB},
      {"ListTaskReportReq",
       "filter {customer_id: " + a + " task_schedule_id: " + b +
           " start_time {seconds: 10} finish_time {seconds: 20} device_id: " + a + " device_ids {uuids: " + b + "}}",
       "customer_id = " + hexA + " ; task_schedule_id = " + kHexB +
           " ; start_time > ? AND start_time < ? |t10 |t20 ; " + "device_id = " + hexA + " ; device_id IN ? |list1"},
      {"ListTaskReportReq", "filter {start_time {seconds: 10} device_ids {}}", ""},
      {"ListSubTaskReportReq", "filter {task_report_id: " + a + " sub_task_id: " + b + "}",
       "task_report_id = " + hexA + " ; sub_task_id = " + kHexB},
      {"ListSubTaskTraceReq", "filter {timestamp {seconds: 5}}", ""},
      {"ListSubTaskTraceReq", "filter {sub_task_report_id: " + b + "}", "sub_task_report_id = " + kHexB},
      {"ListTaskScheduleReq", "filter {}", "schedule_type = ? |0"},
      {"ListTaskScheduleReq",
       "filter {TaskId: " + a + " RobotId: " + b + " NextVersion: " + a + " CustomerId: " + b +
           " ScheduleType: ScheduleTypeNormal}",
       "task_id = " + hexA + " ; next_version = " + hexA + " ; robot_id = " + kHexB + " ; customer_id = " + kHexB +
           " ; schedule_type = ? |1"},
      {"updown_trans_task.ListUpDownSyncTaskReq", "filter {resource_ids {uuids: " + a + "}}", "ids is empty", true},
      {"updown_trans_task.ListUpDownSyncTaskReq", "filter {ids {uuids: " + a + " uuids {} uuids: " + b + "}}",
       "id IN ? |list3"},
      {"updown_trans_task.ListUpDownSyncTaskReq", "filter {condition: LIST_UP_DOWN_SYNC_BY_RESOURCE_IDS}",
       "resource ids is empty", true},
      {"updown_trans_task.ListUpDownSyncTaskReq",
       "filter {condition: LIST_UP_DOWN_SYNC_BY_RESOURCE_IDS resource_ids {}}", "resource_ids is empty", true},
      {"updown_trans_task.ListUpDownSyncTaskReq",
       "filter {condition: LIST_UP_DOWN_SYNC_BY_RESOURCE_IDS resource_ids {uuids: " + a + "}}",
       "resource_id IN ? |list1"},
      {"updown_trans_task.ListUpDownSyncTaskReq",
       "filter {condition: LIST_UP_DOWN_SYNC_BY_RELATED_CHASSIS_ID related_controller_id: " + a + "}",
       "related chassis map id is empty", true},
      {"updown_trans_task.ListUpDownSyncTaskReq",
       "filter {condition: LIST_UP_DOWN_SYNC_BY_RELATED_CHASSIS_ID related_chassis_map_id: " + a + "}",
       "related_chassis_map_id = ? |bytes16"},
      {"updown_trans_task.ListUpDownSyncTaskReq", "filter {condition: LIST_UP_DOWN_SYNC_BY_RELATED_CONTROLLER_ID}",
       "related controller id is empty", true},
      {"updown_trans_task.ListUpDownSyncTaskReq",
       "filter {condition: LIST_UP_DOWN_SYNC_BY_RELATED_CONTROLLER_ID related_controller_id: " + b + "}",
       "related_controller_id = ? |bytes16"},
      {"updown_trans_task.ListUpDownSyncTaskReq", "filter {condition: 4}", ""},
      {"ListConfigReq",
       "filter {ids {} NextVersion: " + a + " CustomerId: " + b +
           " ServiceName: \"s\" RealConfigName: \"r\" FuzzySearch: \"x\"}",
       "id IN ? |list0 ; customer_id = " + kHexB + " ; next_version = " + hexA +
           " ; file_name LIKE ? OR description LIKE ? OR real_config_name LIKE ? |%x% |%x% |%x%"},
      {"ListConfigGroupReq", "filter {ids {uuids: " + a + "} CustomerId: " + b + " FuzzySearch: \"g\"}",
       "id IN ? |list1 ; customer_id = " + kHexB + " ; group_name LIKE ? |%g%"},
      {"ListGroupConfigRelationReq", "filter {}", "deleted_at IS NULL"},
      {"ListGroupConfigRelationReq", "filter {ids {} ConfigId: " + a + " GroupId: " + b + "}",
       "id IN ? |list0 ; config_id = " + hexA + " ; group_id = " + kHexB + " ; deleted_at IS NULL"},
      {"ListRobotGroupRelationReq", "filter {ids {uuids: " + a + "} RobotId: " + a + " GroupId: " + b + "}",
       "robot_id = " + hexA + " ; group_id = " + kHexB + " ; deleted_at IS NULL"},
      {"ListBoardInfoReq", "filter {ids {}}", "id IN ? |list0 ; deleted_at IS NULL"},
      {"ListDeviceBoardAssociationReq", "filter {boardId: " + b + "}", "board_id = " + kHexB + " ; deleted_at IS NULL"},
      {"ListDeviceBoardAssociationReq", "filter {ids {uuids: " + a + "} deviceId: " + a + " boardId: " + b + "}",
       "id IN ? |list1 ; device_id = " + hexA + " ; board_id = " + kHexB + " ; deleted_at IS NULL"},
      {"ListDailyReportReq", "filter {customer_id {uuid: \"\\x0a\\xff\"} start_time {seconds: 1}}",
       "customer_id = 0x0AFF"},
      {"ListDailyReportReq", "filter {start_time {seconds: 1} finish_time {seconds: 2}}",
       "start_time > ? AND start_time < ? |t1 |t2"},
      {"ListRobotDailyReportReq", "filter {robot_id: " + a + " daily_report_id: " + b + "}",
       "daily_report_id = " + kHexB + " ; robot_id = " + hexA},
      {"ListDiagEventInfoReq", "filter {}", "failure_type = 0 ; level = 0 ; model = 0"},
      {"ListDiagEventInfoReq",
       "filter {device_ids {uuids: " + a + "} device_id: " + b + " failure_type: 1 CustomerId: " + a +
           " last_diag_event_time {seconds: 7} query_start_time {seconds: 8} query_end_time {seconds: 9} event_id: 3 "
           "failure_level: 100 failure_model: 2 search: \"pump\" status: 1}",
       "device_id IN ? |list1 ; device_id = " + kHexB + " ; failure_type = 1 ; customer_id = " + hexA +
           " ; create_time >= ? |t7 ; occur_time > ? AND occur_time < ? |t8 |t9 ; event_id = 3 ; model = 2 ; "
           "device_name LIKE ? OR event_desc LIKE ? OR CAST(event_id AS CHAR) LIKE ? |%pump% |%pump% |%pump% ; "
           "status = 1"},
      {"ListDiagEventInfoReq",
       "filter {failure_level: 100 failure_model: 100 search: \"000102030405060708090a0B0C0D0E0F\"}",
       "failure_type = 0 ; device_id = " + kHexB},
      {"ListDiagEventInfoReq",
       "filter {failure_level: 100 failure_model: 100 search: \"00010203-0405-0607-0809-0a0b0c0d0e0f\"}",
       "failure_type = 0 ; device_id = " + kHexB},
      {"ListDiagEventInfoReq",
       "filter {failure_level: 100 failure_model: 100 search: \"{00010203-0405-0607-0809-0a0b0c0d0e0f}\"}",
       "failure_type = 0 ; device_id = " + kHexB},
      {"ListDiagEventInfoReq",
       "filter {failure_level: 100 failure_model: 100 search: \"URN:uuid:00010203-0405-0607-0809-0a0b0c0d0e0f\"}",
       "failure_type = 0 ; device_id = " + kHexB},
      {"ListDiagEventInfoReq",
       "filter {failure_level: 100 failure_model: 100 search: \"0001020-30405-0607-0809-0a0b0c0d0e0f\"}",
       "failure_type = 0 ; device_name LIKE ? OR event_desc LIKE ? OR CAST(event_id AS CHAR) LIKE ? "
       "|%0001020-30405-0607-0809-0a0b0c0d0e0f% |%0001020-30405-0607-0809-0a0b0c0d0e0f% "
       "|%0001020-30405-0607-0809-0a0b0c0d0e0f%"},
      {"ListDiagEventInfoReq", "filter {failure_level: 100 failure_model: 100 device_ids {} event_id: -1}",
       "failure_type = 0"},
      {"ListLastDiagEventTimeReq", "filter {limit: 5}", "type = 0"},
      {"ListLastDiagEventTimeReq", "filter {device_id: " + a + " failure_type: 2}",
       "device_id = " + hexA + " ; type = 2"},
      {"ListIotDeviceReq", "filter {type: 0}", ""},
      {"ListIotDeviceReq", "filter {ids {uuids: " + a + "} NextVersion: " + b + " type: 1 CustomerId: " + a + "}",
       "id IN ? |list1 ; next_version = " + kHexB + " ; type = ? |1 ; customer_id = " + hexA},
      {"ListIotVendorReq", "filter {ids {} type: 2}", "type = ? |2"},
  };
  return cases;
}

TEST(ListHooks, ConditionsInOrderWithTheirValues) {
  std::set<std::string> hooked;
  for (const HookCase& c : Cases()) {
    const std::string type = FullName(c.request);
    SCOPED_TRACE(type + " " + c.filter);
    auto request = Request(type, c.filter);
    ASSERT_TRUE(request);
    EXPECT_TRUE(HasListHook(type));
    hooked.insert(type);
    auto got = BeforeList(*request, {});
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(Show(*got), c.want);
    }
  }
  EXPECT_EQ(hooked.size(), 29u);

  // Lists without a hook leave the query as it was, whatever the filter.
  const char* hookless[] = {"ListRobotLocationReq",   "ListZoneVerificationReq",     "ListTrackDataReq",
                            "ListWorkOrderReq",       "ListControlTokenReq",         "ListAlertReq",
                            "ListDeviceAlertTimeReq", "ListRobotCalibrationInfoReq", "ListCalibrationFileReq",
                            "ListConsumableTypeReq",  "ListDeviceConsumableReq",     "ListLiveTokenReq",
                            "ListSessionInfoReq",     "ListDirtyDetectDataReq"};
  for (const char* name : hookless) {
    const std::string type = std::string("manage_task_map.") + name;
    SCOPED_TRACE(type);
    EXPECT_FALSE(HasListHook(type));
    auto request = Request(type, "filter {}");
    ASSERT_TRUE(request);
    ListQuery before;
    before.where.push_back({"x = 1", {}});
    auto got = BeforeList(*request, before);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(Show(*got), "x = 1");
  }
}

TEST(ListHooks, RenderingExpandsListsAndParenthesisesEveryCondition) {
  ListQuery q;
  q.where.push_back({"id IN ?", {IdList{{"a", "b"}}}});
  q.where.push_back({"id in (?)", {IdList{{"c", "d", "e"}}}});
  q.where.push_back({"a = ? OR b = ?", {Value(int64_t{1}), Value(std::string("x"))}});
  q.where.push_back({"id IN ?", {IdList{}}});
  q.where.push_back({"id in (?)", {IdList{}}});
  auto r = Render(q);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->sql, "(id IN (?,?)) AND (id in (?,?,?)) AND (a = ? OR b = ?) AND (id IN (NULL)) AND (id in (NULL))");
  EXPECT_EQ(r->binds.size(), 7u);
  EXPECT_EQ(Render({}).value().sql, "");

  ListQuery big;
  big.where.push_back({"id IN ?", {IdList{std::vector<std::string>(70000, std::string(16, 'x'))}}});
  auto refused = Render(big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "list query needs 70000 values; at most 65535 fit one statement");

  ListQuery mismatch;
  mismatch.where.push_back({"a = ? AND b = ?", {Value(int64_t{1})}});
  EXPECT_FALSE(Render(mismatch).ok());
  EXPECT_EQ(HexLiteral(""), "0x00");
  EXPECT_EQ(HexLiteral("\x0a\xff"), "0x0AFF");
}

// The rendered conditions on seeded rows select exactly the expected ones.
class HookSelection : public DatabaseSuite<HookSelection> {
 public:
  static constexpr const char* kName = "hooks";
  static std::vector<const Table*> Tables() {
    return {&MapZoneRelationORM::Describe(), &SubTaskORM::Describe(), &ConfigGroupORM::Describe(),
            &DiagEventInfoORM::Describe(), &BoardInfoORM::Describe()};
  }

 protected:
  template <class Row>
  void Seed(const Row& row) {
    auto key = store().Insert(Row::Describe(), row.Values());
    ASSERT_TRUE(key.ok()) << key.error().message();
  }

  // The sorted `member` values (as text or hex) of the rows the request's conditions select.
  std::vector<std::string> Selected(const Table& t, const std::string& type, const std::string& filter,
                                    const std::string& member) {
    auto request = Request(type, filter);
    auto q = BeforeList(*request, {});
    EXPECT_TRUE(q.ok()) << q.error().message();
    auto where = Render(*q);
    EXPECT_TRUE(where.ok()) << where.error().message();
    auto rows = store().Select(t, where->sql, where->binds);
    EXPECT_TRUE(rows.ok()) << rows.error().message() << "\n" << where->sql;
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    std::size_t col = 0;
    while (t.columns[col].member != member) ++col;
    for (const auto& row : *rows) {
      if (const auto* s = std::get_if<std::string>(&row[col])) out.push_back(*s);
      if (const auto* i = std::get_if<int64_t>(&row[col])) out.push_back(std::to_string(*i));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

UUID U(char c) {
  UUID::Bytes b;
  b.fill(static_cast<uint8_t>(c));
  return UUID(b);
}

// Every condition set the hooks render is valid SQL on the list's own table.
TEST_F(HookSelection, EveryRenderedConditionSetRuns) {
  std::set<std::string> made;
  for (const HookCase& c : Cases()) {
    if (c.error) continue;
    const std::string type = FullName(c.request);
    SCOPED_TRACE(type + " " + c.filter);
    auto request = Request(type, c.filter);
    ASSERT_TRUE(request);
    // The listed record: the type of the response's `results`.
    std::string resp = type.substr(0, type.size() - 3) + "Resp";
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(resp);
    ASSERT_NE(d, nullptr) << resp;
    const Mapping* m = FindMapping(d->FindFieldByName("results")->message_type()->full_name());
    ASSERT_NE(m, nullptr);
    if (made.insert(m->table->name).second) {
      store().Exec("CREATE TABLE IF NOT EXISTS" + CreateTableSql(*m->table).substr(std::string("CREATE TABLE").size()));
    }
    auto q = BeforeList(*request, {});
    ASSERT_TRUE(q.ok()) << q.error().message();
    auto where = Render(*q);
    ASSERT_TRUE(where.ok()) << where.error().message();
    auto rows = store().Select(*m->table, where->sql, where->binds);
    EXPECT_TRUE(rows.ok()) << rows.error().message() << "\n" << where->sql;
  }
}

TEST_F(HookSelection, HexIdsNilRowsDeletedRowsAndLists) {
  const Table& rel = MapZoneRelationORM::Describe();
  MapZoneRelationORM live;
  live.Id = U(1);
  live.MapId = U('m');
  MapZoneRelationORM gone = live;
  gone.Id = U(2);
  gone.DeletedAt = Instant{100, 0};
  MapZoneRelationORM nil;  // stored without a map id
  nil.Id = U(3);
  Seed(live);
  Seed(gone);
  Seed(nil);
  const std::string type = "manage_task_map.ListMapZoneRelationReq";
  const std::string m = "{uuid: \"" + Esc(std::string(16, 'm')) + "\"}";
  EXPECT_EQ(Selected(rel, type, "filter {MapId: " + m + "}", "Id"), (std::vector<std::string>{U(1).Binary()}));
  EXPECT_EQ(Selected(rel, type, "filter {MapId: " + m + " IsDeleted: true}", "Id"),
            (std::vector<std::string>{U(2).Binary()}));
  EXPECT_EQ(Selected(rel, type, "", "Id").size(), 3u);
  EXPECT_TRUE(Selected(rel, type, "filter {MapId {}}", "Id").empty()) << "0x00 matches no row, not even a nil id";
  EXPECT_EQ(Selected(rel, type, "filter {MapId {uuid: \"" + Esc(std::string(16, '\0')) + "\"}}", "Id"),
            (std::vector<std::string>{U(3).Binary()}));

  const Table& tasks = SubTaskORM::Describe();
  for (char c : {'a', 'b', 'c'}) {
    SubTaskORM s;
    s.Id = U(c);
    s.Desc = std::string(1, c);
    Seed(s);
  }
  const std::string ids =
      "ids {uuids {uuid: \"" + Esc(std::string(16, 'a')) + "\"} uuids {uuid: \"" + Esc(std::string(16, 'c')) + "\"}}";
  EXPECT_EQ(Selected(tasks, "manage_task_map.ListSubTaskReq", "filter {" + ids + "}", "Desc"),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(Selected(tasks, "manage_task_map.ListSubTaskReq", "filter {ids {}}", "Desc").empty());

  const Table& boards = BoardInfoORM::Describe();
  BoardInfoORM board;
  board.Id = U('q');
  Seed(board);
  EXPECT_TRUE(Selected(boards, "manage_task_map.ListBoardInfoReq", "filter {ids {}}", "Id").empty());
  EXPECT_EQ(Selected(boards, "manage_task_map.ListBoardInfoReq", "filter {}", "Id").size(), 1u);
}

TEST_F(HookSelection, SearchesStayWithinTheirCustomerAndFailureType) {
  const Table& groups = ConfigGroupORM::Describe();
  ConfigGroupORM mine;
  mine.CustomerId = U('c');
  mine.GroupName = "pumps";
  ConfigGroupORM theirs = mine;
  theirs.CustomerId = U('d');
  ConfigGroupORM quoted = mine;
  quoted.GroupName = "it's a \\ test";
  Seed(mine);
  Seed(theirs);
  Seed(quoted);
  const std::string c = "{uuid: \"" + Esc(std::string(16, 'c')) + "\"}";
  EXPECT_EQ(Selected(groups, "manage_task_map.ListConfigGroupReq",
                     "filter {CustomerId: " + c + " FuzzySearch: \"ump\"}", "GroupName"),
            (std::vector<std::string>{"pumps"}));
  EXPECT_EQ(Selected(groups, "manage_task_map.ListConfigGroupReq",
                     "filter {CustomerId: " + c + " FuzzySearch: \"it's a\"}", "GroupName"),
            (std::vector<std::string>{"it's a \\ test"}));
  // A trailing backslash escapes LIKE's own "%", but the statement stays the same and valid.
  EXPECT_TRUE(Selected(groups, "manage_task_map.ListConfigGroupReq",
                       "filter {CustomerId: " + c + " FuzzySearch: \"test\\\\\"}", "GroupName")
                  .empty());
  EXPECT_EQ(Selected(groups, "manage_task_map.ListConfigGroupReq", "filter {FuzzySearch: \"p_mp\"}", "GroupName"),
            (std::vector<std::string>{"pumps", "pumps"}))
      << "wildcards in the text are the caller's";

  const Table& events = DiagEventInfoORM::Describe();
  DiagEventInfoORM e1;
  e1.Id = U(1);
  e1.FailureType = 1;
  e1.DeviceName = "pump";
  e1.OccurTime = Instant{100, 0};
  e1.CreateTime = Instant{50, 0};
  DiagEventInfoORM e2 = e1;
  e2.Id = U(2);
  e2.FailureType = 2;  // other failure type: an unparenthesised OR would let it through
  DiagEventInfoORM e3 = e1;
  e3.Id = U(3);
  e3.OccurTime = Instant{200, 0};
  e3.CreateTime = Instant{49, 0};
  Seed(e1);
  Seed(e2);
  Seed(e3);
  const std::string type = "manage_task_map.ListDiagEventInfoReq";
  const std::string any = "failure_level: 100 failure_model: 100 ";
  EXPECT_EQ(Selected(events, type, "filter {failure_type: 1 " + any + "search: \"pum\"}", "Id"),
            (std::vector<std::string>{U(1).Binary(), U(3).Binary()}));
  EXPECT_EQ(Selected(events, type, "filter {failure_type: 1 " + any + "last_diag_event_time {seconds: 50}}", "Id"),
            (std::vector<std::string>{U(1).Binary()}))
      << "create_time >= is inclusive";
  EXPECT_EQ(
      Selected(events, type,
               "filter {failure_type: 1 " + any + "query_start_time {seconds: 100} query_end_time {seconds: 201}}",
               "Id"),
      (std::vector<std::string>{U(3).Binary()}))
      << "occur_time bounds are exclusive";
  EXPECT_EQ(Selected(events, type, "filter {failure_type: 1 " + any + "query_start_time {seconds: 100}}", "Id").size(),
            2u)
      << "one bound alone adds nothing";
}

}  // namespace
}  // namespace tarn::records
