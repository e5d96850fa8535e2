#pragma once

// The fixtures of the whole-binary map switch tests: the shipped binary switching maps through
// the tunnel, the zone's records from the stand-in record server over TLS, its files from
// s3rver, the robot on loopback DDS, and the map store a directory of the test bound over the
// resource root. Each test file gets its own copy.

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "binary_runner.h"
#include "cloud/operate_compartment.pb.h"
#include "cloud/operate_edit_layout.pb.h"
#include "cloud/operate_poi.pb.h"
#include "cloud/operate_seg.pb.h"
#include "cloud/operate_zone.pb.h"
#include "cloud/tarnwick.grpc.pb.h"
#include "cloud_peer.h"
#include "common/set_up.h"
#include "common/test_util.h"
#include "peers/robot/robot_peer_process.h"
#include "rcl/dds_test_env.h"
#include "record_server.h"
#include "robot/map_transmission.pb.h"
#include "robot/task_center.pb.h"
#include "s3rver.h"
#include "scripted_server.h"
#include "support/format.h"
#include "support/uuid.h"
#include "test_ca.h"

namespace tarn::testutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::Answer;

constexpr char kStore[] = "/opt/korvelin/data/resource/map/";
constexpr int64_t kW = 40, kH = 30;

inline utils::UUID Pb(const std::string& text) { return FromUUID(*UUID::Parse(text)); }
// The zone directory as the proxy spells it.
inline std::string ZoneDirText(const std::string& zone) { return std::string(kStore) + "/" + zone; }

// The unpainted map: grey levels below 255, so every painted pixel shows.
inline unsigned char Base(int64_t x, int64_t y) { return static_cast<unsigned char>((x * 7 + y * 3) % 200); }

// The same image as ASCII grey (P2); the painted one comes back as binary grey (P5).
inline std::string UsemapP2() {
  std::string out = "P2\n# plain\n40 30\n255\n";
  for (int64_t y = 0; y < kH; ++y) {
    for (int64_t x = 0; x < kW; ++x) out += std::to_string(Base(x, y)) + (x + 1 < kW ? " " : "\n");
  }
  return out;
}

// The unpainted map as the proxy writes it back, binary grey (P5).
inline std::string UnpaintedP5() {
  std::string out = "P5\n40 30\n255\n";
  for (int64_t y = 0; y < kH; ++y) {
    for (int64_t x = 0; x < kW; ++x) out.push_back(static_cast<char>(Base(x, y)));
  }
  return out;
}

inline manage_task_map::EditLayouts Layout(const std::string& id, int order, manage_task_map::EditLayoutType type,
                                           manage_task_map::EditLayoutDescType desc, const std::string& name) {
  manage_task_map::EditLayouts l;
  *l.mutable_id() = Pb(id);
  l.set_order(order);
  l.set_type(type);
  l.set_desc_type(desc);
  l.set_name(name);
  return l;
}
inline void AddPose(pose::Poses* poses, double x, double y) {
  auto* p = poses->add_poses();
  p->set_x(x);
  p->set_y(y);
}
inline void SetPose(pose::Pose* p, double x, double y) {
  p->set_x(x);
  p->set_y(y);
}

struct Outcome {
  int code = -1;
  std::string message;
};

class MapSwitchBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_NEEDS_MOUNT_NAMESPACES();
    TARNWICK_NEEDS_DATABASE();
    rcl::testutil::UseTestDomain();
    auto ca = peers::TestCa::Generate();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = *ca;
    peer_ = peers::CloudPeer::Start(ca_);
    ASSERT_TRUE(peer_);
    fs::create_directories(s3dir_ / "data");
    fs::create_directories(res_ / "map");
    fs::create_directories(envs_.path());
    ASSERT_TRUE(s3_.Start(s3dir_ / "data").ok());
    records_ = peers::RecordServer::Start(&ca_);
    ASSERT_TRUE(records_);
    transmission_ = peers::ScriptedServer::Start(nullptr);
    ASSERT_TRUE(transmission_);
    UseObjectStore(s3_.Endpoint());
    auto robot = RobotPeerProcess::Start(kRobotPeerPath);
    ASSERT_TRUE(robot.ok()) << robot.error().message();
    robot_ = std::move(*robot);
  }

  // The object store the proxy reads for its next download.
  void UseObjectStore(const std::string& endpoint) {
    WriteFile(envs_ / "object-store.json",
              R"({"AccessKey":"S3RVER","SecretKey":"S3RVER","Endpoint":")" + endpoint + "\"}");
  }

  // Starts the proxy, or restarts it: the one before ends first, so that only one binds the port.
  void Start(const std::map<std::string, std::string>& env = {}) {
    Launch(env);
    tunnel_ = peer_->AcceptTunnel(60s);
    ASSERT_TRUE(tunnel_) << proxy_->Output();
  }

  // The same start, without waiting for its tunnel: for a process that is to end before it dials.
  void Launch(const std::map<std::string, std::string>& env = {}) {
    if (proxy_) proxy_->Kill();
    port_ = reserved_port_.port();
    std::string client = "Server: {Address: '127.0.0.1:" + std::to_string(port_) + "', MapTransmissionAddr: '" +
                         transmission_->address() + "'}\n" + "Database: {User: '" + Env("TARNWICK_TEST_DB_USER") +
                         "', Password: '" + Env("TARNWICK_TEST_DB_PASSWORD") + "', Host: '" +
                         Env("TARNWICK_TEST_DB_HOST") + "', Name: '" + Env("TARNWICK_TEST_DB_NAME") + "'}\n";
    WriteFile(envs_ / "domain-name.yaml",
              "Tunnel: {Addr: {Url: '" + peer_->address() + "', IsSecure: false}}\n" + "GormServer: {Addr: {Url: '" +
                  records_->address() + "', IsSecure: true}}\n" +
                  (api_address_.empty() ? "" : "ApiServer: {Addr: {Url: '" + api_address_ + "', IsSecure: true}}\n"));
    ProxyProcess::Options opts;
    opts.args = {"-c", "/opt/test/client.yaml"};
    opts.files = {{"/opt/test/client.yaml", client}, {"/etc/ssl/certs/ca-certificates.crt", ca_.ca_cert}};
    opts.dirs = {{"/opt/korvelin/data/resource", res_.path()},
                 {"/opt/korvelin/envs_config", envs_.path()},
                 {"/opt/korvelin/sentinel", sentinel_.path()}};
    opts.dirs.insert(binds_.begin(), binds_.end());
    opts.overlays = overlays_;
    opts.no_proc = no_proc_;
    opts.sandbox = sandbox_;
    opts.env = {{"LD_LIBRARY_PATH", kHardwareStandinDir},
                {"TARNWICK_FAKE_HW_UUID", "0123456789abcdef0123456789ABCDEF"}};
    opts.env.insert(env.begin(), env.end());
    proxy_ = std::make_unique<ProxyProcess>(opts);
  }

  static tarnwick::SetCurMapReq Request(const std::string& zone) {
    tarnwick::SetCurMapReq req;
    req.mutable_mapinfo()->set_map_id(7);
    req.mutable_mapinfo()->set_map_id_str(zone);
    return req;
  }
  Outcome Switch(const std::string& zone) {
    const tarnwick::SetCurMapReq req = Request(zone);
    auto stream = tunnel_->NewStream(next_stream_++, "/tarnwick.RobotProxy/SetCurMap");
    if (!stream->SendMessage(req.SerializeAsString()) || !stream->HalfClose()) return {};
    auto close = stream->WaitClose(120s);
    if (!close) return {};
    return {close->status().code(), close->status().message()};
  }

  // The same switch through the local TCP port.
  Outcome SwitchOverTcp(const std::string& zone) {
    auto stub = tarnwick::RobotProxy::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    ctx.set_wait_for_ready(true);
    tarnwick::SetCurMapResp resp;
    grpc::Status status = stub->SetCurMap(&ctx, Request(zone), &resp);
    return {status.error_code(), status.error_message()};
  }

  // A zone with its zone info, verification and files: `source` is where the cloud says the
  // files are; the sums are those of the objects under `keys` unless `sums` says otherwise.
  struct Zone {
    std::string id, info;
    std::optional<std::string> source = std::nullopt;  // absent: the zone's own directory
    std::string prefix = "m/";
    std::vector<manage_task_map::EditLayouts> layouts = {};
    std::optional<std::pair<std::string, std::string>> sums = std::nullopt;  // usemap, pbstream
  };
  void AddZone(const Zone& z) {
    manage_task_map::ZoneData zone;
    *zone.mutable_id() = Pb(z.id);
    *zone.mutable_zonenativeid() = Pb(z.info);
    for (const auto& l : z.layouts) {
      *zone.mutable_editlayoutids()->add_uuids() = l.id();
      Put(manage_task_map::EditLayouts(l));
    }
    Put(zone);
    manage_task_map::ZoneInfo info;
    *info.mutable_id() = Pb(z.info);
    info.set_inuseaddr(z.prefix + "inuse");
    info.set_originaladdr(z.prefix + "orig");
    info.set_thumbnail(z.prefix + "thumb");
    info.set_pbstreamaddr(z.prefix + "pbstream");
    info.set_mapyamladdr(z.prefix + "yaml");
    Put(info);
    manage_task_map::ZoneVerification ver;
    *ver.mutable_id() = Pb(z.info);
    ver.set_source_zone_file_path(z.source.value_or(ZoneDirText(z.id)));
    ver.set_usemap_pgm_md5(z.sums ? z.sums->first : Md5(usemap_));
    ver.set_map_pbstream_md5(z.sums ? z.sums->second : Md5(pbstream_));
    Put(ver);
  }
  template <class T>
  void Put(T record) {
    grpc::Status stored = records_->store().Put(record);
    ASSERT_TRUE(stored.ok()) << stored.error_message();
  }
  void PutObjects(const std::string& prefix = "m/") {
    for (const auto& [k, v] : std::map<std::string, std::string>{{"inuse", "inuse"},
                                                                 {"orig", usemap_},
                                                                 {"thumb", "thumb"},
                                                                 {"pbstream", pbstream_},
                                                                 {"yaml", "image: x.pgm\r\nresolution: 0.05\r\n"}}) {
      ASSERT_TRUE(s3_.Put(prefix + k, v).ok());
    }
  }

  // The host side of a store path, or the running proxy's own view of it where `view_` says so.
  std::string Stored(const std::string& rel) const {
    return view_ ? proxy_->Root() + kStore + rel : res_ / ("map/" + rel);
  }
  // The robot's next map command, with the map it names.
  void ExpectRobotCommanded(const std::string& zone) {
    auto sent = robot_->WaitEvent("request /do_task ", Context().WithTimeout(20s));
    ASSERT_TRUE(sent.ok()) << proxy_->Output();
    task_center::SetDefaultMap map;
    map.set_map_id(7);
    map.set_map_id_str(zone);
    EXPECT_NE(sent->find(" model_id=102 cmd=2002 biz_data=" + Hex(map.SerializeAsString())), std::string::npos)
        << *sent;
  }
  void ExpectRobotIdle() { EXPECT_FALSE(robot_->WaitEvent("request /do_task", Context().WithTimeout(200ms)).ok()); }
  // No hidden entry of the store (but in a zone's own .git) and no half-written map file.
  void ExpectNothingLeftBeside() {
    for (const auto& e : fs::recursive_directory_iterator(Stored(""))) {
      const std::string name = e.path().filename();
      const bool ours = e.path().string().find("/.git") != std::string::npos;
      EXPECT_TRUE(ours || name[0] != '.') << "left behind: " << e.path();
      EXPECT_FALSE(name.ends_with("bak")) << "left behind: " << e.path();
    }
  }

  peers::TestCa ca_;
  std::unique_ptr<peers::CloudPeer> peer_;
  TempDir s3dir_, res_, envs_, sentinel_;
  peers::S3rver s3_;
  std::unique_ptr<peers::RecordServer> records_;
  std::unique_ptr<peers::ScriptedServer> transmission_;
  std::unique_ptr<RobotPeerProcess> robot_;
  std::unique_ptr<ProxyProcess> proxy_;
  std::map<std::string, std::string> binds_;  // more directories of the test, bound in the proxy's namespace
  std::map<std::string, ProxyProcess::Options::Overlay> overlays_;  // overlays mounted there after them
  bool no_proc_ = false;                                            // /proc unmounted there
  std::optional<ProxyProcess::Options::Sandbox> sandbox_;           // run as a service unit's sandbox leaves it
  std::string api_address_;                                         // the robot API (heartbeats), when the test has one
  bool view_ = false;  // the store is seen through the running proxy: it lies on mounts of its own
  std::shared_ptr<peers::PeerTunnel> tunnel_;
  std::atomic<int64_t> next_stream_{1};
  ReservedPort reserved_port_;  // held for the proxy, which binds it with SO_REUSEADDR
  int port_ = 0;
  std::string usemap_ = UsemapP2();
  std::string pbstream_ = std::string(50000, 'p');
};

