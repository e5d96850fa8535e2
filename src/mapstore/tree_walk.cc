#include "mapstore/internal/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/log.h"

// Older C library headers lack it; kernels report it since 5.8.
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x1000U
#endif

namespace tarn::mapstore::internal {
namespace {

constexpr unsigned kWant = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MNT_ID;

// Whether an entry lies on the root's mount, by the mount id alone where statx reports it, else by
// the mount points of /proc/self/mountinfo. Never by the device: on an overlay, directories show
// the overlay's and files their layer's, and btrfs subvolumes differ too, all on one mount; and a
// bind mount of the same file system keeps the device. With neither, nothing can be told apart:
// every entry is taken for a mount, and so is the root.
class MountCheck {
 public:
  explicit MountCheck(int root_fd) : root_fd_(root_fd) {
    struct statx sx;
    if (::statx(root_fd, "", AT_EMPTY_PATH, kWant, &sx) == 0) {
      root_ = sx;
      have_ = true;
    }
  }

  // Whether mounts cannot be told apart below the root: no mount id, and no mount points to read.
  bool Blind() {
    if (have_ && (root_.stx_mask & STATX_MNT_ID)) return false;
    const bool blind = !have_ || MountPoints().empty() || RootPath() == "?";
    static std::atomic<bool> warned{false};
    if (blind && !warned.exchange(true)) {
      log::Warnln(
          "mounts cannot be told apart: the kernel reports no mount id and /proc/self/mountinfo cannot be read;",
          "no directory of the map store is walked, and nothing in one is moved or removed");
    }
    return blind;
  }

  // Whether the root is a mount point itself: its parent lies on another mount.
  bool RootIsMount() {
    struct statx up;
    if (Blind()) return true;
    if (::statx(root_fd_, "..", AT_SYMLINK_NOFOLLOW, kWant, &up) != 0) return false;
    if (ById(up)) return up.stx_mnt_id != root_.stx_mnt_id;
    return MountPoints().count(RootPath()) > 0;
  }

  bool Other(const struct statx& sx, const std::string& rel) {
    if (ById(sx)) return sx.stx_mnt_id != root_.stx_mnt_id;
    if (Blind()) return true;
    return MountPoints().count(RootPath() + "/" + rel) > 0;
  }

 private:
  std::string RootPath() {
    if (root_path_.empty()) {
      char buf[4096];
      const ssize_t n = ::readlink(Sprintf("/proc/self/fd/%d", root_fd_).c_str(), buf, sizeof buf);
      root_path_ = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
    }
    return root_path_;
  }

  // The fifth field of each line, with its octal escapes undone.
  const std::set<std::string>& MountPoints() {
    if (!points_loaded_) {
      points_loaded_ = true;
      std::ifstream in("/proc/self/mountinfo");
      for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string field;
        for (int i = 0; i < 5 && words >> field; ++i) {
        }
        std::string point;
        for (size_t i = 0; i < field.size(); ++i) {
          if (field[i] == '\\' && i + 3 < field.size()) {
            point.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
            i += 3;
          } else {
            point.push_back(field[i]);
          }
        }
        points_.insert(point);
      }
    }
    return points_;
  }

  bool ById(const struct statx& sx) const {
    return have_ && (sx.stx_mask & STATX_MNT_ID) && (root_.stx_mask & STATX_MNT_ID);
  }

