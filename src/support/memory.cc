#include "support/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "support/log.h"

namespace tarn::memory {

namespace {

constexpr size_t kMiB = size_t{1} << 20;
// Largest first, so that large free blocks go in few steps; each one below the mapping
// threshold, so that it comes from the heap.
constexpr size_t kSlices[] = {4 * kMiB, kMiB, kMiB / 4};
// Buffers from this size on get mappings of their own: glibc's own ceiling.
constexpr int kMapFrom = 32 << 20;
// Where the main heap starts, from SetUpHeap: fixed for the life of the process.
std::atomic<const char*> heap_start{nullptr};

size_t Distance(size_t a, size_t b) { return a > b ? a - b : b - a; }

// Drops the whole pages inside [p, p + n): the block's header before p stays.
size_t DropPages(char* p, size_t n) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (end <= begin) return 0;
  if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) return 0;
  return end - begin;
}

// Anonymous resident bytes: statm's resident pages less those that are files' or shared.
size_t ResidentAnonymous() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long long size = 0, resident = 0, shared = 0;
  if (std::sscanf(buf, "%llu %llu %llu", &size, &resident, &shared) != 3 || shared > resident) return 0;
  return static_cast<size_t>(resident - shared) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Bytes handed out, from the heap and in mappings of their own. Walks every free block of the
// heap with its lock held.
size_t InUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace

bool GlibcDefaultsAsked() {
  const char* v = std::getenv("TARNWICK_BENCH_GLIBC_MALLOC");
  return v != nullptr && std::string_view(v) == "1";
}

void SetUpHeap() {
  // Where glibc's own thresholds end up after its first large buffers, fixed from the start; and
  // no trim when a buffer is freed: BurstWatch hands the free heap back.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, kMapFrom);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // The main heap's size and end agree only while no other thread can grow or shrink it.
  heap_start.store(static_cast<const char*>(::sbrk(0)) - ::mallinfo2().arena);
}

// True when the main heap is still one range from `start` to the program break. While it is, its
// size and its break move together, under its lock; once a mapping above blocked the break, it
// goes on in mappings and stays larger than that range for good. Another thread may move the
// break between the reads: a size read between two breaks exceeds the range up to the higher one
// only if the heap grew and shrank again meanwhile, so only two such reads in a row answer no.
bool OneRange(const char* start) {
  constexpr int kReads = 2;
  for (int i = 0; i < kReads; ++i) {
    const char* const before = static_cast<const char*>(::sbrk(0));
    const size_t size = ::mallinfo2().arena;
    const char* const after = static_cast<const char*>(::sbrk(0));
    if (size <= static_cast<size_t>(std::max(before, after) - start)) return true;
  }
  return false;
}

bool HandBackReachesHeap() {
  // A block of the calling thread's heap (small enough to come from a heap under any setting)
  // lies inside the main heap: a heap of the thread's own lies elsewhere. The block first: while
  // it is in use, the program break read after it lies above it however the heap moves
  // meanwhile. A main heap that went on in mappings may still hand out blocks below the break.
  void* const block = std::malloc(4096);
  const char* const end = static_cast<const char*>(::sbrk(0));
  const char* const start = heap_start.load();
  const auto* const p = static_cast<const char*>(block);
  const bool inside = p != nullptr && start != nullptr && start <= p && p < end && OneRange(start);
  std::free(block);
  return inside;
}

bool OutsideMainHeap(const void* p, size_t n) {
  const char* const start = heap_start.load();
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const auto lowest = reinterpret_cast<uintptr_t>(start);
  // A heap block the caller holds lies below the break however the heap moves meanwhile.
  const auto end = reinterpret_cast<uintptr_t>(::sbrk(0));
  const bool outside = begin >= end || (start != nullptr && n <= lowest && begin <= lowest - n);
  return outside && (start == nullptr || OneRange(start));
}

