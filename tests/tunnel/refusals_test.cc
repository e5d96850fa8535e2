// Bad input from the cloud: every refusal and protocol error with its code and text; the
// tunnel goes on afterwards unless the protocol says it ends.

#include <filesystem>
#include <tuple>

#include "tunnel_fixture.h"

namespace tarn::tunnel {
namespace {

// Adds to the base fixture a check on the peer's records at teardown and a probe call that shows
// the tunnel still works after a refusal.
class RefusalTest : public TunnelTest {
 protected:
  void TearDown() override {
    // tunnel_ is null when no tunnel was accepted. The check runs before the base TearDown ends
    // the tunnel, so it covers what the test itself caused. ServeAgain overwrites tunnel_, so
    // after it only the newer tunnel is checked.
    if (tunnel_) {
      EXPECT_TRUE(tunnel_->violations().empty());
    }
    TunnelTest::TearDown();
  }
  // The tunnel still serves calls.
  void ExpectTunnelAlive(int64_t id) {
    // Runs a whole unary call and expects its payload echoed; a close without a status means
    // success. The id must not belong to a stream still open, since a duplicate id ends the
    // tunnel.
    Script s;
    s.set_payload("still here");
    Exchange ex = Call(id, kUnary, s);
    ASSERT_TRUE(ex.close);
    EXPECT_FALSE(ex.close->has_status()) << ex.message();
    ASSERT_EQ(ex.replies.size(), 1u);
    EXPECT_EQ(ex.replies[0].payload(), "still here");
  }
};

// One new_stream that must be refused, with the gRPC code and the exact text expected in its close
// frame.
struct StartCase {
  const char* name;
  std::string method;
  int revision;
  int code;
  std::string text;
};

// GoogleTest finds PrintTo through the argument's namespace, so it has to stand beside the type.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class RefusedAtStartTest : public RefusalTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(RefusedAtStartTest, OnlyCloseStreamWithStatus) {
  const StartCase& c = GetParam();
  StartRobot();
  PeerStreamOptions o;
  o.revision = c.revision;
  // Only new_stream is sent, no request and no half-close, so the close can be an answer to
  // nothing else.
  auto stream = tunnel_->NewStream(7, c.method, o);
  auto close = stream->WaitClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->status().code(), c.code);
  EXPECT_EQ(close->status().message(), c.text);
  EXPECT_FALSE(close->has_response_trailers());
  // A zero wait is enough: frames of a stream arrive in order, so headers would have been here
  // before the close.
  EXPECT_FALSE(stream->WaitHeaders(std::chrono::milliseconds(0)));
  ExpectTunnelAlive(8);
}

