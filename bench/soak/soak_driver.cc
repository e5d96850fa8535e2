// The proxy's cost per streamed record and its resident memory through a burst of the
// largest streamed records, as built beside glibc's own allocator behaviour.
//
//   soak_driver [--rounds N] [--settle S] [--stream S] [--slow S] [--stall S] [--idle S]
//
// Starts the cloud peer (the tunnel's far side) and two stand-in robots, then, --rounds times,
// the proxy binary as built and with glibc's defaults (TARNWICK_BENCH_GLIBC_MALLOC set), in
// turn and in a private mount namespace, as the whole-binary tests do (root;
// TARNWICK_TEST_DB_* name the database). Each proxy goes through:
//   idle     it settles for --settle seconds: its resident size is the idle figure;
//   streams  one robot publishes a 4000x4000 map, then the other a 1M-point cloud, at 10 Hz
//            while a client of the TCP port reads as fast as it can: from the first record for --stream seconds, and on
//            until a record came after the first (a loaded machine may take longer for one map), records a second, the
//            proxy's CPU per received MB and its minor faults a record; then the queue is drained (see below) and the
//            topic released;
//   burst    both robots publish, two commands at 10 Hz in flight each, while the client reads
//            one record a second for --slow seconds, then nothing for --stall seconds; from here
//            on small calls go through the tunnel, 16 in flight;
//   release  the stream ends, a second stream drains the queue until it holds none of the topics'
//            records (a marker published after them came through, see DrainQueue), or for
//            kDrainWait at most, printing what was left; then both topics are released;
//   after    --idle seconds without records (the calls go on): the last resident size is the
//            after-burst figure, and the worst call since the release the quiet-phase latency,
//            which takes in the hand-back of the burst's heap.
// Prints each run's figures with why each of the proxy's tunnels ended, then the medians of both side by side, the
// ratio of each round, and whether the after-burst figure as built stayed <= max(2 x idle, idle + 60 MB) in every
// round; exits 1 when it did not. A run that cannot go on ends the rounds: the summary then takes the rounds both
// variants completed, and says why it stopped; exits 2 (1 when a bound was exceeded).

#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "cloud/tarnwick.grpc.pb.h"
#include "cloud_peer.h"
#include "common/test_util.h"
#include "peers/robot/robot_peer_process.h"
#include "rcl/loopback.h"
#include "support/error.h"
#include "test_ca.h"

namespace tarn::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kMapSide = 4000;
constexpr int kCloudPoints = 1000000;
// Records of one publish command, 100 ms apart. Many: the robot parses a command's record (tens
// of MB of text) once for all of them. A command still under way when its phase ends is given up
// on, and the robot ends it before its next record.
constexpr int kRecordsPerCommand = 50;
const std::string kPublishEvery = " count=" + std::to_string(kRecordsPerCommand) + " every=100";
// Publish commands in flight per robot: one in a stream at full speed; two in the burst, so that
// the robot parses the next command's record while it publishes the other's.
constexpr int kStreamInFlight = 1;
constexpr int kBurstInFlight = 2;

// A drain's marker: a record of the same topic, far smaller than any other record of it.
constexpr int kMarkerSide = 4;
constexpr int kMarkerPoints = 1;
constexpr size_t kMarkerMaxBytes = 64 << 10;

// How long a robot may take for its publisher to match the proxy's subscription: a healthy one
// takes well under a second, even beside two busy processes a core.
constexpr auto kSubscribersWait = 1min;

// How long the next record of a stream may take: beside two busy processes a core, one map came
// after more than a minute (the robot parses and publishes it, the proxy encodes it). Only a fault
// takes this long.
constexpr auto kRecordWait = 10min;

// How long a drain may take, from its start: the records left in the queue are converted already,
// so sending them and a marker's way through robot and proxy take no longer than one record may.
constexpr auto kDrainWait = kRecordWait;

using testutil::Env;
using testutil::ReservedPort;

// A field of /proc/<pid>/status in bytes (VmRSS: the resident size; RssAnon: its part that
// is no file's pages), 0 when it cannot be read.
uint64_t Status(pid_t pid, const std::string& field = "VmRSS") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}
uint64_t Rss(pid_t pid) { return Status(pid); }

