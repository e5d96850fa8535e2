// The built binary serving RobotProxy through the reverse tunnel and on its TCP port, against
// the cloud stand-in over TLS on loopback.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "binary_runner.h"
#include "build_paths.h"
#include "cloud/tarnwick.grpc.pb.h"
#include "cloud_peer.h"
#include "common/set_up.h"
#include "common/test_util.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "support/fd.h"
#include "support/mutex.h"
#include "test_ca.h"

namespace tarn::testutil {
namespace {

using peers::CloudPeer;
using peers::PeerTunnel;

const char* kRobotUuid = "0123456789abcdef0123456789ABCDEF";
const char* kRobotId = "01234567-89ab-cdef-0123-456789abcdef";

// A TCP port bound on loopback, held open while the object lives.
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  void Release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HeldPort() { Release(); }
};

class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_NEEDS_MOUNT_NAMESPACES();
    TARNWICK_NEEDS_DATABASE();
    auto ca = peers::TestCa::Generate();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = *ca;
    peer_ = CloudPeer::Start(ca_);
    ASSERT_TRUE(peer_);
  }

  // Starts the binary; its local server listens on `tcp_host`:`tcp_port`. `extra` adds files at
  // fixed paths and may name the cloud otherwise than by its address.
  std::unique_ptr<ProxyProcess> StartProxy(int tcp_port, const std::string& tcp_host = "127.0.0.1",
                                           const std::map<std::string, std::string>& extra = {},
                                           const std::string& cloud_url = "") {
    std::string client = "Server: {Address: '" + tcp_host + ":" + std::to_string(tcp_port) + "'}\n" +
                         "Database: {User: '" + Env("TARNWICK_TEST_DB_USER") + "', Password: '" +
                         Env("TARNWICK_TEST_DB_PASSWORD") + "', Host: '" + Env("TARNWICK_TEST_DB_HOST") + "', Name: '" +
                         Env("TARNWICK_TEST_DB_NAME") + "'}\n";
    std::string envs =
        "Tunnel: {Addr: {Url: '" + (cloud_url.empty() ? peer_->address() : cloud_url) + "', IsSecure: false}}\n";
    ProxyProcess::Options opts;
    opts.args = {"-c", "/opt/test/client.yaml"};
    opts.files = {{"/opt/test/client.yaml", client},
                  {"/opt/korvelin/envs_config/domain-name.yaml", envs},
                  {"/etc/ssl/certs/ca-certificates.crt", ca_.ca_cert}};
    opts.files.insert(extra.begin(), extra.end());
    opts.env = {{"LD_LIBRARY_PATH", kHardwareStandinDir}, {"TARNWICK_FAKE_HW_UUID", kRobotUuid}};
    return std::make_unique<ProxyProcess>(opts);
  }

  peers::TestCa ca_;
  std::unique_ptr<CloudPeer> peer_;
};

// One unary call through the tunnel: the close frame's status.
grpctunnel::v1::CloseStream TunnelCall(PeerTunnel& tunnel, int64_t id, const std::string& method,
                                       const std::string& request, std::string* response = nullptr) {
  auto stream = tunnel.NewStream(id, method);
  EXPECT_TRUE(stream->SendMessage(request));
  EXPECT_TRUE(stream->HalfClose());
  if (response) {
    auto msg = stream->WaitMessage();
    if (msg) *response = *msg;
  }
  auto close = stream->WaitClose();
  EXPECT_TRUE(close.has_value());
  return close.value_or(grpctunnel::v1::CloseStream());
}

