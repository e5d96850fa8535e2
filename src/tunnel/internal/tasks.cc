#include "tunnel/internal/tasks.h"

#include <exception>
#include <utility>

#include "support/log.h"

namespace tarn::tunnel {

TaskPool::~TaskPool() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  gone_.wait(lock, [&] { return workers_ == 0; });
}

void TaskPool::Run(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  ++workers_;
  // Detached: a worker that retires cannot be joined by anyone; the destructor counts them out.
  std::thread([this] { Work(); }).detach();
}

void TaskPool::Run(WaitGroup& wg, std::function<void()> task) {
  wg.Add(1);
  Run([&wg, task = std::move(task)] {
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
      if (stopping_ || idle_ >= kMaxIdleWorkers) {
        --workers_;
        gone_.notify_all();
        return;
      }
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
    task = nullptr;
    lock.lock();
  }
}

}  // namespace tarn::tunnel
