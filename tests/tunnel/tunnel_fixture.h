#pragma once

// A robot serving the test service through a reverse tunnel to a cloud peer, over TLS on
// loopback, and helpers to run calls frame by frame.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud_peer.h"
#include "common/set_up.h"
#include "test_ca.h"
#include "test_service.h"
#include "tunnel/reverse_tunnel_server.h"
#include "tunneltest/test_service.pb.h"

namespace tarn::tunnel {

using peers::ClientToServer;
using peers::CloudPeer;
using peers::CloudPeerOptions;
using peers::PeerMetadata;
using peers::PeerStream;
using peers::PeerStreamOptions;
using peers::PeerTunnel;
using tunneltest::Reply;
using tunneltest::Script;

inline constexpr char kUnary[] = "/tunneltest.TestService/Unary";
inline constexpr char kServerStream[] = "/tunneltest.TestService/ServerStream";
inline constexpr char kClientStream[] = "/tunneltest.TestService/ClientStream";
inline constexpr char kBidi[] = "/tunneltest.TestService/Bidi";

// What the cloud saw of one call.
struct Exchange {
  std::optional<PeerMetadata> headers;
  std::vector<Reply> replies;
  std::optional<grpctunnel::v1::CloseStream> close;

  int code() const { return close ? close->status().code() : -1; }
  std::string message() const { return close ? close->status().message() : "<no close>"; }
};

// Waits for the close of a stream and takes everything it sent.
Exchange Collect(PeerStream& stream);
std::string Serialize(const Script& script);
// A script whose Reply serialises to exactly `size` bytes when echoed.
Script EchoOfSize(size_t size);

class TunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static const peers::TestCa& ca() { return *ca_; }

  void SetUp() override;
  void TearDown() override;

  // Starts the robot: a reverse tunnel server on its own thread, and the tunnel it opened.
  void StartRobot(TunnelOptions opts = {}, CloudPeerOptions peer_opts = {});
  // Serves a new tunnel with the same server, once the last Serve has returned.
  void ServeAgain();
  // Ends the tunnel from the cloud's side (if still up) and returns what Serve returned.
  ReverseTunnelServer::ServeResult StopRobot(const grpc::Status& status = grpc::Status::OK);
  // Waits for Serve to return on its own.
  ReverseTunnelServer::ServeResult WaitServe();

  // A whole unary (or server-streaming) call: new_stream, one request, half_close.
  Exchange Call(int64_t id, const std::string& method, const Script& script, PeerStreamOptions opts = {});

  peers::TestService service_;
  std::unique_ptr<InProcessHost> host_;
  std::unique_ptr<CloudPeer> peer_;
  std::unique_ptr<ReverseTunnelServer> robot_;
  std::unique_ptr<grpc::ClientContext> robot_ctx_;
  std::shared_ptr<PeerTunnel> tunnel_;
  std::future<ReverseTunnelServer::ServeResult> serving_;

 private:
  static peers::TestCa* ca_;
  static inline testutil::SuiteSetUp set_up_;
};

}  // namespace tarn::tunnel
