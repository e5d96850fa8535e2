#pragma once

// Value types the map store's face shares with the files beneath it.

#include <sys/types.h>
#include <time.h>

#include <functional>
#include <string>

#include "support/error.h"

namespace tarn::mapstore {

// Known MD5 sums as lower-case hexadecimal text, compared exactly; an empty one is not checked.
struct MapSums {
  std::string usemap_pgm;
  std::string map_pbstream;
};

// A sum the install checked, and the open file it was read from, as it stood before the read:
// while the file at `name` is still that one, of that size and those times (a write in place
// keeps the rest), the sum stands for it without another read.
struct CheckedSum {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  std::string sum;
};

// Saves what says an install is done. On failure it removes what it saved, and sets `*left`
// where that could not be removed: a record may then be in place.
using RecordStep = std::function<Error(bool* left)>;

}  // namespace tarn::mapstore
