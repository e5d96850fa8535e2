// The shipped binary switching maps through the tunnel: the zone's records from the stand-in
// record server over TLS, its files from s3rver, the robot on loopback DDS, and the map store a
// directory of the test bound over the resource root.

#include <sys/stat.h>

#include "map_switch_fixture.h"

namespace tarn::testutil {
namespace {

TEST_F(MapSwitchBinary, FreshInstallPaintsAndWritesLayoutsThenReSwitchUsesTheStore) {
  const std::string zone = "0f3c2a1e-1111-4222-8333-444455556666";
  const std::string info = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  const std::string poi = "c1111111-1111-4111-8111-111111111111";
  const std::string seg = "c2222222-2222-4222-8222-222222222222";
  // In cloud coordinates (y up); the image is 40x30.
  auto stroke =
      Layout("ab000001-0000-4000-8000-000000000001", 1, manage_task_map::erase, manage_task_map::circle, "stroke");
  AddPose(stroke.mutable_points(), 30, 10);
  AddPose(stroke.mutable_points(), 32, 10);
  stroke.set_radius(1);
  auto block =
      Layout("ab000002-0000-4000-8000-000000000002", 2, manage_task_map::erase, manage_task_map::block, "block");
  for (auto [x, y] : {std::pair{2, 3}, {8, 3}, {8, 7}, {2, 7}}) AddPose(block.mutable_rectangle(), x, y);
  auto column =
      Layout("ab000003-0000-4000-8000-000000000003", 3, manage_task_map::erase, manage_task_map::virtualWall, "column");
  SetPose(column.mutable_start_point(), 10, 20);
  SetPose(column.mutable_end_point(), 10, 5);
  auto row =
      Layout("ab000004-0000-4000-8000-000000000004", 4, manage_task_map::erase, manage_task_map::virtualWall, "row");
  SetPose(row.mutable_start_point(), 12, 2.5);
  SetPose(row.mutable_end_point(), 20, 2.5);
  auto fence = Layout("ab000005-0000-4000-8000-000000000005", 5, manage_task_map::forbidden,
                      manage_task_map::virtualWall, "fence");
  SetPose(fence.mutable_start_point(), 20, 5);
  SetPose(fence.mutable_end_point(), 25, 5);
  auto corridor = Layout("ab000006-0000-4000-8000-000000000006", 6, manage_task_map::narrowCorridor,
                         manage_task_map::block, "corridor");
  for (auto [x, y] : {std::pair{0, 0}, {40, 0}, {40, 30}}) AddPose(corridor.mutable_rectangle(), x, y);
  auto lift =
      Layout("ab000007-0000-4000-8000-000000000007", 7, manage_task_map::liftArea, manage_task_map::block, "lift");
  for (auto [x, y] : {std::pair{0, 0}, {40, 0}, {40, 30}}) AddPose(lift.mutable_rectangle(), x, y);
  AddZone({.id = zone, .info = info, .layouts = {stroke, block, column, row, fence, corridor, lift}});
  manage_task_map::ZoneData data;
  *data.mutable_id() = Pb(zone);
  ASSERT_TRUE(records_->store().Read(data, data).ok());
  *data.mutable_poiids()->add_uuids() = Pb(poi);
  *data.mutable_segids()->add_uuids() = Pb(seg);
  Put(data);
  manage_task_map::PointOfInterest p;
  *p.mutable_id() = Pb(poi);
  p.set_name("door");
  Put(p);
  manage_task_map::Seg s;
  *s.mutable_id() = Pb(seg);
  Put(s);
  PutObjects();
  Start();

  Outcome r = Switch(zone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(zone);
  for (const std::string& rec :
       {"zone/" + zone, "zone_info/" + info, "zone_verification/" + info, "poi/" + poi, "seg/" + seg}) {
    EXPECT_TRUE(fs::exists(Stored(rec))) << rec;
  }
  for (const auto& l : {stroke, block, column, row, fence, corridor, lift}) {
    EXPECT_TRUE(fs::exists(Stored("edit/" + ToUUID(&l.id())->ToString()))) << l.name();
  }
  // Records are stored as the cloud sent them (coordinates unflipped).
  manage_task_map::EditLayouts stored;
  ASSERT_TRUE(stored.ParseFromString(ReadAll(Stored("edit/ab000002-0000-4000-8000-000000000002"))));
  EXPECT_EQ(stored.rectangle().poses(0).y(), 3);

  const std::string dir = Stored(zone);
  EXPECT_EQ(ReadAll(dir + "/map.pbstream"), pbstream_);
  EXPECT_EQ(ReadAll(dir + "/usemap.pgm"), usemap_);
  EXPECT_EQ(ReadAll(dir + "/thumbnail.pgm"), "thumb");
  EXPECT_EQ(ReadAll(dir + "/map.yaml"), "image: map.pgm\nresolution: 0.05\n");

  // The erase shapes, flipped (row = 30 - y), painted white over the unpainted grey.
  std::set<std::pair<int64_t, int64_t>> white;
  for (int64_t y = 23; y < 27; ++y) {
    for (int64_t x = 2; x < 8; ++x) white.insert({x, y});  // block: x in [2,8), y in [30-7, 30-3)
  }
  for (int64_t y = 10; y <= 25; ++y) white.insert({10, y});  // column: 16 pixels of x = 10
  for (int64_t x = 12; x <= 20; ++x) {
    white.insert({x, 27});  // row at y 27.5: its rounded row 28 and the row above
    white.insert({x, 28});
  }
  for (int64_t cx = 30; cx <= 32; ++cx) {  // stroke: radius-1 discs around each pixel of the walk
    for (int64_t dx = -1; dx <= 1; ++dx) {
      for (int64_t dy = -1; dy <= 1; ++dy) {
        if (dx * dx + dy * dy <= 1) white.insert({cx + dx, 20 + dy});
      }
    }
  }
  std::string expected = "P5\n40 30\n255\n";
  for (int64_t y = 0; y < kH; ++y) {
    for (int64_t x = 0; x < kW; ++x) expected.push_back(static_cast<char>(white.count({x, y}) ? 255 : Base(x, y)));
  }
  const std::string painted = ReadAll(dir + "/map.pgm");
  EXPECT_EQ(painted.size(), expected.size());
  EXPECT_TRUE(painted == expected) << "map.pgm differs from the expected painting";

  // The cloud reads a layout's absent poses back as present, empty ones (the origin): the file
  // carries them, flipped like any other pose.
  const std::string origin = "      x: 0\n      y: 30\n      yaw: 0\n";
  const std::string origin_ends = "    startpoint:\n" + origin + "    endpoint:\n" + origin;
  std::string layouts =
      "editlayout:\n"
      "  - id: ab000001-0000-4000-8000-000000000001\n"
      "    order: 1\n"
      "    type: erase\n"
      "    desctype: circle\n";
  layouts += origin_ends;
  layouts +=
      "    rectangle: []\n"
      "    radius: 1\n"
      "    points:\n"
      "      - x: 30\n"
      "        y: 20\n"
      "        yaw: 0\n"
      "      - x: 32\n"
      "        y: 20\n"
      "        yaw: 0\n"
      "    uuid: null\n"
      "    name: stroke\n"
      "  - id: ab000002-0000-4000-8000-000000000002\n"
      "    order: 2\n"
      "    type: erase\n"
      "    desctype: block\n";
  layouts += origin_ends;
  layouts +=
      "    rectangle:\n"
      "      - x: 2\n"
      "        y: 27\n"
      "        yaw: 0\n"
      "      - x: 8\n"
      "        y: 27\n"
      "        yaw: 0\n"
      "      - x: 8\n"
      "        y: 23\n"
      "        yaw: 0\n"
      "      - x: 2\n"
      "        y: 23\n"
      "        yaw: 0\n"
      "    radius: 0\n"
      "    points: []\n"
      "    uuid: null\n"
      "    name: block\n"
      "  - id: ab000003-0000-4000-8000-000000000003\n"
      "    order: 3\n"
      "    type: erase\n"
      "    desctype: virtualWall\n"
      "    startpoint:\n"
      "      x: 10\n"
      "      y: 10\n"
      "      yaw: 0\n"
      "    endpoint:\n"
      "      x: 10\n"
      "      y: 25\n"
      "      yaw: 0\n"
      "    rectangle: []\n"
      "    radius: 0\n"
      "    points: []\n"
      "    uuid: null\n"
      "    name: column\n"
      "  - id: ab000004-0000-4000-8000-000000000004\n"
      "    order: 4\n"
      "    type: erase\n"
      "    desctype: virtualWall\n"
      "    startpoint:\n"
      "      x: 12\n"
      "      y: 27.5\n"
      "      yaw: 0\n"
      "    endpoint:\n"
      "      x: 20\n"
      "      y: 27.5\n"
      "      yaw: 0\n"
      "    rectangle: []\n"
      "    radius: 0\n"
      "    points: []\n"
      "    uuid: null\n"
      "    name: row\n"
      "  - id: ab000005-0000-4000-8000-000000000005\n"
      "    order: 5\n"
      "    type: forbidden\n"
      "    desctype: virtualWall\n"
      "    startpoint:\n"
      "      x: 20\n"
      "      y: 25\n"
      "      yaw: 0\n"
      "    endpoint:\n"
      "      x: 25\n"
      "      y: 25\n"
      "      yaw: 0\n"
      "    rectangle: []\n"
      "    radius: 0\n"
      "    points: []\n"
      "    uuid: null\n"
      "    name: fence\n"
      "  - id: ab000006-0000-4000-8000-000000000006\n"
      "    order: 6\n"
      "    type: narrow corridor\n"
      "    desctype: block\n";
  layouts += origin_ends;
  layouts +=
      "    rectangle:\n"
      "      - x: 0\n"
      "        y: 30\n"
      "        yaw: 0\n"
      "      - x: 40\n"
      "        y: 30\n"
      "        yaw: 0\n"
      "      - x: 40\n"
      "        y: 0\n"
      "        yaw: 0\n"
      "    radius: 0\n"
      "    points: []\n"
      "    uuid: null\n"
      "    name: corridor\n";
  EXPECT_EQ(ReadAll(dir + "/editlayout.yaml"), layouts);
  for (const char* leftover : {"map.pgmbak", "editlayout.yamlbak"}) {
    EXPECT_FALSE(fs::exists(dir + "/" + leftover)) << leftover;
  }
  EXPECT_FALSE(fs::exists(Stored("downloading/" + info)));
  EXPECT_TRUE(proxy_->WaitForOutput("call center to set cur map"));
  EXPECT_TRUE(proxy_->WaitForOutput("set cur map success"));

  // Installed: with the objects gone, the second switch asks neither the cloud nor the store.
  const size_t calls = records_->server().Calls().size();
  for (const char* k : {"inuse", "orig", "thumb", "pbstream", "yaml"})
    ASSERT_TRUE(s3_.Delete(std::string("m/") + k).ok());
  r = Switch(zone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  EXPECT_EQ(records_->server().Calls().size(), calls);
  ExpectRobotCommanded(zone);
  EXPECT_TRUE(painted == ReadAll(dir + "/map.pgm"));
}

TEST_F(MapSwitchBinary, IntegrityFailuresInstallNothing) {
  const std::string wrong = "a1000000-0000-4000-8000-000000000001", wrong_info = "a1000000-0000-4000-8000-0000000000f1";
  const std::string gap = "a1000000-0000-4000-8000-000000000002", gap_info = "a1000000-0000-4000-8000-0000000000f2";
  const std::string tls = "a1000000-0000-4000-8000-000000000003", tls_info = "a1000000-0000-4000-8000-0000000000f3";
  AddZone({.id = wrong, .info = wrong_info, .sums = std::pair{std::string(32, 'a'), Md5(pbstream_)}});
  AddZone({.id = gap, .info = gap_info, .prefix = "t/"});
  AddZone({.id = tls, .info = tls_info});
  PutObjects();
  PutObjects("t/");
  ASSERT_TRUE(s3_.Delete("t/thumb").ok());
  Start();

  // A wrong sum: nothing installed, the robot left alone; once the cloud has the right sum the
  // next switch asks for it again and installs.
  Outcome r = Switch(wrong);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "usemap.pgm is different from source file, maybe download error");
  EXPECT_FALSE(fs::exists(Stored(wrong)));
  EXPECT_FALSE(fs::exists(Stored("zone/" + wrong)));
  ExpectRobotIdle();
  AddZone({.id = wrong, .info = wrong_info});
  r = Switch(wrong);
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(ReadAll(Stored(wrong) + "/usemap.pgm"), usemap_);
  ExpectRobotCommanded(wrong);

  // A missing object: three tries, the store's error, no marker, no directory.
  r = Switch(gap);
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.message.find("NoSuchKey"), std::string::npos) << r.message;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_NE(proxy_->Output().find("Download thumbnail.pgm err:" + r.message + " ,source_path is " + kStore + gap +
                                    ", download times: " + std::to_string(n)),
              std::string::npos)
        << n << proxy_->Output();
  }
  EXPECT_FALSE(fs::exists(Stored(gap)));
  EXPECT_FALSE(fs::exists(Stored("downloading/" + gap_info)));