TEST_F(Serving, AnnouncesItselfAndAnswersThroughTunnelAndTcp) {
  HeldPort port;
  port.Release();
  auto proxy = StartProxy(port.port);
  auto tunnel = peer_->AcceptTunnel(std::chrono::seconds(60));
  ASSERT_TRUE(tunnel) << proxy->Output();
  EXPECT_EQ(tunnel->Metadata("hostname"), kRobotId);
  EXPECT_EQ(tunnel->Metadata("services"), R"({"tarnwick.RobotProxy":"20260512100000"})");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(tunnel->Metadata("robotname"), host);
  EXPECT_EQ(tunnel->Metadata("grpctunnel-negotiate"), "on");
  ASSERT_TRUE(proxy->WaitForOutput("[INFO] " + peer_->address() + " Connected"));
  EXPECT_TRUE(proxy->WaitForOutput("[INFO] Serving"));

  // A method left to the default server.
  auto version = TunnelCall(*tunnel, 1, "/tarnwick.RobotProxy/GetVersion", "");
  EXPECT_EQ(version.status().code(), 12);
  EXPECT_EQ(version.status().message(), "method GetVersion not implemented");

  // CancelTask answers an empty reply.
  tarnwick::CancelTaskReq cancel;
  cancel.set_id("task-1");
  std::string reply = "unset";
  auto cancelled = TunnelCall(*tunnel, 3, "/tarnwick.RobotProxy/CancelTask", cancel.SerializeAsString(), &reply);
  EXPECT_EQ(cancelled.status().code(), 0);
  EXPECT_EQ(reply, "");

  // Reflection v1 lists the service.
  grpc::reflection::v1::ServerReflectionRequest list;
  list.set_list_services("*");
  auto stream = tunnel->NewStream(5, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo");
  ASSERT_TRUE(stream->SendMessage(list.SerializeAsString()));
  auto answer = stream->WaitMessage();
  ASSERT_TRUE(answer);
  grpc::reflection::v1::ServerReflectionResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(*answer));
  std::vector<std::string> names;
  for (const auto& s : parsed.list_services_response().service()) names.push_back(s.name());
  EXPECT_NE(std::find(names.begin(), names.end(), "tarnwick.RobotProxy"), names.end());
  stream->HalfClose();
  EXPECT_EQ(stream->WaitClose()->status().code(), 0);

  // The same service over TCP.
  ASSERT_TRUE(proxy->WaitForOutput("127.0.0.1:" + std::to_string(port.port) + " net.Listening..."));
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port.port), grpc::InsecureChannelCredentials());
  auto stub = tarnwick::RobotProxy::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  ctx.set_wait_for_ready(true);
  google::protobuf::Empty empty;
  utils::ServiceVersion out;
  grpc::Status status = stub->GetVersion(&ctx, empty, &out);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method GetVersion not implemented");
  EXPECT_TRUE(tunnel->violations().empty());
}

TEST_F(Serving, TcpServerAcceptsMessagesUpToFiftyMebibytes) {
  HeldPort port;
  port.Release();
  auto proxy = StartProxy(port.port);
  ASSERT_TRUE(proxy->WaitForOutput("[INFO] Serving", 60000)) << proxy->Output();
  ASSERT_TRUE(proxy->WaitForOutput(" net.Listening...")) << proxy->Output();
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port.port), grpc::InsecureChannelCredentials(), [] {
        grpc::ChannelArguments args;
        args.SetMaxSendMessageSize(-1);
        return args;
      }());
  auto stub = tarnwick::RobotProxy::NewStub(channel);
  // Field 1 tag (1 byte) + length varint (4 bytes) + the text: exactly the limit, then one more.
  const size_t limit = 52428800;
  for (size_t total : {limit, limit + 1}) {
    tarnwick::CancelTaskReq req;
    req.set_id(std::string(total - 5, 'x'));
    ASSERT_EQ(req.ByteSizeLong(), total);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ctx.set_wait_for_ready(true);
    tarnwick::CancelTaskResp resp;
    grpc::Status status = stub->CancelTask(&ctx, req, &resp);
    EXPECT_EQ(status.error_code(), total == limit ? grpc::StatusCode::OK : grpc::StatusCode::RESOURCE_EXHAUSTED)
        << total << ": " << status.error_message();
  }
}

TEST_F(Serving, TcpServerWithoutHostListensOnEveryAddress) {
  HeldPort port;
  port.Release();
  auto proxy = StartProxy(port.port, "");
  ASSERT_TRUE(proxy->WaitForOutput("[INFO] :" + std::to_string(port.port) + " net.Listening...", 60000))
      << proxy->Output();
  auto stub = tarnwick::RobotProxy::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port.port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  ctx.set_wait_for_ready(true);
  tarnwick::CancelTaskResp resp;
  grpc::Status status = stub->CancelTask(&ctx, tarnwick::CancelTaskReq(), &resp);
  EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << proxy->Output();
  EXPECT_EQ(proxy->Output().find("TcpServer error"), std::string::npos) << proxy->Output();
}

