#include "proxy/map_switch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/format.h"
#include "support/grpc_status.h"
#include "support/log.h"

namespace tarn::proxy {
namespace {

using manage_task_map::ZoneData;
using manage_task_map::ZoneInfo;

// One unary call; `code` receives the status code.
template <class Resp, class Call>
Result<Resp> Invoke(const Context& ctx, Call&& call, grpc::StatusCode* code = nullptr) {
  CallContext cc(ctx);
  Resp resp;
  const grpc::Status status = call(cc.get(), &resp);
  if (code) *code = status.error_code();
  if (!status.ok()) return ErrorFromStatus(status);
  return resp;
}

template <class Req>
Req ById(const UUID& id) {
  Req req;
  *req.mutable_id() = FromUUID(id);
  return req;
}

// An answer must hold the record asked for: an empty one would be stored under the nil id.
template <class Resp>
Result<Resp> WithRecord(Result<Resp> resp, const char* what) {
  if (resp.ok() && !resp->has_result()) return Errorf("%s: answer holds no record", what);
  return resp;
}

// Runs every task, at most `workers` at a time; the first failure in time is returned, and a
// failure does not stop the others.
Error RunAll(const std::vector<std::function<Error()>>& tasks, int workers) {
  std::atomic<size_t> next{0};
  Mutex mu;
  Error first;
  std::vector<std::thread> threads;
  const size_t n = std::min(tasks.size(), static_cast<size_t>(workers));
  for (size_t w = 0; w < n; ++w) {
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < tasks.size();) {
        Error err = tasks[i]();
        MutexLock lock(&mu);
        if (!err.ok() && first.ok()) first = err;
      }
    });
  }
  for (auto& t : threads) t.join();
  return first;
}

// A zone record is whole where it parses, is the zone's (see CheckNamesZone) and
// names its zone info: the ROS bridge and the painting look the zone up by its ZoneNativeId. An
// empty file parses, and names none.
Error ReadZoneRecord(const mapstore::MapStore& store, const std::string& zone_id, ZoneData* data) {
  if (Error err = store.ReadZoneRecord(zone_id, data); !err.ok()) return err;
  auto native = ToUUID(data->has_zonenativeid() ? &data->zonenativeid() : nullptr);
  return native.ok() ? Error() : Errorf("its ZoneNativeId: %v", native.error());
}

// Whether a record stands at `name` in the record folder `dir`: a regular file, the folder's last
// name not followed. A link there is no record, and is replaced by the record saved.
bool Stored(const std::string& dir, const std::string& name) {
  struct stat st;
  auto present = StatRecord(dir, name, &st);
  return present.ok() && *present && S_ISREG(st.st_mode);
}

// Saves `record` as `name` in the store's record folder `folder`. Where the save meets what the
// check before the install refuses (a folder made at its name since, a mount, a flag), the answer
// says what to do, as the check does.
Error SaveRecord(const mapstore::MapStore& store, const char* folder, const std::string& name,
                 const google::protobuf::MessageLite& record) {
  Error err = SaveAsPb(store.map_dir() + folder, name, record);
  if (err.ok()) return err;
  Error held = store.CheckRecordSave(folder, name);
  return held.ok() ? err : held;
}

// Refuses the install, before anything is fetched for it, where a record it saves could not take
// its name (see MapStore::CheckRecordSave): the zone info's, always saved, and where no record
// stands yet, the verification record and the points of interest, segments and edit layouts the
// zone names (an id that does not convert fails its own read). A verification record saved anew
// over a stored one that lacks its sums is answered by SaveRecord.
Error CheckRecordSaves(const mapstore::MapStore& store, const ZoneData& zone, const std::string& info_id) {
  if (Error err = store.CheckRecordSave("zone_info", info_id); !err.ok()) return err;
  std::vector<std::pair<const char*, std::string>> unless_stored = {{"zone_verification", info_id}};
  const std::pair<const char*, const utils::UUIDs*> named[] = {
      {"poi", &zone.poiids()}, {"seg", &zone.segids()}, {"edit", &zone.editlayoutids()}};
  for (const auto& [folder, ids] : named) {
    for (const auto& id : ids->uuids()) {
      if (auto uuid = ToUUID(&id); uuid.ok()) unless_stored.emplace_back(folder, uuid->ToString());
    }
  }
  for (const auto& [folder, name] : unless_stored) {
    if (Stored(store.map_dir() + folder, name)) continue;
    if (Error err = store.CheckRecordSave(folder, name); !err.ok()) return err;
  }
  return {};
}

