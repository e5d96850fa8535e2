#pragma once

// Coordination of tasks: a wait group, a task group that returns the first error, and a
// bounded queue whose waiters give up when their context ends. Run-once guards are
// std::call_once.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support/context.h"
#include "support/error.h"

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
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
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
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
  Error first_;                       // guarded by mu_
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
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (items_.size() < capacity_) return PushLocked(std::move(value));
    }
    auto wake = ctx.OnDone([this] { Notify(); });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_ || items_.size() >= capacity_) return false;
    return PushLocked(std::move(value));
  }

  bool TryPush(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    return PushLocked(std::move(value));
  }

  // The oldest item; nothing when `ctx` ends first or the queue is closed and empty.
  std::optional<T> Pop(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (!items_.empty() || closed_) return PopLocked();
    }
    auto wake = ctx.OnDone([this] { Notify(); });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.Done(); });
    return PopLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  bool PushLocked(T&& value) {
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return out;
  }
  // Wakes every waiter so each can look at its own context.
  void Notify() {
    std::lock_guard lock(mu_);
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;   // waited on by Push, with mu_
  std::condition_variable not_empty_;  // waited on by Pop, with mu_
  std::deque<T> items_;                // guarded by mu_
  bool closed_ = false;                // guarded by mu_
};

}  // namespace tarn
