#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include <string_view>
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

// True when a fresh mapping lies below the heap, as in the legacy address layout (an unlimited
// stack, or `setarch -L`): mappings grow up from below the program there.
bool MappingsBelowTheHeap() {
  void* const m = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return false;
  const bool below = m < ::sbrk(0);
  ::munmap(m, 4096);
  return below;
}

// Set in a child that runs tests again in the legacy layout.
constexpr char kLegacyChild[] = "TARNWICK_HEAP_TEST_LEGACY_CHILD";
constexpr int kLayoutRefused = 77;

// A child's exit status, or 128 + the signal that ended it.
int Status(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the tests `filter` names in a child of this binary that the kernel starts in the legacy
// layout; its status, or kLayoutRefused when the kernel takes neither way to ask for it.
int RunInLegacyLayout(const std::string& filter) {
  // All that the child needs, ready before the fork.
  const std::string self_filter = "--gtest_filter=" + filter;
  const std::string mark = std::string(kLegacyChild) + "=1";
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(mark.c_str()));
  env.push_back(nullptr);
  char* const argv[] = {const_cast<char*>("support_heap_tests"), const_cast<char*>(self_filter.c_str()), nullptr};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int persona = ::personality(0xffffffff);
    if (persona == -1 || ::personality(static_cast<unsigned long>(persona) | ADDR_COMPAT_LAYOUT) == -1) {
      // Refused under some seccomp filters: an unlimited stack asks for the same layout.
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_STACK, &unlimited) != 0) ::_exit(kLayoutRefused);
    }
    ::execve("/proc/self/exe", argv, env.data());
    ::_exit(127);
  }
  return Status(pid);
}

// Runs `body` in a forked child, for what would stay with this process (a blocked program
// break); its failures print there. The child's status: 0 when nothing failed.
template <class Body>
int InChild(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    ::_exit(testing::Test::HasFailure() ? 1 : 0);
  }
  return Status(pid);
}

// Maps a page just above the program break, and takes blocks until the main heap grows: the
// break cannot move, so it goes on in a mapping of glibc's own, for good. Then frees the blocks.
void GrowPastABlockedBreak() {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t next = (reinterpret_cast<uintptr_t>(::sbrk(0)) + page - 1) & ~(page - 1);
  void* const wall =
      ::mmap(reinterpret_cast<void*>(next), page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(wall, reinterpret_cast<void*>(next)) << "no mapping just above the break: " << std::strerror(errno);
  const void* const end = ::sbrk(0);
  const size_t heap = ::mallinfo2().arena;
  // The heap's free blocks and its top first.
  std::vector<void*> blocks;
  while (blocks.size() < 4096 && ::mallinfo2().arena == heap) blocks.push_back(std::malloc(kMiB));
  for (void* p : blocks) std::free(p);
  ASSERT_GT(::mallinfo2().arena, heap) << "the heap never grew";
  ASSERT_EQ(::sbrk(0), end) << "the break moved past the mapping";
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

// The free blocks in the middle of the heap and its top go back alike, what is reported went
// back, and what is in use and the heap's size stay as they were.
TEST(Heap, HandBackDropsFreePagesAndKeepsWhatIsInUse) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator";
  constexpr size_t kKept = 64 * 1024;
  // Blocks laid out in turn; the even ones are freed, each odd one is kept between holes.
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      // Holes of 6, 2 and 0.5 MiB, and 12 MiB at the top.
      {"a large free top", {6 * kMiB, kKept, 2 * kMiB, kKept, kMiB / 2, kKept, 12 * kMiB}},
      // No free block fits a 4 MiB slice, nor the top a 256 KiB one: such a slice gets a mapping
      // of its own, and the smaller ones still take the holes.
      {"a kept block at the top",
       {3 * kMiB, kKept, 3 * kMiB, kKept, 2 * kMiB, kKept, 2 * kMiB, kKept, kMiB / 2, kKept, kMiB / 2, kKept}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The top as small as it goes, so that the blocks grow the heap anew.
    ::malloc_trim(0);
    const size_t idle = Resident();
    std::vector<char*> blocks;
    size_t freed = 0;
    for (size_t size : c.sizes) {
      blocks.push_back(static_cast<char*>(std::malloc(size)));
      std::memset(blocks.back(), static_cast<int>(blocks.size()), size);
    }
    for (size_t i = 0; i < blocks.size(); i += 2) {
      std::free(blocks[i]);
      freed += c.sizes[i];
    }
    const size_t heap = ::mallinfo2().arena;
    const size_t before = Resident();
    EXPECT_GE(before, idle + freed - kMiB);

    const size_t reported = HandBackFreeHeap();
    const size_t after = Resident();
    // Less what the slices' headers cut from each hole.
    EXPECT_GE(reported, freed - 2 * kMiB);
    EXPECT_LE(after, idle + 4 * kMiB) << "free heap stayed";
    EXPECT_LE(reported, before - after + kMiB) << "reported pages that were not resident";
    EXPECT_EQ(::mallinfo2().arena, heap) << "the heap grew";
    for (size_t i = 1; i < blocks.size(); i += 2) {
      EXPECT_EQ(blocks[i][0], static_cast<char>(i + 1));
      EXPECT_EQ(blocks[i][kKept - 1], static_cast<char>(i + 1));
      std::free(blocks[i]);
    }
  }
}

// A slice that gets a mapping of its own lies below the heap's top in the legacy layout: it
// must still be taken for no free block at all, not held, counted and dropped. The hand-back's
// checks of holes run again in a child started so.
TEST(Heap, HandBackTakesOnlyHeapBlocksWhenMappingsLieBelowTheHeap) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator";
  if (std::getenv(kLegacyChild) != nullptr) {
    ASSERT_TRUE(MappingsBelowTheHeap())
        << "the child was started in the legacy layout, yet mappings lie above the heap";
    return;
  }
  if (MappingsBelowTheHeap()) GTEST_SKIP() << "this process has the legacy layout: the other tests ran in it";
  const int status = RunInLegacyLayout(
      "Heap.HandBackTakesOnlyHeapBlocksWhenMappingsLieBelowTheHeap:"
      "Heap.HandBackDropsFreePagesAndKeepsWhatIsInUse:Heap.OutsideMainHeapOnlyForMappingsOfTheirOwn");
  if (status == kLayoutRefused) {
    GTEST_SKIP()
        << "the kernel lets this process ask for the legacy layout neither by personality nor by an unlimited stack";
  }
  EXPECT_EQ(status, 0) << "the tests failed in the legacy layout: their lines are above";
}