double Mb(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

const char kDigits[] = "0123456789abcdef";

void AppendHex(std::string& out, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
}

// A square floor of `side` cells at 0.05 m: mostly free and unknown, some walls, cell by cell
// random so that the image does not compress to nothing. `repeat` gives count and interval.
std::string MapCommand(int side, const std::string& repeat) {
  std::mt19937 rng(1);
  std::string cells;
  cells.reserve(size_t(side) * side);
  for (int i = 0; i < side * side; ++i) {
    const unsigned r = rng() % 10;
    cells.push_back(static_cast<char>(r < 5 ? 0 : r < 9 ? -1 : 100));
  }
  std::string cmd = "publish /cropped_map nav_msgs/msg/OccupancyGrid" + repeat +
                    " info.resolution=0.05 info.width=" + std::to_string(side) +
                    " info.height=" + std::to_string(side) + " info.origin.orientation.w=1 data=hex:";
  AppendHex(cmd, cells.data(), cells.size());
  return cmd;
}

// `points` points of x, y, z FLOAT32 within 100 m of the origin.
std::string CloudCommand(int points, const std::string& repeat) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> coord(-100, 100);
  std::string data;
  data.reserve(size_t(points) * 12);
  for (int i = 0; i < points * 3; ++i) {
    const float v = coord(rng);
    data.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  std::string cmd = "publish /slam/mapping/laser_map sensor_msgs/msg/PointCloud2" + repeat +
                    " height=1 width=" + std::to_string(points) +
                    " point_step=12 row_step=" + std::to_string(points * 12) + " fields.size=3";
  const char* names[] = {"x", "y", "z"};
  for (int f = 0; f < 3; ++f) {
    const std::string k = " fields." + std::to_string(f) + ".";
    cmd += k + "name=text:" + names[f] + k + "offset=" + std::to_string(4 * f) + k + "datatype=7" + k + "count=1";
  }
  cmd += " data=hex:";
  AppendHex(cmd, data.data(), data.size());
  return cmd;
}

// The proxy binary in a private mount namespace: /opt is a fresh tmpfs holding its
// configuration, and the CA bundle is the cloud peer's CA. The pid is the proxy's own (unshare and sh exec it).
class Proxy {
 public:
  Proxy(const std::string& cloud_address, const std::string& ca_cert, int port) {
    dir_ = fs::temp_directory_path() / ("tarnwick-soak-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "client.yaml") << "Server: {Address: '127.0.0.1:" << port << "'}\n"
                                        << "Database: {User: '" << Env("TARNWICK_TEST_DB_USER") << "', Password: '"
                                        << Env("TARNWICK_TEST_DB_PASSWORD") << "', Host: '"
                                        << Env("TARNWICK_TEST_DB_HOST") << "', Name: '" << Env("TARNWICK_TEST_DB_NAME")
                                        << "'}\n";
    std::ofstream(dir_ / "envs.yaml") << "Tunnel: {Addr: {Url: '" << cloud_address << "', IsSecure: false}}\n";
    std::ofstream(dir_ / "ca.crt") << ca_cert;  // the cloud peer's CA, the only one trusted
    const std::string d = dir_.string();
    const std::string script = "set -e; mount -t tmpfs tmpfs /opt; mkdir -p /opt/soak /opt/korvelin/envs_config; cp '" +
                               d + "/client.yaml' /opt/soak/; cp '" + d +
                               "/envs.yaml' /opt/korvelin/envs_config/domain-name.yaml; mount --bind '" + d +
                               "/ca.crt' /etc/ssl/certs/ca-certificates.crt; cd '" + d + "'; exec '" +
                               testutil::kTarnwickBinary + "' -c /opt/soak/client.yaml";
    const std::string log = d + "/proxy.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      FILE* f = std::fopen(log.c_str(), "w");
      if (f) {
        ::dup2(fileno(f), 1);
        ::dup2(fileno(f), 2);
      }
      ::setenv("LD_LIBRARY_PATH", testutil::kHardwareStandinDir, 1);
      ::setenv("TARNWICK_FAKE_HW_UUID", "0123456789abcdef0123456789ABCDEF", 1);
      ::execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script.c_str(),
              nullptr);
      ::_exit(127);
    }
  }
  ~Proxy() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    fs::remove_all(dir_);
  }
  pid_t pid() const { return pid_; }
  bool Running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Log() const {
    std::ifstream in(dir_ / "proxy.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// The proxy's resident size every 100 ms: the largest seen and the latest.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  uint64_t peak() const { return peak_; }
  uint64_t latest() const { return latest_; }

 private:
  void Run() {
    while (!stop_) {
      const uint64_t rss = Rss(pid_);
      latest_ = rss;
      if (rss > peak_) peak_ = rss;
      std::this_thread::sleep_for(100ms);
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0}, latest_{0};
  std::thread thread_;
};

bool Require(tarnwick::RobotProxy::Stub& stub, tarnwick::TopicName topic) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  ctx.set_wait_for_ready(true);
  tarnwick::RequireTopicReq req;
  req.set_topicname(topic);
  tarnwick::RequireTopicResp resp;
  return stub.RequireTopic(&ctx, req, &resp).ok();
}

bool Release(tarnwick::RobotProxy::Stub& stub, tarnwick::TopicName topic) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  tarnwick::ReleaseTopicReq req;
  req.set_topicname(topic);
  tarnwick::ReleaseTopicResp resp;
  return stub.ReleaseTopic(&ctx, req, &resp).ok();
}

