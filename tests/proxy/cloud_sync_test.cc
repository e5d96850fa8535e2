// Cloud synchronisation against the stand-in robot API and record services over TLS on
// loopback; topic messages are handed to the handlers directly.

#include "ros/cloud_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "cloud/operate_zone.pb.h"
#include "common/set_up.h"
#include "common/test_util.h"
#include "proxy/cloud_clients.h"
#include "record_server.h"
#include "scripted_server.h"
#include "support/files.h"
#include "test_ca.h"

namespace tarn::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::Answer;

// Full gRPC method names, used as keys: the test servers log calls, queue answers and refuse calls
// under them. The upload goes to api_, the other four to records_.
constexpr char kUpload[] = "/robot_api_server.RobotApiServer/UploadRobotStatus";
constexpr char kRead[] = "/manage_task_map.OperateRobotLocationServer/ReadRobotLocationById";
constexpr char kCreate[] = "/manage_task_map.OperateRobotLocationServer/CreateRobotLocation";
constexpr char kUpdate[] = "/manage_task_map.OperateRobotLocationServer/UpdateRobotLocation";
constexpr char kTrace[] = "/manage_task_map.OperateTaskReportServer/CreateSubTaskTrace";
constexpr char kRobot[] = "01234567-89ab-cdef-0123-456789abcdef";
constexpr char kZone[] = "11111111-2222-3333-4444-555555555555";
constexpr char kZoneInfo[] = "66666666-7777-8888-9999-aaaaaaaaaaaa";
constexpr char kTask[] = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr char kSubTask[] = "bbbbbbbb-0000-0000-0000-000000000002";

// Dereferences the parse result without checking it, so pass only text that is known to parse,
// such as the constants above.
UUID Id(const char* text) { return *UUID::Parse(text); }

// Each test plays both sides: it feeds the On... handlers as the topics would, runs one pass by
// hand in place of a timer, then looks at the calls and records the servers kept. Since no pass
// runs by itself here, the call counts in the tests are exact.
class CloudSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_NEEDS_DATABASE();
    auto ca = peers::TestCa::Generate();
    ASSERT_TRUE(ca.ok());
    ca_ = *ca;
    // The process id and test name keep test processes running at the same time out of each
    // other's folder; what an earlier process with the same id left behind is removed first.
    dir_ = fs::temp_directory_path() / ("cloud-sync-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "ca.crt") << ca_.ca_cert;
    // The servers start before the configuration is filled in because their addresses are known
    // only then, and ca.crt is written before the clients are given its path.
    api_ = peers::ScriptedServer::Start(&ca_);
    records_ = peers::RecordServer::Start(&ca_);
    ASSERT_TRUE(api_ && records_);
    // Uploads succeed unless a test queues another answer; queued answers are used up first, then
    // this one applies again.
    api_->SetDefault(kUpload, Answer::Reply());
    conf_.Envs.ApiServer.Addr = {api_->address(), true};
    conf_.Envs.GormServer.Addr = {records_->address(), false};
    clients_ = std::make_unique<CloudClients>(conf_, (dir_ / "ca.crt").string());
    cloud_ = std::make_unique<SyncCloudClients>(*clients_);
    ros::CloudSync::Options opts;
    opts.resource_dir = dir_.string();
    sync_ = std::make_unique<ros::CloudSync>(
        *cloud_, [] { return Result<UUID>(Id(kRobot)); }, opts);
  }
  // GoogleTest also calls this when an ASSERT in SetUp has failed. If that was before dir_ was
  // set, the path is empty and nothing is removed.
  void TearDown() override { fs::remove_all(dir_); }

  // The zone `name` whose information holds `origin` and `resolution`.
  void PlaceZone(const std::string& origin, float resolution = 0.05f, const std::string& name = kZone) {
    // Writes two files: the zone record at map/zone/<name>, which points to kZoneInfo, and the
    // information at map/zone_info/<kZoneInfo>. The information file is the same for each name, so
    // a later call replaces the earlier origin and resolution. The record's own Id stays unset,
    // which the loader accepts. A failing ASSERT here leaves only this helper, not the calling
    // test.
    manage_task_map::ZoneData zone;
    *zone.mutable_zonenativeid() = FromUUID(Id(kZoneInfo));
    ASSERT_TRUE(SaveAsPb((dir_ / "map" / "zone").string(), name, zone).ok());
    manage_task_map::ZoneInfo info;
    info.set_resolution(resolution);
    info.set_origin(origin);
    ASSERT_TRUE(SaveAsPb((dir_ / "map" / "zone_info").string(), kZoneInfo, info).ok());
  }

  geometry_msgs::Pose LidarAt(double x, double y) {
    geometry_msgs::Pose p;
    p.Position.X = x;
    p.Position.Y = y;
    // W = 1 with the other parts zero is the identity rotation, so the robot faces along +x.
    p.Orientation.W = 1;
    return p;
  }

  // Each member is built from ones declared above it. C++ destroys them in reverse, so sync_ goes
  // before the clients it uses and the clients go before the servers; keep this order when adding
  // members.
  peers::TestCa ca_;
  fs::path dir_;
  Config conf_;
  std::unique_ptr<peers::ScriptedServer> api_;
  std::unique_ptr<peers::RecordServer> records_;
  std::unique_ptr<CloudClients> clients_;
  std::unique_ptr<SyncCloudClients> cloud_;
  std::unique_ptr<ros::CloudSync> sync_;
  // The 60 seconds start when the fixture is constructed, which happens anew for each test, and
  // cover all passes of that test together.
  const Context ctx_ = Context::Background().WithTimeout(60s);
};

