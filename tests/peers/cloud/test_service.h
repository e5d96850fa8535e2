#pragma once

#include <grpcpp/server_context.h>

#include <condition_variable>
#include <mutex>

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

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int cancelled_ = 0;             // guarded by mu_
  int writes_after_failure_ = 0;  // guarded by mu_
};

}  // namespace tarn::peers