// One leading slash is dropped before the name is checked and quoted, so "//x" is reported as "/x"
// and "/" as an empty name. If a slash is left, the name is well formed and merely unknown (12);
// if none is left, it is malformed (3). The revision cases use a valid method, so that 14 can only
// come from the revision.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedAtStartTest,
    ::testing::Values(StartCase{"UnknownMethod", "/tunneltest.TestService/Nope", 1, 12,
                                "tunneltest.TestService/Nope not implemented"},
                      StartCase{"UnknownService", "/nope.Service/Unary", 0, 12, "nope.Service/Unary not implemented"},
                      StartCase{"DoubleSlash", "//x", 1, 12, "/x not implemented"},
                      StartCase{"ThreeParts", "a/b/c", 1, 12, "a/b/c not implemented"},
                      StartCase{"MethodWithSlash", "/tunneltest.TestService/Unary/x", 1, 12,
                                "tunneltest.TestService/Unary/x not implemented"},
                      StartCase{"NoSlash", "tunneltest.TestService.Unary", 1, 3,
                                "tunneltest.TestService.Unary is not a well-formed method name"},
                      StartCase{"Empty", "", 1, 3, " is not a well-formed method name"},
                      StartCase{"OnlySlash", "/", 0, 3, " is not a well-formed method name"},
                      StartCase{"RevisionTwo", kUnary, 2, 14, "server does not support protocol revision 2"},
                      StartCase{"NegativeRevision", kUnary, -1, 14, "server does not support protocol revision -1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Request data that contradicts its envelope, and messages a method does not take.
struct ReadCase {
  const char* name;
  const char* method;
  // Plays the frames under test on a stream just opened. The lambdas ignore what the sends return,
  // so a case is judged by the close that follows.
  std::function<void(PeerStream&)> send;
  int code;
  std::string text;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadErrorTest : public RefusalTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadErrorTest, FinishesTheStream) {
  const ReadCase& c = GetParam();
  StartRobot();
  auto stream = tunnel_->NewStream(3, c.method);
  c.send(*stream);
  auto close = stream->WaitClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->status().code(), c.code);
  EXPECT_EQ(close->status().message(), c.text);
  // The method exists, so the stream was served and its headers precede the error, unlike in
  // RefusedAtStartTest.
  EXPECT_TRUE(stream->WaitHeaders(std::chrono::milliseconds(0)));
  ExpectTunnelAlive(4);
}

// A serialized Script with only the payload set, so it does not ask the handler to block or to
// send headers early.
std::string Msg(const std::string& payload) {
  Script s;
  s.set_payload(payload);
  return Serialize(s);
}

// The envelope's announced size decides about the limit, not the data: 52428801 is refused (8)
// with one byte sent, one above 50 MiB (50 * 1024 * 1024 = 52428800). 4294967295 is the largest
// uint32 and has to show up in the text unchanged, not as a negative number.
INSTANTIATE_TEST_SUITE_P(
    Envelopes, ReadErrorTest,
    ::testing::Values(
        ReadCase{"MoreDataThanEnvelope", kUnary, [](PeerStream& s) { s.SendEnvelope(3, "abcd"); }, 3,
                 "received more data than indicated by request message envelope"},
        ReadCase{"MoreDataThanEnvelopeLater", kClientStream,
                 [](PeerStream& s) {
                   // 3 of the 5 announced bytes are fine; the next 3 make 6, so the error comes
                   // with the second frame and not with the envelope.
                   s.SendEnvelope(5, "abc");
                   s.SendMore("def");
                 },
                 3, "received more data than indicated by request message envelope"},
        ReadCase{"EnvelopeBeforeMessageFinished", kBidi,
                 [](PeerStream& s) {
                   // The first message stands at 3 of 10 bytes when the next envelope comes, which
                   // is the "3/10" in the text.
                   s.SendEnvelope(10, "abc");
                   s.SendEnvelope(5, "x");
                 },
                 3, "received request message envelope before previous message finished (3/10)"},
        ReadCase{"DataWithoutEnvelope", kUnary, [](PeerStream& s) { s.SendMore("x"); }, 3,
                 "never received envelope for request message"},
        ReadCase{"SecondRequestForUnary", kUnary,
                 [](PeerStream& s) {
                   s.SendMessage(Msg("one"));
                   s.SendMessage(Msg("two"));
                   s.HalfClose();
                 },
                 3, "Already received request for non-client-stream method tunneltest.TestService/Unary"},
        ReadCase{"SecondRequestForServerStream", kServerStream,
                 [](PeerStream& s) {
                   // No half-close follows, unlike in the unary case: the second message alone has
                   // to bring the refusal.
                   s.SendMessage(Msg("one"));
                   s.SendMessage(Msg("two"));
                 },
                 3, "Already received request for non-client-stream method tunneltest.TestService/ServerStream"},
        ReadCase{"EnvelopeAboveLimit", kUnary, [](PeerStream& s) { s.SendEnvelope(52428801, "x"); }, 8,
                 "Received message larger than max (52428801 vs. 52428800)"},
        ReadCase{"LargestEnvelope", kUnary, [](PeerStream& s) { s.SendEnvelope(4294967295u, ""); }, 8,
                 "Received message larger than max (4294967295 vs. 52428800)"},
        ReadCase{"HalfCloseWithoutRequest", kUnary, [](PeerStream& s) { s.HalfClose(); }, 2, "EOF"},
        ReadCase{"FrameWithoutKind", kUnary, [](PeerStream& s) { s.SendEmptyFrame(); }, 2,
                 "protocol error: unrecognized frame type"},
        ReadCase{"FrameOfUnknownKind", kBidi, [](PeerStream& s) { s.SendUnknownKind(); }, 2,
                 "protocol error: unrecognized frame type"}),
    [](const auto& info) { return std::string(info.param.name); });

// An envelope at the limit is taken: the stream lives on until cancelled.
TEST_F(RefusalTest, EnvelopeAtTheLimitIsAccepted) {
  StartRobot();
  auto stream = tunnel_->NewStream(3, kUnary);
  ASSERT_TRUE(stream->SendEnvelope(52428800, std::string(1000, 'x')));
  // The update for all 1000 bytes shows that the data passed the size check and left the receive
  // queue before the cancel is sent.
  ASSERT_TRUE(stream->WaitWindowUpdates(1000));
  ASSERT_TRUE(stream->Cancel());
  auto close = stream->WaitClose();
  ASSERT_TRUE(close);
  // A cancelled call is reported as UNKNOWN (2), not as gRPC's CANCELLED (1). An envelope refused
  // for its size would have given 8.
  EXPECT_EQ(close->status().code(), 2);
  EXPECT_EQ(close->status().message(), "context canceled");
}

// A client-streaming stream whose handler stopped reading after its first message, with a
// whole receive window of data sent after it.
std::shared_ptr<peers::PeerStream> FillReceiveWindow(peers::PeerTunnel& tunnel) {
  // Returns a value, so it can use only EXPECT and not ASSERT. Callers have to check HasFailure()
  // before they rely on the window being full.
  auto stream = tunnel.NewStream(3, kClientStream);
  Script block;
  block.set_block(true);
  const std::string first = Serialize(block);
  // A message can leave the receive queue before the handler asks for it. This one takes that
  // place, so that the data sent next stays in the window.
  const std::string second = Msg("stuck in the handoff");
  EXPECT_TRUE(stream->SendMessage(first));
  EXPECT_TRUE(stream->SendMessage(second));
  // Both were taken from the window; the handler reads no more after the first.
  EXPECT_TRUE(stream->WaitWindowUpdates(first.size() + second.size()));
  // With both messages given back the window is whole again, and these 65536 bytes fill it
  // exactly. The envelope announces 70000, so one byte more breaks the window but not the
  // envelope.
  EXPECT_TRUE(stream->SendEnvelope(70000, std::string(65536, 'w')));
  return stream;
}

// A client-streaming handler that stops reading leaves its data in the receive window.
TEST_F(RefusalTest, ReceiveWindowExceeded) {
  StartRobot();
  auto stream = FillReceiveWindow(*tunnel_);
  ASSERT_FALSE(HasFailure());
  // Byte 65537 of the window, yet only byte 65537 of the 70000 announced.
  ASSERT_TRUE(stream->SendMore("w"));
  auto close = stream->WaitClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->status().code(), 8);
  EXPECT_EQ(close->status().message(), "flow control window exceeded");
  // The handler is still blocked in its call, so the error has to cancel it as well as close the
  // stream.
  EXPECT_TRUE(service_.WaitCancelled(1, peers::kPeerWait));
  ExpectTunnelAlive(4);
}

