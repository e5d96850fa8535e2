#include "maps/map_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "cloud/operate_edit_layout.pb.h"
#include "cloud/operate_zone.pb.h"
#include "maps/editlayout_yaml.h"
#include "maps/pnm.h"
#include "maps/raster.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/io.h"
#include "support/log.h"
#include "support/uuid.h"

namespace tarn::maps {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxYamlLine = 64 * 1024;
constexpr int kDownloadTries = 3;
// Directories of the store that hold records, not maps.
const char* const kRecordDirs[] = {"zone",        "zone_info", "zone_verification", "poi", "seg", "edit",
                                   "compartment", "track",     "downloading"};

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes a directory tree without following symbolic links; failures are logged.
void RemoveTree(const std::string& dir, const char* what) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) log::Errorf("%s %s fail, err: %v", what, dir, ec.message());
}

// Absolute, cleaned, with the symbolic links of its existing part resolved.
std::string ResolvePath(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    abs = std::string(::getcwd(cwd, sizeof cwd) ? cwd : "/") + "/" + abs;
  }
  abs = CleanPath(abs);
  std::string head = abs, tail;
  for (;;) {
    char real[PATH_MAX];
    if (::realpath(head.c_str(), real)) return CleanPath(std::string(real) + tail);
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return abs;
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool SameDirectory(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Compares a file's MD5 with a known sum; an unreadable file counts as different.
bool SumMatches(const std::string& path, const char* name, const std::string& want) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    log::Errorf("open %s err: %v", name, PathError("open", path, errno));
    return false;
  }
  auto sum = CalculateFileMD5(fd.get());
  if (!sum.ok()) {
    log::Errorf("caculate md5sum err: %v", sum.error());
    return false;
  }
  // The sum is the lower-case hexadecimal text; any other spelling does not verify.
  return *sum == want;
}

constexpr std::string_view kMismatch = " is different from source file, maybe download error";

// Checks the two images of a map directory; `prefix` is put before the file names. Whether a
// mismatch is a failure is the caller's to say (and log).
Error VerifySums(const std::string& dir, const MapSums& sums, const std::string& prefix = "") {
  const struct {
    const char* name;
    const std::string& sum;
  } files[] = {{"usemap.pgm", sums.usemap_pgm}, {"map.pbstream", sums.map_pbstream}};
  for (const auto& f : files) {
    if (f.sum.empty() || SumMatches(dir + "/" + prefix + f.name, f.name, f.sum)) continue;
    return Error(f.name + std::string(kMismatch));
  }
  return {};
}

bool IsMismatch(const Error& err) { return err.message().ends_with(kMismatch); }

Error CopyFile(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return PathError("open", from, errno);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return PathError("open", to, errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", from, errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return PathError("write", to, errno);
      done += w;
    }
  }
  if (::fsync(out.get()) != 0 || out.Close() != 0) return PathError("write", to, errno);
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename " + from, to, errno);
  return {};
}

// Puts the directory `fresh` in the place of `dir`, in one step where the file system can; what
// `dir` held ends at `fresh`'s path (or is removed). On failure both stay as they were.
Error Swap(const std::string& fresh, const std::string& dir, const std::string& aside) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return PathError("exchange " + fresh, dir, errno);
  if (auto err = Rename(dir, aside); !err.ok()) return err;
  if (auto err = Rename(fresh, dir); !err.ok()) {
    ::rename(aside.c_str(), dir.c_str());
    return err;
  }
  if (::rename(aside.c_str(), fresh.c_str()) != 0) RemoveTree(aside, "remove dir");
  return {};
}

bool Present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string ParentOf(const std::string& dir) { return fs::path(dir).parent_path().string(); }

// Links each entry of the directory `from` into `to` that `to` does not hold yet and `skip` does
// not name: directories are made anew and filled the same way, files are linked (copied where
// they cannot be), symbolic links made again as they are, never followed.
Error CarryOver(const std::string& from, const std::string& to, const std::vector<std::string>& skip) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    const std::string src = it->path().string(), dst = to + "/" + name;
    if (std::find(skip.begin(), skip.end(), name) != skip.end() || Present(dst)) continue;
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) return PathError("stat", src, errno);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(dst.c_str(), st.st_mode & 07777) != 0) return PathError("mkdir", dst, errno);
      if (Error err = CarryOver(src, dst, {}); !err.ok()) return err;
    } else if (S_ISREG(st.st_mode)) {
      if (::link(src.c_str(), dst.c_str()) == 0) continue;
      if (errno != EXDEV && errno != EPERM && errno != EMLINK) return PathError("link " + src, dst, errno);
      if (Error err = CopyFile(src, dst); !err.ok()) return err;
    } else if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(src.c_str(), target, sizeof target);
      if (n < 0) return PathError("readlink", src, errno);
      if (::symlink(std::string(target, static_cast<size_t>(n)).c_str(), dst.c_str()) != 0) {
        return PathError("symlink", dst, errno);
      }
    } else {
      log::Warnln("not carried over to the zone's new files, not a file or directory:", src);
    }
  }
  if (ec) return PathError("read", from, ec.value());
  return {};
}

