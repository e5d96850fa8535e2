// The shipped binary's records of a zone, read as they are written: at their folder's descriptor,
// so that a link at a record folder lends the switch no record of another version, and a zone
// record, or the cloud's answer it is saved from, only where it is the zone's.

#include <ostream>

#include "map_switch_fixture.h"

// A namespace of its own: test files are compiled in batches.
namespace tarn::testutil::map_switch_records {
namespace {

using Files = std::map<std::string, std::string>;

#define RECORDS_SVC "/manage_task_map.OperateZoneServer/"

constexpr char kReadZone[] = RECORDS_SVC "ReadZoneDataById";
constexpr char kReadInfo[] = RECORDS_SVC "ReadZoneInfoById";
constexpr char kReadVerification[] = RECORDS_SVC "ReadZoneVerificationById";
constexpr char kOtherZone[] = "c4000000-0000-4000-8000-0000000000a2";
constexpr char kInfo2[] = "c4000000-0000-4000-8000-0000000000f2";

// What stands at a record folder an install saves into, after the zone was installed whole from
// version 1, and the cloud moved it to version 2.
struct RecordFolder {
  const char* name;
  const char* folder;  // under map/
  // kLink: a link to a folder outside map/ holding the folder's records, which name version 2
  // where they would lend the switch version 1's files: the zone record names version 2 beside
  // version 1's files; the verification record of version 2 holds version 1's sums.
  enum { kLink, kFile } what;
  const char* refused;  // after the folder's path
};

const RecordFolder kRecordFolders[] = {
    {"LinkAtTheZoneRecords", "zone", RecordFolder::kLink, " is a link: not followed; make it a folder to switch zones"},
    {"LinkAtTheVerificationRecords", "zone_verification", RecordFolder::kLink,
     " is a link: not followed; make it a folder to switch zones"},
    {"FileAtThePointRecords", "poi", RecordFolder::kFile, " is not a folder: move it out to switch zones"},
};

void PrintTo(const RecordFolder& r, std::ostream* os) { *os << r.name; }

class MapSwitchRecordFolder : public MapSwitchVersions, public ::testing::WithParamInterface<RecordFolder> {};

// The switch answers no OK beside a version its record does not name: it refuses before anything
// is read from the cloud or downloaded, leaves what stands there as it is, and installs once the
// folder is a real one.
TEST_P(MapSwitchRecordFolder, RefusesBeforeAnyFetch) {
  const RecordFolder& c = GetParam();
  AddZone({.id = kZone, .info = kInfo});
  PutObjects();
  Start();
  ASSERT_EQ(Switch(kZone).code, 0) << proxy_->Output();
  ExpectRobotCommanded(kZone);
  const Files v1 = TreeSnapshot(Stored(kZone));
  usemap_ = "P2\n2 2\n255\n1\n2\n3\n4\n";
  pbstream_ = "version 2's stream";
  AddZone({.id = kZone, .info = kInfo2, .prefix = "v2/"});
  PutObjects("v2/");

  const fs::path elsewhere = res_ / "elsewhere";
  const std::string folder = Stored(c.folder), record = Stored(std::string("zone/") + kZone);
  switch (c.what) {
    case RecordFolder::kLink:
      fs::create_directories(elsewhere);
      fs::rename(folder, elsewhere / c.folder);
      if (std::string(c.folder) == "zone") {
        manage_task_map::ZoneData v2;
        *v2.mutable_id() = Pb(kZone);
        *v2.mutable_zonenativeid() = Pb(kInfo2);
        WriteFile(elsewhere / c.folder / kZone, v2.SerializeAsString());
      } else {
        fs::remove(record);  // installed again, reading the sums of version 2
        fs::rename(elsewhere / c.folder / kInfo, elsewhere / c.folder / kInfo2);
      }
      fs::create_directory_symlink(fs::path("../elsewhere") / c.folder, folder);
      break;
    case RecordFolder::kFile:
      fs::remove(record);
      WriteFile(folder, "the user's");
      break;
  }
  const std::string before = DescribeEntry(folder);
  const Files elsewhere_before = TreeSnapshot(elsewhere);
  records_->server().ClearCalls();
  UseObjectStore("http://127.0.0.1:1");  // a download would log its failures

  const Outcome r = Switch(kZone);
  EXPECT_EQ(r.code, 2) << r.message;
  EXPECT_EQ(r.message, std::string(kStore) + c.folder + c.refused) << proxy_->Output();
  for (const char* read : {kReadZone, kReadInfo, kReadVerification}) {
    EXPECT_TRUE(records_->server().Calls(read).empty()) << read;
  }
  EXPECT_EQ(proxy_->Output().find("Download "), std::string::npos) << proxy_->Output();
  ExpectRobotIdle();
  EXPECT_EQ(TreeSnapshot(Stored(kZone)), v1);
  EXPECT_EQ(DescribeEntry(folder), before);
  EXPECT_EQ(TreeSnapshot(elsewhere), elsewhere_before);

  // Made a folder, it takes the zone's records again.
  fs::remove(folder);
  fs::create_directory(folder);
  UseObjectStore(s3_.Endpoint());
  const Outcome fixed = Switch(kZone);
  ASSERT_EQ(fixed.code, 0) << fixed.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  EXPECT_EQ(ReadAll(Stored(kZone) + "/usemap.pgm"), usemap_);
  EXPECT_EQ(ReadAll(Stored(kZone) + "/map.pbstream"), pbstream_);
  manage_task_map::ZoneData saved;
  ASSERT_TRUE(saved.ParseFromString(ReadAll(record)));
  EXPECT_EQ(saved.zonenativeid().uuid(), Pb(kInfo2).uuid());
  EXPECT_EQ(TreeSnapshot(elsewhere), elsewhere_before);
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchRecordFolder, ::testing::ValuesIn(kRecordFolders),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder at the name of a record the switch saves: the zone info's, the verification record's,
// an edit layout's, found there before the switch, or made there while the zone info or the zone
// record is saved. The switch refuses before anything is downloaded, or answers the failed save,
// with what to do; the folder stays as it is, the zone keeps no record, and once the folder is
// moved out the zone installs.
struct AtARecordName {
  const char* name;
  const char* record;  // under map/
  bool meanwhile;      // made as the record's temporary is opened, else there before the switch
};

const AtARecordName kAtARecordName[] = {
    {"FolderAtTheZoneInfo", "zone_info/c4000000-0000-4000-8000-0000000000f1", false},
    {"FolderAtTheVerificationRecord", "zone_verification/c4000000-0000-4000-8000-0000000000f1", false},
    {"FolderAtAnEditLayout", "edit/ab000002-0000-4000-8000-000000000002", false},
    {"FolderMadeAsTheZoneInfoIsSaved", "zone_info/c4000000-0000-4000-8000-0000000000f1", true},
    {"FolderMadeAsTheZoneRecordIsSaved", "zone/c4000000-0000-4000-8000-000000000001", true},
};

void PrintTo(const AtARecordName& a, std::ostream* os) { *os << a.name; }

class MapSwitchRecordName : public MapSwitchVersions, public ::testing::WithParamInterface<AtARecordName> {};

TEST_P(MapSwitchRecordName, RefusesWithWhatToDo) {
  const AtARecordName& c = GetParam();
  AddZone({.id = kZone, .info = kInfo, .layouts = {Block()}});
  PutObjects();
  const std::string at = Stored(c.record),
                    told = std::string(kStore) + c.record + " is a folder: move it out to switch the zone";
  const bool downloads = std::string_view(c.record).starts_with("zone/");
  std::map<std::string, std::string> env;
  if (c.meanwhile) {
    const fs::path record = c.record;
    env = {
        {"LD_PRELOAD", kFsFaultPreload},
        {"TARNWICK_FAULT_OP", "open"},
        {"TARNWICK_FAULT_PATH", "*/map/" + record.parent_path().string() + "/." + record.filename().string() + ".tmp*"},
        {"TARNWICK_FAULT", "folder"},
        {"TARNWICK_FAULT_ONTO", std::string(kStore) + c.record}};
  } else {
    Seed(at, {{"mine.txt", "the user's"}});
  }
  if (!downloads) UseObjectStore("http://127.0.0.1:1");  // a download would log its failures
  Start(env);
  const Outcome r = Switch(kZone);
  EXPECT_EQ(r.code, 2);
  if (downloads) {
    // The install is undone: the zone's new files leave with the answer.
    EXPECT_TRUE(r.message.starts_with(told + "; ")) << r.message << proxy_->Output();
    EXPECT_FALSE(fs::exists(Stored(kZone) + "/map.yaml"));
  } else {
    EXPECT_EQ(r.message, told) << proxy_->Output();
    EXPECT_TRUE(records_->server().Calls(kReadVerification).empty());
    EXPECT_EQ(proxy_->Output().find("Download "), std::string::npos) << proxy_->Output();
    EXPECT_FALSE(Recorded());
  }
  EXPECT_EQ(proxy_->Output().find("fault not made"), std::string::npos) << proxy_->Output();
  ExpectRobotIdle();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
  if (!c.meanwhile) {
    EXPECT_EQ(TreeSnapshot(at), (Files{{"mine.txt", "the user's"}}));
  }

  // Moved out, the folder holds the zone up no more.
  fs::remove_all(at);
  UseObjectStore(s3_.Endpoint());
  Start();
  const Outcome fixed = Switch(kZone);
  ASSERT_EQ(fixed.code, 0) << fixed.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Stored(c.record))));
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchRecordName, ::testing::ValuesIn(kAtARecordName),
                         [](const auto& info) { return std::string(info.param.name); });

