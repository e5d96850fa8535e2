/*
 * Runs LoadCaCertificates and both ways GrpcEndpoint opens a channel, using real sockets on
 * loopback. EchoServer returns each request over plaintext or TLS, and CallEcho proves a channel
 * by getting its bytes back; RefusingListener accepts connections but never speaks gRPC. The
 * fixture generates two CAs once for the suite: TLS servers use the first, so the second serves as
 * a root that cannot verify them. GetGrpcConnection returns before connecting, so a handshake
 * failure shows only at the call, while GetGrpcConnectionWithKeepalive waits until the channel is
 * ready or its context ends.
 */
#include "support/endpoint.h"

#include <arpa/inet.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "common/set_up.h"
#include "common/test_util.h"
#include "grpc_shutdown_wait.h"
#include "support/grpc_log.h"
#include "support/log.h"
#include "support/mutex.h"
#include "test_ca.h"

namespace tarn {
namespace {

using peers::TestCa;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteFile;

// Answers every method by sending the request back.
class EchoService : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { StartRead(&buf_); }
      void OnReadDone(bool ok) override {
        if (ok) {
          // Read and write can share buf_ because they never overlap: the write starts after the
          // read is done, and no second read follows.
          StartWrite(&buf_);
        } else {
          // The client closed its side without sending a message, so the call ends with no reply.
          Finish(grpc::Status::OK);
        }
      }
      void OnWriteDone(bool) override { Finish(grpc::Status::OK); }
      // gRPC makes no further callback after OnDone, so the reactor allocated for this call can
      // free itself here.
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer buf_;
    };
    return new Reactor;
  }
};

// A real server on loopback with the echo service.
class EchoServer {
 public:
  // port 0: any free port.
  explicit EchoServer(const TestCa* tls, int port = 0) {
    grpc::ServerBuilder builder;
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (tls) {
      grpc::SslServerCredentialsOptions opts;
      opts.pem_key_cert_pairs.push_back({tls->server_key, tls->server_cert});
      creds = grpc::SslServerCredentials(opts);
    }
    // gRPC stores the bound port in port_ during BuildAndStart; with port 0 this is how the caller
    // learns which one was picked.
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &port_);
    builder.RegisterCallbackGenericService(&echo_);
    server_ = builder.BuildAndStart();
  }
  ~EchoServer() {
    // A deadline of now cancels calls that are still open instead of waiting for them.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  int port() const { return port_; }

 private:
  EchoService echo_;
  int port_ = 0;
  // Declared after echo_ so that it is destroyed first: the registered service must outlive the
  // server.
  std::unique_ptr<grpc::Server> server_;
};

// One unary call through the channel; OK with the echo proves the connection (and TLS) works.
// A failed handshake ends the call at once (it does not wait for the channel to be ready): the
// deadline is only for a hung one, and a slow machine cannot miss it.
grpc::Status CallEcho(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  grpc::CompletionQueue cq;
  grpc::Slice ping("ping");
  grpc::ByteBuffer request(&ping, 1);
  auto call = stub.PrepareUnaryCall(&ctx, "/test.Echo/Echo", request, &cq);
  call->StartCall();
  grpc::ByteBuffer response;
  grpc::Status status;
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag;
  bool ok;
  // Blocks until Finish has filled response and status. It is the only operation on this queue, so
  // the tag's value needs no check.
  cq.Next(&tag, &ok);
  if (status.ok()) {
    std::vector<grpc::Slice> slices;
    response.Dump(&slices);
    std::string body;
    // The reply may arrive in several slices, so they are joined before the comparison.
    for (const auto& sl : slices) body.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    if (body != "ping") return grpc::Status(grpc::StatusCode::INTERNAL, "echo mismatch: " + body);
  }
  return status;
}

