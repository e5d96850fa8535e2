#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string_view>

#include "cloud/operate_zone.pb.h"
#include "mapstore/internal/legacy_dirs.h"
#include "mapstore/internal/own_files.h"
#include "mapstore/internal/store_claim.h"
#include "mapstore/internal/store_dirs.h"
#include "mapstore/internal/tree_walk.h"
#include "mapstore/map_store.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/log.h"
#include "support/uuid.h"

namespace tarn::mapstore {

using namespace internal;

namespace {

// A source directory a record names, as a clean path below the store reached through no link, or
// nothing.
std::optional<std::string> SourceInStore(const std::string& store, const std::string& source) {
  const std::string dir = CleanPath(source);
  if (dir.size() <= store.size() + 1 || dir.compare(0, store.size() + 1, store + "/") != 0) return std::nullopt;
  for (size_t at = store.size() + 1; at != std::string::npos;) {
    at = dir.find('/', at + 1);
    if (IsLink(dir.substr(0, at))) return std::nullopt;
  }
  return dir;
}

}  // namespace

std::string MapStore::ZoneOfSource(const std::string& dir, const std::string& info_id) const {
  const std::string rest = dir.substr(std::min(dir.size(), store_.size() + 1));
  const std::string first = rest.substr(0, rest.find('/'));
  manage_task_map::ZoneData zone;
  if (!ReadZoneRecord(first, &zone).ok()) return "";
  auto native = ToUUID(&zone.zonenativeid());
  auto info = UUID::Parse(info_id);
  return native.ok() && info.ok() && *native == *info ? first : "";
}

void MapStore::Recover() {
  const std::string& store = store_;
  // The map directories installs may have left something beside: each zone directory, and each
  // source directory a verification record names.
  std::set<std::string> dirs, zones;
  const std::string store_text = CleanPath(map_dir_);
  for (const auto& [name, mode] : ListDir(store + "/zone_verification")) {
    manage_task_map::ZoneVerification ver;
    if (!S_ISREG(mode) || name[0] == '.' || !ReadRecord(store + "/zone_verification", name, &ver).ok()) continue;
    // Records name sources by the store's path as written, whatever it resolves to.
    std::string source = CleanPath(ver.source_zone_file_path());
    if (source.starts_with(store_text + "/")) source = store + source.substr(store_text.size());
    auto dir = SourceInStore(store, source);
    if (dir && JudgeSource(*dir, ZoneOfSource(*dir, name)).use == SourceUse::kAsItIs) dirs.insert(*dir);
  }
  // Only the folders the proxy saves into hold its temporaries, another program writes the rest;
  // and every record it saves is named by an id: a zone's as the switch received it, in any
  // spelling an id parses from, every other one in the id's own text. A user's ".notes.tmp1-2"
  // there stays, and so does a temporary of an id in capitals outside zone/.
  for (const char* name : kSavedRecordDirs) {
    const bool as_received = std::string_view(name) == "zone";
    RemoveTempFiles(store + "/" + name, [as_received](std::string_view record) {
      auto id = UUID::Parse(record);
      return id.ok() && (as_received || id->ToString() == record);
    });
  }
  for (const auto& [name, mode] : ListDir(store)) {
    if (IsRecordDir(name)) continue;
    if (name[0] == '.') {
      for (std::string_view suffix : kBesideSuffixes) {
        const std::string base = name.substr(1, name.size() - std::min(name.size(), suffix.size() + 1));
        if (!name.ends_with(suffix) || base.empty() || IsRecordDir(base)) continue;
        if (IsZoneName(base)) {
          dirs.insert(store + "/" + base);
        } else if (dirs.count(store + "/" + base) == 0) {
          log::Warnln(store + "/" + name, "lies beside no zone directory and no source a record names: left as it is");
        }
      }
      continue;
    }
    if (!IsZoneName(name)) continue;
    if (S_ISLNK(mode)) log::Warnln(store + "/" + name, "is a link: not followed, left as it is");
    if (!S_ISDIR(mode)) continue;
    dirs.insert(store + "/" + name);
    zones.insert(store + "/" + name);
  }
  for (const auto& dir : dirs) {
    Claim claim(this, {dir});
    if (!claim.ok()) continue;  // an install under way owns it
    if (Present(dir) && !IsRealDirectory(dir)) {
      // Not the store's: neither it nor what lies beside it is touched.
      if (!IsLink(dir)) log::Warnln(dir, "is not a directory: it and what lies beside it are left as they are");
      continue;
    }
    if (Error err = Present(dir) ? CanTellMounts(dir) : Error(); !err.ok()) {
      log::Warnln(err.message());
      continue;
    }
    if (Present(dir) && IsMountPoint(dir)) {
      log::Warnln(dir, "is a mount point: it is someone else's, and nothing in it or beside it is touched");
      continue;
    }
    PutBackJudged(dir);
    RecoverDir(dir);
    if (IsRealDirectory(dir)) {
      if (Error err = RecoverOwnFiles(dir, IsZoneDir(dir)); !err.ok()) {
        log::Errorf("recover dir %s fail, err: %v", dir, err);
      }
      // The temporaries of downloads and saves at the top of a zone's directory.
      if (zones.count(dir) > 0) RemoveTemporaries(dir, IsTemporaryName);
    }
    SweepLeftovers(dir);  // logs what it keeps
  }
  // A marker is an empty file of one link named by a zone info id; anything else there is someone's.
  const std::string downloading = store + "/downloading";
  Fd at(OpenSweptFolder(downloading));
  if (at.get() < 0) return;
  auto names = ReadNames(at.get(), downloading);
  if (!names.ok()) log::Errorf("sweep: cannot read %s: %v", downloading, names.error());
  for (const std::string& name : names.ok() ? *names : std::vector<std::string>{}) {
    const std::string path = downloading + "/" + name;
    MutexLock lock(&mu_);
    if (markers_.count(name) > 0) continue;  // a running download's
    struct stat st;
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size != 0 || st.st_nlink != 1 || !UUID::Parse(name).ok()) {
      log::Warnln(path, "is no download marker of the store's: left as it is");
      continue;
    }
    log::Infof("removing %s, left by a download that did not end", path);
    if (::unlinkat(at.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      log::Errorf("remove file err: %v", PathError("remove", path, errno));
    }
  }
}

}  // namespace tarn::mapstore
