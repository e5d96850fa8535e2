#include "support/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/log_lines.h"

namespace tarn::memory {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Each case feeds one sample a check, as Check would: the bytes in use, and the anonymous
// resident bytes. The bytes in use are counted only in the checks that find it Worth.
TEST(Heap, WatchHandsBackOnceWhenABurstLeftEnough) {
  constexpr size_t M = kMiB;
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> samples;  // in use, resident
    std::vector<int> due;                            // the checks that answer true
    int counted;                                     // the checks that count the bytes in use
  };
  const int q = BurstWatch::kQuietChecks;
  // n still checks of the same sample.
  auto still = [](std::vector<std::pair<size_t, size_t>> v, size_t in_use, size_t resident, int n) {
    v.insert(v.end(), n, {in_use, resident});
    return v;
  };
  // Calls only: in use and resident wander by a few MB each check, never settling.
  std::vector<std::pair<size_t, size_t>> calls;
  for (int i = 0; i < 300; ++i) calls.push_back({(40 + i % 7) * M, (60 + (i * 5) % 13) * M});
  const Case cases[] = {
      {"an idle process is never handed back", still({}, 10 * M, 40 * M, 3 * q), {}, 1},
      {"calls only, however long", calls, {}, 1},
      {"a burst, then still checks",
       still({{10 * M, 40 * M}, {500 * M, 520 * M}}, 10 * M, 520 * M, 2 * q),
       {q + 2},
       q + 3},
      {"a burst that left less than enough", still({{10 * M, 40 * M}, {60 * M, 70 * M}}, 10 * M, 70 * M, 3 * q), {}, 1},
      {"what grew in use is counted until the heap is still",
       still({{10 * M, 40 * M}, {100 * M, 130 * M}}, 100 * M, 130 * M, 3 * q),
       {},
       3},
      {"a move during the quiet starts it again",
       still(still({{10 * M, 40 * M}, {500 * M, 520 * M}}, 10 * M, 520 * M, q - 2), 80 * M, 520 * M, q + 1),
       {2 * q},
       2 * q + 1},
      {"what the hand-back kept is not handed back again",
       still(still({{10 * M, 40 * M}, {500 * M, 520 * M}}, 10 * M, 520 * M, q + 1), 10 * M, 100 * M, 3 * q),
       {q + 2},
       q + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BurstWatch watch;
    std::vector<int> due;
    int counted = 0;
    for (size_t i = 0; i < c.samples.size(); ++i) {
      const BurstWatch::Sample s{c.samples[i].first, c.samples[i].second};
      if (!watch.Worth(s.resident)) continue;
      ++counted;
      if (watch.Due(s)) {
        due.push_back(static_cast<int>(i));
        // As Check does: what stays resident after the hand-back is the next sample.
        const auto& next = i + 1 < c.samples.size() ? c.samples[i + 1] : c.samples[i];
        watch.HandedBack({next.first, next.second});
      }
    }
    EXPECT_EQ(due, c.due);
    EXPECT_EQ(counted, c.counted);
  }
}

TEST(Heap, WatchHandsBackAStreamThatNeverPauses) {
  BurstWatch watch;
  std::vector<int> due;
  ASSERT_FALSE(watch.Due({20 * kMiB, 40 * kMiB}));
  for (int i = 1; i < 2 * BurstWatch::kBusyChecks + 10; ++i) {
    const size_t in_use = (i % 2 ? 100 : 20) * kMiB;
    if (watch.Due({in_use, 200 * kMiB})) {
      due.push_back(i);
      watch.HandedBack({in_use, in_use + 20 * kMiB});
    }
  }
  // Then the stream's records are back in the free heap, enough again after as long.
  EXPECT_EQ(due, (std::vector<int>{BurstWatch::kBusyChecks, 2 * BurstWatch::kBusyChecks}));
}

// This process never sets its heap up: the watch's thread gets a heap of its own, out of the
// hand-back's reach, and the watch says so and hands nothing back.
TEST(Heap, WatchOutOfTheHeapsReachSaysSoAndStops) {
  const auto lines = testutil::LogLines::Add();
  HandBackAfterBursts();
  EXPECT_TRUE(
      lines->WaitFor("the free heap is not handed back", std::chrono::steady_clock::now() + std::chrono::seconds(60)));
}

// Only "1" turns the heap setting off: a stray value must not.
TEST(Heap, OnlyOneAsksForGlibcDefaults) {
  const char* kVar = "TARNWICK_BENCH_GLIBC_MALLOC";
  struct Case {
    const char* value;  // null: unset
    bool asked;
  };
  const Case cases[] = {{nullptr, false}, {"1", true}, {"0", false}, {"", false}, {"true", false}, {"11", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "unset");
    if (c.value) {
      ::setenv(kVar, c.value, 1);
    } else {
      ::unsetenv(kVar);
    }
    EXPECT_EQ(GlibcDefaultsAsked(), c.asked);
  }
  ::unsetenv(kVar);
}

}  // namespace
}  // namespace tarn::memory