  // An https store whose certificate the robot does not trust fails; one it trusts serves.
  auto other = peers::TestCa::Generate();
  ASSERT_TRUE(other.ok());
  TempDir certs;
  fs::create_directories(certs / "trusted");
  fs::create_directories(certs / "other");
  ASSERT_TRUE(ca_.WriteTo(certs / "trusted").ok());
  ASSERT_TRUE(other->WriteTo(certs / "other").ok());
  peers::S3rver untrusted_s3, trusted_s3;
  ASSERT_TRUE(untrusted_s3.Start(s3dir_ / "data", certs / "other/server.crt", certs / "other/server.key").ok());
  ASSERT_TRUE(trusted_s3.Start(s3dir_ / "data", certs / "trusted/server.crt", certs / "trusted/server.key").ok());
  UseObjectStore(untrusted_s3.Endpoint("https"));
  r = Switch(tls);
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.message.find("certificate"), std::string::npos) << r.message;
  EXPECT_FALSE(fs::exists(Stored(tls)));
  UseObjectStore(trusted_s3.Endpoint("https"));
  r = Switch(tls);
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(ReadAll(Stored(tls) + "/map.pbstream"), pbstream_);
  ExpectRobotCommanded(tls);
}

TEST_F(MapSwitchBinary, HostileRecordsStayInsideTheStore) {
  WriteFile(sentinel_ / "map.pbstream", "keep");
  WriteFile(sentinel_ / "usemap.pgm", "keep");
  WriteFile(sentinel_ / "map.yaml", "keep");
  // Source directories the cloud may not name: each zone installs into its own directory.
  const std::string sources[] = {"/", "/opt/korvelin/sentinel", "../x", "", std::string(kStore) + "zone"};
  std::vector<std::string> zones;
  for (size_t i = 0; i < std::size(sources); ++i) {
    zones.push_back(Sprintf("b1000000-0000-4000-8000-00000000000%d", i));
    AddZone({.id = zones.back(), .info = Sprintf("b1000000-0000-4000-8000-0000000000f%d", i), .source = sources[i]});
  }
  // Shapes that cannot be painted: the switch goes on, the map is left unpainted.
  auto nan =
      Layout("bb000001-0000-4000-8000-000000000001", 1, manage_task_map::erase, manage_task_map::virtualWall, "nan");
  SetPose(nan.mutable_start_point(), std::nan(""), 1);
  SetPose(nan.mutable_end_point(), 5, 1);
  auto huge =
      Layout("bb000002-0000-4000-8000-000000000002", 1, manage_task_map::erase, manage_task_map::circle, "huge");
  AddPose(huge.mutable_points(), 1, 1);
  AddPose(huge.mutable_points(), 2, 1);
  huge.set_radius(1e13);
  auto long_stroke =
      Layout("bb000003-0000-4000-8000-000000000003", 1, manage_task_map::erase, manage_task_map::circle, "long");
  long_stroke.set_radius(2);
  for (int i = 0; i < 100000; ++i) AddPose(long_stroke.mutable_points(), i % 2 ? 1e13 : 0, i % 2 ? 1e13 : 0);
  std::vector<std::string> unpainted = {"b2000000-0000-4000-8000-000000000000", "b2000000-0000-4000-8000-000000000001",
                                        "b2000000-0000-4000-8000-000000000002"};
  AddZone({.id = unpainted[0], .info = "b2000000-0000-4000-8000-0000000000f0", .layouts = {nan}});
  AddZone({.id = unpainted[1], .info = "b2000000-0000-4000-8000-0000000000f1", .layouts = {huge}});
  // The long stroke does not fit the blob the cloud keeps points in, so no cloud database holds
  // it: the zone lists it and a misbehaving cloud answers its read (scripted below).
  AddZone({.id = unpainted[2], .info = "b2000000-0000-4000-8000-0000000000f2"});
  manage_task_map::ZoneData listing;
  *listing.mutable_id() = Pb(unpainted[2]);
  ASSERT_TRUE(records_->store().Read(listing, listing).ok());
  *listing.mutable_editlayoutids()->add_uuids() = long_stroke.id();
  Put(listing);
  manage_task_map::ReadEditLayoutResp long_answer;
  *long_answer.mutable_result() = long_stroke;
  PutObjects();
  Start();

  for (const auto& zone : zones) {
    Outcome r = Switch(zone);
    ASSERT_EQ(r.code, 0) << zone << ": " << r.message << proxy_->Output();
    EXPECT_EQ(ReadAll(Stored(zone) + "/map.pbstream"), pbstream_) << zone;
    ExpectRobotCommanded(zone);
  }
  for (const char* f : {"map.pbstream", "usemap.pgm", "map.yaml"}) EXPECT_EQ(ReadAll(sentinel_ / f), "keep") << f;
  EXPECT_EQ(std::distance(fs::directory_iterator(sentinel_.path()), fs::directory_iterator()), 3);

  for (size_t i = 0; i < unpainted.size(); ++i) {
    if (i == 2) {  // the long stroke's zone
      records_->server().Queue("/manage_task_map.OperateEditLayoutServer/ReadEditLayout", Answer::Reply(long_answer));
    }
    Outcome r = Switch(unpainted[i]);
    ASSERT_EQ(r.code, 0) << i << ": " << r.message;
    EXPECT_EQ(ReadAll(Stored(unpainted[i]) + "/map.pgm"), "inuse") << i;
    EXPECT_NE(ReadAll(Stored(unpainted[i]) + "/editlayout.yaml").find("name: "), std::string::npos) << i;
    ExpectRobotCommanded(unpainted[i]);
  }
  EXPECT_NE(ReadAll(Stored(unpainted[0]) + "/editlayout.yaml").find("x: .nan\n"), std::string::npos);
  const std::string out = proxy_->Output();
  size_t refused = 0;
  for (size_t at = 0; (at = out.find("fusion edit layout err:invalid bs points", at)) != std::string::npos; ++at) {
    ++refused;
  }
  EXPECT_EQ(refused, unpainted.size()) << out;

  // An answer without its record stores nothing.
  const std::string empty = "b3000000-0000-4000-8000-000000000001";
  records_->server().Queue("/manage_task_map.OperateZoneServer/ReadZoneDataById", Answer::Reply());
  Outcome r = Switch(empty);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "read zone data: answer holds no record");
  EXPECT_FALSE(fs::exists(Stored("zone/" + empty)));
  ExpectRobotIdle();
}

