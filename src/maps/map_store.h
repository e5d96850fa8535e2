#pragma once

// The robot's map store: map files fetched from the object store, installed into each zone's
// own directory, and the painted image and layout file made from the zone's edit layouts.
//
// Installs are transactional: the whole new zone directory is built in a staging directory
// beside the zone's own one (map files fetched or copied, patched and checked against their MD5
// sums, the painted image and layout file, the zone's other files carried over), every file and
// directory of it flushed, and put in its place by one exchange (or, where the file system
// cannot exchange, by renaming the old directory aside first); the parent directory is flushed,
// the caller's record saved, and only then is the old copy removed. A failure before the record
// is saved puts the old directory back; where it cannot be put back, the answer says what the
// zone's directory holds (or that it is missing, and what the next start puts back there), and
// the old copy stays beside it until the next start. Only the zone's own directory is ever
// replaced; a directory named by the cloud is used only when it lies inside the store, and is
// read, never changed. A process ended at any step, or a power cut, leaves the old or the new directory
// whole: a directory found missing gets the one put aside back before anything is removed, and
// one in place is whole, as it was flushed whole before it went there.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "maps/layout.h"
#include "maps/object_store.h"
#include "support/error.h"
#include "support/fd.h"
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
  class Claim;

 public:
  MapStore(std::string resource_root, const ObjectStore* objects);

  // root + "/map/".
  const std::string& map_dir() const { return map_dir_; }
  // The map directory with its links resolved, once: where installs and start-up recovery work.
  const std::string& store_dir() const { return store_; }
  // The zone's own directory, "<map dir>/<zone id>" (the doubled slash kept).
  std::string ZoneDir(const std::string& zone_id) const;
  // Whether the zone's own directory is in place with its three map files and the image its
  // "map.yaml" names, each a regular, non-empty file, not a link.
  bool HoldsMapFiles(const std::string& zone_id) const;
  // Refuses an install of the zone, before anything is fetched for it, where it could only fail
  // or lose files: its old directory that an ended install put aside cannot be put back, or its
  // directory lies in an overlay's read-only lower layer (found by an earlier install), or is a
  // mount point, or immutable or append-only, or mounts cannot be told apart, or it holds a folder
  // at a name the install writes. The error says what to do.
  Error CheckInstall(const std::string& zone_id);

  // The directory to install from: the cloud's `source` when it lies inside the store and is
  // not one of its record directories, else the zone's own directory (with a warning). A source
  // with a hidden component, or inside another zone's directory, is refused.
  Result<std::string> ResolveSourceDir(const std::string& source, const std::string& zone_id) const;

  // A zone's new directory, built aside and not yet in place, with the claim on the
  // directories its install writes or reads. Dropped before FinishInstall, it is removed and the
  // zone keeps the directory it has.
  class Staged {
   public:
    Staged();
    ~Staged();
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

   private:
    friend class MapStore;
    std::unique_ptr<Claim> claim_;
    std::string dir_;      // the directory it replaces
    std::string staging_;  // the new files so far; empty: the directory's own files are kept
    // What the completion makes anew, never carried over from the directory in place.
    std::vector<std::string> made_ = {"map.pgm", "editlayout.yaml"};
  };

  // Makes the zone's own directory hold the map's files: copied from the source directory when
  // that is elsewhere and its files match `sums` (downloaded into it first when it does not
  // exist); else kept when the zone's own files match, else downloaded into the zone's own
  // directory. A source elsewhere that exists and does not match is left as it is (warned). A
  // sum mismatch of the new files also removes "zone_verification/<zone_info_id>", so the cloud
  // is asked again. The zone's own directory is recovered before any other step; one that is a
  // link, or anything else but a directory, is refused, and so is every install CheckInstall
  // refuses. The new files are left in `staged` for
  // FinishInstall.
  Error InstallZoneFiles(const std::string& zone_id, const std::string& zone_info_id, const MapKeys& keys,
                         const MapSums& sums, const std::string& source, Staged& staged);
  // The same, put in place at once, with the image and layout file made from the new files and
  // the zone's stored edit layouts.
  Error InstallZoneFiles(const std::string& zone_id, const std::string& zone_info_id, const MapKeys& keys,
                         const MapSums& sums, const std::string& source);

  // Saves what says an install is done. On failure it removes what it saved, and sets `*left`
  // where that could not be removed: a record may then be in place.
  using RecordStep = std::function<Error(bool* left)>;

  // Completes a staged directory and puts it in place: the zone's other files are carried over,
  // `complete` (when given) writes the files made from the new ones into the staging directory
  // (the zone's old "map.pgm" and "editlayout.yaml" are then not carried over, nor, over new map
  // files, the old "thumbnail.pgm"), everything is flushed, the directory exchanged, the old copy
  // checked again as before carrying over (CheckZoneEntries: what came into it since refuses the
  // install), its parent flushed, and `record` (when given) saves what says the install is done.
  // When any of these fails the old directory is put back, but where `record` left a record that may be in place:
  // the new directory stays with it, and the error says that its record could not be confirmed.
  // Where the old directory cannot be put back, the error says what the directory holds, or that
  // it is missing and what the next start puts back. The old copy is settled only once `record`
  // succeeded (until then it is kept until the next start): what was written into the zone since
  // its entries were carried over is brought into the new directory where its name is free, and
  // the copy is removed where nothing in it would be lost, else kept beside the zone, logged, and
  // the zone's next install refused with what to do.
  Error FinishInstall(Staged& staged, const std::function<Error(const std::string& staging)>& complete,
                      const RecordStep& record);

  // Fetches the five files into `dir` through a staging directory, checked against `sums`
  // before they take its place. An existing `dir` is taken as complete, unless `replace`: then
  // it is swapped for the new files once they verified, and kept as it was otherwise; in a zone's
  // directory the image and layout file are made anew from the new files. Failures are logged
  // here.
  Error DownloadMapFiles(const MapKeys& keys, const std::string& dir, const std::string& zone_id,
                         const std::string& zone_info_id, const MapSums& sums, bool replace = false);

  // Makes `dst` hold "map.pbstream", "usemap.pgm" and "map.yaml" of `src` together with its
  // other files: staged beside it, checked against `sums`, and put in its place as one
  // directory, with the image and layout file made anew when it is a zone's. Nothing is copied
  // when both name the same directory; on failure `dst` is as it was (absent when it was).
  Error CopyFilesFromSourceTransactionality(const std::string& src, const std::string& dst, const MapSums& sums);

  // At start-up, before any switch: gives each map directory that an ended install left missing
  // its old files back; then removes the staging and aside directories beside it (beside a
  // directory in place, either may be its old copy: removed only where nothing in it would be
  // lost, see WhyOldCopyKept, else kept at the aside name), the download markers that no
  // running download owns, and the temporary files of ended saves. Only names the store makes
  // are touched: those beside zone directories and beside the source directories records name,
  // in record directories and directly in zone directories; other hidden names are left as they
  // are, with a warning. No link is followed below the map directory.
  void Recover();

  // The unedited image of the zone ("usemap.pgm", else "map.pgm") as bytes.
  Result<std::string> GetMapPGM(const std::string& zone_id) const;

  // Paints the erase layouts into the zone's "map.pgm" (flipping the layouts' Y in place). With
  // `staging`, the zone's new directory built aside is read and written instead; without, the
  // zone's directory is installed anew with the one new file.
  Error SaveEditLatoutPGM(const std::string& zone_id, std::vector<Layout>& layouts, const std::string& staging = "");
  // Writes the zone's "editlayout.yaml" (into `staging`, when given).
  Error SaveEditLatoutYaml(const std::string& zone_id, const std::vector<Layout>& layouts,
                           const std::string& staging = "");
  // Both of the above into a zone's staging directory, their failures logged: a painting that
  // is refused or layouts without a usable id leave their file unpainted or unwritten, but a
  // file that cannot be written there fails, so that the directory is not put in place.
  Error SaveEditLayouts(const std::string& zone_id, std::vector<Layout>& layouts, const std::string& staging);

 private:
  class Downloading;

  // The two saves; a file that could not be written is also put in `write_failure`, when given.
  Error PaintPGM(const std::string& zone_id, std::vector<Layout>& layouts, const std::string& staging,
                 Error* write_failure);
  Error WriteLayoutYaml(const std::string& zone_id, const std::vector<Layout>& layouts, const std::string& staging,
                        Error* write_failure);
  // Saves one file of the zone's directory, or writes it into `staging` when given; the path it
  // has in the zone's directory.
  Result<std::string> SaveZoneFile(const std::string& zone_id, const std::string& staging, const std::string& name,
                                   const std::string& bytes);
  Error Fetch(const MapKeys& keys, const std::string& staging, const std::string& shown_dir);
  // The steps below run under a claim of the directories they write.
  // Gives `dir` back the old files an ended install put aside when it is missing. Where they
  // cannot be put back, the error says so and what to do: nothing may then be installed at
  // `dir`, and they are never taken for a leftover (see RemoveLeftovers).
  Error RecoverDir(const std::string& dir);
  // What refuses an install at `dir` before anything is fetched or staged for it: a directory
  // of an overlay's lower layer that an install could not replace (while that same directory is
  // in place), or mounts that cannot be told apart.
  Error Refused(const std::string& dir);
  // Remembers `dir` when `err` says that it lies in an overlay's read-only lower layer.
  void RememberReadOnly(const std::string& dir, const Error& err);
  bool IsZoneName(const std::string& name) const;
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
  // Puts the old directory at `old_at` (none: `dir` is new) back after `failure`; the error to
  // answer.
  Error PutBack(Staged& staged, const std::string& old_at, const Error& failure);
  // What makes the image and layout file of `dir` from its new map files: painted with the
  // stored edit layouts where it is a zone's directory, nothing elsewhere.
  std::function<Error(const std::string&)> CompletionFor(const std::string& dir);
  std::vector<Layout> StoredLayouts(const std::string& zone_id) const;
  // Both leave the verified new files in `staged`, for FinishInstall.
  Error Download(const MapKeys& keys, const std::string& dir, const std::string& zone_info_id, const MapSums& sums,
                 Staged* staged);
  Error StageCopy(const std::string& src, const std::string& dst, const MapSums& sums, Staged* staged);

  const std::string root_;
  const std::string map_dir_;
  const std::string store_;
  const ObjectStore* objects_;

  Mutex mu_;
  CondVar released_;                                         // a claim ended, or a download began
  std::set<std::string> writing_ ABSL_GUARDED_BY(mu_);       // directories an install writes
  std::map<std::string, int> reading_ ABSL_GUARDED_BY(mu_);  // directories installs copy from, by count
  std::set<std::string> downloading_ ABSL_GUARDED_BY(mu_);   // directories being downloaded into
  std::multiset<std::string> markers_ ABSL_GUARDED_BY(mu_);  // download markers of running downloads
  // Zone directories an install could not replace for lying in an overlay's read-only lower
  // layer, each held open: the inode numbers an overlay gives directories last only as long.
  std::map<std::string, std::unique_ptr<Fd>> read_only_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarn::maps
