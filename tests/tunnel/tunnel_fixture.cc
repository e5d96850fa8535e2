/*
 * Runs a real tunnel for a test: an in-process host with the test service, a cloud peer, and a
 * tunnel server that dials the peer and serves on a thread of its own. StartRobot has to come
 * first, as it creates the peer and the server that ServeAgain and Call use. What Serve returns
 * travels through one future, which StopRobot and WaitServe empty.
 */
#include "tunnel_fixture.h"

#include "grpc_shutdown_wait.h"
#include "grpctunnel/v1/tunnel.grpc.pb.h"

namespace tarn::tunnel {

peers::TestCa* TunnelTest::ca_ = nullptr;

Exchange Collect(PeerStream& stream) {
  Exchange ex;
  ex.close = stream.WaitClose();
  // After the close nothing more can come, so zero waits are enough to collect the rest.
  ex.headers = stream.WaitHeaders(std::chrono::milliseconds(0));
  while (auto m = stream.WaitMessage(std::chrono::milliseconds(0))) {
    Reply r;
    EXPECT_TRUE(r.ParseFromString(*m));
    ex.replies.push_back(std::move(r));
  }
  return ex;
}

std::string Serialize(const Script& script) { return script.SerializeAsString(); }

Script EchoOfSize(size_t size) {
  Script s;
  if (size == 0) return s;
  // The encoded size is the payload plus tag and length, so the search goes down from `size`. The
  // length takes a second byte from 128 on, so some sizes cannot be hit and fail the test.
  for (size_t n = size; n > 0; --n) {
    Reply r;
    r.set_payload(std::string(n, 'e'));
    if (r.ByteSizeLong() == size) {
      s.set_payload(r.payload());
      return s;
    }
    if (r.ByteSizeLong() < size) break;
  }
  ADD_FAILURE() << "no echo of " << size << " bytes";
  return s;
}

void TunnelTest::SetUpTestSuite() {
  if (ca_ != nullptr) return;
  set_up_.Run([] {
    auto ca = peers::TestCa::Generate();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = new peers::TestCa(std::move(*ca));
  });
}

void TunnelTest::SetUp() {
  ASSERT_TRUE(set_up_.Passed());
  auto host = InProcessHost::Start({&service_});
  ASSERT_TRUE(host.ok()) << host.error().message();
  host_ = std::move(*host);
}

void TunnelTest::TearDown() {
  // Serve must have returned before the server goes, and the server goes before the host it refers
  // to.
  if (serving_.valid()) StopRobot(grpc::Status(grpc::StatusCode::UNAVAILABLE, "test over"));
  robot_.reset();
  peer_.reset();
  host_.reset();
}

void TunnelTest::StartRobot(TunnelOptions opts, CloudPeerOptions peer_opts) {
  peer_ = CloudPeer::Start(ca(), peer_opts);
  ASSERT_TRUE(peer_);
  robot_ = std::make_unique<ReverseTunnelServer>(peer_->Dial(), *host_, opts);
  ASSERT_TRUE(robot_->TryRegisterService(DescribeService<tunneltest::TestService>(), &service_).ok());
  ServeAgain();
}

void TunnelTest::ServeAgain() {
  // A ClientContext serves one RPC only, so each tunnel gets a new one. The old one is destroyed
  // here, so its Serve must have returned.
  robot_ctx_ = std::make_unique<grpc::ClientContext>();
  robot_ctx_->AddMetadata("hostname", "0b7c1f0e-8a52-4b4e-9d2c-3f1e2d4c5b6a");
  robot_ctx_->AddMetadata("robotname", "robot-7");
  serving_ = std::async(std::launch::async, [this] { return robot_->Serve(robot_ctx_.get()); });
  tunnel_ = peer_->AcceptTunnel();
  ASSERT_TRUE(tunnel_);
}

ReverseTunnelServer::ServeResult TunnelTest::StopRobot(const grpc::Status& status) {
  if (tunnel_) tunnel_->End(status);
  return WaitServe();
}

ReverseTunnelServer::ServeResult TunnelTest::WaitServe() {
  // get() empties the future, so a second call returns a default result instead of failing.
  if (!serving_.valid()) return {};
  return serving_.get();
}

Exchange TunnelTest::Call(int64_t id, const std::string& method, const Script& script, PeerStreamOptions opts) {
  return Collect(*tunnel_->StartCall(id, method, Serialize(script), opts));
}

}  // namespace tarn::tunnel
