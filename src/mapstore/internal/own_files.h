#pragma once

// The names the map store owns inside a map directory, and the one way it changes them. A map
// directory is shared: other programs and people keep their files in it, so the directory itself
// is never moved or removed, and nothing in it but the names below is touched.
//
// An install stages the new files in a hidden directory of the store's inside the map directory,
// flushes them, writes an intent record naming them (inode, size and MD5 each: a sum the install
// just checked is taken, not read again), flushed, in staging, and renames it into place where
// nothing stands; keeps each previous file aside (a link, or where the file system has no second
// links a copy, flushed under a temporary name and renamed to its own, so that it is whole or
// absent, under another hidden directory of the store's), and puts each new file over its name by
// one rename, "map.yaml" last. The directory and staging
// are flushed, the caller's record saved, the intent marked done by a rename that replaces
// nothing, and only then are the previous files and the intent removed. A failure before the mark
// removes the zone record, then renames each previous file it can tell back over the new one;
// after a kill or a power cut the next look at the directory does the same, or, once marked done,
// finishes the clean-up. The store's directories bear a sign naming the zone and the install's
// token; at its hidden names it takes nothing else as its own, but for a folder holding nothing,
// or only its sign cut short.

#include <string>
#include <string_view>
#include <vector>

#include "mapstore/map_types.h"
#include "support/error.h"

namespace tarn::mapstore::internal {

// The map's files, in the order an install puts them in place: "map.yaml" last, as it names the
// image the robot loads.
inline constexpr const char* kMapFileNames[] = {"thumbnail.pgm", "map.pbstream",    "usemap.pgm",
                                                "map.pgm",       "editlayout.yaml", "map.yaml"};
// Temporary names of downloads and saves in a zone; an install removes those it finds.
inline constexpr const char* kTemporaryNames[] = {"usemapbak.pgm", "mapbak.pbstream", "map.pgmbak",
                                                  "editlayout.yamlbak"};
// The store's hidden names in a map directory: the new files while they are staged, the previous
// files kept until the install is recorded, and the intent record before and after that point.
inline constexpr char kStagingName[] = ".tarnwick-install.staging";
inline constexpr char kPreviousName[] = ".tarnwick-install.previous";
inline constexpr char kIntentName[] = ".tarnwick-install.intent";
inline constexpr char kDoneName[] = ".tarnwick-install.done";

bool IsMapFileName(std::string_view name);
bool IsTemporaryName(std::string_view name);

// The staging directory of `dir`.
std::string StagingOf(const std::string& dir);

// Refuses an install into `dir`, before anything is fetched for it, where the store could not
// change its own names there: `dir` is a link, not a directory, a mount point, immutable or
// append-only, or mounts cannot be told apart; or one of its own names is a folder, a mount point,
// or immutable or append-only; or something not the store's stands at one of its hidden names.
// What else `dir` holds is not looked at. The error says what to do.
Error CheckOwnNames(const std::string& dir);

// One install into `dir`, its new files staged in StagingOf(dir).
struct Replacement {
  std::string dir;
  std::string version;            // what the intent record names
  std::vector<std::string> drop;  // own names that leave with the previous version, where present
  // Whether `dir` is a zone's own directory: an undo removes the zone's record, whatever the record
  // step did, before any previous file goes back. Elsewhere "zone/<name>" beside it is no record.
  bool zone = false;
  // Sums the install verified on staged files: the intent takes them where the file is the one read.
  std::vector<CheckedSum> checked;
};

// Puts every map file staged for `r` in place as above, and calls `record` (when given) once they
// are. On failure every previous file is back and the staging directory gone, or the intent stays
// for the next start or switch beside what could not go back: the error names it and says what to
// do. Where the zone record cannot be removed, no previous file goes back under it.
Error ReplaceOwnFiles(const Replacement& r, const RecordStep& record);

// Whether `dir` holds anything of an install that did not end that the store can tell is its own.
bool Unfinished(const std::string& dir);

// Finishes or undoes an install of `dir` that did not end: from its mark alone, whole, the previous
// files it kept are removed; from its intent record, whatever stands at the mark, the zone record
// goes first where `dir` is a zone's own directory (`zone`), then every previous file goes back and
// the new ones are removed, where the new file is told by its size and bytes (an intent of an
// earlier format, by the inode number it recorded), else both stay, with the intent, and the error
// says so; a staging directory without an intent is removed, and so is a copy of a previous file
// cut short, that file being in place. Kept files no readable intent or mark names are never
// removed as they are: see RollBackFromEvidence. Only the store's own entries are touched;
// anything else at its hidden names is named in a warning. An error says what was left, and why.
Error RecoverOwnFiles(const std::string& dir, bool zone);

// Makes the staging directory of `dir`, with the sign that tells it is the store's.
Error MakeStaging(const std::string& dir);

// Removes the staging directory of `dir` and the store's files in it; anything else in it stays,
// with it, and a warning.
void RemoveStaging(const std::string& dir);

}  // namespace tarn::mapstore::internal