TEST_F(Serving, RedialsWhenTheCloudEndsTheTunnel) {
  HeldPort port;
  port.Release();
  auto proxy = StartProxy(port.port);
  auto first = peer_->AcceptTunnel(std::chrono::seconds(60));
  ASSERT_TRUE(first) << proxy->Output();
  first->End();  // a clean end, nothing logged
  auto second = peer_->AcceptTunnel(std::chrono::seconds(30));
  ASSERT_TRUE(second) << proxy->Output();
  EXPECT_EQ(proxy->Output().find("TunnelServer error"), std::string::npos);

  second->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "cloud going away"));
  ASSERT_TRUE(proxy->WaitForOutput("[ERROR] TunnelServer error:  "));
  auto third = peer_->AcceptTunnel(std::chrono::seconds(30));
  ASSERT_TRUE(third) << proxy->Output();
  auto version = TunnelCall(*third, 1, "/tarnwick.RobotProxy/GetVersion", "");
  EXPECT_EQ(version.status().code(), 12);
}

// The cloud's name comes to stand for another address while the robot dials it in vain: the
// robot follows it without a restart.
TEST_F(Serving, FollowsTheCloudsNameToANewAddress) {
  using namespace std::chrono_literals;
  HeldPort port;
  port.Release();
  const std::string hosts = "/etc/hosts";
  // Nothing listens on 127.0.0.2: the name first leads nowhere.
  auto proxy = StartProxy(port.port, "127.0.0.1", {{hosts, "127.0.0.2 localhost\n"}},
                          "localhost:" + std::to_string(peer_->port()));
  ASSERT_TRUE(proxy->WaitForOutput("net.Listening...", 60000)) << proxy->Output();
  EXPECT_FALSE(peer_->AcceptTunnel(5s)) << proxy->Output();
  {
    std::ofstream file(proxy->Root() + hosts, std::ios::trunc);
    file << "127.0.0.1 localhost\n";
    ASSERT_TRUE(file.flush().good());
  }
  auto tunnel = peer_->AcceptTunnel(90s);
  ASSERT_TRUE(tunnel) << "the new address was not followed\n" << proxy->Output();
  EXPECT_EQ(TunnelCall(*tunnel, 1, "/tarnwick.RobotProxy/GetVersion", "").status().code(), 12);
}

// A cloud that ends every tunnel at once, unused, as one that turns the robot away does: the
// robot dials it again after the back-off of a failure (1, 2, 4, 8 s), not at once, hundreds of
// times a second. Such ends are not logged.
TEST_F(Serving, BacksOffFromACloudThatEndsEveryTunnelAtOnce) {
  using namespace std::chrono_literals;
  peers::CloudPeerOptions turns_away;
  turns_away.tunnel_lifetimes = {0ms};
  peer_ = CloudPeer::Start(ca_, turns_away);
  ASSERT_TRUE(peer_);
  HeldPort port;
  port.Release();
  auto proxy = StartProxy(port.port);
  auto first = peer_->AcceptTunnel(60s);
  ASSERT_TRUE(first) << proxy->Output();
  const auto until = first->opened_at() + 10s;
  int tunnels = 1;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto next = peer_->AcceptTunnel(std::max(left, 0ms));
    if (!next || next->opened_at() >= until) break;
    ++tunnels;
  }
  EXPECT_LE(tunnels, 10);
  EXPECT_EQ(proxy->Output().find("TunnelServer error"), std::string::npos) << proxy->Output();
}

struct LivedCase {
  const char* name;
  std::chrono::milliseconds lifetime;  // of the tunnels after three the cloud ended at once
  int tunnels;                         // how many such tunnels
  bool call;                           // the cloud calls through each and then ends it
  bool lived;                          // each is redialled at once and starts the back-off over
};

void PrintTo(const LivedCase& c, std::ostream* os) { *os << c.name; }

class ServingLived : public Serving, public ::testing::WithParamInterface<LivedCase> {};