// Flushes every file and directory of a tree to the disk, each directory after what it holds;
// symbolic links are not followed.
Error SyncTree(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec) return PathError("stat", it->path().string(), type_ec.value());
    Error err;
    if (fs::is_directory(status)) {
      err = SyncTree(it->path().string());
    } else if (fs::is_regular_file(status)) {
      err = SyncPath(it->path().string());
    }
    if (!err.ok()) return err;
  }
  if (ec) return PathError("read", dir, ec.value());
  return SyncPath(dir);
}

// Writes a new file of a staging directory; it is flushed with the rest of the directory.
Error WriteNewFile(const std::string& path, std::string_view bytes) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return PathError("open", path, errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", path, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.Close() != 0) return PathError("close", path, errno);
  return {};
}

bool IsRealDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether a path names a hidden entry anywhere ("." and ".." are steps, not names).
bool HasHiddenComponent(std::string_view path) {
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    if (elem.starts_with('.') && elem != "." && elem != "..") return true;
    i = j + 1;
  }
  return false;
}

// Whether a map directory holds a whole map that verifies against one of the known sums.
bool Whole(const std::string& dir, const std::vector<MapSums>& known) {
  for (const char* name : {"usemap.pgm", "map.pbstream", "map.yaml"}) {
    struct stat st;
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  for (const MapSums& sums : known) {
    if (VerifySums(dir, sums).ok()) return true;
  }
  return false;
}

// The hidden names beside a map directory, ours by name: the staging directory of its new
// files, and the old directory while it is renamed aside.
struct Beside {
  std::string staging, aside;
};
Beside BesideOf(const std::string& dir) {
  const fs::path target(dir);
  const std::string hidden = (target.parent_path() / ("." + target.filename().string())).string();
  return {hidden + ".staging", hidden + ".old"};
}
constexpr const char* kBesideSuffixes[] = {".staging", ".old"};

// Removes what an install of `dir` that did not end left beside it, once `dir` is whole again:
// an old directory put aside is kept while `dir` is missing. Links are ours by no name: they
// are left as they are, and so is what lies beside a link.
void RemoveLeftovers(const std::string& dir) {
  const Beside b = BesideOf(dir);
  if (IsLink(dir)) return;
  for (const std::string& path : {b.staging, b.aside}) {
    if (!Present(path) || (path == b.aside && !Present(dir))) continue;
    if (IsLink(path)) {
      log::Warnln(path, "is a link: not followed, left as it is");
      continue;
    }
    log::Infof("removing %s, left by an install that did not end", path);
    RemoveTree(path, "remove dir");
  }
}

// A save ended before its rename leaves its temporary file: ".<name>.tmp<pid>-<n>" beside a
// record, "<name>bak" beside a zone's painted image or layout file.
bool IsUnfinishedSave(const std::string& name, bool in_record_dir) {
  if (in_record_dir) return name.size() > 1 && name[0] == '.' && name.find(".tmp") != std::string::npos;
  return name == "map.pgmbak" || name == "editlayout.yamlbak";
}

void RemoveUnfinishedSave(const fs::path& path) {
  log::Infof("removing %s, left by a save that did not end", path.string());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Errorf("remove file err: %v", PathError("remove", path.string(), errno));
  }
}

// The entries of a directory with their types, neither the directory nor its entries
// followed when they are links. A link is left as it is, with a warning; a directory that cannot
// be read is logged and taken as empty, so that a sweep goes on with the rest.
std::vector<std::pair<std::string, mode_t>> ListDir(const std::string& dir) {
  std::vector<std::pair<std::string, mode_t>> entries;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return entries;
    if (IsLink(dir)) {
      log::Warnln(dir, "is a link: not followed, left as it is");
    } else if (errno != ENOTDIR) {
      log::Errorf("sweep: cannot read %s: %v", dir, PathError("open", dir, errno));
    }
    return entries;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    log::Errorf("sweep: cannot read %s: %v", dir, PathError("open", dir, errno));
    ::close(fd);
    return entries;
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) log::Errorf("sweep: cannot read %s: %v", dir, PathError("read", dir, errno));
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(name, st.st_mode);
  }
  ::closedir(d);
  return entries;
}

// A source directory a record names, as a path below the store reached through no link and no
// hidden name, or nothing: only beside such a directory are hidden names the store's own.
std::optional<std::string> SourceInStore(const std::string& store, const std::string& source) {
  const std::string dir = CleanPath(source);
  if (dir.size() <= store.size() + 1 || dir.compare(0, store.size() + 1, store + "/") != 0) return std::nullopt;
  const std::string rest = dir.substr(store.size() + 1);
  const std::string first = rest.substr(0, rest.find('/'));
  if (HasHiddenComponent(rest) ||
      std::find(std::begin(kRecordDirs), std::end(kRecordDirs), first) != std::end(kRecordDirs)) {
    return std::nullopt;
  }
  for (size_t at = store.size() + 1; at != std::string::npos;) {
    at = dir.find('/', at + 1);
    if (IsLink(dir.substr(0, at))) return std::nullopt;
  }
  return dir;
}

