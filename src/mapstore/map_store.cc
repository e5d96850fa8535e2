#include "mapstore/map_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "cloud/operate_edit_layout.pb.h"
#include "cloud/operate_zone.pb.h"
#include "mapstore/internal/legacy_dirs.h"
#include "mapstore/internal/own_files.h"
#include "mapstore/internal/put_back.h"
#include "mapstore/internal/store_claim.h"
#include "mapstore/internal/store_dirs.h"
#include "mapstore/internal/tree_walk.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/log.h"
#include "support/uuid.h"

namespace tarn::mapstore {

using namespace internal;
namespace fs = std::filesystem;

namespace {

constexpr int kDownloadTries = 3;

// Makes a map directory with the parents it lacks, mode 0755; true in `made` when this call
// made it. A link at its name is not taken for it.
Error MakeMapDir(const std::string& dir, bool* made) {
  *made = false;
  Error err;
  Fd parent(OpenMadeDirectory(ParentOf(dir), 0777, &err));
  if (parent.get() < 0) return err;
  const std::string name = fs::path(dir).filename().string();
  if (::mkdirat(parent.get(), name.c_str(), 0755) != 0) {
    if (errno == EEXIST && IsRealDirectory(dir)) return {};
    return PathError("mkdir", dir, errno);
  }
  *made = true;
  Fd fd(OpenDirectory(parent.get(), name, dir, &err));
  if (fd.get() < 0) return err;
  // Whatever the process's umask: the robot's other programs read the map files.
  struct stat st;
  if (::fstat(parent.get(), &st) != 0) return PathError("stat", ParentOf(dir), errno);
  if (Error err = SetMode(fd.get(), 0755, st.st_mode, dir); !err.ok()) return err;
  if (::fsync(parent.get()) != 0) return PathError("sync", ParentOf(dir), errno);
  return {};
}

// The record folders an install saves into: each is a real folder, or missing (a first install
// makes it); records are never written nor read through a link there. The download's marker
// folder is not needed by an install.
Error CheckRecordFolders(const std::string& store) {
  for (const char* name : kSavedRecordDirs) {
    const std::string path = store + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return PathError("stat", path, errno);
    }
    if (S_ISLNK(st.st_mode)) return Errorf("%s is a link: not followed; make it a folder to switch zones", path);
    if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a folder: move it out to switch zones", path);
  }
  return {};
}

// Refuses an install whose zone record could not take its name, `name` in the record directory
// `records`: a folder, a mount or a pinned entry stands there. What else stands there the record
// replaces.
Error CheckRecordName(const std::string& records, const std::string& name) {
  struct stat st;
  auto present = StatRecord(records, name, &st);
  if (!present.ok()) return present.error();
  if (!*present) return {};
  const std::string path = records + "/" + name;
  if (CanTellMounts(records).ok()) {
    auto entries = StatEntries(records, {name});
    if (!entries.ok()) return entries.error();
    for (const TreeEntry& e : *entries) {
      if (e.mount) return Errorf("%s is a mount point: unmount it to switch the zone", path);
      if (e.pinned) return Errorf("%s is immutable or append-only: clear its flag to switch the zone", path);
    }
  }
  if (S_ISDIR(st.st_mode)) return Errorf("%s is a folder: move it out to switch the zone", path);
  return {};
}

// Whether a source directory holds the three files a copy takes, regular, and the two with sums
// verify: neither a link nor a fifo among them is opened or followed. The sums first, whose opens
// log what stands at their names.
bool SourceIsWhole(const std::string& dir, const MapSums& sums) {
  return VerifySums(dir, sums).ok() && HasMapFiles(dir);
}

// What stands at a name a new file could not take, as the store's other opens name it.
Error NameTaken(int dir_fd, const std::string& name, const std::string& shown) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathError("open", shown, EEXIST);
  if (S_ISLNK(st.st_mode)) return Errorf("%s is a link: not followed", shown);
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file: not written", shown);
  return Errorf("%s stands already and is not the store's: left as it is", shown);
}

}  // namespace

MapStore::MapStore(std::string resource_root, const objstore::ObjectStore* objects)
    : root_(std::move(resource_root)), map_dir_(root_ + "/map/"), store_(ResolvePath(map_dir_)), objects_(objects) {}

std::string MapStore::ZoneDir(const std::string& zone_id) const { return Sprintf("%s/%s", map_dir_, zone_id); }