// After three tunnels the cloud ended at once the back-off has grown to 8 s. A tunnel that lived,
// up 10 s or more, is redialled at once, each time, and the back-off starts over, so the next
// tunnel ended at once is followed after about a second. A shorter one waits the back-off,
// also when it answered a call.
TEST_P(ServingLived, RedialsAtOnceOnlyAfterATunnelThatLived) {
  using namespace std::chrono_literals;
  const LivedCase& c = GetParam();
  peers::CloudPeerOptions opts;
  opts.tunnel_lifetimes = {0ms, 0ms, 0ms};
  for (int i = 0; i < c.tunnels; ++i) opts.tunnel_lifetimes.push_back(c.lifetime);
  opts.tunnel_lifetimes.push_back(0ms);
  peer_ = CloudPeer::Start(ca_, opts);
  ASSERT_TRUE(peer_);
  HeldPort port;
  port.Release();
  auto proxy = StartProxy(port.port);
  std::shared_ptr<PeerTunnel> last;
  for (int i = 0; i < 3 + c.tunnels; ++i) {
    auto tunnel = peer_->AcceptTunnel(60s);
    ASSERT_TRUE(tunnel) << "tunnel " << i << "\n" << proxy->Output();
    if (i > 3) {
      ASSERT_TRUE(last->WaitDone(60s));
      EXPECT_LE(tunnel->opened_at() - *last->ended_at(), 2s) << "tunnel " << i << " not redialled at once";
    }
    last = tunnel;
  }
  if (c.call) {
    EXPECT_EQ(TunnelCall(*last, 1, "/tarnwick.RobotProxy/CancelTask", "").status().code(), 0);
    last->End();
  }
  ASSERT_TRUE(last->WaitDone(60s));
  auto next = peer_->AcceptTunnel(60s);
  ASSERT_TRUE(next) << proxy->Output();
  if (!c.lived) {
    // The fourth wait: 8 s, a fifth either way.
    EXPECT_GE(next->opened_at() - *last->ended_at(), 6s) << "redialled at once";
    return;
  }
  EXPECT_LE(next->opened_at() - *last->ended_at(), 2s) << "not redialled at once";
  ASSERT_TRUE(next->WaitDone(60s));
  auto after = peer_->AcceptTunnel(60s);
  ASSERT_TRUE(after) << proxy->Output();
  EXPECT_LE(after->opened_at() - *next->ended_at(), 3s) << "the back-off went on";
}