Error Busy(const std::string& zone_id) {
  log::Infof("downloading files, zone id is %s", zone_id);
  return Error("downloading map files, please wait seconds");
}

}  // namespace

// Holds directories for its scope, all of them or none: those it writes against every other
// install, those it only copies from against installs that write them. It waits for the
// installs in its way, but fails at once (not ok()) when one of its directories is being
// downloaded into: that takes long, and the caller is told to come back.
class MapStore::Claim {
 public:
  Claim(MapStore* store, const std::vector<std::string>& writes, const std::vector<std::string>& reads = {})
      : store_(store), writes_(writes), reads_(reads) {
    MutexLock lock(&store_->mu_);
    for (;;) {
      bool wait = false;
      for (const auto& d : writes_) {
        if (!Free(d, true, &wait)) return;
      }
      for (const auto& d : reads_) {
        if (!Free(d, false, &wait)) return;
      }
      if (!wait) break;
      store_->released_.Wait(&store_->mu_);
    }
    for (const auto& d : writes_) store_->writing_.insert(d);
    for (const auto& d : reads_) ++store_->reading_[d];
    ok_ = true;
  }
  ~Claim() {
    if (!ok_) return;
    MutexLock lock(&store_->mu_);
    for (const auto& d : writes_) store_->writing_.erase(d);
    for (const auto& d : reads_) {
      if (--store_->reading_[d] == 0) store_->reading_.erase(d);
    }
    store_->released_.SignalAll();
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  bool ok() const { return ok_; }

 private:
  // False when `d` is being downloaded into; sets `wait` when another install is in the way.
  bool Free(const std::string& d, bool write, bool* wait) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(store_->mu_) {
    if (store_->writing_.count(d) == 0 && (!write || store_->reading_.count(d) == 0)) return true;
    if (store_->downloading_.count(d) > 0) return false;
    *wait = true;
    return true;
  }

  MapStore* store_;
  const std::vector<std::string> writes_, reads_;
  bool ok_ = false;
};

// Marks a claimed directory as being downloaded into, for its scope.
class MapStore::Downloading {
 public:
  Downloading(MapStore* store, const std::string& dir) : store_(store), dir_(dir) {
    MutexLock lock(&store_->mu_);
    store_->downloading_.insert(dir_);
    store_->released_.SignalAll();
  }
  ~Downloading() {
    MutexLock lock(&store_->mu_);
    store_->downloading_.erase(dir_);
  }
  Downloading(const Downloading&) = delete;
  Downloading& operator=(const Downloading&) = delete;

 private:
  MapStore* store_;
  const std::string dir_;
};

Error UpdateMapYaml(const std::string& dir) {
  const std::string path = dir + "/map.yaml";
  auto print = [](const char* what, const Error& err) {
    std::printf("%s %s\n", what, err.message().c_str());
    std::fflush(stdout);
    return err;
  };
  auto content = ReadFile(path);
  if (!content.ok()) return print("Error opening file:", content.error());
  std::string out;
  size_t pos = 0;
  while (pos < content->size()) {
    size_t end = content->find('\n', pos);
    const size_t next = end == std::string::npos ? content->size() : end + 1;
    if (end == std::string::npos) end = content->size();
    std::string_view line(content->data() + pos, end - pos);
    if (line.size() >= kMaxYamlLine) return print("Error reading file:", Error("bufio.Scanner: token too long"));
    if (end < content->size() && line.ends_with('\r')) line.remove_suffix(1);
    out += line.starts_with("image:") ? std::string_view("image: map.pgm") : line;
    out += '\n';
    pos = next;
  }
  if (out.empty()) out = "\n";
  // Replaced whole through a temporary file, flushed before the rename and the directory after
  // it, so neither a reader nor a power cut sees half a file.
  const std::string temp = path + ".tmp";
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return print("Error writing file:", PathError("open", temp, errno));
    if (::write(fd.get(), out.data(), out.size()) != static_cast<ssize_t>(out.size()) || ::fsync(fd.get()) != 0 ||
        fd.Close() != 0) {
      const int e = errno;
      ::unlink(temp.c_str());
      return print("Error writing file:", PathError("write", path, e));
    }
  }
  if (auto err = Rename(temp, path); !err.ok()) {
    ::unlink(temp.c_str());
    return print("Error writing file:", err);
  }
  if (auto err = SyncPath(dir); !err.ok()) return print("Error writing file:", err);
  return {};
}