// A pass uploads only when the record differs from the last one that was uploaded successfully.
// The server's log is never cleared, so the counts add up: 1 call for the first change, 4 after
// two failures and a success, 5 with the hanging upload, 6 at the end.
TEST_F(CloudSyncTest, StatusIsUploadedOnChangeAndRetriedUntilItSucceeds) {
  const UUID robot = Id(kRobot);
  sync_->StatusPass(ctx_, robot);
  EXPECT_TRUE(api_->Calls(kUpload).empty()) << "the all-zero record is never uploaded";

  sync_->OnFsmStatus(1, 0);
  const auto before = std::chrono::system_clock::now();
  sync_->StatusPass(ctx_, robot);
  sync_->StatusPass(ctx_, robot);
  auto calls = api_->Calls(kUpload);
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(calls.size(), 1u) << "the same record once";
  robot_api_server::UploadRobotStatusReq req;
  ASSERT_TRUE(req.ParseFromString(calls[0].request));
  EXPECT_EQ(req.robotid(), kRobot);
  // Compared as raw text, so the order of the keys and the lack of spaces are part of what is
  // checked.
  EXPECT_EQ(req.data(),
            R"({"status":1,"sub_status":0,"power":0,"clean_water_can":0,"dirty_water_can":0,"dust_box":0})");
  // Stamped between the start of the pass and its end, however long it took.
  EXPECT_GE(req.updateat(), std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(req.updateat(), std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());

  testutil::LogCapture logs;
  // The first two of the three passes below get this failure and the third falls back to the
  // default reply, so calls 1 and 2 fail and call 3 succeeds. One call for each pass also shows
  // that a pass does not retry within itself.
  api_->Queue(kUpload, Answer::Fail(grpc::StatusCode::UNAVAILABLE, "down"), 2);
  sync_->OnRobotInfo(80, 50, 10, -1);
  for (int i = 0; i < 3; ++i) sync_->StatusPass(ctx_, robot);
  calls = api_->Calls(kUpload);
  ASSERT_EQ(calls.size(), 4u);
  // The same record again, stamped with the time of each attempt.
  robot_api_server::UploadRobotStatusReq failed;
  ASSERT_TRUE(failed.ParseFromString(calls[1].request));
  ASSERT_TRUE(req.ParseFromString(calls[3].request));
  EXPECT_EQ(req.robotid(), kRobot);
  EXPECT_EQ(req.data(),
            R"({"status":1,"sub_status":0,"power":80,"clean_water_can":50,"dirty_water_can":10,"dust_box":-1})");
  EXPECT_EQ(failed.data(), req.data());
  // Not strictly greater, because both attempts can fall within the same second.
  EXPECT_GE(req.updateat(), failed.updateat());
  const std::string line = "[SyncRobotStatus] sync data fail,err is rpc error: code = Unavailable desc = down";
  const std::string text = logs.text();
  // The first and last match differ only if the line occurs at least twice. If it is missing, both
  // searches give npos, which are equal, and the check fails too.
  EXPECT_NE(text.find(line), text.rfind(line)) << "two failures logged: " << text;

  // A change during an upload that hangs is neither blocked nor lost. Should the handler wait
  // for the upload, it returns only once the upload's deadline has ended it.
  api_->Queue(kUpload, Answer::Hang());
  sync_->OnFsmStatus(2, 4);
  // The deadline bounds the test should the handler really block; normally the Cancel below ends
  // the upload much sooner.
  const Context upload = ctx_.WithTimeout(10s);
  std::atomic<bool> upload_ended = false;
  std::thread slow([&] {
    sync_->StatusPass(upload, robot);
    upload_ended = true;
  });
  // Waits until the server has the fifth call, so that the next status change falls within the
  // upload. This must stay an EXPECT: an ASSERT would return while the thread is still joinable,
  // and destroying such a thread terminates the process.
  EXPECT_TRUE(api_->WaitCalls(kUpload, 5));
  sync_->OnFsmStatus(6, 0);
  EXPECT_FALSE(upload_ended) << "the handler waited for the upload";
  // Ends the hanging call, so that join does not wait for the rest of the 10 seconds.
  upload.Cancel();
  slow.join();
  // The upload of 2/4 failed and the record has since become 6/0, so one call carries the newest
  // state; the overtaken 2/4 is not sent again.
  sync_->StatusPass(ctx_, robot);
  ASSERT_EQ(api_->Calls(kUpload).size(), 6u);
  ASSERT_TRUE(req.ParseFromString(api_->Calls(kUpload)[5].request));
  // 26 characters reach just past the sub_status value. The fields after it still hold what
  // OnRobotInfo set and are not compared here.
  EXPECT_EQ(req.data().substr(0, 26), R"({"status":6,"sub_status":0)");
}

// Follows one robot's record through its states: missing, so it is created; found, so it is
// updated; and a read that answers without a record, which creates it again.
TEST_F(CloudSyncTest, LocationIsCreatedThenUpdatedInPixelsOfTheZoneMap) {
  PlaceZone("[-10,-5,0]");
  const UUID robot = Id(kRobot);
  sync_->OnTaskAndMap(kTask, kZone, kSubTask);
  sync_->OnLidarPose(LidarAt(0, 0));
  sync_->OnLocationScore(0.75);

  testutil::LogCapture logs;
  sync_->LocationPass(ctx_, robot);
  // The record does not exist yet, so the read is tried three times, logged as try counts 0 to 2,
  // before the pass creates it.
  EXPECT_EQ(records_->server().Calls(kRead).size(), 3u);
  for (int n = 0; n < 3; ++n) {
    EXPECT_NE(logs.text().find(
                  "[ReadRobotLocationById] err: rpc error: code = NotFound desc = record not found, try count: " +
                  std::to_string(n)),
              std::string::npos);
  }
  // What the robot sent, as sent.
  auto sent = [&](const char* method, size_t i) {
    manage_task_map::CreateRobotLocationReq req;  // UpdateRobotLocationReq has the same payload field
    EXPECT_TRUE(req.ParseFromString(records_->server().Calls(method).at(i).request));
    return req.payload();
  };
  ASSERT_EQ(records_->server().Calls(kCreate).size(), 1u);
  const manage_task_map::RobotLocation created = sent(kCreate, 0);
  EXPECT_EQ(created.id().uuid(), robot.Binary());
  // The lidar is at pixel ((0 + 10) / 0.05, (0 + 5) / 0.05) = (200, 100). The position lies 6.9
  // pixels behind it along the heading, at x = 193.1. The direction's end point is the lidar
  // itself and its start point is 20 pixels ahead, at x = 220.
  EXPECT_NEAR(created.position().x(), 193.1, 1e-4);
  EXPECT_NEAR(created.position().y(), 100, 1e-4);
  EXPECT_NEAR(created.dir().start_point().x(), 220, 1e-4);
  EXPECT_NEAR(created.dir().start_point().y(), 100, 1e-4);
  EXPECT_NEAR(created.dir().end_point().x(), 200, 1e-4);
  EXPECT_NEAR(created.dir().end_point().y(), 100, 1e-4);
  EXPECT_EQ(created.curzone().uuid(), Id(kZone).Binary());
  // Creation leaves out the task and sub-task although both are known by now; the next pass adds
  // them through an update.
  EXPECT_FALSE(created.has_curtask());
  EXPECT_FALSE(created.has_cursubtask());
  // 0.75 has an exact float value, so the score can be compared without a tolerance.
  EXPECT_EQ(created.locationscore(), 0.75f);

  sync_->LocationPass(ctx_, robot);
  ASSERT_EQ(records_->server().Calls(kUpdate).size(), 1u);
  EXPECT_EQ(sent(kUpdate, 0).curtask().uuid(), Id(kTask).Binary());
  EXPECT_EQ(sent(kUpdate, 0).cursubtask().uuid(), Id(kSubTask).Binary());
  auto stored = records_->All<manage_task_map::RobotLocation>();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].curtask().uuid(), Id(kTask).Binary());

  // No task any more: the stored task stays, the sub-task is cleared.
  sync_->OnTaskAndMap("", kZone, "");
  sync_->LocationPass(ctx_, robot);
  ASSERT_EQ(records_->server().Calls(kUpdate).size(), 2u);
  // The request itself still names the old task, so keeping it does not depend on how the service
  // treats an absent field.
  EXPECT_EQ(sent(kUpdate, 1).curtask().uuid(), Id(kTask).Binary());
  EXPECT_FALSE(sent(kUpdate, 1).has_cursubtask());

  // A read that succeeds without a record creates one.
  records_->store().Delete(*manage_task_map::RobotLocation::descriptor(), created);
  records_->server().Queue(kRead, Answer::Reply());
  sync_->LocationPass(ctx_, robot);
  EXPECT_EQ(records_->All<manage_task_map::RobotLocation>().size(), 1u);
}