INSTANTIATE_TEST_SUITE_P(Tunnels, ServingLived,
                         ::testing::Values(LivedCase{"UpTwelveSecondsThreeTimes", std::chrono::seconds(12), 3, false,
                                                     true},
                                           LivedCase{"UpFiveSeconds", std::chrono::seconds(5), 1, false, false},
                                           LivedCase{"AnsweredACall", std::chrono::minutes(10), 1, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ShortTunnelCase {
  const char* name;
  bool call;                      // the cloud calls through each tunnel first
  std::chrono::milliseconds end;  // then ends it this long after it opened
  grpc::StatusCode code;          // with this status
};

void PrintTo(const ShortTunnelCase& c, std::ostream* os) { *os << c.name; }

class ServingShortTunnels : public Serving, public ::testing::WithParamInterface<ShortTunnelCase> {};

// A cloud that ends every tunnel within a few seconds, whatever it does on it and however it
// ends it, is dialled after the back-off (1, 2, 4, 8, 16 s, a fifth either way): at most 6
// tunnels in the 35 s from the first, the seventh after 48 s at the earliest. A tunnel that
// counted as lived was dialled again at once: 7 to thousands of them.
TEST_P(ServingShortTunnels, AreRedialledAfterTheBackoff) {
  using namespace std::chrono_literals;
  constexpr int kMost = 6;
  const ShortTunnelCase& c = GetParam();
  HeldPort port;
  port.Release();
  auto proxy = StartProxy(port.port);
  auto tunnel = peer_->AcceptTunnel(60s);
  ASSERT_TRUE(tunnel) << proxy->Output();
  const auto until = tunnel->opened_at() + 35s;
  int tunnels = 0;
  while (tunnel && tunnel->opened_at() < until && tunnels <= kMost) {
    ++tunnels;
    if (c.call) {
      EXPECT_EQ(TunnelCall(*tunnel, 1, "/tarnwick.RobotProxy/CancelTask", "").status().code(), 0);
    }
    // The robot keeps it up meanwhile.
    const auto end_at = tunnel->opened_at() + c.end;
    EXPECT_FALSE(tunnel->WaitDone(std::max(
        0ms, std::chrono::duration_cast<std::chrono::milliseconds>(end_at - std::chrono::steady_clock::now()))));
    tunnel->End(grpc::Status(c.code, c.code == grpc::StatusCode::OK ? "" : "cloud going away"));
    ASSERT_TRUE(tunnel->WaitDone(60s));
    tunnel = peer_->AcceptTunnel(
        std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())));
  }
  EXPECT_LE(tunnels, kMost) << proxy->Output();
}

INSTANTIATE_TEST_SUITE_P(
    Clouds, ServingShortTunnels,
    ::testing::Values(
        ShortTunnelCase{"OneCallThenAnEnd", true, std::chrono::milliseconds(0), grpc::StatusCode::OK},
        ShortTunnelCase{"UnusedForASecondThenAnEnd", false, std::chrono::milliseconds(1100), grpc::StatusCode::OK},
        ShortTunnelCase{"OneCallThenAnEndAfterFiveSeconds", true, std::chrono::seconds(5), grpc::StatusCode::OK},
        ShortTunnelCase{"AnErrorAfterASecondAndAHalf", false, std::chrono::milliseconds(1500),
                        grpc::StatusCode::UNAVAILABLE}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame that does not parse fails the cycle at once, also with a call queued behind it; the
// robot dials again after the back-off and serves the next tunnel.
TEST_F(Serving, RedialsAfterAFrameThatDoesNotParse) {
  HeldPort port;
  port.Release();
  auto proxy = StartProxy(port.port);
  auto first = peer_->AcceptTunnel(std::chrono::seconds(60));
  ASSERT_TRUE(first) << proxy->Output();
  ASSERT_TRUE(first->SendRaw(std::string("\x08\x07\x0c", 3)));  // an end-group tag without its start
  auto queued = first->NewStream(1, "/tarnwick.RobotProxy/GetVersion");
  queued->SendMessage("");
  queued->HalfClose();
  ASSERT_TRUE(proxy->WaitForOutput("[ERROR] TunnelServer error:  rpc error: code = Internal")) << proxy->Output();
  EXPECT_TRUE(first->WaitDone());
  auto second = peer_->AcceptTunnel(std::chrono::seconds(30));
  ASSERT_TRUE(second) << proxy->Output();
  auto version = TunnelCall(*second, 1, "/tarnwick.RobotProxy/GetVersion", "");
  EXPECT_EQ(version.status().code(), 12);
  EXPECT_EQ(version.status().message(), "method GetVersion not implemented");
}

// A port held by the test, named by number or by host name: the TCP server reports the bind
// failure with its cause and does not log "net.Listening...", and gRPC says nothing of its own;
// the tunnel is served all the same.
TEST_F(Serving, KeepsServingTheTunnelWhenTheTcpPortIsTaken) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    HeldPort taken;
    const std::string address = host + ":" + std::to_string(taken.port);
    auto proxy = StartProxy(taken.port, host);
    ASSERT_TRUE(
        proxy->WaitForOutput("[ERROR] TcpServer error:  listen tcp " + address + ": bind: Address already in use"))
        << proxy->Output();
    auto tunnel = peer_->AcceptTunnel(std::chrono::seconds(60));
    ASSERT_TRUE(tunnel) << proxy->Output();
    auto version = TunnelCall(*tunnel, 1, "/tarnwick.RobotProxy/GetVersion", "");
    EXPECT_EQ(version.status().code(), 12);
    EXPECT_TRUE(proxy->Running());
    const std::string out = proxy->Output();
    EXPECT_EQ(out.find("net.Listening..."), std::string::npos) << out;
    EXPECT_FALSE(std::regex_search(out, std::regex(R"((^|\n)[EIWD]\d{4} )"))) << "a line in gRPC's own format\n" << out;
  }
}

TEST_F(Serving, UnreadableRobotIdFailsTheCycleAfterConnecting) {
  HeldPort port;
  port.Release();
  std::string client = "Database: {User: '" + Env("TARNWICK_TEST_DB_USER") + "', Password: '" +
                       Env("TARNWICK_TEST_DB_PASSWORD") + "', Host: '" + Env("TARNWICK_TEST_DB_HOST") + "', Name: '" +
                       Env("TARNWICK_TEST_DB_NAME") + "'}\nServer: {Address: '127.0.0.1:" + std::to_string(port.port) +
                       "'}\n";
  ProxyProcess::Options opts;
  opts.args = {"-c", "/opt/test/client.yaml"};
  opts.files = {{"/opt/test/client.yaml", client},
                {"/opt/korvelin/envs_config/domain-name.yaml", "Tunnel: {Addr: {Url: '" + peer_->address() + "'}}\n"},
                {"/etc/ssl/certs/ca-certificates.crt", ca_.ca_cert}};
  opts.env = {{"LD_LIBRARY_PATH", kHardwareStandinDir}, {"TARNWICK_FAKE_HW_UUID", "not-hex"}};
  ProxyProcess proxy(opts);
  ASSERT_TRUE(proxy.WaitForOutput(" Connected", 60000)) << proxy.Output();
  ASSERT_TRUE(proxy.WaitForOutput("[ERROR] TunnelServer error:  ")) << proxy.Output();
  EXPECT_TRUE(proxy.Running());
}

// Waits until the output past its first `from` bytes holds `text`.
bool WaitForOutputAfter(const ProxyProcess& proxy, size_t from, const std::string& text,
                        std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string out = proxy.Output();
    if (out.size() > from && out.find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A cloud that is down behind its address, as a load balancer without a backend: takes each
// connection and closes it at once, and notes when the robot tried.
class DownCloud {
 public:
  explicit DownCloud(int port) : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    listening_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(listener_.get(), SOMAXCONN) == 0;
    if (listening_) accepter_ = std::thread([this] { Accept(); });
  }
  ~DownCloud() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
  }
  bool listening() const { return listening_; }

  // The first attempt at `from` or later, once it came; none by `deadline`.
  std::optional<std::chrono::steady_clock::time_point> WaitAttempt(std::chrono::steady_clock::time_point from,
                                                                   std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(&mu_);
    for (;;) {
      for (auto at : attempts_) {
        if (at >= from) return at;
      }
      if (!attempted_.WaitUntil(&mu_, deadline)) return std::nullopt;
    }
  }

 private:
  void Accept() {
    pollfd p{listener_.get(), POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 100) <= 0) continue;
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      MutexLock lock(&mu_);
      attempts_.push_back(std::chrono::steady_clock::now());
      attempted_.SignalAll();
    }
  }

  Fd listener_;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  Mutex mu_;
  CondVar attempted_;
  std::vector<std::chrono::steady_clock::time_point> attempts_ ABSL_GUARDED_BY(mu_);
  std::thread accepter_;
};