Layout LayoutFromRecord(const manage_task_map::EditLayouts& r) {
  Layout l;
  auto id = ToUUID(r.has_id() ? &r.id() : nullptr);
  if (id.ok()) {
    l.id = id->ToString();
  } else {
    l.id_error = id.error();
  }
  l.order = r.order();
  l.type = static_cast<int32_t>(r.type());
  l.desc_type = static_cast<int32_t>(r.desc_type());
  auto pose = [](const pose::Pose& p) { return Pose{p.x(), p.y(), p.yaw()}; };
  auto poses = [&](const pose::Poses& ps) {
    std::vector<Pose> out;
    for (const auto& p : ps.poses()) out.push_back(pose(p));
    return out;
  };
  if (r.has_start_point()) l.start_point = pose(r.start_point());
  if (r.has_end_point()) l.end_point = pose(r.end_point());
  if (r.has_rectangle()) l.rectangle = poses(r.rectangle());
  if (r.has_points()) l.points = poses(r.points());
  l.radius = r.radius();
  l.name = r.name();
  return l;
}

MapStore::MapStore(std::string resource_root, const ObjectStore* objects)
    : root_(std::move(resource_root)), map_dir_(root_ + "/map/"), objects_(objects) {}

std::string MapStore::ZoneDir(const std::string& zone_id) const { return Sprintf("%s/%s", map_dir_, zone_id); }

bool MapStore::IsZoneName(const std::string& name) const {
  return UUID::Parse(name).ok() || Present(map_dir_ + "zone/" + name);
}

Result<std::string> MapStore::ResolveSourceDir(const std::string& source, const std::string& zone_id) const {
  const std::string store = ResolvePath(map_dir_);
  const std::string zone_dir = store + "/" + zone_id;
  if (source.empty()) return zone_dir;
  auto refuse = [&](const char* why) -> Result<std::string> {
    Error err = Errorf("source zone file path %s %s: refused", source, why);
    log::Error(err.message());
    return err;
  };
  // Hidden names are the store's own (staging and aside directories) or a user's.
  if (HasHiddenComponent(source)) return refuse("has a hidden component");
  const std::string dir = ResolvePath(source);
  if (dir == zone_dir) return dir;
  if (dir.size() > store.size() + 1 && dir.compare(0, store.size() + 1, store + "/") == 0) {
    const std::string rest = dir.substr(store.size() + 1);
    const size_t slash = rest.find('/');
    const std::string first = rest.substr(0, slash);
    if (HasHiddenComponent(rest)) return refuse("has a hidden component");
    const bool record_dir = std::find(std::begin(kRecordDirs), std::end(kRecordDirs), first) != std::end(kRecordDirs);
    // Another zone's directory itself is only read; nothing is made inside it.
    if (!record_dir && slash != std::string::npos && first != zone_id && IsZoneName(first)) {
      return refuse("lies inside the directory of another zone");
    }
    if (!record_dir) return dir;
  }
  log::Warnln("source zone file path", source, "is not a map directory of the store, using", zone_dir);
  return zone_dir;
}

MapStore::Staged::Staged() = default;

MapStore::Staged::~Staged() {
  // Not put in place: the zone keeps its directory (the claim goes after this).
  if (!staging_.empty() && Present(staging_)) RemoveTree(staging_, "remove dir");
}

Error MapStore::InstallZoneFiles(const std::string& zone_id, const std::string& zone_info_id, const MapKeys& keys,
                                 const MapSums& sums, const std::string& source, Staged* staged) {
  Staged own;
  Staged& out = staged ? *staged : own;
  // Without a caller to complete it, the new directory goes in place at once.
  auto finish = [&](Error err) {
    if (err.ok() && !staged) err = FinishInstall(own, nullptr, nullptr);
    return err;
  };
  if (auto err = CheckPathElement(zone_id); !err.ok()) return err;
  if (auto err = CheckPathElement(zone_info_id); !err.ok()) return err;
  // The zone's own directory is never looked up through a link: a link in its place is left
  // as it is, and the zone is not installed.
  const std::string dst = ResolvePath(map_dir_) + "/" + zone_id;
  if (IsLink(dst)) {
    log::Warnln("zone directory", dst, "is a link: not followed, left as it is");
    return Errorf("zone directory %s is a link, not a directory: remove it to install the zone", dst);
  }
  const std::vector<MapSums> own_sums = {sums};
  {
    // Before anything else is written (a source inside it included), its old files come back.
    Claim claim(this, {dst});
    if (!claim.ok()) return Busy(zone_id);
    RecoverDir(dst, &own_sums);
    RemoveLeftovers(dst);
  }
  auto resolved = ResolveSourceDir(source, zone_id);
  if (!resolved.ok()) return resolved.error();
  const std::string src = *resolved;
  auto mismatch = [&](const Error& err) {
    // With both sums stored the cloud is never asked again: a wrong one would block the zone.
    ::unlink((map_dir_ + "zone_verification/" + zone_info_id).c_str());
    return err;
  };

  // A directory elsewhere (another zone's, or a shared one) that exists is only read: copied
  // from when its files verify, else left exactly as it is. One that does not exist yet is made
  // by this download, then copied from.
  if (src != dst && !SameDirectory(src, dst)) {
    const Beside beside = BesideOf(src);
    const bool read_only = IsRealDirectory(src) && !Present(beside.staging) && !Present(beside.aside);
    auto claim = std::make_unique<Claim>(this, read_only ? std::vector{dst} : std::vector{src, dst},
                                         read_only ? std::vector{src} : std::vector<std::string>{});
    if (!claim->ok()) return Busy(zone_id);
    if (!read_only) {
      RecoverDir(src);
      RemoveLeftovers(src);
    }
    if (!IsDirectory(src)) {
      if (read_only) return Busy(zone_id);  // removed since it was looked at: only a writer could
      Staged download;
      Error err = Download(keys, src, zone_info_id, sums, &download);
      if (err.ok()) err = FinishInstall(download, nullptr, nullptr);
      if (!err.ok()) return IsMismatch(err) ? mismatch(err) : err;
    }
    if (VerifySums(src, sums).ok()) {
      RecoverDir(dst, &own_sums);
      RemoveLeftovers(dst);
      out.claim_ = std::move(claim);
      Error err = StageCopy(src, dst, sums, &out);
      return IsMismatch(err) ? mismatch(err) : finish(err);
    }
    log::Warnln("map files in", src, "do not match their sums and are not this zone's own: left as they are, using",
                dst);
  }

  // The zone's own directory: kept when its files verify, else fetched anew; an older version
  // keeps its files until the new ones have verified.
  auto claim = std::make_unique<Claim>(this, std::vector<std::string>{dst});
  if (!claim->ok()) return Busy(zone_id);
  RecoverDir(dst, &own_sums);
  RemoveLeftovers(dst);
  out.claim_ = std::move(claim);
  if (IsDirectory(dst)) {
    if (VerifySums(dst, sums).ok()) {
      out.dir_ = dst;  // the files stay; what is made from them is made anew
      return finish({});
    }
    log::Warnln("map files in", dst, "do not match their sums, downloading them again");
  }
  Error err = Download(keys, dst, zone_info_id, sums, &out);
  return IsMismatch(err) ? mismatch(err) : finish(err);
}

