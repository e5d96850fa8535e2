/*
 * Runs queued tasks on threads that are added when the idle ones cannot cover the queue. Work
 * drains the queue even after stopping_ is set, and the destructor joins the workers.
 */
#include "tunnel/tasks.h"

#include <exception>
#include <utility>

#include "support/log.h"

namespace tarn::tunnel {

TaskPool::~TaskPool() {
  std::vector<std::thread> workers;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (auto& t : workers) t.join();
}

void TaskPool::Run(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(task));
  // A woken worker stays in idle_ until it retakes mu_, so the whole queue is compared: with one
  // idle worker, a second quick task sees 1 < 2 and gets a new thread.
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  workers_.emplace_back([this] { Work(); });
}

void TaskPool::Run(WaitGroup& wg, std::function<void()> task) {
  wg.Add(1);
  Run([&wg, task = std::move(task)] {
    // Counts down even when task throws, so waiters do not hang.
    struct Done {
      WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{wg};
    task();
  });
}

void TaskPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::Errorf("tunnel task failed: %s", e.what());
    } catch (...) {
      log::Errorf("tunnel task failed");
    }
    // Destroys the captures while mu_ is free, so their destructors may call Run.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace tarn::tunnel