// The cloud's answer for the zone, which the switch saves as its record: one whose Id names
// another zone, or does not convert, fails the switch, so that the switch saves no record it would
// not take for the zone's. One that names the zone, in whatever spelling the switch was asked,
// or names none, is saved, and the next switch takes it without fetching.
struct ZoneAnswer {
  const char* name;
  const char* asked;  // the zone's id as the switch is asked
  enum { kOtherZone, kNotConverting, kTheZone, kNone } id;
  const char* refused;  // the answer's text; none: installed
};

const ZoneAnswer kZoneAnswers[] = {
    {"NamingAnotherZone", "c4000000-0000-4000-8000-000000000001", ZoneAnswer::kOtherZone,
     "read zone data: the answer names zone c4000000-0000-4000-8000-0000000000a2"},
    {"WithAnIdThatDoesNotConvert", "c4000000-0000-4000-8000-000000000001", ZoneAnswer::kNotConverting,
     "read zone data: the answer's Id: invalid UUID (got 3 bytes)"},
    {"NamingTheZoneAskedInAnotherSpelling", "{C4000000-0000-4000-8000-000000000001}", ZoneAnswer::kTheZone, nullptr},
    {"NamingNoZone", "c4000000-0000-4000-8000-000000000001", ZoneAnswer::kNone, nullptr},
};