Error MapStore::Fetch(const MapKeys& keys, const std::string& staging, const std::string& shown_dir) {
  const struct {
    const std::string& key;
    const char* file;
    const char* shown;
    const char* final_name;  // renamed to this after the download, when set
  } tasks[] = {
      {keys.inuse, "map.pgm", "map.pgm", nullptr},
      {keys.original, "usemapbak.pgm", "usemap.pgm", "usemap.pgm"},
      {keys.thumbnail, "thumbnail.pgm", "thumbnail.pgm", nullptr},
      {keys.pbstream, "mapbak.pbstream", "map.pbstream", "map.pbstream"},
      {keys.yaml, "map.yaml", "map.yaml", nullptr},
  };
  Mutex mu;
  Error first;  // the first failure in time
  std::vector<std::thread> threads;
  for (const auto& t : tasks) {
    threads.emplace_back([&, t] {
      Error err;
      for (int attempt = 1; attempt <= kDownloadTries; ++attempt) {
        err = objects_->DownloadObjectVersions(t.key, "", staging + "/" + t.file);
        if (err.ok()) break;
        log::Errorf("Download %s err:%v ,source_path is %s, download times: %d", t.shown, err, shown_dir, attempt);
      }
      if (err.ok() && t.final_name) err = Rename(staging + "/" + t.file, staging + "/" + t.final_name);
      if (err.ok() && std::string_view(t.file) == "map.yaml") err = UpdateMapYaml(staging);
      if (!err.ok()) {
        MutexLock lock(&mu);
        if (first.ok()) first = err;
      }
    });
  }
  for (auto& th : threads) th.join();
  return first;
}

Error MapStore::DownloadMapFiles(const MapKeys& keys, const std::string& dir, const std::string& zone_id,
                                 const std::string& zone_info_id, const MapSums& sums, bool replace) {
  if (auto err = CheckPathElement(zone_info_id); !err.ok()) return err;
  Claim claim(this, {dir});
  if (!claim.ok()) return Busy(zone_id);
  RecoverDir(dir);
  RemoveLeftovers(dir);
  if (!replace && IsDirectory(dir)) return {};
  Staged staged;
  Error err = Download(keys, dir, zone_info_id, sums, &staged);
  return err.ok() ? FinishInstall(staged, nullptr, nullptr) : err;
}

void MapStore::RecoverDir(const std::string& dir, const std::vector<MapSums>* known) {
  const Beside b = BesideOf(dir);
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) log::Warnln(dir, "is a link: not followed, left as it is");
    if (!S_ISDIR(st.st_mode) || !known || !IsRealDirectory(b.aside) || Whole(dir, *known)) return;
    // In place but not whole, as a power cut can leave a rename whose files' data had not
    // reached the disk: the old files come back, and the new ones are fetched again.
    if (Present(b.staging)) {
      if (!IsRealDirectory(b.staging)) return;
      RemoveTree(b.staging, "remove dir");
    }
    if (::rename(dir.c_str(), b.staging.c_str()) != 0) {
      log::Errorf("restore dir %s fail, err: %v", dir, PathError("rename " + dir, b.staging, errno));
      return;
    }
  } else if (errno != ENOENT) {
    return;
  }
  // Ended between renaming the old directory aside and the new one into its place: the old
  // files come back whole, and the new ones are fetched or copied again.
  if (!IsRealDirectory(b.aside)) return;
  if (::rename(b.aside.c_str(), dir.c_str()) != 0) {
    log::Errorf("restore dir %s fail, err: %v", dir, PathError("rename " + b.aside, dir, errno));
    return;
  }
  log::Warnln("map files of", dir, "restored from", b.aside, "after an install that did not end");
}