// A topic data stream read on a thread of its own: one record per `pause` while `reading`.
class StreamReader {
 public:
  StreamReader(tarnwick::RobotProxy::Stub& stub, std::chrono::milliseconds pause) : pause_(pause) {
    stream_ = stub.TopicData(&ctx_);
    stream_->Write(tarnwick::TopicDataReq());
    thread_ = std::thread([this] {
      tarnwick::TopicDataResp resp;
      while (true) {
        while (!reading_ && !ended_) std::this_thread::sleep_for(10ms);
        if (ended_) break;
        if (!stream_->Read(&resp)) {
          closed_ = !ended_;
          break;
        }
        const int which = resp.topicname() == tarnwick::cropped_map ? 0 : 1;
        const size_t size = resp.ByteSizeLong();
        if (size <= kMarkerMaxBytes) {
          ++markers_[which];
          continue;
        }
        ++(which == 0 ? maps_ : clouds_);
        bytes_ += size;
        std::this_thread::sleep_for(pause_);
      }
    });
  }
  ~StreamReader() { End(); }
  void Stall() { reading_ = false; }
  void End() {
    if (thread_.joinable()) {
      ended_ = true;
      ctx_.TryCancel();
      thread_.join();
      stream_->Finish();
    }
  }
  // Records read, markers apart.
  int maps() const { return maps_; }
  int clouds() const { return clouds_; }
  int records() const { return maps_ + clouds_; }
  uint64_t bytes() const { return bytes_; }
  // Markers read of robot `which`'s topic.
  int markers(int which) const { return markers_[which]; }
  // The stream ended before End, as when the proxy went.
  bool closed() const { return closed_; }

 private:
  std::chrono::milliseconds pause_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<tarnwick::TopicDataReq, tarnwick::TopicDataResp>> stream_;
  std::atomic<bool> reading_{true}, ended_{false}, closed_{false};
  std::atomic<int> maps_{0}, clouds_{0};
  std::atomic<int> markers_[2] = {};
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

// The proxy's CPU time (user + system) and minor page faults so far, from /proc/<pid>/stat.
struct Usage {
  double cpu_s = 0;
  uint64_t faults = 0;
};
Usage ProcUsage(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(line.substr(close + 2));  // from field 3, the state
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  if (f.size() < 13) return {};
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(std::stod(f[11]) + std::stod(f[12])) / tick, std::stoull(f[7])};  // utime, stime; minflt
}

// The two allocator behaviours compared: the proxy as built, and glibc's own defaults (the
// proxy leaves the allocator alone when the bench sets TARNWICK_BENCH_GLIBC_MALLOC).
enum class Variant { AsBuilt, GlibcDefaults };
const char* Name(Variant v) { return v == Variant::AsBuilt ? "as built" : "glibc"; }

// One stream at full speed: what the proxy delivered and what it cost.
struct Stream {
  double first_s = 0;        // from the stream's start to its first record
  double rate = 0;           // records a second
  double mb_per_s = 0;       // received MB a second
  double cpu_ms_per_mb = 0;  // the proxy's CPU per received MB
  double faults = 0;         // the proxy's minor page faults per record
  std::string drain;         // how the queue was drained after it (DrainQueue)
};

struct Figures {
  Stream map, cloud;
  uint64_t idle = 0, peak = 0, after = 0, bound = 0;
  double call_burst_ms = 0, call_quiet_ms = 0;  // the worst call through the tunnel
};

struct Opts {
  int settle, stream, slow, stall, idle;
};

// Everything that outlives one proxy: the cloud peer, the stand-in robots and their commands.
struct Bench {
  std::unique_ptr<peers::CloudPeer> cloud;
  std::string ca_cert;
  std::vector<std::unique_ptr<testutil::RobotPeerProcess>> robots;
  std::string commands[2];
  std::string markers[2];  // one small record of the same topic
};

// Publishes commands[i] on robots[i] over and over, `in_flight` commands at a time on each, until
// the object goes, which gives up on the commands under way: the robots end them before their
// next record, so that none publishes into the next phase.
class Publishers {
 public:
  Publishers(Bench& bench, std::initializer_list<int> which, int in_flight) {
    for (int i : which) {
      for (int k = 0; k < in_flight; ++k) {
        threads_.emplace_back([this, &bench, i] {
          // A command's records take kRecordWait each at most; only a fault takes longer.
          while (!phase_.Done()) {
            (void)bench.robots[i]->Command(bench.commands[i], phase_.WithTimeout(kRecordsPerCommand * kRecordWait));
          }
        });
      }
    }
  }
  ~Publishers() {
    phase_.Cancel();
    for (auto& t : threads_) t.join();
  }

 private:
  const Context phase_ = Context().WithCancel();
  std::vector<std::thread> threads_;
};

// Small calls through the tunnel, kCallers in flight, each thread pausing kCallPause between
// its calls, until the object goes: the worst latency of each phase (a thread stalled by the
// allocator stalls every call it answers).
class Callers {
 public:
  static constexpr int kCallers = 16;
  static constexpr auto kCallPause = 10ms;
  enum Phase { kBurst, kQuiet, kPhases };

