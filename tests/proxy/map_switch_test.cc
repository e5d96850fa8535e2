/*
 * Runs MapSwitch::SetCurMap end to end against local peers: a record server for the zone's
 * records, an S3 server for its files, a scripted transmission server and a fake robot. SetUp
 * starts the peers and fills three linked records (zone, info, verification) without publishing
 * them. A test adjusts those records or queues a special answer, calls Serve() to publish, then
 * Switch(). The outcome is read from the files under the temporary resource root, the calls the
 * servers saw, the captured log and the map ids the robot was given.
 */
#include "proxy/map_switch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>

#include "cloud/operate_compartment.pb.h"
#include "cloud/operate_edit_layout.pb.h"
#include "cloud/operate_poi.pb.h"
#include "cloud/operate_seg.pb.h"
#include "cloud/operate_zone.pb.h"
#include "common/set_up.h"
#include "common/test_util.h"
#include "paint/pnm.h"
#include "record_server.h"
#include "robot/map_transmission.pb.h"
#include "s3rver.h"
#include "scripted_server.h"
#include "support/files.h"
#include "support/grpc_status.h"
#include "support/mutex.h"
#include "test_ca.h"

namespace tarn::proxy {
namespace {

namespace fs = std::filesystem;
using peers::Answer;
using testutil::Md5;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteFile;

// Names the zone in the switch request, its record under zone/ and its install directory.
constexpr char kZone[] = "0f3c2a1e-1111-4222-8333-444455556666";
// The id shared by the zone info and the verification record. The zone points to it through its
// zonenativeid, so the switch has to read the zone before it can ask for the other two.
constexpr char kInfo[] = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
// Prefix of a full gRPC method path; a test appends the method name to queue an answer or to list
// the calls received.
const std::string kSvc = "/manage_task_map.OperateZoneServer/";

// Dereferences the parse result unchecked, so it takes well-formed literals only. The test of
// malformed ids calls UUID::Parse itself.
UUID Id(const char* text) { return *UUID::Parse(text); }
utils::UUID Pb(const char* text) { return FromUUID(Id(text)); }

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" is
// found once in "aaa". The step is the length of `what`, so `what` must not be empty or the loop
// would never advance.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Notes the map id of each command and answers with next_. The id is noted before the answer is
// given, so a refused command shows up in maps() too. The mutex is needed because concurrent
// switches call in from different threads.
class FakeRobot : public RobotMapCommand {
 public:
  Error SetRobotCurMap(const Context&, const data_center::MapInfo& map) override {
    MutexLock lock(&mu_);
    maps_.push_back(map.map_id_str());
    return next_;
  }
  std::vector<std::string> maps() {
    MutexLock lock(&mu_);
    return maps_;
  }
  Error next_;  // set before the switch

 private:
  Mutex mu_;
  std::vector<std::string> maps_ ABSL_GUARDED_BY(mu_);
};

// The zone's records on the record server, its files on s3rver, and a map store in a temporary
// resource root.
class MapSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_NEEDS_DATABASE();
    // The S3 server keeps its data under the same temporary directory that holds the settings and
    // the map store, so everything goes away with dir_.
    ASSERT_TRUE(s3_.Start(dir_.path()).ok());
    // The raw string stops inside the opening quote of the Endpoint value; the last piece closes
    // that quote and the object.
    WriteFile(dir_ / "settings.json",
              R"({"AccessKey":"S3RVER","SecretKey":"S3RVER","Endpoint":")" + s3_.Endpoint() + "\"}");
    objects_ = std::make_unique<objstore::ObjectStore>(dir_ / "settings.json");
    store_ = std::make_unique<mapstore::MapStore>(dir_ / "res", objects_.get());
    records_ = peers::RecordServer::Start(nullptr);
    ASSERT_TRUE(records_);
    transmission_ = peers::ScriptedServer::Start(nullptr);
    // Needs the record server, the transmission server and the store to exist already, as it reads
    // their addresses and pointers.
    Rebuild();

