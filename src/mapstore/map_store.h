#pragma once

// The robot's map store: map files fetched from the object store, installed into each zone's
// own directory, and the painted image and layout file made from the zone's edit layouts.
//
// A zone's directory is shared: the store writes the map's files into it, and the robot's other
// programs and people keep their own files there. So the directory is made once and never moved
// or removed, and an install changes only the store's own names in it: the new files are fetched
// or copied into a hidden staging directory of the store's inside it, checked against their MD5
// sums, patched and painted, flushed, and put over their names one rename each, "map.yaml" last,
// the previous files kept aside until the caller's record is saved (see internal/own_files.h).
// An error answer leaves the previous files in place and no new record; a process ended at any
// step, or a power cut, leaves after the next start the previous version with no record, or the
// new one with its record; where a file at a map name is neither the new one nor the previous one
// the put-back leaves both, with the install's intent, and says so at every start. A directory
// named by the cloud is used only when it lies inside the store, and is read, never changed.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mapstore/map_types.h"
#include "objstore/object_store.h"
#include "paint/layout.h"
#include "support/error.h"
#include "support/mutex.h"

namespace manage_task_map {
class EditLayouts;
class ZoneData;
}  // namespace manage_task_map

namespace tarn::mapstore {

// Object keys of a map's five files.
struct MapKeys {
  std::string inuse;      // "map.pgm"
  std::string original;   // "usemap.pgm"
  std::string thumbnail;  // "thumbnail.pgm"
  std::string pbstream;   // "map.pbstream"
  std::string yaml;       // "map.yaml"
};

// Rewrites every line of `dir`/map.yaml that starts with "image:" as "image: map.pgm", with
// LF line ends; the file is replaced whole.
Error UpdateMapYaml(const std::string& dir);

// The layout as the map files use it; an id that does not convert is kept as the error.
paint::Layout LayoutFromRecord(const manage_task_map::EditLayouts& record);

class MapStore {
  class Claim;

 public:
  MapStore(std::string resource_root, const objstore::ObjectStore* objects);

  // root + "/map/".
  const std::string& map_dir() const { return map_dir_; }
  // The map directory with its links resolved, once: where installs and start-up recovery work.
  const std::string& store_dir() const { return store_; }
  // The zone's own directory, "<map dir>/<zone id>" (the doubled slash kept).
  std::string ZoneDir(const std::string& zone_id) const;
  // Removes the zone's record, "<map dir>zone/<zone id>", flushed; `*removed` says whether one
  // stood there. A folder at its name, or a link at the records' folder, is no record: left as it
  // is, with a warning.
  Error RemoveZoneRecord(const std::string& zone_id, bool* removed) const;
  // The record of the zone, "<map dir>zone/<zone id>", read at its folder's descriptor (see
  // ReadRecord), where it is the zone's (see CheckNamesZone): else it is damaged.
  Error ReadZoneRecord(const std::string& zone_id, manage_task_map::ZoneData* zone) const;
  // Whether the zone's own directory is in place with its three map files and the image its
  // "map.yaml" names, each a regular, non-empty file, not a link, and nothing of an install that
  // did not end: one that did is finished or undone first (see internal/own_files.h).
  bool HoldsMapFiles(const std::string& zone_id);
  // Refuses an install of the zone, before anything is fetched for it, where the store could not
  // change its own names in the zone's directory: the directory is a link, not a directory, a
  // mount point, or immutable or append-only, or mounts cannot be told apart there, or one of the
  // store's names in it is a folder, a mount point or immutable or append-only; or a record folder
  // an install saves into ("zone", "zone_info", "zone_verification", "poi", "seg", "edit") is a
  // link or no folder; or the zone record's name ("zone/<zone id>") is a folder, a mount point or
  // immutable or append-only. What an install that did not end left in it is finished or undone
  // first. The error says what to do.
  Error CheckInstall(const std::string& zone_id);
  // Refuses a switch whose save of the record `name` into the record folder `folder` ("zone_info",
  // "poi", …: one an install saves into) could not take its name: a folder, a mount point, or an
  // immutable or append-only entry stands there, as for the zone record. A link or a file there
  // the save replaces. The error says what to do.
  Error CheckRecordSave(const std::string& folder, const std::string& name) const;

