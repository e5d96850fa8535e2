#pragma once

// How the process hands freed memory back to the system without taxing every large record.
//
//   memory::SetUpHeap();             // first thing in the process, before any thread
//   memory::HandBackAfterBursts();   // then, for the life of the process
//
// A burst of large streamed records (a map image, a point cloud as text: tens of MB each)
// leaves hundreds of MB of freed heap behind. Handing each large buffer back as soon as it is
// freed (a low mapping threshold) costs every record a fresh mapping, faulted in page by page:
// about 1.6x the CPU per streamed MB. So records that follow one another reuse the same heap
// pages, and the free heap goes back in one step once the heap has stopped moving.

#include <cstddef>

namespace tarn::memory {

// One arena for every thread, buffers up to 32 MiB (glibc's own ceiling) from the heap, and no
// trimming when a buffer is freed. One arena, because malloc_trim cannot shrink the top of the
// other arenas: each would keep up to 64 MiB resident after a burst.
void SetUpHeap();

// Starts a thread that makes one BurstWatch check a second.
void HandBackAfterBursts();

// Tells from the allocator's figures, checked at a steady pace, when to hand the free heap back.
class BurstWatch {
 public:
  // What a check sees: bytes handed out (heap and own mappings), and bytes the heap holds.
  struct Sample {
    size_t in_use = 0;
    size_t system = 0;
  };
  // Either figure moving by this much since the last check is activity: large records, or
  // many small ones. A heartbeat's allocations are not.
  static constexpr size_t kMoved = size_t{1} << 20;
  // Still checks after activity before the heap goes back: longer than the gap between the
  // records of a stream that is still running, so those do not pay for a trim each.
  static constexpr int kQuietChecks = 5;
  // Checks since the activity began after which the heap goes back even if it has not stopped
  // moving: a stream that never pauses still returns what a larger burst before it left.
  static constexpr int kBusyChecks = 120;

  static Sample Take();
  // Files one sample; true when the heap should go back now. Once per spell of activity: a
  // process that stays idle is not trimmed again.
  bool Quiet(const Sample& s);
  // Quiet(Take()) and, when true, hands the free heap back. True when it did.
  bool Check();

 private:
  Sample last_;
  bool seen_ = false;
  bool active_ = false;
  int still_ = 0;
  int busy_ = 0;
};

}  // namespace tarn::memory