    // A 40 by 30 map with all 1200 pixels zero, so a nonzero pixel in an installed map.pgm can
    // only come from painting.
    usemap_ = paint::EncodeP5(paint::GreyImage{40, 30, std::string(1200, 0)});
    for (auto [k, v] : {std::pair<std::string, std::string>{"m/inuse", "inuse"},
                        {"m/orig", usemap_},
                        {"m/thumb", "thumb"},
                        {"m/pbstream", pbstream_},
                        {"m/yaml", "image: x.pgm\r\nnegate: 0\r\n"}}) {
      ASSERT_TRUE(s3_.Put(k, v).ok());
    }
    // The ids tie the records together: zone_ carries kZone and points to kInfo, while info_ and
    // verification_ both carry kInfo. The info's addresses are the object keys stored above.
    zone_.mutable_id()->CopyFrom(Pb(kZone));
    *zone_.mutable_zonenativeid() = Pb(kInfo);
    info_.mutable_id()->CopyFrom(Pb(kInfo));
    info_.set_inuseaddr("m/inuse");
    info_.set_originaladdr("m/orig");
    info_.set_thumbnail("m/thumb");
    info_.set_pbstreamaddr("m/pbstream");
    info_.set_mapyamladdr("m/yaml");
    *verification_.mutable_id() = Pb(kInfo);
    verification_.set_source_zone_file_path(store_->ZoneDir(kZone));
    // The sums are taken from the very bytes uploaded, so the default records describe a zone that
    // installs. Tests that want a failure overwrite one of them.
    verification_.set_usemap_pgm_md5(Md5(usemap_));
    verification_.set_map_pbstream_md5(Md5(pbstream_));
  }

  // The switch against `records_`, over TLS trusting the roots in `trust` when given, each
  // call bounded by `timeout`.
  void Rebuild(const std::string& trust = "", std::chrono::milliseconds timeout = kSwitchCallTimeout) {
    // The old switch holds a raw pointer to the clients, so it has to go before clients_ is
    // replaced below.
    switch_.reset();
    Config conf;
    conf.Envs.ApiServer.Addr = {"127.0.0.1:1", true};
    // The second value turns TLS on, which happens just when a trust file is given. The address is
    // read here once, so after records_ is replaced Rebuild must run again for the switch to reach
    // the new server.
    conf.Envs.GormServer.Addr = {records_->address(), !trust.empty()};
    conf.Run.Server.MapTransmissionAddr = transmission_->address();
    clients_ = std::make_unique<CloudClients>(conf, trust.empty() ? kCaCertificatesPath : trust);
    switch_ = std::make_unique<MapSwitch>(clients_.get(), store_.get(), &robot_, false, timeout);
  }

  // Stores the zone's records as they are now.
  void Serve() {
    Put(zone_);
    Put(info_);
    Put(verification_);
  }
  template <class T>
  void Put(T record) {
    grpc::Status stored = records_->store().Put(record);
    // A failed assertion leaves only this helper; the calling test is marked failed but carries
    // on.
    ASSERT_TRUE(stored.ok()) << stored.error_message();
  }

  // The zone travels as text in map_id_str. The numeric map_id is the same 7 for every zone, so it
  // cannot tell two zones apart.
  Result<tarnwick::SetCurMapResp> Switch(const std::string& zone = kZone) {
    tarnwick::SetCurMapReq req;
    req.mutable_mapinfo()->set_map_id(7);
    req.mutable_mapinfo()->set_map_id_str(zone);
    return switch_->SetCurMap(Context::Background(), req);
  }
  // Path below the store's map directory, where records lie as kind/id: "zone/" plus kZone gives
  // res/map/zone/ and the id.
  std::string Map(const std::string& rel) { return dir_ / ("res/map/" + rel); }

  // Members are destroyed in reverse order, so the order here matters: switch_ goes first, before
  // the robot, clients and store it points to; store_ goes before objects_; and the directory is
  // removed last.
  TempDir dir_;
  peers::S3rver s3_;
  std::unique_ptr<objstore::ObjectStore> objects_;
  std::unique_ptr<mapstore::MapStore> store_;
  std::unique_ptr<peers::RecordServer> records_;
  std::unique_ptr<peers::ScriptedServer> transmission_;
  std::unique_ptr<CloudClients> clients_;
  FakeRobot robot_;
  std::unique_ptr<MapSwitch> switch_;
  std::string usemap_, pbstream_ = std::string(50000, 'p');
  manage_task_map::ZoneData zone_;
  manage_task_map::ZoneInfo info_;
  manage_task_map::ZoneVerification verification_;
};

