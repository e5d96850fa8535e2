// Negotiation, call metadata and deadlines, cancellation, the ends of calls and tunnels, and
// handlers that misbehave.

#include "support/endpoint.h"
#include "tunnel_fixture.h"

namespace tarn::tunnel {
namespace {

class LifecycleTest : public TunnelTest {
 protected:
  void TearDown() override {
    if (tunnel_) {
      EXPECT_TRUE(tunnel_->violations().empty());
    }
    TunnelTest::TearDown();
  }
  // Starts a server-streaming call whose handler sends its headers, then blocks until cancelled.
  std::shared_ptr<PeerStream> StartBlockedCall(int64_t id, PeerStreamOptions opts = {}) {
    auto stream = tunnel_->NewStream(id, kServerStream, opts);
    Script s;
    s.set_block(true);
    s.set_send_headers_first(true);
    EXPECT_TRUE(stream->SendMessage(Serialize(s)));
    EXPECT_TRUE(stream->HalfClose());
    EXPECT_TRUE(stream->WaitHeaders());
    return stream;
  }
};

struct NegotiationCase {
  const char* name;
  std::optional<std::string> header;
  bool flow_control;
  std::vector<int> revisions;  // empty: no settings frame
};

void PrintTo(const NegotiationCase& c, std::ostream* os) { *os << c.name; }

class NegotiationTest : public LifecycleTest, public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(NegotiationTest, SettingsFrame) {
  const NegotiationCase& c = GetParam();
  CloudPeerOptions peer_opts;
  peer_opts.negotiate = c.header;
  StartRobot(c.flow_control ? TunnelOptions{} : WithoutFlowControl(), peer_opts);
  EXPECT_EQ(tunnel_->Metadata("grpctunnel-negotiate"), "on");
  EXPECT_EQ(tunnel_->Metadata("hostname"), "0b7c1f0e-8a52-4b4e-9d2c-3f1e2d4c5b6a");
  EXPECT_EQ(tunnel_->Metadata("robotname"), "robot-7");
  // Streams work under either revision whatever was offered.
  for (int rev : {0, 1}) {
    PeerStreamOptions o;
    o.revision = rev;
    Script s;
    s.set_payload(std::string(70000, 'n'));
    Exchange ex = Call(rev + 1, kUnary, s, o);
    ASSERT_TRUE(ex.close);
    EXPECT_FALSE(ex.close->has_status()) << ex.message();
  }
  if (c.revisions.empty()) {
    EXPECT_EQ(tunnel_->settings_frames(), 0);
  } else {
    auto settings = tunnel_->WaitSettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->initial_window_size(), 65536u);
    std::vector<int> revisions(settings->supported_protocol_revisions().begin(),
                               settings->supported_protocol_revisions().end());
    EXPECT_EQ(revisions, c.revisions);
    EXPECT_EQ(tunnel_->settings_frames(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, NegotiationTest,
                         ::testing::Values(NegotiationCase{"On", "on", true, {0, 1}},
                                           NegotiationCase{"OnWithoutFlowControl", "on", false, {0}},
                                           NegotiationCase{"UpperCase", "ON", true, {}},
                                           NegotiationCase{"Other", "yes", true, {}},
                                           NegotiationCase{"Absent", std::nullopt, true, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Request headers reach the handler as gRPC can carry them.
TEST_F(LifecycleTest, RequestHeadersReachTheHandler) {
  StartRobot();
  PeerStreamOptions o;
  o.headers = {{"x-multi", {"1", "2"}},
               {"X-Upper", {"up"}},
               {"bad name", {"dropped"}},
               {"x-ctl", {"line\nbreak", "fine"}},
               {"x-data-bin", {"\x01\x02 bytes"}},
               {"content-type", {"text/plain"}},
               {"grpc-foo", {"bar"}},
               {":path", {"/evil"}},
               {"", {"nameless"}}};
  Script s;
  s.set_report_metadata(true);
  Exchange ex = Call(1, kUnary, s, o);
  ASSERT_TRUE(ex.close);
  EXPECT_FALSE(ex.close->has_status()) << ex.message();
  ASSERT_EQ(ex.replies.size(), 1u);
  const auto& md = ex.replies[0].metadata();
  EXPECT_EQ(md.at("x-multi"), "1,2");
  EXPECT_EQ(md.at("x-upper"), "up");
  EXPECT_EQ(md.at("x-ctl"), "fine");
  EXPECT_EQ(md.at("x-data-bin"), "\x01\x02 bytes");
  EXPECT_EQ(md.count("bad name"), 0u);
  EXPECT_EQ(md.count("grpc-foo"), 0u);
  EXPECT_EQ(md.count(":path"), 0u);
  EXPECT_TRUE(md.count("content-type") == 0 || md.at("content-type") != "text/plain");
}

// Response metadata that a text field cannot carry is dropped; the tunnel goes on.
TEST_F(LifecycleTest, BinaryResponseHeaders) {
  StartRobot();
  struct Case {
    std::string value;
    bool kept;
  };
  int64_t id = 1;
  for (const Case& c : {Case{"plain text", true}, Case{"\xff\xfe\x00\x01", false}}) {
    Script s;
    s.set_binary_header(c.value);
    Exchange ex = Call(id++, kUnary, s);
    ASSERT_TRUE(ex.close);
    EXPECT_FALSE(ex.close->has_status()) << ex.message();
    ASSERT_TRUE(ex.headers);
    EXPECT_EQ(ex.headers->count("x-raw-bin"), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(ex.headers->at("x-raw-bin"), std::vector<std::string>{c.value});
    }
  }
}

struct TimeoutCase {
  const char* name;
  std::vector<std::string> values;
  std::string header = "grpc-timeout";
  bool deadline;
  int64_t min_ms = 0, max_ms = 0;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class DeadlineTest : public LifecycleTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(DeadlineTest, HandlerSeesTheDeadline) {
  const TimeoutCase& c = GetParam();
  StartRobot();
  PeerStreamOptions o;
  o.headers = {{c.header, c.values}};
  Script s;
  s.set_report_metadata(true);
  Exchange ex = Call(1, kUnary, s, o);
  ASSERT_TRUE(ex.close);
  EXPECT_FALSE(ex.close->has_status()) << ex.message();
  ASSERT_EQ(ex.replies.size(), 1u);
  EXPECT_EQ(ex.replies[0].has_deadline(), c.deadline);
  if (c.deadline) {
    EXPECT_GE(ex.replies[0].deadline_ms(), c.min_ms);
    EXPECT_LE(ex.replies[0].deadline_ms(), c.max_ms);
  }
}

// The bounds leave 10 s for reaching the handler: a sanitizer build on a busy machine took 3 s.
INSTANTIATE_TEST_SUITE_P(Timeouts, DeadlineTest,
                         ::testing::Values(TimeoutCase{"Seconds", {"30S"}, "grpc-timeout", true, 20000, 30000},
                                           TimeoutCase{"Minutes", {"2M"}, "grpc-timeout", true, 110000, 120000},
                                           TimeoutCase{
                                               "LastValueCounts", {"1S", "40S"}, "grpc-timeout", true, 30000, 40000},
                                           TimeoutCase{"UnknownUnit", {"1x"}, "grpc-timeout", false},
                                           TimeoutCase{"UnitOnly", {"S"}, "grpc-timeout", false},
                                           TimeoutCase{"NotANumber", {"1.5S"}, "grpc-timeout", false},
                                           TimeoutCase{"OtherLetterCase", {"1S"}, "Grpc-Timeout", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The deadline ends a call whose handler blocks, and the handler sees it. A call whose deadline
// passed before its handler was reached, as on a slow build, shows nothing of the handler: it is
// tried again with a longer deadline.
TEST_F(LifecycleTest, DeadlineEndsABlockedCall) {
  StartRobot();
  int64_t id = 0;
  for (const char* method : {kUnary, kServerStream, kClientStream, kBidi}) {
    SCOPED_TRACE(method);
    bool reached = false;
    for (std::chrono::milliseconds timeout(200); !reached && timeout <= std::chrono::minutes(1); timeout *= 4) {
      PeerStreamOptions o;
      o.headers = {{"grpc-timeout", {std::to_string(timeout.count()) + "m"}}};
      Script s;
      s.set_block(true);
      s.set_payload("call " + std::to_string(++id));
      Exchange ex = Call(id, method, s, o);
      ASSERT_TRUE(ex.close);
      EXPECT_EQ(ex.code(), 4);
      EXPECT_EQ(ex.message(), "context deadline exceeded");
      EXPECT_TRUE(ex.headers);
      reached = service_.BlockedWhileRunning(s.payload());
      if (reached) {
        EXPECT_TRUE(service_.WaitCancelled(s.payload(), peers::kPeerWait));
      }
    }
    EXPECT_TRUE(reached) << "no handler was reached before its call's deadline";
  }
}

TEST_F(LifecycleTest, PassedDeadlineFailsTheFirstRead) {
  StartRobot();
  PeerStreamOptions o;
  o.headers = {{"grpc-timeout", {"-1S"}}};
  Exchange ex = Call(1, kUnary, Script(), o);
  ASSERT_TRUE(ex.close);
  EXPECT_EQ(ex.code(), 4);
  EXPECT_EQ(ex.message(), "context deadline exceeded");
}

TEST_F(LifecycleTest, CancelEndsTheCall) {
  StartRobot();
  for (int rev : {0, 1}) {
    PeerStreamOptions o;
    o.revision = rev;
    auto stream = StartBlockedCall(rev + 1, o);
    ASSERT_TRUE(stream->Cancel());
    auto close = stream->WaitClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->status().code(), 2);
    EXPECT_EQ(close->status().message(), "context canceled");
    EXPECT_TRUE(close->has_response_trailers());
    EXPECT_TRUE(service_.WaitCancelled(rev + 1, peers::kPeerWait));
    // Later frames for the stream are ignored.
    EXPECT_TRUE(stream->SendMore("late"));
    EXPECT_TRUE(stream->HalfClose());
  }
  Exchange ex = Call(3, kUnary, Script());
  ASSERT_TRUE(ex.close);
  EXPECT_FALSE(ex.close->has_status());
}

// A cancel while the response waits for send window ends the wait.
TEST_F(LifecycleTest, CancelWhileWaitingForWindow) {
  StartRobot();
  PeerStreamOptions o;
  o.initial_window = 0;
  auto stream = tunnel_->NewStream(1, kServerStream, o);
  Script s;
  s.set_send_headers_first(true);
  s.set_response_count(3);
  ASSERT_TRUE(stream->SendMessage(Serialize(s)));
  ASSERT_TRUE(stream->HalfClose());
  ASSERT_TRUE(stream->WaitHeaders());
  ASSERT_TRUE(stream->Cancel());
  auto close = stream->WaitClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->status().message(), "context canceled");
  EXPECT_TRUE(stream->chunk_sizes().empty());
}

TEST_F(LifecycleTest, HandlerThatThrowsAnswersPanic) {
  StartRobot();
  const char* methods[] = {kUnary, kServerStream, kBidi};
  int64_t id = 1;
  for (const char* method : methods) {
    Script s;
    s.set_throw_exception(true);
    Exchange ex = Call(id++, method, s);
    ASSERT_TRUE(ex.close) << method;
    EXPECT_EQ(ex.code(), 13) << method;
    EXPECT_EQ(ex.message(), "panic") << method;
  }
  Exchange ex = Call(id, kUnary, Script());
  ASSERT_TRUE(ex.close);
  EXPECT_FALSE(ex.close->has_status());
}

// A handler that writes on after its call ended puts nothing on the tunnel after the close.
TEST_F(LifecycleTest, NoFramesAfterCloseFromAHandlerThatKeepsSending) {
  StartRobot();
  for (int rev : {0, 1}) {
    PeerStreamOptions o;
    o.revision = rev;
    auto stream = tunnel_->NewStream(rev + 1, kServerStream, o);
    Script s;
    s.set_send_until_cancelled(true);
    s.set_response_size(3000);
    ASSERT_TRUE(stream->SendMessage(Serialize(s)));
    ASSERT_TRUE(stream->HalfClose());
    ASSERT_TRUE(stream->WaitResponseBytes(30000));
    ASSERT_TRUE(stream->Cancel());
    auto close = stream->WaitClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->status().message(), "context canceled");
  }
  // Once every handler has returned, a last call proves the tunnel clean.
  ASSERT_TRUE(service_.WaitCancelled(2, peers::kPeerWait));
  Exchange ex = Call(3, kUnary, Script());
  ASSERT_TRUE(ex.close);
  EXPECT_EQ(service_.writes_after_failure(), 2);
}

// Under REVISION_ZERO a second frame for a stream whose handler does not take the first
// holds up the whole tunnel, until that stream's context ends.
TEST_F(LifecycleTest, RevisionZeroBackPressureEndsWithTheCall) {
  StartRobot();
  PeerStreamOptions o;
  o.revision = 0;
  o.headers = {{"grpc-timeout", {"300m"}}};
  auto stuck = tunnel_->NewStream(1, kClientStream, o);
  Script block;
  block.set_block(true);
  ASSERT_TRUE(stuck->SendMessage(Serialize(block)));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(stuck->SendMessage(Serialize(Script())));
  Exchange other = Call(2, kUnary, Script());
  ASSERT_TRUE(other.close);
  EXPECT_FALSE(other.close->has_status());
  auto close = stuck->WaitClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->status().code(), 4);
  EXPECT_EQ(close->status().message(), "context deadline exceeded");
}

// Calls whose deadlines pass as the cloud ends the tunnel. Each call's context ends on the
// deadline timer, which may still be running what that end sets off when the tunnel is over:
// none of it may reach the tunnel's objects once Serve has returned (the sanitizer builds
// tell). The cloud ends the tunnel as soon as the first deadline has ended its call, while the
// timer works through the others; the last call holds the tunnel's reads with its backlog.
TEST_F(LifecycleTest, DeadlinesPassingAsTheTunnelEnds) {
  constexpr int kRounds = 5, kCalls = 12;
  StartRobot();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) ServeAgain();
    std::vector<std::shared_ptr<PeerStream>> streams;
    for (int i = 0; i < kCalls; ++i) {
      const bool last = i + 1 == kCalls;
      PeerStreamOptions o;
      o.revision = last ? 0 : i % 2;
      o.headers = {{"grpc-timeout", {"300m"}}};
      const bool client_stream = last || i % 4 >= 2;
      auto stream = tunnel_->NewStream(i + 1, client_stream ? kClientStream : kServerStream, o);
      Script block;
      block.set_block(true);
      ASSERT_TRUE(stream->SendMessage(Serialize(block)));
      if (last) {
        for (int m = 0; m < 4; ++m) ASSERT_TRUE(stream->SendMessage(Serialize(Script())));
      } else if (!client_stream) {
        ASSERT_TRUE(stream->HalfClose());
      }
      streams.push_back(std::move(stream));
    }
    ASSERT_TRUE(streams.front()->WaitClose());
    auto result = StopRobot(grpc::Status(grpc::StatusCode::UNAVAILABLE, "cloud going away"));
    EXPECT_TRUE(result.started);
  }
}

TEST_F(LifecycleTest, CloudEndsTheTunnel) {
  StartRobot();
  // A unary call holds no thread of the tunnel while it runs; the tunnel still waits for it.
  auto unary = tunnel_->NewStream(2, kUnary);
  Script blocked;
  blocked.set_block(true);
  ASSERT_TRUE(unary->SendMessage(Serialize(blocked)));
  ASSERT_TRUE(unary->HalfClose());
  auto stream = StartBlockedCall(1);
  auto result = StopRobot(grpc::Status(grpc::StatusCode::UNAVAILABLE, "cloud going away"));
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.err.code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(result.err.Text(), "rpc error: code = Unavailable desc = cloud going away");
  EXPECT_TRUE(service_.WaitCancelled(1, peers::kPeerWait));
}

// A clean end from the cloud is a clean end, whatever the tunnel carried, and the server serves
// the next tunnel.
TEST_F(LifecycleTest, CleanEndWhateverTheTunnelCarried) {
  struct Case {
    const char* name;
    const char* method;  // none: the cloud opens no stream
    int code;
  };
  const Case cases[] = {
      {"no stream", nullptr, 0},
      {"a call answered", kUnary, 0},
      {"a call refused", "/tunneltest.TestService/Missing", 12},
  };
  StartRobot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.method) {
      EXPECT_EQ(Call(1, c.method, Script()).code(), c.code);
    }
    auto result = StopRobot();
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.err) << result.err.Text();
    ServeAgain();
  }
}

TEST_F(LifecycleTest, CallerCancelsServe) {
  StartRobot();
  StartBlockedCall(1);
  robot_ctx_->TryCancel();
  auto result = WaitServe();
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.err.code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(service_.WaitCancelled(1, peers::kPeerWait));
}

TEST_F(LifecycleTest, StopClosesTheTunnel) {
  StartRobot();
  auto stream = StartBlockedCall(1);
  std::thread stopper([this] { robot_->Stop(); });
  EXPECT_TRUE(tunnel_->WaitRobotClosed());
  stopper.join();  // returns once Serve has
  auto result = WaitServe();
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.err) << result.err.Text();
  EXPECT_TRUE(service_.WaitCancelled(1, peers::kPeerWait));
  // Its closing frames failed to go out.
  EXPECT_FALSE(stream->closed());
  robot_->Stop();
  robot_->GracefulStop();
}

TEST_F(LifecycleTest, StopWaitsForTheCloudToEnd) {
  CloudPeerOptions peer_opts;
  peer_opts.end_when_robot_closes = false;
  StartRobot({}, peer_opts);
  auto stream = StartBlockedCall(1);
  std::thread stopper([this] { robot_->Stop(); });
  ASSERT_TRUE(tunnel_->WaitRobotClosed());
  // New streams are refused, but the refusal cannot be sent any more.
  auto refused = tunnel_->NewStream(2, kUnary);
  tunnel_->End();
  stopper.join();
  auto result = WaitServe();
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.err) << result.err.Text();
  EXPECT_FALSE(refused->closed());
}