// Makes `dir` holding `files`, by their paths inside it.
inline void Seed(const fs::path& dir, const std::map<std::string, std::string>& files) {
  fs::create_directories(dir);
  for (const auto& [name, content] : files) {
    fs::create_directories((dir / name).parent_path());
    WriteFile(dir / name, content);
  }
}

// Sets or clears flags of a file or directory (FS_IMMUTABLE_FL, FS_APPEND_FL); false where the
// file system keeps no such flag.
inline bool SetFlags(const std::string& path, int which, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | which : flags & ~which;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// Clears the flags of every file and directory below a directory on the way out, wherever the
// proxy left them.
struct ImmutableCleanup {
  std::string dir;
  ~ImmutableCleanup() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file() || it->is_directory()) SetFlags(it->path(), FS_IMMUTABLE_FL | FS_APPEND_FL, false);
    }
  }
};

// Every file under a directory by its path inside it; none when it is missing.
inline std::map<std::string, std::string> TreeSnapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files[it->path().lexically_relative(dir)] = ReadAll(it->path());
  }
  return files;
}

// A zone installed over an older version of itself, downloaded or copied from the cloud's
// directory, with the layouts to paint and other files of its own.
class MapSwitchVersions : public MapSwitchBinary {
 protected:
  static constexpr char kZone[] = "c4000000-0000-4000-8000-000000000001";
  static constexpr char kInfo[] = "c4000000-0000-4000-8000-0000000000f1";
  static constexpr char kLayout[] = "ab000002-0000-4000-8000-000000000002";