// A set of layouts is weighed whole before any painting: a 4000x4000 map with a polygon whose
// zig-zag edges cross every row, too much work to paint, is left unpainted at once.
TEST_F(MapSwitchBinary, PaintingOverTheBudgetLeavesTheMapUnpainted) {
  constexpr int kSide = 4000;
  usemap_ = "P5\n4000 4000\n255\n" + std::string(size_t{kSide} * kSide, '\x40');
  auto zigzag =
      Layout("bc000001-0000-4000-8000-000000000001", 1, manage_task_map::erase, manage_task_map::block, "zig-zag");
  for (int i = 0; i < 33000 / 2; ++i) {
    AddPose(zigzag.mutable_rectangle(), i * 0.2, -1);
    AddPose(zigzag.mutable_rectangle(), i * 0.2 + 0.1, kSide + 1.0);
  }
  // Too large for the blob the cloud keeps points in: the zone lists it and the cloud's read of
  // it is scripted.
  const std::string zone = "bc000000-0000-4000-8000-000000000000";
  AddZone({.id = zone, .info = "bc000000-0000-4000-8000-0000000000f0"});
  manage_task_map::ZoneData listing;
  *listing.mutable_id() = Pb(zone);
  ASSERT_TRUE(records_->store().Read(listing, listing).ok());
  *listing.mutable_editlayoutids()->add_uuids() = zigzag.id();
  Put(listing);
  manage_task_map::ReadEditLayoutResp answer;
  *answer.mutable_result() = zigzag;
  records_->server().Queue("/manage_task_map.OperateEditLayoutServer/ReadEditLayout", Answer::Reply(answer));
  PutObjects();
  Start();

  Outcome r = Switch(zone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  EXPECT_TRUE(ReadAll(Stored(zone) + "/map.pgm") == "inuse") << "the map was painted";  // 16 MB: not printed
  EXPECT_NE(proxy_->Output().find("fusion edit layout err:invalid bs points"), std::string::npos) << proxy_->Output();
  EXPECT_NE(ReadAll(Stored(zone) + "/editlayout.yaml").find("name: zig-zag"), std::string::npos);
  ExpectRobotCommanded(zone);
}

// An existing source directory that verifies is copied without a download. One holding another
// version of the map is left as it is: the cloud's directory is never changed, and the zone's
// files are downloaded into its own directory; only the zone's own directory is fetched anew.
TEST_F(MapSwitchBinary, ExistingSourceDirectoryIsCopiedOrLeftAsItIs) {
  std::string p5 = "P5\n40 30\n255\n";
  for (int64_t y = 0; y < kH; ++y) {
    for (int64_t x = 0; x < kW; ++x) p5.push_back(static_cast<char>(Base(x, y)));
  }
  struct Case {
    const char* dir;  // in the store; null: the zone's own directory
    std::string usemap;
    const char* prefix;  // of the zone's objects; "absent/" names none
    const char* error;   // a part of it; empty: installs
  };
  const Case cases[] = {
      {"seeded/good", usemap_, "absent/", ""},
      {"seeded/older", "older map", "m/", ""},
      {nullptr, "older map", "m/", ""},
      {"seeded/unreachable", "older map", "absent/", "NoSuchKey"},
  };
  std::vector<std::string> zones;
  for (const Case& c : cases) {
    zones.push_back("c1000000-0000-4000-8000-00000000000" + std::to_string(zones.size()));
    const std::string dir = c.dir ? Stored(c.dir) : Stored(zones.back());
    fs::create_directories(dir);
    WriteFile(dir + "/usemap.pgm", c.usemap);
    WriteFile(dir + "/map.pbstream", c.usemap == usemap_ ? pbstream_ : "older stream");
    WriteFile(dir + "/map.yaml", "image: map.pgm\n");
    WriteFile(dir + "/usemapbak.pgm", "left by a crash");
    if (!c.dir) WriteFile(dir + "/editlayout.yaml", "older layouts");
    AddZone({.id = zones.back(),
             .info = "c1000000-0000-4000-8000-0000000000f" + std::to_string(zones.size()),
             .source = c.dir ? std::optional(std::string(kStore) + c.dir) : std::nullopt,
             .prefix = c.prefix});
  }
  PutObjects();
  Start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string name = c.dir ? c.dir : "the zone's own directory";
    Outcome r = Switch(zones[i]);
    const std::string dir = Stored(zones[i]);
    if (c.dir) {
      // The cloud's directory is never changed.
      EXPECT_EQ(ReadAll(Stored(c.dir) + "/usemap.pgm"), c.usemap) << name;
      EXPECT_EQ(ReadAll(Stored(c.dir) + "/map.yaml"), "image: map.pgm\n") << name;
      EXPECT_EQ(ReadAll(Stored(c.dir) + "/usemapbak.pgm"), "left by a crash") << name;
      EXPECT_EQ(std::distance(fs::directory_iterator(Stored(c.dir)), fs::directory_iterator()), 4) << name;
    }
    if (c.dir && c.usemap != usemap_) {
      EXPECT_TRUE(proxy_->WaitForOutput(std::string(kStore) + c.dir)) << name << ": no warning names it";
    }
    if (*c.error) {
      EXPECT_EQ(r.code, 2) << name;
      EXPECT_NE(r.message.find(c.error), std::string::npos) << name << ": " << r.message;
      EXPECT_FALSE(fs::exists(dir)) << name;
      EXPECT_FALSE(fs::exists(Stored("zone/" + zones[i]))) << name;
      ExpectRobotIdle();
      continue;
    }
    ASSERT_EQ(r.code, 0) << name << ": " << r.message << proxy_->Output();
    ExpectRobotCommanded(zones[i]);
    EXPECT_EQ(ReadAll(dir + "/usemap.pgm"), usemap_) << name;
    EXPECT_EQ(ReadAll(dir + "/map.pbstream"), pbstream_) << name;
    EXPECT_EQ(ReadAll(dir + "/map.yaml"),
              c.usemap == usemap_ ? "image: map.pgm\n" : "image: map.pgm\nresolution: 0.05\n")
        << name;
    EXPECT_FALSE(fs::exists(dir + "/usemapbak.pgm")) << name;
    if (c.usemap == usemap_) {
      // Copied, not fetched: only three files, so the image the map file names is the
      // unpainted one, as P5.
      EXPECT_TRUE(ReadAll(dir + "/map.pgm") == p5) << name;
    } else {
      // Fetched into the zone's own directory: the download's files replace older ones whole.
      EXPECT_EQ(ReadAll(dir + "/thumbnail.pgm"), "thumb") << name;
    }
    if (!c.dir) {
      EXPECT_TRUE(ReadAll(dir + "/map.pgm") == p5) << name;
      EXPECT_EQ(ReadAll(dir + "/editlayout.yaml"), "editlayout: []\n") << name;
    }
  }
  for (const auto& e : fs::directory_iterator(Stored(""))) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
  }
  for (const auto& e : fs::directory_iterator(Stored("seeded"))) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
  }
}

