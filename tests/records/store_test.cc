// The row model on a real MariaDB server: tables from the mapping's own DDL, and every
// stored record written and read back unchanged.
#include "records/store.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "database_suite.h"
#include "records/fill.h"
#include "records/rows.h"

namespace tarn::records {
namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;

// Checks the row model against a live MariaDB schema and live rows. Text and TextColumn let
// Describe read information_schema through the same Store::Select that the records use. Describe
// reduces a table to its column order and a set of text lines, and the first test builds the same
// two things from the mapping so they compare directly. The later tests insert through the store
// and check the returned key, the refusal or the row read back. All tests share one database, so
// those that depend on a table's exact contents call Empty first.
std::string Text(const Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  return s == nullptr ? "" : *s;
}

Column TextColumn(const char* name) {
  Column c;
  c.name = name;
  c.kind = ColumnKind::kText;
  return c;
}

// Information schema answers about one table.
struct Described {
  std::vector<std::string> columns;  // in table order
  std::set<std::string> lines;       // "key <col>", "auto <col>", "default <col>", "index <name> <col>", "null <col>"
};

Described Describe(Store& store, const std::string& table) {
  Described out;
  // The cells of each row are read by position below, so r[0] to r[4] must follow the order of
  // this column list.
  const Table info{"",
                   "information_schema.COLUMNS",
                   {TextColumn("COLUMN_NAME"), TextColumn("COLUMN_KEY"), TextColumn("EXTRA"), TextColumn("IS_NULLABLE"),
                    TextColumn("COLUMN_DEFAULT")}};
  auto rows = store.Select(info, "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?", {table}, "ORDER BY ORDINAL_POSITION");
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  // EXPECT records the failure but does not stop, and ASSERT cannot be used in a function that
  // returns a value, so this return keeps the loop from reading a failed result.
  if (!rows.ok()) return out;
  for (const auto& r : *rows) {
    const std::string col = Text(r[0]);
    out.columns.push_back(col);
    if (Text(r[1]) == "PRI") out.lines.insert("key " + col);
    if (Text(r[2]).find("auto_increment") != std::string::npos) out.lines.insert("auto " + col);
    if (Text(r[3]) == "YES") out.lines.insert("null " + col);
    // MariaDB reports the word NULL as the default of a nullable column that has none, so that
    // text does not count as a default.
    if (!Text(r[4]).empty() && Text(r[4]) != "NULL") out.lines.insert("default " + col);
  }
  const Table stats{"", "information_schema.STATISTICS", {TextColumn("INDEX_NAME"), TextColumn("COLUMN_NAME")}};
  // The primary key is left out because it already appears as a "key" line. An index over several
  // columns gives one line for each column.
  auto idx = store.Select(stats, "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND INDEX_NAME <> 'PRIMARY'", {table});
  EXPECT_TRUE(idx.ok()) << idx.error().message();
  if (idx.ok()) {
    for (const auto& r : *idx) out.lines.insert("index " + Text(r[0]) + " " + Text(r[1]));
  }
  return out;
}

// Every table in one database for the whole suite; a test that counts rows empties the tables
// it uses first.
class StoreTest : public DatabaseSuite<StoreTest> {
 public:
  static constexpr const char* kName = "records";
  static std::vector<const Table*> Tables() {
    std::vector<const Table*> tables;
    for (const Mapping& m : Mappings()) tables.push_back(m.table);
    return tables;
  }

