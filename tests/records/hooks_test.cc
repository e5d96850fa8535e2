// List hooks: the conditions each filter adds, in order, with their bound values; and what the
// rendered conditions select on a real database.
#include "records/hooks.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "database_suite.h"
#include "records/rows.h"

namespace tarn::records {
namespace {

namespace pb = google::protobuf;

// Sixteen equal bytes with the high bit set, so the value is not valid UTF-8 and has to pass
// through as raw bytes. Its literal uses the letter digits A and B, which pins upper-case
// hexadecimal.
const std::string kA(16, '\xab');
// The explicit length is needed because the first byte is zero: without it the constructor would
// stop there and give an empty string. The sixteen bytes are all different and ascending, so a
// reversed or shifted identifier cannot produce the same literal as kHexB.
const std::string kB = std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
const std::string kHexB = "0x000102030405060708090A0B0C0D0E0F";

// Builds a message from its full type name and text format, and hands ownership to the caller. The
// seeds use it for stored records, the tests for requests. An unknown type records a failure and
// gives null, which callers must check before they dereference. A text that does not parse also
// records a failure, but the message still comes back, so a null check alone does not catch it.
// The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
std::unique_ptr<pb::Message> Request(const std::string& type, const std::string& text) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  EXPECT_NE(d, nullptr) << type;
  if (d == nullptr) return nullptr;
  std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, m.get())) << type << ": " << text;
  return m;
}

// Writes each byte as a two-digit hexadecimal escape for a quoted text-format string, so zero
// bytes, quotes and bytes above 0x7F survive the parser. The bytes 0x0A 0xFF become \x0a\xff. Each
// escape has both digits, and what follows is another backslash or the closing quote, so no digit
// can be read into the wrong byte.
std::string Esc(const std::string& bytes) {
  std::string out;
  // The loop variable is unsigned because a plain char may be signed: 0xAB would then be negative,
  // and c >> 4 would index before the start of kHex.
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
  // Only the shape of some values is kept. A list shows its length and not its ids, and an Instant
  // shows its seconds without the nanoseconds; the selection test on the database covers what
  // those hide. A window from 10 to 20 seconds comes out as start_time > ? AND start_time < ? |t10
  // |t20.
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
        // A string of sixteen bytes is shown as bytes16, because identifiers bound as raw bytes
        // are unprintable. A bound text of exactly sixteen characters would look the same, so a
        // search case needs a text of another length.
        if (const auto* s = std::get_if<std::string>(&v)) out += s->size() == 16 ? "bytes16" : *s;
        if (const auto* t = std::get_if<Instant>(&v)) out += "t" + std::to_string(t->seconds);
      }
    }
  }
  return out;
}

// One request and what its hook must make of it. With error set, want is compared with the error
// message instead of the conditions, and the case is left out of the run on the database because
// it yields no query.
struct HookCase {
  const char* request;  // short name in manage_task_map, or a full name
  std::string filter;   // text format of the request
  std::string want;     // Show() of the result, or the error text
  bool error = false;
};

std::string Uuid(const std::string& bytes) { return "{uuid: \"" + Esc(bytes) + "\"}"; }

// A dot marks a name that already has its package. ListMapReq becomes manage_task_map.ListMapReq,
// while updown_trans_task.ListUpDownSyncTaskReq is returned unchanged. Seeds use it for record
// names too.
std::string FullName(const char* request) {
  return std::string(request).find('.') == std::string::npos ? std::string("manage_task_map.") + request
                                                             : std::string(request);
}

// Every hook over the edge cases of its filter.
const std::vector<HookCase>& Cases() {
  // Two different identifiers let a case see which field went to which column: with NextVersion
  // set to a and CustomerId to b, a hook that swapped them would show hexA and kHexB in each
  // other's place.
  const std::string a = Uuid(kA);
  const std::string b = Uuid(kB);
  const std::string hexA = "0xABABABABABABABABABABABABABABABAB";
  // The wanted order is the hook's, not the filter's: ListZoneDataReq names NextVersion first, yet
  // customer_id comes first in the result. An ids list that is present but empty has three
  // outcomes here: ListZoneInfoReq adds no condition, ListConfigReq binds a list of length 0, and
  // ListPoiReq returns an error. An entry without bytes still counts, so one identifier and one
  // empty entry give list2. Text searches join their columns with OR and carry no parentheses at
  // this stage, since Render adds them.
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
  // For diagnostic events, the number 100 for failure_level or failure_model and -1 for event_id
  // leave out that comparison, while an unset level or model is compared with 0. A search that
  // reads as a UUID becomes a comparison of device_id; the case with a hyphen moved by one place
  // stays a LIKE search over three columns. The vector is built on the first call and kept, so the
  // tests that walk it share the same cases.
  return cases;
}

// Requests that BeforeList must pass through untouched. Each name is used twice: the first test
// checks that HasListHook denies it, and the last test demands at least one selection for it. When
// one of these lists gains a hook, its name has to leave this array, cases have to be added to
// Cases(), and the expected count of hooked types has to rise by one.
const char* const kHookless[] = {"ListRobotLocationReq",   "ListZoneVerificationReq",     "ListTrackDataReq",
                                 "ListWorkOrderReq",       "ListControlTokenReq",         "ListAlertReq",
                                 "ListDeviceAlertTimeReq", "ListRobotCalibrationInfoReq", "ListCalibrationFileReq",
                                 "ListConsumableTypeReq",  "ListDeviceConsumableReq",     "ListLiveTokenReq",
                                 "ListSessionInfoReq",     "ListDirtyDetectDataReq"};