// Every file of a directory, by name; none when it is missing.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    files[it->path().filename()] = ReadAll(it->path());
  }
  return files;
}

// The inode of a directory, links not followed; 0 when it is missing.
ino_t Inode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Zone A's verification record names zone B's directory, which holds B's map: A installs from
// its own verified files, and B's directory stays byte for byte as it was, on every switch.
TEST_F(MapSwitchBinary, AnotherZonesDirectoryIsNeverChanged) {
  const std::string a = "c2000000-0000-4000-8000-00000000000a", a_info = "c2000000-0000-4000-8000-0000000000fa";
  const std::string b = "c2000000-0000-4000-8000-00000000000b";
  Seed(Stored(a), {{"usemap.pgm", usemap_}, {"map.pbstream", pbstream_}, {"map.yaml", "image: map.pgm\n"}});
  Seed(Stored(b), {{"usemap.pgm", "B's map"},
                   {"map.pbstream", "B's stream"},
                   {"map.yaml", "image: map.pgm\nresolution: 0.1\n"},
                   {"map.pgm", "B's painted map"},
                   {"editlayout.yaml", "editlayout: [B]\n"},
                   {"thumbnail.pgm", "B's thumbnail"}});
  const auto before = Snapshot(Stored(b));
  AddZone({.id = a, .info = a_info, .source = ZoneDirText(b)});
  PutObjects();  // a download would find A's files, and could put them anywhere
  Start();

  Outcome r = Switch(a);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(a);
  EXPECT_EQ(Snapshot(Stored(b)), before);
  EXPECT_TRUE(proxy_->WaitForOutput(std::string(kStore) + b)) << "no warning names B's directory";
  EXPECT_EQ(ReadAll(Stored(a) + "/usemap.pgm"), usemap_);
  EXPECT_EQ(ReadAll(Stored(a) + "/map.pbstream"), pbstream_);
  EXPECT_EQ(ReadAll(Stored(a) + "/editlayout.yaml"), "editlayout: []\n");

  // Fetched again (as after a switch cut short before its zone record), with the objects gone:
  // nothing is downloaded, so nothing fails, and B is still untouched.
  for (const char* k : {"inuse", "orig", "thumb", "pbstream", "yaml"})
    ASSERT_TRUE(s3_.Delete(std::string("m/") + k).ok());
  fs::remove(Stored("zone/" + a));
  r = Switch(a);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(a);
  EXPECT_EQ(Snapshot(Stored(b)), before);
  EXPECT_EQ(ReadAll(Stored(a) + "/usemap.pgm"), usemap_);
}

