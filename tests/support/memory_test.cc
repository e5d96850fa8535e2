#include "support/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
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
// resident bytes. The bytes in use are counted only in the checks that find it Worth: what
// each case counts is the cost. Each hand-back is due within its window of checks: what was
// freed with nothing growing shows at the next count, at most kIdleChecks later, and goes back
// kQuietChecks still checks after that. With nothing growing, while the resident bytes are less
// than kEnough above what stays resident without being in use, a count comes once in
// kCountEvery checks, and at the next check when that one found the heap moved.
TEST(Heap, WatchHandsBackOnceWhenABurstLeftEnough) {
  constexpr size_t M = kMiB;
  using Samples = std::vector<std::pair<size_t, size_t>>;  // in use, resident
  struct Case {
    std::string name;
    Samples samples;
    std::vector<std::pair<int, int>> due;  // each check that answers true lies in one window, in order
    int counted;                           // the checks that count the bytes in use
  };
  const int q = BurstWatch::kQuietChecks;
  const int idle = BurstWatch::kIdleChecks;
  const int every = BurstWatch::kCountEvery;
  // n still checks of the same sample.
  auto still = [](Samples v, size_t in_use, size_t resident, int n) {
    v.insert(v.end(), n, {in_use, resident});
    return v;
  };
  auto at = [](int check) { return std::pair{check, check}; };
  // Freed at check `free` with nothing growing after.
  auto after_free = [&](int free) { return std::pair{free + q, free + idle - 1 + q}; };
  // Calls only: in use and resident wander by a few MB each check, never settling.
  Samples calls;
  for (int i = 0; i < 300; ++i) calls.push_back({(40 + i % 7) * M, (60 + (i * 5) % 13) * M});
  // A queue that fills to 160 MB and holds for n checks before it drains.
  auto held = [&](int n) {
    return still(still({{10 * M, 40 * M}}, 160 * M, 190 * M, n), 10 * M, 190 * M, idle + 2 * q);
  };
  // Grown, then records of 20 MB reusing the heap at a level for five minutes, then none.
  Samples level{{10 * M, 40 * M}, {160 * M, 190 * M}};
  for (int i = 0; i < 300; ++i) level.push_back({(i % 2 ? 160 : 140) * M, 190 * M});
  level = still(level, 10 * M, 190 * M, idle + 2 * q);
  // 500 MB handed back (the next sample shows what stayed), then 100 MB held and freed.
  const Samples large_then_small =
      still(still(still(still({{10 * M, 40 * M}, {500 * M, 520 * M}}, 10 * M, 520 * M, q + 1), 10 * M, 40 * M, 2),
                  100 * M, 130 * M, 5),
            10 * M, 130 * M, idle + 2 * q);
  const Case cases[] = {
      {"idle with less than kEnough resident beyond what is no allocation: not counted again within a minute",
       still({}, 10 * M, 40 * M, 3 * idle),
       {},
       1},
      {"idle with kEnough resident beyond what is no allocation: counted once in kIdleChecks",
       still({}, 40 * M, 70 * M, 3 * idle),
       {},
       3},
      {"calls only, however long", calls, {}, 30},
      {"a burst, then still checks",
       still({{10 * M, 40 * M}, {500 * M, 520 * M}}, 10 * M, 520 * M, 2 * q),
       {at(q + 2)},
       q + 3},
      {"a burst that left less than enough", still({{10 * M, 40 * M}, {60 * M, 70 * M}}, 10 * M, 70 * M, 3 * q), {}, 2},
      {"what grew in use is counted until the heap is still, then once in kIdleChecks",
       still({{10 * M, 40 * M}, {100 * M, 130 * M}}, 100 * M, 130 * M, 3 * q),
       {},
       4},
      {"a move during the quiet starts it again",
       still(still({{10 * M, 40 * M}, {500 * M, 520 * M}}, 10 * M, 520 * M, q - 2), 80 * M, 520 * M, q + 1),
       {at(2 * q)},
       2 * q + 1},
      // Nor counted: all it kept is no allocation.
      {"what the hand-back kept is not handed back again",
       still(still({{10 * M, 40 * M}, {500 * M, 520 * M}}, 10 * M, 520 * M, q + 1), 10 * M, 100 * M, 3 * q),
       {at(q + 2)},
       q + 3},
      // The last sample of the hold was the last still check: what it freed never grew anything.
      {"(10,40), then (160,190) still for 2 checks, then (10,190) still", held(2), {after_free(3)}, 9},
      {"(10,40), then (160,190) still for 5 checks, then (10,190) still", held(5), {after_free(6)}, 9},
      {"(10,40), then (160,190) still for 60 checks, then (10,190) still", held(60), {after_free(61)}, 14},
      // What was in use at the hand-back is kept resident, yet worth handing back once freed.
      {"a hand-back while a queue is held, then the queue drains with nothing growing",
       still(still(still({{10 * M, 40 * M}, {500 * M, 520 * M}}, 160 * M, 520 * M, q + 1), 160 * M, 190 * M, 20),
             10 * M, 190 * M, idle + 2 * q),
       {at(q + 2), after_free(q + 23)},
       16},
      {"a stream at a level for five minutes, then none", level, {after_free(302)}, 46},
      {"a large burst handed back, then a smaller one held and freed",
       large_then_small,
       {at(q + 2), after_free(15)},
       16},
      // Still at two counts kIdleChecks apart says nothing of the checks between.
      {"a record that came and went between two counts of a held level: the quiet starts there",
       still(still({{10 * M, 40 * M}}, 160 * M, 190 * M, 60), 160 * M, 235 * M, 2 * q),
       {at(61 + q)},
       14},
      // Free heap reused with nothing growing shows at a count a minute on (the one after it, when
      // that one found the heap moved), and what its free leaves goes back: the floor follows the
      // spare bytes down.
      {"(20,55), then (50,55) still for a little over a minute, then (10,55) still",
       still(still({{20 * M, 55 * M}}, 50 * M, 55 * M, every + idle), 10 * M, 55 * M, idle + 2 * q),
       {after_free(every + idle + 1)},
       9},
      {"(20,55), then (50,55) still for two minutes, then (10,55) still",
       still(still({{20 * M, 55 * M}}, 50 * M, 55 * M, 2 * every), 10 * M, 55 * M, idle + 2 * q),
       {after_free(2 * every + 1)},
       14},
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
    EXPECT_EQ(due.size(), c.due.size()) << testing::PrintToString(due);
    for (size_t i = 0; i < std::min(due.size(), c.due.size()); ++i) {
      EXPECT_GE(due[i], c.due[i].first) << testing::PrintToString(due);
      EXPECT_LE(due[i], c.due[i].second) << testing::PrintToString(due);
    }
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
TEST(Heap, WatchOutOfTheHeapsReachSaysSo) {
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
