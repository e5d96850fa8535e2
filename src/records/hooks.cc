/*
 * Turns the filter of a list request into SQL conditions and renders them as the body of one WHERE
 * clause. BeforeList looks up the request's full type name in the Hooks table; the entry, an
 * instance of Run, obtains the generated request type and passes it to the function for that type,
 * which appends conditions to the ListQuery. Each condition pairs a text with one parameter per
 * "?", and Render walks the two in step to produce the SQL and its bound values. Identifiers
 * passed through IdIs are written into the text as hexadecimal literals, while lists, search
 * patterns and times are bound.
 */
#include "records/hooks.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>

#include "records/rows.h"

namespace tarn::records {
namespace {

namespace pb = google::protobuf;
namespace mtm = manage_task_map;

// Each call makes a condition of its own, which Render puts in parentheses, so a text may contain
// OR without changing how it combines with the others. `params` must have one entry per "?" in the
// text, or Render refuses the query.
void Add(ListQuery* q, std::string text, std::vector<Param> params = {}) {
  q->where.push_back({std::move(text), std::move(params)});
}

// Keeps the request's order and any repeats, so every entry costs one bound value, duplicates
// included.
IdList Ids(const utils::UUIDs& ids) {
  IdList out;
  for (const auto& id : ids.uuids()) out.ids.push_back(id.uuid());
  return out;
}

std::string Hex(const utils::UUID& id) { return HexLiteral(id.uuid()); }

// A time bound as the store binds it: to the microsecond, the rest dropped. A time stored to the
// microsecond is after t exactly when it is after that. For "<" and ">=" `up` rounds up instead:
// a stored time is before t exactly when it is before t rounded up to the microsecond.
Value Time(const google::protobuf::Timestamp& ts, bool up = false) {
  // Nanos outside 0 to 999999999 are first moved to the nearest end, so the rounding below starts
  // within one second.
  Instant t{ts.seconds(), std::clamp(ts.nanos(), 0, 999999999)};
  // 1500 ns becomes 1500 + (1000 - 500) = 2000 ns, while 2000 ns is already whole and stays. A
  // test for "before 1500 ns" must accept a row stored at 1000 ns, which a bound cut to 1000 would
  // lose.
  if (up && t.nanos % 1000 != 0) {
    t.nanos += 1000 - t.nanos % 1000;
    // Rounding 999999500 up gives 1000000000, a full second, which is carried over as nanos 0. The
    // comparison with the largest int64_t keeps the increment from overflowing.
    if (t.nanos == 1000000000 && t.seconds < std::numeric_limits<int64_t>::max()) {
      t.nanos = 0;
      ++t.seconds;
    }
  }
  return t;
}

Value Number(int64_t n) { return n; }

Value Pattern(const std::string& text) { return "%" + text + "%"; }

// One of the two conditions is added in either case, so a hook that calls this never returns
// deleted and undeleted rows together.
void Deleted(ListQuery* q, bool deleted) { Add(q, deleted ? "NOT (deleted_at IS NULL)" : "deleted_at IS NULL"); }

// "column = 0x..." for a present identifier.
template <class F>
void IdIs(ListQuery* q, const char* column, bool has, const F& id) {
  // The literal consists of "0x" and hexadecimal digits, so it brings in no "?" that Render would
  // take for a placeholder, and it needs no bound value. An absent identifier leaves the column
  // unrestricted.
  if (has) Add(q, std::string(column) + " = " + Hex(id));
}

void IdsIn(ListQuery* q, bool has, const utils::UUIDs& ids, const char* column = "id") {
  // An empty list adds no condition here and so restricts nothing. Where a hook tests only has_ids
  // and calls Add itself, an empty list reaches Render, becomes IN (NULL) and matches no row.
  if (has && ids.uuids_size() > 0) Add(q, std::string(column) + " IN ?", {Ids(ids)});
}

// 32 hexadecimal digits, the 36-character form, that form with one character before and after
// it, or behind "urn:uuid:" in any case.
bool UuidText(const std::string& s, std::string* hex) {
  std::string body = s;
  // The total length picks the form: 45 is the 9 characters of "urn:uuid:" plus 36, and 38 is 36
  // plus the two enclosing characters, which are dropped whatever they are.
  if (s.size() == 45) {
    std::string prefix = s.substr(0, 9);
    std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
    if (prefix != "urn:uuid:") return false;
    body = s.substr(9);
  } else if (s.size() == 38) {
    body = s.substr(1, 36);
  }
  std::string digits;
  if (body.size() == 36) {
    // Dashes must stand at 8, 13, 18 and 23, the 8-4-4-4-12 grouping, and nowhere else, which
    // leaves exactly 32 characters in `digits`.
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (body[i] == '-')) return false;
      if (!dash) digits += body[i];
    }
  } else if (body.size() == 32 && s.size() == 32) {
    digits = body;
  } else {
    return false;
  }
  // The result is written into the SQL text, so each character has to be a hexadecimal digit.
  // `*hex` is set only after all 32 have passed; on false it keeps its old value.
  for (char& c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  *hex = "0x" + digits;
  return true;
}

Error ZoneInfo(const mtm::ListZoneInfoReq& r, ListQuery* q) {
  const auto& f = r.filter();
  Deleted(q, f.isdeleted());
  IdsIn(q, f.has_ids(), f.ids());
  return {};
}

Error ZoneData(const mtm::ListZoneDataReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdIs(q, "customer_id", f.has_customerid(), f.customerid());
  IdIs(q, "next_version", f.has_nextversion(), f.nextversion());
  IdIs(q, "zone_native_id", f.has_zonenativeid(), f.zonenativeid());
  IdsIn(q, f.has_ids(), f.ids());
  return {};
}

Error CompartmentData(const mtm::ListCompartmentDataReq& r, ListQuery* q) {
  const auto& f = r.filter();
  // An absent list and an empty one are both refused, so a filter that names no ids cannot turn
  // into a listing of the whole table.
  if (!f.has_ids() || f.ids().uuids_size() == 0) return Error("ids is empty");
  Add(q, "id IN ?", {Ids(f.ids())});
  Add(q, "ensure_delete = ?", {Number(0)});
  return {};
}

// Serves the request types for which ids are the sole condition. Req needs a filter() with
// has_ids() and ids(); the instances are named in Hooks.
template <class Req>
Error IdsRequired(const Req& r, ListQuery* q) {
  const auto& f = r.filter();
  if (!f.has_ids() || f.ids().uuids_size() == 0) return Error("ids is empty");
  Add(q, "id IN ?", {Ids(f.ids())});
  return {};
}

Error SegPoiRelation(const mtm::ListSegPoiRelationReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdIs(q, "poi_id", f.has_poiid(), f.poiid());
  IdIs(q, "seg_id", f.has_segid(), f.segid());
  Deleted(q, f.isdeleted());
  return {};
}

Error Map(const mtm::ListMapReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdIs(q, "customer_id", f.has_customerid(), f.customerid());
  IdIs(q, "next_version", f.has_nextversion(), f.nextversion());
  return {};
}

Error MapZoneRelation(const mtm::ListMapZoneRelationReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdIs(q, "map_id", f.has_mapid(), f.mapid());
  IdIs(q, "zone_id", f.has_zoneid(), f.zoneid());
  Deleted(q, f.isdeleted());
  return {};
}

Error Task(const mtm::ListTaskReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdIs(q, "customer_id", f.has_customerid(), f.customerid());
  IdIs(q, "next_version", f.has_nextversion(), f.nextversion());
  IdIs(q, "robot_id", f.has_robotid(), f.robotid());
  // Enum values are written as decimal digits, so they need no binding. ScheduleTypeUnknow, and
  // AllTask below, leave their column unrestricted.
  if (f.scheduletype() != mtm::ScheduleTypeUnknow) Add(q, "schedule_type = " + std::to_string(f.scheduletype()));
  if (!f.name().empty()) Add(q, "name LIKE ? ", {Pattern(f.name())});
  if (f.isdisabled() != mtm::AllTask) Add(q, "is_disabled = " + std::to_string(f.isdisabled()));
  return {};
}

Error SubTaskRelation(const mtm::ListSubTaskRelationReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdIs(q, "task_id", f.has_task_id(), f.task_id());
  IdIs(q, "sub_task_id", f.has_sub_task_id(), f.sub_task_id());
  Deleted(q, f.isdeleted());
  return {};
}

Error SubTask(const mtm::ListSubTaskReq& r, ListQuery* q) {
  const auto& f = r.filter();
  // This text has its own parentheses around the "?"; Render notices and expands three ids to
  // "(?,?,?)" without adding a second pair.
  if (f.has_ids()) Add(q, "id in (?)", {Ids(f.ids())});
  IdIs(q, "zone_id", f.has_zoneid(), f.zoneid());
  IdIs(q, "next_version", f.has_nextversion(), f.nextversion());
  return {};
}

Error TaskReport(const mtm::ListTaskReportReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdIs(q, "customer_id", f.has_customer_id(), f.customer_id());
  IdIs(q, "task_schedule_id", f.has_task_schedule_id(), f.task_schedule_id());
  // Both ends are needed; with just one of them no time condition is added. The bounds are
  // exclusive on both sides.
  if (f.has_start_time() && f.has_finish_time()) {
    Add(q, "start_time > ? AND start_time < ?", {Time(f.start_time()), Time(f.finish_time(), true)});
  }
  // device_id and device_ids are joined with AND when both are given, so a device_id that is not
  // in the list matches no row.
  IdIs(q, "device_id", f.has_device_id(), f.device_id());
  IdsIn(q, f.has_device_ids(), f.device_ids(), "device_id");
  return {};
}

Error SubTaskReport(const mtm::ListSubTaskReportReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdIs(q, "task_report_id", f.has_task_report_id(), f.task_report_id());
  IdIs(q, "sub_task_id", f.has_sub_task_id(), f.sub_task_id());
  return {};
}

Error SubTaskTrace(const mtm::ListSubTaskTraceReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdIs(q, "sub_task_report_id", f.has_sub_task_report_id(), f.sub_task_report_id());
  return {};
}

Error TaskSchedule(const mtm::ListTaskScheduleReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdIs(q, "task_id", f.has_taskid(), f.taskid());
  IdIs(q, "next_version", f.has_nextversion(), f.nextversion());
  IdIs(q, "robot_id", f.has_robotid(), f.robotid());
  IdIs(q, "customer_id", f.has_customerid(), f.customerid());
  // Added for every value; no schedule type lifts this restriction as ScheduleTypeUnknow does in
  // Task.
  Add(q, "schedule_type = ?", {Number(f.scheduletype())});
  return {};
}

Error UpDownSyncTask(const updown_trans_task::ListUpDownSyncTaskReq& r, ListQuery* q) {
  const auto& f = r.filter();
  // The condition value decides which field is read. The others are ignored even when filled in,
  // and the chosen one must be present. A value without a case adds nothing and leaves the listing
  // unrestricted.
  switch (f.condition()) {
    case updown_trans_task::LIST_UP_DOWN_SYNC_BY_IDS:
      if (!f.has_ids() || f.ids().uuids_size() == 0) return Error("ids is empty");
      Add(q, "id IN ?", {Ids(f.ids())});
      break;
    case updown_trans_task::LIST_UP_DOWN_SYNC_BY_RESOURCE_IDS:
      if (!f.has_resource_ids()) return Error("resource ids is empty");
      if (f.resource_ids().uuids_size() == 0) return Error("resource_ids is empty");
      Add(q, "resource_id IN ?", {Ids(f.resource_ids())});
      break;
    case updown_trans_task::LIST_UP_DOWN_SYNC_BY_RELATED_CHASSIS_ID:
      if (!f.has_related_chassis_map_id()) return Error("related chassis map id is empty");
      // Bound as the identifier's raw bytes, the form that the entries of an IdList take, not as a
      // literal in the text.
      Add(q, "related_chassis_map_id = ?", {Value(f.related_chassis_map_id().uuid())});
      break;
    case updown_trans_task::LIST_UP_DOWN_SYNC_BY_RELATED_CONTROLLER_ID:
      if (!f.has_related_controller_id()) return Error("related controller id is empty");
      Add(q, "related_controller_id = ?", {Value(f.related_controller_id().uuid())});
      break;
    default:
      break;
  }
  return {};
}

Error Config(const mtm::ListConfigReq& r, ListQuery* q) {
  const auto& f = r.filter();
  if (f.has_ids()) Add(q, "id IN ?", {Ids(f.ids())});
  IdIs(q, "customer_id", f.has_customerid(), f.customerid());
  IdIs(q, "next_version", f.has_nextversion(), f.nextversion());
  if (!f.fuzzysearch().empty()) {
    const Value p = Pattern(f.fuzzysearch());
    // The alternatives form one condition, so the OR cannot reach past its parentheses to the
    // customer and version tests. The pattern is listed three times because each "?" takes a value
    // of its own.
    Add(q, "file_name LIKE ? OR description LIKE ? OR real_config_name LIKE ?", {p, p, p});
  }
  return {};
}

Error ConfigGroup(const mtm::ListConfigGroupReq& r, ListQuery* q) {
  const auto& f = r.filter();
  if (f.has_ids()) Add(q, "id IN ?", {Ids(f.ids())});
  IdIs(q, "customer_id", f.has_customerid(), f.customerid());
  if (!f.fuzzysearch().empty()) Add(q, "group_name LIKE ?", {Pattern(f.fuzzysearch())});
  return {};
}

Error GroupConfigRelation(const mtm::ListGroupConfigRelationReq& r, ListQuery* q) {
  const auto& f = r.filter();
  if (f.has_ids()) Add(q, "id IN ?", {Ids(f.ids())});
  IdIs(q, "config_id", f.has_configid(), f.configid());
  IdIs(q, "group_id", f.has_groupid(), f.groupid());
  Add(q, "deleted_at IS NULL");
  return {};
}

Error RobotGroupRelation(const mtm::ListRobotGroupRelationReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdIs(q, "robot_id", f.has_robotid(), f.robotid());
  IdIs(q, "group_id", f.has_groupid(), f.groupid());
  Add(q, "deleted_at IS NULL");
  return {};
}

Error BoardInfo(const mtm::ListBoardInfoReq& r, ListQuery* q) {
  const auto& f = r.filter();
  if (f.has_ids()) Add(q, "id IN ?", {Ids(f.ids())});
  Add(q, "deleted_at IS NULL");
  return {};
}

Error DeviceBoardAssociation(const mtm::ListDeviceBoardAssociationReq& r, ListQuery* q) {
  const auto& f = r.filter();
  if (f.has_ids()) Add(q, "id IN ?", {Ids(f.ids())});
  IdIs(q, "device_id", f.has_deviceid(), f.deviceid());
  IdIs(q, "board_id", f.has_boardid(), f.boardid());
  Add(q, "deleted_at IS NULL");
  return {};
}

Error DailyReport(const mtm::ListDailyReportReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdIs(q, "customer_id", f.has_customer_id(), f.customer_id());
  if (f.has_start_time() && f.has_finish_time()) {
    Add(q, "start_time > ? AND start_time < ?", {Time(f.start_time()), Time(f.finish_time(), true)});
  }
  return {};
}

Error RobotDailyReport(const mtm::ListRobotDailyReportReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdIs(q, "daily_report_id", f.has_daily_report_id(), f.daily_report_id());
  IdIs(q, "robot_id", f.has_robot_id(), f.robot_id());
  return {};
}

Error DiagEventInfo(const mtm::ListDiagEventInfoReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdsIn(q, f.has_device_ids(), f.device_ids(), "device_id");
  IdIs(q, "device_id", f.has_device_id(), f.device_id());
  // Added for every value, 0 included. Further down, event_id counts only when positive, status is
  // skipped at 0, and failure_level and failure_model are skipped at 100, so a 0 in either of
  // those two is compared.
  Add(q, "failure_type = " + std::to_string(f.failure_type()));
  IdIs(q, "customer_id", f.has_customerid(), f.customerid());
  // Rounded up because of ">=": with a bound of 1500 ns a row stored at 1000 ns is earlier and
  // must not match, and the bound 2000 excludes it.
  if (f.has_last_diag_event_time()) Add(q, "create_time >= ?", {Time(f.last_diag_event_time(), true)});
  if (f.has_query_start_time() && f.has_query_end_time()) {
    Add(q, "occur_time > ? AND occur_time < ?", {Time(f.query_start_time()), Time(f.query_end_time(), true)});
  }
  if (f.event_id() > 0) Add(q, "event_id = " + std::to_string(f.event_id()));
  if (f.failure_level() != 100) Add(q, "level = " + std::to_string(f.failure_level()));
  if (f.failure_model() != 100) Add(q, "model = " + std::to_string(f.failure_model()));
  if (!f.search().empty()) {
    std::string hex;
    // A search in one of the UUID forms is compared with device_id alone. Anything else goes to
    // the LIKE tests, where event_id is cast to text so that "123" also finds event 41235.
    if (UuidText(f.search(), &hex)) {
      Add(q, "device_id = " + hex);
    } else {
      const Value p = Pattern(f.search());
      Add(q, "device_name LIKE ? OR event_desc LIKE ? OR CAST(event_id AS CHAR) LIKE ?", {p, p, p});
    }
  }
  if (f.status() != 0) Add(q, "status = " + std::to_string(f.status()));
  return {};
}

Error LastDiagEventTime(const mtm::ListLastDiagEventTimeReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdIs(q, "device_id", f.has_device_id(), f.device_id());
  Add(q, "type = " + std::to_string(f.failure_type()));
  return {};
}

Error IotDevice(const mtm::ListIotDeviceReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdsIn(q, f.has_ids(), f.ids());
  IdIs(q, "next_version", f.has_nextversion(), f.nextversion());
  if (f.type() != 0) Add(q, "type = ?", {Number(f.type())});
  IdIs(q, "customer_id", f.has_customerid(), f.customerid());
  return {};
}

Error IotVendor(const mtm::ListIotVendorReq& r, ListQuery* q) {
  const auto& f = r.filter();
  IdsIn(q, f.has_ids(), f.ids());
  if (f.type() != 0) Add(q, "type = ?", {Number(f.type())});
  return {};
}

using Hook = Error (*)(const pb::Message&, ListQuery*);

// Adapts a function for one request type to the common Hook signature, so that functions with
// different parameter types fit one table. F is a template argument, which makes each entry a
// plain function pointer.
template <class Req, Error (*F)(const Req&, ListQuery*)>
Error Run(const pb::Message& m, ListQuery* q) {
  Req copy;
  const Req* r = dynamic_cast<const Req*>(&m);
  // The cast fails for a message of this type name that is not the generated class, such as a
  // DynamicMessage; its serialized bytes are then parsed into `copy`. `copy` is declared outside
  // the branch because `r` points to it until F returns.
  if (r == nullptr) {
    copy.ParseFromString(m.SerializeAsString());
    r = &copy;
  }
  // Without a filter F is not called, so neither its errors nor the conditions it adds
  // unconditionally, such as "deleted_at IS NULL", apply.
  if (!r->has_filter()) return {};
  return F(*r, q);
}

// The key is taken from the generated descriptor, so it is spelled like the full_name() that
// BeforeList looks up.
#define TARNWICK_HOOK(Req, F) \
  { Req::descriptor()->full_name(), &Run<Req, F> }

// Built on first use, when C++ lets one thread initialise the map while others wait; later calls
// only read it. A new hook takes effect by being listed here.
const std::map<std::string, Hook>& Hooks() {
  static const std::map<std::string, Hook> hooks = {
      TARNWICK_HOOK(mtm::ListZoneInfoReq, ZoneInfo),
      TARNWICK_HOOK(mtm::ListZoneDataReq, ZoneData),
      TARNWICK_HOOK(mtm::ListCompartmentDataReq, CompartmentData),
      TARNWICK_HOOK(mtm::ListEditLayoutReq, IdsRequired<mtm::ListEditLayoutReq>),
      TARNWICK_HOOK(mtm::ListPoiReq, IdsRequired<mtm::ListPoiReq>),
      TARNWICK_HOOK(mtm::ListSegReq, IdsRequired<mtm::ListSegReq>),
      TARNWICK_HOOK(mtm::ListSegPoiRelationReq, SegPoiRelation),
      TARNWICK_HOOK(mtm::ListMapReq, Map),
      TARNWICK_HOOK(mtm::ListMapZoneRelationReq, MapZoneRelation),
      TARNWICK_HOOK(mtm::ListTaskReq, Task),
      TARNWICK_HOOK(mtm::ListSubTaskRelationReq, SubTaskRelation),
      TARNWICK_HOOK(mtm::ListSubTaskReq, SubTask),
      TARNWICK_HOOK(mtm::ListTaskReportReq, TaskReport),
      TARNWICK_HOOK(mtm::ListSubTaskReportReq, SubTaskReport),
      TARNWICK_HOOK(mtm::ListSubTaskTraceReq, SubTaskTrace),
      TARNWICK_HOOK(mtm::ListTaskScheduleReq, TaskSchedule),
      TARNWICK_HOOK(updown_trans_task::ListUpDownSyncTaskReq, UpDownSyncTask),
      TARNWICK_HOOK(mtm::ListConfigReq, Config),
      TARNWICK_HOOK(mtm::ListConfigGroupReq, ConfigGroup),
      TARNWICK_HOOK(mtm::ListGroupConfigRelationReq, GroupConfigRelation),
      TARNWICK_HOOK(mtm::ListRobotGroupRelationReq, RobotGroupRelation),
      TARNWICK_HOOK(mtm::ListBoardInfoReq, BoardInfo),
      TARNWICK_HOOK(mtm::ListDeviceBoardAssociationReq, DeviceBoardAssociation),
      TARNWICK_HOOK(mtm::ListDailyReportReq, DailyReport),
      TARNWICK_HOOK(mtm::ListRobotDailyReportReq, RobotDailyReport),
      TARNWICK_HOOK(mtm::ListDiagEventInfoReq, DiagEventInfo),
      TARNWICK_HOOK(mtm::ListLastDiagEventTimeReq, LastDiagEventTime),
      TARNWICK_HOOK(mtm::ListIotDeviceReq, IotDevice),
      TARNWICK_HOOK(mtm::ListIotVendorReq, IotVendor),
  };
  return hooks;
}

#undef TARNWICK_HOOK

// Whether the "?" at `at` stands inside parentheses of its own, as in "in (?)".
bool Parenthesised(const std::string& text, std::size_t at) {
  return at > 0 && text[at - 1] == '(' && at + 1 < text.size() && text[at + 1] == ')';
}

}  // namespace

