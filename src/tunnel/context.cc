/*
 * Spreads cancellation from a parent context to its children through callbacks. Each end goes
 * through Cancel, which records the first error, wakes the waiters and then runs the callbacks
 * with the lock released. No timer runs here: a future deadline takes effect only through a thread
 * in WatchDeadline.
 */
#include "tunnel/context.h"

#include <utility>
#include <vector>

namespace tarn::tunnel {

std::shared_ptr<Context> Context::Background() { return std::make_shared<Context>(); }

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent,
                                             std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context>();
  child->deadline_ = deadline;
  if (parent) {
    // Weak, because the child owns its parent: a callback stored in the parent that held either
    // strongly would form a cycle.
    std::weak_ptr<Context> weak_child = child;
    std::weak_ptr<Context> weak_parent = parent;
    child->parent_ = parent;
    child->parent_callback_ = parent->OnDone([weak_child, weak_parent] {
      auto c = weak_child.lock();
      auto p = weak_parent.lock();
      if (c && p) c->Cancel(p->err());
    });
  }
  if (deadline && *deadline <= Clock::now()) child->Cancel(Err::DeadlineExceeded());
  return child;
}

Context::~Context() {
  if (parent_ && parent_callback_ != 0) parent_->RemoveOnDone(parent_callback_);
}

void Context::Cancel(Err err) {
  if (!err) err = Err::Canceled();
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
    // Taken under the lock but run after it, so a callback may call back into this context; an
    // OnDone arriving later runs its own function.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  if (parent_ && parent_callback_ != 0) parent_->RemoveOnDone(parent_callback_);
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

Err Context::err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

Context::CallbackId Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!done_) {
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids start at 1, so 0 means nothing is registered and RemoveOnDone ignores it.
  return 0;
}

void Context::RemoveOnDone(CallbackId id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  callbacks_.erase(id);
}

void Context::WatchDeadline() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!deadline_) {
      cv_.wait(lock, [&] { return done_; });
      return;
    }
    if (cv_.wait_until(lock, *deadline_, [&] { return done_; })) return;
  }
  // The lock is released by now, as Cancel takes it; if another thread ended the context
  // meanwhile, its error stays.
  Cancel(Err::DeadlineExceeded());
}

void Context::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

}  // namespace tarn::tunnel
