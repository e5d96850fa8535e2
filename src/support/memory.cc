#include "support/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

bool GlibcDefaultsAsked() {
  const char* v = std::getenv("TARNWICK_BENCH_GLIBC_MALLOC");
  return v != nullptr && std::string_view(v) == "1";
}

void SetUpHeap() {
  // Where glibc's own thresholds end up after its first large buffers, fixed from the start; and
  // no trim when a buffer is freed: BurstWatch hands the free heap back.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

size_t HandBackFreeHeap() {
  // Never more than was free, and never past the heap's end as it was: a slice beyond it is
  // the heap growing, so every free block of that size is taken.
  size_t budget = ::mallinfo2().fordblks;
  const char* const end = static_cast<const char*>(::sbrk(0));
  std::vector<void*> held;
  held.reserve(budget / kSlices[std::size(kSlices) - 1] + std::size(kSlices));
  size_t dropped = 0;
  for (size_t slice : kSlices) {
    while (budget >= slice) {
      char* p = static_cast<char*>(std::malloc(slice));
      if (p == nullptr) break;
      held.push_back(p);
      // A slice that grew the heap holds the top's last free pages, below the old end.
      const bool grew = p + slice > end;
      const size_t free_part = !grew ? slice : p < end ? static_cast<size_t>(end - p) : 0;
      budget -= free_part;
      dropped += DropPages(p, free_part);
      if (grew) {
        // Back at once: the smaller slices then take it, not more of the system's memory.
        std::free(p);
        held.pop_back();
        break;
      }
    }
  }
  for (void* p : held) std::free(p);
  return dropped;
}

BurstWatch::Sample BurstWatch::Take() {
  const struct mallinfo2 m = ::mallinfo2();
  return {m.uordblks + m.hblkhd, ResidentAnonymous()};
}

bool BurstWatch::Due(const Sample& s) {
  const size_t spare = s.resident > s.in_use ? s.resident - s.in_use : 0;
  const bool moved = seen_ && Distance(s.in_use, last_.in_use) >= kMoved;
  if (!seen_) floor_ = spare;
  seen_ = true;
  last_ = s;
  // While the heap moves, what is in use may not be resident yet: only a still check shows
  // what stays resident without being in use.
  if (!moved) floor_ = std::min(floor_, spare);
  still_ = moved ? 0 : still_ + 1;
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
  still_ = enough_ = 0;
}

bool BurstWatch::Check() {
  if (!Due(Take())) return false;
  const size_t dropped = HandBackFreeHeap();
  const Sample after = Take();
  HandedBack(after);
  log::Infof("handed %d MB of free heap back; %d MB in use", dropped >> 20, after.in_use >> 20);
  return true;
}

void HandBackAfterBursts() {
  std::thread([] {
    BurstWatch watch;
    for (;;) {
      watch.Check();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
}

}  // namespace tarn::memory