std::string HexLiteral(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x";
  if (bytes.empty()) return out + "00";
  // `b` is unsigned so that bytes from 0x80 up cannot give a negative index: 0xAF yields
  // kDigits[10] and kDigits[15], "AF".
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

bool HasListHook(std::string_view request_type) { return Hooks().count(std::string(request_type)) > 0; }

Result<ListQuery> BeforeList(const pb::Message& request, ListQuery query) {
  auto it = Hooks().find(request.GetDescriptor()->full_name());
  if (it == Hooks().end()) return query;
  // The hook appends to this function's own copy, so conditions already present stay in front, and
  // on an error the partly extended copy is dropped.
  if (Error err = it->second(request, &query); !err.ok()) return err;
  return query;
}

Result<RenderedWhere> Render(const ListQuery& query, std::size_t max_placeholders) {
  RenderedWhere out;
  for (const Condition& c : query.where) {
    std::string text;
    std::size_t param = 0;
    // Every "?" counts as a placeholder wherever it stands in the text, and takes the next
    // parameter, so the binds come out in the order of the marks.
    for (std::size_t i = 0; i < c.text.size(); ++i) {
      if (c.text[i] != '?') {
        text += c.text[i];
        continue;
      }
      if (param >= c.params.size()) return Error("condition \"" + c.text + "\" has more placeholders than values");
      const Param& p = c.params[param++];
      if (const auto* v = std::get_if<Value>(&p)) {
        text += '?';
        out.binds.push_back(*v);
        continue;
      }
      const IdList& list = std::get<IdList>(p);
      // `i` is a position in the original text, not in the expanded one. With three ids, "id IN ?"
      // becomes "id IN (?,?,?)" and "id in (?)" becomes "id in (?,?,?)"; both append three binds.
      const bool inner = Parenthesised(c.text, i);
      std::string marks;
      for (std::size_t k = 0; k < list.ids.size(); ++k) marks += k == 0 ? "?" : ",?";
      if (list.ids.empty()) marks = "NULL";  // IN () is not SQL; IN (NULL) matches nothing
      text += inner ? marks : "(" + marks + ")";
      // An empty list appends nothing, in step with the NULL above that holds no "?", so marks and
      // binds stay equal in number.
      for (const std::string& id : list.ids) out.binds.emplace_back(id);
    }
    if (param != c.params.size()) return Error("condition \"" + c.text + "\" has fewer placeholders than values");
    // Counts the binds of all conditions so far, not just this one: two lists of 40000 ids each
    // fit alone, but together they need 80000 and fail at the default limit.
    if (out.binds.size() > max_placeholders) {
      return Error("list query needs " + std::to_string(out.binds.size()) + " values; at most " +
                   std::to_string(max_placeholders) + " fit one statement");
    }
    // Two conditions give "(a = ?) AND (b LIKE ? OR c LIKE ?)". The word WHERE is not part of the
    // result.
    out.sql += (out.sql.empty() ? "(" : " AND (") + text + ")";
  }
  return out;
}

}  // namespace tarn::records
