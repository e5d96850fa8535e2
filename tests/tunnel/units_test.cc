// The engine's pieces on their own: header handling, the registry, the senders' windows.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "google/rpc/status.pb.h"
#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "support/mutex.h"
#include "test_service.h"
#include "tunnel/err.h"
#include "tunnel/in_process_host.h"
#include "tunnel/internal/flow_control.h"
#include "tunnel/internal/metadata.h"
#include "tunnel/registry.h"
#include "tunnel/reverse_tunnel_server.h"

namespace tarn::tunnel {
namespace {

using std::chrono::nanoseconds;

struct TimeoutCase {
  std::vector<std::string> values;
  // No value means that the call gets no deadline from the header.
  std::optional<nanoseconds> want;
};

// A handler's status text may hold any bytes; the close frame carries it as a proto string,
// which the cloud only decodes when it is valid UTF-8.
TEST(StatusProtoTest, MessageIsValidUtf8) {
  // The replacement character U+FFFD in UTF-8. It stands in for each bad byte, not for each bad
  // sequence: the two bytes of a cut-off character give two of them.
  const std::string kBad = "\xEF\xBF\xBD";
  // One literal is split before "b", which would otherwise be read as part of the hex escape. The
  // NUL case needs its length of 8, since a C string would end after "nul".
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF\xFE"
       "b",
       "a" + kBad + kBad + "b"},
      {"cut \xE2\x82", "cut " + kBad + kBad},
      {"overlong \xC0\xAF", "overlong " + kBad + kBad},
      {"surrogate \xED\xA0\x80", "surrogate " + kBad + kBad + kBad},
      {"beyond \xF4\x90\x80\x80", "beyond " + kBad + kBad + kBad + kBad},
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
  };
  for (const auto& c : cases) {
    google::rpc::Status proto;
    ASSERT_TRUE(Err::Status(grpc::StatusCode::NOT_FOUND, c.in).ToStatusProto(&proto));
    EXPECT_EQ(proto.message(), c.out) << c.in;
    // Parsing a proto3 string fails on invalid UTF-8, so the round trip checks the result
    // independently of the expected text.
    google::rpc::Status back;
    EXPECT_TRUE(back.ParseFromString(proto.SerializeAsString())) << c.in;
  }
}

TEST(TimeoutFromHeadersTest, Table) {
  // A value is a whole number with an optional sign and one unit letter, whose case matters: "2M"
  // is minutes, "100m" milliseconds. Of several values the last one counts, and if it is bad an
  // earlier good one does not help, as in {"2S", "x"}. The long row of nines does not fit in 64
  // bits; 9223372036854775807 does, but not once its hours are turned into nanoseconds.
  const TimeoutCase cases[] = {
      {{"5S"}, std::chrono::seconds(5)},
      {{"100m"}, std::chrono::milliseconds(100)},
      {{"3H"}, std::chrono::hours(3)},
      {{"2M"}, std::chrono::minutes(2)},
      {{"7u"}, std::chrono::microseconds(7)},
      {{"9n"}, nanoseconds(9)},
      {{"+4S"}, std::chrono::seconds(4)},
      {{"-1S"}, std::chrono::seconds(-1)},
      {{"1S", "2S"}, std::chrono::seconds(2)},
      {{"2S", "x"}, std::nullopt},
      {{"1x"}, std::nullopt},
      {{"S"}, std::nullopt},
      {{""}, std::nullopt},
      {{"1.5S"}, std::nullopt},
      {{" 1S"}, std::nullopt},
      {{"-S"}, std::nullopt},
      {{"99999999999999999999S"}, std::nullopt},
      // Too far out to be a deadline.
      {{"9223372036854775807H"}, std::nullopt},
  };
  for (const auto& c : cases) {
    Metadata md{{"grpc-timeout", c.values}};
    EXPECT_EQ(TimeoutFromHeaders(md), c.want) << c.values.back();
  }
  EXPECT_EQ(TimeoutFromHeaders({}), std::nullopt);
  // The key is looked up exactly as written, in lower case; this function does not fold it.
  EXPECT_EQ(TimeoutFromHeaders({{"Grpc-Timeout", {"1S"}}}), std::nullopt);
  // Far in the past stays in the past.
  auto past = TimeoutFromHeaders({{"grpc-timeout", {"-9223372036854775807H"}}});
  // A negative value that overflows must neither wrap to a positive one nor count as absent, for
  // then a call long overdue would run without a deadline. The exact value is left open.
  ASSERT_TRUE(past);
  EXPECT_LT(past->count(), 0);
}

