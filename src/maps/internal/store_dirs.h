#pragma once

// The map store's directory and file steps: paths, sums, renames and exchanges, flushes, and
// the hidden names an install leaves beside a map directory.

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "maps/map_store.h"
#include "support/error.h"

namespace tarn::maps::internal {

// Directories of the store that hold records, not maps.
inline constexpr const char* kRecordDirs[] = {"zone",        "zone_info", "zone_verification", "poi", "seg", "edit",
                                              "compartment", "track",     "downloading"};

bool IsDirectory(const std::string& path);

// Removes a directory tree without following symbolic links or crossing a mount; what cannot
// be removed stays, and the failure is logged once.
void RemoveTree(const std::string& dir, const char* what);

// Makes the staging directory of an install (and the parents it lacks); one left from an
// earlier install that could not be removed is an error that says why, where a walk shows it,
// never reused.
Error MakeStaging(const std::string& path);

// Absolute, cleaned, with the symbolic links of its existing part resolved.
std::string ResolvePath(const std::string& path);

bool SameDirectory(const std::string& a, const std::string& b);

// Compares a file's MD5 with a known sum; an unreadable file counts as different, and so does a
// link or anything else that is not a regular file.
bool SumMatches(const std::string& path, const char* name, const std::string& want);

inline constexpr std::string_view kMismatch = " is different from source file, maybe download error";

// Checks the two images of a map directory; `prefix` is put before the file names. Whether a
// mismatch is a failure is the caller's to say (and log).
Error VerifySums(const std::string& dir, const MapSums& sums, const std::string& prefix = "");

bool IsMismatch(const Error& err);

// Copies a regular file, not read through a link, and flushes the copy.
Error CopyFile(const std::string& from, const std::string& to);

Error Rename(const std::string& from, const std::string& to);

// The answer where `dir` cannot be moved for lying in an overlay's read-only lower layer (an
// overlay without redirect_dir moves no directory of that layer), and whether `err` is that.
Error InReadOnlyLayer(const std::string& dir);
bool IsInReadOnlyLayer(const Error& err, const std::string& dir);

// The answer where the old directory put aside at `aside` cannot be moved, for lying in an
// overlay's read-only lower layer: it is the image's, and may hold the user's files.
Error AsideInReadOnlyLayer(const std::string& aside);

// Why `path` itself cannot be moved or removed by the store, with what to do: it is a mount
// point, or immutable or append-only, or mounts cannot be told apart there. OK otherwise.
Error WhyHeld(const std::string& path);

// The one judge of every directory that was `dir`'s, an old copy at `aside`: OK where it can be
// removed with nothing lost, as each entry of the copy has a twin at the same path in `dir` (the
// same inode, or the same type and bytes) or is a map file an install replaces, where `dir` holds
// the map's files. Else it is kept, and the error says why and what to do: it is held (a mount, a
// flag), or lies in an overlay's read-only lower layer, or holds entries `dir` does not, named.
// `shown`, when given, is the copy's name in the answer. With `bring`, each entry without a twin
// whose name `dir` does not hold is first moved there by a rename: written into the zone while
// its install ran, it ends up in the zone.
Error WhyOldCopyKept(const std::string& dir, const std::string& aside, const std::string& shown = "",
                     bool bring = false);

// The old directory of `dir` at `old_at` once the new one is in place and recorded: entries
// written into it since they were carried over are brought into `dir`, and it is removed where
// WhyOldCopyKept finds nothing in it would be lost; else kept at the aside name, where the next
// install of the zone is refused with what to do, which is logged.
void SettleOldCopy(const std::string& dir, const std::string& old_at);

// Refuses the install of a zone whose directory holds a folder at a name the install writes.
Error FolderAtWrittenName(const std::string& dir);

// Puts the directory `fresh` in the place of `dir`, in one step where the file system can; what
// `dir` held ends at `*old_at`: `fresh`'s path, or `aside` where it could not be moved on from
// there. Nothing is removed. On failure both stay as they were, but where `dir`, renamed aside,
// could not be moved back: the error then says that `dir` is missing, and that the next start
// puts back what it held (`dir_holds`, e.g. "the old version") from `aside`.
Error Swap(const std::string& fresh, const std::string& dir, const std::string& aside, std::string* old_at,
           const char* dir_holds);

// Moves `from` back to `dir` after `err` made it move away; where it cannot, `dir` is missing
// and the error says so, and that the next start puts back what `aside` holds (`aside_holds`).
Error MoveBack(const Error& err, const std::string& from, const std::string& dir, const std::string& aside,
               const char* aside_holds);

bool Present(const std::string& path);

std::string ParentOf(const std::string& dir);

// Refuses the install of a zone whose directory is a mount point, or immutable or append-only,
// or lies where mounts cannot be told apart; `shown`, when given, is the name the answer uses.
Error CheckZoneDir(const std::string& dir, const std::string& shown = "");

// Refuses what CheckZoneDir refuses, and the install of a zone whose directory holds a mount or an
// immutable or append-only entry anywhere, at any name: none of it could go with the old copy.
// The answer names the entries below `shown` when given: where `dir` is to be put back.
Error CheckZoneEntries(const std::string& dir, const std::string& shown = "");

// Links each entry of the directory `from` into `to` that `to` does not hold yet and `skip` does
// not name: directories are made anew and filled the same way, files, fifos and sockets are
// linked (files copied where they cannot be), symbolic links made again as they are, never
// followed. Refused, before anything is linked, is a tree that CheckZoneEntries refuses, or that
// lies deeper than kMaxTreeDepth. The paths linked, relative to `to`, go to `carried`: their data
// is on the disk already.
Error CarryOver(const std::string& from, const std::string& to, const std::vector<std::string>& skip,
                std::set<std::string>* carried);

// Flushes each file of a tree that `carried` does not name, and each directory after what it
// holds; symbolic links are not followed, mounts not crossed.
Error SyncTree(const std::string& dir, const std::set<std::string>& carried = {});

// Writes a new file of a staging directory; it is flushed with the rest of the directory.
Error WriteNewFile(const std::string& path, std::string_view bytes);

bool IsRealDirectory(const std::string& path);

// Whether `dir` is a directory, not a link, whose three map files (and, `with_image`, the image
// "map.yaml" names, "map.pgm") are regular, non-empty files, not links; whether they are the
// map's is for their sums to tell.
bool HasMapFiles(const std::string& dir, bool with_image = false);

bool IsLink(const std::string& path);

// Whether a path names a hidden entry anywhere ("." and ".." are steps, not names).
bool HasHiddenComponent(std::string_view path);

// The hidden names beside a map directory, ours by name: the staging directory of its new
// files, and the old directory while it is renamed aside.
struct Beside {
  std::string staging, aside;
};

Beside BesideOf(const std::string& dir);

inline constexpr const char* kBesideSuffixes[] = {".staging", ".old"};

// Removes what an install of `dir` that did not end left beside it, once `dir` is whole again.
// Its staging directory may be the old directory of an install ended after the exchange: beside
// `dir` in place it is judged by WhyOldCopyKept, and one kept for what it holds is moved to the
// aside name. An old directory there is kept while `dir` is missing, and otherwise removed only
// where WhyOldCopyKept finds nothing in it would be lost, once moved whole to the staging name.
// One kept, or that cannot be moved, refuses the install: the error says why and what to do.
// Links are ours by no name: they are left as they are, and so is what lies beside a link.
Error RemoveLeftovers(const std::string& dir);

// A save ended before its rename leaves its temporary file: ".<name>.tmp<pid>-<n>" beside a
// record, "<name>bak" beside a zone's painted image or layout file.
bool IsUnfinishedSave(const std::string& name, bool in_record_dir);

// Removes such a file, `name` in the directory open at `dir_fd` (AT_FDCWD: `name` is a path);
// `path` is for messages.
void RemoveUnfinishedSave(int dir_fd, const std::string& name, const std::string& path);

// Removes the unfinished saves of a zone's directory; one that is a mount point is not the
// store's, and is left with what it holds, with a warning. So is a file bound over such a name.
void RemoveUnfinishedSaves(const std::string& dir);

// The entries of a directory with their types, neither the directory nor its entries
// followed when they are links. A link is left as it is, with a warning; a directory that cannot
// be read is logged and taken as empty, so that a sweep goes on with the rest.
std::vector<std::pair<std::string, mode_t>> ListDir(const std::string& dir);

// A source directory a record names, as a clean path below the store reached through no link, or
// nothing.
std::optional<std::string> SourceInStore(const std::string& store, const std::string& source);

Error Busy(const std::string& zone_id);

}  // namespace tarn::maps::internal
