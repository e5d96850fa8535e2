#pragma once

// Walks a directory tree of the map store without recursion: entries are reached through the
// descriptor of the directory that holds them, links are never followed, no entry is opened
// but directories, and nothing on another mount is walked into.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/error.h"

namespace tarn::mapstore::internal {

// How deep a walk goes below its root: each level holds a descriptor open while it is walked.
inline constexpr int kMaxTreeDepth = 128;

struct TreeEntry {
  int dir_fd = -1;   // the directory that holds it; -1 for the root
  std::string name;  // its name there
  std::string path;  // the root's path joined with the entry's, for messages
  mode_t mode = 0;
  bool pinned = false;  // immutable or append-only: it cannot be removed, nor its name changed
  bool mount = false;   // on another mount than the root (a mount point, or a file bound over)
  int depth = 0;        // 1 for the root's own entries
};

struct TreeVisitor {
  // Each entry, a directory before what it holds: true walks into a directory. A mount is never
  // walked into; a directory kMaxTreeDepth levels down is not visited, and fails the walk.
  std::function<Result<bool>(const TreeEntry&)> visit;
  // Each directory walked into, the root last, after what it holds, with its own descriptor.
  std::function<Error(const TreeEntry&, int fd)> leave;
};

// Every name of the directory open at `fd` but "." and "..", read whole before anything in it
// changes; `path` is for messages. The one directory reader of the map store.
Result<std::vector<std::string>> ReadNames(int fd, const std::string& path);

// Whether a directory, not followed when it is a link, is a mount point: by the same check as the
// walks, so that a sweep leaves alone what a walk would not walk.
bool IsMountPoint(const std::string& dir);

// Whether an entry, not followed when it is a link, is immutable or append-only: it cannot be
// removed, nor its name changed.
bool IsPinned(const std::string& path);

// Refuses to walk `dir` where mounts cannot be told apart: the kernel reports no mount id, and
// /proc/self/mountinfo cannot be read. Warned once.
Error CanTellMounts(const std::string& dir);

// The entries `names` of the directory `dir` that exist, each seen as a walk of `dir` sees it
// (depth 1, no descriptor); nothing else in `dir` is looked at. Mounts that cannot be told apart
// are an error.
Result<std::vector<TreeEntry>> StatEntries(const std::string& dir, const std::vector<std::string>& names);

// A root that is a mount point itself is not walked, nor one below which mounts cannot be told
// apart. A part of the tree that cannot be walked, or an error from a callback, ends the walk, and
// is returned.
Error WalkTree(const std::string& root, const TreeVisitor& visitor);

}  // namespace tarn::mapstore::internal
