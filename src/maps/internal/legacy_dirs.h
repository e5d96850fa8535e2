#pragma once

// Directories that earlier versions of the store left beside a map directory `X` when an install
// that swapped whole directories did not end: ".X.staging" (the new directory being built, or the
// old one after the swap) and ".X.old" (the old directory renamed aside). None is made any more;
// a start puts back or removes what it safely can, and names the rest.

#include <string>

#include "support/error.h"

namespace tarn::maps::internal {

struct Beside {
  std::string staging, aside;
};

Beside BesideOf(const std::string& dir);

inline constexpr const char* kBesideSuffixes[] = {".staging", ".old"};

// Gives `dir` back its old directory from the aside name when `dir` is missing, by one rename.
// Where that cannot be done the error says why and what to do.
Error RecoverDir(const std::string& dir);

// OK where the old copy `copy` of `dir` can be removed with nothing lost: each of its entries is
// one of the store's map files, or has a twin at the same path in `dir` (the same inode, or the
// same type and bytes, or the same link target). Else the error says why it is kept and what to
// do: it is held (a mount, a flag, a tree too deep to walk), or it holds entries `dir` does not,
// named. No walk crosses a mount.
Error WhyOldCopyKept(const std::string& dir, const std::string& copy);

// Removes the leftovers beside `dir` that WhyOldCopyKept lets go, entry by entry, each checked
// again as it goes, so that nothing written into one meanwhile is lost. Each one kept is logged
// with what to do, at every start.
void SweepLeftovers(const std::string& dir);

}  // namespace tarn::maps::internal