// The process ends at each rename of a switch that replaces a zone's older files, downloaded or
// copied from the cloud's directory, each a test of its own with its own time limit. After a
// restart nothing of the install and no download marker is left, the zone's directory is the
// same one, and a second switch with the object store unreachable leaves it holding the complete
// old files or the complete new ones.
struct RenameCase {
  const char* name;
  bool copy;  // from the cloud's directory, else downloaded
  // The renames ended at, [from, to); to 0: on until the switch ends unended. A row of a few fits
  // its time limit.
  int from, to;
};

class MapSwitchEndedAtRename : public MapSwitchBinary, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(MapSwitchEndedAtRename, TheZoneStaysWhole) {
  const std::string zone = "c3000000-0000-4000-8000-000000000001", info = "c3000000-0000-4000-8000-0000000000f1";
  pbstream_ = "new stream";
  const std::map<std::string, std::string> old_files = {
      {"usemap.pgm", "old map"},  {"map.pbstream", "old stream"},     {"map.yaml", "image: map.pgm\nold: 1\n"},
      {"map.pgm", "old painted"}, {"editlayout.yaml", "old layouts"}, {"notes.txt", "the zone's own"}};
  const std::map<std::string, std::string> shared_files = {
      {"usemap.pgm", usemap_}, {"map.pbstream", pbstream_}, {"map.yaml", "image: map.pgm\nresolution: 0.05\n"}};
  const RenameCase& c = GetParam();
  PutObjects();
  bool started = false;
  {
    AddZone(
        {.id = zone, .info = info, .source = c.copy ? std::optional(std::string(kStore) + "shared") : std::nullopt});
    for (int n = c.from; !c.to || n < c.to; ++n) {
      if (HasFailure()) return;  // the first failing step is the one reported: the next starts from what it left
      SCOPED_TRACE(Sprintf("%s, ended at rename %d", c.name, n));
      ASSERT_LT(n, 30) << "the switch never ended";
      if (started) proxy_->Kill();
      for (const auto& e : fs::directory_iterator(res_ / "map")) fs::remove_all(e.path());
      Seed(Stored(zone), old_files);
      Seed(Stored("shared"), shared_files);
      UseObjectStore(s3_.Endpoint());
      const ino_t inode = Inode(Stored(zone));
      Start({{"LD_PRELOAD", kExitAtRenamePreload},
             {"TARNWICK_EXIT_AT_RENAME", std::to_string(n)},
             {"TARNWICK_EXIT_RENAME_MATCH", zone}});
      started = true;
      Outcome r = Switch(zone);
      const bool ended = r.code != 0 && proxy_->WaitExit() == 86;
      if (!ended) {
        ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
      }

      // A restart recovers and sweeps before it serves: no hidden directory, and no temporary
      // file of a record or map file save.
      proxy_->Kill();
      Start();
      ExpectNothingLeftBeside();
      EXPECT_TRUE(!fs::exists(Stored("downloading")) || fs::is_empty(Stored("downloading")));
      EXPECT_EQ(Inode(Stored(zone)), inode) << "the zone's directory was replaced";
      UseObjectStore("http://127.0.0.1:1");
      r = Switch(zone);
      const auto files = Snapshot(Stored(zone));
      auto held = [&](const std::map<std::string, std::string>& want) {
        for (const char* name : {"usemap.pgm", "map.pbstream", "map.yaml"}) {
          auto it = files.find(name);
          if (it == files.end() || it->second != want.at(name)) return false;
        }
        return true;
      };
      const bool old_whole = held(old_files), new_whole = held(shared_files);
      EXPECT_TRUE(old_whole || new_whole) << ::testing::PrintToString(files);
      EXPECT_TRUE(files.count("map.pgm")) << "map.yaml names map.pgm";
      if (old_whole) {
        EXPECT_EQ(files, old_files);
      }
      if (new_whole) {
        EXPECT_EQ(r.code, 0) << r.message;
      }
      if (c.copy) {
        EXPECT_EQ(r.code, 0) << r.message;
        EXPECT_EQ(Snapshot(Stored("shared")), shared_files);
        EXPECT_EQ(files.count("notes.txt") ? files.at("notes.txt") : "", "the zone's own");
      } else if (new_whole) {
        EXPECT_EQ(files.count("thumbnail.pgm") ? files.at("thumbnail.pgm") : "", "thumb");
      }
      ExpectNothingLeftBeside();
      if (!ended) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachInstall, MapSwitchEndedAtRename,
                         ::testing::Values(RenameCase{"Download", false, 1, 9}, RenameCase{"Download", false, 9, 17},
                                           RenameCase{"Download", false, 17, 0}, RenameCase{"Copy", true, 1, 9},
                                           RenameCase{"Copy", true, 9, 17}, RenameCase{"Copy", true, 17, 0}),
                         [](const auto& info) {
                           const RenameCase& c = info.param;
                           return std::string(c.name) + (c.to ? Sprintf("_Renames%dTo%d", c.from, c.to - 1)
                                                              : Sprintf("_FromRename%d", c.from));
                         });

// A painting that is refused leaves the new map's own image unpainted beside it, never the
// older version's painted one, and the new layout file.
TEST_F(MapSwitchVersions, RefusedPaintingOnACopyLeavesTheNewImageUnpainted) {
  auto nan = Layout(kLayout, 1, manage_task_map::erase, manage_task_map::virtualWall, "nan");
  SetPose(nan.mutable_start_point(), std::nan(""), 1);
  SetPose(nan.mutable_end_point(), 5, 1);
  Prepare(true, nan);
  Start();

  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  EXPECT_TRUE(proxy_->WaitForOutput("fusion edit layout err:invalid bs points"));
  auto files = TreeSnapshot(Stored(kZone));
  EXPECT_TRUE(files["map.pgm"] == unpainted_) << "map.pgm is not the new map's unpainted image";
  EXPECT_NE(files["editlayout.yaml"].find("name: nan\n"), std::string::npos) << files["editlayout.yaml"];
  files.erase("map.pgm");
  files.erase("editlayout.yaml");
  new_.erase("map.pgm");
  new_.erase("editlayout.yaml");
  EXPECT_EQ(files, new_);
}

TEST_F(MapSwitchBinary, CompartmentsCreateTheirDownloadTasks) {
  const std::string zone = "d1000000-0000-4000-8000-000000000001", info = "d1000000-0000-4000-8000-0000000000f1";
  const std::string controller = "d2000000-0000-4000-8000-000000000001";
  const std::string waiting = "d3000000-0000-4000-8000-000000000001", deleted = "d3000000-0000-4000-8000-000000000002",
                    known = "d3000000-0000-4000-8000-000000000003", fresh = "d3000000-0000-4000-8000-000000000004";
  const std::string known_track = "d4000000-0000-4000-8000-000000000003",
                    fresh_track = "d4000000-0000-4000-8000-000000000004";
  AddZone({.id = zone, .info = info});
  manage_task_map::ZoneData data;
  *data.mutable_id() = Pb(zone);
  ASSERT_TRUE(records_->store().Read(data, data).ok());
  *data.mutable_compartmentcontrollerid() = Pb(controller);
  Put(data);
  manage_task_map::CompartmentDataController ctl;
  *ctl.mutable_id() = Pb(controller);
  for (const auto& id : {waiting, deleted, known, fresh}) *ctl.mutable_compartmentmapids()->add_uuids() = Pb(id);
  Put(ctl);
  auto compartment = [&](const std::string& id, manage_task_map::MapPipelineStatus status, const std::string& track) {
    manage_task_map::CompartmentData c;
    *c.mutable_id() = Pb(id);
    c.set_pipelinestatus(status);
    c.set_compartmentpkgkey("pkg/" + id);
    c.set_compartmentpkgmd5("md5-" + id);
    if (!track.empty()) {
      *c.mutable_track_id() = Pb(track);
      manage_task_map::TrackData t;
      *t.mutable_id() = Pb(track);
      t.set_trackfileaddr("track/" + track);
      t.set_trackfilemd5("tmd5-" + track);
      Put(t);
    }
    return c;
  };
  Put(compartment(waiting, manage_task_map::MAP_PIPELINE_IN_PROGRESS, ""));
  auto soft = compartment(deleted, manage_task_map::MAP_PIPELINE_COMPELETE, "");
  soft.set_softdelete(true);
  Put(soft);
  Put(compartment(known, manage_task_map::MAP_PIPELINE_COMPELETE, known_track));
  Put(compartment(fresh, manage_task_map::MAP_PIPELINE_WAIT_MANUAL_CHECK, fresh_track));
  fs::create_directories(Stored("compartment"));
  WriteFile(Stored("compartment/" + known), "");
  transmission_->SetDefault("/map_transmission.MapTransmission/CreateDownloadTask",
                            Answer::Fail(grpc::StatusCode::UNKNOWN, "download task already exists"));
  transmission_->SetDefault("/map_transmission.MapTransmission/CreateTrackDownloadTask",
                            Answer::Reply(map_transmission::CreateTrackDownloadTaskResp()));
  PutObjects();
  Start();

  Outcome r = Switch(zone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(zone);
  EXPECT_TRUE(proxy_->WaitForOutput("compartment pipeline status not ready"));
  auto created = transmission_->Calls("/map_transmission.MapTransmission/CreateDownloadTask");
  ASSERT_EQ(created.size(), 1u);
  map_transmission::CreateDownloadTaskReq dl;
  ASSERT_TRUE(dl.ParseFromString(created[0].request));
  EXPECT_EQ(dl.map_id().uuid(), Pb(fresh).uuid());
  EXPECT_EQ(dl.trans_type(), map_transmission::COMPARTMENT_MAP);
  EXPECT_EQ(dl.download_key(), "pkg/" + fresh);
  EXPECT_EQ(dl.md5(), "md5-" + fresh);
  EXPECT_FALSE(dl.has_compartment_chassis_id());
  auto tracks = transmission_->Calls("/map_transmission.MapTransmission/CreateTrackDownloadTask");
  ASSERT_EQ(tracks.size(), 2u);
  const std::pair<std::string, std::string> expected[] = {{known, known_track}, {fresh, fresh_track}};
  for (size_t i = 0; i < 2; ++i) {
    map_transmission::CreateTrackDownloadTaskReq t;
    ASSERT_TRUE(t.ParseFromString(tracks[i].request));
    const auto& [comp, track] = expected[i];
    EXPECT_EQ(t.track_id().uuid(), Pb(track).uuid()) << i;
    EXPECT_EQ(t.download_key(), "track/" + track) << i;
    EXPECT_EQ(t.md5(), "tmd5-" + track) << i;
    EXPECT_EQ(t.compartment_map_id().uuid(), Pb(comp).uuid()) << i;
    EXPECT_FALSE(t.has_download_task_id()) << i;
    EXPECT_FALSE(t.has_chassis_map_id()) << i;
  }

  // The robot refusing the map fails the switch with its text (here through the local port).
  ASSERT_TRUE(
      robot_->Command("reply /do_task when cmd=2002 status=3 errmsg=text:map%20busy", Context().WithTimeout(10s)).ok());
  r = SwitchOverTcp(zone);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "center: map busy");
}

TEST_F(MapSwitchBinary, ConcurrentSwitchesOfOneZoneAndVersionsSharingTheirFiles) {
  const std::string zone = "e1000000-0000-4000-8000-000000000001", next = "e1000000-0000-4000-8000-000000000002";
  const std::string info = "e1000000-0000-4000-8000-0000000000f1";
  pbstream_ = std::string(30 << 20, 'q');  // keeps the download going while the second switch arrives
  AddZone({.id = zone, .info = info});
  PutObjects();
  Start();

  auto a = std::async(std::launch::async, [&] { return Switch(zone); });
  auto b = std::async(std::launch::async, [&] { return Switch(zone); });
  for (auto* f : {&a, &b}) {
    Outcome r = f->get();
    EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
  }
  EXPECT_TRUE(ReadAll(Stored(zone) + "/map.pbstream") == pbstream_);
  EXPECT_EQ(records_->server().Calls("/manage_task_map.OperateZoneServer/ReadZoneDataById").size(), 1u);
  ExpectRobotCommanded(zone);
  ExpectRobotCommanded(zone);

  // A later version of the zone shares its zone info, and so its files: copied, not downloaded.
  for (const char* k : {"inuse", "orig", "thumb", "pbstream", "yaml"})
    ASSERT_TRUE(s3_.Delete(std::string("m/") + k).ok());
  AddZone({.id = next, .info = info});
  Outcome r = Switch(next);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  EXPECT_TRUE(ReadAll(Stored(next) + "/map.pbstream") == pbstream_);
  EXPECT_EQ(ReadAll(Stored(next) + "/usemap.pgm"), usemap_);
  ExpectRobotCommanded(next);
}

// Every entry below a directory, links not followed: file contents, link targets, "/" for a
// directory.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    entries[rel] = e.is_symlink()        ? "-> " + fs::read_symlink(e.path()).string()
                   : e.is_regular_file() ? ReadAll(e.path())
                                         : "/";
  }
  return entries;
}

