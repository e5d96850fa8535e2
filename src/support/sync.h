#pragma once

// Coordination of tasks: a wait group, a task group that returns the first error, and a
// bounded queue whose waiters give up when their context ends. Run-once guards are
// std::call_once.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "support/mutex.h"

namespace tarn {

// Counts outstanding work; Wait blocks until the count is back at zero.
class WaitGroup {
 public:
  // The count must never go below zero; that is a bug and ends the process.
  void Add(int delta = 1);
  void Done() { Add(-1); }
  void Wait();
  // False when `ctx` ends before the count reaches zero.
  bool Wait(const Context& ctx);

 private:
  Mutex mu_;
  CondVar zero_;  // count_ reached zero
  int64_t count_ ABSL_GUARDED_BY(mu_) = 0;
};

// Runs tasks on threads of their own under a shared context. The first task to fail
// cancels the context, so the others can stop early; Wait returns that first error.
//
//   TaskGroup group(ctx);
//   group.Go([&](const Context& c) { return ReadLoop(c); });
//   group.Go([&](const Context& c) { return WriteLoop(c); });
//   Error err = group.Wait();
class TaskGroup {
 public:
  using Task = std::function<Error(const Context&)>;

  explicit TaskGroup(const Context& parent = Context::Background());
  // Cancels the context and waits for the tasks that are still running.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context handed to every task: ends with the parent, the first failure, or Wait.
  const Context& context() const { return ctx_; }

  // Starts `task` now. An exception escaping it becomes its error (log::PanicError is let
  // through and ends the process).
  void Go(Task task);
  // Waits for every task started so far, then cancels the context; returns the first error.
  // Called by one thread at a time (the owner).
  Error Wait();

 private:
  Context ctx_;
  Mutex mu_;
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mu_);
  Error first_ ABSL_GUARDED_BY(mu_);
};

// Runs tasks on threads of their own, for work that goes on after the call that started it
// has returned. Each thread ends with its task; nothing waits for one task. The tasks get a
// context that ends when the set is destroyed, and the destructor then waits for every task,
// so what they use may be destroyed right after.
//
//   BackgroundTasks tasks_;  // a member declared after the members its tasks use
//   tasks_.Go([this, req](const Context& ctx) { Finish(ctx, req); });
class BackgroundTasks {
 public:
  using Task = std::function<void(const Context&)>;

  BackgroundTasks() : ctx_(Context::Background().WithCancel()) {}
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts `task` now. An exception escaping it is logged (log::PanicError ends the process).
  void Go(Task task);

 private:
  Context ctx_;
  Mutex mu_;
  CondVar idle_;  // no task runs
  int64_t running_ ABSL_GUARDED_BY(mu_) = 0;
};

// A FIFO queue of at most `capacity` items for several producers and consumers. Push waits
// while the queue is full and Pop while it is empty; both give up when the given context
// ends. An operation that need not wait completes even when its context has ended. After
// Close, Push fails and Pop drains what is left, then returns nothing.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // True once `value` is queued; false (dropping it) when `ctx` ends first or the queue is closed.
  bool Push(const Context& ctx, T value) {
    {
      MutexLock lock(&mu_);
      if (closed_) return false;
      if (items_.size() < capacity_) return PushLocked(std::move(value));
    }
    auto wake = ctx.OnDone([this] { Notify(); });
    MutexLock lock(&mu_);
    while (!closed_ && items_.size() >= capacity_ && !ctx.Done()) not_full_.Wait(&mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    return PushLocked(std::move(value));
  }

  bool TryPush(T value) {
    MutexLock lock(&mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    return PushLocked(std::move(value));
  }

  // The oldest item; nothing when `ctx` ends first or the queue is closed and empty.
  std::optional<T> Pop(const Context& ctx) {
    {
      MutexLock lock(&mu_);
      if (!items_.empty() || closed_) return PopLocked();
    }
    auto wake = ctx.OnDone([this] { Notify(); });
    MutexLock lock(&mu_);
    while (!closed_ && items_.empty() && !ctx.Done()) not_empty_.Wait(&mu_);
    return PopLocked();
  }

  std::optional<T> TryPop() {
    MutexLock lock(&mu_);
    return PopLocked();
  }

  void Close() {
    MutexLock lock(&mu_);
    closed_ = true;
    not_full_.SignalAll();
    not_empty_.SignalAll();
  }

  // Removes every queued item that `drop` matches (destroyed outside the lock); how many.
  template <class Pred>
  size_t RemoveIf(Pred drop) {
    std::deque<T> gone;
    MutexLock lock(&mu_);
    for (auto it = items_.begin(); it != items_.end();) {
      if (drop(static_cast<const T&>(*it))) {
        gone.push_back(std::move(*it));
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
    if (!gone.empty()) not_full_.SignalAll();
    return gone.size();
  }

  size_t size() const {
    MutexLock lock(&mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  bool PushLocked(T&& value) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    items_.push_back(std::move(value));
    not_empty_.Signal();
    return true;
  }
  std::optional<T> PopLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    not_full_.Signal();
    return out;
  }
  // Wakes every waiter so each can look at its own context.
  void Notify() {
    MutexLock lock(&mu_);
    not_full_.SignalAll();
    not_empty_.SignalAll();
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar not_full_;   // waited on by Push
  CondVar not_empty_;  // waited on by Pop
  std::deque<T> items_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace tarn
