#pragma once

// How the process hands freed memory back to the system without taxing every large record
// or stalling the threads that allocate.
//
//   if (!memory::GlibcDefaultsAsked()) {
//     memory::SetUpHeap();             // first thing in the process, before any thread
//     memory::HandBackAfterBursts();   // then, for the life of the process
//   }
//
// A burst of large streamed records (a map image, a point cloud as text: tens of MB each)
// leaves hundreds of MB of freed heap behind. Handing each large buffer back as soon as it is
// freed (a low mapping threshold) costs every record a fresh mapping, faulted in page by page:
// about 1.6x the CPU per streamed MB. So records that follow one another reuse the same heap
// pages, and the free heap goes back once there is enough of it and the heap has stopped
// moving. It goes back a slice at a time: malloc_trim would hold the heap's lock for the whole
// walk (up to hundreds of ms), and every thread that allocates would wait for it.
//
// Freed heap goes back 5 to 15 s after the heap went still (10 s on average), whatever shape the
// burst had: grown and freed, held at a level for any time and then freed, or streamed at a
// level for minutes. Counting the bytes in use (mallinfo2) walks every free block with the
// heap locked: while nothing grows it runs once every 10 s while the resident size is 32 MB
// above what stays resident without being in use (with less, no free can leave enough to hand
// back), and else once a minute (and a second later when that count found the heap moving),
// which shows that figure going down as free heap is reused; once a second only while the
// resident size grows, for 10 s of motion after that, and while freed heap waits to go back.

#include <cstddef>

namespace tarn::memory {

// True when the soak benchmark asks for glibc's own allocator behaviour, to weigh the proxy
// against it in the same run: TARNWICK_BENCH_GLIBC_MALLOC is "1". Any other value is a mistake
// that must not turn the heap setting off.
bool GlibcDefaultsAsked();

// One arena for every thread, buffers up to 32 MiB (glibc's own ceiling) from the heap, and no
// trimming when a buffer is freed. One arena, because only the calling thread's arena can be
// handed back a slice at a time, and the tops of the others cannot be trimmed at all: each
// would keep up to 64 MiB resident after a burst. Notes where the main heap starts, which no
// other thread can move yet.
void SetUpHeap();

// True when the calling thread's blocks come from the main heap, one range from where it
// started to the program break: the only heap HandBackFreeHeap can reach. Holds however other
// threads grow or shrink the heap meanwhile. Not without SetUpHeap, nor when SetUpHeap came
// after another thread had allocated (each such thread has a heap of its own), nor once a mapping
// above the break made the heap go on in mappings, nor with another allocator.
bool HandBackReachesHeap();

// True when no byte of [p, p + n) lies in the main heap, so that advice on its pages ends with
// the block: a range of the heap keeps it for the life of the process, whatever block holds it
// next. A block of its own mapping lies outside; so does any other memory. Where the heap starts
// is known after SetUpHeap (then every thread's blocks come from it); before, everything below
// the program break counts as heap. False for every range once the heap went on in mappings,
// which cannot be told from a block's own.
bool OutsideMainHeap(const void* p, size_t n);

// Hands the heap's free pages back to the system, and leaves the heap's size as it was: takes
// its free blocks in slices (each malloc and free holds the heap's lock as briefly as any
// other), drops their pages with the lock released, and frees them again; the free space at
// the heap's end goes with one block that fits in it. Meanwhile a block of any thread that fits
// in no free space gets a mapping of its own. Free blocks below the smallest slice stay. Needs
// SetUpHeap, and a thread for which HandBackReachesHeap holds. Returns the bytes
// handed back.
size_t HandBackFreeHeap();

// Starts a thread that takes one HandBackWatch step a second.
void HandBackAfterBursts();

// Tells from the allocator's figures, checked at a steady pace, when to hand the free heap back.
class BurstWatch {
 public:
  // What a check sees: bytes handed out (heap and own mappings), and the process's anonymous
  // resident bytes (the heap's pages, the mappings, and what is no allocation: stacks and the
  // like).
  struct Sample {
    size_t in_use = 0;
    size_t resident = 0;
  };
  // Resident beyond what is in use grown by this much since the last hand-back (or start) is
  // worth handing back; what small calls leave free is far less.
  static constexpr size_t kEnough = size_t{32} << 20;
  // The bytes in use moving by this much between two checks is a stream or burst still going:
  // its next records reuse the free heap. Many small calls move it less.
  static constexpr size_t kMoved = size_t{8} << 20;
  // Still checks in a row, each counted, before the heap goes back: longer than the gap between
  // the records of a stream that is still running, so those do not pay for a hand-back each.
  static constexpr int kQuietChecks = 5;
  // Checks with enough to hand back after which it goes back even if the heap has not stopped
  // moving: a stream that never pauses still returns what a larger burst before it left.
  static constexpr int kBusyChecks = 120;
  // While nothing grows and nothing waits to go back, the bytes in use are counted once in this
  // many checks, if a free could leave enough to hand back: often enough that what is freed with
  // nothing growing (a queue that filled, held, and drained) shows within 10 s and goes back
  // kQuietChecks later.
  static constexpr int kIdleChecks = 10;
  // The bytes in use are counted at least once in this many checks, whatever else says: free
  // heap reused with nothing growing lowers what stays resident without being in use, which only
  // a count of a still heap shows; missed, a later free of that heap would never seem worth
  // handing back.
  static constexpr int kCountEvery = 60;

  static Sample Take();
  // Files one check's anonymous resident bytes; true when the bytes in use are worth their
  // count now (it walks every free block with the heap locked): the resident bytes grew by
  // kEnough since the last still check (or since the heap settled into a stream at a level), or
  // enough to hand back waits for the heap to go still, or kIdleChecks checks went by uncounted
  // with the resident bytes kEnough above the floor (below that, even a free of all in use
  // leaves too little), or kCountEvery checks went by uncounted, or the last count came after
  // uncounted checks and found the heap moved: the next one shows whether it holds still there.
  bool Worth(size_t resident);
  // Files one counted sample; true when the heap should go back now.
  bool Due(const Sample& s);
  // Files the sample taken right after a hand-back: what stayed resident is the new floor.
  void HandedBack(const Sample& s);
  // Reads the resident bytes, and when Worth, counts those in use: true when Due.
  bool Ready();
  // Hands the free heap back, files what stayed and logs it.
  void HandBack();
  // Ready, then HandBack. True when it handed back.
  bool Check();

 private:
  Sample last_;
  bool seen_ = false;
  size_t floor_ = 0;   // resident beyond in use that is no free heap to hand back
  size_t base_ = 0;    // resident at the last still check less its free heap, after a hand-back, or in a stream
  int still_ = 0;      // checks since the bytes in use last moved
  int moving_ = 0;     // checks since the bytes in use were last still
  int enough_ = 0;     // checks since there was enough to hand back
  int uncounted_ = 0;  // checks since the bytes in use were last counted
  // The last count, after uncounted checks, found the heap moved.
  bool recount_ = false;
};

// What the hand-back thread does each second: one BurstWatch check while the heap is in its
// reach, asking again before each hand-back. While the heap is out of reach, it logs so once,
// checks nothing, and asks again every kAskEvery steps.
class HandBackWatch {
 public:
  static constexpr int kAskEvery = 60;
  // True when it handed the free heap back.
  bool Step();

 private:
  BurstWatch watch_;
  int step_ = 0;  // steps out of reach
  bool reaches_ = false;
  bool told_ = false;  // logged that the heap is out of reach
};

}  // namespace tarn::memory