// The other side of the limit: if exactly 65536 bytes counted as too many, the close would carry
// the flow control text instead of the cancel's.
TEST_F(RefusalTest, FullReceiveWindowIsAccepted) {
  StartRobot();
  auto stream = FillReceiveWindow(*tunnel_);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(stream->Cancel());
  auto close = stream->WaitClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->status().message(), "context canceled");
}

// Frames the protocol says to ignore change nothing.
TEST_F(RefusalTest, IgnoredFrames) {
  StartRobot();
  PeerStreamOptions zero;
  zero.revision = 0;
  // The same frames run once with the peer's default options and once with revision 0, on separate
  // ids.
  for (auto [id, opts] : {std::pair{1, PeerStreamOptions{}}, std::pair{2, zero}}) {
    auto stream = tunnel_->NewStream(id, kUnary, opts);
    Script s;
    s.set_payload("ok");
    ASSERT_TRUE(stream->WindowUpdate(0));
    ASSERT_TRUE(stream->SendMessage(Serialize(s)));
    ASSERT_TRUE(stream->WindowUpdate(100));
    ASSERT_TRUE(stream->HalfClose());
    ASSERT_TRUE(stream->HalfClose());
    // On an open stream, data without an envelope is an error (see DataWithoutEnvelope); after the
    // half-close it has to be dropped. The stream may even be finished by now, and then the frame
    // belongs to an unknown stream and is dropped as well.
    ASSERT_TRUE(stream->SendMore("after half-close"));
    Exchange ex = Collect(*stream);
    ASSERT_TRUE(ex.close);
    EXPECT_FALSE(ex.close->has_status()) << ex.message();
    ASSERT_EQ(ex.replies.size(), 1u);
    EXPECT_EQ(ex.replies[0].payload(), "ok");
  }
}