// Logs `err` with `format` and returns it.
template <class... A>
Error Logged(const char* format, const Error& err, const A&... more) {
  log::Errorf(format, err, more...);
  return err;
}

}  // namespace

bool MapSwitch::LockZone(const Context& ctx, const std::string& zone) {
  auto wake = ctx.OnDone([this] {
    MutexLock lock(&mu_);
    zone_freed_.SignalAll();
  });
  MutexLock lock(&mu_);
  while (busy_zones_.count(zone) > 0 && !ctx.Done()) zone_freed_.Wait(&mu_);
  if (busy_zones_.count(zone) > 0) return false;
  busy_zones_.insert(zone);
  return true;
}

void MapSwitch::UnlockZone(const std::string& zone) {
  MutexLock lock(&mu_);
  busy_zones_.erase(zone);
  zone_freed_.SignalAll();
}

Result<tarnwick::SetCurMapResp> MapSwitch::SetCurMap(const Context& ctx, const tarnwick::SetCurMapReq& req) {
  log::Infof("SetCurMap: %v", req.ShortDebugString());
  if (!req.has_mapinfo()) {
    log::Error("MapInfo is nil");
    return Error("MapInfo is nil");
  }
  const std::string& zone_id = req.mapinfo().map_id_str();
  auto zone = UUID::Parse(zone_id);
  if (!zone.ok()) {
    log::Error("uuid parse error: " + zone.error().message());
    return zone.error();
  }
  // The id names files of the store as received ("urn:uuid:" and braces included).
  if (auto err = CheckPathElement(zone_id); !err.ok()) return Logged("%v", err);

  if (!LockZone(ctx, zone->ToString())) return ctx.Err();
  struct Unlock {
    MapSwitch* self;
    std::string zone;
    ~Unlock() { self->UnlockZone(zone); }
  } unlock{this, zone->ToString()};

  // A zone record stands for the zone's whole set of map files: without one, without those files,
  // or beside an install that did not end and was not finished forward, the zone is installed
  // (again). The record is looked at after that install's recovery, which may remove it; a link
  // at its name or at its folder is no record, and a damaged one is replaced by the install's.
  const std::string zone_dir = store_->map_dir() + "zone", zone_file = zone_dir + "/" + zone_id;
  const bool whole = store_->HoldsMapFiles(zone_id);
  ZoneData data;
  bool recorded = whole && Stored(zone_dir, zone_id);
  if (recorded) {
    if (Error damaged = ReadZoneRecord(*store_, zone_id, &data); !damaged.ok()) {
      log::Errorf("zone record %s is damaged (%v): installing the zone anew", zone_file, damaged);
      recorded = false;
    }
  }
  if (!recorded) {
    if (auto err = Install(zone_id, *zone); !err.ok()) return err;
    if (auto err = ReadRecord(zone_dir, zone_id, &data); !err.ok()) return Logged("%v", err);
  }
  // A record store answers a zone without compartments with the nil controller id, not without
  // the field: reading that controller could only fail the switch.
  const auto controller = ToUUID(&data.compartmentcontrollerid());
  if (data.has_compartmentcontrollerid() && !(controller.ok() && controller->IsNil())) {
    if (auto err = Compartments(ctx, data); !err.ok()) return err;
  }
  log::Info("call center to set cur map");
  if (!use_mock_) {
    data_center::MapInfo map = req.mapinfo();
    if (auto err = robot_->SetRobotCurMap(Bounded(), map); !err.ok()) return Logged("%v", err);
  }
  log::Info("set cur map success");
  return tarnwick::SetCurMapResp();
}

