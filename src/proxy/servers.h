#pragma once

// The two places RobotProxy is served: the local TCP server and the reverse tunnel to the
// cloud, one cycle at a time.

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "proxy/config.h"
#include "proxy/grpc_calls.h"
#include "proxy/reflection_v1.h"
#include "proxy/robot_proxy.h"
#include "support/endpoint.h"
#include "support/error.h"
#include "tunnel/in_process_host.h"
#include "tunnel/reverse_tunnel_server.h"

namespace tarn::proxy {

// Fixed paths and names the servers read; tests point them elsewhere.
struct ServePaths {
  std::string ca_file = kCaCertificatesPath;
  std::string hardware_library = "libkorvelin-hardware.so.3";
};

// Entry and version of RobotProxy in a service-version map.
void RegisterRobotProxyService(std::map<std::string, std::string>& versions);
// The "services" metadata value: the map as JSON without white space, members sorted.
std::string EncodeServiceVersions(const std::map<std::string, std::string>& versions);

// Serves `proxy` on Address of the configuration until the listener fails.
Error ServeOnTcp(const Config& config, RobotProxy& proxy, GrpcCalls& calls);

// Runs the handlers of tunnelled calls: one in-process server for the life of the process.
class TunnelHost {
 public:
  static Result<std::unique_ptr<TunnelHost>> Start(RobotProxy& proxy, GrpcCalls& calls);
  const tunnel::InProcessHost& host() const { return *host_; }
  RobotProxyService& robot_proxy() { return service_; }
  ReflectionV1Service& reflection() { return reflection_; }

 private:
  TunnelHost(RobotProxy& proxy, GrpcCalls& calls);
  RobotProxyService service_;
  ReflectionV1Service reflection_;
  std::unique_ptr<tunnel::InProcessHost> host_;
};

struct CycleResult {
  bool served = false;  // the tunnel was opened
  Error err;            // none when the cloud ended the tunnel cleanly
};

// The client connection of the reverse tunnel, one for every cycle. gRPC keeps what it learns
// on a channel for its next connections: after the cloud ends one with GOAWAY "too_many_pings"
// (gRPC logs each), the keep-alive time stays doubled, where a new channel would ping every
// 10 s again and lose the next idle tunnel the same way.
class TunnelChannel {
 public:
  TunnelChannel(std::string url, std::string ca_file) : url_(std::move(url)), ca_file_(std::move(ca_file)) {}
  // Dials the first time, over TLS whatever IsSecure says; then waits until connected.
  Result<std::shared_ptr<grpc::Channel>> Connect();

 private:
  const std::string url_;
  const std::string ca_file_;
  std::shared_ptr<grpc::Channel> channel_;  // none until a dial succeeded
};

// One cycle of the reverse tunnel: connect, announce, serve until the tunnel ends.
CycleResult ServeThroughTunnel(TunnelChannel& channel, TunnelHost& host, const ServePaths& paths = {});

// Waits between failed tunnel cycles: 1 s doubling to 30 s, with jitter.
class Backoff {
 public:
  std::chrono::milliseconds Next();
  void Reset() { attempt_ = 0; }

 private:
  int attempt_ = 0;
  std::minstd_rand rng_{std::random_device{}()};
};

// The tunnel loop, for ever: redial at once after a clean end, after a failure wait.
[[noreturn]] void RunTunnelLoop(const Config& config, TunnelHost& host, const ServePaths& paths = {});

}  // namespace tarn::proxy