// A store with another zone's directory, a verified shared directory, and the zone to switch
// to: `source` (below the store) is where its records say its files are, `copy` whether that
// holds them already (else they are in the object store).
class MapSwitchStore : public MapSwitchBinary {
 protected:
  const std::string zone_ = "f1000000-0000-4000-8000-000000000001", info_ = "f1000000-0000-4000-8000-0000000000f1";
  const std::string other_ = "f1000000-0000-4000-8000-00000000000b";

  void Seed(const std::string& source, bool copy) {
    fs::create_directories(Stored(other_));
    for (const char* f : {"usemap.pgm", "map.pbstream", "map.yaml", "map.pgm", "editlayout.yaml", "notes.txt"}) {
      WriteFile(Stored(other_ + "/" + f), std::string("another zone's ") + f);
    }
    if (copy) {
      fs::create_directories(Stored(source));
      WriteFile(Stored(source + "/usemap.pgm"), usemap_);
      WriteFile(Stored(source + "/map.pbstream"), pbstream_);
      WriteFile(Stored(source + "/map.yaml"), "image: map.pgm\n");
    } else {
      PutObjects();
    }
    AddZone({.id = zone_, .info = info_, .source = std::string(kStore) + source});
  }

  // The switch fails with `error` and leaves every map directory of the store as it was.
  void ExpectRefused(const std::string& error) {
    const auto other = Tree(Stored(other_));
    Start();
    Outcome r = Switch(zone_);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.message.find(error), std::string::npos) << r.message << proxy_->Output();
    EXPECT_TRUE(Tree(Stored(other_)) == other) << "another zone's directory changed";
    EXPECT_FALSE(fs::exists(Stored("zone/" + zone_)));
    ExpectRobotIdle();
  }

  // The zone's directory is a link to `target` (relative to the store): never followed.
  void ExpectLinkRefused(const std::string& target, bool copy) {
    Seed(copy ? "shared" : zone_, copy);
    fs::create_directory_symlink(target, Stored(zone_));
    const auto store = Tree(Stored(""));
    ExpectRefused("is a link");
    EXPECT_EQ(fs::read_symlink(Stored(zone_)), target);
    EXPECT_TRUE(proxy_->WaitForOutput("is a link: not followed, left as it is"));
    // Only the records a switch saves before its install are new; nothing else changed.
    auto records = [](std::map<std::string, std::string> tree) {
      std::erase_if(tree, [](const auto& e) {
        return e.first.starts_with("zone_info") || e.first.starts_with("zone_verification");
      });
      return tree;
    };
    const auto now = records(Tree(Stored(""))), was = records(store);
    EXPECT_TRUE(now == was) << "the store's map directories changed";
  }
};