// Covers the whole path of a first install: records saved, files fetched, edits painted, layout
// file written, robot told. It then repeats the switch to show that an installed zone needs only
// the last step.
TEST_F(MapSwitchTest, FreshInstallThenReSwitch) {
  const char* poi = "11111111-1111-4111-8111-111111111111";
  const char* seg = "22222222-2222-4222-8222-222222222222";
  const char* block = "33333333-3333-4333-8333-333333333333";
  const char* wall = "44444444-4444-4444-8444-444444444444";
  *zone_.mutable_poiids()->add_uuids() = Pb(poi);
  *zone_.mutable_segids()->add_uuids() = Pb(seg);
  *zone_.mutable_editlayoutids()->add_uuids() = Pb(block);
  *zone_.mutable_editlayoutids()->add_uuids() = Pb(wall);
  Serve();
  manage_task_map::PointOfInterest p;
  *p.mutable_id() = Pb(poi);
  Put(p);
  manage_task_map::Seg s;
  *s.mutable_id() = Pb(seg);
  Put(s);
  // An erase block of the cloud's bottom rows and a forbidden wall.
  manage_task_map::EditLayouts erase;
  *erase.mutable_id() = Pb(block);
  erase.set_desc_type(manage_task_map::block);
  // Corners of a rectangle 10 wide and 5 high at the cloud's origin, where y grows upwards. On the
  // 30-row image, y from 0 to 5 becomes rows 25 to 29.
  for (auto [x, y] : {std::pair{0, 0}, {10, 0}, {10, 5}, {0, 5}}) {
    auto* v = erase.mutable_rectangle()->add_poses();
    v->set_x(x);
    v->set_y(y);
  }
  Put(erase);
  manage_task_map::EditLayouts fence;
  *fence.mutable_id() = Pb(wall);
  fence.set_type(manage_task_map::forbidden);
  fence.set_desc_type(manage_task_map::virtualWall);
  // A vertical wall at x 20 from y 0 to y 10. The start's y is left unset and so reads as 0.
  fence.mutable_start_point()->set_x(20);
  fence.mutable_end_point()->set_x(20);
  fence.mutable_end_point()->set_y(10);
  Put(fence);
  testutil::LogCapture logs;
  auto r = Switch();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Each record fetched has its own file, the info and the verification both filed under kInfo,
  // and both layouts under edit/.
  for (std::string rec : {std::string("zone/") + kZone, std::string("zone_info/") + kInfo,
                          std::string("zone_verification/") + kInfo, std::string("poi/") + poi,
                          std::string("seg/") + seg, std::string("edit/") + block, std::string("edit/") + wall}) {
    EXPECT_TRUE(fs::exists(Map(rec))) << rec;
  }
  const std::string zone_dir = store_->ZoneDir(kZone);
  EXPECT_EQ(ReadAll(zone_dir + "/map.pbstream"), pbstream_);
  // The uploaded yaml named x.pgm and had CRLF line ends; the installed one names the local
  // map.pgm and has plain newlines.
  EXPECT_EQ(ReadAll(zone_dir + "/map.yaml"), "image: map.pgm\nnegate: 0\n");
  EXPECT_EQ(ReadAll(zone_dir + "/thumbnail.pgm"), "thumb");
  // Flipped: the block covers rows 25..29 of columns 0..9; the forbidden wall is not painted.
  auto painted = paint::DecodeGreyPnm(ReadAll(zone_dir + "/map.pgm"));
  ASSERT_TRUE(painted.ok());
  int white = 0;
  for (int64_t y = 0; y < 30; ++y) {
    for (int64_t x = 0; x < 40; ++x) {
      const bool is_white = painted->pixels[static_cast<size_t>(y * 40 + x)] != 0;
      white += is_white;
      if (is_white) {
        EXPECT_TRUE(x < 10 && y >= 25) << x << "," << y;
      }
    }
  }
  // 10 columns by 5 rows is 50. Together with the position check in the loop, the count proves
  // that the block is filled completely and nothing else is painted.
  EXPECT_EQ(white, 50);
  const std::string yaml = ReadAll(zone_dir + "/editlayout.yaml");
  EXPECT_NE(yaml.find("type: forbidden"), std::string::npos);
  // The wall's start at y 0 is flipped by the image height: 30 - 0 = 30.
  EXPECT_NE(yaml.find("y: 30\n"), std::string::npos) << yaml;
  EXPECT_EQ(robot_.maps(), std::vector<std::string>{kZone});
  EXPECT_NE(logs.text().find("call center to set cur map"), std::string::npos);
  EXPECT_NE(logs.text().find("set cur map success"), std::string::npos);

  // Installed: the second switch asks neither the cloud nor the store.
  const size_t calls = records_->server().Calls().size();
  // With the map image gone from the object store, a second download would fail the switch instead
  // of passing unnoticed.
  ASSERT_TRUE(s3_.Delete("m/orig").ok());
  ASSERT_TRUE(Switch().ok());
  EXPECT_EQ(records_->server().Calls().size(), calls);
  // The robot is told again even though nothing had to be installed.
  EXPECT_EQ(robot_.maps().size(), 2u);
}