Error MapStore::RemoveZoneRecord(const std::string& zone_id, bool* removed) const {
  if (Error err = CheckPathElement(zone_id); !err.ok()) return err;
  return internal::RemoveZoneRecord(map_dir_ + "zone", zone_id, removed);
}

bool MapStore::HoldsMapFiles(const std::string& zone_id) {
  if (!CheckPathElement(zone_id).ok()) return false;
  const std::string dir = store_ + "/" + zone_id;
  Claim claim(this, {dir});
  if (!claim.ok()) return false;
  // A file system mounted at the zone's name is someone else's: nothing in it is recovered.
  if (IsRealDirectory(dir) && CanTellMounts(dir).ok() && !IsMountPoint(dir) && Unfinished(dir)) {
    if (Error err = RecoverOwnFiles(dir, true); !err.ok()) log::Errorf("recover dir %s fail, err: %v", dir, err);
  }
  return IsRealDirectory(dir) && !Unfinished(dir) && HasMapFiles(dir, true);
}

Error MapStore::CheckInstall(const std::string& zone_id) {
  if (auto err = CheckPathElement(zone_id); !err.ok()) return err;
  if (Error err = CheckRecordFolders(store_); !err.ok()) return err;
  if (Error err = CheckRecordName(store_ + "/zone", zone_id); !err.ok()) return err;
  const std::string dir = store_ + "/" + zone_id;
  Claim claim(this, {dir});
  if (!claim.ok()) return Busy(zone_id);
  return Prepare(dir);
}

Error MapStore::CheckRecordSave(const std::string& folder, const std::string& name) const {
  if (std::find(kSavedRecordDirs.begin(), kSavedRecordDirs.end(), folder) == kSavedRecordDirs.end()) {
    return Errorf("%s is no record folder the store saves into", folder);
  }
  if (Error err = CheckPathElement(name); !err.ok()) return err;
  return CheckRecordName(store_ + "/" + folder, name);
}

Error MapStore::Prepare(const std::string& dir) {
  // Installed anew where it cannot be put back: the leftover stays, named at every start.
  RecoverDir(dir);
  if (Error err = CheckOwnNames(dir); !err.ok()) return err;
  return IsRealDirectory(dir) ? RecoverOwnFiles(dir, IsZoneDir(dir)) : Error();
}

bool MapStore::IsZoneName(const std::string& name) const {
  if (UUID::Parse(name).ok()) return true;
  auto recorded = StatRecord(map_dir_ + "zone", name);
  return recorded.ok() && *recorded;
}

Error MapStore::ReadZoneRecord(const std::string& zone_id, manage_task_map::ZoneData* zone) const {
  if (Error err = ReadRecord(map_dir_ + "zone", zone_id, zone); !err.ok()) return err;
  // Its callers name the record's path.
  return CheckNamesZone(zone->has_id() ? &zone->id() : nullptr, zone_id, "it");
}

bool MapStore::IsZoneDir(const std::string& dir) const {
  // Only a zone id names a zone's directory: a user's file at "zone/<a source folder's name>" is no
  // record of it.
  const std::string resolved = ResolvePath(dir);
  return ParentOf(resolved) == store_ && UUID::Parse(fs::path(resolved).filename().string()).ok();
}

MapStore::SourceUse MapStore::JudgeSource(const std::string& dir, const std::string& zone_id) const {
  const std::string& store = store_;
  if (dir == store + "/" + zone_id) return {SourceUse::kAsItIs};
  if (dir.size() <= store.size() + 1 || dir.compare(0, store.size() + 1, store + "/") != 0) {
    return {SourceUse::kZoneDir};
  }
  const std::string rest = dir.substr(store.size() + 1);
  const size_t slash = rest.find('/');
  const std::string first = rest.substr(0, slash);
  // Hidden names are the store's own (staging and aside directories) or a user's.
  if (HasHiddenComponent(rest)) return {SourceUse::kRefused, "has a hidden component"};
  if (IsRecordDir(first)) return {SourceUse::kZoneDir};
  // Another zone's directory itself is only read; nothing is made inside it.
  if (slash != std::string::npos && first != zone_id && IsZoneName(first)) {
    return {SourceUse::kRefused, "lies inside the directory of another zone"};
  }
  return {SourceUse::kAsItIs};
}