  int root_fd_;
  struct statx root_ {};
  bool have_ = false;
  std::string root_path_;
  std::set<std::string> points_;
  bool points_loaded_ = false;
};

Error Blind(const std::string& dir) {
  return Errorf(
      "mounts cannot be told apart in %s: the kernel reports no mount id and /proc/self/mountinfo cannot be read, so "
      "nothing there is walked, moved or removed: mount /proc to install the zone",
      dir);
}

void Fill(const struct statx& sx, bool mount, TreeEntry* e) {
  e->mode = sx.stx_mode;
  e->pinned = (sx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
  e->mount = mount;
}

struct Frame {
  std::unique_ptr<Fd> fd;
  std::vector<std::string> names;
  size_t next = 0;
  TreeEntry self;
  std::string rel;
};

}  // namespace

Result<std::vector<std::string>> ReadNames(int fd, const std::string& path) {
  Error err;
  const int own = OpenDirectory(fd, ".", path, &err);
  if (own < 0) return err;
  DIR* d = ::fdopendir(own);
  if (!d) {
    const int e = errno;
    ::close(own);
    return PathError("open", path, e);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return PathError("read", path, e);
  return names;
}

bool IsMountPoint(const std::string& dir) {
  Error err;
  Fd fd(OpenDirectory(AT_FDCWD, dir, dir, &err));
  return fd.get() >= 0 && MountCheck(fd.get()).RootIsMount();
}

bool IsPinned(const std::string& path) {
  struct statx sx;
  return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) == 0 &&
         (sx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
}

Error CanTellMounts(const std::string& dir) {
  Error err;
  Fd fd(OpenDirectory(AT_FDCWD, dir, dir, &err));
  return fd.get() >= 0 && MountCheck(fd.get()).Blind() ? Blind(dir) : Error();
}

Result<std::vector<TreeEntry>> StatEntries(const std::string& dir, const std::vector<std::string>& names) {
  Error err;
  Fd fd(OpenDirectory(AT_FDCWD, dir, dir, &err));
  if (fd.get() < 0) return err;
  MountCheck mounts(fd.get());
  if (mounts.Blind()) return Blind(dir);
  std::vector<TreeEntry> found;
  for (const std::string& name : names) {
    struct statx sx;
    if (::statx(fd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kWant, &sx) != 0) {
      if (errno == ENOENT) continue;
      return PathError("stat", dir + "/" + name, errno);
    }
    TreeEntry e;
    e.name = name;
    e.path = dir + "/" + name;
    Fill(sx, mounts.Other(sx, name), &e);
    e.depth = 1;
    found.push_back(std::move(e));
  }
  return found;
}

Error WalkTree(const std::string& root, const TreeVisitor& v) {
  Error err;
  auto root_fd = std::make_unique<Fd>(OpenDirectory(AT_FDCWD, root, root, &err));
  if (root_fd->get() < 0) return err;
  MountCheck mounts(root_fd->get());
  if (mounts.Blind()) return Blind(root);
  if (mounts.RootIsMount()) return Errorf("%s is a mount point: not walked", root);
  auto names = ReadNames(root_fd->get(), root);
  if (!names.ok()) return names.error();
  TreeEntry self;
  self.path = root;
  self.mode = S_IFDIR;
  std::vector<Frame> stack;
  stack.push_back({std::move(root_fd), std::move(*names), 0, std::move(self), ""});
  while (!stack.empty()) {
    if (stack.back().next == stack.back().names.size()) {
      Frame done = std::move(stack.back());
      stack.pop_back();
      if (v.leave) {
        if (Error err = v.leave(done.self, done.fd->get()); !err.ok()) return err;
      }
      continue;
    }
    Frame& top = stack.back();
    TreeEntry e;
    e.dir_fd = top.fd->get();
    e.name = top.names[top.next++];
    e.path = top.self.path + "/" + e.name;
    e.depth = top.self.depth + 1;
    const std::string rel = top.rel.empty() ? e.name : top.rel + "/" + e.name;
    struct statx sx;
    if (::statx(e.dir_fd, e.name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kWant, &sx) != 0) {
      if (errno == ENOENT) continue;  // gone since the directory was read
      return PathError("stat", e.path, errno);
    }
    Fill(sx, mounts.Other(sx, rel), &e);
    // Not even shown: a walk that makes what it sees must not make what it cannot walk again.
    if (S_ISDIR(e.mode) && e.depth >= kMaxTreeDepth) {
      const std::string tree = root + "/" + rel.substr(0, rel.find('/'));
      return Errorf(
          "%s holds directories %d or more levels deep, in %s: flatten or remove that tree to install the zone", root,
          kMaxTreeDepth, tree);
    }
    auto enter = v.visit(e);
    if (!enter.ok()) return enter.error();
    if (!*enter || !S_ISDIR(e.mode) || e.mount) continue;
    auto fd = std::make_unique<Fd>(OpenDirectory(e.dir_fd, e.name, e.path, &err));
    // Looked at again through the descriptor: it may have changed since.
    if (fd->get() < 0) return err;
    if (::statx(fd->get(), "", AT_EMPTY_PATH, kWant, &sx) != 0) return PathError("stat", e.path, errno);
    if (mounts.Other(sx, rel)) return Errorf("%s is a mount point: not walked into", e.path);
    names = ReadNames(fd->get(), e.path);
    if (!names.ok()) return names.error();
    stack.push_back({std::move(fd), std::move(*names), 0, std::move(e), rel});
  }
  return {};
}

}  // namespace tarn::mapstore::internal