// A frame for a stream that is not there gets no answer.
TEST_F(RefusalTest, FramesForUnknownStreamsAreDropped) {
  StartRobot();
  ClientToServer f;
  f.set_stream_id(7);
  f.mutable_half_close();
  ASSERT_TRUE(tunnel_->Send(f));
  // The frame kinds share a oneof, so setting the next kind clears the last one while the stream
  // id stays.
  f.set_more_request_data("stray");
  ASSERT_TRUE(tunnel_->Send(f));
  f.mutable_cancel();
  ASSERT_TRUE(tunnel_->Send(f));
  // Uses id 7 on purpose: the stray frames must leave nothing behind that blocks the id. As frames
  // are handled in order, the finished call also shows that all three were processed before
  // stray_frames() is read.
  ExpectTunnelAlive(7);
  EXPECT_EQ(tunnel_->stray_frames(), 0);
}

// A stream id may be used again once its stream is finished.
TEST_F(RefusalTest, StreamIdReusedAfterFinish) {
  StartRobot();
  // The second call starts as soon as the first one's close has arrived. The id must be free by
  // then, or the new stream would end the tunnel as a duplicate.
  ExpectTunnelAlive(5);
  ExpectTunnelAlive(5);
}

TEST_F(RefusalTest, DuplicateStreamIdEndsTheTunnel) {
  StartRobot();
  auto stream = tunnel_->NewStream(7, kServerStream);
  Script block;
  block.set_block(true);
  // Headers sent first let the peer see that the handler runs although it blocks. The later check
  // for its cancellation needs a handler that has really started.
  block.set_send_headers_first(true);
  ASSERT_TRUE(stream->SendMessage(Serialize(block)));
  ASSERT_TRUE(stream->HalfClose());
  ASSERT_TRUE(stream->WaitHeaders());  // the handler runs
  tunnel_->NewStream(7, kUnary);
  // The peer does not end the tunnel here, so Serve has to return by itself, with its own error.
  auto result = WaitServe();
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.err.message(), "cannot create stream ID 7: already exists");
  EXPECT_EQ(result.err.code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(result.err.Text(), "cannot create stream ID 7: already exists");
  EXPECT_TRUE(service_.WaitCancelled(1, peers::kPeerWait));
  EXPECT_TRUE(tunnel_->WaitDone());
}

// Frames that do not parse: the tunnel cannot be trusted past them, so it ends with an error
// at once, with or without frames queued behind, and the server serves the next tunnel.
struct UnparsableCase {
  const char* name;
  // The frame as raw bytes. The cases give explicit lengths, as a zero byte would otherwise cut
  // the string short.
  std::string bytes;
};

void PrintTo(const UnparsableCase& c, std::ostream* os) { *os << c.name; }

class UnparsableFrameTest : public RefusalTest,
                            public ::testing::WithParamInterface<std::tuple<UnparsableCase, bool>> {};

