#include "support/memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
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

TEST(Heap, WatchTrimsOnceEachSpellOfActivity) {
  constexpr size_t M = kMiB;
  struct Case {
    const char* name;
    std::vector<size_t> in_use;  // one check each; the heap holds 100 MiB more
    std::vector<int> trims;      // the checks that answer true
  };
  const int q = BurstWatch::kQuietChecks;
  auto still = [](std::vector<size_t> v, size_t at, int n) {
    v.insert(v.end(), n, at);
    return v;
  };
  const Case cases[] = {
      {"an idle process is never trimmed", still({}, 10 * M, 3 * q), {}},
      {"small moves are no activity", {10 * M, 10 * M + M / 2, 10 * M, 10 * M + M / 2, 10 * M, 10 * M, 10 * M}, {}},
      {"a burst, then still checks", still({10 * M, 200 * M, 10 * M}, 10 * M, 2 * q), {2 + q}},
      {"a move during the quiet starts it again",
       still(still({10 * M, 200 * M, 10 * M}, 10 * M, q - 1), 80 * M, q + 1),
       {2 * q + 2}},
      {"a second burst is trimmed again",
       still(still({10 * M, 200 * M, 10 * M}, 10 * M, q), 300 * M, q + 1),
       {2 + q, 2 * q + 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BurstWatch watch;
    std::vector<int> trims;
    for (size_t i = 0; i < c.in_use.size(); ++i) {
      if (watch.Quiet({c.in_use[i], c.in_use[i] + 100 * M})) trims.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(trims, c.trims);
  }
}

TEST(Heap, WatchTrimsAStreamThatNeverPauses) {
  BurstWatch watch;
  std::vector<int> trims;
  for (int i = 0; i < 2 * BurstWatch::kBusyChecks + 10; ++i) {
    const size_t in_use = (i % 2 ? 100 : 20) * kMiB;
    if (watch.Quiet({in_use, 200 * kMiB})) trims.push_back(i);
  }
  EXPECT_EQ(trims, (std::vector<int>{BurstWatch::kBusyChecks, 2 * BurstWatch::kBusyChecks}));
}

}  // namespace
}  // namespace tarn::memory