// Tests of minutes: ctest starts them first.
using ServingIdle = Serving;
using ServingOutage = Serving;

// The cloud is down for minutes and comes back where it was. Meanwhile the robot's dial tries
// again at most 30 s apart: back within 40 s of the cloud's return, even when the cloud returns
// just after one of its attempts. gRPC's own back-off would have grown to a minute and more by
// then.
TEST_F(ServingOutage, ComesBackAfterACloudOutage) {
  using namespace std::chrono_literals;
  // Gone through the back-off's first nine waits (1 s growing by 1.6, a fifth either way).
  constexpr auto kOutage = 135s;
  HeldPort port;
  port.Release();
  auto proxy = StartProxy(port.port);
  ASSERT_TRUE(peer_->AcceptTunnel(60s)) << proxy->Output();
  peers::CloudPeerOptions same_port;
  same_port.port = peer_->port();
  peer_.reset();
  auto down = std::make_unique<DownCloud>(same_port.port);
  ASSERT_TRUE(down->listening());
  const auto first = down->WaitAttempt({}, std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(first) << proxy->Output();
  ASSERT_TRUE(down->WaitAttempt(*first + kOutage, *first + kOutage + 60s)) << "no dial after the outage";
  down.reset();
  const auto back = std::chrono::steady_clock::now();
  peer_ = CloudPeer::Start(ca_, same_port);
  ASSERT_TRUE(peer_);
  auto tunnel = peer_->AcceptTunnel(
      std::chrono::duration_cast<std::chrono::milliseconds>(back + 40s - std::chrono::steady_clock::now()));
  ASSERT_TRUE(tunnel) << "not back within 40 s of the cloud's return\n" << proxy->Output();
  EXPECT_EQ(TunnelCall(*tunnel, 1, "/tarnwick.RobotProxy/GetVersion", "").status().code(), 12);
}

// A cloud on gRPC's server ping policy, here with a 15 s limit, takes pings closer together
// while no data flows as strikes, and ends the connection with GOAWAY "too_many_pings" after
// two. That doubles the robot's keep-alive time from its 10 s for every later tunnel: the first
// tunnel ends, and the next pings every 20 s and stays up, where pings every 10 s again would
// end it within about a minute. Each end is logged once.
TEST_F(ServingIdle, AnIdleTunnelOutlastsTheCloudsPingLimit) {
  using namespace std::chrono_literals;
  peers::CloudPeerOptions strict;
  strict.ping_limit = 15s;
  peer_ = CloudPeer::Start(ca_, strict);
  ASSERT_TRUE(peer_);
  HeldPort port;
  port.Release();
  auto proxy = StartProxy(port.port);
  auto tunnel = peer_->AcceptTunnel(60s);
  ASSERT_TRUE(tunnel) << proxy->Output();
  ASSERT_TRUE(tunnel->WaitDone(2min)) << "pings every 10 s outlasted the limit\n" << proxy->Output();
  tunnel = peer_->AcceptTunnel(60s);
  ASSERT_TRUE(tunnel) << proxy->Output();
  ASSERT_FALSE(tunnel->WaitDone(70s)) << "the tunnel ended again\n" << proxy->Output();
  auto version = TunnelCall(*tunnel, 1, "/tarnwick.RobotProxy/GetVersion", "");
  EXPECT_EQ(version.status().code(), 12);
  const std::string out = proxy->Output();
  auto count = [&out](const std::regex& line) {
    return std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator());
  };
  EXPECT_EQ(count(std::regex(R"(\[ERROR\] [^\n]*GOAWAY[^\n]*"too_many_pings")")), 1) << out;
  EXPECT_EQ(count(std::regex(R"(\[ERROR\] TunnelServer error: )")), 1) << out;
}