  // The proxy opens a new tunnel when its tunnel ends: the callers follow it through `cloud`.
  Callers(peers::CloudPeer& cloud, std::shared_ptr<peers::PeerTunnel> tunnel) : cloud_(cloud), tunnel_(tunnel) {
    // No handler takes it: gRPC answers it, so the call shares no lock of the proxy's with the
    // topic calls, only the tunnel, the servers and the heap.
    const std::string request;
    for (int i = 0; i < kCallers; ++i) {
      threads_.emplace_back([this, request] {
        while (on_) {
          std::shared_ptr<peers::PeerTunnel> tunnel = Current();
          if (!tunnel) return;
          const Phase phase = phase_;
          const auto start = Clock::now();
          auto stream = tunnel->StartCall(next_id_++, "/tarnwick.RobotProxy/GetVersion", request);
          auto close = stream->WaitClose(30s);
          const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
          if (!close && tunnel->WaitDone(0ms)) {
            Renew(tunnel);  // the tunnel ended under the call: not the call's latency
            continue;
          }
          if (!close || close->status().code() != grpc::StatusCode::UNIMPLEMENTED) {
            std::lock_guard lock(failure_mu_);
            if (failed_++ == 0) {
              first_failure_ = close ? close->status().message() + " (" + std::to_string(close->status().code()) + ")"
                                     : std::string("no close");
            }
          }
          ++calls_[phase];
          int64_t worst = worst_us_[phase];
          while (took > worst && !worst_us_[phase].compare_exchange_weak(worst, took)) {
          }
          if (took > worst) worst_at_[phase] = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
          if (took > 100000) ++slow_[phase];
          std::this_thread::sleep_for(kCallPause);
        }
      });
    }
  }
  ~Callers() {
    on_ = false;
    for (auto& t : threads_) t.join();
  }
  // Tunnels that ended under the calls, and the first check the cloud's side saw fail in one.
  int tunnels_ended() const {
    std::lock_guard lock(tunnel_mu_);
    return tunnels_ended_;
  }
  std::string first_violation() const {
    std::lock_guard lock(tunnel_mu_);
    return first_violation_;
  }
  void Enter(Phase p) { phase_ = p; }
  double worst_ms(Phase p) const { return static_cast<double>(worst_us_[p]) / 1000; }
  int calls(Phase p) const { return calls_[p]; }
  int failed() const { return failed_; }
  int slow(Phase p) const { return slow_[p]; }  // calls over 100 ms
  // When the worst call of the phase ended, as HH:MM:SS UTC.
  std::string worst_at(Phase p) const {
    const std::time_t t = worst_at_[p];
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", std::gmtime(&t));
    return buf;
  }
  // What the first failed call ended with.
  std::string first_failure() const {
    std::lock_guard lock(failure_mu_);
    return first_failure_;
  }

 private:
  std::shared_ptr<peers::PeerTunnel> Current() {
    std::lock_guard lock(tunnel_mu_);
    return tunnel_;
  }
  // The proxy's next tunnel in place of `ended`, once: the other callers wait for it.
  void Renew(const std::shared_ptr<peers::PeerTunnel>& ended) {
    std::lock_guard lock(tunnel_mu_);
    if (tunnel_ != ended) return;
    ++tunnels_ended_;
    if (auto v = ended->violations(); !v.empty() && first_violation_.empty()) first_violation_ = v.front();
    tunnel_ = on_ ? cloud_.AcceptTunnel(60s) : nullptr;
  }

  peers::CloudPeer& cloud_;
  mutable std::mutex tunnel_mu_;
  std::shared_ptr<peers::PeerTunnel> tunnel_;  // null once no new one came
  int tunnels_ended_ = 0;
  std::string first_violation_;
  std::atomic<bool> on_{true};
  std::atomic<Phase> phase_{kBurst};
  std::atomic<int64_t> next_id_{1};
  std::atomic<int64_t> worst_us_[kPhases] = {};
  std::atomic<int> calls_[kPhases] = {}, slow_[kPhases] = {}, failed_{0};
  std::atomic<std::time_t> worst_at_[kPhases] = {};
  mutable std::mutex failure_mu_;
  std::string first_failure_;
  std::vector<std::thread> threads_;
};

bool Subscribed(Bench& bench, tarnwick::RobotProxy::Stub& stub, int which) {
  static const tarnwick::TopicName kTopics[] = {tarnwick::cropped_map, tarnwick::laser_map};
  static const char* kWaits[] = {"wait-subscribers /cropped_map nav_msgs/msg/OccupancyGrid 1",
                                 "wait-subscribers /slam/mapping/laser_map sensor_msgs/msg/PointCloud2 1"};
  return Require(stub, kTopics[which]) &&
         bench.robots[which]->Command(kWaits[which], Context().WithTimeout(kSubscribersWait)).ok();
}