Error MapSwitch::Install(const std::string& zone_id, const UUID& zone) {
  // Nothing is fetched for an install that could only be refused, or lose the user's files.
  if (Error err = store_->CheckInstall(zone_id); !err.ok()) return Logged("%v", err);
  auto clients = clients_->GetZoneServerClient(Bounded());
  if (!clients.ok()) return Logged("read zone data error: %v", clients.error());
  auto stub = *clients;
  auto data = Invoke<manage_task_map::ReadZoneDataByIdResp>(Bounded(), [&](auto* cc, auto* resp) {
    return stub->ReadZoneDataById(cc, ById<manage_task_map::ReadZoneDataByIdReq>(zone), resp);
  });
  data = WithRecord(std::move(data), "read zone data");
  if (!data.ok()) {
    log::Error("read zone data error: " + data.error().message());
    return data.error();
  }
  const ZoneData& zd = data->result();
  // Saved as the zone's record, it must name this zone, or none: any other is damaged.
  if (Error err = CheckNamesZone(zd.has_id() ? &zd.id() : nullptr, zone_id, "read zone data: the answer"); !err.ok()) {
    log::Error("read zone data error: " + err.message());
    return err;
  }
  auto native = ToUUID(zd.has_zonenativeid() ? &zd.zonenativeid() : nullptr);
  if (!native.ok()) return Logged("read zone info error: %v", native.error());
  auto info = Invoke<manage_task_map::ReadZoneInfoByIdResp>(Bounded(), [&](auto* cc, auto* resp) {
    return stub->ReadZoneInfoById(cc, ById<manage_task_map::ReadZoneInfoByIdReq>(*native), resp);
  });
  info = WithRecord(std::move(info), "read zone info");
  if (!info.ok()) return Logged("read zone info error: %v", info.error());
  const ZoneInfo& zi = info->result();
  // Stored under its own id, even one that differs from the zone's ZoneNativeId; without a
  // usable id it would be stored under the nil id, which every such zone would share.
  auto info_id = ToUUID(zi.has_id() ? &zi.id() : nullptr);
  if (!info_id.ok()) return Logged("save zone info error: %v", info_id.error());
  if (Error err = CheckRecordSaves(*store_, zd, info_id->ToString()); !err.ok()) return Logged("%v", err);
  if (auto err = SaveRecord(*store_, "zone_info", info_id->ToString(), zi); !err.ok()) {
    return Logged("save zone info error: %v", err);
  }

  // The zone's new files, staged by the map-file worker and put in place below; dropped on
  // failure, and the zone keeps its files.
  mapstore::MapStore::Staged staged;
  std::vector<std::function<Error()>> tasks;
  tasks.push_back([&] { return MapFiles(zone_id, *native, info_id->ToString(), zi, &staged); });
  // Points of interest and segments are fetched only when not stored yet.
  auto record_task = [&](const utils::UUID& id, const char* dir, const char* name, auto read) {
    return [&, id, dir, name, read]() -> Error {
      auto uuid = ToUUID(&id);
      if (!uuid.ok()) return Logged(Sprintf("get %s uuid error: %%v", name).c_str(), uuid.error());
      if (Stored(store_->map_dir() + dir, uuid->ToString())) return Error();
      return read(*uuid);
    };
  };
  if (zd.has_poiids()) {
    for (const auto& id : zd.poiids().uuids()) {
      tasks.push_back(record_task(id, "poi", "poi", [&](const UUID& uuid) -> Error {
        auto c = clients_->GetPoiClient(Bounded());
        if (!c.ok()) return Logged("read poi error: %v", c.error());
        auto r = Invoke<manage_task_map::ReadPoiResp>(Bounded(), [&](auto* cc, auto* resp) {
          return (*c)->ReadPoi(cc, ById<manage_task_map::ReadPoiReq>(uuid), resp);
        });
        r = WithRecord(std::move(r), "read poi");
        if (!r.ok()) return Logged("read poi error: %v", r.error());
        if (auto err = SaveRecord(*store_, "poi", uuid.ToString(), r->result()); !err.ok()) {
          return Logged("save poi error: %v", err);
        }
        return Error();
      }));
    }
  }
  if (zd.has_segids()) {
    for (const auto& id : zd.segids().uuids()) {
      tasks.push_back(record_task(id, "seg", "seg", [&](const UUID& uuid) -> Error {
        auto c = clients_->GetSegClient(Bounded());
        if (!c.ok()) return Logged("read seg error: %v", c.error());
        auto r = Invoke<manage_task_map::ReadSegResp>(Bounded(), [&](auto* cc, auto* resp) {
          return (*c)->ReadSeg(cc, ById<manage_task_map::ReadSegReq>(uuid), resp);
        });
        r = WithRecord(std::move(r), "read seg");
        if (!r.ok()) return Logged("read seg error: %v", r.error());
        if (auto err = SaveRecord(*store_, "seg", uuid.ToString(), r->result()); !err.ok()) {
          return Logged("save seg error: %v", err);
        }
        return Error();
      }));
    }
  }
  // Edit layouts are always read; they are painted in the zone's order of ids.
  const int layout_count = zd.has_editlayoutids() ? zd.editlayoutids().uuids_size() : 0;
  std::vector<std::optional<manage_task_map::EditLayouts>> layouts(static_cast<size_t>(layout_count));
  for (int i = 0; i < layout_count; ++i) {
    tasks.push_back([&, i]() -> Error {
      const utils::UUID& id = zd.editlayoutids().uuids(i);
      auto c = clients_->GetEditLayoutClient(Bounded());
      if (!c.ok()) return Logged("read editlayout error: %v", c.error());
      auto r = Invoke<manage_task_map::ReadEditLayoutResp>(Bounded(), [&](auto* cc, auto* resp) {
        manage_task_map::ReadEditLayoutReq req;
        *req.mutable_id() = id;
        return (*c)->ReadEditLayout(cc, req, resp);
      });
      r = WithRecord(std::move(r), "read editlayout");
      if (!r.ok()) return Logged("read editlayout error: %v", r.error());
      layouts[static_cast<size_t>(i)] = r->result();
      // Stored under the id asked for: a record answered without its id is still the layout.
      auto uuid = ToUUID(&id);
      if (!uuid.ok()) return Logged("get edit layout uuid error: %v", uuid.error());
      if (Stored(store_->map_dir() + "edit", uuid->ToString())) return Error();
      if (auto err = SaveRecord(*store_, "edit", uuid->ToString(), r->result()); !err.ok()) {
        return Logged("save edit layout error: %v", err);
      }
      return Error();
    });
  }
  if (auto err = RunAll(tasks, kSwitchWorkers); !err.ok()) return err;

  // The painted image and layout file are staged with the map's files before any is put in
  // place, and the zone record is saved once they are: a zone with a record has its whole map.
  std::vector<paint::Layout> shapes;
  for (const auto& l : layouts) shapes.push_back(mapstore::LayoutFromRecord(*l));
  auto complete = [&](const std::string& staging) { return store_->SaveEditLayouts(zone_id, shapes, staging); };
  auto record = [&](bool* left) -> Error {
    Error err = SaveRecord(*store_, "zone", zone_id, zd);
    if (err.ok()) return err;
    // No record stays for files that are not in place: one that cannot be removed keeps the
    // new files in place. So does a removal not flushed: a power cut could undo it.
    bool removed = false;
    if (Error removal = store_->RemoveZoneRecord(zone_id, &removed); !removal.ok()) {
      *left = true;
      err = Errorf("%v; the zone record could not be removed (%v)", err, removal);
    }
    return Logged("save zone error: %v", err);
  };
  return store_->FinishInstall(staged, complete, record);
}

