#pragma once

// Undoing an install from its intent: the previous files go back over the new ones, name by name,
// where the store can tell what stands there.

#include <string>
#include <vector>

#include "mapstore/internal/install_intent.h"
#include "support/error.h"

namespace tarn::mapstore::internal {

// Rolls an install back from its intent: in a zone's own directory (`zone`), the zone record goes
// first, flushed, whatever the install saved; then every previous file it can tell (`taken`, and
// the names the previous folder's taken file holds: names whose kept name another program wrote
// first, where the previous file is still in place), then a copy of the intent at the mark's name,
// then the intent and what it kept. On success `said` says what the disk holds; an error says that
// and what to do.
Error RollBack(const std::string& dir, const Intent& in, bool zone, std::string* said,
               const std::vector<std::string>& taken = {});

// Removes the zone record `name` in the records' folder `records`, flushed; `*removed` says
// whether one stood there. A folder at its name, or a link at the folder, is no record of the
// store's: left as it is, with a warning.
Error RemoveZoneRecord(const std::string& records, const std::string& name, bool* removed);

}  // namespace tarn::mapstore::internal
