#pragma once

// Undoing an install whose intent is gone or cannot be read, from what the disk itself shows: the
// previous files its previous folder kept, and the new files its staging folder still holds.

#include <string>
#include <vector>

#include "mapstore/internal/own_dirs.h"
#include "support/error.h"

namespace tarn::mapstore::internal {

// The regular files the previous folder `previous` holds at the map names and the temporary
// names: the previous files an install kept, or the names it dropped.
std::vector<std::string> KeptNames(const std::string& previous);

// Undoes the install `f` found in `dir` where no readable intent or mark says what it did, beside
// its previous folder (holding kept files, where no intent stands). Where the intent is missing,
// or of a known format's head with damaged lines (`f.unread` kDamaged), and the staging and
// previous folders are signed with one token: the zone record goes first, flushed (`zone`); a
// name the taken file holds stays, with the other program's file; a name staging still holds as
// another file was never replaced, and its kept file goes; any other kept file goes back over its
// name by one rename (the map names are the store's: what stands there is taken for the
// install's); then the intent, staging and previous go. Anything else (a head this binary does
// not know, or a staging folder missing or not of the same install) is left as it is: the error
// says what the disk holds and what each remedy does.
Error RollBackFromEvidence(const std::string& dir, const Found& f, bool zone);

}  // namespace tarn::mapstore::internal