Error MapStore::Download(const MapKeys& keys, const std::string& dir, const std::string& zone_info_id,
                         const MapSums& sums, Staged* staged) {
  Downloading in_flight(this, dir);
  const std::string downloading = map_dir_ + "downloading/";
  std::error_code ec;
  fs::create_directories(downloading, ec);
  if (ec) log::Errorf("mkdir err: %v", ec.message());
  const std::string marker = downloading + zone_info_id;
  {
    MutexLock lock(&mu_);
    markers_.insert(zone_info_id);
  }
  if (Fd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)); fd.get() < 0) {
    log::Errorf("create file err: %v", PathError("open", marker, errno));
  }
  auto remove_marker = [&] {
    MutexLock lock(&mu_);
    markers_.erase(markers_.find(zone_info_id));
    if (markers_.count(zone_info_id) > 0) return;  // another download of the zone info runs
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
      log::Errorf("remove file err: %v", PathError("remove", marker, errno));
    }
  };

  const Beside b = BesideOf(dir);
  fs::create_directories(b.staging, ec);
  Error err = ec ? Errorf("mkdir %s: %s", b.staging, ec.message()) : Error();
  if (err.ok()) {
    staged->dir_ = dir;
    staged->staging_ = b.staging;  // removed with `staged` unless put in place
    ::chmod(b.staging.c_str(), 0755);
    err = Fetch(keys, b.staging, dir);
  }
  if (err.ok()) err = VerifySums(b.staging, sums);
  if (IsMismatch(err)) {
    log::Error(err.message());
  } else if (!err.ok()) {
    log::Errorf("download map files error: %v", err);
  }
  if (!err.ok() && Present(b.staging)) RemoveTree(b.staging, "remove dir");
  remove_marker();
  return err;
}

Error MapStore::CopyFilesFromSourceTransactionality(const std::string& src, const std::string& dst,
                                                    const MapSums& sums) {
  if (src == dst || SameDirectory(src, dst)) return {};
  Claim claim(this, {dst}, {src});
  if (!claim.ok()) return Error("downloading map files, please wait seconds");
  RecoverDir(dst);
  RemoveLeftovers(dst);
  Staged staged;
  Error err = StageCopy(src, dst, sums, &staged);
  return err.ok() ? FinishInstall(staged, nullptr, nullptr) : err;
}

Error MapStore::StageCopy(const std::string& src, const std::string& dst, const MapSums& sums, Staged* staged) {
  const char* const names[] = {"map.pbstream", "usemap.pgm", "map.yaml"};
  const Beside b = BesideOf(dst);
  std::error_code ec;
  fs::create_directory(b.staging, ec);
  if (ec) return Errorf("mkdir %s: %s", b.staging, ec.message());
  staged->dir_ = dst;
  staged->staging_ = b.staging;  // removed with `staged` unless put in place
  ::chmod(b.staging.c_str(), 0755);
  auto fail = [&](const Error& err) {
    RemoveTree(b.staging, "remove dir");
    return err;
  };
  for (const char* name : names) {
    if (Error err = CopyFile(src + "/" + name, b.staging + "/" + name); !err.ok()) {
      log::Errorf("copy file %s err: %v", name, err);
      return fail(err);
    }
  }
  if (Error err = VerifySums(b.staging, sums); !err.ok()) {
    log::Error(err.message());
    return fail(err);
  }
  return {};
}

