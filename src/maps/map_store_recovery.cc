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
#include "maps/internal/store_claim.h"
#include "maps/internal/store_dirs.h"
#include "maps/map_store.h"
#include "maps/pnm.h"
#include "maps/raster.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/io.h"
#include "support/log.h"
#include "support/uuid.h"

namespace tarn::maps {

using namespace internal;
namespace fs = std::filesystem;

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

}  // namespace tarn::maps
