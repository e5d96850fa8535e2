/*
 * Counts outstanding work and runs tasks on threads of their own. TaskGroup joins its threads and
 * cancels their shared context on the first error, while BackgroundTasks detaches them, logs
 * exceptions and keeps a count. Both destructors cancel, then block until the tasks return.
 */
#include "support/sync.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "support/log.h"

namespace tarn {

void WaitGroup::Add(int delta) {
  MutexLock lock(&mu_);
  count_ += delta;
  if (count_ < 0) {
    std::fputs("WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) zero_.SignalAll();
}

void WaitGroup::Wait() {
  MutexLock lock(&mu_);
  while (count_ != 0) zero_.Wait(&mu_);
}

bool WaitGroup::Wait(const Context& ctx) {
  // Taking mu_ in the callback keeps the wake from falling between the waiter's test of ctx.Done()
  // and its sleep.
  auto wake = ctx.OnDone([this] {
    MutexLock lock(&mu_);
    zero_.SignalAll();
  });
  MutexLock lock(&mu_);
  while (count_ != 0 && !ctx.Done()) zero_.Wait(&mu_);
  return count_ == 0;
}

TaskGroup::TaskGroup(const Context& parent) : ctx_(parent.WithCancel()) {}

TaskGroup::~TaskGroup() {
  ctx_.Cancel();
  Wait();
}

void TaskGroup::Go(Task task) {
  MutexLock lock(&mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Error err;
    try {
      err = task(ctx_);
    } catch (const log::PanicError&) {
      // Leaving the thread's function with an exception ends the process through std::terminate.
      throw;
    } catch (const std::exception& e) {
      err = Errorf("task failed: %s", e.what());
    } catch (...) {
      err = Error("task failed: unknown exception");
    }
    if (err.ok()) return;
    {
      MutexLock lock(&mu_);
      if (!first_.ok()) return;
      first_ = err;
    }
    ctx_.Cancel();
  });
}

Error TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      MutexLock lock(&mu_);
      if (threads_.empty()) break;
      batch.swap(threads_);
    }
    // Joined without mu_, which a failing task needs to file its error. A task may also call Go
    // meanwhile, so the loop swaps out batches until none is left.
    for (auto& t : batch) t.join();
  }
  ctx_.Cancel();
  MutexLock lock(&mu_);
  return first_;
}

BackgroundTasks::~BackgroundTasks() {
  ctx_.Cancel();
  MutexLock lock(&mu_);
  while (running_ != 0) idle_.Wait(&mu_);
}

void BackgroundTasks::Go(Task task) {
  // Counted before the thread can end; a thread that cannot be made counts nothing.
  MutexLock lock(&mu_);
  std::thread([this, task = std::move(task)]() mutable {
    try {
      task(ctx_);
    } catch (const log::PanicError&) {
      throw;
    } catch (const std::exception& e) {
      log::Errorf("background task failed: %s", e.what());
    } catch (...) {
      log::Errorf("background task failed: unknown exception");
    }
    task = nullptr;  // its captures go before the owner may
    MutexLock lock(&mu_);
    // Signalled under mu_, so the destructor cannot see zero and destroy idle_ before SignalAll
    // returns.
    if (--running_ == 0) idle_.SignalAll();
  }).detach();
  ++running_;
}

}  // namespace tarn
