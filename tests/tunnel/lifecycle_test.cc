// Negotiation, call metadata and deadlines, cancellation, the ends of calls and tunnels, and
// handlers that misbehave.

#include <iterator>

#include "support/context.h"
#include "support/endpoint.h"
#include "support/mutex.h"
#include "tunnel/internal/test_hook.h"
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

// Stops an end of a call where it has taken hold of the call's stream (tunnel/internal/
// test_hook.h): the first one after Arm(), until its tunnel waits for tasks or the test lets
// it go.
class CallEndStop {
 public:
  CallEndStop() { test_hook.store(&Hook, std::memory_order_release); }
  // Whatever is stopped goes on, on every way out of the test.
  ~CallEndStop() {
    test_hook.store(nullptr, std::memory_order_release);
    MutexLock lock(&state_.mu);
    state_.let_go = true;
    state_.changed.SignalAll();
  }
  CallEndStop(const CallEndStop&) = delete;
  CallEndStop& operator=(const CallEndStop&) = delete;

  // For the next tunnel: its first end of a call stops.
  void Arm() {
    MutexLock lock(&state_.mu);
    state_.armed = true;
    state_.tunnel_waits = false;
    state_.let_go = false;
  }
  // Whether an end stopped within the peer's wait.
  bool WaitStopped() {
    const auto give_up = std::chrono::steady_clock::now() + peers::kPeerWait;
    MutexLock lock(&state_.mu);
    while (!state_.holding) {
      if (!state_.changed.WaitUntil(&state_.mu, give_up)) return state_.holding;
    }
    return true;
  }
  // Once Serve has returned: whether the stopped end went on before, as its tunnel waited for
  // it. If not, it goes on now into what the tunnel left behind, and this returns once the
  // timer thread has run it.
  bool WentOnBeforeServeReturned() {
    {
      MutexLock lock(&state_.mu);
      if (!state_.holding) return true;
      state_.let_go = true;
      state_.changed.SignalAll();
      while (state_.holding) state_.changed.Wait(&state_.mu);
    }
    // The timer thread ends one context after the other: a later deadline ends once the
    // stopped end has run.
    Context::Background().WithTimeout(std::chrono::milliseconds(1)).Wait();
    return false;
  }

 private:
  static void Hook(TestHookPoint point) {
    MutexLock lock(&state_.mu);
    if (point == TestHookPoint::kWaitingForTasks) {
      state_.tunnel_waits = true;
      state_.changed.SignalAll();
      return;
    }
    if (!state_.armed) return;
    state_.armed = false;
    state_.holding = true;
    state_.changed.SignalAll();
    while (!state_.tunnel_waits && !state_.let_go) state_.changed.Wait(&state_.mu);
    state_.holding = false;
    state_.changed.SignalAll();
  }

  struct State {
    Mutex mu;
    CondVar changed;
    bool armed ABSL_GUARDED_BY(mu) = false;         // the next end of a call stops
    bool holding ABSL_GUARDED_BY(mu) = false;       // an end is stopped
    bool tunnel_waits ABSL_GUARDED_BY(mu) = false;  // Serve waits for tasks still counted
    bool let_go ABSL_GUARDED_BY(mu) = false;
  };
  // The hook is a plain function; its state outlives the threads that may run it.
  static State state_;
};
CallEndStop::State CallEndStop::state_;

// A deadline ends its call on the timer thread, where the end may take hold of the call's
// stream just as the cloud ends the tunnel: the tunnel must wait for it, or it reaches the
// tunnel's objects once they are gone (the sanitizer builds report that use). The end is
// stopped there, on a stream whose call has not started, so that no other task of the tunnel
// runs, and goes on once the tunnel waits for it; if Serve returns first, it goes on after.
TEST_F(LifecycleTest, DeadlinesPassingAsTheTunnelEnds) {
  struct Case {
    const char* name;
    const char* method;
    int revision;
    bool whole_request;  // else only its first bytes; never a half-close
  };
  const Case cases[] = {
      {"WholeRequestRevisionOne", kUnary, 1, true},
      {"PartOfARequestRevisionZero", kServerStream, 0, false},
  };
  CallEndStop stop;
  StartRobot();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i > 0) ServeAgain();
    stop.Arm();
    PeerStreamOptions o;
    o.revision = c.revision;
    // Long enough that the stream is set up well before: the end then runs on the timer thread.
    o.headers = {{"grpc-timeout", {"1S"}}};
    auto stream = tunnel_->NewStream(1, c.method, o);
    const std::string request = Serialize(EchoOfSize(100));
    ASSERT_TRUE(c.whole_request ? stream->SendMessage(request)
                                : stream->SendEnvelope(request.size(), request.substr(0, 10)));
    ASSERT_TRUE(stop.WaitStopped()) << "the call's deadline did not end it";
    auto result = StopRobot(grpc::Status(grpc::StatusCode::UNAVAILABLE, "cloud going away"));
    EXPECT_TRUE(result.started);
    ASSERT_TRUE(stop.WentOnBeforeServeReturned()) << "Serve returned while the end of a call held its stream";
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
