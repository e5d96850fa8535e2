#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_lines.h"
#include "support/memory.h"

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
  BurstWatch watch;
  ASSERT_FALSE(watch.Check());
  const size_t idle = Resident();
  const auto lines = testutil::LogLines::Add();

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
  // The line tells what went back by what was resident, not by pages that may never have been.
  const std::vector<std::string> logged = lines->messages();
  ASSERT_EQ(logged.size(), 1u);
  int before = 0, after = 0;
  ASSERT_EQ(std::sscanf(logged[0].c_str(), "handed the free heap back: %d MB anonymous resident before, %d MB after",
                        &before, &after),
            2)
      << logged[0];
  EXPECT_GE(before, after + 48) << logged[0];
  for (size_t i = 1; i < burst.size(); i += 2) std::free(burst[i]);
}

// The free blocks in the middle of the heap and its top go back alike, and what is in use and
// the heap's size stay as they were.
TEST(Heap, HandBackDropsFreePagesAndKeepsWhatIsInUse) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator";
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
  EXPECT_EQ(::mallinfo2().arena, heap) << "the heap grew";
  for (size_t i = 1; i < blocks.size(); i += 2) {
    EXPECT_EQ(blocks[i][0], static_cast<char>(i + 1));
    EXPECT_EQ(blocks[i][64 * 1024 - 1], static_cast<char>(i + 1));
    std::free(blocks[i]);
  }
}

// Bursts of streamed records of many sizes, written through; one block in twenty outlives its
// burst until the next one has ended, so the free heap is holes between kept blocks.
class Bursts {
 public:
  void Run() {
    std::uniform_int_distribution<size_t> size(64 * 1024, 2 * kMiB);
    std::vector<std::pair<char*, size_t>> blocks;
    for (size_t total = 0; total < 40 * kMiB;) {
      const size_t n = size(rng_);
      char* p = static_cast<char*>(std::malloc(n));
      ASSERT_NE(p, nullptr);
      std::memset(p, Tag(p), n);
      blocks.push_back({p, n});
      total += n;
    }
    FreeKept();
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i % 20 == 0) {
        kept_.push_back(blocks[i]);
      } else {
        std::free(blocks[i].first);
      }
    }
  }
  // Checks what the kept blocks hold, and frees them.
  void FreeKept() {
    for (auto [p, n] : kept_) {
      EXPECT_EQ(p[0], Tag(p));
      EXPECT_EQ(p[n - 1], Tag(p));
      std::free(p);
    }
    kept_.clear();
  }
  ~Bursts() { FreeKept(); }

 private:
  static char Tag(const char* p) { return static_cast<char>(reinterpret_cast<uintptr_t>(p) >> 12); }
  std::mt19937 rng_{7};
  std::vector<std::pair<char*, size_t>> kept_;
};

// Each hand-back used to end with a slice from the heap's top that grew it; the freed slice
// stayed in the top, and the heap grew by up to a slice a call.
TEST(Heap, HandBacksAfterBurstsNeverGrowTheHeap) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator";
  const size_t idle = Resident();
  Bursts bursts;
  size_t first = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    bursts.Run();
    const void* end = ::sbrk(0);
    HandBackFreeHeap();
    ASSERT_EQ(::sbrk(0), end) << "the hand-back grew the heap";
    // Two bursts' kept blocks are in use: 4 MB.
    EXPECT_LE(Resident(), idle + 16 * kMiB) << "the free heap stayed";
    if (round == 0) first = ::mallinfo2().arena;
  }
  // What the bursts scatter their kept blocks over grows a little at first.
  EXPECT_LE(::mallinfo2().arena, first + 16 * kMiB);
}