// Runs the hooks without a database and compares text only; whether that text is valid SQL and
// picks the right rows is left to the HookSelection tests.
TEST(ListHooks, ConditionsInOrderWithTheirValues) {
  std::set<std::string> hooked;
  for (const HookCase& c : Cases()) {
    const std::string type = FullName(c.request);
    SCOPED_TRACE(type + " " + c.filter);
    auto request = Request(type, c.filter);
    // ASSERT ends the whole test, so a null request stops the remaining cases too; going on would
    // dereference it. A wrong condition text is only an EXPECT, and the later cases still run.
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
  // Guards the case table: removing the last case of a request, or adding cases for a new one,
  // changes the count. Several cases share a type, so the set counts each type once.
  EXPECT_EQ(hooked.size(), 29u);

  // Lists without a hook leave the query as it was, whatever the filter.
  for (const char* name : kHookless) {
    const std::string type = std::string("manage_task_map.") + name;
    SCOPED_TRACE(type);
    EXPECT_FALSE(HasListHook(type));
    auto request = Request(type, "filter {}");
    ASSERT_TRUE(request);
    ListQuery before;
    // The condition is a marker and never runs as SQL. Starting from a query that is not empty
    // shows that conditions already present are kept, which an empty one could not tell from a
    // query that was cleared.
    before.where.push_back({"x = 1", {}});
    auto got = BeforeList(*request, before);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(Show(*got), "x = 1");
  }
}

// Covers both spellings of a list placeholder. For id IN ? the renderer has to supply the
// parentheses, and two ids give (?,?); for id in (?) they are already in the text, and three ids
// give ?,?,? between them.
TEST(ListHooks, RenderingExpandsListsAndParenthesisesEveryCondition) {
  ListQuery q;
  q.where.push_back({"id IN ?", {IdList{{"a", "b"}}}});
  q.where.push_back({"id in (?)", {IdList{{"c", "d", "e"}}}});
  q.where.push_back({"a = ? OR b = ?", {Value(int64_t{1}), Value(std::string("x"))}});
  // An empty list must still be valid SQL, so it renders as NULL and takes no bind. A comparison
  // with NULL is never true, so the condition selects no row; dropping it instead would let
  // through every row the other conditions allow.
  q.where.push_back({"id IN ?", {IdList{}}});
  q.where.push_back({"id in (?)", {IdList{}}});
  auto r = Render(q);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // AND binds tighter than OR, so the parentheses around each condition matter: without them, the
  // b = ? half would no longer be tied to the conditions before it.
  EXPECT_EQ(r->sql, "(id IN (?,?)) AND (id in (?,?,?)) AND (a = ? OR b = ?) AND (id IN (NULL)) AND (id in (NULL))");
  // Two ids, three ids and the two values of the OR condition make seven; the two empty lists add
  // none.
  EXPECT_EQ(r->binds.size(), 7u);
  // No conditions give an empty text, and that is what the tests hand to Select for a request
  // without a filter.
  EXPECT_EQ(Render({}).value().sql, "");

  ListQuery big;
  // A single list of 70000 ids is over the limit of 65535 named in the message. Render has to
  // return an error that gives the count, so the caller learns of it before any statement is sent.
  big.where.push_back({"id IN ?", {IdList{std::vector<std::string>(70000, std::string(16, 'x'))}}});
  auto refused = Render(big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "list query needs 70000 values; at most 65535 fit one statement");

  ListQuery mismatch;
  // Two placeholders with one value: a count that does not match has to be an error from Render,
  // since the binds are matched to the question marks by position.
  mismatch.where.push_back({"a = ? AND b = ?", {Value(int64_t{1})}});
  EXPECT_FALSE(Render(mismatch).ok());
  // An empty identifier still needs a literal, and 0x00 is a single zero byte. It differs from a
  // sixteen-byte identifier, the nil one included, so a filter with an empty identifier selects
  // nothing: CustomerId {} on the ZoneData seeds gives no row, while sixteen zero bytes give row
  // 4.
  EXPECT_EQ(HexLiteral(""), "0x00");
  EXPECT_EQ(HexLiteral("\x0a\xff"), "0x0AFF");
}

// The rendered conditions on seeded rows select exactly the expected ones. Seeds and filters
// are text-format records and requests in which "@x" stands for the identifier of sixteen bytes
// x ("@_": sixteen zero bytes, the nil identifier; "@~": sixteen 0xFF bytes, not UTF-8). A row
// is named by the first byte of its key ("~" for 0xFF; an integer key by its digits); a
// selection by the names of its rows in byte order.
std::string Expand(const std::string& text) {
  // The short form @c becomes a uuid message whose string holds the escape \x63 sixteen times. No
  // escape exists for the sign itself, so seed and selection texts can hold an @ only in front of
  // a name or as their last character.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '@' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    // Steps over the name as well, so the loop goes on after both characters. @1 uses the
    // character 1, the byte 0x31, not the number one.
    const char c = text[++i];
    const char byte = c == '_' ? '\0' : c == '~' ? '\xff' : c;
    out += "{uuid: \"" + Esc(std::string(16, byte)) + "\"}";
  }
  return out;
}

// The stored record a list request lists: the type of its response's `results`.
const Mapping* Listed(const std::string& request_type) {
  // The last three characters are taken to be Req, so ListMapReq leads to ListMapResp. The record
  // type is read from the response because it cannot be derived from the request name: the rows
  // that ListMapReq selects are those seeded as MapData.
  const std::string resp = request_type.substr(0, request_type.size() - 3) + "Resp";
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(resp);
  if (d == nullptr || d->FindFieldByName("results") == nullptr) return nullptr;
  return FindMapping(d->FindFieldByName("results")->message_type()->full_name());
}

// Rows for one table, each a record in text format with the @x short form. The record name goes
// through FullName to FindMapping, so it has to name the stored record and not the list.
struct Seed {
  const char* record;  // short name in manage_task_map, or a full name
  std::vector<std::string> rows;
};

