// Calls of each kind through the tunnel, under both protocol revisions.

#include "tunnel_fixture.h"

namespace tarn::tunnel {
namespace {

// Plays the cloud's side of a tunnel, calls a robot's test service through it and checks the
// headers, replies, chunk sizes and closing frame that come back. A test starts the robot first,
// then sends a Script, the request that tells the handler what to answer. Call does this in one
// step; tests that control the frames open a stream, send, half-close, and let Collect gather the
// outcome into an Exchange. CallsTest runs each body under revisions 0 and 1, while ChunkingTest
// runs one body over a table of message sizes and send windows.
class CallsTest : public TunnelTest, public ::testing::WithParamInterface<int> {
 protected:
  // Sets only the revision and leaves the other options at their defaults. A CallsTest body that
  // opens a stream without these options would run the same protocol in both instances.
  PeerStreamOptions Rev() const {
    PeerStreamOptions o;
    o.revision = GetParam();
    return o;
  }
  // Reads the violations before the base class tears down, so a test fails on a recorded violation
  // even when its own expectations held. The pointer is checked because a test can end without a
  // tunnel.
  void TearDown() override {
    if (tunnel_) {
      EXPECT_TRUE(tunnel_->violations().empty());
    }
    TunnelTest::TearDown();
  }
};

TEST_P(CallsTest, UnaryCarriesHeadersMessageAndTrailers) {
  StartRobot();
  Script s;
  s.set_payload("hello robot");
  (*s.mutable_headers())["x-head"] = "h1";
  (*s.mutable_trailers())["x-trail"] = "t1";
  Exchange ex = Call(1, kUnary, s, Rev());
  // The close is optional and is dereferenced below, so its absence has to end the test here, not
  // just be recorded.
  ASSERT_TRUE(ex.close);
  // Success shows as a closing frame without any status, not as a status with code 0.
  EXPECT_FALSE(ex.close->has_status());
  ASSERT_TRUE(ex.close->has_response_trailers());
  EXPECT_EQ(ex.close->response_trailers().md().at("x-trail").val(0), "t1");
  ASSERT_TRUE(ex.headers);
  EXPECT_EQ(ex.headers->at("x-head"), std::vector<std::string>{"h1"});
  ASSERT_EQ(ex.replies.size(), 1u);
  EXPECT_EQ(ex.replies[0].payload(), "hello robot");

  auto result = StopRobot();
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.err) << result.err.Text();
}

TEST_P(CallsTest, SuccessCarriesEmptyTrailersAndNoStatus) {
  StartRobot();
  Exchange ex = Call(1, kUnary, Script(), Rev());
  ASSERT_TRUE(ex.close);
  EXPECT_FALSE(ex.close->has_status());
  // Presence and content are checked apart: an absent trailers message would also read as an empty
  // map.
  EXPECT_TRUE(ex.close->has_response_trailers());
  EXPECT_TRUE(ex.close->response_trailers().md().empty());
  ASSERT_EQ(ex.replies.size(), 1u);
}

TEST_P(CallsTest, ServerStreamingSendsEveryResponse) {
  StartRobot();
  Script s;
  s.set_response_count(5);
  s.set_response_size(1000);
  s.set_send_headers_first(true);
  (*s.mutable_headers())["x-h"] = "v";
  Exchange ex = Call(3, kServerStream, s, Rev());
  ASSERT_TRUE(ex.close);
  EXPECT_FALSE(ex.close->has_status()) << ex.message();
  ASSERT_TRUE(ex.headers);
  EXPECT_EQ(ex.headers->count("x-h"), 1u);
  ASSERT_EQ(ex.replies.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    // The index ties each reply to its place, so a swapped or repeated reply fails even though the
    // count is right.
    EXPECT_EQ(ex.replies[i].index(), i);
    EXPECT_EQ(ex.replies[i].payload().size(), 1000u);
  }
}

TEST_P(CallsTest, ClientStreamingGetsEveryRequest) {
  StartRobot();
  auto stream = tunnel_->NewStream(5, kClientStream, Rev());
  int64_t bytes = 0;
  for (int i = 0; i < 4; ++i) {
    Script s;
    // The payloads grow to 30000, 60000, 90000 and 120000 bytes, 300000 in all. The sum counts
    // payload bytes, not serialized ones, to match what the handler reports.
    s.set_payload(std::string(30000 * (i + 1), 'r'));
    bytes += static_cast<int64_t>(s.payload().size());
    ASSERT_TRUE(stream->SendMessage(Serialize(s)));
  }
  ASSERT_TRUE(stream->HalfClose());
  Exchange ex = Collect(*stream);
  ASSERT_TRUE(ex.close);
  EXPECT_FALSE(ex.close->has_status()) << ex.message();
  ASSERT_EQ(ex.replies.size(), 1u);
  EXPECT_EQ(ex.replies[0].requests(), 4);
  EXPECT_EQ(ex.replies[0].request_bytes(), bytes);
}

TEST_P(CallsTest, BidiInterleavesRequestsAndResponses) {
  StartRobot();
  auto stream = tunnel_->NewStream(9, kBidi, Rev());
  for (int i = 0; i < 3; ++i) {
    Script s;
    s.set_payload("ping " + std::to_string(i));
    ASSERT_TRUE(stream->SendMessage(Serialize(s)));
    // Each answer comes before the next request is sent.
    auto m = stream->WaitMessage();
    ASSERT_TRUE(m);
    Reply r;
    ASSERT_TRUE(r.ParseFromString(*m));
    EXPECT_EQ(r.payload(), "ping " + std::to_string(i));
    // The count runs 1, 2, 3, which shows that one handler invocation reads all the requests.
    EXPECT_EQ(r.requests(), i + 1);
  }
  ASSERT_TRUE(stream->HalfClose());
  Exchange ex = Collect(*stream);
  ASSERT_TRUE(ex.close);
  EXPECT_FALSE(ex.close->has_status()) << ex.message();
}

TEST_P(CallsTest, FailedCallSendsHeadersThenStatusWithTrailers) {
  StartRobot();
  Script s;
  s.set_fail_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
  s.set_fail_message("no such map");
  (*s.mutable_trailers())["x-why"] = "gone";
  Exchange ex = Call(1, kUnary, s, Rev());
  ASSERT_TRUE(ex.close);
  EXPECT_EQ(ex.code(), 5);
  EXPECT_EQ(ex.message(), "no such map");
  // The script names no headers and no reply is sent, yet a failed call still has to deliver a
  // headers frame.
  EXPECT_TRUE(ex.headers);
  EXPECT_TRUE(ex.replies.empty());
  EXPECT_EQ(ex.close->response_trailers().md().at("x-why").val(0), "gone");
}

// A request that does not decode is the handler's error: code 2 with the decoder's text.
TEST_P(CallsTest, UnparsableRequestIsTheHandlersError) {
  StartRobot();
  for (const char* method : {kUnary, kServerStream}) {
    SCOPED_TRACE(method);
    // StartCall takes raw bytes where Call takes a Script. Each 0xff has the varint continuation
    // bit set, so the first field tag never ends and parsing fails. Comparing the pointers is
    // enough, as method is a copy of one of the two constants in the list.
    Exchange ex = Collect(*tunnel_->StartCall(method == kUnary ? 1 : 3, method, "\xff\xff\xff", Rev()));
    ASSERT_TRUE(ex.close);
    EXPECT_EQ(ex.code(), 2);
    EXPECT_EQ(ex.message(), "proto: cannot parse invalid wire-format data");
    EXPECT_TRUE(ex.replies.empty());
  }
  // A handler's own 13 without text stays as it is.
  Script s;
  s.set_fail_code(static_cast<int>(grpc::StatusCode::INTERNAL));
  Exchange ex = Call(5, kUnary, s, Rev());
  ASSERT_TRUE(ex.close);
  EXPECT_EQ(ex.code(), 13);
  EXPECT_EQ(ex.message(), "");
}

TEST_P(CallsTest, LargeMessagesBothWays) {
  StartRobot();
  Script s;
  // A 12 MiB request and a 20 MiB response both exceed gRPC's default receive limit of 4 MiB.
  s.set_payload(std::string(12 << 20, 'q'));
  s.set_response_size(20 << 20);
  auto stream = tunnel_->NewStream(11, kUnary, Rev());
  ASSERT_TRUE(stream->SendMessage(Serialize(s)));
  ASSERT_TRUE(stream->HalfClose());
  Exchange ex = Collect(*stream);
  ASSERT_TRUE(ex.close);
  EXPECT_FALSE(ex.close->has_status()) << ex.message();
  ASSERT_EQ(ex.replies.size(), 1u);
  EXPECT_EQ(ex.replies[0].payload().size(), size_t{20} << 20);
  EXPECT_EQ(ex.replies[0].request_bytes(), int64_t{12} << 20);
  for (size_t n : stream->chunk_sizes()) EXPECT_LE(n, 16384u);
  // Only revision 1 has flow control. The bound is 12582912 - 65536 = 12517376 bytes.
  if (GetParam() == 1) {
    // No updates follow the half-close, so the last window's worth may stay ungranted.
    EXPECT_GE(stream->window_granted(), (uint64_t{12} << 20) - 65536);
  }
}

// A client may grant window only in updates of half its window, even within a message: the
// robot must not hold back the bytes it sent before it waits for more window.
TEST_P(CallsTest, LargeUnaryResponseReachesAClientGrantingHalfWindows) {
  StartRobot();
  Script s;
  s.set_response_size(1 << 20);
  PeerStreamOptions o = Rev();
  // With this off, the client waits for half a window of bytes before it grants more. If the robot
  // waited for window with sent bytes still buffered, each side would wait for the other.
  o.grant_in_progress = false;
  auto stream = tunnel_->NewStream(12, kUnary, o);
  ASSERT_TRUE(stream->SendMessage(Serialize(s)));
  ASSERT_TRUE(stream->HalfClose());
  Exchange ex = Collect(*stream);
  ASSERT_TRUE(ex.close) << "the response stalled";
  EXPECT_FALSE(ex.close->has_status()) << ex.message();
  ASSERT_EQ(ex.replies.size(), 1u);
  EXPECT_EQ(ex.replies[0].payload().size(), size_t{1} << 20);
}

// The robot accepts any chunking of a request: tiny frames, empty ones, and small frames
// after large ones all make up the same message.
TEST_P(CallsTest, RequestArrivesWholeFromAnyChunking) {
  struct Case {
    const char* name;
    size_t payload;
    std::vector<size_t> cuts;  // frame sizes, repeated until the message is sent
  };
  const Case cases[] = {
      {"TinyFrames", 3000, {1}},
      {"SmallAfterLarge", 40000, {16384, 1, 1, 5000}},
      {"EmptyFramesBetween", 40000, {0, 7000, 0, 3}},
  };
  StartRobot();
  int64_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    std::string payload(c.payload, '\0');
    // A period of 251 does not divide the frame sizes, so lost or swapped pieces change the
    // content: offset 16384 holds 69, not 0.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
    s.set_payload(payload);
    const std::string bytes = Serialize(s);
    auto stream = tunnel_->NewStream(id++, kUnary, Rev());
    size_t off = 0;
    // The first pass always runs, because it sends the envelope even when its piece is empty. The
    // loop ends only if some cut is above zero: {0, 7000, 0, 3} moves 7003 bytes a round.
    for (size_t i = 0; i == 0 || off < bytes.size(); ++i) {
      const std::string part = bytes.substr(off, c.cuts[i % c.cuts.size()]);
      // Only the first frame announces the size of the whole message; the later ones carry bare
      // bytes. The last piece may be shorter than its cut, as substr stops at the end.
      ASSERT_TRUE(i == 0 ? stream->SendEnvelope(static_cast<uint32_t>(bytes.size()), part) : stream->SendMore(part));
      off += part.size();
    }
    ASSERT_TRUE(stream->HalfClose());
    Exchange ex = Collect(*stream);
    ASSERT_TRUE(ex.close);
    EXPECT_FALSE(ex.close->has_status()) << ex.message();
    ASSERT_EQ(ex.replies.size(), 1u);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both payloads.
    EXPECT_TRUE(ex.replies[0].payload() == payload);
  }
}

