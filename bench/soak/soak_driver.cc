// The proxy's resident memory through a burst of the largest streamed records.
//
//   soak_driver [--settle S] [--slow S] [--stall S] [--idle S]
//
// Starts the cloud peer (the tunnel's far side), two stand-in robots and the proxy binary in a
// private mount namespace, as the whole-binary tests do (root; TARNWICK_TEST_DB_* name the
// database). Then:
//   idle     the proxy settles for --settle seconds: its resident size is the idle figure;
//   burst    one robot publishes a 4000x4000 map and the other a 1M-point cloud at 10 Hz while
//            a client of the TCP port reads the topic stream one record a second for --slow
//            seconds, then reads nothing for --stall seconds;
//   release  the stream ends, both topics are released, a second stream drains the queue;
//   after    --idle seconds without load: the last resident size is the after-burst figure.
// Prints idle, peak and after-burst VmRSS and whether after-burst <= max(2 x idle, idle + 60 MB);
// exits 1 when it is not.

#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "cloud/tarnwick.grpc.pb.h"
#include "cloud_peer.h"
#include "peers/robot/robot_peer_process.h"
#include "rcl/loopback.h"
#include "test_ca.h"
#include "test_util.h"

namespace tarn::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kMapSide = 4000;
constexpr int kCloudPoints = 1000000;

using testutil::Env;
using testutil::FreePort;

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

// A 200 m square floor at 0.05 m: mostly free and unknown, some walls, cell by cell random so
// that the image does not compress to nothing.
std::string MapCommand() {
  std::mt19937 rng(1);
  std::string cells;
  cells.reserve(size_t{kMapSide} * kMapSide);
  for (int i = 0; i < kMapSide * kMapSide; ++i) {
    const unsigned r = rng() % 10;
    cells.push_back(static_cast<char>(r < 5 ? 0 : r < 9 ? -1 : 100));
  }
  std::string cmd =
      "publish /cropped_map nav_msgs/msg/OccupancyGrid count=50 every=100 info.resolution=0.05 info.width=" +
      std::to_string(kMapSide) + " info.height=" + std::to_string(kMapSide) + " info.origin.orientation.w=1 data=hex:";
  AppendHex(cmd, cells.data(), cells.size());
  return cmd;
}

// x, y, z FLOAT32 within 100 m of the origin.
std::string CloudCommand() {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> coord(-100, 100);
  std::string data;
  data.reserve(size_t{kCloudPoints} * 12);
  for (int i = 0; i < kCloudPoints * 3; ++i) {
    const float v = coord(rng);
    data.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  std::string cmd = "publish /slam/mapping/laser_map sensor_msgs/msg/PointCloud2 count=50 every=100 height=1 width=" +
                    std::to_string(kCloudPoints) + " point_step=12 row_step=" + std::to_string(kCloudPoints * 12) +
                    " fields.size=3";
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
        if (ended_ || !stream_->Read(&resp)) break;
        ++(resp.topicname() == tarnwick::cropped_map ? maps_ : clouds_);
        last_ = Clock::now().time_since_epoch().count();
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
  int maps() const { return maps_; }
  int clouds() const { return clouds_; }
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_)); }

 private:
  std::chrono::milliseconds pause_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<tarnwick::TopicDataReq, tarnwick::TopicDataResp>> stream_;
  std::atomic<bool> reading_{true}, ended_{false};
  std::atomic<int> maps_{0}, clouds_{0};
  std::atomic<Clock::rep> last_{Clock::now().time_since_epoch().count()};
  std::thread thread_;
};