TEST(CallMetadataTest, KeepsWhatGrpcCarries) {
  // Keys come out in lower case. Dropped are names that are empty or hold a space, slash or
  // leading colon, the "grpc-" names, and headers that belong to the transport, such as "te" and
  // "host". Values are judged one by one: of "x-ctl" only "ok" stays, as the others hold control
  // characters, while a "-bin" key may carry any bytes.
  Metadata md{{"x-a", {"1", "2"}},
              {"X-Mixed", {"v"}},
              {"x-ctl", {"tab\there", "ok", std::string("nul\0", 4), "\x7f"}},
              {"x-raw-bin", {std::string("\0\xff", 2)}},
              {"bad name", {"v"}},
              {"x/slash", {"v"}},
              {"", {"v"}},
              {":authority", {"v"}},
              {"grpc-timeout", {"1S"}},
              {"grpc-other", {"v"}},
              {"content-type", {"v"}},
              {"te", {"v"}},
              {"host", {"v"}},
              {"user-agent", {"v"}},
              {"x-emptyvalue", {""}}};
  std::vector<std::pair<std::string, std::string>> want{{"x-mixed", "v"},     {"x-a", "1"},
                                                        {"x-a", "2"},         {"x-ctl", "ok"},
                                                        {"x-emptyvalue", ""}, {"x-raw-bin", std::string("\0\xff", 2)}};
  auto got = CallMetadata(md);
  // Sorted because the order of the pairs is not promised here; the order of the two "x-a" values
  // is therefore not checked either.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(FromCallMetadataTest, DropsWhatTheSchemaCannotCarry) {
  // string_ref does not own its bytes, so these strings need names and have to outlive `md`.
  std::string bad_utf8("\xc3\x28", 2);
  std::string good_utf8 = "gr\xc3\xbc\xc3\x9f";
  std::multimap<grpc::string_ref, grpc::string_ref> md{
      {"x-a", "1"},
      {"x-a", "2"},
      {"x-b-bin", bad_utf8},
      {"x-c-bin", good_utf8},
      {"grpc-status-details-bin", "z"},
      {"x-d-bin", "\xed\xa0\x80"},  // a surrogate
  };
  // Even a "-bin" value has to be valid UTF-8 to be kept, and a key whose only value is dropped
  // disappears. "grpc-status-details-bin" goes although its value is valid.
  Metadata want{{"x-a", {"1", "2"}}, {"x-c-bin", {good_utf8}}};
  EXPECT_EQ(FromCallMetadata(md), want);
}

TEST(RegistryTest, RefusesDuplicatesAndForeignImplementations) {
  peers::TestService service;
  peers::TestService other;
  auto host = InProcessHost::Start({&service});
  ASSERT_TRUE(host.ok());
  // The null channel does no harm because this test only registers services and never calls Serve.
  ReverseTunnelServer server(nullptr, **host);

  EXPECT_FALSE(server.TryRegisterService(DescribeService<tunneltest::TestService>(), nullptr).ok());
  // `other` has the right type but is not the instance the host was started with.
  EXPECT_FALSE(server.TryRegisterService(DescribeService<tunneltest::TestService>(), &other).ok());
  // An implementation of another service does not offer this one's operations.
  EXPECT_EQ(server.TryRegisterService(DescribeService<grpctunnel::v1::TunnelService>(), &service).message(),
            "implementation does not offer the operations of grpctunnel.v1.TunnelService");
  // Succeeds only if the refused attempts above left nothing behind, since otherwise this would be
  // the duplicate.
  ASSERT_TRUE(server.TryRegisterService(DescribeService<tunneltest::TestService>(), &service).ok());
  EXPECT_EQ(server.TryRegisterService(DescribeService<tunneltest::TestService>(), &service).message(),
            "duplicate service registration for \"tunneltest.TestService\"");

  auto info = server.GetServiceInfo();
  ASSERT_EQ(info.size(), 1u);
  const ServiceInfo& si = info.at("tunneltest.TestService");
  EXPECT_EQ(si.metadata, "tunneltest/test_service.proto");
  // The flags are client streaming, then server streaming.
  const std::vector<MethodInfo> want{
      {"Unary", false, false}, {"ServerStream", false, true}, {"ClientStream", true, false}, {"Bidi", true, true}};
  EXPECT_EQ(si.methods, want);
}