TEST_P(CallsTest, ConcurrentCallsShareTheTunnel) {
  StartRobot();
  std::vector<std::shared_ptr<PeerStream>> streams;
  for (int i = 0; i < 24; ++i) {
    PeerStreamOptions o = Rev();
    Script s;
    // Each stream has its own length and letter, 50000 times 'a' up to 50023 times 'x', so data
    // that strays between streams shows up.
    s.set_payload(std::string(50000 + i, static_cast<char>('a' + i)));
    s.set_response_count(3);
    auto stream = tunnel_->NewStream(100 + i, kServerStream, o);
    ASSERT_TRUE(stream->SendMessage(Serialize(s), 7000));
    ASSERT_TRUE(stream->HalfClose());
    streams.push_back(stream);
  }
  // Collecting starts only after all 24 requests are out, so the calls overlap on the tunnel.
  for (int i = 0; i < 24; ++i) {
    Exchange ex = Collect(*streams[i]);
    ASSERT_TRUE(ex.close);
    EXPECT_FALSE(ex.close->has_status()) << ex.message();
    ASSERT_EQ(ex.replies.size(), 3u);
    EXPECT_EQ(ex.replies[2].payload(), std::string(50000 + i, static_cast<char>('a' + i)));
  }
}

INSTANTIATE_TEST_SUITE_P(Revisions, CallsTest, ::testing::Values(0, 1),
                         [](const auto& info) { return "Revision" + std::to_string(info.param); });

