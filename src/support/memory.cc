#include "support/memory.h"

#include <malloc.h>

namespace tarn::memory {

void HandBackLargeBuffers() {
  // Setting either one turns off glibc's dynamic thresholds. The top of an arena keeps up to
  // twice the mapping threshold, the ratio glibc itself uses: buffers just below 1 MiB freed
  // and taken again do not shrink and grow the arena each time.
  constexpr int kMapped = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, kMapped);
  mallopt(M_TRIM_THRESHOLD, 2 * kMapped);
}

}  // namespace tarn::memory
