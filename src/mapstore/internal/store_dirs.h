#pragma once

// The map store's path and file helpers: paths, sums, copies and renames, directory listings.

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mapstore/map_types.h"
#include "support/error.h"
#include "support/files.h"

namespace tarn::mapstore::internal {

// The folders of the store that hold records, not maps: first those the proxy saves records into,
// then those another program writes and the proxy only looks up, and the downloads' markers.
inline constexpr const char* kRecordDirs[] = {"zone",        "zone_info", "zone_verification", "poi", "seg", "edit",
                                              "compartment", "track",     "downloading"};
inline constexpr std::span<const char* const> kSavedRecordDirs = std::span(kRecordDirs).first<6>();

bool IsRecordDir(std::string_view name);

// Absolute, cleaned, with the symbolic links of its existing part resolved.
std::string ResolvePath(const std::string& path);

bool SameDirectory(const std::string& a, const std::string& b);

inline constexpr std::string_view kMismatch = " is different from source file, maybe download error";

// Checks the two images of a map directory; `prefix` is put before the file names. Whether a
// mismatch is a failure is the caller's to say (and log). `checked` (when given) gets each sum
// that matched, with the file it was read from.
Error VerifySums(const std::string& dir, const MapSums& sums, const std::string& prefix = "",
                 std::vector<CheckedSum>* checked = nullptr);

bool IsMismatch(const Error& err);

// Whether two open regular files hold the same bytes, read from where each stands (at most
// `limit` of each, where it is not negative); unreadable counts as different.
bool SameBytes(int a, int b, off_t limit = -1);

// How CopyFile writes its copy: over a regular file of one link at its name (kTruncate), or only
// where nothing stands (kRefuse: a copy cut short, made by the call, goes); with the mode of the
// file copied (`keep_mode`, as SetMode gives it), else 0666, less the umask.
struct CopyTo {
  Existing existing = Existing::kTruncate;
  bool keep_mode = false;
};

// Copies a regular file, not read through a link, and flushes the copy.
Error CopyFile(const std::string& from, const std::string& to, const CopyTo& how = {});

Error Rename(const std::string& from, const std::string& to);

// Whether a link failed with `e` because the file system has no second links (or no more): some
// FUSE file systems, writable, answer EROFS or ENOSYS. Where it is really read-only, what is tried
// instead fails too, and says so.
bool LinksRefused(int e);

// Renames `from` to `to`, names in the directory open at `dir_fd` (paths with AT_FDCWD), where
// nothing stands at `to`: 0, else the error, EEXIST where the name is taken. Where the file system
// refuses such a rename, a second link and an unlink do the same; but not for `users_name`, the
// name of a user's entry (an edit saved at it before the unlink would go with it), nor where links
// are refused too: there `to` is looked at in its folder, then the rename made, and an entry made
// at `to` between the two is replaced.
int RenameNoReplace(int dir_fd, const std::string& from, const std::string& to, bool users_name = false);

bool Present(const std::string& path);

std::string ParentOf(const std::string& dir);

bool IsRealDirectory(const std::string& path);

// Whether `dir` is a directory, not a link, whose three map files (and, `with_image`, the image
// "map.yaml" names, "map.pgm") are regular, non-empty files, not links; whether they are the
// map's is for their sums to tell.
bool HasMapFiles(const std::string& dir, bool with_image = false);

bool IsLink(const std::string& path);

// Whether a path names a hidden entry anywhere ("." and ".." are steps, not names).
bool HasHiddenComponent(std::string_view path);

// The entries of a directory with their types, neither the directory nor its entries
// followed when they are links. A link is left as it is, with a warning; a directory that cannot
// be read is logged and taken as empty, so that a sweep goes on with the rest.
std::vector<std::pair<std::string, mode_t>> ListDir(const std::string& dir);

Error Busy(const std::string& zone_id);

}  // namespace tarn::mapstore::internal