  // Puts `old_` in the zone's directory and the new map in "shared". `layout` is painted, unless
  // it is refused; without one the new image is the unpainted map. `copy`: from "shared", else
  // downloaded, which alone brings a thumbnail.
  void Prepare(bool copy, const std::optional<manage_task_map::EditLayouts>& layout = std::nullopt) {
    copy_ = copy;
    AddZone({.id = kZone,
             .info = kInfo,
             .source = copy ? std::optional(std::string(kStore) + "shared") : std::nullopt,
             .layouts = layout ? std::vector{*layout} : std::vector<manage_task_map::EditLayouts>{}});
    PutObjects();
    const std::map<std::string, std::string> shared = {
        {"usemap.pgm", usemap_}, {"map.pbstream", pbstream_}, {"map.yaml", "image: map.pgm\nresolution: 0.05\n"}};
    Seed(Stored(kZone), old_);
    Seed(Stored("shared"), shared);
    new_ = old_;
    for (const auto& [name, content] : shared) new_[name] = content;
    if (copy) {
      new_.erase("thumbnail.pgm");
    } else {
      new_["thumbnail.pgm"] = "thumb";
    }
    if (!layout) {
      new_["map.pgm"] = unpainted_;
      new_["editlayout.yaml"] = "editlayout: []\n";
    }
  }