TEST(RegistryTest, UnaryMethodsComeFirst) {
  ServiceRegistry registry;
  ServiceDesc desc;
  desc.service_name = "pkg.S";
  desc.streams = {{"A", true, true}};
  desc.methods = {"B", "C"};
  // Accepts any implementation, so a TestService can stand behind the made-up "pkg.S".
  desc.handler_type = [](const grpc::Service&) { return true; };
  peers::TestService impl;
  ASSERT_TRUE(registry.Register(desc, &impl).ok());
  EXPECT_EQ(registry.GetServiceInfo().at("pkg.S").methods,
            (std::vector<MethodInfo>{{"B", false, false}, {"C", false, false}, {"A", true, true}}));
  EXPECT_EQ(registry.FindMethod("pkg.S", "A"), (MethodInfo{"A", true, true}));
  // Lookup needs the exact service and method name, case included, and a path split in the wrong
  // place finds nothing.
  EXPECT_EQ(registry.FindMethod("pkg.S", "a"), std::nullopt);
  EXPECT_EQ(registry.FindMethod("pkg", "S/A"), std::nullopt);
}

// Records the chunks a sender puts out.
struct Chunks {
  // The sender may put out chunks from the thread in Send or from the one in UpdateWindow, while
  // the test reads the list.
  Mutex mu;
  std::vector<std::pair<size_t, bool>> sent ABSL_GUARDED_BY(mu);  // size, first
  ChunkFunc func() {
    // Captures `this`, so the Chunks object has to outlive the sender. The empty Err it returns
    // means success and lets the sender go on.
    return [this](std::string_view chunk, uint32_t, bool first, bool, bool) {
      MutexLock lock(&mu);
      sent.emplace_back(chunk.size(), first);
      return Err();
    };
  }
  size_t count() {
    MutexLock lock(&mu);
    return sent.size();
  }
  std::vector<std::pair<size_t, bool>> Sent() {
    MutexLock lock(&mu);
    return sent;
  }
};

TEST(FlowControlSenderTest, WindowUpdateWakesTheSender) {
  Context ctx = Context::Background().WithCancel();
  Chunks chunks;
  auto sender = NewFlowControlSender(ctx, 0, chunks.func());
  sender->UpdateWindow(0);
  // Starts as an error, so that ok() at the end proves that Send returned success.
  Err result = Err::Plain("not done");
  std::thread t([&] { result = sender->Send(std::string(20000, 'x')); });
  // It does not matter whether Send is already waiting: the window keeps the grant. The loop below
  // then waits for the first chunk, because both grants together would let it be larger than 5000.
  sender->UpdateWindow(5000);
  while (chunks.count() < 1) std::this_thread::yield();
  sender->UpdateWindow(65536);
  t.join();
  EXPECT_TRUE(result.ok());
  // The first grant allows 5000 of the 20000 bytes; the other 15000 are below the chunk limit and
  // go out as one.
  std::vector<std::pair<size_t, bool>> want{{5000, true}, {15000, false}};
  EXPECT_EQ(chunks.Sent(), want);
}

