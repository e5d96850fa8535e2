#pragma once

// How the process hands freed memory back to the system. A burst of large streamed records
// (a map image, a point cloud as text: tens of MB each) otherwise leaves hundreds of MB of
// freed heap in the allocator's arenas long after the records are gone.
//
//   memory::HandBackLargeBuffers();   // once, first thing in the process

namespace tarn::memory {

// Serves every allocation of 1 MiB or more from a mapping of its own, unmapped when it is
// freed, and gives back free space at the top of an arena past 2 MiB. Both hold for every
// arena, the threads' own included. glibc's own threshold would instead grow to the largest
// buffer freed so far (up to 32 MiB) and keep the next buffers below it in its arenas.
void HandBackLargeBuffers();

}  // namespace tarn::memory
