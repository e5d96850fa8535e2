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
  bool lived = false;   // and stayed up for 10 s or more
  Error err;            // none when the cloud ended the tunnel cleanly
};

// One cycle of the reverse tunnel on a connection of its own: dial, trusting the roots the file
// holds now and pinging after `keepalive` without activity; announce; serve until the tunnel
// ends. A dial still waiting for the cloud tries again at most 30 s apart, reads the roots again
// every 30 s and, when they changed, gives up without an error, so that the next cycle dials
// with them.
CycleResult ServeThroughTunnel(const Config& config, std::chrono::milliseconds keepalive, TunnelHost& host,
                               const ServePaths& paths = {});

// Waits between failed tunnel cycles: 1 s doubling to 30 s, with jitter.
class Backoff {
 public:
  std::chrono::milliseconds Next();
  void Reset() { attempt_ = 0; }

 private:
  int attempt_ = 0;
  std::minstd_rand rng_{std::random_device{}()};
};

// The tunnel loop, for ever: redial at once after a tunnel that lived, however it ended, and
// start the back-off over; after a failed dial or a shorter tunnel, whatever it carried and
// however it ended, wait the back-off. Tunnels ping after 10 s without activity; each one the
// cloud ends with GOAWAY "too_many_pings" doubles that time for every later tunnel.
[[noreturn]] void RunTunnelLoop(const Config& config, TunnelHost& host, const ServePaths& paths = {});

}  // namespace tarn::proxy