// Bursts of streamed records of many sizes, written through; one block in twenty outlives its
// burst until the next one has ended, so the free heap is holes between kept blocks.
class Bursts {
 public:
  explicit Bursts(size_t bytes) : bytes_(bytes) {}
  void Run() {
    std::uniform_int_distribution<size_t> size(64 * 1024, 2 * kMiB);
    std::vector<std::pair<char*, size_t>> blocks;
    for (size_t total = 0; total < bytes_;) {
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
  size_t bytes_;
  std::mt19937 rng_{7};
  std::vector<std::pair<char*, size_t>> kept_;
};

// Each hand-back used to end with a slice from the heap's top that grew it; the freed slice
// stayed in the top, and the heap grew by up to a slice a call. The pages the bursts fault in
// are what a round costs.
TEST(Heap, HandBacksAfterBurstsNeverGrowTheHeap) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator";
  const size_t idle = Resident();
  Bursts bursts(24 * kMiB);
  size_t first = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    bursts.Run();
    const void* end = ::sbrk(0);
    HandBackFreeHeap();
    ASSERT_EQ(::sbrk(0), end) << "the hand-back grew the heap";
    // The burst's kept blocks are in use: about 1 MB.
    EXPECT_LE(Resident(), idle + 8 * kMiB) << "the free heap stayed";
    if (round == 0) first = ::mallinfo2().arena;
  }
  // What the bursts scatter their kept blocks over grows a little at first; a slice a call
  // would add 19 slices.
  EXPECT_LE(::mallinfo2().arena, first + 16 * kMiB);
}

// Blocks another thread writes while hand-backs run are never among the dropped pages. While
// hand-backs follow one another, the thread asks for blocks of the sizes of the holes the slices
// take (64 KiB to 2 MiB) and writes a byte every 64 KiB of each: it asks often, so that many of
// its blocks land where slices have just been freed, and any slice's pages hold its bytes.
TEST(Heap, HandBackKeepsWhatAnotherThreadWritesMeanwhile) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator";
  constexpr size_t kStep = 64 * 1024;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::atomic<long> cycles{0};
  std::thread other([&] {
    struct End {
      std::atomic<bool>& ended;
      ~End() { ended = true; }
    } end{ended};
    EXPECT_TRUE(HandBackReachesHeap()) << "not the heap the hand-back reaches: the test proves nothing";
    std::mt19937 rng{11};
    std::uniform_int_distribution<size_t> size(64 * 1024, 2 * kMiB);
    std::deque<std::pair<unsigned char*, size_t>> live;
    auto tag = [](size_t n) { return static_cast<unsigned char>(n % 255 + 1); };
    // Each tagged byte reads back as written: a dropped page reads back as zeros.
    auto check_and_free = [&] {
      auto [p, n] = live.front();
      live.pop_front();
      for (size_t i = 0; i < n; i += kStep) ASSERT_EQ(p[i], tag(n)) << "at " << i << " of " << n;
      ASSERT_EQ(p[n - 1], tag(n)) << "at the end of " << n;
      std::free(p);
    };
    while (!stop.load()) {
      const size_t n = size(rng);
      auto* p = static_cast<unsigned char*>(std::malloc(n));
      ASSERT_NE(p, nullptr);
      for (size_t i = 0; i < n; i += kStep) p[i] = tag(n);
      p[n - 1] = tag(n);
      live.push_back({p, n});
      if (live.size() > 16) check_and_free();
      cycles.fetch_add(1);
    }
    while (!live.empty()) check_and_free();
  });
  Bursts bursts(16 * kMiB);
  bursts.Run();
  // Until enough hand-backs had the other thread allocating through them.
  constexpr int kOverlapped = 500;
  int overlapped = 0;
  while (overlapped < kOverlapped && !ended.load()) {
    const long before = cycles.load();
    HandBackFreeHeap();
    if (cycles.load() != before) ++overlapped;
  }
  stop = true;
  other.join();
  EXPECT_EQ(overlapped, kOverlapped) << "the other thread ended early";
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
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 2) {
    GTEST_SKIP() << "one CPU: the other thread moves the heap only when a check is preempted between its reads, a "
                    "few microseconds, so a check that reads in the wrong order passes too";
  }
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