// The rows of every listed table.
const std::vector<Seed>& Seeds() {
  // The rows and the want strings depend on each other, so a changed or added row can alter
  // several selections. Keys in one table need different first characters, as that is all the
  // comparison sees. The three TaskReport rows start at 100, 200 and 150 seconds, so the open
  // window from 100 to 200 selects only row 3. Fields left unset matter as well; ZoneData row 4
  // has no CustomerId and is the one found by the nil identifier.
  static const std::vector<Seed> seeds = {
      {"ZoneInfo", {"Id: @1", "Id: @2 DeletedAt {seconds: 100}", "Id: @3", "Id: @~"}},
      {"ZoneData",
       {"Id: @1 CustomerId: @c NextVersion: @v ZoneNativeId: @n",
        "Id: @2 CustomerId: @c NextVersion: @w ZoneNativeId: @n", "Id: @3 CustomerId: @d", "Id: @4",
        "Id: @5 CustomerId: @~"}},
      {"CompartmentData", {"Id: @1", "Id: @2 EnsureDelete: true", "Id: @3 SoftDelete: true"}},
      {"EditLayouts", {"id: @1", "id: @2 DeletedAt {seconds: 100}", "id: @3"}},
      {"PointOfInterest", {"id: @1", "id: @2 deleted_at {seconds: 100}", "id: @3"}},
      {"Seg", {"Id: @1", "Id: @2 DeletedAt {seconds: 100}", "Id: @3"}},
      {"SegPoiRelation",
       {"Id: @1 SegId: @s PoiId: @p", "Id: @2 SegId: @s PoiId: @q DeletedAt {seconds: 100}",
        "Id: @3 SegId: @t PoiId: @p"}},
      {"MapData",
       {"Id: @1 CustomerId: @c NextVersion: @v", "Id: @2 CustomerId: @c", "Id: @3 CustomerId: @d NextVersion: @v"}},
      {"MapZoneRelation",
       {"Id: @1 map_id: @m", "Id: @2 map_id: @m DeletedAt {seconds: 100}", "Id: @3", "Id: @4 map_id: @m zone_id: @z"}},
      {"Task",
       {"Id: @1 CustomerId: @c ScheduleType: ScheduleTypeImmediate Name: \"floor-two\"",
        "Id: @2 CustomerId: @c RobotId: @r ScheduleType: ScheduleTypeNormal IsDisabled: Disabled Name: \"floor_two\"",
        "Id: @3 CustomerId: @d ScheduleType: ScheduleTypeImmediate IsDisabled: Able Name: \"it's a \\\\ task\"",
        "Id: @4 CustomerId: @c NextVersion: @v ScheduleType: ScheduleTypeNormal Name: \"hall\""}},
      {"SubTaskRelation",
       {"Id: @1 task_id: @t sub_task_id: @s", "Id: @2 task_id: @t sub_task_id: @u DeletedAt {seconds: 100}",
        "Id: @3 task_id: @w sub_task_id: @s"}},
      {"SubTask", {"Id: @a ZoneID: @z NextVersion: @v", "Id: @b ZoneID: @z Type: 1", "Id: @c"}},
      {"TaskReport",
       {"id: @1 customer_id: @c task_schedule_id: @s device_id: @D start_time {seconds: 100}",
        "id: @2 customer_id: @c task_schedule_id: @s device_id: @E start_time {seconds: 200}",
        "id: @3 customer_id: @d device_id: @D start_time {seconds: 150} deleted_at {seconds: 1}"}},
      {"SubTaskReport",
       {"id: @1 task_report_id: @r sub_task_id: @s", "id: @2 task_report_id: @r sub_task_id: @t",
        "id: @3 task_report_id: @q sub_task_id: @s"}},
      {"SubTaskTrace",
       {"id: 1 sub_task_report_id: @r timestamp {seconds: 10}", "id: 2 sub_task_report_id: @r",
        "id: 3 sub_task_report_id: @q"}},
      {"TaskSchedule",
       {"Id: @1 TaskId: @t RobotId: @r CustomerId: @c ScheduleType: ScheduleTypeImmediate",
        "Id: @2 TaskId: @t RobotId: @s CustomerId: @c NextVersion: @v ScheduleType: ScheduleTypeNormal",
        "Id: @3 TaskId: @u CustomerId: @d ScheduleType: ScheduleTypeUnknow"}},
      {"updown_trans_task.UpDownSyncTaskInfo",
       {"Id: @1 resource_id: @a related_chassis_map_id: @m", "Id: @2 resource_id: @b related_controller_id: @k",
        "Id: @3 resource_id: @a related_chassis_map_id: @n related_controller_id: @k"}},
      {"OperateConfigFile",
       {"Id: @1 CustomerId: @c NextVersion: @v FileName: \"pump.yaml\" Description: \"d\" RealConfigName: \"r\"",
        "Id: @2 CustomerId: @c FileName: \"brush.yaml\" Description: \"for the pump\" RealConfigName: \"r\"",
        "Id: @3 CustomerId: @d FileName: \"x\" Description: \"y\" RealConfigName: \"pump_cfg\"",
        "Id: @4 CustomerId: @d FileName: \"z\" Description: \"z\" RealConfigName: \"z\" ServiceName: \"pump\""}},
      {"ConfigGroup",
       {"Id: @1 CustomerId: @c GroupName: \"pumps\"", "Id: @2 CustomerId: @d GroupName: \"pumps\"",
        "Id: @3 CustomerId: @c GroupName: \"it's a \\\\ test\""}},
      {"GroupConfigRelation",
       {"Id: @1 config_id: @f group_id: @g", "Id: @2 config_id: @f group_id: @h DeletedAt {seconds: 100}",
        "Id: @3 config_id: @e group_id: @g"}},
      {"RobotGroupRelation",
       {"Id: @1 robot_id: @r group_id: @g", "Id: @2 robot_id: @r group_id: @h DeletedAt {seconds: 100}",
        "Id: @3 robot_id: @s group_id: @g"}},
      {"BoardInfo", {"Id: @1", "Id: @2 DeletedAt {seconds: 100}", "Id: @3"}},
      {"DeviceBoardAssociation",
       {"Id: @1 DeviceId: @d BoardId: @b", "Id: @2 DeviceId: @d BoardId: @c DeletedAt {seconds: 100}",
        "Id: @3 DeviceId: @e BoardId: @b"}},
      {"DailyReport",
       {"id: @1 customer_id: @c start_time {seconds: 100}", "id: @2 customer_id: @c start_time {seconds: 200}",
        "id: @3 customer_id: @d start_time {seconds: 150}"}},
      {"RobotDailyReport",
       {"id: @1 robot_id: @r daily_report_id: @d", "id: @2 robot_id: @s daily_report_id: @d",
        "id: @3 robot_id: @r daily_report_id: @e"}},
      // Devices Z and Y are 0x5A and 0x59 bytes; event 4 names Z's identifier in its texts.
      {"DiagEventInfo",
       {"id: @1 device_id: @Z CustomerId: @c failure_type: CURRENT level: LEVEL_EMERGENCY model: MODEL_CHASSIS "
        "status: EXIST_STATUS event_id: 7 occur_time {seconds: 100} create_time {seconds: 50} device_name: \"pump\"",
        "id: @2 device_id: @Z CustomerId: @c event_id: 4711 occur_time {seconds: 150} create_time {seconds: 60} "
        "device_name: \"valve\" event_desc: \"pump pressure low\"",
        "id: @3 device_id: @Y CustomerId: @d failure_type: CURRENT level: LEVEL_IMPORTANT model: MODEL_CHASSIS "
        "status: RECOVER_STATUS event_id: 8 occur_time {seconds: 200} create_time {seconds: 49} device_name: \"pump\"",
        "id: @4 device_id: @Y CustomerId: @d event_id: 9 occur_time {seconds: 300} create_time {seconds: 70} "
        "device_name: \"5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A\" event_desc: \"log 5a5a5a5-a5a5a-5a5a-5a5a-5a5a5a5a5a5a\"",
        "id: @5 device_id: @X CustomerId: @c failure_type: CURRENT level: LEVEL_EMERGENCY model: MODEL_ROBOT "
        "status: EXIST_STATUS event_id: 10 occur_time {seconds: 201} create_time {seconds: 50} device_name: "
        "\"brush\""}},
      {"LastDiagEventTime",
       {"id: @1 device_id: @Z", "id: @2 device_id: @Z type: CURRENT", "id: @3 device_id: @Y type: CURRENT"}},
      {"IotDevice",
       {"id: @1 type: IotDeviceTypeLift CustomerId: @c NextVersion: @v", "id: @2 type: IotDeviceTypeBs CustomerId: @c",
        "id: @3 CustomerId: @d"}},
      {"IotVendor", {"id: @1 type: IotDeviceTypeLift", "id: @2 type: IotDeviceTypeBs", "id: @3"}},
      // Lists without a hook.
      {"RobotLocation", {"id: @1 CurZone: @z", "id: @2"}},
      {"ZoneVerification", {"Id: @1 zone_data_id: @z source_hostname: \"a\"", "Id: @2"}},
      {"TrackData", {"Id: @1", "Id: @2"}},
      {"WorkOrder", {"Id: @1 DeviceId: @d CustomerId: @c", "Id: @2"}},
      {"ControlToken", {"id: @1 device_id: @d token: \"t\"", "id: @2"}},
      {"Alert", {"Id: @1", "Id: @2"}},
      {"DeviceAlertTime", {"Id: @1", "Id: @2"}},
      {"RobotCalibrationInfo", {"Id: @1 RobotId: @r Board: 1", "Id: @2"}},
      {"OperateCalibrationFile", {"Id: @1", "Id: @2"}},
      {"ConsumableType", {"id: @1 device_type: evt1 consumable_type: main_swp", "id: @2"}},
      {"DeviceConsumable", {"id: @1 device_id: @d state: in_use", "id: @2"}},
      {"LiveToken", {"id: @1 device_id: @d", "id: @2"}},
      {"SessionInfo", {"Id: @1", "Id: @2"}},
      {"DirtyDetectData", {"Id: @1 RobotId: @r CreatedAt {seconds: 5}", "Id: @2"}},
  };
  // Tables are created for every mapping, so a record without an entry here has an empty table,
  // and its selections would come back as an empty string.
  return seeds;
}

