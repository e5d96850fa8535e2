#pragma once

// The store's own folders beside a zone's files, and what an install that did not end left at its
// hidden names: what the install's three parts (these folders, the transaction, the put-back)
// share. A folder of the store's bears a sign naming the zone and the install's token; at its
// hidden names the store takes nothing else as its own.

#include <sys/types.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mapstore/internal/install_intent.h"
#include "mapstore/internal/own_files.h"
#include "support/error.h"

namespace tarn::mapstore::internal {

inline std::string At(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

template <size_t N>
bool In(const char* const (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Where links are refused, a previous file is copied under this name in the previous folder,
// flushed, then renamed to its own: a kept file is whole or absent.
inline constexpr char kKeptCopyName[] = ".tarnwick-install.copy";

// Whose the folder at `path`, in the map directory `dir`, is: the store's where it bears the sign of
// `dir` (with `token`, when given), or holds nothing but its sign cut short, or nothing at all,
// whatever its mode (vfat and exFAT give every folder the mount's): removing it loses nothing; or
// where `vouched` (an intent of a format before signs names it). A link, a mount or anything else
// is not.
Own JudgeDir(const std::string& path, const std::string& dir, const std::string& token, bool vouched);

// Whether the folder at `path` bears the whole sign of `dir` and `token`.
bool Signed(const std::string& path, const std::string& dir, const std::string& token);

// A regular file at the intent's name that is no intent the store can read, beside a previous
// folder of the store's: the store's, its lines damaged (kDamaged), or of a head this binary does
// not know (kUnknownHead). Either way it is no file in the install's way: the folder's kept files
// may be the only previous ones.
enum class Unread { kNo, kDamaged, kUnknownHead };

// What an install that did not end left at the hidden names of `dir`.
struct Found {
  Own intent = Own::kAbsent, done = Own::kAbsent, staging = Own::kAbsent, previous = Own::kAbsent;
  Unread unread = Unread::kNo;
  Intent in;  // the intent's, else the mark's
  Error err;  // one of them could not be read

  bool Unfinished() const {
    return intent == Own::kWhole || intent == Own::kCutShort || done == Own::kWhole || staging == Own::kWhole ||
           previous == Own::kWhole;
  }
  std::vector<std::string> Foreign(const std::string& dir) const {
    std::vector<std::string> paths;
    const std::pair<Own, const char*> all[] = {
        {intent, kIntentName}, {done, kDoneName}, {staging, kStagingName}, {previous, kPreviousName}};
    for (const auto& [own, name] : all) {
      if (own == Own::kForeign && !(name == kIntentName && unread != Unread::kNo)) paths.push_back(At(dir, name));
    }
    return paths;
  }
};

Found Look(const std::string& dir);

Error InTheWay(const std::string& path);

// Makes a folder of the store's beside the zone's files (only the proxy's user may enter it),
// then its sign.
Error MakeOwnDir(const std::string& path, const std::string& dir, const std::string& token);

// Removes the store's own files of a folder of its own, then the folder. Anything else in it
// stays, and so does the folder, without its sign, with a warning.
Error RemoveOwnDir(const std::string& path);

// Removes what an install keeps while it runs, of what `f` found the store's: the previous files,
// the staging folder, and last the intent record, marked done or not. Where a kept file could not
// be removed, the rest stays.
Error Clear(const std::string& dir, const Found& f);

// "a, b, c", or "nothing".
std::string Names(const std::vector<std::string>& names);

bool IsMountAt(const std::string& dir, const std::string& name);

// The token the sign of the staging folder of `dir` holds, or "".
std::string StagingToken(const std::string& dir);

// The file in an install's previous folder that names, one a line, the map names whose kept name
// another program wrote before the install could keep the previous file there: flushed before the
// undo starts, so that every later undo names them as that program's.
inline constexpr char kTakenName[] = ".tarnwick-install.taken";

// Writes the names `taken` into the previous folder `previous`, flushed.
Error WriteTaken(const std::string& previous, const std::vector<std::string>& taken);

// The map names the taken file of `previous` holds (see ReadNameList).
std::vector<std::string> ReadTaken(const std::string& previous);

// The file in an install's previous folder that names, one a line, the map names a put-back found
// empty and filled with their kept file: flushed before that rename, so that a later put-back takes
// what stands there for the previous file, not for a new one without a previous; and the name the
// next list is written under before it is renamed over it.
inline constexpr char kBackName[] = ".tarnwick-install.back";
inline constexpr char kBackNextName[] = ".tarnwick-install.back.next";

// Writes the names `names` into the previous folder `previous`, whole, over the list there, flushed.
Error WriteBack(const std::string& previous, const std::vector<std::string>& names);

// The map names the list of names put back in `previous` holds (see ReadNameList).
std::vector<std::string> ReadBack(const std::string& previous);

// The map names the file `file` of `previous` holds: only whole lines naming a map file count;
// anything else in it, or anything but a regular file at its name, names none.
std::vector<std::string> ReadNameList(const std::string& previous, const char* file);

}  // namespace tarn::mapstore::internal
