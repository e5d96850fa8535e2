/*
 * Hands each queued task to an idle worker or to a new detached thread. Run, Work and the
 * destructor share the queue and the counters under one mutex, which a worker drops while its task
 * runs.
 */
#include "tunnel/internal/tasks.h"

#include <exception>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "support/log.h"

namespace tarn::tunnel {

TaskPool::~TaskPool() {
  MutexLock lock(&mu_);
  stopping_ = true;
  cv_.SignalAll();
  while (workers_ > 0) gone_.Wait(&mu_);
}

void TaskPool::Run(std::function<void()> task) {
  MutexLock lock(&mu_);
  queue_.push_back(std::move(task));
  // With two workers idle, a first and a second queued task only signal; a third finds 2 < 3 and
  // starts a thread.
  if (idle_ >= queue_.size()) {
    cv_.Signal();
    return;
  }
  ++workers_;
  // Detached: a worker that retires cannot be joined by anyone; the destructor counts them out.
  std::thread([this] { Work(); }).detach();
}

void TaskPool::Run(WaitGroup& wg, std::function<void()> task) {
  wg.Add(1);
  Run([&wg, task = std::move(task)] {
    absl::Cleanup done = [&wg] { wg.Done(); };
    task();
  });
}

void TaskPool::Work() {
  MutexLock lock(&mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_ || idle_ >= kMaxIdleWorkers) {
        --workers_;
        gone_.SignalAll();
        return;
      }
      ++idle_;
      while (queue_.empty() && !stopping_) cv_.Wait(&mu_);
      --idle_;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::Errorf("tunnel task failed: %s", e.what());
    } catch (...) {
      log::Errorf("tunnel task failed");
    }
    // What the task captured is destroyed here, before the lock is taken again.
    task = nullptr;
    lock.Lock();
  }
}

}  // namespace tarn::tunnel