void PrintTo(const ZoneAnswer& a, std::ostream* os) { *os << a.name; }

class MapSwitchZoneAnswer : public MapSwitchVersions, public ::testing::WithParamInterface<ZoneAnswer> {};

TEST_P(MapSwitchZoneAnswer, IsSavedOnlyWhereItIsTheZones) {
  const ZoneAnswer& c = GetParam();
  Prepare(false);
  AddZone({.id = kZone, .info = kInfo, .source = std::string(kStore) + "/" + c.asked});
  manage_task_map::ReadZoneDataByIdResp answer;
  manage_task_map::ZoneData& zone = *answer.mutable_result();
  *zone.mutable_zonenativeid() = Pb(kInfo);
  switch (c.id) {
    case ZoneAnswer::kOtherZone:
      *zone.mutable_id() = Pb(kOtherZone);
      break;
    case ZoneAnswer::kNotConverting:
      zone.mutable_id()->set_uuid("abc");
      break;
    case ZoneAnswer::kTheZone:
      *zone.mutable_id() = Pb(kZone);
      break;
    case ZoneAnswer::kNone:
      break;
  }
  records_->server().Queue(kReadZone, peers::Answer::Reply(answer));
  Start();
  const Outcome r = Switch(c.asked);
  const std::string record = Stored(std::string("zone/") + c.asked);
  if (c.refused) {
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, c.refused) << proxy_->Output();
    EXPECT_TRUE(proxy_->WaitForOutput(std::string("read zone data error: ") + c.refused)) << proxy_->Output();
    EXPECT_TRUE(records_->server().Calls(kReadInfo).empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
    EXPECT_FALSE(fs::exists(Stored("zone_info")));
    ExpectRobotIdle();
    EXPECT_EQ(Held(), "old");
    return;
  }
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(c.asked);
  manage_task_map::ZoneData saved;
  ASSERT_TRUE(saved.ParseFromString(ReadAll(record)));
  EXPECT_EQ(saved.id().uuid(), zone.id().uuid());
  const Outcome again = Switch(c.asked);
  ASSERT_EQ(again.code, 0) << again.message << proxy_->Output();
  ExpectRobotCommanded(c.asked);
  EXPECT_EQ(records_->server().Calls(kReadZone).size(), 1u) << "fetched again" << proxy_->Output();
  EXPECT_EQ(proxy_->Output().find("is damaged"), std::string::npos) << proxy_->Output();
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchZoneAnswer, ::testing::ValuesIn(kZoneAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::testutil::map_switch_records
