#pragma once

// Cancellation and deadlines shared across tasks.
//
// A Context is a cheap, copyable handle: copies refer to the same context. A context ends
// once, either by Cancel() or when its deadline passes, and ending it ends every context
// derived from it. Waiters block in Wait(), and code that blocks elsewhere (a condition
// variable, a DDS wait set, a gRPC call) registers an OnDone callback that wakes it.
//
//   Context call = parent.WithTimeout(std::chrono::seconds(5));
//   if (call.Wait(until)) return call.Err();     // ended before `until`
//   auto wake = call.OnDone([&] { guard.Trigger(); });
//
// All operations are safe from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "support/error.h"

namespace tarn {

namespace detail {
struct ContextState;
}

// The reasons a context ends, as Err() reports them.
Error ContextCanceled();          // "context canceled"
Error ContextDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // Ends the registration of an OnDone callback when destroyed or Reset(). If the callback
  // is running on another thread at that moment, waits until it has returned, so whatever
  // it uses may be destroyed right after. A callback may drop its own registration.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    friend struct detail::ContextState;
    Registration(std::weak_ptr<detail::ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
  };

  // The background context: never ends; Cancel() on it does nothing.
  Context();
  static Context Background() { return Context(); }

  // A child that ends with this context or by its own Cancel().
  Context WithCancel() const;
  // A child that also ends at `deadline` (or at this context's deadline when that is earlier).
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  // Ends this context and its children with ContextCanceled(); a no-op once ended. Returns at
  // once for a context another thread is ending (its deadline, on the timer thread), while that
  // thread may still run its callbacks: what a callback uses must outlive its registration, or
  // be owned by the callback, not only outlive this call.
  void Cancel() const;
  bool Done() const;
  // Empty while the context lives; afterwards why it ended.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `until` passes; true when it ended.
  bool Wait(TimePoint until) const;
  bool WaitFor(Clock::duration timeout) const { return Wait(Clock::now() + timeout); }

  // Runs `fn` once when the context ends, on the thread that ends it (for a deadline, the
  // process's timer thread), or right away on this thread if it has already ended. `fn`
  // must be quick and must not throw; it may take locks that the caller does not hold while
  // dropping the registration.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  Context Derive(std::optional<TimePoint> deadline) const;
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace tarn