int Run(int argc, char** argv) {
  std::map<std::string, int> opts = {{"--settle", 10}, {"--slow", 20}, {"--stall", 15}, {"--idle", 30}};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (opts.count(argv[i]) == 0) {
      std::fprintf(stderr, "usage: soak_driver [--settle S] [--slow S] [--stall S] [--idle S]\n");
      return 2;
    }
    opts[argv[i]] = std::atoi(argv[i + 1]);
  }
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
  auto cloud = peers::CloudPeer::Start(*ca);
  std::vector<std::unique_ptr<testutil::RobotPeerProcess>> robots;
  for (const char* node : {"soak_map_robot", "soak_cloud_robot"}) {
    auto robot = testutil::RobotPeerProcess::Start(testutil::kRobotPeerPath, {"--node", node});
    if (!robot.ok()) {
      std::fprintf(stderr, "%s\n", robot.error().message().c_str());
      return 2;
    }
    robots.push_back(std::move(*robot));
  }
  const int port = FreePort();
  Proxy proxy(cloud->address(), ca->ca_cert, port);
  auto tunnel = cloud->AcceptTunnel(60s);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto stub = tarnwick::RobotProxy::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  if (!tunnel || !Require(*stub, tarnwick::scan_pose) || !Release(*stub, tarnwick::scan_pose)) {
    std::fprintf(stderr, "the proxy did not come up; its output:\n%s\n", proxy.Log().c_str());
    return 2;
  }
  std::printf("proxy pid %d serving on 127.0.0.1:%d, tunnel open\n", proxy.pid(), port);

  std::this_thread::sleep_for(std::chrono::seconds(opts.at("--settle")));
  const uint64_t idle = Rss(proxy.pid());
  std::printf("idle:        %8.1f MB (anonymous %.1f MB)\n", Mb(idle), Mb(Status(proxy.pid(), "RssAnon")));
  std::fflush(stdout);

  const std::string commands[] = {MapCommand(), CloudCommand()};
  Sampler sampler(proxy.pid());
  if (!Require(*stub, tarnwick::cropped_map) || !Require(*stub, tarnwick::laser_map)) return 2;
  const Context ctx = Context().WithTimeout(30s);
  if (!robots[0]->Command("wait-subscribers /cropped_map nav_msgs/msg/OccupancyGrid 1", ctx).ok() ||
      !robots[1]->Command("wait-subscribers /slam/mapping/laser_map sensor_msgs/msg/PointCloud2 1", ctx).ok()) {
    std::fprintf(stderr, "the proxy did not subscribe the map topics\n");
    return 2;
  }
  auto reader = std::make_unique<StreamReader>(*stub, 1000ms);
  std::atomic<bool> publishing{true};
  std::vector<std::thread> publishers;
  for (int i = 0; i < 2; ++i) {
    publishers.emplace_back([&, i] {
      while (publishing) (void)robots[i]->Command(commands[i], Context().WithTimeout(60s));
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(opts.at("--slow")));
  reader->Stall();
  std::this_thread::sleep_for(std::chrono::seconds(opts.at("--stall")));
  const uint64_t burst_peak = sampler.peak();
  publishing = false;
  for (auto& t : publishers) t.join();
  reader->End();
  std::printf("burst:       %d maps and %d clouds read slowly, then a stall\n", reader->maps(), reader->clouds());

  bool released = Release(*stub, tarnwick::cropped_map) && Release(*stub, tarnwick::laser_map);
  StreamReader drain(*stub, 0ms);
  while (Clock::now() - drain.last() < 3s) std::this_thread::sleep_for(100ms);
  drain.End();
  std::printf("released:    %s; %d maps and %d clouds drained from the queue; %.1f MB\n",
              released ? "both topics" : "FAILED", drain.maps(), drain.clouds(), Mb(Rss(proxy.pid())));
  std::fflush(stdout);

  std::this_thread::sleep_for(std::chrono::seconds(opts.at("--idle")));
  const uint64_t after = Rss(proxy.pid());
  if (!proxy.Running()) {
    std::fprintf(stderr, "the proxy ended; its output:\n%s\n", proxy.Log().c_str());
    return 2;
  }
  const uint64_t bound = std::max(2 * idle, idle + (uint64_t{60} << 20));
  const bool ok = after <= bound;
  std::printf("peak:        %8.1f MB\n", Mb(std::max(burst_peak, sampler.peak())));
  std::printf("after burst: %8.1f MB (anonymous %.1f MB), %d s after release\n", Mb(after),
              Mb(Status(proxy.pid(), "RssAnon")), opts.at("--idle"));
  std::printf("bound:       %8.1f MB = max(2 x idle, idle + 60 MB): %s\n", Mb(bound), ok ? "within" : "EXCEEDED");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tarn::soak

int main(int argc, char** argv) { return tarn::soak::Run(argc, argv); }
