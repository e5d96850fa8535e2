#pragma once

// The reverse tunnel server: opens OpenReverseTunnel to the cloud and serves the registered
// services to the calls that arrive through it.
//
//   auto host = InProcessHost::Start({&robot_proxy, &reflection});   // once per process
//   ...
//   ReverseTunnelServer server(channel, **host);   // per tunnel cycle
//   server.RegisterService(DescribeService<tarnwick::RobotProxy>(), &robot_proxy);
//   grpc::ClientContext ctx;
//   ctx.AddMetadata("hostname", robot_id);
//   auto [started, err] = server.Serve(&ctx);   // until the tunnel ends

#include <grpcpp/client_context.h>
#include <grpcpp/impl/channel_interface.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "grpctunnel/v1/tunnel.pb.h"
#include "support/error.h"
#include "support/mutex.h"
#include "support/sync.h"
#include "tunnel/err.h"
#include "tunnel/in_process_host.h"
#include "tunnel/registry.h"

namespace tarn::tunnel {

class TaskPool;
class TunnelStream;

// Streams of one tunnel that may be live at once; a new_stream beyond is refused with 8
// RESOURCE_EXHAUSTED and the tunnel goes on.
inline constexpr size_t kMaxConcurrentStreams = 1000;

// The largest request message, through the tunnel as on the local TCP server; a larger one is
// refused with 8 RESOURCE_EXHAUSTED before its buffer grows. gRPC's builder takes an int.
inline constexpr int kMaxReceiveMessageSize = 52428800;

struct TunnelOptions {
  bool disable_flow_control = false;
  size_t max_concurrent_streams = kMaxConcurrentStreams;
};

// Offers only REVISION_ZERO in the settings; streams still run under the revision they ask for.
inline TunnelOptions WithoutFlowControl() { return TunnelOptions{.disable_flow_control = true}; }

class ReverseTunnelServer {
 public:
  struct ServeResult {
    bool started = false;  // the tunnel was opened and registered
    Err err;               // none when the cloud ended the tunnel cleanly
  };

  // Opens tunnels (grpctunnel.v1.TunnelService/OpenReverseTunnel) on the channel. The host
  // runs the handlers and must outlive the server.
  ReverseTunnelServer(std::shared_ptr<grpc::ChannelInterface> channel, const InProcessHost& host,
                      TunnelOptions opts = {});
  ReverseTunnelServer(const ReverseTunnelServer&) = delete;
  ReverseTunnelServer& operator=(const ReverseTunnelServer&) = delete;
  // No Serve may still run.
  ~ReverseTunnelServer();

  // Refuses a second registration of a service name and an implementation that does not offer
  // the service's operations or that the in-process host does not run. Register before the
  // first Serve.
  [[nodiscard]] Error TryRegisterService(ServiceDesc desc, grpc::Service* impl);
  // As TryRegisterService; a refusal is a programming error and ends the process.
  void RegisterService(ServiceDesc desc, grpc::Service* impl);
  std::map<std::string, ServiceInfo> GetServiceInfo() const { return registry_.GetServiceInfo(); }

  // Opens a tunnel with ctx (its metadata plus "grpctunnel-negotiate: on") and serves it until
  // it ends. The caller may cancel ctx to end the tunnel.
  ServeResult Serve(grpc::ClientContext* ctx);
  // Refuses new tunnels and streams, closes the sending side of every tunnel and waits until
  // every Serve has returned.
  void Stop();
  // Refuses new tunnels and streams and waits until every Serve has returned.
  void GracefulStop();

 private:
  enum State { kServing = 0, kGracefulStop = 1, kStopped = 2 };
  bool IsClosing();

  const std::unique_ptr<TaskPool> pool_;  // first member: its workers go last
  const std::shared_ptr<grpc::ChannelInterface> channel_;
  const InProcessHost& host_;
  const TunnelOptions opts_;
  ServiceRegistry registry_;  // written before serving, then only read
  WaitGroup serving_;         // running Serve calls

  // Taken alone, except that Stop closes the tunnels' sending sides (their send locks) under it.
  Mutex mu_;
  std::vector<std::shared_ptr<TunnelStream>> instances_ ABSL_GUARDED_BY(mu_);  // tunnels being served
  State state_ ABSL_GUARDED_BY(mu_) = kServing;                                // only grows
};

}  // namespace tarn::tunnel
