#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "support/mutex.h"
#include "support/sync.h"

namespace tarn::tunnel {

// Runs tasks on worker threads that it starts on demand and keeps a few of for reuse, so a
// task may block for as long as it likes without holding up the others, and a burst of tasks
// leaves no crowd of idle threads behind. A task that throws is ended there; nothing crosses
// the thread boundary. The destructor waits for every task.
class TaskPool {
 public:
  TaskPool() = default;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  void Run(std::function<void()> task);
  // Runs task and counts it in wg until it ends.
  void Run(WaitGroup& wg, std::function<void()> task);

 private:
  void Work();

  static constexpr size_t kMaxIdleWorkers = 4;

  Mutex mu_;
  CondVar cv_;    // work queued or stopping
  CondVar gone_;  // a worker ended
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  size_t idle_ ABSL_GUARDED_BY(mu_) = 0;
  size_t workers_ ABSL_GUARDED_BY(mu_) = 0;  // running worker threads
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace tarn::tunnel
