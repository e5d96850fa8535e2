#pragma once

// What a test does where its set-up cannot be had: a missing test database, peer or mount
// namespace, or a suite's shared set-up that failed.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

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
  // Runs `body`, keeping its failures, and an exception it throws, instead of reporting them. A
  // skip in it is kept as a failure: it could skip no test of the suite, which would run without
  // what it lacks. (TARNWICK_NEEDS does not compile there.)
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
      if (!r.failed() && !r.skipped()) continue;
      failures += std::string(r.file_name() ? r.file_name() : "") + ":" + std::to_string(r.line_number()) + ": " +
                  (r.skipped() ? "skipped in the suite's set-up, which skips none of its tests: " : "") + r.message() +
                  "\n";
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

namespace internal {

// Whether a return from the function named so ends the test: a test's body, or its fixture's SetUp.
constexpr bool EndsTheTest(std::string_view function) { return function == "TestBody" || function == "SetUp"; }

}  // namespace internal
}  // namespace tarn::testutil

// Ends the calling test, or its SetUp, where `available` is false: failed where peers are
// required, else skipped. `why` is streamed into the message. It stands only in a test's body or
// its fixture's SetUp, outside any lambda, and does not compile elsewhere: in a helper or a lambda
// it would end only that function and the test would go on; in a suite's set-up (SuiteSetUp::Run)
// its skip would skip nothing. A base fixture's SetUp that a derived one calls ends only itself: the
// caller returns where IsSkipped() || HasFailure() before it goes on.
#define TARNWICK_NEEDS(available, why)                                                                       \
  do {                                                                                                       \
    static_assert(::tarn::testutil::internal::EndsTheTest(__func__),                                         \
                  "TARNWICK_NEEDS stands only in a test's body or its fixture's SetUp, outside any lambda"); \
    static_assert(std::is_base_of_v<::testing::Test, std::remove_cvref_t<decltype(*this)>>,                  \
                  "TARNWICK_NEEDS stands only in a test's body or its fixture's SetUp");                     \
    if (!(available)) {                                                                                      \
      if (::tarn::testutil::PeersRequired()) FAIL() << why << " (TARNWICK_TEST_DB_REQUIRED=1)";              \
      GTEST_SKIP() << why;                                                                                   \
    }                                                                                                        \
  } while (0)

// The test database scripts/test.sh starts.
#define TARNWICK_NEEDS_DATABASE() \
  TARNWICK_NEEDS(!::tarn::testutil::Env("TARNWICK_TEST_DB_HOST").empty(), "no test database (run scripts/test.sh)")
