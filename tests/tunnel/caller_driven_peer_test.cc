// The benchmark's cloud peer has no thread of its own: its completions run on the thread that
// waits on it. Calls of the benchmark's shapes still complete, windows and all, and the tunnel
// still ends.

#include "tunnel_fixture.h"

namespace tarn::tunnel {
namespace {

struct DrivenCase {
  const char* name;
  int revision;
  size_t request_bytes;
  size_t response_bytes;
};

class CallerDrivenPeerTest : public TunnelTest, public ::testing::WithParamInterface<DrivenCase> {};

TEST_P(CallerDrivenPeerTest, CallsInARowComplete) {
  const DrivenCase& c = GetParam();
  CloudPeerOptions peer_opts;
  peer_opts.caller_drives = true;
  StartRobot({}, peer_opts);
  Script s;
  s.set_payload(std::string(c.request_bytes, 'r'));
  s.set_response_size(static_cast<int64_t>(c.response_bytes));
  PeerStreamOptions o;
  o.revision = c.revision;
  for (int64_t id : {1, 2, 3}) {
    Exchange ex = Call(id, kUnary, s, o);
    ASSERT_TRUE(ex.close) << "call " << id << " stalled";
    EXPECT_FALSE(ex.close->has_status()) << ex.message();
    ASSERT_EQ(ex.replies.size(), 1u);
    EXPECT_EQ(ex.replies[0].payload().size(), c.response_bytes);
    EXPECT_EQ(ex.replies[0].request_bytes(), static_cast<int64_t>(c.request_bytes));
  }
  EXPECT_TRUE(tunnel_->violations().empty());
  auto result = StopRobot();
  EXPECT_FALSE(result.err) << result.err.Text();
}

INSTANTIATE_TEST_SUITE_P(Shapes, CallerDrivenPeerTest,
                         // Large: many times the 64 KiB windows of the robot and of the peer.
                         ::testing::Values(DrivenCase{"Small", 0, 100, 10}, DrivenCase{"SmallWindowed", 1, 100, 10},
                                           DrivenCase{"LargeResponse", 0, 100, 1 << 20},
                                           DrivenCase{"LargeResponseWindowed", 1, 100, 1 << 20},
                                           DrivenCase{"LargeRequestWindowed", 1, 200000, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::tunnel