TEST_F(LifecycleTest, GracefulStopLetsRunningCallsFinish) {
  StartRobot();
  auto running = tunnel_->NewStream(1, kBidi);
  Script s;
  s.set_payload("before");
  ASSERT_TRUE(running->SendMessage(Serialize(s)));
  ASSERT_TRUE(running->WaitMessage());
  std::thread stopper([this] { robot_->GracefulStop(); });
  // New streams are refused once the stop is under way.
  std::optional<grpctunnel::v1::CloseStream> refusal;
  for (int64_t id = 10; !refusal || refusal->status().code() == 0; ++id) {
    Exchange ex = Call(id, kUnary, Script());
    ASSERT_TRUE(ex.close);
    refusal = ex.close;
    if (id > 1000) FAIL() << "never refused";
  }
  EXPECT_EQ(refusal->status().code(), 14);
  EXPECT_EQ(refusal->status().message(), "server is shutting down");
  // The running call goes on.
  s.set_payload("after");
  ASSERT_TRUE(running->SendMessage(Serialize(s)));
  auto m = running->WaitMessage();
  ASSERT_TRUE(m);
  Reply r;
  ASSERT_TRUE(r.ParseFromString(*m));
  EXPECT_EQ(r.payload(), "after");
  ASSERT_TRUE(running->HalfClose());
  Exchange ex = Collect(*running);
  EXPECT_FALSE(ex.close->has_status());
  tunnel_->End();
  stopper.join();
  auto result = WaitServe();
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.err);
}

