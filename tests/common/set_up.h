#pragma once

// What a test does where its set-up cannot be had: a missing test database, peer or mount
// namespace, or a suite's shared set-up that failed.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <map>
#include <string>

#include "common/test_util.h"

namespace tarn::testutil {

// scripts/test.sh sets TARNWICK_TEST_DB_REQUIRED=1: there a test whose database, peer or mount
// namespace is missing fails, so that no run lacking one passes. Run by hand without it, such a
// test is skipped.
inline bool PeersRequired() { return Env("TARNWICK_TEST_DB_REQUIRED") == "1"; }

// A suite's shared set-up, run from SetUpTestSuite, whose failures each test reports from its
// SetUp: gtest shows every test of a suite whose SetUpTestSuite failed as skipped, and ctest
// counts such a test as skipped whatever the exit status. Kept by suite, for a fixture that
// several suites share.
class SuiteSetUp {
 public:
  // Runs `body`, keeping its failures, and an exception it throws, instead of reporting them.
  void Run(const std::function<void()>& body) {
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter keep(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      try {
        body();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "exception: " << e.what();
      }
    }
    std::string& failures = failures_[Suite()];
    for (int i = 0; i < results.size(); ++i) {
      const ::testing::TestPartResult& r = results.GetTestPartResult(i);
      if (!r.failed()) continue;
      failures += std::string(r.file_name() ? r.file_name() : "") + ":" + std::to_string(r.line_number()) + ": " +
                  r.message() + "\n";
    }
  }
  // Whether the running suite's set-up passed, else what it failed at: in SetUp,
  // ASSERT_TRUE(set_up.Passed()).
  ::testing::AssertionResult Passed() const {
    const auto it = failures_.find(Suite());
    if (it == failures_.end() || it->second.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the suite's set-up failed:\n" << it->second;
  }

 private:
  static std::string Suite() { return ::testing::UnitTest::GetInstance()->current_test_suite()->name(); }

  std::map<std::string, std::string> failures_;
};

}  // namespace tarn::testutil

// Ends the calling test, or its SetUp, where `available` is false: failed where peers are
// required, else skipped. `why` is streamed into the message.
#define TARNWICK_NEEDS(available, why)                                                          \
  do {                                                                                          \
    if (!(available)) {                                                                         \
      if (::tarn::testutil::PeersRequired()) FAIL() << why << " (TARNWICK_TEST_DB_REQUIRED=1)"; \
      GTEST_SKIP() << why;                                                                      \
    }                                                                                           \
  } while (0)

// The test database scripts/test.sh starts.
#define TARNWICK_NEEDS_DATABASE() \
  TARNWICK_NEEDS(!::tarn::testutil::Env("TARNWICK_TEST_DB_HOST").empty(), "no test database (run scripts/test.sh)")
