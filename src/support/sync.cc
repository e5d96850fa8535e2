#include "support/sync.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "support/log.h"

namespace tarn {

void WaitGroup::Add(int delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ < 0) {
    std::fputs("WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0 || ctx.Done(); });
  return count_ == 0;
}

TaskGroup::TaskGroup(const Context& parent) : ctx_(parent.WithCancel()) {}

TaskGroup::~TaskGroup() {
  ctx_.Cancel();
  Wait();
}

void TaskGroup::Go(Task task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Error err;
    try {
      err = task(ctx_);
    } catch (const log::PanicError&) {
      throw;
    } catch (const std::exception& e) {
      err = Errorf("task failed: %s", e.what());
    } catch (...) {
      err = Error("task failed: unknown exception");
    }
    if (err.ok()) return;
    {
      std::lock_guard lock(mu_);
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
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      batch.swap(threads_);
    }
    for (auto& t : batch) t.join();
  }
  ctx_.Cancel();
  std::lock_guard lock(mu_);
  return first_;
}

}  // namespace tarn