Result<std::string> MapStore::ResolveSourceDir(const std::string& source, const std::string& zone_id) const {
  const std::string zone_dir = store_ + "/" + zone_id;
  if (source.empty()) return zone_dir;
  auto refuse = [&](const char* why) -> Result<std::string> {
    Error err = Errorf("source zone file path %s %s: refused", source, why);
    log::Error(err.message());
    return err;
  };
  if (HasHiddenComponent(source)) return refuse("has a hidden component");
  const std::string dir = ResolvePath(source);
  const SourceUse judged = JudgeSource(dir, zone_id);
  if (judged.use == SourceUse::kAsItIs) return dir;
  if (judged.use == SourceUse::kRefused) return refuse(judged.why);
  log::Warnln("source zone file path", source, "is not a map directory of the store, using", zone_dir);
  return zone_dir;
}

MapStore::Staged::Staged() = default;

MapStore::Staged::~Staged() {
  // Not put in place: the zone keeps its files (the claim goes after this).
  if (staged_) RemoveStaging(dir_);
  if (made_dir_) ::rmdir(dir_.c_str());  // only while empty: whatever came into it stays
}

Error MapStore::InstallZoneFiles(const std::string& zone_id, const std::string& zone_info_id, const MapKeys& keys,
                                 const MapSums& sums, const std::string& source) {
  Staged staged;
  if (Error err = InstallZoneFiles(zone_id, zone_info_id, keys, sums, source, staged); !err.ok()) return err;
  return FinishInstall(staged, CompletionFor(ZoneDir(zone_id)), nullptr);
}

Error MapStore::InstallZoneFiles(const std::string& zone_id, const std::string& zone_info_id, const MapKeys& keys,
                                 const MapSums& sums, const std::string& source, Staged& out) {
  if (auto err = CheckPathElement(zone_id); !err.ok()) return err;
  if (auto err = CheckPathElement(zone_info_id); !err.ok()) return err;
  const std::string dst = store_ + "/" + zone_id;
  {
    // Before anything else is written (a source inside it included).
    Claim claim(this, {dst});
    if (!claim.ok()) return Busy(zone_id);
    if (Error err = Prepare(dst); !err.ok()) return err;
  }
  auto resolved = ResolveSourceDir(source, zone_id);
  if (!resolved.ok()) return resolved.error();
  const std::string src = *resolved;
  auto mismatch = [&](const Error& err) {
    // With both sums stored the cloud is never asked again: a wrong one would block the zone.
    Error skipped;
    if (Fd at(OpenDirectory(AT_FDCWD, map_dir_ + "zone_verification", map_dir_ + "zone_verification", &skipped));
        at.get() >= 0) {
      ::unlinkat(at.get(), zone_info_id.c_str(), 0);
    }
    return err;
  };

  // A directory elsewhere (another zone's, or a shared one) that exists is only read: copied
  // from when its files verify, else left exactly as it is. One that does not exist yet is made
  // by this download, then copied from.
  if (src != dst && !SameDirectory(src, dst)) {
    // Only read, unless an install into it did not end.
    const bool read_only = IsRealDirectory(src) && !Unfinished(src);
    auto claim = std::make_unique<Claim>(this, read_only ? std::vector{dst} : std::vector{src, dst},
                                         read_only ? std::vector{src} : std::vector<std::string>{});
    if (!claim->ok()) return Busy(zone_id);
    if (!read_only) {
      if (Error err = Prepare(src); !err.ok()) return err;
    }
    if (!IsRealDirectory(src)) {
      if (read_only) return Busy(zone_id);  // removed since it was looked at: only a writer could
      // Only its own install makes a zone's directory, with its own files.
      const std::string name = src.substr(store_.size() + 1);
      if (ParentOf(src) == store_ && IsZoneName(name)) {
        Error err = Errorf(
            "source zone file path %s names the directory of another zone, which does not exist: refused", source);
        log::Error(err.message());
        return err;
      }
      Staged download;
      Error err = Download(keys, src, zone_info_id, sums, &download);
      if (err.ok()) err = FinishInstall(download, nullptr, nullptr);
      if (!err.ok()) return IsMismatch(err) ? mismatch(err) : err;
    }
    if (SourceIsWhole(src, sums)) {
      if (Error err = Prepare(dst); !err.ok()) return err;
      out.claim_ = std::move(claim);
      out.version_ = zone_info_id;
      Error err = StageCopy(src, dst, sums, &out);
      if (err.ok() || IsMismatch(err) || SourceIsWhole(src, sums)) return IsMismatch(err) ? mismatch(err) : err;
      // The copy failed on the source, which is whole no more: the zone goes on as below.
      RemoveStaging(dst);
      out.staged_ = false;
      out.new_files_ = false;
      out.checked_.clear();
      out.claim_.reset();
    }
    log::Warnln("map files in", src,
                "are not whole (missing, not regular files, or not matching their sums) and are not this zone's own: "
                "left as they are, using",
                dst);
  }

  // The zone's own directory: kept when its files verify, else fetched anew; an older version
  // keeps its files until the new ones have verified.
  auto claim = std::make_unique<Claim>(this, std::vector<std::string>{dst});
  if (!claim->ok()) return Busy(zone_id);
  if (Error err = Prepare(dst); !err.ok()) return err;
  out.claim_ = std::move(claim);
  out.version_ = zone_info_id;
  if (IsRealDirectory(dst)) {
    // Kept only whole; a link or a fifo at a map file's name is refused by its sum. Never beside
    // what an install that did not end kept: the files in place may be of two versions.
    if (!Unfinished(dst) && VerifySums(dst, sums).ok() && HasMapFiles(dst)) {
      out.dir_ = dst;  // the files stay; what is made from them is made anew
      return {};
    }
    log::Warnln("map files in", dst, "are missing or do not match their sums, downloading them again");
  }
  Error err = Download(keys, dst, zone_info_id, sums, &out);
  return IsMismatch(err) ? mismatch(err) : err;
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
  if (Error err = Prepare(dir); !err.ok()) return err;
  if (!replace && IsRealDirectory(dir)) return {};
  Staged staged;
  Error err = Download(keys, dir, zone_info_id, sums, &staged);
  return err.ok() ? FinishInstall(staged, CompletionFor(dir), nullptr) : err;
}