class ServingRoots : public Serving, public ::testing::WithParamInterface<bool> {};

// The system rewrites the robot's CA bundle in place while the proxy runs. The cloud moving to
// a certificate of another CA is followed whether the bundle changed before the cloud restarts
// (true) or only while the robot dials it in vain; and once the bundle drops that CA again, the
// next tunnel no longer trusts it.
TEST_P(ServingRoots, FollowsTheBundleAsTheSystemRewritesIt) {
  using namespace std::chrono_literals;
  const bool bundle_first = GetParam();
  auto second = peers::TestCa::Generate();
  ASSERT_TRUE(second.ok()) << second.error().message();
  HeldPort port;
  port.Release();
  auto proxy = StartProxy(port.port);
  auto tunnel = peer_->AcceptTunnel(60s);
  ASSERT_TRUE(tunnel) << proxy->Output();
  auto rewrite_bundle = [&proxy](const peers::TestCa& ca) {
    std::ofstream bundle(proxy->Root() + "/etc/ssl/certs/ca-certificates.crt", std::ios::trunc);
    bundle << ca.ca_cert;
    return bundle.flush().good();
  };
  auto restart_cloud = [this](const peers::TestCa& ca) {
    peers::CloudPeerOptions same_port;
    same_port.port = peer_->port();
    peer_.reset();
    peer_ = CloudPeer::Start(ca, same_port);
    return peer_ != nullptr;
  };
  if (bundle_first) {
    ASSERT_TRUE(rewrite_bundle(*second));
    ASSERT_TRUE(restart_cloud(*second));
  } else {
    const size_t from = proxy->Output().size();
    ASSERT_TRUE(restart_cloud(*second));
    ASSERT_TRUE(WaitForOutputAfter(*proxy, from, "certificate verify failed", 60s)) << proxy->Output();
    ASSERT_TRUE(rewrite_bundle(*second));
  }
  tunnel = peer_->AcceptTunnel(60s);
  ASSERT_TRUE(tunnel) << "not back with the second CA\n" << proxy->Output();
  EXPECT_EQ(TunnelCall(*tunnel, 1, "/tarnwick.RobotProxy/GetVersion", "").status().code(), 12);

  ASSERT_TRUE(rewrite_bundle(ca_));
  const size_t from = proxy->Output().size();
  tunnel->End();
  EXPECT_TRUE(WaitForOutputAfter(*proxy, from, "certificate verify failed", 60s)) << proxy->Output();
  EXPECT_FALSE(peer_->AcceptTunnel(0s)) << "the dropped CA still trusted\n" << proxy->Output();
}

INSTANTIATE_TEST_SUITE_P(Orders, ServingRoots, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "BundleFirst" : "CloudFirst"); });

}  // namespace
}  // namespace tarn::testutil
