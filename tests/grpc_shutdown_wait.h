#pragma once

// Included once in a test binary that uses gRPC: after the last test, waits for gRPC to have
// shut down before the process ends.
//
// gRPC's last user can be one of its own objects that outlives ours: a subchannel that a
// closure on gRPC's event engine releases after its channel has gone. Its release then runs
// gRPC's shutdown on a detached thread, and that thread joins gRPC's executor threads. A process
// that ends meanwhile leaves them finished but not joined, a leak to ThreadSanitizer.

#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarn::testutil {

class GrpcShutdownWait : public ::testing::Environment {
 public:
  void TearDown() override {
    // gRPC tells no one when its shutdown is over: look at its state until it is. The bound is
    // only for an object of gRPC that was never released.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (grpc_is_initialized()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "gRPC is still in use 2 minutes after the last test: an object of it was never released";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

inline ::testing::Environment* const kGrpcShutdownWait = ::testing::AddGlobalTestEnvironment(new GrpcShutdownWait);

}  // namespace tarn::testutil