Error MapStore::Download(const MapKeys& keys, const std::string& dir, const std::string& zone_info_id,
                         const MapSums& sums, Staged* staged) {
  Downloading in_flight(this, dir);
  const std::string downloading = map_dir_ + "downloading";
  const std::string marker = downloading + "/" + zone_info_id;
  bool first;
  {
    MutexLock lock(&mu_);
    first = markers_[zone_info_id].downloads++ == 0;
  }
  // Not needed by the download: what stands at either name is someone's, only logged.
  Error err;
  Fd at(OpenMadeDirectory(downloading, 0777, &err));
  if (at.get() < 0) log::Errorf("mkdir err: %v", err);
  if (first && at.get() >= 0) {
    // Made only where the name is free.
    const int fd = OpenForWrite(at.get(), zone_info_id, marker, 0666, Existing::kRefuse, &err);
    if (fd < 0) {
      log::Errorf("create file err: %v", errno == EEXIST ? NameTaken(at.get(), zone_info_id, marker) : err);
    } else {
      MutexLock lock(&mu_);
      markers_[zone_info_id].fd = fd;
    }
  }
  auto remove_marker = [&] {
    MutexLock lock(&mu_);
    auto it = markers_.find(zone_info_id);
    if (--it->second.downloads > 0) return;  // another download of the zone info runs
    Fd made(it->second.fd);
    markers_.erase(it);
    // Only the file made, still empty: whatever took the name since, or was written into it, is someone's.
    struct stat st, own;
    if (made.get() < 0 || at.get() < 0 || ::fstatat(at.get(), zone_info_id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(made.get(), &own) != 0 || st.st_dev != own.st_dev || st.st_ino != own.st_ino || st.st_size != 0) {
      return;
    }
    if (::unlinkat(at.get(), zone_info_id.c_str(), 0) != 0 && errno != ENOENT) {
      log::Errorf("remove file err: %v", PathError("remove", marker, errno));
    }
  };

  err = Stage(dir, staged);
  if (staged->version_.empty()) staged->version_ = zone_info_id;
  if (err.ok()) err = Fetch(keys, StagingOf(dir), dir);
  if (err.ok()) err = VerifySums(StagingOf(dir), sums, "", &staged->checked_);
  if (IsMismatch(err)) {
    log::Error(err.message());
  } else if (!err.ok()) {
    log::Errorf("download map files error: %v", err);
  }
  remove_marker();
  return err;
}

Error MapStore::CopyFilesFromSourceTransactionality(const std::string& src, const std::string& dst,
                                                    const MapSums& sums) {
  if (src == dst || SameDirectory(src, dst)) return {};
  Claim claim(this, {dst}, {src});
  if (!claim.ok()) return Error("downloading map files, please wait seconds");
  if (Error err = Prepare(dst); !err.ok()) return err;
  Staged staged;
  Error err = StageCopy(src, dst, sums, &staged);
  return err.ok() ? FinishInstall(staged, CompletionFor(dst), nullptr) : err;
}

Error MapStore::Stage(const std::string& dir, Staged* staged) {
  staged->dir_ = dir;
  staged->checked_.clear();
  bool made = false;
  Error err = MakeMapDir(dir, &made);
  // Made but failed: it goes with `staged`, while empty.
  staged->made_dir_ = staged->made_dir_ || made;
  if (!err.ok()) return err;
  if (err = MakeStaging(dir); !err.ok()) return err;
  staged->staged_ = true;  // removed with `staged` unless put in place
  staged->new_files_ = true;
  return {};
}

Error MapStore::StageCopy(const std::string& src, const std::string& dst, const MapSums& sums, Staged* staged) {
  const char* const names[] = {"map.pbstream", "usemap.pgm", "map.yaml"};
  if (Error err = Stage(dst, staged); !err.ok()) return err;
  const std::string staging = StagingOf(dst);
  for (const char* name : names) {
    if (Error err = CopyFile(src + "/" + name, staging + "/" + name); !err.ok()) {
      log::Errorf("copy file %s err: %v", name, err);
      return err;
    }
  }
  if (Error err = VerifySums(staging, sums, "", &staged->checked_); !err.ok()) {
    log::Error(err.message());
    return err;
  }
  return {};
}

Error MapStore::FinishInstall(Staged& staged, const std::function<Error(const std::string& staging)>& complete,
                              const RecordStep& record) {
  const std::string& dir = staged.dir_;
  if (dir.empty()) return Error("no staged install to finish");
  if (!staged.staged_ && !complete && !record) return {};  // the directory's files are kept as they are
  auto fail = [&](const Error& err) {
    log::Errorf("install files into %s err: %v", dir, err);
    return err;
  };
  if (!staged.staged_) {
    // Only the files made from the map's are new.
    if (Error err = MakeStaging(dir); !err.ok()) return fail(err);
    staged.staged_ = true;
  }
  if (complete) {
    if (Error err = complete(StagingOf(dir)); !err.ok()) return fail(err);
  }
  Replacement r{
      dir, staged.version_, {std::begin(kTemporaryNames), std::end(kTemporaryNames)}, IsZoneDir(dir), staged.checked_};
  if (staged.new_files_) {
    r.drop.insert(r.drop.end(), std::begin(kMapFileNames), std::end(kMapFileNames));
  } else if (complete) {
    r.drop.insert(r.drop.end(), staged.made_.begin(), staged.made_.end());
  }
  staged.staged_ = false;  // the staging directory is the transaction's from here on
  if (Error err = ReplaceOwnFiles(r, record); !err.ok()) return fail(err);
  staged.made_dir_ = false;
  return {};
}

std::function<Error(const std::string&)> MapStore::CompletionFor(const std::string& dir) {
  if (!IsZoneDir(dir)) return nullptr;
  const std::string name = fs::path(ResolvePath(dir)).filename().string();
  return [this, name](const std::string& staging) {
    std::vector<paint::Layout> layouts = StoredLayouts(name);
    return SaveEditLayouts(name, layouts, staging);
  };
}

std::vector<paint::Layout> MapStore::StoredLayouts(const std::string& zone_id) const {
  std::vector<paint::Layout> layouts;
  manage_task_map::ZoneData zone;
  if (!ReadZoneRecord(zone_id, &zone).ok() || !zone.has_editlayoutids()) return layouts;
  for (const auto& id : zone.editlayoutids().uuids()) {
    auto uuid = ToUUID(&id);
    manage_task_map::EditLayouts record;
    if (!uuid.ok()) continue;
    if (Error err = ReadRecord(map_dir_ + "edit", uuid->ToString(), &record); !err.ok()) {
      log::Warnln("edit layout", uuid->ToString(), "of zone", zone_id, "not stored, not painted:", err.message());
      continue;
    }
    layouts.push_back(LayoutFromRecord(record));
  }
  return layouts;
}

}  // namespace tarn::mapstore
