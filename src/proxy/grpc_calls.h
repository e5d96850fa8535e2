#pragma once

// Runs RobotProxy's handlers for gRPC: the call's cancellation and deadline become the
// handler's Context, its result becomes the response or the status, and an exception ends
// the call with code 2 instead of the process.
//
//   GrpcCalls calls;                       // once, for the life of the servers
//   RobotProxyService service(proxy, calls);

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <exception>
#include <map>
#include <thread>

#include "cloud/tarnwick_base.h"
#include "proxy/robot_proxy.h"
#include "support/context.h"
#include "support/error.h"
#include "support/grpc_status.h"
#include "support/mutex.h"

namespace tarn::proxy {

class GrpcCalls {
 public:
  using Context = ::tarn::Context;

  GrpcCalls();
  ~GrpcCalls();
  GrpcCalls(const GrpcCalls&) = delete;
  GrpcCalls& operator=(const GrpcCalls&) = delete;

  // `handler(ctx)` returns Result<Resp>.
  template <class Resp, class F>
  grpc::Status Reply(grpc::ServerContext* call, Resp* response, F&& handler) {
    return Run(call, [&](const Context& ctx) {
      auto result = handler(ctx);
      if (!result.ok()) return ToGrpcStatus(result.error());
      *response = std::move(result).value();
      return grpc::Status::OK;
    });
  }

  // `handler(ctx)` returns Error.
  template <class F>
  grpc::Status Stream(grpc::ServerContext* call, F&& handler) {
    return Run(call, [&](const Context& ctx) { return ToGrpcStatus(handler(ctx)); });
  }

 private:
  template <class F>
  grpc::Status Run(grpc::ServerContext* call, F&& body) {
    Watch watch(*this, call);
    try {
      return body(watch.ctx);
    } catch (const std::exception& e) {
      return Recovered(e.what());
    } catch (...) {
      return Recovered("unknown exception");
    }
  }
  static grpc::Status Recovered(const char* what);

  // A Context that ends when the call is cancelled or reaches its deadline, for one handler.
  struct Watch {
    Watch(GrpcCalls& calls, grpc::ServerContext* call);
    ~Watch();
    GrpcCalls& calls;
    uint64_t id = 0;
    Context ctx;
  };

  // gRPC's synchronous API has no cancellation callback: poll the watched calls.
  void Poll();

  Mutex mu_;
  CondVar cv_;  // a call is watched, or the poller is to stop
  std::map<uint64_t, std::pair<grpc::ServerContext*, Context>> watched_ ABSL_GUARDED_BY(mu_);
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::thread poller_;
};

using RobotProxyService = ::tarnwick::RobotProxyForwarder<RobotProxy, GrpcCalls>;

}  // namespace tarn::proxy
