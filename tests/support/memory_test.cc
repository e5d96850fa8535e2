#include "support/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace tarn::memory {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

long MinorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

size_t Resident() {
  std::ifstream in("/proc/self/statm");
  size_t total = 0, resident = 0;
  in >> total >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The sanitizers bring allocators of their own, which glibc's settings and figures do not reach.
bool GlibcHeap() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return false;
#endif
#endif
  return true;
}

// Allocated, written through and freed as a received record would be; the compiler may not
// drop the pair.
void Touch(size_t bytes) {
  char* p = static_cast<char*>(std::malloc(bytes));
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, bytes);
  asm volatile("" : : "r"(p) : "memory");
  std::free(p);
}

// The tax this layout exists to avoid: a record of several MB must not fault its pages in
// anew each time one follows another.
TEST(Heap, RecordsThatFollowOneAnotherReuseTheirPages) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator";
  SetUpHeap();
  constexpr size_t kRecord = 8 * kMiB;
  Touch(kRecord);
  Touch(kRecord);
  const long before = MinorFaults();
  constexpr int kRecords = 8;
  for (int i = 0; i < kRecords; ++i) Touch(kRecord);
  // Faulting each in would take kRecords * 2048; a stray fault or two from other threads may come.
  EXPECT_LT(MinorFaults() - before, static_cast<long>(kRecord / ::sysconf(_SC_PAGESIZE)));
}

TEST(Heap, FreedHeapStaysUntilTheWatchSeesItStillThenGoesBack) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator";
  SetUpHeap();
  BurstWatch watch;
  ASSERT_FALSE(watch.Check());
  const size_t idle = Resident();

  // Below the mapping threshold, with a small block between each: nothing at the heap's top.
  std::vector<void*> burst;
  for (int i = 0; i < 256; ++i) {
    burst.push_back(std::malloc(256 * 1024));
    std::memset(burst.back(), 1, 256 * 1024);
    burst.push_back(std::malloc(64));
  }
  ASSERT_FALSE(watch.Check());
  for (size_t i = 0; i < burst.size(); i += 2) std::free(burst[i]);
  EXPECT_GE(Resident(), idle + 48 * kMiB) << "freed at once: the next burst would fault it in again";

  // One check sees the free, then kQuietChecks see the heap still.
  int checks = 0;
  bool trimmed = false;
  while (!trimmed && checks < BurstWatch::kQuietChecks + 3) {
    trimmed = watch.Check();
    ++checks;
  }
  EXPECT_TRUE(trimmed);
  EXPECT_EQ(checks, BurstWatch::kQuietChecks + 1);
  EXPECT_LE(Resident(), idle + 16 * kMiB);
  for (size_t i = 1; i < burst.size(); i += 2) std::free(burst[i]);
}

// The slices take free blocks from the middle of the heap and its top alike, and leave what is
// in use and the heap's size as they were.
TEST(Heap, HandBackDropsFreePagesAndKeepsWhatIsInUse) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator";
  SetUpHeap();
  HandBackFreeHeap();
  const size_t idle = Resident();
  std::vector<char*> blocks;
  for (size_t size :
       {6 * kMiB, 64 * size_t{1024}, 2 * kMiB, 64 * size_t{1024}, 512 * size_t{1024}, 64 * size_t{1024}, 12 * kMiB}) {
    blocks.push_back(static_cast<char*>(std::malloc(size)));
    std::memset(blocks.back(), static_cast<int>(blocks.size()), size);
  }
  // Free the large ones: holes of 6, 2 and 0.5 MiB between kept blocks, and 12 MiB at the top.
  for (size_t i = 0; i < blocks.size(); i += 2) std::free(blocks[i]);
  const size_t heap = ::mallinfo2().arena;
  EXPECT_GE(Resident(), idle + 19 * kMiB);

  EXPECT_GE(HandBackFreeHeap(), 19 * kMiB);
  EXPECT_LE(Resident(), idle + 4 * kMiB);
  // The one slice that shows the free blocks are all taken may grow it, with no page resident.
  EXPECT_LE(::mallinfo2().arena, heap + 4 * kMiB) << "the heap grew";
  for (size_t i = 1; i < blocks.size(); i += 2) {
    EXPECT_EQ(blocks[i][0], static_cast<char>(i + 1));
    EXPECT_EQ(blocks[i][64 * 1024 - 1], static_cast<char>(i + 1));
    std::free(blocks[i]);
  }
}

// Each case feeds one sample a check: the bytes in use, and the anonymous resident bytes.
TEST(Heap, WatchHandsBackOnceWhenABurstLeftEnough) {
  constexpr size_t M = kMiB;
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> samples;  // in use, resident
    std::vector<int> due;                            // the checks that answer true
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
      {"an idle process is never handed back", still({}, 10 * M, 40 * M, 3 * q), {}},
      {"calls only, however long", calls, {}},
      {"a burst, then still checks", still({{10 * M, 40 * M}, {500 * M, 520 * M}}, 10 * M, 520 * M, 2 * q), {q + 2}},
      {"a burst that left less than enough", still({{10 * M, 40 * M}, {60 * M, 70 * M}}, 10 * M, 70 * M, 3 * q), {}},
      {"a move during the quiet starts it again",
       still(still({{10 * M, 40 * M}, {500 * M, 520 * M}}, 10 * M, 520 * M, q - 2), 80 * M, 520 * M, q + 1),
       {2 * q}},
      {"what the hand-back kept is not handed back again",
       still(still({{10 * M, 40 * M}, {500 * M, 520 * M}}, 10 * M, 520 * M, q + 1), 10 * M, 100 * M, 3 * q),
       {q + 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BurstWatch watch;
    std::vector<int> due;
    for (size_t i = 0; i < c.samples.size(); ++i) {
      const BurstWatch::Sample s{c.samples[i].first, c.samples[i].second};
      if (watch.Due(s)) {
        due.push_back(static_cast<int>(i));
        // As Check does: what stays resident after the hand-back is the next sample.
        const auto& next = i + 1 < c.samples.size() ? c.samples[i + 1] : c.samples[i];
        watch.HandedBack({next.first, next.second});
      }
    }
    EXPECT_EQ(due, c.due);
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
