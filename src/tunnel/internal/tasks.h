#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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

  std::mutex mu_;
  std::condition_variable cv_;               // work queued or stopping
  std::condition_variable gone_;             // a worker ended
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
  size_t workers_ = 0;                       // guarded by mu_; running worker threads
  bool stopping_ = false;                    // guarded by mu_
};

}  // namespace tarn::tunnel
