#pragma once

// Value types the map store's face shares with the files beneath it.

#include <functional>
#include <string>

#include "support/error.h"

namespace tarn::mapstore {

// Known MD5 sums as lower-case hexadecimal text, compared exactly; an empty one is not checked.
struct MapSums {
  std::string usemap_pgm;
  std::string map_pbstream;
};

// Saves what says an install is done. On failure it removes what it saved, and sets `*left`
// where that could not be removed: a record may then be in place.
using RecordStep = std::function<Error(bool* left)>;

}  // namespace tarn::mapstore