// A request and the rows it must return, as a string of row names in byte order: digits, then
// letters, then ~. An empty want means that the query has to run and select nothing. There is no
// place for an expected error; requests that a hook refuses belong in Cases().
struct Selection {
  const char* request;  // short name in manage_task_map, or a full name
  std::string text;     // the request in text format
  std::string want;     // names of the selected rows
};

const std::vector<Selection>& Selections() {
  // Level and model are compared with 0 when left unset, which would hide events that have either.
  // The value 100 turns both comparisons off. The trailing space lets another field follow
  // directly.
  const std::string any = "failure_level: 100 failure_model: 100 ";
  // An unset failure_type is compared with 0 and finds events 2 and 4, so reaching events 1, 3 and
  // 5 takes CURRENT.
  const std::string cur = "failure_type: CURRENT " + any;
  // Bounds with nanoseconds show that precision is kept. A start of 100 s plus 500 ns leaves out
  // TaskReport row 1 at 100 s, while a finish of 200 s plus 500 ns lets in row 2 at 200 s, so the
  // answer is 23. Cutting the finish down to whole microseconds would lose row 2; rounding a start
  // of 99.999999999 s up to 100 s would lose row 1.
  static const std::vector<Selection> selections = {
      // Deleted rows out unless asked for; ids select among them; an empty list or entry adds nothing.
      {"ListZoneInfoReq", "", "123~"},
      {"ListZoneInfoReq", "filter {}", "13~"},
      {"ListZoneInfoReq", "filter {IsDeleted: true}", "2"},
      {"ListZoneInfoReq", "filter {ids {uuids: @1 uuids: @2}}", "1"},
      {"ListZoneInfoReq", "filter {ids {uuids: @~ uuids: @3}}", "3~"},
      {"ListZoneInfoReq", "filter {IsDeleted: true ids {uuids: @1 uuids: @2 uuids {}}}", "2"},
      {"ListZoneInfoReq", "filter {ids {}}", "13~"},
      // Hexadecimal literals: the stored bytes, "0x00" matches no row, a nil id the rows without one.
      {"ListZoneDataReq", "filter {CustomerId: @c}", "12"},
      {"ListZoneDataReq", "filter {CustomerId: @c NextVersion: @v}", "1"},
      {"ListZoneDataReq", "filter {ZoneNativeId: @n ids {uuids: @2 uuids: @3}}", "2"},
      {"ListZoneDataReq", "filter {CustomerId {}}", ""},
      {"ListZoneDataReq", "filter {CustomerId: @_}", "4"},
      {"ListZoneDataReq", "filter {CustomerId: @~}", "5"},
      {"ListZoneDataReq", "filter {ids {}}", "12345"},
      {"ListCompartmentDataReq", "", "123"},
      {"ListCompartmentDataReq", "filter {ids {uuids: @1 uuids: @2 uuids: @3}}", "13"},
      // Deleted rows stay in: these lists have no deleted term.
      {"ListEditLayoutReq", "filter {ids {uuids: @1 uuids: @2}}", "12"},
      {"ListPoiReq", "filter {ids {uuids: @2 uuids: @3}}", "23"},
      {"ListSegReq", "filter {ids {uuids: @2}}", "2"},
      {"ListSegPoiRelationReq", "", "123"},
      {"ListSegPoiRelationReq", "filter {}", "13"},
      {"ListSegPoiRelationReq", "filter {SegId: @s}", "1"},
      {"ListSegPoiRelationReq", "filter {SegId: @s IsDeleted: true}", "2"},
      {"ListSegPoiRelationReq", "filter {PoiId: @p}", "13"},
      {"ListMapReq", "filter {}", "123"},
      {"ListMapReq", "filter {CustomerId: @c}", "12"},
      {"ListMapReq", "filter {NextVersion: @v}", "13"},
      {"ListMapReq", "filter {CustomerId: @c NextVersion: @v}", "1"},
      {"ListMapReq", "filter {CustomerId {uuid: \"\\x01\\x02\\x03\"}}", ""},
      {"ListMapZoneRelationReq", "", "1234"},
      {"ListMapZoneRelationReq", "filter {MapId: @m}", "14"},
      {"ListMapZoneRelationReq", "filter {MapId: @m IsDeleted: true}", "2"},
      {"ListMapZoneRelationReq", "filter {MapId: @m ZoneId: @z}", "4"},
      {"ListMapZoneRelationReq", "filter {MapId {}}", ""},
      {"ListMapZoneRelationReq", "filter {MapId: @_}", "3"},
      // A default Task filter lists immediate tasks; LIKE wildcards in the name are the caller's.
      {"ListTaskReq", "filter {}", "13"},
      {"ListTaskReq", "filter {ScheduleType: ScheduleTypeUnknow}", "1234"},
      {"ListTaskReq", "filter {CustomerId: @c ScheduleType: ScheduleTypeUnknow}", "124"},
      {"ListTaskReq", "filter {ScheduleType: ScheduleTypeNormal IsDisabled: Disabled}", "2"},
      {"ListTaskReq", "filter {ScheduleType: ScheduleTypeUnknow IsDisabled: Able}", "3"},
      {"ListTaskReq", "filter {ScheduleType: ScheduleTypeUnknow RobotId: @r}", "2"},
      {"ListTaskReq", "filter {ScheduleType: ScheduleTypeUnknow NextVersion: @v}", "4"},
      {"ListTaskReq", "filter {ScheduleType: ScheduleTypeUnknow Name: \"floor_two\"}", "12"},
      {"ListTaskReq", "filter {ScheduleType: ScheduleTypeUnknow Name: \"it's a \\\\\"}", ""},
      {"ListTaskReq", "filter {ScheduleType: ScheduleTypeUnknow Name: \"it's\"}", "3"},
      {"ListSubTaskRelationReq", "filter {task_id: @t}", "1"},
      {"ListSubTaskRelationReq", "filter {task_id: @t IsDeleted: true}", "2"},
      {"ListSubTaskRelationReq", "filter {sub_task_id: @s}", "13"},
      // "id in (?)": two ids expand inside the parentheses; an empty list selects nothing.
      {"ListSubTaskReq", "filter {ids {uuids: @a uuids: @c}}", "ac"},
      {"ListSubTaskReq", "filter {ids {}}", ""},
      {"ListSubTaskReq", "filter {ZoneID: @z}", "ab"},
      {"ListSubTaskReq", "filter {ZoneID: @z NextVersion: @v}", "a"},
      {"ListSubTaskReq", "filter {type: SubTaskDescTypeStation}", "abc"},
      // Time windows are exclusive at both ends; one bound alone adds nothing.
      {"ListTaskReportReq", "filter {customer_id: @c}", "12"},
      {"ListTaskReportReq", "filter {task_schedule_id: @s device_id: @E}", "2"},
      {"ListTaskReportReq", "filter {start_time {seconds: 100} finish_time {seconds: 200}}", "3"},
      {"ListTaskReportReq", "filter {start_time {seconds: 99} finish_time {seconds: 201}}", "123"},
      {"ListTaskReportReq", "filter {start_time {seconds: 100}}", "123"},
      // Rows hold microseconds: a bound between two microseconds lies strictly between them.
      {"ListTaskReportReq", "filter {start_time {seconds: 99 nanos: 999999999} finish_time {seconds: 200 nanos: 1}}",
       "123"},
      {"ListTaskReportReq", "filter {start_time {seconds: 100 nanos: 500} finish_time {seconds: 200 nanos: 500}}",
       "23"},
      {"ListTaskReportReq", "filter {device_ids {uuids: @D}}", "13"},
      {"ListTaskReportReq", "filter {device_ids {}}", "123"},
      {"ListTaskReportReq", "filter {device_id: @D device_ids {uuids: @E}}", ""},
      {"ListSubTaskReportReq", "filter {task_report_id: @r}", "12"},
      {"ListSubTaskReportReq", "filter {task_report_id: @r sub_task_id: @s}", "1"},
      {"ListSubTaskReportReq", "filter {sub_task_id: @s}", "13"},
      {"ListSubTaskTraceReq", "filter {sub_task_report_id: @r}", "12"},
      {"ListSubTaskTraceReq", "filter {timestamp {seconds: 10}}", "123"},
      // The schedule type is always compared, the unknown one included.
      {"ListTaskScheduleReq", "filter {}", "1"},
      {"ListTaskScheduleReq", "filter {TaskId: @t}", "1"},
      {"ListTaskScheduleReq", "filter {TaskId: @t ScheduleType: ScheduleTypeNormal}", "2"},
      {"ListTaskScheduleReq", "filter {ScheduleType: ScheduleTypeUnknow}", "3"},
      {"ListTaskScheduleReq", "filter {CustomerId: @c RobotId: @s NextVersion: @v ScheduleType: ScheduleTypeNormal}",
       "2"},
      {"updown_trans_task.ListUpDownSyncTaskReq", "filter {ids {uuids: @1 uuids {} uuids: @3}}", "13"},
      {"updown_trans_task.ListUpDownSyncTaskReq",
       "filter {condition: LIST_UP_DOWN_SYNC_BY_RESOURCE_IDS resource_ids {uuids: @a}}", "13"},
      {"updown_trans_task.ListUpDownSyncTaskReq",
       "filter {condition: LIST_UP_DOWN_SYNC_BY_RELATED_CHASSIS_ID related_chassis_map_id: @m}", "1"},
      {"updown_trans_task.ListUpDownSyncTaskReq",
       "filter {condition: LIST_UP_DOWN_SYNC_BY_RELATED_CONTROLLER_ID related_controller_id: @k}", "23"},
      {"updown_trans_task.ListUpDownSyncTaskReq",
       "filter {condition: LIST_UP_DOWN_SYNC_BY_RELATED_CONTROLLER_ID related_controller_id: @_}", "1"},
      {"updown_trans_task.ListUpDownSyncTaskReq",
       "filter {condition: LIST_UP_DOWN_SYNC_BY_RELATED_CONTROLLER_ID related_controller_id {}}", ""},
      {"updown_trans_task.ListUpDownSyncTaskReq", "filter {condition: 4 ids {uuids: @1}}", "123"},
      // Searches stay within their customer: the OR of the three columns is one condition.
      {"ListConfigReq", "filter {FuzzySearch: \"pump\"}", "123"},
      {"ListConfigReq", "filter {CustomerId: @c FuzzySearch: \"pump\"}", "12"},
      {"ListConfigReq", "filter {ids {uuids: @1 uuids: @3} FuzzySearch: \"pump\"}", "13"},
      {"ListConfigReq", "filter {ids {}}", ""},
      {"ListConfigReq", "filter {NextVersion: @v}", "1"},
      {"ListConfigReq", "filter {ServiceName: \"pump\" RealConfigName: \"z\"}", "1234"},
      // A quote or backslash in the text stays data; a trailing backslash escapes LIKE's own "%".
      {"ListConfigGroupReq", "filter {CustomerId: @c FuzzySearch: \"ump\"}", "1"},
      {"ListConfigGroupReq", "filter {CustomerId: @c FuzzySearch: \"it's a\"}", "3"},
      {"ListConfigGroupReq", "filter {CustomerId: @c FuzzySearch: \"a \\\\\\\\ t\"}", "3"},
      {"ListConfigGroupReq", "filter {CustomerId: @c FuzzySearch: \"test\\\\\"}", ""},
      {"ListConfigGroupReq", "filter {FuzzySearch: \"p_mp\"}", "12"},
      {"ListConfigGroupReq", "filter {ids {uuids: @2 uuids: @3}}", "23"},
      {"ListConfigGroupReq", "filter {ids {}}", ""},
      {"ListGroupConfigRelationReq", "", "123"},
      {"ListGroupConfigRelationReq", "filter {}", "13"},
      {"ListGroupConfigRelationReq", "filter {ids {uuids: @1 uuids: @2}}", "1"},
      {"ListGroupConfigRelationReq", "filter {ids {}}", ""},
      {"ListGroupConfigRelationReq", "filter {ConfigId: @f}", "1"},
      {"ListGroupConfigRelationReq", "filter {GroupId: @g}", "13"},
      {"ListRobotGroupRelationReq", "", "123"},
      {"ListRobotGroupRelationReq", "filter {ids {uuids: @1}}", "13"},
      {"ListRobotGroupRelationReq", "filter {RobotId: @r}", "1"},
      {"ListRobotGroupRelationReq", "filter {GroupId: @g}", "13"},
      {"ListBoardInfoReq", "", "123"},
      {"ListBoardInfoReq", "filter {}", "13"},
      {"ListBoardInfoReq", "filter {ids {}}", ""},
      {"ListBoardInfoReq", "filter {ids {uuids: @1 uuids: @2}}", "1"},
      {"ListDeviceBoardAssociationReq", "filter {boardId: @b}", "13"},
      {"ListDeviceBoardAssociationReq", "filter {deviceId: @d}", "1"},
      {"ListDeviceBoardAssociationReq", "filter {ids {uuids: @2 uuids: @3}}", "3"},
      {"ListDeviceBoardAssociationReq", "filter {ids {}}", ""},
      {"ListDailyReportReq", "filter {customer_id: @c}", "12"},
      {"ListDailyReportReq", "filter {start_time {seconds: 100} finish_time {seconds: 200}}", "3"},
      {"ListDailyReportReq", "filter {customer_id: @c start_time {seconds: 99} finish_time {seconds: 201}}", "12"},
      {"ListDailyReportReq", "filter {finish_time {seconds: 101}}", "123"},
      {"ListDailyReportReq", "filter {start_time {seconds: 150 nanos: 999} finish_time {seconds: 200 nanos: 1000}}",
       "2"},
      {"ListRobotDailyReportReq", "filter {daily_report_id: @d}", "12"},
      {"ListRobotDailyReportReq", "filter {robot_id: @r daily_report_id: @d}", "1"},
      {"ListRobotDailyReportReq", "filter {robot_id: @r}", "13"},
      // Diagnostic events: a default filter lists history events without level or model.
      {"ListDiagEventInfoReq", "", "12345"},
      {"ListDiagEventInfoReq", "filter {}", "24"},
      {"ListDiagEventInfoReq", "filter {" + cur + "}", "135"},
      {"ListDiagEventInfoReq", "filter {failure_type: CURRENT failure_level: 1 failure_model: 100}", "15"},
      {"ListDiagEventInfoReq", "filter {failure_type: CURRENT failure_level: 100 failure_model: 1}", "13"},
      {"ListDiagEventInfoReq", "filter {" + cur + "status: EXIST_STATUS}", "15"},
      {"ListDiagEventInfoReq", "filter {" + cur + "status: RECOVER_STATUS}", "3"},
      {"ListDiagEventInfoReq", "filter {" + cur + "event_id: 8}", "3"},
      {"ListDiagEventInfoReq", "filter {" + cur + "event_id: -1}", "135"},
      {"ListDiagEventInfoReq", "filter {" + cur + "device_ids {uuids: @Z uuids: @X}}", "15"},
      {"ListDiagEventInfoReq", "filter {" + cur + "device_ids {uuids: @Z uuids: @X} device_id: @X}", "5"},
      {"ListDiagEventInfoReq", "filter {" + cur + "device_ids {}}", "135"},
      {"ListDiagEventInfoReq", "filter {" + cur + "CustomerId: @c}", "15"},
      // Searches stay within their failure type and customer.
      {"ListDiagEventInfoReq", "filter {" + cur + "search: \"pum\"}", "13"},
      {"ListDiagEventInfoReq", "filter {" + cur + "CustomerId: @c search: \"pump\"}", "1"},
      {"ListDiagEventInfoReq", "filter {" + any + "search: \"pump\"}", "2"},
      {"ListDiagEventInfoReq", "filter {" + any + "search: \"4711\"}", "2"},
      // create_time >= is inclusive, the occur_time window exclusive; one bound alone adds nothing.
      {"ListDiagEventInfoReq", "filter {" + cur + "last_diag_event_time {seconds: 50}}", "15"},
      {"ListDiagEventInfoReq", "filter {" + cur + "last_diag_event_time {seconds: 49 nanos: 1}}", "15"},
      {"ListDiagEventInfoReq", "filter {" + cur + "query_start_time {seconds: 100} query_end_time {seconds: 201}}",
       "3"},
      {"ListDiagEventInfoReq", "filter {" + cur + "query_start_time {seconds: 100}}", "135"},
      {"ListDiagEventInfoReq", "filter {" + cur + "query_end_time {seconds: 101}}", "135"},
      {"ListDiagEventInfoReq",
       "filter {" + cur + "query_start_time {seconds: 100} query_end_time {seconds: 201 nanos: 1}}", "35"},
      // A UUID text in any of its four forms is device Z, not a text search (event 4 holds it in
      // its name); a misplaced hyphen makes it a text search.
      {"ListDiagEventInfoReq", "filter {" + any + "search: \"5a5a5a5a5A5A5A5A5a5a5a5a5a5a5a5a\"}", "2"},
      {"ListDiagEventInfoReq", "filter {" + any + "search: \"5a5a5a5a-5A5A-5a5a-5a5a-5a5a5a5a5a5a\"}", "2"},
      {"ListDiagEventInfoReq", "filter {" + any + "search: \"{5a5a5a5a-5a5a-5a5a-5a5a-5A5A5A5A5A5A}\"}", "2"},
      {"ListDiagEventInfoReq", "filter {" + any + "search: \"Urn:Uuid:5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a\"}", "2"},
      {"ListDiagEventInfoReq", "filter {" + cur + "search: \"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a\"}", "1"},
      {"ListDiagEventInfoReq", "filter {" + any + "search: \"5a5a5a5-a5a5a-5a5a-5a5a-5a5a5a5a5a5a\"}", "4"},
      {"ListLastDiagEventTimeReq", "", "123"},
      {"ListLastDiagEventTimeReq", "filter {}", "1"},
      {"ListLastDiagEventTimeReq", "filter {failure_type: CURRENT}", "23"},
      {"ListLastDiagEventTimeReq", "filter {device_id: @Z failure_type: CURRENT limit: 1}", "2"},
      {"ListIotDeviceReq", "filter {}", "123"},
      {"ListIotDeviceReq", "filter {type: IotDeviceTypeLift}", "1"},
      {"ListIotDeviceReq", "filter {CustomerId: @c}", "12"},
      {"ListIotDeviceReq", "filter {ids {uuids: @2 uuids: @3} CustomerId: @c}", "2"},
      {"ListIotDeviceReq", "filter {ids {} NextVersion: @v}", "1"},
      {"ListIotVendorReq", "filter {}", "123"},
      {"ListIotVendorReq", "filter {ids {} type: IotDeviceTypeBs}", "2"},
      {"ListIotVendorReq", "filter {ids {uuids: @1 uuids: @3}}", "13"},
      // Lists without a hook give every row, whatever the filter says.
      {"ListRobotLocationReq", "filter {robot_ids {uuids: @1}}", "12"},
      {"ListZoneVerificationReq", "filter {zone_data_id: @z source_hostname: \"a\"}", "12"},
      {"ListTrackDataReq", "filter {IsDeleted: true ids {uuids: @1}}", "12"},
      {"ListWorkOrderReq", "filter {ids {uuids: @1} DeviceId: @d CustomerId: @c}", "12"},
      {"ListControlTokenReq", "filter {device_id: @d token: \"t\"}", "12"},
      {"ListAlertReq", "filter {ids {uuids: @1}}", "12"},
      {"ListDeviceAlertTimeReq", "filter {ids {uuids: @1}}", "12"},
      {"ListRobotCalibrationInfoReq", "filter {ids {uuids: @1} RobotId: @r Board: 1}", "12"},
      {"ListCalibrationFileReq", "filter {ids {uuids: @1}}", "12"},
      {"ListConsumableTypeReq", "filter {device_type: evt1 consumable_type: main_swp}", "12"},
      {"ListDeviceConsumableReq", "filter {device_id: @d state: in_use}", "12"},
      {"ListLiveTokenReq", "filter {ids {uuids: @1} available: true device_id: @d}", "12"},
      {"ListSessionInfoReq", "filter {ids {uuids: @1}}", "12"},
      {"ListDirtyDetectDataReq",
       "filter {ids {uuids: @1} RobotId: @r start_time {seconds: 1} finish_time {seconds: 9}}", "12"},
  };
  // Backslashes are read three times before they match. The eight in the source of the search for
  // "a", backslash, "t" are four in the text format, two in the bound pattern and one literal
  // backslash for LIKE, which finds ConfigGroup row 3. In the search ending in "test", four become
  // one, and that one escapes the closing %, so the pattern asks for a real percent sign and no
  // row has it.
  return selections;
}