// Waits until `reader` has read more than `records`; false when none came within kRecordWait.
bool RecordAfter(const StreamReader& reader, int records) {
  const auto give_up = Clock::now() + kRecordWait;
  while (reader.records() <= records) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// How a drain ended: when, and what was left in the queue, if anything.
struct Drained {
  int records = 0;  // read in the drain, markers apart
  double seconds = 0;
  std::string left;  // empty: none of the topics' records was left
};

std::string Describe(const Drained& d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f s", d.seconds);
  return d.left.empty() ? std::string("queue empty after ") + buf
                        : std::string("queue NOT drained, gave up after ") + buf + ": " + d.left;
}

// Reads the queue through `reader` until it holds no record of robots `which`' topics, once
// their publish commands were given up on. The proxy tells no queue depth, and counting records
// published against records read cannot tell it either: the proxy passes one record of a topic in
// 500 ms and drops what a stopped subscription held. So each robot publishes a marker, once its
// commands given up on have ended (the last record may still be going out), then again each
// second until one is read, since one within 500 ms of a record is dropped: a topic's records
// reach the stream in order, so its marker read means none published before it is left. Gives up
// after kDrainWait, or when the stream or a robot fails; `left` then says which topics' records
// may still be queued and why.
Drained DrainQueue(Bench& bench, const StreamReader& reader, std::initializer_list<int> which) {
  static const char* kWhat[] = {"maps", "clouds"};
  const auto start = Clock::now();
  const Context bound = Context().WithTimeout(kDrainWait);
  const int records0 = reader.records();
  std::map<int, int> before;  // markers read already, by robot
  for (int i : which) before[i] = reader.markers(i);
  std::string failed;
  for (int i : which) {
    if (Error err = bench.robots[i]->WaitGivenUp(bound); !err.ok() && failed.empty()) {
      failed = "the robot did not end its publishing: " + err.message();
    }
  }
  std::map<int, Clock::time_point> next;  // the next marker, by robot whose marker is not read yet
  for (int i : which) next[i] = start;
  while (failed.empty()) {
    std::erase_if(next, [&](const auto& n) { return reader.markers(n.first) > before[n.first]; });
    if (next.empty()) break;
    if (reader.closed()) {
      failed = "the stream ended";
    } else if (bound.Done()) {
      failed = "no marker came through";
    }
    for (auto& [i, at] : next) {
      if (!failed.empty() || Clock::now() < at) continue;
      if (Error err = bench.robots[i]->Command(bench.markers[i], bound); !err.ok()) {
        failed = "the robot did not publish a marker: " + err.message();
      }
      at = Clock::now() + 1s;
    }
    std::this_thread::sleep_for(10ms);
  }
  Drained out{reader.records() - records0, std::chrono::duration<double>(Clock::now() - start).count(), ""};
  for (int i : which) {
    if (reader.markers(i) == before[i]) out.left += std::string(out.left.empty() ? "" : " and ") + kWhat[i];
  }
  if (!out.left.empty()) out.left += " may be left (" + failed + ")";
  return out;
}

// Robot `which` publishes at full speed while a client reads as fast as it can. Measured from the
// first record read for `seconds`, and on until a record came after the first.
Result<Stream> FullSpeed(Bench& bench, tarnwick::RobotProxy::Stub& stub, pid_t pid, int which, int seconds) {
  const std::string name = which == 0 ? "map" : "cloud";
  if (!Subscribed(bench, stub, which)) return Error("the proxy did not subscribe the " + name + " topic");
  const std::string wait = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRecordWait).count());
  Result<Stream> out = Error("no " + name + " record came within " + wait + " s of the stream's start");
  StreamReader reader(stub, 0ms);
  {
    Publishers publishers(bench, {which}, kStreamInFlight);
    const auto begun = Clock::now();
    if (RecordAfter(reader, 0)) {
      const int records0 = reader.records();
      const uint64_t bytes0 = reader.bytes();
      const Usage usage0 = ProcUsage(pid);
      const auto start = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      if (RecordAfter(reader, records0)) {
        const Usage usage1 = ProcUsage(pid);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const int records = reader.records() - records0;
        const double mb = Mb(reader.bytes() - bytes0);
        out = Stream{std::chrono::duration<double>(start - begun).count(),
                     records / elapsed,
                     mb / elapsed,
                     1000 * (usage1.cpu_s - usage0.cpu_s) / mb,
                     static_cast<double>(usage1.faults - usage0.faults) / records,
                     ""};
      } else {
        out = Error("no " + name + " record came within " + wait + " s after the first");
      }
    }
  }
  // Its records still queued are read before the release, as after the burst, so that the next
  // phase starts on an empty queue.
  if (out.ok()) {
    const Drained drained = DrainQueue(bench, reader, {which});
    out->drain = std::to_string(drained.records) + " drained, " + Describe(drained);
  }
  reader.End();
  const tarnwick::TopicName topic = which == 0 ? tarnwick::cropped_map : tarnwick::laser_map;
  if (!Release(stub, topic)) return Error("the proxy did not release the " + name + " topic");
  return out;
}