// All cases share one sync_ and most use the same map id. That works because a zone that failed to
// load does not become the current one, so the next message tries it again.
TEST_F(CloudSyncTest, ZoneFilesAndMessagesAreCheckedBeforeUse) {
  struct Case {
    const char* name;
    std::string origin;
    float resolution;
    const char* map_id;
    const char* line;
  };
  // Each row has one fault. 1e999 is beyond the range of a double and already fails as an origin.
  // NaN compares false with every number, so a test for resolution <= 0 alone would let it pass.
  // For the bad map id, the files of kZone are valid, so only the id can be the cause.
  const Case cases[] = {
      {"empty origin", "", 0.05f, kZone, "[Cloud] unmarshal origin error,err is unexpected end of JSON input"},
      {"origin not an array", "{\"x\":1}", 0.05f, kZone, "[Cloud] unmarshal origin error,err is "},
      {"zero resolution", "[1,2]", 0.0f, kZone, "[Cloud] invalid value of resolution or orgin"},
      {"origin out of range", "[1e999,2]", 0.05f, kZone, "[Cloud] unmarshal origin error,err is "},
      {"resolution not a number", "[1,2]", std::numeric_limits<float>::quiet_NaN(), kZone,
       "[Cloud] invalid value of resolution or orgin"},
      {"map id not a uuid", "[1,2]", 0.05f, "../../etc", "[Cloud] parse map id error,err is "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceZone(c.origin, c.resolution);
    testutil::LogCapture logs;
    sync_->OnTaskAndMap(kTask, c.map_id, kSubTask);
    sync_->OnLidarPose(LidarAt(0, 0));
    EXPECT_NE(logs.text().find(c.line), std::string::npos) << logs.text();
    sync_->LocationPass(ctx_, Id(kRobot));
    // The log holds the calls of all cases so far, so a read made in an earlier case would show
    // here as well.
    EXPECT_TRUE(records_->server().Calls(kRead).empty()) << "no zone, no location";
  }
}

// The map switch stores a zone under its id in any form the parser reads; the robot's location
// on such a zone is uploaded with the parsed id.
TEST_F(CloudSyncTest, ZoneIdsInEveryParsedFormAreLocated) {
  // Four spellings of one id. The record is stored under the text as given, while the uploaded
  // zone must be the same binary id each time.
  const char* const forms[] = {
      "11111111-2222-3333-4444-555555555555",
      "{11111111-2222-3333-4444-555555555555}",
      "urn:uuid:11111111-2222-3333-4444-555555555555",
      "11111111222233334444555555555555",
  };
  for (const char* map_id : forms) {
    SCOPED_TRACE(map_id);
    // Only the id is filled in, which is enough to name the row to delete. Without the deletion,
    // the second form would find the record of the first and update it, and no creation would be
    // seen.
    manage_task_map::RobotLocation stale;  // each form creates the robot's location anew
    *stale.mutable_id() = FromUUID(Id(kRobot));
    records_->store().Delete(*manage_task_map::RobotLocation::descriptor(), stale);
    const size_t created_before = records_->server().Calls(kCreate).size();
    ros::CloudSync::Options opts;
    opts.resource_dir = dir_.string();
    // A new CloudSync for each form starts without a current zone or pose, so nothing carries over
    // from the form before.
    ros::CloudSync sync(
        *cloud_, [] { return Result<UUID>(Id(kRobot)); }, opts);
    PlaceZone("[-10,-5,0]", 0.05f, map_id);
    testutil::LogCapture logs;
    sync.OnTaskAndMap(kTask, map_id, kSubTask);
    sync.OnLidarPose(LidarAt(0, 0));
    sync.LocationPass(ctx_, Id(kRobot));
    // Zone problems are logged with the [Cloud] prefix. The failed reads that precede a creation
    // have their own prefix, so they do not trip this check.
    EXPECT_EQ(logs.text().find("[Cloud]"), std::string::npos) << logs.text();
    const auto& calls = records_->server().Calls(kCreate);
    ASSERT_EQ(calls.size(), created_before + 1);
    manage_task_map::CreateRobotLocationReq req;
    ASSERT_TRUE(req.ParseFromString(calls.back().request));
    EXPECT_EQ(req.payload().curzone().uuid(), Id(kZone).Binary());
  }
}

// The zone's record and its zone info are read at their folders' descriptors, and the record only
// where it is the zone's, its Id compared as a parsed id: another zone's record at the zone's name,
// one whose Id does not convert, or a link at a record folder gives no map, and no location.
TEST_F(CloudSyncTest, ZoneRecordsAreTakenOnlyAsTheZonesOwn) {
  constexpr char kOther[] = "99999999-2222-3333-4444-555555555555";
  enum What { kOwnId, kOtherZone, kIdNotConverting, kLinkAtZones, kLinkAtZoneInfos };
  const struct {
    const char* name;
    const char* map_id;
    What what;
    std::string line;  // none: the zone loads, and the robot is located on it
  } cases[] = {
      {"its own id, asked in another spelling", "{11111111-2222-3333-4444-555555555555}", kOwnId, ""},
      {"another zone's record", kZone, kOtherZone,
       "[Cloud] read zone data err is zone record " + (dir_ / "map/zone/").string() + kZone + " names zone " + kOther},
      {"an id that does not convert", kZone, kIdNotConverting,
       "[Cloud] read zone data err is zone record " + (dir_ / "map/zone/").string() + kZone +
           "'s Id: invalid UUID (got 3 bytes)"},
      {"a link at the zone records", kZone, kLinkAtZones,
       "[Cloud] read zone data err is " + (dir_ / "map/zone").string() + " is a link: not followed"},
      {"a link at the zone infos", kZone, kLinkAtZoneInfos,
       "[Cloud] read zone info err is " + (dir_ / "map/zone_info").string() + " is a link: not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and not the folder it points to, so the moved folder has to
    // be removed separately.
    fs::remove_all(dir_ / "map");
    fs::remove_all(dir_ / "elsewhere");
    // Writes both files; the zone record is then replaced below by one with the Id the case needs.
    // The two link cases leave the Id unset, so the link is the only reason for them to fail.
    PlaceZone("[-10,-5,0]", 0.05f, c.map_id);
    manage_task_map::ZoneData zone;
    *zone.mutable_zonenativeid() = FromUUID(Id(kZoneInfo));
    if (c.what == kOwnId) *zone.mutable_id() = FromUUID(Id(kZone));
    if (c.what == kOtherZone) *zone.mutable_id() = FromUUID(Id(kOther));
    // A binary UUID has 16 bytes; these 3 are what the expected message counts.
    if (c.what == kIdNotConverting) zone.mutable_id()->set_uuid("abc");
    ASSERT_TRUE(SaveAsPb((dir_ / "map/zone").string(), c.map_id, zone).ok());
    if (c.what == kLinkAtZones || c.what == kLinkAtZoneInfos) {
      const char* folder = c.what == kLinkAtZones ? "zone" : "zone_info";
      fs::create_directories(dir_ / "elsewhere");
      fs::rename(dir_ / "map" / folder, dir_ / "elsewhere" / folder);
      // The target is relative to the folder that holds the link: map/zone leads to
      // elsewhere/zone. The files can still be reached through it, so the error comes from
      // refusing the link and not from a missing file.
      fs::create_directory_symlink(fs::path("../elsewhere") / folder, dir_ / "map" / folder);
    }
    ros::CloudSync::Options opts;
    opts.resource_dir = dir_.string();
    ros::CloudSync sync(
        *cloud_, [] { return Result<UUID>(Id(kRobot)); }, opts);
    const size_t located = records_->server().Calls(kRead).size();
    testutil::LogCapture logs;
    sync.OnTaskAndMap(kTask, c.map_id, kSubTask);
    sync.OnLidarPose(LidarAt(0, 0));
    sync.LocationPass(ctx_, Id(kRobot));
    if (c.line.empty()) {
      EXPECT_EQ(logs.text().find("[Cloud]"), std::string::npos) << logs.text();
      // Only greater, not a fixed number: a pass may read up to three times while the robot has no
      // record.
      EXPECT_GT(records_->server().Calls(kRead).size(), located) << "not located";
    } else {
      EXPECT_NE(logs.text().find(c.line), std::string::npos) << logs.text();
      EXPECT_EQ(records_->server().Calls(kRead).size(), located) << "located on no map";
    }
  }
}

// The current zone's id is compared as text: the zone's files are read again for every
// message with an upper-case id of it, never for its own lower-case text.
TEST_F(CloudSyncTest, TheCurrentZoneIsComparedAsText) {
  struct Case {
    const char* map_id;
    bool reloads;
  };
  for (const Case& c :
       {Case{"abcdef01-2345-6789-abcd-ef0123456789", false}, Case{"ABCDEF01-2345-6789-ABCD-EF0123456789", true},
        Case{"ABCDEF01-2345-6789-abcd-ef0123456789", true}}) {
    SCOPED_TRACE(c.map_id);
    ros::CloudSync::Options opts;
    opts.resource_dir = dir_.string();
    ros::CloudSync sync(
        *cloud_, [] { return Result<UUID>(Id(kRobot)); }, opts);
    PlaceZone("[-10,-5,0]", 0.05f, c.map_id);
    {
      // This capture ends with the block, so the second one holds only what the repeated message
      // logs.
      testutil::LogCapture logs;
      sync.OnTaskAndMap(kTask, c.map_id, kSubTask);
      EXPECT_EQ(logs.text().find("[Cloud]"), std::string::npos) << "the zone loads: " << logs.text();
    }
    // Without its files, a reload shows in the log.
    fs::remove(dir_ / "map" / "zone" / c.map_id);
    testutil::LogCapture logs;
    sync.OnTaskAndMap(kTask, c.map_id, kSubTask);
    EXPECT_EQ(logs.text().find("[Cloud] read zone data err is") != std::string::npos, c.reloads) << logs.text();
  }
}

// A pass adds one trace when there is both a sub-task and a pose, then sends what is queued. Four
// traces result: one sent at once and three held back by the outage.
TEST_F(CloudSyncTest, TracesGoOutInOrderThroughAnOutageAndAfterTheSubTaskEnds) {
  PlaceZone("[-10,-5,0]");
  sync_->OnFsmStatus(2, 4);
  sync_->OnTaskAndMap(kTask, kZone, kSubTask);
  sync_->TracePass(ctx_);
  EXPECT_TRUE(records_->server().Calls(kTrace).empty()) << "no trace without a pose";

  sync_->OnLidarPose(LidarAt(0, 0));
  sync_->TracePass(ctx_);
  ASSERT_EQ(records_->All<manage_task_map::SubTaskTrace>().size(), 1u);

  // An hour outlasts the test, so the refusal holds until the second RefuseUntil, whose end time
  // of now lifts it.
  records_->server().RefuseUntil(kTrace, std::chrono::steady_clock::now() + 1h,
                                 grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  testutil::LogCapture logs;
  for (int i = 0; i < 3; ++i) sync_->TracePass(ctx_);
  EXPECT_NE(logs.text().find("[Cloud] create trace error,err is rpc error: code = Unavailable desc = down"),
            std::string::npos);
  // The sub-task ends while traces are queued: they still go out, in order.
  sync_->OnTaskAndMap(kTask, kZone, "");
  records_->server().RefuseUntil(kTrace, std::chrono::steady_clock::now(), grpc::Status::OK);
  // With no sub-task this pass adds nothing of its own; it only sends the three waiting traces,
  // which still carry the sub-task they were made for.
  sync_->TracePass(ctx_);
  auto traces = records_->All<manage_task_map::SubTaskTrace>();
  ASSERT_EQ(traces.size(), 4u);
  for (size_t i = 0; i < traces.size(); ++i) {
    EXPECT_EQ(traces[i].id(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(traces[i].sub_task_report_id().uuid(), Id(kSubTask).Binary());
    EXPECT_NEAR(traces[i].pose().x(), 193.1, 1e-4);
    if (i > 0) {
      // Seconds and nanoseconds are joined into one number so that they compare as one time;
      // present-day values, near 1.8e18, fit in 64 bits. Equal times are allowed.
      EXPECT_GE(traces[i].timestamp().seconds() * 1000000000LL + traces[i].timestamp().nanos(),
                traces[i - 1].timestamp().seconds() * 1000000000LL + traces[i - 1].timestamp().nanos());
    }
  }
  // The queue is empty by now, so an unchanged count also shows that traces already delivered are
  // not sent twice.
  sync_->TracePass(ctx_);
  EXPECT_EQ(records_->All<manage_task_map::SubTaskTrace>().size(), 4u) << "no trace without a sub-task";
}

// Needs neither servers nor files, so it is a plain TEST outside the fixture.
TEST(CloudSyncEncoding, OriginsAndTheStatusRecord) {
  struct Case {
    const char* text;
    bool ok;
    std::array<double, 3> want;
  };
  // Missing elements become 0 and those after the third are dropped, so [1, 2] gives {1, 2, 0} and
  // [1, 2, 3, 4] gives {1, 2, 3}. null counts as an origin of zeros, whereas empty text, an object
  // or an element that is not a number is an error.
  const Case cases[] = {
      {"[-10.5, -20.25, 0]", true, {-10.5, -20.25, 0}},
      {"[1, 2]", true, {1, 2, 0}},
      {"[1, 2, 3, 4]", true, {1, 2, 3}},
      {"null", true, {0, 0, 0}},
      {"", false, {}},
      {"[1, \"2\"]", false, {}},
      {"{}", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto origin = ros::ParseOrigin(c.text);
    ASSERT_EQ(origin.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*origin, c.want);
    }
  }
  // The six values are given in the order of the JSON keys. The negative one is written as it is,
  // not raised to 0.
  EXPECT_EQ(ros::EncodeRobotInfo({2, 4, 100, -3, 0, 1}),
            R"({"status":2,"sub_status":4,"power":100,"clean_water_can":-3,"dirty_water_can":0,"dust_box":1})");
}

}  // namespace
}  // namespace tarn::proxy