Error MapSwitch::MapFiles(const std::string& zone_id, const UUID& native, const std::string& name, const ZoneInfo& info,
                          mapstore::MapStore::Staged* staged) {
  const std::string dir = store_->map_dir() + "zone_verification";
  manage_task_map::ZoneVerification ver;
  Error read = ReadRecord(dir, name, &ver);
  if (!read.ok() || ver.usemap_pgm_md5().empty() || ver.map_pbstream_md5().empty()) {
    if (!read.ok()) ver.Clear();
    auto c = clients_->GetZoneServerClient(Bounded());
    if (!c.ok()) return Logged("get zone verification error: %v", c.error());
    grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
    auto r = Invoke<manage_task_map::ReadZoneVerificationByIdResp>(
        Bounded(),
        [&](auto* cc, auto* resp) {
          return (*c)->ReadZoneVerificationById(cc, ById<manage_task_map::ReadZoneVerificationByIdReq>(native), resp);
        },
        &code);
    if (r.ok() && r->has_result()) {
      ver = r->result();
    } else {
      // Installed without sums only when the cloud has none; an outage fails the switch.
      if (!r.ok()) log::Errorf("get zone verification error: %v", r.error());
      if (!r.ok() && code != grpc::StatusCode::NOT_FOUND) return r.error();
      ver.set_source_zone_file_path(store_->ZoneDir(zone_id));
    }
    if (auto err = SaveRecord(*store_, "zone_verification", name, ver); !err.ok()) {
      return Logged("save zone verification error: %v", err);
    }
  }
  const mapstore::MapKeys keys{info.inuseaddr(), info.originaladdr(), info.thumbnail(), info.pbstreamaddr(),
                               info.mapyamladdr()};
  return store_->InstallZoneFiles(zone_id, name, keys, {ver.usemap_pgm_md5(), ver.map_pbstream_md5()},
                                  ver.source_zone_file_path(), *staged);
}