TEST(FlowControlSenderTest, TheEndOfTheCallEndsTheWait) {
  for (bool deadline : {false, true}) {
    Context ctx = deadline ? Context::Background().WithTimeout(std::chrono::milliseconds(20))
                           : Context::Background().WithCancel();
    Chunks chunks;
    auto sender = NewFlowControlSender(ctx, 0, chunks.func());
    Err result;
    // Even an empty message waits while the window is zero, so only the end of the context can
    // bring Send back.
    std::thread t([&] { result = sender->Send(""); });
    if (!deadline) ctx.Cancel();
    t.join();
    // The two ends stay distinguishable: a deadline has its own gRPC code, while a cancel comes
    // out as UNKNOWN.
    EXPECT_EQ(result, deadline ? Err::DeadlineExceeded() : Err::Canceled());
    EXPECT_EQ(result.code(), deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(chunks.count(), 0u);
  }
}

TEST(FlowControlSenderTest, WindowSaturatesAtItsLargestValue) {
  Context ctx = Context::Background().WithCancel();
  Chunks chunks;
  auto sender = NewFlowControlSender(ctx, UINT32_MAX - 10, chunks.func());
  // In 32 bits this sum would wrap round to 89, and the 100 bytes below would no longer fit. Held
  // at the maximum, the window lets them through in one chunk.
  sender->UpdateWindow(100);
  // Cancelled, the sender still sends what the window allows but never waits.
  ctx.Cancel();
  EXPECT_TRUE(sender->Send(std::string(100, 'x')).ok());
  EXPECT_EQ(chunks.Sent(), (std::vector<std::pair<size_t, bool>>{{100, true}}));
}

// A message kept in several parts goes out in the same chunks as the whole would, a chunk
// that spans parts joined.
TEST(SenderTest, ChunksSpanTheMessagesParts) {
  struct Case {
    std::vector<size_t> parts;
    std::vector<size_t> chunks;
  };
  // In the third case the first chunk takes 10000 bytes of the first part and 6384 of the second.
  // The next takes the other 3616 and 12768 of the last part, which leaves 7232. A message without
  // bytes still gives one empty chunk, which is both first and last.
  const std::vector<Case> cases = {
      {{}, {0}},
      {{0, 0}, {0}},
      {{10000, 10000, 0, 20000}, {16384, 16384, 7232}},
      {{16384, 16384}, {16384, 16384}},
      {{1, 16384}, {16384, 1}},
  };
  for (bool flow_control : {false, true}) {
    for (const Case& c : cases) {
      std::vector<std::string> owned;
      std::string whole;
      for (size_t n : c.parts) {
        owned.emplace_back();
        // The letter depends on the position in the whole message and repeats after 23, which does
        // not divide 16384, so swapped or repeated chunks change the text.
        for (size_t i = 0; i < n; ++i) owned.back().push_back(static_cast<char>('a' + (whole.size() + i) % 23));
        whole += owned.back();
      }
      // The views are made only once `owned` has stopped growing: a reallocation may move the
      // bytes of short strings and leave the views dangling.
      const std::vector<std::string_view> parts(owned.begin(), owned.end());
      std::vector<size_t> sizes;
      std::string sent;
      ChunkFunc record = [&](std::string_view chunk, uint32_t total, bool first, bool, bool last) {
        EXPECT_EQ(total, whole.size());
        EXPECT_EQ(first, sizes.empty());
        sizes.push_back(chunk.size());
        sent.append(chunk);
        // The chunk is already appended, so `last` is expected exactly when the whole message is
        // out.
        EXPECT_EQ(last, sent.size() == whole.size());
        return Err();
      };
      auto sender = flow_control ? NewFlowControlSender(Context::Background(), UINT32_MAX, record)
                                 : NewNoFlowControlSender(record);
      EXPECT_TRUE(sender->Send(MessageParts(parts)).ok());
      EXPECT_EQ(sizes, c.chunks) << flow_control << " " << whole.size();
      EXPECT_EQ(sent, whole);
    }
  }
}

// Window updates from another thread, a few bytes at a time, while a large message is sent: the
// chunks stay in order, within the window, and the updates send them where the sender allows.
TEST(FlowControlSenderTest, WindowUpdatesSendTheRest) {
  for (bool send_on_update : {true, false}) {
    Chunks chunks;
    std::string sent;
    std::thread::id updater;
    bool sent_by_updater = false;
    // All bytes the sender may have put out so far, beginning with its initial window of 1000.
    std::atomic<uint64_t> granted = 1000;
    ChunkFunc record = [&](std::string_view chunk, uint32_t, bool first, bool, bool) {
      MutexLock lock(&chunks.mu);
      EXPECT_LE(sent.size() + chunk.size(), granted.load());
      chunks.sent.emplace_back(chunk.size(), first);
      sent.append(chunk);
      if (std::this_thread::get_id() == updater) sent_by_updater = true;
      return Err();
    };
    // The last argument is asked whether a window update may itself send chunks on the thread that
    // brings it.
    auto sender = NewFlowControlSender(Context::Background(), 1000, record, [&] { return send_on_update; });
    std::string message(300000, 'x');
    // Varied letters at every seventh byte make chunks in the wrong order visible in the final
    // comparison.
    for (size_t i = 0; i < message.size(); i += 7) message[i] = static_cast<char>('a' + i % 26);
    std::thread t([&] {
      {
        // The id is set under the lock before the first update, as the callback reads it under the
        // same lock.
        MutexLock lock(&chunks.mu);
        updater = std::this_thread::get_id();
      }
      // The grants run 1, 3002, 6003 and so on, and stop once the whole message is covered;
      // stopping earlier would leave Send waiting for good.
      for (uint32_t n = 1; granted.load() < message.size(); n = n % 40000 + 3001) {
        // Counted before the sender learns of it. The other way round, a chunk could go out before
        // `granted` allows it and fail the check in the callback.
        granted += n;
        sender->UpdateWindow(n);
      }
    });
    EXPECT_TRUE(sender->Send(message).ok());
    t.join();
    MutexLock lock(&chunks.mu);
    EXPECT_EQ(sent, message);
    for (size_t i = 0; i < chunks.sent.size(); ++i) {
      EXPECT_LE(chunks.sent[i].first, kMaxChunkSize);
      EXPECT_EQ(chunks.sent[i].second, i == 0);
    }
    // Checked one way only: when updates may send, timing decides whether one ever does, but when
    // they may not, none must.
    EXPECT_TRUE(send_on_update || !sent_by_updater);
  }
}

// The next frame's data; "<none>" while nothing is queued, "<ended>" after the end.
std::string Next(Receiver& r) {
  DataFrame f;
  // Does not wait, and does not release either: with flow control the bytes count against the
  // window until the caller calls Release.
  switch (r.TryDequeue(&f)) {
    case Receiver::Take::kFrame:
      return f.data;
    case Receiver::Take::kNone:
      return "<none>";
    case Receiver::Take::kEnded:
      break;
  }
  return "<ended>";
}

TEST(FlowControlReceiverTest, WindowComesBackOnRelease) {
  std::vector<uint32_t> updates;
  auto r = NewFlowControlReceiver(10, [&](uint32_t n) { updates.push_back(n); });
  // The window counts the bytes that arrive, 6 of 10 here, not the 8 the envelope announces.
  EXPECT_TRUE(r->Accept({true, 8, "abcdef"}).ok());
  EXPECT_TRUE(r->Accept({false, 0, ""}).ok());
  // 6 + 5 = 11 is over the window. The refused frame is not counted, so the next 4 bytes still fit
  // and fill it exactly.
  EXPECT_EQ(r->Accept({false, 0, "12345"}), FlowControlError());
  EXPECT_TRUE(r->Accept({false, 0, "1234"}).ok());
  EXPECT_EQ(Next(*r), "abcdef");
  // Out of the queue but not yet released: still in the window.
  EXPECT_EQ(r->Accept({false, 0, "x"}), FlowControlError());
  EXPECT_TRUE(updates.empty());
  r->Release(6);
  EXPECT_EQ(Next(*r), "");
  r->Release(0);  // an empty frame gives no update
  r->Close();
  // After Close, data is accepted without an error but dropped, as "late" never comes out. What
  // was queued before still does.
  EXPECT_TRUE(r->Accept({false, 0, "late"}).ok());
  EXPECT_EQ(Next(*r), "1234");
  r->Release(4);
  EXPECT_EQ(Next(*r), "<ended>");
  EXPECT_EQ(updates, (std::vector<uint32_t>{6, 4}));
}

TEST(FlowControlReceiverTest, CancelDropsWhatIsQueued) {
  for (bool flow : {true, false}) {
    auto r = flow ? NewFlowControlReceiver(100, [](uint32_t) {}) : NewNoFlowControlReceiver([](bool) {});
    EXPECT_TRUE(r->Accept({true, 1, "a"}).ok());
    EXPECT_EQ(Next(*r), "a");
    EXPECT_EQ(Next(*r), "<none>");
    EXPECT_TRUE(r->Accept({true, 1, "b"}).ok());
    // Unlike Close, Cancel throws away the queued "b", so the end comes at once.
    r->Cancel();
    EXPECT_EQ(Next(*r), "<ended>");
  }
}

// Without a window a backlog beyond one frame holds the tunnel's reads, until the handler
// takes a frame or the call ends.
TEST(NoFlowControlReceiverTest, BacklogHoldsTheReads) {
  std::vector<bool> holds;
  auto r = NewNoFlowControlReceiver([&](bool hold) { holds.push_back(hold); });
  EXPECT_TRUE(r->Accept({true, 2, "a"}).ok());
  EXPECT_TRUE(holds.empty());
  EXPECT_TRUE(r->Accept({false, 0, "b"}).ok());
  EXPECT_EQ(holds, (std::vector<bool>{true}));
  EXPECT_EQ(Next(*r), "a");
  EXPECT_EQ(holds, (std::vector<bool>{true, false}));
  // "b" is still queued, so "c" makes a backlog of two and holds the reads again.
  EXPECT_TRUE(r->Accept({true, 1, "c"}).ok());
  r->Close();  // the requests ended: what is queued still comes, the reads go on
  EXPECT_EQ(holds, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(Next(*r), "b");
  EXPECT_EQ(Next(*r), "c");
  EXPECT_EQ(Next(*r), "<ended>");
  // Once closed, taking the remaining frames reports no further change.
  EXPECT_EQ(holds.size(), 4u);
}

}  // namespace
}  // namespace tarn::tunnel