Error MapStore::FinishInstall(Staged& staged, const std::function<Error(const std::string& staging)>& complete,
                              const std::function<Error()>& record) {
  const std::string& dir = staged.dir_;
  if (dir.empty()) return Error("no staged install to finish");
  const Beside b = BesideOf(dir);
  if (staged.staging_.empty()) {
    if (!complete) return {};  // the directory's files are kept as they are
    // Only the files made from the map's are new: the rest is carried over below.
    std::error_code ec;
    fs::create_directory(b.staging, ec);
    if (ec) return Errorf("mkdir %s: %s", b.staging, ec.message());
    staged.staging_ = b.staging;
    ::chmod(b.staging.c_str(), 0755);
  }
  const std::string& staging = staged.staging_;
  auto fail = [&](const Error& err) {
    log::Errorf("install files into %s err: %v", dir, err);
    return err;
  };
  // The zone's other files stay with it; what `complete` makes from the new files is not taken
  // from an older version, nor are the temporary files of ended downloads and saves.
  const bool replace = IsRealDirectory(dir);
  if (replace) {
    std::vector<std::string> skip = {"usemapbak.pgm", "mapbak.pbstream", "map.yaml.tmp", "map.pgmbak",
                                     "editlayout.yamlbak"};
    if (complete) skip.insert(skip.end(), {"map.pgm", "editlayout.yaml"});
    if (Error err = CarryOver(dir, staging, skip); !err.ok()) return fail(err);
  }
  if (complete) {
    if (Error err = complete(staging); !err.ok()) return fail(err);
  }
  // On the disk before the names that make it the zone's: a power cut leaves no renamed empty file.
  if (Error err = SyncTree(staging); !err.ok()) return fail(err);
  Error err = replace ? Swap(staging, dir, b.aside) : Rename(staging, dir);
  if (!err.ok()) return fail(err);
  // The staging name now holds the old directory (or nothing, for a new one).
  const std::string parent = ParentOf(dir);
  err = SyncPath(parent);
  if (err.ok() && record) err = record();
  if (!err.ok()) {
    // Not recorded: the old directory goes back, and the new one away.
    Error back = replace ? Swap(staging, dir, b.aside) : Rename(dir, staging);
    if (back.ok()) back = SyncPath(parent);
    if (!back.ok()) {
      log::Errorf("restore dir %s fail, err: %v", dir, back);
      staged.staging_.clear();  // may hold the old files: left for the start-up sweep
    }
    return fail(err);
  }
  if (Present(staging)) RemoveTree(staging, "remove dir");
  staged.staging_.clear();
  return {};
}

void MapStore::Recover() {
  const std::string store = CleanPath(map_dir_);
  // The map directories installs may have left something beside, with the sums their files
  // must match: each zone directory, and each source directory a verification record names.
  std::map<std::string, std::vector<MapSums>> dirs;
  std::map<std::string, manage_task_map::ZoneVerification> verifications;  // by zone info id
  for (const auto& [name, mode] : ListDir(store + "/zone_verification")) {
    manage_task_map::ZoneVerification ver;
    if (S_ISREG(mode) && name[0] != '.' && ReadAsPb(store + "/zone_verification/" + name, &ver).ok()) {
      verifications[name] = ver;
    }
  }
  std::set<std::string> zone_records;
  for (const auto& [name, mode] : ListDir(store + "/zone")) {
    if (S_ISREG(mode) && name[0] != '.') zone_records.insert(name);
  }
  for (const auto& [info, ver] : verifications) {
    if (auto dir = SourceInStore(store, ver.source_zone_file_path())) {
      dirs[*dir].push_back({ver.usemap_pgm_md5(), ver.map_pbstream_md5()});
    }
  }
  for (const auto& [name, mode] : ListDir(store)) {
    const bool record_dir = std::find(std::begin(kRecordDirs), std::end(kRecordDirs), name) != std::end(kRecordDirs);
    if (record_dir) {
      for (const auto& [entry, entry_mode] : ListDir(store + "/" + name)) {
        if (S_ISREG(entry_mode) && IsUnfinishedSave(entry, true))
          RemoveUnfinishedSave(store + "/" + name + "/" + entry);
      }
      continue;
    }
    for (std::string_view suffix : kBesideSuffixes) {
      const std::string base = name.substr(1, name.size() - std::min(name.size(), suffix.size() + 1));
      if (name[0] == '.' && name.ends_with(suffix) && !base.empty() &&
          std::find(std::begin(kRecordDirs), std::end(kRecordDirs), base) == std::end(kRecordDirs)) {
        dirs.try_emplace(store + "/" + base);
      }
    }
    if (name[0] == '.' || !IsZoneName(name)) continue;
    if (S_ISLNK(mode)) log::Warnln(store + "/" + name, "is a link: not followed, left as it is");
    if (!S_ISDIR(mode)) continue;
    // The zone's sums, when it has been installed.
    manage_task_map::ZoneData zone;
    if (zone_records.count(name) > 0 && ReadAsPb(store + "/zone/" + name, &zone).ok()) {
      auto native = ToUUID(zone.has_zonenativeid() ? &zone.zonenativeid() : nullptr);
      auto ver = native.ok() ? verifications.find(native->ToString()) : verifications.end();
      if (ver != verifications.end()) {
        dirs[store + "/" + name].push_back({ver->second.usemap_pgm_md5(), ver->second.map_pbstream_md5()});
      }
    }
    // Saves of the painted image and layout file write beside them in the zone's directory.
    for (const auto& [entry, entry_mode] : ListDir(store + "/" + name)) {
      if (S_ISREG(entry_mode) && IsUnfinishedSave(entry, false)) RemoveUnfinishedSave(store + "/" + name + "/" + entry);
    }
  }
  for (const auto& [dir, known] : dirs) {
    Claim claim(this, {dir});
    if (!claim.ok()) continue;  // an install under way owns it
    RecoverDir(dir, &known);
    RemoveLeftovers(dir);
  }
  const std::string downloading = store + "/downloading";
  for (const auto& [name, mode] : ListDir(downloading)) {
    MutexLock lock(&mu_);
    if (markers_.count(name) > 0 || S_ISDIR(mode)) continue;
    log::Infof("removing %s/%s, left by a download that did not end", downloading, name);
    if (::unlink((downloading + "/" + name).c_str()) != 0 && errno != ENOENT) {
      log::Errorf("remove file err: %v", PathError("remove", downloading + "/" + name, errno));
    }
  }
}