TEST_F(MapSwitchTest, WrongSumFailsUntilTheCloudIsFixed) {
  // Has the length of an MD5 in hex but does not match the uploaded image.
  verification_.set_usemap_pgm_md5(std::string(32, 'a'));
  Serve();
  // Held in an optional so that the capture can be ended before the second switch.
  std::optional<testutil::LogCapture> logs(std::in_place);
  auto r = Switch();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "usemap.pgm is different from source file, maybe download error");
  // The error is both returned and logged, and it must be logged exactly once.
  EXPECT_EQ(Occurrences(logs->text(), r.error().message()), 1u) << logs->text();
  logs.reset();
  // Neither the directory nor the zone record may remain after a failed install. Otherwise the
  // zone could pass for installed, and the retry below would not fetch it afresh.
  EXPECT_FALSE(fs::exists(store_->ZoneDir(kZone)));
  EXPECT_FALSE(fs::exists(Map(std::string("zone/") + kZone)));
  EXPECT_TRUE(robot_.maps().empty());
  verification_.set_usemap_pgm_md5(Md5(usemap_));
  Serve();
  ASSERT_TRUE(Switch().ok());
  // usemap.pgm keeps the downloaded bytes that the sum was checked against; edits are painted into
  // map.pgm.
  EXPECT_EQ(ReadAll(store_->ZoneDir(kZone) + "/usemap.pgm"), usemap_);
}

TEST_F(MapSwitchTest, HostileAnswers) {
  // A source path outside the store installs into the zone's own directory.
  verification_.set_source_zone_file_path("/");
  Serve();
  ASSERT_TRUE(Switch().ok());
  EXPECT_EQ(ReadAll(store_->ZoneDir(kZone) + "/map.pbstream"), pbstream_);

  // An answer without its record stores nothing.
  const char* other = "55555555-5555-4555-8555-555555555555";
  records_->server().Queue(kSvc + "ReadZoneDataById", Answer::Reply());
  // A different zone is needed here: kZone was installed just above, so switching to it again
  // would not ask the server and the queued answer would go unused.
  auto r = Switch(other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read zone data: answer holds no record");
  EXPECT_FALSE(fs::exists(Map(std::string("zone/") + other)));

  // Bad requests touch nothing.
  tarnwick::SetCurMapReq empty;
  // Calls SetCurMap directly because the Switch helper fills in the map info every time.
  EXPECT_EQ(switch_->SetCurMap(Context::Background(), empty).error().message(), "MapInfo is nil");
}

// A zone id that does not parse fails with the parser's own text, logged after its prefix;
// nothing is asked or stored.
TEST_F(MapSwitchTest, ZoneIdThatDoesNotParse) {
  // In order: plain text, nothing at all, a last group one digit short, an opening brace without
  // its closing one, and a urn form ending in a character that is not hex.
  for (const char* id : {"not-a-uuid", "", "0f3c2a1e-1111-4222-8333-44445555666",
                         "{0f3c2a1e-1111-4222-8333-444455556666", "urn:uuid:0f3c2a1e-1111-4222-8333-44445555666g"}) {
    SCOPED_TRACE(id);
    // The expected text comes from the parser itself, so the test holds the switch to passing it
    // on unchanged without fixing its wording.
    const std::string parser = UUID::Parse(id).error().message();
    testutil::LogCapture logs;
    auto r = Switch(id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), parser);
    EXPECT_EQ(Occurrences(logs.text(), "uuid parse error: " + parser + " "), 1u) << logs.text();
  }
  EXPECT_TRUE(records_->server().Calls().empty());
  EXPECT_FALSE(fs::exists(Map("zone")));
  EXPECT_TRUE(robot_.maps().empty());
}