TEST_P(UnparsableFrameTest, EndsTheTunnelWithAnError) {
  const auto& [c, followed] = GetParam();
  StartRobot();
  auto running = tunnel_->NewStream(1, kServerStream);
  // A blocked handler is kept running so that the test can see the end of the tunnel cancel work
  // in progress.
  Script block;
  block.set_block(true);
  block.set_send_headers_first(true);
  ASSERT_TRUE(running->SendMessage(Serialize(block)));
  ASSERT_TRUE(running->HalfClose());
  ASSERT_TRUE(running->WaitHeaders());

  ASSERT_TRUE(tunnel_->SendRaw(c.bytes));
  // The stream is dropped unchecked, as the tunnel may already be down when the call is sent.
  if (followed) tunnel_->StartCall(2, kUnary, Serialize(Script()));
  auto result = WaitServe();
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.err.code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(result.err.message(), "grpc: failed to unmarshal the received message");
  EXPECT_TRUE(service_.WaitCancelled(1, peers::kPeerWait));
  EXPECT_TRUE(tunnel_->WaitDone());
  // The robot is the gRPC client of the tunnel RPC and has no status to send, so the peer sees a
  // cancellation.
  EXPECT_TRUE(tunnel_->cancelled());

  ServeAgain();
  ExpectTunnelAlive(3);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, UnparsableFrameTest,
    ::testing::Combine(::testing::Values(
                           // new_stream {method_name "\xff\xfe/"}: a string that is not UTF-8
                           UnparsableCase{"MethodNameNotUtf8", std::string("\x08\x07\x12\x05\x0a\x03\xff\xfe/", 9)},
                           UnparsableCase{"FieldNumberZero", std::string("\x08\x07\x00\x01", 4)},
                           UnparsableCase{"TruncatedLength", std::string("\x08\x07\x1a\x10\x08", 5)},
                           UnparsableCase{"EndGroupWithoutStart", std::string("\x08\x07\x0c", 3)}),
                       ::testing::Bool()),
    [](const auto& info) {
      // Each frame runs twice, giving names such as TruncatedLengthAlone and
      // TruncatedLengthThenACall.
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "ThenACall" : "Alone");
    });

// Threads of this process.
int ThreadCount() {
  // Linux keeps one entry per thread in this directory. Threads of gRPC and of the peer count too,
  // so only the difference between two readings means something.
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Past the cap a new stream is refused with 8; the streams within it are served, and once
// they end their threads go, but for a few kept for reuse.
TEST_F(RefusalTest, StreamsBeyondTheCapAreRefused) {
  constexpr int64_t kCap = 32;
  TunnelOptions opts;
  opts.max_concurrent_streams = kCap;
  StartRobot(opts);
  // A first call before the baseline, so that threads started on first use are already counted in
  // it.
  ExpectTunnelAlive(100);
  const int baseline = ThreadCount();
  std::vector<std::shared_ptr<PeerStream>> open;
  for (int64_t id = 1; id <= kCap; ++id) {
    auto stream = tunnel_->NewStream(id, kBidi);
    ASSERT_TRUE(stream->SendMessage(Msg("in")));
    // The reply proves that the handler runs. Without a half-close the stream stays open and keeps
    // its place under the cap.
    ASSERT_TRUE(stream->WaitMessage());
    open.push_back(stream);
  }
  auto refused = tunnel_->NewStream(kCap + 1, kBidi);
  auto close = refused->WaitClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->status().code(), 8);
  EXPECT_EQ(close->status().message(), "too many concurrent streams (limit 32)");
  EXPECT_FALSE(close->has_response_trailers());
  for (auto& stream : open) {
    ASSERT_TRUE(stream->SendMessage(Msg("more")));
    ASSERT_TRUE(stream->HalfClose());
    Exchange ex = Collect(*stream);
    ASSERT_TRUE(ex.close);
    EXPECT_FALSE(ex.close->has_status()) << ex.message();
    // WaitMessage above already took the reply to "in", so only the reply to "more" is left.
    EXPECT_EQ(ex.replies.size(), 1u);
  }
  // Streams that ended make room for new ones.
  ExpectTunnelAlive(kCap + 2);
  constexpr int kKeptForReuse = 8;
  const auto give_up = std::chrono::steady_clock::now() + peers::kPeerWait;
  // Threads may end some time after the close frame, hence the polling. If all 32 handler threads
  // stayed, the count would never come down to 8 above the baseline.
  while (ThreadCount() > baseline + kKeptForReuse && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(ThreadCount(), baseline + kKeptForReuse);
}

}  // namespace
}  // namespace tarn::tunnel
