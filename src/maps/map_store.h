#pragma once

// The robot's map store: map files fetched from the object store, installed into each zone's
// own directory, and the painted image and layout file made from the zone's edit layouts.
//
// Installs are transactional: files are fetched into a staging directory beside the target,
// patched and checked against their MD5 sums there, and renamed into place; copies go to
// temporary names first. A directory named by the cloud is used only when it lies inside the
// store. Only directories made by the call itself are ever removed, and a directory whose files
// do not verify, replaced whole by a download that did.

#include <set>
#include <string>
#include <vector>

#include "maps/layout.h"
#include "maps/object_store.h"
#include "support/error.h"
#include "support/mutex.h"

namespace manage_task_map {
class EditLayouts;
}

namespace tarn::maps {

inline constexpr char kResourceRoot[] = "/opt/korvelin/data/resource";

// Object keys of a map's five files.
struct MapKeys {
  std::string inuse;      // "map.pgm"
  std::string original;   // "usemap.pgm"
  std::string thumbnail;  // "thumbnail.pgm"
  std::string pbstream;   // "map.pbstream"
  std::string yaml;       // "map.yaml"
};

// Known MD5 sums as lower-case hexadecimal text, compared exactly; an empty one is not checked.
struct MapSums {
  std::string usemap_pgm;
  std::string map_pbstream;
};

// Rewrites every line of `dir`/map.yaml that starts with "image:" as "image: map.pgm", with
// LF line ends; the file is replaced whole.
Error UpdateMapYaml(const std::string& dir);

// The layout as the map files use it; an id that does not convert is kept as the error.
Layout LayoutFromRecord(const manage_task_map::EditLayouts& record);

class MapStore {
 public:
  MapStore(std::string resource_root, const ObjectStore* objects);

  // root + "/map/".
  const std::string& map_dir() const { return map_dir_; }
  // The zone's own directory, "<map dir>/<zone id>" (the doubled slash kept).
  std::string ZoneDir(const std::string& zone_id) const;

  // The directory to install from: the cloud's `source` when it lies inside the store and is
  // not one of its record directories, else the zone's own directory (with a warning).
  std::string ResolveSourceDir(const std::string& source, const std::string& zone_id) const;

  // Makes the zone's own directory hold the map's files: fetched into the source directory
  // when it does not exist or its files do not match `sums`, copied when the source is
  // elsewhere. A sum mismatch also removes "zone_verification/<zone_info_id>", so the cloud is
  // asked again.
  Error InstallZoneFiles(const std::string& zone_id, const std::string& zone_info_id, const MapKeys& keys,
                         const MapSums& sums, const std::string& source);

  // Fetches the five files into `dir` through a staging directory, checked against `sums`
  // before they take its place. An existing `dir` is taken as complete, unless `replace`: then
  // it is swapped for the new files once they verified, and kept as it was otherwise. Failures
  // are logged here.
  Error DownloadMapFiles(const MapKeys& keys, const std::string& dir, const std::string& zone_id,
                         const std::string& zone_info_id, const MapSums& sums, bool replace = false);

  // Copies "map.pbstream", "usemap.pgm" and "map.yaml" from `src` into the existing `dst`,
  // checked against `sums` before they replace anything. Nothing is copied when both name the
  // same directory; `dst` is removed on failure only when `dst_created`.
  Error CopyFilesFromSourceTransactionality(const std::string& src, const std::string& dst, const MapSums& sums,
                                            bool dst_created);

  // The unedited image of the zone ("usemap.pgm", else "map.pgm") as bytes.
  Result<std::string> GetMapPGM(const std::string& zone_id) const;

  // Paints the erase layouts into the zone's "map.pgm" (flipping the layouts' Y in place).
  Error SaveEditLatoutPGM(const std::string& zone_id, std::vector<Layout>& layouts);
  // Writes the zone's "editlayout.yaml".
  Error SaveEditLatoutYaml(const std::string& zone_id, const std::vector<Layout>& layouts);

 private:
  Error Fetch(const MapKeys& keys, const std::string& staging, const std::string& shown_dir);

  const std::string root_;
  const std::string map_dir_;
  const ObjectStore* objects_;

  Mutex mu_;
  std::set<std::string> in_flight_ ABSL_GUARDED_BY(mu_);  // source directories being fetched
};

}  // namespace tarn::maps