// A break blocked by a mapping just above it: the heap goes on in mappings, which the slices
// cannot reach, while blocks below the break still come from its holes.
TEST(Heap, HandBackReachesNoHeapThatWentOnInMappings) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator";
  const int status = InChild([] {
    // A hole below the break for the check's block, freed once the heap went on.
    void* const hole = std::malloc(64 * 1024);
    void* const kept = std::malloc(64);
    ASSERT_TRUE(HandBackReachesHeap());
    ASSERT_NO_FATAL_FAILURE(GrowPastABlockedBreak());
    std::free(hole);
    EXPECT_FALSE(HandBackReachesHeap());
    std::free(kept);
  });
  EXPECT_EQ(status, 0) << "the child's failures are above";
}

// What advice on pages may mark without it outlasting the block: a block of the heap, small or
// large, lies in the heap; a block of its own mapping and a mapping of ours do not, above the
// heap or (legacy layout) below it; once the heap went on in mappings, nothing can be told.
TEST(Heap, OutsideMainHeapOnlyForMappingsOfTheirOwn) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator";
  const int status = InChild([] {
    void* const small = std::malloc(4096);
    void* const large = std::malloc(30 * kMiB);  // below the mapping threshold
    void* const own = std::malloc(64 * kMiB);
    void* const mapped = ::mmap(nullptr, 4 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    ASSERT_TRUE(small != nullptr && large != nullptr && own != nullptr);
    struct Case {
      const char* name;
      const void* p;
      size_t n;
      bool outside;
    };
    for (const Case& c :
         {Case{"small heap block", small, 4096, false}, Case{"large heap block", large, 30 * kMiB, false},
          Case{"block of its own mapping", own, 64 * kMiB, true}, Case{"mapping of ours", mapped, 4 * kMiB, true}}) {
      EXPECT_EQ(OutsideMainHeap(c.p, c.n), c.outside) << c.name;
    }
    std::free(own);
    ASSERT_NO_FATAL_FAILURE(GrowPastABlockedBreak());
    EXPECT_FALSE(OutsideMainHeap(mapped, 4 * kMiB)) << "the heap went on in mappings";
    ::munmap(mapped, 4 * kMiB);
    std::free(large);
    std::free(small);
  });
  EXPECT_EQ(status, 0) << "the child's failures are above";
}

// 64 MiB of blocks below the mapping threshold, written through, then freed.
void FreedBurst() {
  std::vector<void*> burst;
  for (int i = 0; i < 256; ++i) {
    burst.push_back(std::malloc(256 * 1024));
    ASSERT_NE(burst.back(), nullptr);
    std::memset(burst.back(), 1, 256 * 1024);
  }
  for (void* p : burst) std::free(p);
}

// The heap goes on in mappings after the watch began: the watch asks before its next hand-back,
// says once that the free heap stays, and hands nothing back.
TEST(Heap, WatchStopsOnceTheHeapWentOnInMappings) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator";
  const int status = InChild([] {
    const auto lines = testutil::LogLines::Add();
    // What this process left free would otherwise count as no free heap from the first check.
    HandBackFreeHeap();
    HandBackWatch watch;
    ASSERT_FALSE(watch.Step());
    FreedBurst();
    bool handed = false;
    for (int i = 0; i < BurstWatch::kQuietChecks + 2 && !handed; ++i) handed = watch.Step();
    ASSERT_TRUE(handed) << "the watch never reached the heap";

    ASSERT_NO_FATAL_FAILURE(GrowPastABlockedBreak());
    FreedBurst();
    for (int i = 0; i < BurstWatch::kQuietChecks + 2; ++i) EXPECT_FALSE(watch.Step()) << "step " << i;
    const auto logged = lines->messages();
    const auto count = [&](std::string_view start) {
      return std::count_if(logged.begin(), logged.end(), [&](const std::string& m) { return m.starts_with(start); });
    };
    EXPECT_EQ(count("handed the free heap back"), 1) << testing::PrintToString(logged);
    EXPECT_EQ(count("the free heap is not handed back"), 1) << testing::PrintToString(logged);
  });
  EXPECT_EQ(status, 0) << "the child's failures are above";
}

}  // namespace
}  // namespace tarn::memory

int main(int argc, char** argv) {
  // As the proxy does: before any thread, so that every thread allocates from the one heap.
  tarn::memory::SetUpHeap();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