  // The block of the fresh-install test, painted white over the unpainted grey, and its file.
  static manage_task_map::EditLayouts Block() {
    auto block = Layout(kLayout, 2, manage_task_map::erase, manage_task_map::block, "block");
    for (auto [x, y] : {std::pair{2, 3}, {8, 3}, {8, 7}, {2, 7}}) AddPose(block.mutable_rectangle(), x, y);
    return block;
  }
  void ExpectBlockPainted() {
    std::string image = "P5\n40 30\n255\n";
    for (int64_t y = 0; y < kH; ++y) {
      for (int64_t x = 0; x < kW; ++x) {
        image.push_back(static_cast<char>(x >= 2 && x < 8 && y >= 23 && y < 27 ? 255 : Base(x, y)));
      }
    }
    new_["map.pgm"] = image;
    const std::string origin = "      x: 0\n      y: 30\n      yaw: 0\n";
    std::string yaml = std::string("editlayout:\n  - id: ") + kLayout +
                       "\n    order: 2\n    type: erase\n    desctype: block\n    startpoint:\n" + origin +
                       "    endpoint:\n" + origin + "    rectangle:\n";
    for (auto [x, y] : {std::pair{2, 27}, {8, 27}, {8, 23}, {2, 23}}) {
      yaml += Sprintf("      - x: %d\n        y: %d\n        yaw: 0\n", x, y);
    }
    new_["editlayout.yaml"] = yaml + "    radius: 0\n    points: []\n    uuid: null\n    name: block\n";
  }

  // Which whole version the zone holds: "old", "new", "missing", or what it holds instead.
  std::string Held() {
    if (!fs::exists(Stored(kZone))) return "missing";
    const auto files = TreeSnapshot(Stored(kZone));
    if (files == old_) return "old";
    if (files == new_) return "new";
    std::string out = "neither version:";
    for (const auto& [name, content] : files) {
      out += " " + name +
             (old_.count(name) && old_.at(name) == content   ? "(old)"
              : new_.count(name) && new_.at(name) == content ? "(new)"
                                                             : "(other)");
    }
    return out;
  }
  bool Recorded() { return fs::exists(Stored(std::string("zone/") + kZone)); }

  // A switch with the object store gone answers which version the zone holds; a copy needs none.
  void ExpectSwitchAnswersWhatIsHeld() {
    UseObjectStore("http://127.0.0.1:1");
    Outcome r = Switch(kZone);
    EXPECT_EQ(Held(), r.code == 0 ? "new" : "old") << r.code << " " << r.message;
    EXPECT_EQ(Recorded(), r.code == 0);
    if (copy_) {
      EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
    }
  }

  bool copy_ = false;
  // The zone's older version, and what it holds once the new one is installed.
  std::map<std::string, std::string> old_ = {
      {"usemap.pgm", "old map"},        {"map.pbstream", "old stream"},     {"map.yaml", "image: map.pgm\nold: 1\n"},
      {"map.pgm", "old painted"},       {"editlayout.yaml", "old layouts"}, {"notes.txt", "the zone's own"},
      {"sub/inner.txt", "kept inside"}, {".git/HEAD", "ref: main\n"}};
  std::map<std::string, std::string> new_;
  std::string unpainted_ = UnpaintedP5();  // the new map.pgm where no layout is painted
};

}  // namespace
}  // namespace tarn::testutil