// Every listed table with its seed rows, made once for the suite.
class HookSelection : public DatabaseSuite<HookSelection> {
 public:
  // kName and Tables are public because the base class DatabaseSuite<HookSelection> reads them,
  // and a base has no access to private members of the class derived from it.
  static constexpr const char* kName = "hooks";
  // Takes every mapping and not just the seeded records, so a new mapping gets its table without a
  // change to this class.
  static std::vector<const Table*> Tables() {
    std::vector<const Table*> out;
    for (const Mapping& m : Mappings()) out.push_back(m.table);
    return out;
  }
  // This hides the base function of the same name, and the test framework calls only this one, so
  // it has to call the base itself. That call must come first, since it makes the database and the
  // tables that the seeds go into. Tear-down is inherited.
  static void SetUpTestSuite() {
    DatabaseSuite::SetUpTestSuite();
    // Without a server db_ is null, nothing is seeded, and SetUp deals with it for each test.
    // Running the seeds through set_up_ ties them to the check of Passed() in SetUp, since a
    // failed ASSERT inside SeedAll only leaves SeedAll.
    if (db_ != nullptr) set_up_.Run([] { SeedAll(db_->store()); });
  }

 private:
  // Each row goes from short form to text format, then to a message, then through the mapping's
  // to_values to column values, and last to Insert. The column layout is therefore not repeated in
  // this test.
  static void SeedAll(Store& store) {
    ASSERT_TRUE(store.Exec("START TRANSACTION").ok());  // one commit for all seeds
    for (const Seed& seed : Seeds()) {
      const Mapping* m = FindMapping(FullName(seed.record));
      ASSERT_NE(m, nullptr) << seed.record;
      for (const std::string& text : seed.rows) {
        SCOPED_TRACE(std::string(seed.record) + " " + text);
        auto record = Request(m->descriptor->full_name(), Expand(text));
        ASSERT_TRUE(record);
        auto values = m->to_values(*record);
        ASSERT_TRUE(values.ok()) << values.error.message();
        auto key = store.Insert(*m->table, values.value);
        ASSERT_TRUE(key.ok()) << key.error().message();
      }
    }
    ASSERT_TRUE(store.Exec("COMMIT").ok());
  }
};