Error MapSwitch::Compartments(const Context& ctx, const ZoneData& zone) {
  auto c = clients_->GetZoneServerClient(Bounded());
  if (!c.ok()) return Logged("get compartment data controller failed : %v", c.error());
  auto controller =
      Invoke<manage_task_map::ReadCompartmentDataControllerByIdResp>(Bounded(), [&](auto* cc, auto* resp) {
        manage_task_map::ReadCompartmentDataControllerByIdReq req;
        *req.mutable_id() = zone.compartmentcontrollerid();
        return (*c)->ReadCompartmentDataControllerById(cc, req, resp);
      });
  if (!controller.ok()) return Logged("get compartment data controller failed : %v", controller.error());
  const auto& ctl = controller->result();
  if (!ctl.has_compartmentmapids()) return {};
  auto comp = clients_->GetCompartmentServerClient(Bounded());
  if (!comp.ok()) return Logged("%v", comp.error());
  auto transmission = clients_->GetMapTransmissionClient();
  if (!transmission.ok()) return Logged("%v", transmission.error());
  const std::string map_dir = store_->map_dir();
  for (const auto& id : ctl.compartmentmapids().uuids()) {
    if (id.uuid().size() != 16) {
      log::Error("convert compartment uuid to string failed");
      return Error("convert compartment uuid to string failed");
    }
    const std::string id_text = ToUUID(&id)->ToString();
    auto known = PathExists(map_dir + "compartment/" + id_text);
    auto data = Invoke<manage_task_map::ReadCompartmentDataByIdResp>(Bounded(), [&](auto* cc, auto* resp) {
      manage_task_map::ReadCompartmentDataByIdReq req;
      *req.mutable_id() = id;
      return (*comp)->ReadCompartmentDataById(cc, req, resp);
    });
    if (!data.ok()) {
      log::Error("read compartment data error: ", " " + data.error().message());
      return data.error();
    }
    const auto& cd = data->result();
    if (cd.softdelete() || cd.ensuredelete()) continue;
    switch (cd.pipelinestatus()) {
      case manage_task_map::MAP_PIPELINE_NOT_START:
      case manage_task_map::MAP_PIPELINE_IN_PROGRESS:
      case manage_task_map::MAP_PIPELINE_WAIT_DATA_UPLOAD:
        log::Warnln("compartment pipeline status not ready");
        continue;
      case manage_task_map::MAP_PIPELINE_EXECUTE_TIMEOUT:
      case manage_task_map::MAP_PIPELINE_EXECUTE_FAILED:
      case manage_task_map::MAP_PIPELINE_DATA_UPLOAD_TIMEOUT:
      case manage_task_map::MAP_PIPELINE_MANUAL_CHECK_FAILED:
        log::Warnln("compartment pipeline has error");
        continue;
      default:
        break;
    }
    auto already = [](const Error& err) { return err.message().ends_with("desc = download task already exists"); };
    if (!known.ok() || !*known) {
      map_transmission::CreateDownloadTaskReq req;
      *req.mutable_map_id() = id;
      req.set_trans_type(map_transmission::COMPARTMENT_MAP);
      req.set_download_key(cd.compartmentpkgkey());
      req.set_md5(cd.compartmentpkgmd5());
      auto r = Invoke<map_transmission::CreateDownloadTaskResp>(
          ctx, [&](auto* cc, auto* resp) { return (*transmission)->CreateDownloadTask(cc, req, resp); });
      if (!r.ok() && !already(r.error())) {
        log::Error("create map transmission download task failed");
        return r.error();
      }
    }
    if (!cd.has_track_id() || cd.track_id().uuid().size() != 16) {
      log::Error("convert track uuid to string failed");
      return Error("convert track uuid to string failed");
    }
    auto track_known = PathExists(map_dir + "track/" + ToUUID(&cd.track_id())->ToString());
    if (track_known.ok() && *track_known) continue;
    auto track = Invoke<manage_task_map::ReadTrackDataByIdResp>(Bounded(), [&](auto* cc, auto* resp) {
      manage_task_map::ReadTrackDataByIdReq req;
      *req.mutable_id() = cd.track_id();
      return (*comp)->ReadTrackDataById(cc, req, resp);
    });
    if (!track.ok()) return Logged("read track data by id failed : %v", track.error());
    map_transmission::CreateTrackDownloadTaskReq treq;
    *treq.mutable_track_id() = cd.track_id();
    treq.set_download_key(track->result().trackfileaddr());
    treq.set_md5(track->result().trackfilemd5());
    *treq.mutable_compartment_map_id() = id;
    auto r = Invoke<map_transmission::CreateTrackDownloadTaskResp>(
        Bounded(), [&](auto* cc, auto* resp) { return (*transmission)->CreateTrackDownloadTask(cc, treq, resp); });
    if (!r.ok() && !already(r.error()))
      return Logged("create map transmission download track task failed : %v", r.error());
  }
  return {};
}

}  // namespace tarn::proxy