TEST_F(MapSwitchStore, ZoneDirectoryLinkedToAnotherZoneIsNotFollowedByADownload) { ExpectLinkRefused(other_, false); }
TEST_F(MapSwitchStore, ZoneDirectoryLinkedToAnotherZoneIsNotFollowedByACopy) { ExpectLinkRefused(other_, true); }
TEST_F(MapSwitchStore, ZoneDirectoryLinkedToTheStoreIsNotFollowedByADownload) { ExpectLinkRefused(".", false); }
TEST_F(MapSwitchStore, ZoneDirectoryLinkedToTheStoreIsNotFollowedByACopy) { ExpectLinkRefused(".", true); }

// A source inside another zone's directory, or with a hidden name, is refused: nothing is
// downloaded into it, nothing copied from it.
TEST_F(MapSwitchStore, SourceInsideAnotherZoneIsRefusedForADownload) {
  Seed(other_ + "/sub", false);
  ExpectRefused("lies inside the directory of another zone: refused");
  EXPECT_FALSE(fs::exists(Stored(zone_)));
}
TEST_F(MapSwitchStore, SourceInsideAnotherZoneIsRefusedForACopy) {
  Seed(other_ + "/sub", true);
  ExpectRefused("lies inside the directory of another zone: refused");
  EXPECT_FALSE(fs::exists(Stored(zone_)));
}
TEST_F(MapSwitchStore, HiddenSourceIsRefusedForADownload) {
  Seed("shared/.v1", false);
  ExpectRefused("has a hidden component: refused");
  EXPECT_FALSE(fs::exists(Stored("shared/.v1")));
  EXPECT_FALSE(fs::exists(Stored(zone_)));
}
TEST_F(MapSwitchStore, HiddenSourceIsRefusedForACopy) {
  Seed("shared/.v1", true);
  ExpectRefused("has a hidden component: refused");
  EXPECT_FALSE(fs::exists(Stored(zone_)));
}