// Why each of the proxy's tunnels ended, from its log: the proxy logs each tunnel it opens
// ("Connected") and the error each one ended with ("TunnelServer error: ..."); a tunnel that
// ended without one was ended cleanly by the cloud. The last tunnel is still open.
std::map<std::string, int> TunnelEnds(const std::string& log) {
  std::map<std::string, int> reasons;
  int opened = 0, with_error = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" Connected ") != std::string::npos) ++opened;
    const size_t at = line.find("TunnelServer error: ");
    if (at == std::string::npos) continue;
    ++with_error;
    const auto has = [&](const char* text) { return line.find(text, at) != std::string::npos; };
    if (has("keepalive watchdog")) {
      ++reasons["keep-alive answer later than 5 s"];
    } else if (has("Too many pings")) {
      ++reasons["the cloud refused the keep-alive pings (too many pings)"];
    } else if (has("code = InvalidArgument") || has("unmarshal") || has("window") || has("stream ID")) {
      ++reasons["stream or flow-control error"];
    } else {
      ++reasons[line.substr(at + 20, 80)];
    }
  }
  if (opened - 1 > with_error) reasons["the cloud ended it cleanly"] += opened - 1 - with_error;
  return reasons;
}

// One proxy through the whole soak: idle, each stream at full speed, the burst, and after.
Result<Figures> SoakOnce(Bench& bench, Variant variant, const Opts& opts) {
  if (variant == Variant::GlibcDefaults) {
    ::setenv("TARNWICK_BENCH_GLIBC_MALLOC", "1", 1);
  } else {
    ::unsetenv("TARNWICK_BENCH_GLIBC_MALLOC");
  }
  const ReservedPort reserved;  // held for the proxy, which binds it with SO_REUSEADDR
  const int port = reserved.port();
  Proxy proxy(bench.cloud->address(), bench.ca_cert, port);
  auto tunnel = bench.cloud->AcceptTunnel(60s);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto stub = tarnwick::RobotProxy::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  if (!tunnel || !Require(*stub, tarnwick::scan_pose) || !Release(*stub, tarnwick::scan_pose)) {
    std::fprintf(stderr, "the proxy did not come up; its output:\n%s\n", proxy.Log().c_str());
    return Error("the proxy did not come up");
  }
  std::printf("[%s] proxy pid %d serving on 127.0.0.1:%d, tunnel open\n", Name(variant), proxy.pid(), port);

  std::this_thread::sleep_for(std::chrono::seconds(opts.settle));
  Figures fig;
  fig.idle = Rss(proxy.pid());
  std::printf("[%s] idle:        %8.1f MB (anonymous %.1f MB)\n", Name(variant), Mb(fig.idle),
              Mb(Status(proxy.pid(), "RssAnon")));
  std::fflush(stdout);

  Sampler sampler(proxy.pid());
  for (int which : {0, 1}) {
    auto stream = FullSpeed(bench, *stub, proxy.pid(), which, opts.stream);
    if (!stream.ok()) {
      std::fprintf(stderr, "%s; the proxy's output:\n%s\n", stream.error().message().c_str(), proxy.Log().c_str());
      return stream.error();
    }
    (which == 0 ? fig.map : fig.cloud) = *stream;
    std::printf(
        "[%s] %s stream: %6.2f records/s, %6.1f MB/s, %6.1f ms CPU/MB, %8.0f faults/record; first after %.1f s; %s\n",
        Name(variant), which == 0 ? "map  " : "cloud", stream->rate, stream->mb_per_s, stream->cpu_ms_per_mb,
        stream->faults, stream->first_s, stream->drain.c_str());
    std::fflush(stdout);
  }

  if (!Subscribed(bench, *stub, 0) || !Subscribed(bench, *stub, 1)) {
    return Error("the proxy did not subscribe the map topics for the burst");
  }
  Callers callers(*bench.cloud, tunnel);
  auto reader = std::make_unique<StreamReader>(*stub, 1000ms);
  {
    Publishers publishers(bench, {0, 1}, kBurstInFlight);
    std::this_thread::sleep_for(std::chrono::seconds(opts.slow));
    reader->Stall();
    std::this_thread::sleep_for(std::chrono::seconds(opts.stall));
  }
  reader->End();
  std::printf("[%s] burst:       %d maps and %d clouds read slowly, then a stall\n", Name(variant), reader->maps(),
              reader->clouds());

  // The drain comes before the release, which drops the topics' records still queued; its
  // calls count in the burst, so that no record flows in the quiet phase.
  StreamReader drain(*stub, 0ms);
  const Drained drained = DrainQueue(bench, drain, {0, 1});
  drain.End();
  bool released = Release(*stub, tarnwick::cropped_map) && Release(*stub, tarnwick::laser_map);
  callers.Enter(Callers::kQuiet);
  std::printf("[%s] released:    %s; %d maps and %d clouds drained from the queue before, %s; %.1f MB\n", Name(variant),
              released ? "both topics" : "FAILED", drain.maps(), drain.clouds(), Describe(drained).c_str(),
              Mb(Rss(proxy.pid())));
  std::fflush(stdout);

  std::this_thread::sleep_for(std::chrono::seconds(opts.idle));
  fig.after = Rss(proxy.pid());
  if (!proxy.Running()) {
    std::fprintf(stderr, "the proxy ended; its output:\n%s\n", proxy.Log().c_str());
    return Error("the proxy ended");
  }
  fig.peak = sampler.peak();
  fig.call_burst_ms = callers.worst_ms(Callers::kBurst);
  fig.call_quiet_ms = callers.worst_ms(Callers::kQuiet);
  std::printf("[%s] tunnel calls: worst %.1f ms of %d in the burst, %.1f ms of %d after it; %d failed\n", Name(variant),
              fig.call_burst_ms, callers.calls(Callers::kBurst), fig.call_quiet_ms, callers.calls(Callers::kQuiet),
              callers.failed());
  std::printf("[%s] tunnel calls over 100 ms: %d in the burst, %d after it; the worst ended at %s and %s UTC\n",
              Name(variant), callers.slow(Callers::kBurst), callers.slow(Callers::kQuiet),
              callers.worst_at(Callers::kBurst).c_str(), callers.worst_at(Callers::kQuiet).c_str());
  std::istringstream log(proxy.Log());
  for (std::string line; std::getline(log, line);) {
    if (line.find("handed") != std::string::npos) std::printf("[%s] %s\n", Name(variant), line.c_str());
  }
  const auto ends = TunnelEnds(proxy.Log());
  if (ends.empty()) std::printf("[%s] tunnels that ended: none\n", Name(variant));
  for (const auto& [reason, count] : ends) {
    std::printf("[%s] tunnels that ended, %s: %d\n", Name(variant), reason.c_str(), count);
  }
  if (callers.tunnels_ended() > 0) {
    std::printf("[%s] tunnels that ended under the calls: %d; first check that failed: %s\n", Name(variant),
                callers.tunnels_ended(),
                callers.first_violation().empty() ? "none" : callers.first_violation().c_str());
  }
  if (callers.failed() > 0) std::printf("[%s] first failed call: %s\n", Name(variant), callers.first_failure().c_str());
  fig.bound = std::max(2 * fig.idle, fig.idle + (uint64_t{60} << 20));
  std::printf("[%s] peak:        %8.1f MB\n", Name(variant), Mb(fig.peak));
  std::printf("[%s] after burst: %8.1f MB (anonymous %.1f MB), %d s after release; bound %.1f MB: %s\n", Name(variant),
              Mb(fig.after), Mb(Status(proxy.pid(), "RssAnon")), opts.idle, Mb(fig.bound),
              fig.after <= fig.bound ? "within" : "EXCEEDED");
  std::fflush(stdout);
  return fig;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One line of the summary: each variant's median, and the as-built one as a ratio of glibc's.
double Row(const char* what, const std::map<Variant, std::vector<Figures>>& runs, double (*get)(const Figures&)) {
  double med[2];
  for (Variant v : {Variant::AsBuilt, Variant::GlibcDefaults}) {
    std::vector<double> xs;
    for (const Figures& f : runs.at(v)) xs.push_back(get(f));
    med[static_cast<int>(v)] = Median(xs);
  }
  const double ratio = med[1] != 0 ? med[0] / med[1] : 0.0;
  std::printf("  %-28s %12.2f %12.2f %9.2fx\n", what, med[0], med[1], ratio);
  return ratio;
}

// The as-built figure of each round over glibc's of the same round: the spread of the ratio.
void Spread(const char* what, const std::map<Variant, std::vector<Figures>>& runs, double (*get)(const Figures&)) {
  std::printf("  %-28s", what);
  const auto& built = runs.at(Variant::AsBuilt);
  const auto& glibc = runs.at(Variant::GlibcDefaults);
  for (size_t i = 0; i < built.size() && i < glibc.size(); ++i) {
    const double g = get(glibc[i]);
    std::printf(" %6.2fx", g != 0 ? get(built[i]) / g : 0.0);
  }
  std::printf("\n");
}

int Run(int argc, char** argv) {
  std::map<std::string, int> args = {{"--rounds", 2}, {"--settle", 10}, {"--stream", 20},
                                     {"--slow", 20},  {"--stall", 15},  {"--idle", 30}};
  for (int i = 1; i < argc; i += 2) {
    if (args.count(argv[i]) == 0 || i + 1 >= argc) {
      std::fprintf(stderr,
                   "usage: soak_driver [--rounds N] [--settle S] [--stream S] [--slow S] [--stall S] [--idle S]\n");
      return 2;
    }
    args[argv[i]] = std::atoi(argv[i + 1]);
  }
  const Opts opts{args["--settle"], args["--stream"], args["--slow"], args["--stall"], args["--idle"]};
  if (Env("TARNWICK_TEST_DB_HOST").empty()) {
    std::fprintf(stderr, "TARNWICK_TEST_DB_* name no database (bench/soak/run.sh starts one)\n");
    return 2;
  }
  auto lease = rcl::DomainLease::Acquire();
  if (!lease.ok()) {
    std::fprintf(stderr, "%s\n", lease.error().message().c_str());
    return 2;
  }
  rcl::UseLoopbackDds(lease->id());

  auto ca = peers::TestCa::Generate();
  if (!ca.ok()) return 2;
  Bench bench;
  bench.cloud = peers::CloudPeer::Start(*ca);
  bench.ca_cert = ca->ca_cert;
  for (const char* node : {"soak_map_robot", "soak_cloud_robot"}) {
    auto robot = testutil::RobotPeerProcess::Start(testutil::kRobotPeerPath, {"--node", node});
    if (!robot.ok()) {
      std::fprintf(stderr, "%s\n", robot.error().message().c_str());
      return 2;
    }
    bench.robots.push_back(std::move(*robot));
  }
  bench.commands[0] = MapCommand(kMapSide, kPublishEvery);
  bench.commands[1] = CloudCommand(kCloudPoints, kPublishEvery);
  bench.markers[0] = MapCommand(kMarkerSide, "");
  bench.markers[1] = CloudCommand(kMarkerPoints, "");

  // Interleaved, the order turned each round, so that a machine getting busier or quieter
  // weighs on both alike.
  std::map<Variant, std::vector<Figures>> runs{{Variant::AsBuilt, {}}, {Variant::GlibcDefaults, {}}};
  bool within = true;
  std::string stopped;  // why a run could not go on
  for (int round = 0; round < args["--rounds"] && stopped.empty(); ++round) {
    const Variant order[2] = {round % 2 ? Variant::GlibcDefaults : Variant::AsBuilt,
                              round % 2 ? Variant::AsBuilt : Variant::GlibcDefaults};
    for (Variant v : order) {
      std::printf("round %d, %s\n", round + 1, Name(v));
      std::fflush(stdout);
      auto fig = SoakOnce(bench, v, opts);
      if (!fig.ok()) {
        stopped = "round " + std::to_string(round + 1) + ", " + Name(v) + ": " + fig.error().message();
        break;
      }
      if (v == Variant::AsBuilt) within = within && fig->after <= fig->bound;
      runs[v].push_back(*fig);
    }
  }
  // The rounds both variants completed; every as-built run counts for the bound.
  const size_t rounds = std::min(runs[Variant::AsBuilt].size(), runs[Variant::GlibcDefaults].size());
  for (auto& [v, figures] : runs) figures.resize(rounds);
  if (rounds == 0) {
    std::printf("\nno round completed; stopped at %s\n", stopped.c_str());
    return within ? 2 : 1;
  }

  std::printf("\nmedians of %zu interleaved rounds      as built        glibc     ratio\n", rounds);
  Row("map stream, records/s", runs, [](const Figures& f) { return f.map.rate; });
  Row("cloud stream, records/s", runs, [](const Figures& f) { return f.cloud.rate; });
  Row("map stream, MB/s", runs, [](const Figures& f) { return f.map.mb_per_s; });
  Row("cloud stream, MB/s", runs, [](const Figures& f) { return f.cloud.mb_per_s; });
  Row("map stream, ms CPU/MB", runs, [](const Figures& f) { return f.map.cpu_ms_per_mb; });
  Row("cloud stream, ms CPU/MB", runs, [](const Figures& f) { return f.cloud.cpu_ms_per_mb; });
  Row("map stream, faults/record", runs, [](const Figures& f) { return f.map.faults; });
  Row("cloud stream, faults/record", runs, [](const Figures& f) { return f.cloud.faults; });
  Row("idle, MB", runs, [](const Figures& f) { return Mb(f.idle); });
  Row("peak, MB", runs, [](const Figures& f) { return Mb(f.peak); });
  Row("after burst, MB", runs, [](const Figures& f) { return Mb(f.after); });
  Row("worst tunnel call, burst, ms", runs, [](const Figures& f) { return f.call_burst_ms; });
  Row("worst tunnel call, quiet, ms", runs, [](const Figures& f) { return f.call_quiet_ms; });
  std::printf("\nas built / glibc, round by round\n");
  Spread("map stream, MB/s", runs, [](const Figures& f) { return f.map.mb_per_s; });
  Spread("cloud stream, MB/s", runs, [](const Figures& f) { return f.cloud.mb_per_s; });
  Spread("map stream, ms CPU/MB", runs, [](const Figures& f) { return f.map.cpu_ms_per_mb; });
  Spread("cloud stream, ms CPU/MB", runs, [](const Figures& f) { return f.cloud.cpu_ms_per_mb; });
  Spread("worst tunnel call, quiet", runs, [](const Figures& f) { return f.call_quiet_ms; });
  std::printf("after burst as built, every round: %s max(2 x idle, idle + 60 MB)\n", within ? "within" : "EXCEEDED");
  if (!stopped.empty()) {
    std::printf("stopped after %zu of %d rounds; %s\n", rounds, args["--rounds"], stopped.c_str());
    return within ? 2 : 1;
  }
  return within ? 0 : 1;
}

}  // namespace
}  // namespace tarn::soak

int main(int argc, char** argv) { return tarn::soak::Run(argc, argv); }