  // The directory to install from: the cloud's `source` when it lies inside the store and is
  // not one of its record directories, else the zone's own directory (with a warning). A source
  // with a hidden component, or inside another zone's directory, is refused.
  Result<std::string> ResolveSourceDir(const std::string& source, const std::string& zone_id) const;

  // A zone's new files, staged in its directory and not yet in place, with the claim on the
  // directories its install writes or reads. Dropped before FinishInstall, the staged files are
  // removed and the zone keeps the files it has.
  class Staged {
   public:
    Staged();
    ~Staged();
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

   private:
    friend class MapStore;
    std::unique_ptr<Claim> claim_;
    std::string dir_;         // the map directory the files go into
    std::string version_;     // what the intent record names
    bool staged_ = false;     // its staging directory is this install's
    bool new_files_ = false;  // the map's files are staged: the other map files of the directory go
    bool made_dir_ = false;   // this install made the directory: removed again when left empty
    // What the completion makes anew: where it does not, the directory's own goes too.
    std::vector<std::string> made_ = {"map.pgm", "editlayout.yaml"};
    // The staged files whose sums verified: the intent takes these instead of reading them again.
    std::vector<CheckedSum> checked_;
  };

  // Makes the zone's own directory hold the map's files: copied from the source directory when
  // that is elsewhere and its files match `sums` (downloaded into it first when it does not
  // exist); else kept when the zone's own files match, else downloaded into the zone's own
  // directory. A source elsewhere that exists and does not match is left as it is (warned). A
  // sum mismatch of the new files also removes "zone_verification/<zone_info_id>", so the cloud
  // is asked again. Every install CheckInstall refuses is refused. The new files are left in
  // `staged` for FinishInstall.
  Error InstallZoneFiles(const std::string& zone_id, const std::string& zone_info_id, const MapKeys& keys,
                         const MapSums& sums, const std::string& source, Staged& staged);
  // The same, put in place at once, with the image and layout file made from the new files and
  // the zone's stored edit layouts.
  Error InstallZoneFiles(const std::string& zone_id, const std::string& zone_info_id, const MapKeys& keys,
                         const MapSums& sums, const std::string& source);

  // Saves what says an install is done (see map_types.h).
  using RecordStep = mapstore::RecordStep;

  // Completes a staged install and puts it in place: `complete` (when given) writes the files made
  // from the new ones into the staging directory, and the staged files replace the directory's
  // own as one transaction, the map files the new version lacks and the temporary files of ended
  // downloads and saves leaving with the previous version; `record` (when given) saves what says
  // the install is done once the files are in place. When any of these fails the previous files
  // are put back, but where `record` left a record that may be in place: the new files then stay
  // with it, and the error says that its record could not be confirmed. Nothing else in the
  // directory is touched.
  Error FinishInstall(Staged& staged, const std::function<Error(const std::string& staging)>& complete,
                      const RecordStep& record);

  // Fetches the five files into `dir` through its staging directory, checked against `sums`
  // before they take their names. An existing `dir` is taken as complete, unless `replace`: then
  // its map files are replaced once the new ones verified, and kept as they were otherwise; in a
  // zone's directory the image and layout file are made anew from the new files. Failures are
  // logged here.
  Error DownloadMapFiles(const MapKeys& keys, const std::string& dir, const std::string& zone_id,
                         const std::string& zone_info_id, const MapSums& sums, bool replace = false);

  // Makes `dst` hold "map.pbstream", "usemap.pgm" and "map.yaml" of `src`: staged in it, checked
  // against `sums`, and put in place as one version, with the image and layout file made anew
  // when it is a zone's. Nothing is copied when both name the same directory; on failure `dst`
  // holds what it held (absent when it was).
  Error CopyFilesFromSourceTransactionality(const std::string& src, const std::string& dst, const MapSums& sums);

  // At start-up, before any switch: finishes or undoes in each map directory what an install
  // that did not end left there (see internal/own_files.h), removes the temporary files of ended
  // downloads and saves from zone directories and the record directories it saves into, and the
  // download markers (empty files named by a zone info id) that no running download owns.
  // Directories an earlier version of the store left beside a map directory are put back, or
  // removed where nothing in them would be lost, else named in a warning (see
  // internal/legacy_dirs.h). A map directory that is a link, not a directory, or a mount point is
  // not the store's: nothing in it or beside it is touched.
  void Recover();

  // The unedited image of the zone ("usemap.pgm", else "map.pgm") as bytes.
  Result<std::string> GetMapPGM(const std::string& zone_id) const;