Result<std::string> MapStore::GetMapPGM(const std::string& zone_id) const {
  if (auto err = CheckPathElement(zone_id); !err.ok()) return err;
  manage_task_map::ZoneData zone;
  if (auto err = ReadAsPb(map_dir_ + "zone/" + zone_id, &zone); !err.ok()) return err;
  auto native = ToUUID(zone.has_zonenativeid() ? &zone.zonenativeid() : nullptr);
  if (!native.ok()) return native.error();
  manage_task_map::ZoneInfo info;
  if (auto err = ReadAsPb(map_dir_ + "zone_info/" + native->ToString(), &info); !err.ok()) return err;
  auto image = ReadFile(ZoneDir(zone_id) + "/usemap.pgm");
  if (!image.ok()) image = ReadFile(ZoneDir(zone_id) + "/map.pgm");
  return image;
}

Error MapStore::SaveEditLayouts(const std::string& zone_id, std::vector<Layout>& layouts, const std::string& staging) {
  Error write_failure;
  if (auto err = PaintPGM(zone_id, layouts, staging, &write_failure); !err.ok()) {
    log::Errorf("save edit layout pgm error: %v, zone id is %s", err, zone_id);
  }
  if (auto err = WriteLayoutYaml(zone_id, layouts, staging, &write_failure); !err.ok()) {
    log::Errorf("save edit layout yaml error: %v", err);
  }
  return write_failure;
}

Error MapStore::SaveEditLatoutPGM(const std::string& zone_id, std::vector<Layout>& layouts,
                                  const std::string& staging) {
  return PaintPGM(zone_id, layouts, staging, nullptr);
}

Error MapStore::SaveEditLatoutYaml(const std::string& zone_id, const std::vector<Layout>& layouts,
                                   const std::string& staging) {
  return WriteLayoutYaml(zone_id, layouts, staging, nullptr);
}

Error MapStore::PaintPGM(const std::string& zone_id, std::vector<Layout>& layouts, const std::string& staging,
                         Error* write_failure) {
  const std::string dir = staging.empty() ? ZoneDir(zone_id) : staging;
  Result<std::string> image = Error();
  if (staging.empty()) {
    image = GetMapPGM(zone_id);
  } else if (image = ReadFile(staging + "/usemap.pgm"); !image.ok()) {
    image = ReadFile(staging + "/map.pgm");
  }
  if (!image.ok()) {
    log::Errorf("get map pgm err:%v, zone id is %s", image.error(), zone_id);
    return image.error();
  }
  Result<std::string> painted = Error();
  if (Error err = ChangeCoordinateFromLeftBottomToUppon(*image, layouts); !err.ok()) {
    log::Errorf("change coordinate err:%v", err);
  } else if (painted = FusionEditLayout(*image, layouts); !painted.ok()) {
    log::Errorf("fusion edit layout err:%v", painted.error());
  }
  if (!painted.ok()) {
    // "map.yaml" names "map.pgm": a zone installed by copy has none, so it gets the unpainted one.
    auto exists = PathExists(dir + "/map.pgm");
    auto plain = DecodeGreyPnm(*image);
    if (!exists.ok() || *exists || !plain.ok()) return {};
    log::Infof("no map.pgm in %s, saving the unpainted image", ZoneDir(zone_id));
    painted = EncodeP5(*plain);
  }
  auto path = SaveZoneFile(zone_id, staging, "map.pgm", *painted);
  if (!path.ok()) {
    if (write_failure && write_failure->ok()) *write_failure = path.error();
    return path.error();
  }
  log::Infof("save edit layout pgm in %s", *path);
  return {};
}

Error MapStore::WriteLayoutYaml(const std::string& zone_id, const std::vector<Layout>& layouts,
                                const std::string& staging, Error* write_failure) {
  auto yaml = EditLayoutYaml(layouts);
  if (!yaml.ok()) return yaml.error();
  auto path = SaveZoneFile(zone_id, staging, "editlayout.yaml", *yaml);
  if (!path.ok()) {
    if (write_failure && write_failure->ok()) *write_failure = path.error();
    return path.error();
  }
  log::Infof("save edit layout yaml in %s", *path);
  return {};
}

Result<std::string> MapStore::SaveZoneFile(const std::string& zone_id, const std::string& staging,
                                           const std::string& name, const std::string& bytes) {
  if (staging.empty()) {
    StringReader reader(bytes);
    return SaveMapFile(reader, zone_id, root_, name);
  }
  if (Error err = WriteNewFile(staging + "/" + name, bytes); !err.ok()) {
    log::Error(err.message());
    return err;
  }
  return CleanPath(root_ + "/map/" + zone_id + "/" + name);  // where it is put in place
}

}  // namespace tarn::maps
