#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/sync.h"

namespace tarn::tunnel {

// Runs tasks on worker threads that it starts on demand and keeps for reuse, so a task may
// block for as long as it likes without holding up the others. A task that throws is ended
// there; nothing crosses the thread boundary. The destructor waits for every task.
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

  std::mutex mu_;
  std::condition_variable cv_;               // work queued or stopping
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> workers_;         // guarded by mu_
};

}  // namespace tarn::tunnel