// Every condition set the hooks render is valid SQL on the list's own seeded table.
TEST_F(HookSelection, EveryRenderedConditionSetRuns) {
  // Checks only that the server accepts the statement: column names exist, placeholders and binds
  // agree, and the syntax holds. Which rows come back is the next test's subject. Together with
  // the first test, this means that each condition text expected there has also been run on the
  // table it is for.
  for (const HookCase& c : Cases()) {
    if (c.error) continue;
    const std::string type = FullName(c.request);
    SCOPED_TRACE(type + " " + c.filter);
    auto request = Request(type, c.filter);
    ASSERT_TRUE(request);
    const Mapping* m = Listed(type);
    ASSERT_NE(m, nullptr);
    auto q = BeforeList(*request, {});
    ASSERT_TRUE(q.ok()) << q.error().message();
    // A request without conditions renders to an empty text, and Select then reads the whole
    // table.
    auto where = Render(*q);
    ASSERT_TRUE(where.ok()) << where.error().message();
    auto rows = store().Select(*m->table, where->sql, where->binds);
    // Nothing after this line needs the rows, so a refused statement is an EXPECT and the other
    // cases still run. The checks above are ASSERT because later lines use what they guard.
    EXPECT_TRUE(rows.ok()) << rows.error().message() << "\n" << where->sql;
  }
}

