/*
 * Keeps a zone's picture and layout files in step with its edit layouts, and points map.yaml at
 * the painted picture. UpdateMapYaml works alone on a directory, and LayoutFromRecord turns a
 * stored record into the form the painter takes. The save methods go through PaintPGM and
 * WriteLayoutYaml, which both end in SaveZoneFile. A non-empty staging directory means an install
 * is already under way and files are just written there; an empty one makes SaveZoneFile claim the
 * zone and run an install of its own.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cloud/operate_edit_layout.pb.h"
#include "cloud/operate_zone.pb.h"
#include "mapstore/internal/store_claim.h"
#include "mapstore/internal/store_dirs.h"
#include "mapstore/map_store.h"
#include "paint/editlayout_yaml.h"
#include "paint/pnm.h"
#include "paint/raster.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/log.h"
#include "support/uuid.h"

namespace tarn::mapstore {

using namespace internal;

namespace {

// The length tested leaves out the newline but counts a carriage return: a line of 65,535 bytes
// passes, one of 65,536 is refused.
constexpr size_t kMaxYamlLine = 64 * 1024;

}  // namespace

// Rebuilds the file line by line in memory before anything is written, so a refused line leaves
// the old file as it was. For example, "image: usemap.pgm\r\nresolution: 0.05" becomes "image:
// map.pgm\nresolution: 0.05\n": the last line gains a newline if it had none.
Error UpdateMapYaml(const std::string& dir) {
  const std::string path = dir + "/map.yaml";
  // Hands the error back, so a failing step can print it and return it in one statement.
  auto print = [](const char* what, const Error& err) {
    std::printf("%s %s\n", what, err.message().c_str());
    std::fflush(stdout);
    return err;
  };
  auto content = ReadRegularFile(path);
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
    // Matches at the start of a line only, so an indented "image:" stays; on a match the whole
    // line goes, with any remark after the value.
    out += line.starts_with("image:") ? std::string_view("image: map.pgm") : line;
    out += '\n';
    pos = next;
  }
  // Only an empty map.yaml leaves nothing here, since each line read adds at least its newline.
  if (out.empty()) out.push_back('\n');  // as an assignment, GCC 12 warns falsely (-Wrestrict)
  // Replaced whole through a temporary file, flushed before the rename and the directory after
  // it, so neither a reader nor a power cut sees half a file.
  const std::string temp = path + ".tmp";
  {
    Error err;
    Fd fd(OpenForWrite(AT_FDCWD, temp, temp, 0644, Existing::kTruncate, &err));
    if (fd.get() < 0) return print("Error writing file:", err);
    err = WriteAll(fd.get(), out, path);
    // errno belongs to whichever call failed, as a failed fsync skips the Close. The error names
    // map.yaml, not the temporary file.
    if (err.ok() && (::fsync(fd.get()) != 0 || fd.Close() != 0)) err = PathError("write", path, errno);
    if (!err.ok()) {
      ::unlink(temp.c_str());
      return print("Error writing file:", err);
    }
  }
  if (auto err = Rename(temp, path); !err.ok()) {
    ::unlink(temp.c_str());
    return print("Error writing file:", err);
  }
  // The new file is already in place here, so this error means only that the rename may not
  // survive a power cut.
  if (auto err = SyncPath(dir); !err.ok()) return print("Error writing file:", err);
  return {};
}

// Cannot fail: a missing or malformed id is kept in id_error for later users of the layout to
// judge. Points and shapes are set only if the record has them, so an absent one keeps the default
// of paint::Layout instead of becoming a pose at 0, 0.
paint::Layout LayoutFromRecord(const manage_task_map::EditLayouts& r) {
  paint::Layout l;
  auto id = ToUUID(r.has_id() ? &r.id() : nullptr);
  if (id.ok()) {
    l.id = id->ToString();
  } else {
    l.id_error = id.error();
  }
  l.order = r.order();
  l.type = static_cast<int32_t>(r.type());
  l.desc_type = static_cast<int32_t>(r.desc_type());
  auto pose = [](const pose::Pose& p) { return paint::Pose{p.x(), p.y(), p.yaw()}; };
  auto poses = [&](const pose::Poses& ps) {
    std::vector<paint::Pose> out;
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

// The zone id is checked before it becomes part of a path. The zone's record gives the native id,
// under which a zone_info record must also be readable, though its content is not used: a zone
// lacking either record yields an error even if its image is there.
Result<std::string> MapStore::GetMapPGM(const std::string& zone_id) const {
  if (auto err = CheckPathElement(zone_id); !err.ok()) return err;
  manage_task_map::ZoneData zone;
  if (auto err = ReadZoneRecord(zone_id, &zone); !err.ok()) return err;
  auto native = ToUUID(zone.has_zonenativeid() ? &zone.zonenativeid() : nullptr);
  if (!native.ok()) return native.error();
  manage_task_map::ZoneInfo info;
  if (auto err = ReadRecord(map_dir_ + "zone_info", native->ToString(), &info); !err.ok()) return err;
  auto image = ReadRegularFile(ZoneDir(zone_id) + "/usemap.pgm");
  // Any failure to read usemap.pgm leads here, and if both fail the caller sees the error for
  // map.pgm.
  if (!image.ok()) image = ReadRegularFile(ZoneDir(zone_id) + "/map.pgm");
  return image;
}

// Returns only a failure to write a file, the first if both fail. Other errors are logged and
// dropped: with no readable image, say, the YAML is still written and the result is success.
// PaintPGM takes the layouts by mutable reference and runs first, so the YAML holds them as
// painting left them.
Error MapStore::SaveEditLayouts(const std::string& zone_id, std::vector<paint::Layout>& layouts,
                                const std::string& staging) {
  Error write_failure;
  if (auto err = PaintPGM(zone_id, layouts, staging, &write_failure); !err.ok()) {
    log::Errorf("save edit layout pgm error: %v, zone id is %s", err, zone_id);
  }
  if (auto err = WriteLayoutYaml(zone_id, layouts, staging, &write_failure); !err.ok()) {
    log::Errorf("save edit layout yaml error: %v", err);
  }
  return write_failure;
}

Error MapStore::SaveEditLatoutPGM(const std::string& zone_id, std::vector<paint::Layout>& layouts,
                                  const std::string& staging) {
  return PaintPGM(zone_id, layouts, staging, nullptr);
}

Error MapStore::SaveEditLatoutYaml(const std::string& zone_id, const std::vector<paint::Layout>& layouts,
                                   const std::string& staging) {
  return WriteLayoutYaml(zone_id, layouts, staging, nullptr);
}

// Returns every error it meets in reading the image or saving, but copies only a save error to
// write_failure, which may be null.
Error MapStore::PaintPGM(const std::string& zone_id, std::vector<paint::Layout>& layouts, const std::string& staging,
                         Error* write_failure) {
  const std::string dir = staging.empty() ? ZoneDir(zone_id) : staging;
  Result<std::string> image = Error();
  if (staging.empty()) {
    image = GetMapPGM(zone_id);
  } else {
    // The new version's image, else, where only what is made from it is new, the zone's own.
    for (const std::string& path : {staging + "/usemap.pgm", staging + "/map.pgm", ZoneDir(zone_id) + "/usemap.pgm",
                                    ZoneDir(zone_id) + "/map.pgm"}) {
      // The first readable file wins; if none is, the error kept is that of the last path tried.
      if (image = ReadRegularFile(path); image.ok()) break;
    }
  }
  if (!image.ok()) {
    log::Errorf("get map pgm err:%v, zone id is %s", image.error(), zone_id);
    return image.error();
  }
  Result<std::string> painted = Error();
  if (Error err = paint::ChangeCoordinateFromLeftBottomToUppon(*image, layouts); !err.ok()) {
    log::Errorf("change coordinate err:%v", err);
  } else if (painted = paint::FusionEditLayout(*image, layouts); !painted.ok()) {
    log::Errorf("fusion edit layout err:%v", painted.error());
  }
  if (!painted.ok()) {
    // "map.yaml" names "map.pgm": a zone installed by copy has none, so it gets the unpainted one.
    auto exists = PathExists(dir + "/map.pgm");
    auto plain = paint::DecodeGreyPnm(*image);
    // An existing map.pgm is left alone, as it is when its presence cannot be established or the
    // image cannot be decoded.
    if (!exists.ok() || *exists || !plain.ok()) return {};
    log::Infof("no map.pgm in %s, saving the unpainted image", ZoneDir(zone_id));
    painted = paint::EncodeP5(*plain);
  }
  auto path = SaveZoneFile(zone_id, staging, "map.pgm", *painted);
  if (!path.ok()) {
    if (write_failure && write_failure->ok()) *write_failure = path.error();
    return path.error();
  }
  log::Infof("save edit layout pgm in %s", *path);
  return {};
}

// A layout that cannot be encoded is returned as an error but not put in write_failure, since no
// file was touched.
Error MapStore::WriteLayoutYaml(const std::string& zone_id, const std::vector<paint::Layout>& layouts,
                                const std::string& staging, Error* write_failure) {
  auto yaml = paint::EditLayoutYaml(layouts);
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
  // Returned in both modes, so during an install the logs name the final path and not the staging
  // one.
  const std::string shown = CleanPath(root_ + "/map/" + zone_id + "/" + name);  // where it is put in place
  auto write = [&](const std::string& dir) {
    // What the fetch left at the name (the downloaded "map.pgm") goes: the file written is new.
    const std::string path = dir + "/" + name;
    // ENOENT just means there was nothing to remove; any other unlink failure skips the write.
    Error err = ::unlink(path.c_str()) != 0 && errno != ENOENT ? PathError("remove", path, errno)
                                                               : WriteNewFile(AT_FDCWD, path, path, bytes, 0666);
    if (!err.ok()) log::Error(err.message());
    return err;
  };
  if (!staging.empty()) {
    if (Error err = write(staging); !err.ok()) return err;
    return shown;
  }
  // Alone, the file still goes in as an install of its own: whole, with the previous one kept
  // until it is in place.
  if (auto err = CheckPathElement(zone_id); !err.ok()) return err;
  const std::string dir = store_dir() + "/" + zone_id;
  // Lives until the function returns, so it covers Prepare, the directory check and the install.
  Claim claim(this, {dir});
  if (!claim.ok()) return Busy(zone_id);
  if (Error err = Prepare(dir); !err.ok()) return err;
  if (!IsRealDirectory(dir)) return Errorf("zone directory %s is not a directory: %s not saved", dir, name);
  Staged staged;
  staged.dir_ = dir;
  staged.version_ = "saved " + name;
  staged.made_ = {name};
  if (Error err = FinishInstall(staged, write, nullptr); !err.ok()) return err;
  return shown;
}

}  // namespace tarn::mapstore
