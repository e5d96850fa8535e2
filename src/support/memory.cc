#include "support/memory.h"

#include <malloc.h>

#include <chrono>
#include <thread>

namespace tarn::memory {

namespace {

size_t Distance(size_t a, size_t b) { return a > b ? a - b : b - a; }

}  // namespace

void SetUpHeap() {
  // Where glibc's own thresholds end up after its first large buffers, fixed from the start; and
  // no trim when a buffer is freed: BurstWatch hands the free heap back once it is still.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

BurstWatch::Sample BurstWatch::Take() {
  const struct mallinfo2 m = ::mallinfo2();
  return {m.uordblks + m.hblkhd, m.arena + m.hblkhd};
}

bool BurstWatch::Quiet(const Sample& s) {
  const bool moved =
      seen_ && (Distance(s.in_use, last_.in_use) >= kMoved || Distance(s.system, last_.system) >= kMoved);
  last_ = s;
  seen_ = true;
  if (moved) {
    active_ = true;
    still_ = 0;
  } else if (active_) {
    ++still_;
  }
  if (!active_ || (still_ < kQuietChecks && ++busy_ < kBusyChecks)) return false;
  active_ = false;
  still_ = busy_ = 0;
  return true;
}

bool BurstWatch::Check() {
  if (!Quiet(Take())) return false;
  ::malloc_trim(0);
  // The trim shrinks the heap itself: that is no activity.
  last_ = Take();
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
