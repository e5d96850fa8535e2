// The service unit's sandbox. The shipped unit keeps every setting of it, and where systemd's
// analyzer is at hand it scores as exposed as it should; the shipped binary runs as that sandbox
// leaves it, read from the same unit: a start, the tunnel, the heartbeat, a map switch painting
// into zone directories other users own, and a restart each work, and nothing it does is refused.

#include <linux/capability.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

#include "cloud/robot_api_server.pb.h"
#include "map_switch_fixture.h"

// A namespace of its own: test files are compiled in batches.
namespace tarn::testutil::sandbox {
namespace {

// Values of the unit's [Service] settings, each line's in order, as systemd reads them: a line
// ending in a backslash goes on on the next, an empty assignment drops the values before it.
using Settings = std::map<std::string, std::vector<std::string>>;

Settings ReadService(const std::string& path) {
  Settings out;
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::string section, line;
  while (std::getline(in, line)) {
    while (!line.empty() && line.back() == '\\') {
      line.pop_back();
      std::string more;
      if (!std::getline(in, more)) break;
      line += " " + more;
    }
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#' || line[first] == ';') continue;
    if (line[first] == '[') {
      section = line.substr(first);
      continue;
    }
    const size_t eq = line.find('=');
    if (section != "[Service]" || eq == std::string::npos) continue;
    const std::string key = line.substr(first, line.find_last_not_of(" \t", eq - 1) + 1 - first);
    const size_t from = line.find_first_not_of(" \t", eq + 1);
    const std::string value = from == std::string::npos ? "" : line.substr(from);
    if (value.empty()) {
      out[key].clear();
    } else {
      out[key].push_back(value);
    }
  }
  return out;
}

// Every word of a setting's values.
std::vector<std::string> Words(const Settings& unit, const std::string& key) {
  std::vector<std::string> words;
  if (auto it = unit.find(key); it != unit.end()) {
    for (const auto& value : it->second) {
      std::stringstream in(value);
      for (std::string w; in >> w;) words.push_back(w);
    }
  }
  return words;
}

// A path of ReadWritePaths= as it names it: "-" (a missing one is no error) dropped.
std::string RwPath(const std::string& word) { return word.starts_with('-') ? word.substr(1) : word; }

// The capabilities' numbers, by systemd's names.
uint64_t CapabilityMask(const std::vector<std::string>& names) {
#define CAP(x) \
  { #x, x }
  static const std::map<std::string, int> kNumbers = {CAP(CAP_CHOWN),
                                                      CAP(CAP_DAC_OVERRIDE),
                                                      CAP(CAP_DAC_READ_SEARCH),
                                                      CAP(CAP_FOWNER),
                                                      CAP(CAP_FSETID),
                                                      CAP(CAP_KILL),
                                                      CAP(CAP_SETGID),
                                                      CAP(CAP_SETUID),
                                                      CAP(CAP_SETPCAP),
                                                      CAP(CAP_LINUX_IMMUTABLE),
                                                      CAP(CAP_NET_BIND_SERVICE),
                                                      CAP(CAP_NET_BROADCAST),
                                                      CAP(CAP_NET_ADMIN),
                                                      CAP(CAP_NET_RAW),
                                                      CAP(CAP_IPC_LOCK),
                                                      CAP(CAP_IPC_OWNER),
                                                      CAP(CAP_SYS_MODULE),
                                                      CAP(CAP_SYS_RAWIO),
                                                      CAP(CAP_SYS_CHROOT),
                                                      CAP(CAP_SYS_PTRACE),
                                                      CAP(CAP_SYS_PACCT),
                                                      CAP(CAP_SYS_ADMIN),
                                                      CAP(CAP_SYS_BOOT),
                                                      CAP(CAP_SYS_NICE),
                                                      CAP(CAP_SYS_RESOURCE),
                                                      CAP(CAP_SYS_TIME),
                                                      CAP(CAP_SYS_TTY_CONFIG),
                                                      CAP(CAP_MKNOD),
                                                      CAP(CAP_LEASE),
                                                      CAP(CAP_AUDIT_WRITE),
                                                      CAP(CAP_AUDIT_CONTROL),
                                                      CAP(CAP_SETFCAP),
                                                      CAP(CAP_MAC_OVERRIDE),
                                                      CAP(CAP_MAC_ADMIN),
                                                      CAP(CAP_SYSLOG),
                                                      CAP(CAP_WAKE_ALARM),
                                                      CAP(CAP_BLOCK_SUSPEND),
                                                      CAP(CAP_AUDIT_READ),
                                                      CAP(CAP_PERFMON),
                                                      CAP(CAP_BPF),
                                                      CAP(CAP_CHECKPOINT_RESTORE)};
#undef CAP
  uint64_t mask = 0;
  for (const auto& name : names) {
    auto it = kNumbers.find(name);
    EXPECT_NE(it, kNumbers.end()) << "unknown capability " << name;
    if (it != kNumbers.end()) mask |= uint64_t{1} << it->second;
  }
  return mask;
}

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return "cannot run " + command;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The settings of the sandbox, each as the unit must have it. A boolean is written "yes".
struct Setting {
  const char* key;
  std::vector<std::string> words;  // its words, all of them; empty: the setting must be absent
  const char* why;
};

TEST(ServiceUnit, KeepsEverySettingOfTheSandbox) {
  const Settings unit = ReadService(kServiceUnit);
  const std::vector<Setting> settings = {
      {"ProtectSystem", {"strict"}, "the file system read-only"},
      {"ReadWritePaths", {"-/opt/korvelin/data/resource"}, "the resource root alone writable, missing or not"},
      {"PrivateTmp", {"yes"}, "a /tmp of its own"},
      {"ProtectHome", {"yes"}, "no home directories"},
      {"NoNewPrivileges", {"yes"}, ""},
      {"RestrictSUIDSGID", {"yes"}, ""},
      {"RestrictRealtime", {"yes"}, ""},
      {"RestrictNamespaces", {"yes"}, ""},
      {"LockPersonality", {"yes"}, ""},
      {"ProtectKernelTunables", {"yes"}, ""},
      {"ProtectKernelModules", {"yes"}, ""},
      {"ProtectKernelLogs", {"yes"}, ""},
      {"ProtectControlGroups", {"yes"}, ""},
      {"SystemCallFilter", {"@system-service", "~@clock"}, "a service's usual calls, the clock's left out"},
      {"SystemCallArchitectures", {"native"}, ""},
      {"SystemCallErrorNumber", {"EPERM"}, "a refused call fails, logged, instead of killing the proxy"},
      {"RestrictAddressFamilies", {"AF_UNIX", "AF_INET", "AF_INET6", "AF_NETLINK"}, "journal, gRPC, DDS, netlink"},
      {"UMask", {"0022"}, "the robot's other programs read the records and map files"},
      {"ProtectClock", {}, "on older systemd it brings a device allow-list that closes every other device"},
      {"PrivateDevices", {}, "the hardware library's devices stay reachable"},
      {"DevicePolicy", {}, "the hardware library's devices stay reachable"},
      {"DeviceAllow", {}, "the hardware library's devices stay reachable"},
      {"User", {}, "it stays root"},
      {"DynamicUser", {}, "it stays root"},
  };
  for (const auto& s : settings) {
    std::vector<std::string> words = Words(unit, s.key);
    for (auto& w : words) {
      if (w == "true" || w == "on" || w == "1") w = "yes";
    }
    std::sort(words.begin(), words.end());
    std::vector<std::string> want = s.words;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(words, want) << s.key << ": " << s.why;
  }

  // A bounding set of its own, not an inverted one, without the clock's capabilities.
  const std::vector<std::string> caps = Words(unit, "CapabilityBoundingSet");
  EXPECT_FALSE(caps.empty()) << "no CapabilityBoundingSet=";
  for (const auto& c : caps) {
    EXPECT_FALSE(c.starts_with('~')) << "an inverted bounding set keeps every other capability";
    EXPECT_NE(c, "CAP_SYS_TIME");
    EXPECT_NE(c, "CAP_WAKE_ALARM");
  }
  CapabilityMask(caps);

  // On a fresh robot: every writable path is made before the start, with full privileges, or
  // the unit would start without it writable.
  const std::vector<std::string> pre =
      unit.count("ExecStartPre") ? unit.at("ExecStartPre") : std::vector<std::string>{};
  for (const auto& w : Words(unit, "ReadWritePaths")) {
    const std::string made = "+/bin/mkdir -p " + RwPath(w);
    EXPECT_TRUE(std::find(pre.begin(), pre.end(), made) != pre.end()) << "no ExecStartPre=" << made;
  }
}

TEST(ServiceUnit, ScoresAsAServiceWithLittleExposed) {
  if (Output("command -v systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string out = Output("systemd-analyze security --offline=true " + std::string(kServiceUnit));
  if (out.find("unrecognized option") != std::string::npos) GTEST_SKIP() << "no offline analysis: " << out;
  const std::string mark = "Overall exposure level for tarnwick.service: ";
  const size_t at = out.find(mark);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_LE(std::stod(out.substr(at + mark.size())), 3.5) << out;
}

constexpr char kHeartbeat[] = "/robot_api_server.RobotApiServer/HeartbeatStream";
constexpr uid_t kOtherUser = 4242;  // owns the resource root, the store and the zones

// The whole binary in the shipped unit's sandbox, with a robot API for its heartbeat.
class SandboxedProxy : public MapSwitchVersions {
 protected:
  void SetUp() override {
    MapSwitchVersions::SetUp();
    if (IsSkipped() || HasFailure()) return;
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
    const Settings unit = ReadService(kServiceUnit);
    ProxyProcess::Options::Sandbox box;
    for (const auto& w : Words(unit, "ReadWritePaths")) box.writable.push_back(RwPath(w));
    box.capabilities = Words(unit, "CapabilityBoundingSet");
    if (auto umask = Words(unit, "UMask"); !umask.empty()) box.umask = umask[0];
    // The last assignment of each wins, as systemd reads them.
    if (auto w = Words(unit, "ProtectSystem"); !w.empty()) box.protect_system = w.back();
    if (auto w = Words(unit, "PrivateTmp"); !w.empty()) box.private_tmp = w.back();
    if (auto w = Words(unit, "ProtectHome"); !w.empty()) box.protect_home = w.back();
    sandbox_ = box;
    api_ = peers::ScriptedServer::Start(&ca_);
    ASSERT_TRUE(api_);
    api_->SetStreamHandler(kHeartbeat, [](const std::string&) {
      robot_api_server::HeartbeatResponse reply;
      reply.mutable_server_timestamp()->set_seconds(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
      return peers::StreamStep{{reply.SerializeAsString()}, {}, false};
    });
    api_address_ = api_->address();
  }

  // Gives the resource root, and every directory and file below it, to another user, mode 0755
  // for the directories but the zone's, which gets `zone_mode`.
  void GiveAway(mode_t zone_mode = 0755) {
    ASSERT_EQ(::chown(res_.path().c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(res_.path().c_str(), 0755), 0);
    for (const auto& e : fs::recursive_directory_iterator(res_.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), kOtherUser, kOtherUser), 0) << e.path();
      if (e.is_directory()) {
        ASSERT_EQ(::chmod(e.path().c_str(), 0755), 0) << e.path();
      }
    }
    ASSERT_EQ(::chmod(Stored(kZone).c_str(), zone_mode), 0);
  }

  // The running proxy is in the sandbox: no new privileges, the unit's bounding set, only the
  // resource root and its private /tmp writable, and no home directory seen.
  void ExpectSandboxed() {
    const std::string status = ReadAll("/proc/" + std::to_string(proxy_->pid()) + "/status");
    EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;
    char bounding[32];
    std::snprintf(bounding, sizeof bounding, "CapBnd:\t%016llx\n",
                  static_cast<unsigned long long>(CapabilityMask(sandbox_->capabilities)));
    EXPECT_NE(status.find(bounding), std::string::npos) << status;
    struct Probe {
      std::string path;
      bool writable;
    };
    for (const auto& p : {Probe{"/opt/korvelin/data/resource/.probe", true}, Probe{"/tmp/.probe", true},
                          Probe{"/opt/korvelin/envs_config/.probe", false}, Probe{"/opt/.probe", false},
                          Probe{"/usr/.probe", false}, Probe{"/var/.probe", false}, Probe{"/etc/.probe", false}}) {
      const std::string at = proxy_->Root() + p.path;
      const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      const int err = errno;
      if (fd >= 0) {
        ::close(fd);
        ::unlink(at.c_str());
      }
      EXPECT_EQ(fd >= 0, p.writable) << p.path << ": " << std::strerror(err);
      if (!p.writable) {
        EXPECT_EQ(err, EROFS) << p.path << ": " << std::strerror(err);
      }
    }
    // Its /tmp is its own, and so are the home directories it sees: empty and read-only.
    for (const char* dir : {"/tmp", "/var/tmp", "/home", "/root", "/run/user"}) {
      struct stat host {
      }, seen{};
      if (::stat(dir, &host) != 0) continue;
      ASSERT_EQ(::stat((proxy_->Root() + dir).c_str(), &seen), 0) << dir;
      EXPECT_FALSE(host.st_dev == seen.st_dev && host.st_ino == seen.st_ino) << dir << " is the machine's";
      if (std::string_view(dir).ends_with("tmp")) continue;
      EXPECT_TRUE(fs::is_empty(proxy_->Root() + dir)) << dir;
      const std::string at = proxy_->Root() + dir + "/.probe";
      const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      const int err = errno;
      if (fd >= 0) {
        ::close(fd);
        ::unlink(at.c_str());
      }
      EXPECT_LT(fd, 0) << dir << " is writable";
      EXPECT_EQ(err, EROFS) << dir << ": " << std::strerror(err);
    }
  }

  // No line of a run's output says the sandbox refused something, in either letter case (errors
  // are logged as "mkdir X: permission denied").
  static void ExpectNothingRefused(const std::string& out) {
    std::string lower = out;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* refused : {"read-only file system", "operation not permitted", "permission denied"}) {
      EXPECT_EQ(lower.find(refused), std::string::npos) << refused << " in:\n" << out;
    }
  }

  // The heartbeat's stream opened `n` times in all, and its status file says connected.
  void ExpectHeartbeat(size_t opens) {
    ASSERT_TRUE(api_->WaitStreamOpens(kHeartbeat, opens, 60s)) << proxy_->Output();
    const std::string file = res_ / "device/heartbeat_status.json";
    bool connected = false;
    for (auto end = std::chrono::steady_clock::now() + 60s; !connected && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      connected = fs::exists(file) && ReadAll(file).find("\"is_connected\": true") != std::string::npos;
    }
    EXPECT_TRUE(connected) << (fs::exists(file) ? ReadAll(file) : "no " + file) << proxy_->Output();
  }

  // A switch to the zone: the robot is told, the zone holds the new version, recorded, with
  // nothing left beside it, and nothing was refused.
  void ExpectSwitched() {
    Outcome r = Switch(kZone);
    ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
    ExpectRobotCommanded(kZone);
    EXPECT_EQ(Held(), "new");
    EXPECT_TRUE(Recorded());
    ExpectNothingLeftBeside();
    ExpectNothingRefused(proxy_->Output());
  }

  std::unique_ptr<peers::ScriptedServer> api_;
};

TEST_F(SandboxedProxy, StartsSwitchesMapsAndRestartsInTheUnitsSandbox) {
  Prepare(false, Block());
  ExpectBlockPainted();
  GiveAway();
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectSandboxed();
  ExpectHeartbeat(1);

  // Downloaded, painted and put in place in the other user's zone directory, which stays theirs.
  ExpectSwitched();
  for (const std::string& dir : {res_.path(), res_ / "map", res_ / ("map/" + std::string(kZone))}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUser) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }

  // Restarted: the store is recovered, the zone switched to from its record, the heartbeat's file
  // written anew.
  proxy_->Kill();
  fs::remove(res_ / "device/heartbeat_status.json");
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectSandboxed();
  ExpectHeartbeat(2);
  ExpectSwitched();
}

// A zone directory with the sticky bit, as shared directories have: the map files another user
// wrote there are still moved aside and replaced.
TEST_F(SandboxedProxy, InstallsInAStickyZoneDirectoryOfAnotherUser) {
  Prepare(true, Block());
  ExpectBlockPainted();
  GiveAway(01777);
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectSwitched();
}

}  // namespace
}  // namespace tarn::testutil::sandbox