// A layout answered without its id is stored under the id asked for and painted; only its entry
// of the layout file fails, and the switch goes on.
TEST_F(MapSwitchTest, LayoutAnsweredWithoutItsId) {
  const char* layout = "33333333-3333-4333-8333-333333333333";
  *zone_.mutable_editlayoutids()->add_uuids() = Pb(layout);
  Serve();
  manage_task_map::ReadEditLayoutResp answer;
  auto* block = answer.mutable_result();
  block->set_desc_type(manage_task_map::block);
  for (auto [x, y] : {std::pair{0, 0}, {10, 0}, {10, 5}, {0, 5}}) {
    auto* v = block->mutable_rectangle()->add_poses();
    v->set_x(x);
    v->set_y(y);
  }
  // No record is stored for this layout, so the switch depends on this queued answer, which has a
  // rectangle but no id.
  records_->server().Queue("/manage_task_map.OperateEditLayoutServer/ReadEditLayout", Answer::Reply(answer));
  testutil::LogCapture logs;
  auto r = Switch();
  ASSERT_TRUE(r.ok()) << r.error().message();
  manage_task_map::EditLayouts stored;
  ASSERT_TRUE(stored.ParseFromString(ReadAll(Map(std::string("edit/") + layout))));
  EXPECT_EQ(stored.rectangle().poses_size(), 4);
  // Flipped: the block covers rows 25..29 of columns 0..9.
  auto painted = paint::DecodeGreyPnm(ReadAll(store_->ZoneDir(kZone) + "/map.pgm"));
  ASSERT_TRUE(painted.ok());
  EXPECT_EQ(std::count(painted->pixels.begin(), painted->pixels.end(), '\xff'), 50);
  // Index 29 * 40 = 1160 is the first pixel of the bottom row, where the cloud's corner (0, 0)
  // lands after the flip.
  EXPECT_EQ(painted->pixels[29 * 40], '\xff');
  // The layout without an id was the only one, so no layout file is written at all.
  EXPECT_FALSE(fs::exists(store_->ZoneDir(kZone) + "/editlayout.yaml"));
  EXPECT_NE(logs.text().find("save edit layout yaml error: pbUuid is nil"), std::string::npos) << logs.text();
  EXPECT_EQ(robot_.maps(), std::vector<std::string>{kZone});
}

// A zone info whose id is not the zone's ZoneNativeId is stored under its own id, and the switch
// goes on; the verification record is still asked for by the ZoneNativeId.
TEST_F(MapSwitchTest, ZoneInfoUnderItsOwnId) {
  const char* own = "9a9a9a9a-1111-4222-8333-444455556666";
  Serve();
  manage_task_map::ReadZoneInfoByIdResp answer;
  *answer.mutable_result() = info_;
  *answer.mutable_result()->mutable_id() = Pb(own);
  // Overrides the stored info for this read; the verification read is still served from the stored
  // record.
  records_->server().Queue(kSvc + "ReadZoneInfoById", Answer::Reply(answer));
  auto r = Switch();
  ASSERT_TRUE(r.ok()) << r.error().message();
  manage_task_map::ZoneInfo stored;
  ASSERT_TRUE(stored.ParseFromString(ReadAll(Map(std::string("zone_info/") + own))));
  EXPECT_EQ(stored.id().uuid(), Pb(own).uuid());
  EXPECT_FALSE(fs::exists(Map(std::string("zone_info/") + kInfo)));
  // The verification record itself carries kInfo, yet it is filed under the id of the info that
  // was answered.
  EXPECT_TRUE(fs::exists(Map(std::string("zone_verification/") + own)));
  auto asked = records_->server().Calls(kSvc + "ReadZoneVerificationById");
  ASSERT_EQ(asked.size(), 1u);
  manage_task_map::ReadZoneVerificationByIdReq req;
  ASSERT_TRUE(req.ParseFromString(asked[0].request));
  EXPECT_EQ(req.id().uuid(), Pb(kInfo).uuid());
  EXPECT_EQ(ReadAll(store_->ZoneDir(kZone) + "/map.pbstream"), pbstream_);
  EXPECT_TRUE(fs::exists(Map(std::string("zone/") + kZone)));
  EXPECT_EQ(robot_.maps(), std::vector<std::string>{kZone});
}

