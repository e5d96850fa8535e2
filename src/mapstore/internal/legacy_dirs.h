#pragma once

// Directories that earlier versions of the store left beside a map directory `X` when an install
// that swapped whole directories did not end: ".X.staging" (the new directory being built, or the
// old one after the swap) and ".X.old" (the old directory renamed aside). None is made any more;
// a start puts back or removes what it safely can, and names the rest.

#include <string>

#include "support/error.h"

namespace tarn::mapstore::internal {

inline constexpr const char* kBesideSuffixes[] = {".staging", ".old"};

// Gives each entry of a leftover beside `dir` that a sweep left under the name it judges entries
// under (a start ended while it judged it) its own name back, at any depth, by a rename that
// replaces nothing; one whose name is taken since stays, with a warning, and keeps the leftover.
// Done before the leftover is put back or swept.
void PutBackJudged(const std::string& dir);

// Gives `dir` back its old directory from the aside name when `dir` is missing, by one rename.
// Where that cannot be done the error says why and what to do.
Error RecoverDir(const std::string& dir);

// Removes a leftover beside `dir` only where nothing in it would be lost: each of its entries is
// one of the store's map files, or has a twin at the same path in `dir` (the same inode, or the
// same type, mode, owner and bytes, or the same link target). Entry by entry, each judged again
// through a descriptor right before it goes, under a name of the store's, and put back where it
// changed meanwhile, never over what took its name since; so nothing written into one meanwhile
// is lost. One kept is logged with why and what to do, at every start: it is held (a mount, a
// flag, a tree too deep to walk), or it holds entries `dir` does not, named. No walk crosses a
// mount.
void SweepLeftovers(const std::string& dir);

}  // namespace tarn::mapstore::internal
