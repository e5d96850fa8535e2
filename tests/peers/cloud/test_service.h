#pragma once

#include <grpcpp/server_context.h>

#include <chrono>

#include "support/mutex.h"
#include "tunneltest/test_service.grpc.pb.h"

namespace tarn::peers {

// A service whose handlers do what each request's Script says: echo, stream, set headers and
// trailers, fail, throw, or block until cancelled. It counts the calls that ended by
// cancellation so that tests can wait for them.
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
  // Handlers that returned after a write failed and they wrote on regardless.
  int writes_after_failure() const;

 private:
  void NoteCancelled();

  mutable Mutex mu_;
  CondVar cv_;
  int cancelled_ ABSL_GUARDED_BY(mu_) = 0;
  int writes_after_failure_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace tarn::peers