namespace tarn::tunnel {
namespace {

// The wire numbers and shapes the cloud relies on.
TEST(TunnelSchemaTest, FieldsAndMethods) {
  using google::protobuf::Descriptor;
  struct Field {
    std::string name;
    int number;
    // Whether the field belongs to the oneof, of which a frame carries one at a time.
    bool in_frame;
  };
  const std::pair<const Descriptor*, std::vector<Field>> messages[] = {
      {grpctunnel::v1::ClientToServer::descriptor(),
       {{"stream_id", 1, false},
        {"new_stream", 2, true},
        {"request_message", 3, true},
        {"more_request_data", 4, true},
        {"half_close", 5, true},
        {"cancel", 6, true},
        {"window_update", 7, true}}},
      {grpctunnel::v1::ServerToClient::descriptor(),
       {{"stream_id", 1, false},
        {"settings", 6, true},
        {"response_headers", 2, true},
        {"response_message", 3, true},
        {"more_response_data", 4, true},
        {"close_stream", 5, true},
        {"window_update", 7, true}}},
  };
  for (const auto& [d, fields] : messages) {
    ASSERT_EQ(d->field_count(), static_cast<int>(fields.size())) << d->full_name();
    // Descriptors list fields in the order they are declared, not by number, so the table fixes
    // that order too: "settings" stands second with number 6.
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_EQ(d->field(i)->name(), fields[i].name) << d->full_name();
      EXPECT_EQ(d->field(i)->number(), fields[i].number) << d->full_name();
      EXPECT_EQ(d->field(i)->containing_oneof() != nullptr, fields[i].in_frame) << fields[i].name;
    }
  }
  const auto* service = grpctunnel::v1::ClientToServer::descriptor()->file()->FindServiceByName("TunnelService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file()->name(), "grpctunnel/v1/tunnel.proto");
  ASSERT_EQ(service->method_count(), 2);
  EXPECT_EQ(service->method(0)->input_type(), grpctunnel::v1::ClientToServer::descriptor());
  EXPECT_EQ(service->method(1)->name(), "OpenReverseTunnel");
  // In the reverse tunnel the robot is the RPC's client, so the input is the type that otherwise
  // flows from server to client.
  EXPECT_EQ(service->method(1)->input_type(), grpctunnel::v1::ServerToClient::descriptor());
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(service->method(i)->client_streaming() && service->method(i)->server_streaming());
  }
  // Packed encoding puts all values of a repeated field in one record, so a change here would
  // alter the bytes although number and type stay the same.
  EXPECT_TRUE(grpctunnel::v1::Settings::descriptor()->field(0)->is_packed());
}

}  // namespace
}  // namespace tarn::tunnel
