#pragma once

#include <grpcpp/server_context.h>

#include <chrono>
#include <set>
#include <string>

#include "support/mutex.h"
#include "tunneltest/test_service.grpc.pb.h"

namespace tarn::peers {

// A service whose handlers do what each request's Script says: echo, stream, set headers and
// trailers, fail, throw, or block until cancelled. It counts the calls that ended by
// cancellation so that tests can wait for them, and knows a blocking call by its script's payload.
class TestService final : public tunneltest::TestService::Service {
 public:
  grpc::Status Unary(grpc::ServerContext* ctx, const tunneltest::Script* req, tunneltest::Reply* resp) override;
  grpc::Status ServerStream(grpc::ServerContext* ctx, const tunneltest::Script* req,
                            grpc::ServerWriter<tunneltest::Reply>* writer) override;
  grpc::Status ClientStream(grpc::ServerContext* ctx, grpc::ServerReader<tunneltest::Script>* reader,
                            tunneltest::Reply* resp) override;
  grpc::Status Bidi(grpc::ServerContext* ctx,
                    grpc::ServerReaderWriter<tunneltest::Reply, tunneltest::Script>* stream) override;

  // Waits until at least n handlers have seen their call cancelled; false on timeout.
  bool WaitCancelled(int n, std::chrono::milliseconds timeout);
  int cancelled() const;
  // Whether the handler of the blocking call whose script carries `payload` was reached while
  // its call still ran; does not wait.
  bool BlockedWhileRunning(const std::string& payload) const;
  // Waits until that handler has seen its call cancelled; false on timeout.
  bool WaitCancelled(const std::string& payload, std::chrono::milliseconds timeout);
  // Handlers that returned after a write failed and they wrote on regardless.
  int writes_after_failure() const;

 private:
  void NoteCancelled();
  // Runs a script's block: waits for the cancellation of the call and notes it.
  void Block(grpc::ServerContext* ctx, const tunneltest::Script& s);

  mutable Mutex mu_;
  CondVar cv_;
  int cancelled_ ABSL_GUARDED_BY(mu_) = 0;
  int writes_after_failure_ ABSL_GUARDED_BY(mu_) = 0;
  std::set<std::string> blocked_running_ ABSL_GUARDED_BY(mu_);  // payloads
  std::set<std::string> cancelled_payloads_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarn::peers