TEST_F(MapSwitchTest, RobotRefusalFailsTheSwitch) {
  Serve();
  // The install itself succeeds here; the robot's error alone fails the switch, and its text comes
  // back unchanged.
  robot_.next_ = Error("center: busy");
  auto r = Switch();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "center: busy");
}

// Of three compartments, one still in progress, one soft-deleted and one complete, only the
// complete one leads to download tasks: one for its package and one for its track.
TEST_F(MapSwitchTest, Compartments) {
  const char* controller = "66666666-6666-4666-8666-666666666666";
  const char* waiting = "77777777-7777-4777-8777-777777777771";
  const char* deleted = "77777777-7777-4777-8777-777777777772";
  const char* complete = "77777777-7777-4777-8777-777777777773";
  const char* track = "88888888-8888-4888-8888-888888888888";
  *zone_.mutable_compartmentcontrollerid() = Pb(controller);
  Serve();
  manage_task_map::CompartmentDataController ctl;
  *ctl.mutable_id() = Pb(controller);
  for (const char* id : {waiting, deleted, complete}) *ctl.mutable_compartmentmapids()->add_uuids() = Pb(id);
  Put(ctl);
  manage_task_map::CompartmentData c;
  *c.mutable_id() = Pb(waiting);
  c.set_pipelinestatus(manage_task_map::MAP_PIPELINE_IN_PROGRESS);
  Put(c);
  // The message is reused, so it is cleared to keep the previous compartment's fields out of the
  // next record.
  c.Clear();
  *c.mutable_id() = Pb(deleted);
  c.set_softdelete(true);
  Put(c);
  c.Clear();
  *c.mutable_id() = Pb(complete);
  c.set_pipelinestatus(manage_task_map::MAP_PIPELINE_COMPELETE);
  c.set_compartmentpkgkey("pkg/key");
  c.set_compartmentpkgmd5("pkgmd5");
  *c.mutable_track_id() = Pb(track);
  Put(c);
  manage_task_map::TrackData tr;
  *tr.mutable_id() = Pb(track);
  tr.set_trackfileaddr("track/key");
  tr.set_trackfilemd5("trackmd5");
  Put(tr);
  // A task that already exists does not count as a failure: the switch is expected to succeed
  // despite this answer and still go on to create the track's task.
  transmission_->SetDefault("/map_transmission.MapTransmission/CreateDownloadTask",
                            Answer::Fail(grpc::StatusCode::ALREADY_EXISTS, "download task already exists"));
  transmission_->SetDefault("/map_transmission.MapTransmission/CreateTrackDownloadTask",
                            Answer::Reply(map_transmission::CreateTrackDownloadTaskResp()));
  auto r = Switch();
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto created = transmission_->Calls("/map_transmission.MapTransmission/CreateDownloadTask");
  // Exactly one task, so the compartments that are in progress or deleted were passed over.
  ASSERT_EQ(created.size(), 1u);
  map_transmission::CreateDownloadTaskReq dl;
  dl.ParseFromString(created[0].request);
  EXPECT_EQ(dl.map_id().uuid(), Pb(complete).uuid());
  EXPECT_EQ(dl.trans_type(), map_transmission::COMPARTMENT_MAP);
  EXPECT_EQ(dl.download_key(), "pkg/key");
  EXPECT_EQ(dl.md5(), "pkgmd5");
  EXPECT_FALSE(dl.has_compartment_chassis_id());
  auto tracks = transmission_->Calls("/map_transmission.MapTransmission/CreateTrackDownloadTask");
  ASSERT_EQ(tracks.size(), 1u);
  map_transmission::CreateTrackDownloadTaskReq t;
  t.ParseFromString(tracks[0].request);
  EXPECT_EQ(t.track_id().uuid(), Pb(track).uuid());
  EXPECT_EQ(t.download_key(), "track/key");
  EXPECT_EQ(t.md5(), "trackmd5");
  // The track's task names the compartment it belongs to, besides its own track id.
  EXPECT_EQ(t.compartment_map_id().uuid(), Pb(complete).uuid());
  EXPECT_FALSE(t.has_download_task_id());
  EXPECT_EQ(robot_.maps().size(), 1u);
}