 protected:
  // TRUNCATE also restarts the AUTO_INCREMENT counter, which the test of numbered keys relies on.
  void Empty(const Table& t) { ASSERT_TRUE(store().Exec("TRUNCATE TABLE " + QuoteName(t.name)).ok()); }
};

TEST_F(StoreTest, TablesHaveTheMappingsColumnsKeysDefaultsAndIndexes) {
  for (const Mapping& m : Mappings()) {
    SCOPED_TRACE(m.table->name);
    const Described d = Describe(store(), m.table->name);
    std::vector<std::string> want;
    std::set<std::string> lines;
    for (const Column& c : m.table->columns) {
      want.push_back(c.name);
      if (c.primary_key) lines.insert("key " + c.name);
      if (c.auto_increment) lines.insert("auto " + c.name);
      // Only these three kinds may be NULL. A nullable column of another kind adds a "null" line
      // that is not expected here, and the comparison fails.
      if (c.kind == ColumnKind::kTime || c.kind == ColumnKind::kDuration || c.kind == ColumnKind::kNested) {
        lines.insert("null " + c.name);
      }
      if (c.tag_type.find(";default:") != std::string::npos) lines.insert("default " + c.name);
      // The marker is 7 characters long and the name runs to the end of the tag, so the index must
      // be the tag's last option. A tag ending in ";index:idx_task_id" on seg_id gives "index
      // idx_task_id seg_id".
      if (auto at = c.tag_type.find(";index:"); at != std::string::npos) {
        lines.insert("index " + c.tag_type.substr(at + 7) + " " + c.name);
      }
    }
    // The vectors compare in order, so a moved column fails. The sets compare both ways, so an
    // extra index or default in the database fails as well as a missing one.
    EXPECT_EQ(d.columns, want);
    EXPECT_EQ(d.lines, lines);
  }
  // Spot checks of the stated options.
  EXPECT_TRUE(Describe(store(), "seg_poi_relations").lines.count("index idx_task_id seg_id"));
  // These literals do not come from the mapping, so they still catch a change that alters the
  // mapping and its DDL together.
  EXPECT_TRUE(Describe(store(), "sub_task_traces").lines.count("auto id"));
  EXPECT_FALSE(Describe(store(), "zone_infos").lines.count("default id"));
  EXPECT_FALSE(Describe(store(), "board_infos").lines.count("default id"));
  EXPECT_TRUE(Describe(store(), "board_infos").lines.count("key id"));
}

TEST_F(StoreTest, EveryRecordRoundTripsThroughTheDatabase) {
  for (const Mapping& m : Mappings()) {
    SCOPED_TRACE(m.descriptor->full_name());
    std::unique_ptr<pb::Message> in(pb::MessageFactory::generated_factory()->GetPrototype(m.descriptor)->New());
    testutil::Fill(in.get(), 5);
    auto values = m.to_values(*in);
    ASSERT_TRUE(values.ok()) << values.error.message();
    auto key = store().Insert(*m.table, values.value);
    ASSERT_TRUE(key.ok()) << key.error().message();
    // The key returned by Insert is used rather than the one in the message, so it must identify
    // the stored row.
    auto rows = store().Select(*m.table, QuoteName(m.table->Key().name) + " = ?", {*key});
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    std::unique_ptr<pb::Message> out(in->New());
    Error err = m.from_values((*rows)[0], out.get());
    ASSERT_TRUE(err.ok()) << err.message();
    // The row does not bring work_list back, so it is cleared from the input before comparing. It
    // must be absent from the output too, or Equals fails.
    if (const auto* f = m.descriptor->FindFieldByName("work_list")) in->GetReflection()->ClearField(in.get(), f);
    EXPECT_TRUE(MessageDifferencer::Equals(*in, *out)) << in->ShortDebugString() << "\n" << out->ShortDebugString();
  }
}

TEST_F(StoreTest, TimesKeepMicrosecondsInUtc) {
  manage_task_map::MapData m;
  *m.mutable_id() = FromUUID(UUID(UUID::Bytes{9}));
  // Seconds before 1970 are negative while the nanos still count forward, so this also covers a
  // fraction on a negative time.
  m.mutable_createdat()->set_seconds(-86400 * 365 * 10);  // 1960
  m.mutable_createdat()->set_nanos(123456789);
  auto key = store().Insert(MapDataORM::Describe(), ToORM(m).value.Values());
  ASSERT_TRUE(key.ok()) << key.error().message();
  auto rows = store().Select(MapDataORM::Describe(), "`id` = ?", {*key});
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  auto row = MapDataORM::FromValues((*rows)[0]);
  ASSERT_TRUE(row.ok());
  // The last three digits are cut, not rounded: 123456789 ns comes back as 123456000, where
  // rounding would give 123457000.
  EXPECT_EQ(row.value.CreatedAt, (Instant{-86400 * 365 * 10, 123456000}));
}

TEST_F(StoreTest, KeysAreDrawnRefusedOrNumberedAsTheTableSays) {
  // Two records without an id get two fresh ids, never the all-zero key.
  const Table& maps = MapDataORM::Describe();
  Empty(maps);
  auto a = store().Insert(maps, MapDataORM().Values());
  auto b = store().Insert(maps, MapDataORM().Values());
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(Text(*a).size(), 16u);
  EXPECT_NE(Text(*a), std::string(16, '\0'));
  EXPECT_NE(Text(*a), Text(*b));

  // Tables without a default refuse a nil id.
  auto nil = store().Insert(ZoneInfoORM::Describe(), ZoneInfoORM().Values());
  // This is the behaviour behind the missing "default id" lines checked for zone_infos and
  // board_infos above: the caller must supply the id.
  EXPECT_FALSE(nil.ok());
  auto board = store().Insert(BoardInfoORM::Describe(), BoardInfoORM().Values());
  EXPECT_FALSE(board.ok());

  // Traces with id 0 are numbered by the database.
  const Table& traces = SubTaskTraceORM::Describe();
  Empty(traces);
  auto t1 = store().Insert(traces, SubTaskTraceORM().Values());
  auto t2 = store().Insert(traces, SubTaskTraceORM().Values());
  ASSERT_TRUE(t1.ok()) << t1.error().message();
  ASSERT_TRUE(t2.ok()) << t2.error().message();
  // Numbering starts at 1 only because Empty reset the counter. The key comes back as an int64_t
  // here, unlike the 16-byte strings above, and std::get throws if it holds another type.
  EXPECT_EQ(std::get<int64_t>(*t1), 1);
  EXPECT_EQ(std::get<int64_t>(*t2), 2);
}

TEST_F(StoreTest, ValuesTheColumnCannotHoldFailAndLeaveTheTableUnchanged) {
  const Table& layouts = EditLayoutsORM::Describe();
  Empty(layouts);
  EditLayoutsORM big;
  big.StartPoint = std::string(300, 'x');  // tinyblob holds 255 bytes
  // A value silently cut to 255 bytes would make this insert succeed.
  EXPECT_FALSE(store().Insert(layouts, big.Values()).ok());
  EditLayoutsORM nan;
  nan.Radius = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(store().Insert(layouts, nan.Values()).ok());
  EditLayoutsORM inf;
  inf.Radius = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(store().Insert(layouts, inf.Values()).ok());
  // DATETIME holds years 1 to 9999: a time outside is neither stored nor compared as another.
  for (const Instant& t : {Instant{-62135596801, 0}, Instant{253402300800, 0}, Instant{0, -1}}) {
    // The first time is one second before year 1, the second is the first second of year 10000,
    // and the third has a valid second but negative nanos.
    EditLayoutsORM odd;
    odd.CreatedAt = t;
    EXPECT_FALSE(store().Insert(layouts, odd.Values()).ok()) << t.seconds;
    // The same limits apply to a time used as a condition parameter, not only to one being stored.
    EXPECT_FALSE(store().Select(layouts, "`created_at` < ?", {t}).ok()) << t.seconds;
  }
  // No condition is given, so any row left behind by one of the refused inserts would show up
  // here.
  auto rows = store().Select(layouts, "", {});
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_TRUE(rows->empty());
}

TEST_F(StoreTest, QuotesAndBackslashesInTextStayData) {
  const Table& maps = MapDataORM::Describe();
  MapDataORM row;
  row.Name = "a'b\\c\"; DROP TABLE map_data; --";
  auto key = store().Insert(maps, row.Values());
  ASSERT_TRUE(key.ok()) << key.error().message();
  // The same text now travels as a condition parameter, so both the insert and the lookup must
  // carry it unchanged.
  auto rows = store().Select(maps, "`name` = ?", {row.Name});
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  // Name is the fourth value in the mapping's column order, so this index must follow any change
  // to that order.
  EXPECT_EQ(Text((*rows)[0][3]), row.Name);
}

}  // namespace
}  // namespace tarn::records