// Follows a request all the way: short form to message, hook to conditions, Render to SQL and
// binds, Select to rows. For ListZoneInfoReq with ids 1 and 2, the hook adds deleted_at IS NULL
// next to the list, row 2 has DeletedAt set, and the answer is 1.
TEST_F(HookSelection, SeededRowsSelectedByEveryList) {
  std::set<std::string> listed;
  for (const Selection& c : Selections()) {
    const std::string type = FullName(c.request);
    SCOPED_TRACE(type + " " + c.text);
    listed.insert(type);
    const Mapping* m = Listed(type);
    ASSERT_NE(m, nullptr);
    auto request = Request(type, Expand(c.text));
    ASSERT_TRUE(request);
    auto q = BeforeList(*request, {});
    ASSERT_TRUE(q.ok()) << q.error().message();
    auto where = Render(*q);
    ASSERT_TRUE(where.ok()) << where.error().message();
    auto rows = store().Select(*m->table, where->sql, where->binds);
    ASSERT_TRUE(rows.ok()) << rows.error().message() << "\n" << where->sql;
    // Position of the key within a row. Key() refers to an element of columns, so the difference
    // of the two addresses is its index, and the cells of a row follow the same order. It would be
    // meaningless if Key() returned a copy.
    const std::size_t key = &m->table->Key() - m->table->columns.data();
    std::string got;
    for (const auto& row : *rows) {
      // A byte-string key is named by its first byte, which is enough because seeded identifiers
      // repeat one byte sixteen times. The byte 0xFF becomes ~ before the sort, as a signed char
      // would otherwise put it ahead of the digits.
      if (const auto* id = std::get_if<std::string>(&row[key])) got += id->at(0) == '\xff' ? '~' : id->at(0);
      // Integer keys add all their digits, and the sort below works on characters, so seeded
      // integer keys stay at a single digit: 12 and 3 would read 123, the same as 1, 2 and 3.
      if (const auto* n = std::get_if<int64_t>(&row[key])) got += std::to_string(*n);
    }
    // The test does not rely on the order in which Select returns rows. Duplicates are kept, so a
    // row returned twice shows up as a doubled name and fails.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << where->sql;
  }
  // Every list has its selections: the 29 with a hook and those without one.
  for (const HookCase& c : Cases()) EXPECT_TRUE(listed.count(FullName(c.request))) << c.request;
  // Together with the loop above, this makes each type in Cases() and kHookless need a selection;
  // a list added to either without one fails here by name.
  for (const char* name : kHookless) EXPECT_TRUE(listed.count(FullName(name))) << name;
}

}  // namespace
}  // namespace tarn::records