// A TCP listener that accepts connections and closes them at once: a port that is up but
// speaks no gRPC. Counts the connection attempts it sees.
class RefusingListener {
 public:
  RefusingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("listen failed");
    }
    // The address asked for port 0, so the kernel chose one; it is read back here in network byte
    // order.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Stop shuts the socket down, which makes accept fail and ends the thread.
        if (c < 0) return;
        ::close(c);
        MutexLock lock(&mu_);
        ++accepted_;
        cv_.SignalAll();
      }
    });
  }
  ~RefusingListener() { Stop(); }
  int port() const { return port_; }
  // Returns true once at least n connections have been accepted in total, or false if that takes
  // more than 60 seconds.
  bool WaitAccepted(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    MutexLock lock(&mu_);
    while (accepted_ < n) {
      // When the time runs out the count is read once more, as the last connection may have
      // arrived together with the timeout.
      if (!cv_.WaitUntil(&mu_, deadline)) return accepted_ >= n;
    }
    return true;
  }
  // The order matters: the shutdown wakes the thread blocked in accept, the join waits for it to
  // leave, and only then is the descriptor closed, so the thread cannot call accept on a number
  // that has been reused. Setting fd_ to -1 makes a second call, such as the destructor's after an
  // explicit Stop, do nothing.
  void Stop() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  Mutex mu_;
  CondVar cv_;
  int accepted_ ABSL_GUARDED_BY(mu_) = 0;
};

class EndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_up_.Run([] {
      dir_ = new TempDir;
      ca_ = new TestCa(Generated());
      other_ca_ = new TestCa(Generated());
      ca_file_ = *dir_ / "ca.crt";
      other_ca_file_ = *dir_ / "other.crt";
      WriteFile(ca_file_, ca_->ca_cert);
      WriteFile(other_ca_file_, other_ca_->ca_cert);
    });
  }
  // A failed assertion in SetUp skips the test body, so no test runs on a partly built fixture.
  void SetUp() override { ASSERT_TRUE(set_up_.Passed()); }
  static void TearDownTestSuite() {
    // These pointers start as null and deleting null does nothing, so this also works after a
    // set-up that stopped half-way.
    delete other_ca_;
    delete ca_;
    delete dir_;
  }
  static TempDir* dir_;
  static TestCa Generated() {
    auto ca = TestCa::Generate();
    // Throws because a gtest ASSERT cannot be used in a function that returns a value.
    if (!ca.ok()) throw std::runtime_error(ca.error().message());
    return std::move(*ca);
  }
  static TestCa* ca_;
  static TestCa* other_ca_;
  static std::string ca_file_;  // PEM files of the CA certificates
  static std::string other_ca_file_;
  static inline testutil::SuiteSetUp set_up_;
};
TempDir* EndpointTest::dir_;
TestCa* EndpointTest::ca_;
TestCa* EndpointTest::other_ca_;
std::string EndpointTest::ca_file_;
std::string EndpointTest::other_ca_file_;

