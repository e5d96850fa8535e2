#pragma once

// The messages the process logs from a point on, for a test to read or wait for.
//
//   auto lines = testutil::LogLines::Add();
//   ... ;
//   EXPECT_TRUE(lines->WaitFor("handed", deadline));

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.h"
#include "support/mutex.h"

namespace tarn::testutil {

class LogLines : public log::Hook {
 public:
  // Hooked to the process logger for the life of the process.
  static std::shared_ptr<LogLines> Add() {
    auto lines = std::make_shared<LogLines>();
    log::GetLogger().AddHook(lines);
    return lines;
  }

  ::tarn::Error Fire(const log::Entry& entry) override {
    MutexLock lock(&mu_);
    messages_.push_back(entry.message);
    cv_.SignalAll();
    return {};
  }

  std::vector<std::string> messages() {
    MutexLock lock(&mu_);
    return messages_;
  }

  // True once a message holding `part` has come; false if none has by `deadline`.
  bool WaitFor(std::string_view part, std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(&mu_);
    auto come = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      for (const std::string& m : messages_) {
        if (m.find(part) != std::string::npos) return true;
      }
      return false;
    };
    while (!come()) {
      if (!cv_.WaitUntil(&mu_, deadline)) return come();
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<std::string> messages_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarn::testutil
