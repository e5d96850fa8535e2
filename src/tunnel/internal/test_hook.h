#pragma once

// Points in the tunnel's own threads where a test can stop one of them, to bring on an order
// of events that timing alone makes rare. Unset outside tests: each point then costs one load.

#include <atomic>

namespace tarn::tunnel {

enum class TestHookPoint {
  // On the thread that ends a call's context (the timer thread, for a deadline): the end has
  // taken hold of the call's stream and is about to use it and its tunnel.
  kCallEndHoldsStream,
  // On Serve's thread: the tunnel's reads have ended and it is about to wait for tasks that are
  // still counted.
  kWaitingForTasks,
};

using TestHook = void (*)(TestHookPoint);
// Set by a test before its tunnels start and cleared once they have ended.
inline std::atomic<TestHook> test_hook{nullptr};

inline void RunTestHook(TestHookPoint point) {
  if (TestHook hook = test_hook.load(std::memory_order_acquire); hook != nullptr) hook(point);
}

}  // namespace tarn::tunnel