TEST_F(EndpointTest, LoadCaCertificates) {
  TempDir tmp;
  const std::string cert = ca_->ca_cert;
  WriteFile(tmp / "empty", "");
  WriteFile(tmp / "garbage", "not a certificate\n");
  WriteFile(tmp / "key-only", ca_->ca_key);
  std::string broken = cert;
  // The offset from the first line break lands in the base64 text just below the BEGIN line,
  // leaving the markers intact.
  broken[broken.find('\n') + 5] ^= 0x01;  // the DER no longer parses
  WriteFile(tmp / "broken", broken);
  // The private key and the loose words around the certificates must be skipped: two certificates
  // are kept and no key.
  WriteFile(tmp / "mixed", "comment\n" + ca_->ca_key + cert + "trailing words\n" + other_ca_->ca_cert);
  std::string undecodable = cert;
  undecodable[undecodable.find('\n') + 5] = '*';  // not base64: the block does not decode
  // A block that does not decode is passed over and does not end the search, so the second
  // certificate still loads.
  WriteFile(tmp / "undecodable-first", undecodable + other_ca_->ca_cert);
  WriteFile(tmp / "undecodable-only", undecodable);

  struct Case {
    std::string path;
    std::string error;  // empty: loads
    size_t certs = 0;   // kept when it loads
  };
  // Errors are compared as whole messages: this prefix, then either the failed file operation with
  // its path or one common text for a file that yields no certificate.
  const std::string kPrefix = "unable to load ca-certificates: ";
  const Case cases[] = {
      {tmp / "absent", kPrefix + "open " + tmp / "absent" + ": no such file or directory"},
      {tmp.path(), kPrefix + "read " + tmp.path() + ": is a directory"},
      {tmp / "empty", kPrefix + "credentials: failed to append certificates"},
      {tmp / "garbage", kPrefix + "credentials: failed to append certificates"},
      {tmp / "key-only", kPrefix + "credentials: failed to append certificates"},
      {tmp / "broken", kPrefix + "credentials: failed to append certificates"},
      {tmp / "undecodable-only", kPrefix + "credentials: failed to append certificates"},
      {tmp / "mixed", "", 2},
      {tmp / "undecodable-first", "", 1},
      {ca_file_, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto roots = LoadCaCertificates(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(roots.ok()) << roots.error().message();
      size_t certs = 0;
      // Counts the BEGIN markers; at + 1 steps past the one just found, which find would otherwise
      // return again.
      for (size_t at = roots->find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
           at = roots->find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++certs;
      }
      EXPECT_EQ(certs, c.certs);
      EXPECT_EQ(roots->find("PRIVATE KEY"), std::string::npos) << "only certificates are kept";
    } else {
      EXPECT_EQ(roots.error().message(), c.error);
    }
  }
}

// A bad trust file fails both operations before any dial: the blocking one would otherwise
// wait forever, as nothing listens on the target.
TEST_F(EndpointTest, BadTrustFileFailsBeforeDialing) {
  TempDir tmp;
  WriteFile(tmp / "empty", "");
  GrpcEndpoint ep{"127.0.0.1:1", true};
  for (const std::string& file : {tmp / "empty", tmp / "absent"}) {
    auto lazy = ep.GetGrpcConnection(file);
    ASSERT_FALSE(lazy.ok());
    EXPECT_TRUE(lazy.error().message().starts_with("unable to load ca-certificates: "));
    auto blocking = ep.GetGrpcConnectionWithKeepalive({}, Context::Background(), file);
    ASSERT_FALSE(blocking.ok());
    // The lazy and the blocking operation must report the same file in the same words.
    EXPECT_EQ(blocking.error().message(), lazy.error().message());
  }
}

// Both operations get a path that does not exist. With TLS on, an absent file is an error, as
// BadTrustFileFailsBeforeDialing shows; with TLS off, both must connect anyway.
TEST_F(EndpointTest, PlaintextNeverReadsTrustFile) {
  EchoServer server(nullptr);
  GrpcEndpoint ep{"127.0.0.1:" + std::to_string(server.port()), false};
  auto lazy = ep.GetGrpcConnection("/nonexistent/ca.crt");
  ASSERT_TRUE(lazy.ok()) << lazy.error().message();
  EXPECT_TRUE(CallEcho(*lazy).ok());
  auto blocking = ep.GetGrpcConnectionWithKeepalive({}, Context::Background(), "/nonexistent/ca.crt");
  ASSERT_TRUE(blocking.ok()) << blocking.error().message();
  // The blocking dial has to hand over a connected channel. Passing false only reads the state and
  // does not itself start a connection.
  EXPECT_EQ((*blocking)->GetState(false), GRPC_CHANNEL_READY);
}

TEST_F(EndpointTest, TlsVerifiesAgainstGivenRootsAndHostName) {
  EchoServer server(ca_);
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string target;
    std::string ca_file;
    bool ok;
  };
  // The client checks the host part of the target against the server's certificate, so the first
  // two cases need a certificate that covers both the address and localhost.
  const Case cases[] = {
      {"127.0.0.1:" + port, ca_file_, true},
      {"localhost:" + port, ca_file_, true},
      {"127.0.0.1:" + port, other_ca_file_, false},  // server not signed by the roots
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.ca_file);
    auto channel = GrpcEndpoint{c.target, true}.GetGrpcConnection(c.ca_file);
    // Even the wrong root file gives a channel here, because the file itself loads; the mismatch
    // appears in the handshake that the call below starts.
    ASSERT_TRUE(channel.ok()) << channel.error().message();
    EXPECT_EQ((*channel)->GetState(false), GRPC_CHANNEL_IDLE) << "lazy: nothing connected before a call";
    grpc::Status status = CallEcho(*channel);
    EXPECT_EQ(status.ok(), c.ok) << status.error_message();
    if (!c.ok) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    }
  }
}