// A zone's directory beside the old copy an earlier version of the store put aside, each of whose
// entries is a map file or has its twin in the directory: start-up keeps the directory and
// removes the copy; without a zone record the next switch installs the new map whole.
class MapSwitchPowerCut : public MapSwitchStore {
 protected:
  void Run(bool copy) {
    const std::string source = copy ? "shared" : zone_;
    Seed(source, copy);
    const std::map<std::string, std::string> old_files = {{"usemap.pgm", "old map"},
                                                          {"map.pbstream", "old stream"},
                                                          {"map.yaml", "image: map.pgm\n"},
                                                          {"map.pgm", "old painted"},
                                                          {"notes.txt", "the zone's own"}};
    // A map.pbstream its sum does not verify.
    const std::map<std::string, std::string> in_place = {{"usemap.pgm", usemap_},
                                                         {"map.pbstream", "another stream"},
                                                         {"map.yaml", "image: map.pgm\n"},
                                                         {"notes.txt", "the zone's own"}};
    // Qualified: MapSwitchStore::Seed hides it.
    testutil::Seed(Stored("." + zone_ + ".old"), old_files);
    testutil::Seed(Stored(zone_), in_place);
    // The switch saved the zone's verification before it installed.
    manage_task_map::ZoneVerification ver;
    *ver.mutable_id() = Pb(info_);
    ver.set_source_zone_file_path(copy ? std::string(kStore) + source : ZoneDirText(zone_));
    ver.set_usemap_pgm_md5(Md5(usemap_));
    ver.set_map_pbstream_md5(Md5(pbstream_));
    fs::create_directories(Stored("zone_verification"));
    WriteFile(Stored("zone_verification/" + info_), ver.SerializeAsString());
    Start();

    EXPECT_EQ(Snapshot(Stored(zone_)), in_place) << proxy_->Output();
    EXPECT_FALSE(fs::exists(Stored("." + zone_ + ".old")));
    Outcome r = Switch(zone_);
    ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
    EXPECT_TRUE(ReadAll(Stored(zone_ + "/map.pbstream")) == pbstream_);
    EXPECT_EQ(ReadAll(Stored(zone_ + "/usemap.pgm")), usemap_);
    ExpectRobotCommanded(zone_);
  }
};

TEST_F(MapSwitchPowerCut, DirectoryInPlaceIsKeptAtStartUpThenDownloadedWhole) { Run(false); }
TEST_F(MapSwitchPowerCut, DirectoryInPlaceIsKeptAtStartUpThenCopiedWhole) { Run(true); }

// Two zones copying from one verified source at the same moment both install: copies only read
// it. The source is large, so that the copies overlap.
TEST_F(MapSwitchStore, TwoZonesCopyFromOneSourceAtOnce) {
  pbstream_ = std::string(64 << 20, 'c');
  Seed("shared", true);
  const std::string second = "f1000000-0000-4000-8000-000000000002";
  AddZone({.id = second, .info = "f1000000-0000-4000-8000-0000000000f2", .source = std::string(kStore) + "shared"});
  Start();
  auto a = std::async(std::launch::async, [&] { return Switch(zone_); });
  auto b = std::async(std::launch::async, [&] { return Switch(second); });
  for (auto* f : {&a, &b}) {
    Outcome r = f->get();
    EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
  }
  for (const std::string& z : {zone_, second}) {
    EXPECT_TRUE(ReadAll(Stored(z + "/map.pbstream")) == pbstream_) << z;
  }
}

}  // namespace
}  // namespace tarn::testutil