// Routing by method name: the leading slash is optional.
TEST_F(TunnelTest, MethodNameWithOrWithoutLeadingSlash) {
  StartRobot();
  for (const char* name : {"/tunneltest.TestService/Unary", "tunneltest.TestService/Unary"}) {
    Script s;
    s.set_payload(name);
    // Both passes use stream id 1; the first call has closed before the second opens.
    Exchange ex = Call(1, name, s);
    ASSERT_TRUE(ex.close) << name;
    EXPECT_FALSE(ex.close->has_status()) << name << ": " << ex.message();
    ASSERT_EQ(ex.replies.size(), 1u);
    EXPECT_EQ(ex.replies[0].payload(), name);
  }
}

// Chunking of responses at 16384 bytes, also under the send window.
struct ChunkCase {
  const char* name;
  int revision;
  size_t message;
  uint32_t window;
  // {0} means one empty chunk, while {} means that no chunk arrives.
  std::vector<size_t> chunks;        // as they arrive while the window allows
  uint32_t update = 0;               // then granted at once, when not 0
  std::vector<size_t> after_update;  // the chunks that follow
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ChunkCase. Without it, a failure would print the struct as raw bytes.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ChunkingTest : public TunnelTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkingTest, ResponseChunks) {
  const ChunkCase& c = GetParam();
  StartRobot();
  PeerStreamOptions o;
  o.revision = c.revision;
  o.initial_window = c.window;
  // The peer must not grant window by itself, or the cases that wait for window would run on past
  // their first part.
  o.auto_window = false;
  // A server-streaming reply of one message carries nothing but the echo.
  auto stream = tunnel_->NewStream(1, kServerStream, o);
  ASSERT_TRUE(stream->SendMessage(Serialize(EchoOfSize(c.message))));
  ASSERT_TRUE(stream->HalfClose());
  size_t first_part = 0;
  for (size_t n : c.chunks) first_part += n;
  ASSERT_TRUE(stream->WaitResponseBytes(first_part));
  if (c.update != 0) {
    // The response has to be stuck at this point: the call is still open and nothing beyond the
    // first part has arrived.
    EXPECT_FALSE(stream->closed());
    EXPECT_EQ(stream->chunk_sizes(), c.chunks);
    ASSERT_TRUE(stream->WindowUpdate(c.update));
  }
  Exchange ex = Collect(*stream);
  ASSERT_TRUE(ex.close);
  EXPECT_FALSE(ex.close->has_status()) << ex.message();
  ASSERT_EQ(ex.replies.size(), 1u);
  std::vector<size_t> all = c.chunks;
  all.insert(all.end(), c.after_update.begin(), c.after_update.end());
  // Compares the chunks of the whole response, so an extra chunk or a different split after the
  // update fails too.
  EXPECT_EQ(stream->chunk_sizes(), all);
  // This fixture has no TearDown of its own that checks the violations, so the body does it.
  EXPECT_TRUE(tunnel_->violations().empty());
}

// A chunk is cut at 16384 bytes or at the window left, whichever is smaller: 40000 gives 16384,
// 16384 and 7232, while 20000 under a window of 10000 stops after 10000. An empty message uses no
// window, yet its chunk waits while the window is 0, and a grant of 1 byte frees it. Under
// revision 0 a window of 0 holds nothing back.
INSTANTIATE_TEST_SUITE_P(Sizes, ChunkingTest,
                         ::testing::Values(ChunkCase{"Empty", 1, 0, 65536, {0}, 0, {}},
                                           ChunkCase{"Exactly16384", 1, 16384, 65536, {16384}, 0, {}},
                                           ChunkCase{"OneByteMore", 1, 16385, 65536, {16384, 1}, 0, {}},
                                           ChunkCase{"OneByteMoreNoFlowControl", 0, 16385, 0, {16384, 1}, 0, {}},
                                           ChunkCase{"WithinWindow", 1, 40000, 65536, {16384, 16384, 7232}, 0, {}},
                                           ChunkCase{"WaitsForWindow", 1, 20000, 10000, {10000}, 65536, {10000}},
                                           ChunkCase{"EmptyWaitsForWindow", 1, 0, 0, {}, 1, {0}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::tunnel