// A failed TLS handshake, reported by gRPC itself, comes out as one of our lines: our format,
// error level, gRPC's file and line.
TEST_F(EndpointTest, GrpcLogLinesGoThroughTheProcessLogger) {
  log::RouteGrpcLogs();
  // gRPC may log from its own threads, so the captured text has a mutex.
  struct {
    Mutex mu;
    std::string text ABSL_GUARDED_BY(mu);
  } lines;
  log::GetLogger().SetOutput([&](std::string_view s) {
    MutexLock lock(&lines.mu);
    lines.text += s;
    return true;
  });
  {
    EchoServer server(ca_);
    // The server's certificate comes from ca_ while the client trusts only other_ca_, which forces
    // the handshake to fail.
    auto channel = GrpcEndpoint{"127.0.0.1:" + std::to_string(server.port()), true}.GetGrpcConnection(other_ca_file_);
    ASSERT_TRUE(channel.ok()) << channel.error().message();
    EXPECT_EQ(CallEcho(*channel).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  // The capturing function refers to the local lines, so it must be replaced before the test
  // returns; output goes to stderr from here on.
  log::GetLogger().SetOutput([](std::string_view s) { return ::write(2, s.data(), s.size()) >= 0; });
  MutexLock lock(&lines.mu);
  // Excluding line breaks inside the pattern makes the date, level, message and source position
  // all match within a single line.
  EXPECT_TRUE(std::regex_search(
      lines.text,
      std::regex(R"((^|\n)\d{4}-\d{2}-\d{2} [^\n]* \[ERROR\] [^\n]*Handshake failed[^\n]* [^\n]*\.cc:\d+\n)")))
      << lines.text;
}

TEST_F(EndpointTest, BlockingDialReturnsOnlyOnceServerIsUp) {
  // The port first answers without gRPC: the dial must retry, not return.
  RefusingListener refusing;
  const int port = refusing.port();
  GrpcEndpoint ep{"127.0.0.1:" + std::to_string(port), true};
  // The dial blocks, so it runs on its own thread while the test changes what listens on the port.
  auto dial = std::async(std::launch::async,
                         [&] { return ep.GetGrpcConnectionWithKeepalive({}, Context::Background(), ca_file_); });
  // One accepted connection proves that the dial has started and has already been turned away
  // once.
  ASSERT_TRUE(refusing.WaitAccepted(1));
  EXPECT_EQ(dial.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "returned while the server was down";

  // The listener has to give up the port before the server can bind the same one; the check below
  // catches a server that did not get it.
  refusing.Stop();
  EchoServer server(ca_, port);
  ASSERT_EQ(server.port(), port);
  // The dial may be waiting out gRPC's reconnect backoff when the server comes up, hence the long
  // limit.
  ASSERT_EQ(dial.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto channel = dial.get();
  ASSERT_TRUE(channel.ok()) << channel.error().message();
  EXPECT_EQ((*channel)->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_TRUE(CallEcho(*channel).ok());
}

TEST_F(EndpointTest, BlockingDialStopsWhenContextEnds) {
  RefusingListener refusing;
  GrpcEndpoint ep{"127.0.0.1:" + std::to_string(refusing.port()), false};
  Context ctx = Context::Background().WithCancel();
  auto dial = std::async(std::launch::async, [&] { return ep.GetGrpcConnectionWithKeepalive({}, ctx); });
  // Waiting for an attempt makes the cancel hit a dial in progress, not one that starts with an
  // ended context.
  ASSERT_TRUE(refusing.WaitAccepted(1));
  ctx.Cancel();
  // Nothing on this port ever becomes ready, so only the cancelled context can end the dial.
  auto channel = dial.get();
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().message(), "failed to dial gRPC server: context canceled");
}

TEST_F(EndpointTest, TunnelKeepaliveSettingsDial) {
  EchoServer server(ca_);
  GrpcEndpoint ep{"localhost:" + std::to_string(server.port()), true};
  // Shows that a dial with explicit settings still gives a working channel. The test ends after
  // one call, so it does not observe the effect of the intervals.
  KeepaliveParams tunnel{std::chrono::seconds(10), std::chrono::seconds(5)};
  auto channel = ep.GetGrpcConnectionWithKeepalive(tunnel, Context::Background(), ca_file_);
  ASSERT_TRUE(channel.ok()) << channel.error().message();
  EXPECT_TRUE(CallEcho(*channel).ok());
}

// Needs no certificates, so it stays outside the fixture. Even the lazy operation reports an empty
// target at once, without waiting for a call.
TEST(Endpoint, EmptyTargetIsDialError) {
  auto lazy = GrpcEndpoint{"", false}.GetGrpcConnection();
  EXPECT_EQ(lazy.error().message(), "failed to dial gRPC server: empty target");
}

}  // namespace
}  // namespace tarn