  // Paints the erase layouts into the zone's "map.pgm" (flipping the layouts' Y in place). With
  // `staging`, the image is read from the staging directory of an install (else from the zone's
  // directory) and the result written there; without, the one new file is installed alone.
  Error SaveEditLatoutPGM(const std::string& zone_id, std::vector<paint::Layout>& layouts,
                          const std::string& staging = "");
  // Writes the zone's "editlayout.yaml" (into `staging`, when given).
  Error SaveEditLatoutYaml(const std::string& zone_id, const std::vector<paint::Layout>& layouts,
                           const std::string& staging = "");
  // Both of the above into a zone's staging directory, their failures logged: a painting that
  // is refused or layouts without a usable id leave their file unpainted or unwritten, but a
  // file that cannot be written there fails, so that the install is not put in place.
  Error SaveEditLayouts(const std::string& zone_id, std::vector<paint::Layout>& layouts, const std::string& staging);

 private:
  class Downloading;

  // The two saves; a file that could not be written is also put in `write_failure`, when given.
  Error PaintPGM(const std::string& zone_id, std::vector<paint::Layout>& layouts, const std::string& staging,
                 Error* write_failure);
  Error WriteLayoutYaml(const std::string& zone_id, const std::vector<paint::Layout>& layouts,
                        const std::string& staging, Error* write_failure);
  // Saves one file of the zone's directory, or writes it into `staging` when given; the path it
  // has in the zone's directory.
  Result<std::string> SaveZoneFile(const std::string& zone_id, const std::string& staging, const std::string& name,
                                   const std::string& bytes);
  Error Fetch(const MapKeys& keys, const std::string& staging, const std::string& shown_dir);
  // Under a claim of `dir`: puts back a directory an earlier version of the store left aside, and
  // finishes or undoes what an install that did not end left in it; refuses what CheckOwnNames
  // refuses.
  Error Prepare(const std::string& dir);
  bool IsZoneName(const std::string& name) const;
  // Whether `dir` is a zone's own directory, beside which the store keeps the zone's record.
  bool IsZoneDir(const std::string& dir) const;
  // How an install of `zone_id` takes a source directory, given absolute and clean: as it is,
  // the zone's own directory instead (a record directory, or a path outside the store), or
  // refused for `why`. Start-up recovery enrols only the sources an install would take as they are.
  struct SourceUse {
    enum { kAsItIs, kZoneDir, kRefused } use;
    const char* why = "";
  };
  SourceUse JudgeSource(const std::string& dir, const std::string& zone_id) const;
  // The zone whose install could have named a source directory below the store, from the record
  // of zone info `info_id`: the zone whose directory holds it, where that zone's record names the
  // same zone info; else none ("").
  std::string ZoneOfSource(const std::string& dir, const std::string& info_id) const;
  // What makes the image and layout file of `dir` from its new map files: painted with the
  // stored edit layouts where it is a zone's directory, nothing elsewhere.
  std::function<Error(const std::string&)> CompletionFor(const std::string& dir);
  std::vector<paint::Layout> StoredLayouts(const std::string& zone_id) const;
  // Makes `dir` when missing, and its staging directory, for `staged`.
  Error Stage(const std::string& dir, Staged* staged);
  // Both leave the verified new files in `staged`, for FinishInstall; `dir` is made when missing.
  Error Download(const MapKeys& keys, const std::string& dir, const std::string& zone_info_id, const MapSums& sums,
                 Staged* staged);
  Error StageCopy(const std::string& src, const std::string& dst, const MapSums& sums, Staged* staged);

  const std::string root_;
  const std::string map_dir_;
  const std::string store_;
  const objstore::ObjectStore* objects_;

  Mutex mu_;
  CondVar released_;                                         // a claim ended, or a download began
  std::set<std::string> writing_ ABSL_GUARDED_BY(mu_);       // directories an install writes
  std::map<std::string, int> reading_ ABSL_GUARDED_BY(mu_);  // directories installs copy from, by count
  std::set<std::string> downloading_ ABSL_GUARDED_BY(mu_);   // directories being downloaded into
  // The download marker of a zone info id, while downloads of it run: how many, and the marker the
  // first one made, held open so that its inode stays its own (-1: none made).
  struct Marker {
    int downloads = 0;
    int fd = -1;
  };
  std::map<std::string, Marker> markers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarn::mapstore