// Blocks another thread writes while a hand-back runs are never among the dropped pages.
TEST(Heap, HandBackKeepsWhatAnotherThreadWritesMeanwhile) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator";
  std::atomic<bool> stop{false};
  std::atomic<long> cycles{0};
  std::thread other([&] {
    EXPECT_TRUE(HandBackReachesHeap()) << "not the heap the hand-back reaches: the test proves nothing";
    std::mt19937 rng{11};
    std::uniform_int_distribution<size_t> size(1024, 2 * kMiB);
    std::deque<std::pair<unsigned char*, size_t>> live;
    // Every byte as written: a dropped page reads back as zeros.
    auto check_and_free = [&] {
      auto [p, n] = live.front();
      live.pop_front();
      const auto tag = static_cast<unsigned char>(n % 255 + 1);
      EXPECT_EQ(std::count(p, p + n, tag), static_cast<std::ptrdiff_t>(n));
      std::free(p);
    };
    while (!stop.load()) {
      const size_t n = size(rng);
      auto* p = static_cast<unsigned char*>(std::malloc(n));
      ASSERT_NE(p, nullptr);
      std::memset(p, static_cast<int>(n % 255 + 1), n);
      live.push_back({p, n});
      if (live.size() > 16) check_and_free();
      cycles.fetch_add(1);
    }
    while (!live.empty()) check_and_free();
  });
  Bursts bursts;
  // Until enough hand-backs had the other thread allocating through them.
  int overlapped = 0;
  for (int round = 0; round < 1000 && overlapped < 10; ++round) {
    bursts.Run();
    const long before = cycles.load();
    HandBackFreeHeap();
    if (cycles.load() != before) ++overlapped;
  }
  stop = true;
  other.join();
  EXPECT_EQ(overlapped, 10) << "the other thread hardly ran during the hand-backs";
}

// A queue that fills, holds still for longer than any quiet, and drains: what it frees grows
// nothing, and still goes back.
TEST(Heap, HeapHeldStillThenFreedGoesBack) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator";
  HandBackFreeHeap();
  BurstWatch watch;
  ASSERT_FALSE(watch.Check());
  const size_t idle = Resident();
  std::vector<void*> queue;
  for (int i = 0; i < 256; ++i) {
    queue.push_back(std::malloc(256 * 1024));
    std::memset(queue.back(), 1, 256 * 1024);
    queue.push_back(std::malloc(64));
  }
  for (int i = 0; i < 2 * BurstWatch::kIdleChecks; ++i) ASSERT_FALSE(watch.Check());
  for (size_t i = 0; i < queue.size(); i += 2) std::free(queue[i]);
  int checks = 0;
  bool trimmed = false;
  while (!trimmed && checks < BurstWatch::kIdleChecks + BurstWatch::kQuietChecks) {
    trimmed = watch.Check();
    ++checks;
  }
  EXPECT_TRUE(trimmed) << "the freed queue stayed resident";
  EXPECT_LE(Resident(), idle + 16 * kMiB);
  for (size_t i = 1; i < queue.size(); i += 2) std::free(queue[i]);
}

// Whatever another thread does to the heap meanwhile, a thread's check finds it in reach: a
// wrong "no" would leave every burst's heap resident for the life of the process.
TEST(Heap, HandBackReachesHeapWhileAnotherThreadMovesIt) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator";
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    // Small blocks taken from the heap's top move its end a little at a time; each trim shrinks
    // it so that it keeps growing.
    std::vector<void*> blocks;
    while (!stop.load()) {
      blocks.push_back(std::malloc(64 * 1024));
      if (blocks.size() == 256) {
        for (void* p : blocks) std::free(p);
        blocks.clear();
        ::malloc_trim(0);
      }
    }
    for (void* p : blocks) std::free(p);
  });
  // Fresh threads, four at a time: each one's first blocks come with the check.
  std::atomic<int> no{0};
  for (int round = 0; round < 100; ++round) {
    std::vector<std::thread> checks;
    for (int i = 0; i < 4; ++i) {
      checks.emplace_back([&] {
        if (!HandBackReachesHeap()) no.fetch_add(1);
      });
    }
    for (auto& t : checks) t.join();
  }
  stop = true;
  grower.join();
  EXPECT_EQ(no.load(), 0) << "of 400 checks";
}

}  // namespace
}  // namespace tarn::memory

int main(int argc, char** argv) {
  // As the proxy does: before any thread, so that every thread allocates from the one heap.
  tarn::memory::SetUpHeap();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