size_t HandBackFreeHeap() {
  // The top (the free space at the heap's end) is left out of the slices; its pages go with one
  // block that fits in it. The heap is one range up to the program break: a block outside it has
  // a mapping of its own, which may lie below the heap (mappings grow up from below the program
  // in the legacy address layout, with an unlimited stack or `setarch -L`).
  const struct mallinfo2 m = ::mallinfo2();
  const auto end = reinterpret_cast<uintptr_t>(::sbrk(0));
  const uintptr_t start = end - std::min<uintptr_t>(m.arena, end);
  const uintptr_t top = end - std::min(m.keepcost, m.arena);
  const auto inside = [start](const char* p, size_t n, uintptr_t limit) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    return a >= start && a <= limit && n <= limit - a;
  };
  size_t budget = m.fordblks > m.keepcost ? m.fordblks - m.keepcost : 0;
  std::vector<void*> held;
  held.reserve(budget / kSlices[std::size(kSlices) - 1] + 1);
  size_t dropped = 0;
  // Meanwhile a block that fits in no free space, the top included, gets a mapping of its own
  // rather than a heap that grows and never shrinks again.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSlices[std::size(kSlices) - 1]));
  for (size_t slice : kSlices) {
    while (budget >= slice) {
      char* p = static_cast<char*>(std::malloc(slice));
      if (p == nullptr) break;
      if (!inside(p, slice, top)) {
        // No free block of this size is left.
        std::free(p);
        break;
      }
      held.push_back(p);
      budget -= slice;
      dropped += DropPages(p, slice);
    }
  }
  // The top keeps its own header and a least chunk, and the block carries a header of its own.
  constexpr size_t kTopKeeps = 64;
  if (m.keepcost > kTopKeeps) {
    const size_t n = m.keepcost - kTopKeeps;
    char* p = static_cast<char*>(std::malloc(n));
    if (p != nullptr && inside(p, n, end)) dropped += DropPages(p, n);
    std::free(p);
  }
  mallopt(M_MMAP_THRESHOLD, kMapFrom);
  for (void* p : held) std::free(p);
  return dropped;
}

BurstWatch::Sample BurstWatch::Take() { return {InUse(), ResidentAnonymous()}; }

bool BurstWatch::Worth(size_t resident) {
  ++uncounted_;
  return !seen_ || enough_ > 0 || resident >= base_ + kEnough || uncounted_ >= kCountEvery || recount_ ||
         (uncounted_ >= kIdleChecks && resident >= floor_ + kEnough);
}

bool BurstWatch::Due(const Sample& s) {
  // Checks that went uncounted may have seen it move: the quiet starts here.
  const bool skipped = uncounted_ > 1;
  uncounted_ = 0;
  const size_t spare = s.resident > s.in_use ? s.resident - s.in_use : 0;
  const bool moved = seen_ && Distance(s.in_use, last_.in_use) >= kMoved;
  recount_ = moved && skipped;
  if (!seen_) floor_ = spare;
  seen_ = true;
  last_ = s;
  // While the heap moves, what is in use may not be resident yet: only a still check shows
  // what stays resident without being in use.
  if (!moved) {
    floor_ = std::min(floor_, spare);
    base_ = floor_ + s.in_use;
  }
  still_ = moved || skipped ? 0 : still_ + 1;
  moving_ = moved ? moving_ + 1 : 0;
  // Moving this long with nothing to hand back is a stream at a level, counted as a still heap
  // is until it grows again.
  if (moving_ >= kIdleChecks) base_ = s.resident;
  if (spare < floor_ + kEnough) {
    if (!moved) enough_ = 0;
    return false;
  }
  ++enough_;
  return still_ >= kQuietChecks || enough_ >= kBusyChecks;
}

void BurstWatch::HandedBack(const Sample& s) {
  last_ = s;
  seen_ = true;
  floor_ = s.resident > s.in_use ? s.resident - s.in_use : 0;
  base_ = s.resident;
  still_ = moving_ = enough_ = uncounted_ = 0;
  recount_ = false;
}

bool BurstWatch::Ready() {
  const size_t resident = ResidentAnonymous();
  return Worth(resident) && Due({InUse(), resident});
}

void BurstWatch::HandBack() {
  const size_t before = last_.resident;
  HandBackFreeHeap();
  const Sample after = Take();
  HandedBack(after);
  log::Infof("handed the free heap back: %d MB anonymous resident before, %d MB after; %d MB in use", before >> 20,
             after.resident >> 20, after.in_use >> 20);
}

bool BurstWatch::Check() {
  if (!Ready()) return false;
  HandBack();
  return true;
}

bool HandBackWatch::Step() {
  // On the calling thread: the slices can only reach the heap its own blocks come from. Asked
  // again now and then rather than given up for good on one answer, and before each hand-back:
  // the heap may have gone on in mappings since.
  const auto ask = [this] {
    const bool now = HandBackReachesHeap();
    if (!now && !told_) {
      log::Errorf(
          "the free heap is not handed back: the heap is not one contiguous main heap for every thread; "
          "asked again every %d s",
          kAskEvery);
      told_ = true;
    }
    if (now && !reaches_ && told_) log::Infof("the free heap is handed back from now on");
    reaches_ = now;
  };
  if (!reaches_ && step_++ % kAskEvery == 0) ask();
  if (!reaches_ || !watch_.Ready()) return false;
  ask();
  if (!reaches_) return false;
  watch_.HandBack();
  return true;
}

void HandBackAfterBursts() {
  std::thread([] {
    HandBackWatch watch;
    for (;;) {
      watch.Step();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
}

}  // namespace tarn::memory
