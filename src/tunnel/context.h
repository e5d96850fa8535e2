#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "tunnel/err.h"

namespace tarn::tunnel {

using Clock = std::chrono::steady_clock;

// A cancellable context: done once, with the error it then reports. A child is done when its
// parent is. Callbacks run once, on the thread that ends the context, outside its lock; they
// must own what they touch, because removing one does not wait for a run in progress.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using CallbackId = uint64_t;

  static std::shared_ptr<Context> Background();
  // A child of parent; with a deadline the child still needs someone to watch it
  // (WatchDeadline), except that a deadline already passed ends it at once.
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent,
                                             std::optional<Clock::time_point> deadline = {});

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Ends the context with err (the canceled error when absent); the first end wins.
  void Cancel(Err err = Err::Canceled());
  bool Done() const;
  // The error of a done context; success while it runs.
  Err err() const;
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  // Runs fn once when the context ends; at once (on this thread) when it already has.
  CallbackId OnDone(std::function<void()> fn);
  void RemoveOnDone(CallbackId id);

  // Blocks until the context ends or the deadline passes; in the latter case ends it with the
  // deadline error.
  void WatchDeadline();
  // Blocks until the context ends.
  void Wait();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;                             // signalled by Cancel
  bool done_ = false;                                      // guarded by mu_
  Err err_;                                                // guarded by mu_
  CallbackId next_id_ = 1;                                 // guarded by mu_
  std::map<CallbackId, std::function<void()>> callbacks_;  // guarded by mu_
  std::optional<Clock::time_point> deadline_;              // set before sharing
  std::shared_ptr<Context> parent_;                        // set before sharing
  CallbackId parent_callback_ = 0;                         // set before sharing
};

}  // namespace tarn::tunnel