TEST_F(LifecycleTest, ServeOnAStoppedServer) {
  for (bool graceful : {false, true}) {
    StartRobot();
    std::thread stopper([&] { graceful ? robot_->GracefulStop() : robot_->Stop(); });
    tunnel_->End();
    stopper.join();
    WaitServe();
    // The stream is opened, its headers read, and only then is the tunnel refused.
    grpc::ClientContext ctx;
    auto result = robot_->Serve(&ctx);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.err.code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(result.err.message(), "server is shutting down");
    auto refused = peer_->AcceptTunnel();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->WaitDone());
    tunnel_.reset();
    robot_.reset();
    peer_.reset();
  }
}

// The robot pings the cloud on a timer, also while the tunnel carries nothing; the cloud lets
// it. Pings once a second (gRPC sends none closer together), ten times as often as the
// robot's keep-alive, so that a cloud counting them as abuse (more than two strikes) ends
// the tunnel before the wait is out.
TEST_F(LifecycleTest, AnIdleTunnelOutlivesTheRobotsKeepalivePings) {
  peer_ = CloudPeer::Start(ca());
  ASSERT_TRUE(peer_);
  auto channel = DialWithKeepalive(peer_->address(), ca().ChannelCredentials(),
                                   KeepaliveParams{std::chrono::seconds(1), std::chrono::seconds(5)});
  ASSERT_TRUE(channel.ok()) << channel.error().message();
  robot_ = std::make_unique<ReverseTunnelServer>(*channel, *host_);
  ASSERT_TRUE(robot_->TryRegisterService(DescribeService<tunneltest::TestService>(), &service_).ok());
  ServeAgain();
  EXPECT_FALSE(tunnel_->WaitDone(std::chrono::seconds(8)));
  Script s;
  s.set_payload("after the pings");
  Exchange ex = Call(1, kUnary, s);
  ASSERT_TRUE(ex.close);
  EXPECT_FALSE(ex.close->has_status()) << ex.message();
  auto result = StopRobot();
  EXPECT_TRUE(result.err.ok()) << result.err.Text();
}

TEST_F(LifecycleTest, ServeWithoutACloud) {
  peer_ = CloudPeer::Start(ca());
  const std::string address = peer_->address();
  auto channel = peer_->Dial();
  peer_.reset();
  ReverseTunnelServer robot(channel, *host_);
  grpc::ClientContext ctx;
  auto result = robot.Serve(&ctx);
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.err.code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace tarn::tunnel