TEST_F(MapSwitchTest, NilControllerMeansNoCompartments) {
  *zone_.mutable_compartmentcontrollerid() = Pb("00000000-0000-0000-0000-000000000000");
  Serve();
  auto r = Switch();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The controller is not asked for at all, and the switch still ends by telling the robot.
  EXPECT_TRUE(records_->server().Calls(kSvc + "ReadCompartmentDataControllerById").empty());
  EXPECT_EQ(robot_.maps().size(), 1u);
}

TEST_F(MapSwitchTest, ConcurrentSwitchesOfOneZone) {
  Serve();
  // The async policy puts each call on its own thread; without it the library could defer a call
  // until get() and the two would never overlap.
  auto a = std::async(std::launch::async, [&] { return Switch(); });
  auto b = std::async(std::launch::async, [&] { return Switch(); });
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_TRUE(ra.ok()) << ra.error().message();
  EXPECT_TRUE(rb.ok()) << rb.error().message();
  EXPECT_EQ(ReadAll(store_->ZoneDir(kZone) + "/map.pbstream"), pbstream_);
  EXPECT_EQ(robot_.maps().size(), 2u);
  // The zone was read once, so one switch did the install and the other used its result. Both
  // still told the robot, hence the two maps above.
  EXPECT_EQ(records_->server().Calls(kSvc + "ReadZoneDataById").size(), 1u);
}

// The record server over TLS: a server the robot's roots vouch for serves the switch, one they
// do not fails it; a call that never returns fails the switch at its bound and frees the zone.
TEST_F(MapSwitchTest, RecordServerTrustAndHangingCalls) {
  auto ca = peers::TestCa::Generate();
  auto other = peers::TestCa::Generate();
  ASSERT_TRUE(ca.ok() && other.ok());
  WriteFile(dir_ / "trusted.crt", ca->ca_cert);
  WriteFile(dir_ / "other.crt", other->ca_cert);
  // Replaces the server from SetUp. The clients still point to the old address until the next
  // Rebuild.
  records_ = peers::RecordServer::Start(&*ca);
  ASSERT_TRUE(records_);
  Serve();

  const char* untrusted = "55555555-5555-4555-8555-555555555555";
  // The roots given here did not sign the server's certificate, so the connection is refused
  // before a request is sent and the server sees no calls.
  Rebuild(dir_ / "other.crt", std::chrono::milliseconds(500));
  auto r = Switch(untrusted);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(Map(std::string("zone/") + untrusted)));
  EXPECT_TRUE(records_->server().Calls().empty());

  Rebuild(dir_ / "trusted.crt", std::chrono::milliseconds(500));
  // The hanging answer serves one call only: the switch below runs into its 500 ms bound, and the
  // one after the next Rebuild gets the stored record.
  records_->server().Queue(kSvc + "ReadZoneDataById", Answer::Hang());
  r = Switch();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ToGrpcStatus(r.error()).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << r.error().message();
  EXPECT_FALSE(fs::exists(Map(std::string("zone/") + kZone)));
  EXPECT_TRUE(robot_.maps().empty());

  // Goes back to the default timeout. The new MapSwitch works on the same store, so its success
  // shows that the timed-out attempt left nothing there to block an install.
  Rebuild(dir_ / "trusted.crt");
  r = Switch();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(ReadAll(store_->ZoneDir(kZone) + "/map.pbstream"), pbstream_);
  // The robot fake lives through each Rebuild, so a single entry shows that neither failed switch
  // reached it.
  EXPECT_EQ(robot_.maps(), std::vector<std::string>{kZone});
}

}  // namespace
}  // namespace tarn::proxy
