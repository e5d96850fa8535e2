/*
 * Turns robot operations into bridge requests with protobuf payloads and judges the replies in a
 * fixed order: call failure, then status, then decoding. Task-center commands share one path,
 * Query, steered by the rules in their Command row; Send is Query without a record. Data-center,
 * lift and map operations call the bridge directly and handle their own replies.
 */
#include "ros/center.h"

#include <chrono>
#include <string_view>

#include "ros/map_encoding.h"
#include "support/format.h"
#include "support/log.h"
#include "support/paths.h"

namespace tarn::ros {
namespace {

// A null payload gives an empty string and no error; callers then pass null on to the bridge, so
// the request carries no data.
Result<std::string> Serialise(const google::protobuf::Message* payload) {
  std::string bytes;
  if (payload != nullptr && !payload->SerializeToString(&bytes)) {
    return Errorf("proto: cannot marshal %s", payload->GetTypeName());
  }
  return bytes;
}

Error ParseError() { return Error("proto: cannot parse invalid wire-format data"); }

// The reply data as it came; bytes of the robot's serialised record.
std::string Bytes(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

Error MapStatus(const korvelin_mapping_ros_msgs::StatusResponse& status) {
  if (status.Code == 0) return {};
  return Error("status code is not 0,msg is " + status.Message);
}

}  // namespace

// The explicit length 2 keeps the NUL in the searched set; the bare literal would end after "/".
// An id "7" gives the resource root followed by "/map/7/usemap.pgm".
Result<std::string> MapImagePath(const std::string& map_id) {
  // Only these leave the map's own folder; "v1..2" is a name like any other.
  if (map_id.empty() || map_id == "." || map_id == ".." ||
      map_id.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return Errorf("invalid path element %q", map_id);
  }
  return std::string(kResourceRoot) + "/map/" + map_id + "/usemap.pgm";
}

Result<bool> Center::Query(const Context& ctx, const Command& command, const google::protobuf::Message* payload,
                           google::protobuf::Message* out) {
  auto bytes = Serialise(payload);
  if (!bytes.ok()) return bytes.error();
  auto reply = task_center_.DoTaskCenter(ctx, command.model, command.cmd, payload ? &*bytes : nullptr);
  if (!reply.ok()) return reply.error();
  if (reply->Status != 0) {
    return Error(command.status == StatusRule::kCenter ? "center: " + reply->Errmsg : reply->Errmsg);
  }
  // Send comes in with a null `out`: the status has been judged by now and the reply data is
  // ignored.
  if (out == nullptr) return false;
  // Must come before parsing: empty bytes are a valid protobuf message and would decode into a
  // default record, as the other two rules want.
  if (command.decode == DecodeRule::kUnlessEmpty && reply->RspData.empty()) return false;
  if (!out->ParseFromString(Bytes(reply->RspData))) {
    if (command.decode == DecodeRule::kWrapped) return Error("proto unmarshal fail,err is " + ParseError().message());
    return ParseError();
  }
  return true;
}

Error Center::Send(const Context& ctx, const Command& command, const google::protobuf::Message* payload) {
  return Query(ctx, command, payload, nullptr).error();
}

// Only the two ids of `map` are sent.
Error Center::SetRobotCurMap(const Context& ctx, const data_center::MapInfo& map) {
  task_center::SetDefaultMap payload;
  payload.set_map_id(map.map_id());
  payload.set_map_id_str(map.map_id_str());
  return Send(ctx, commands::kSetRobotCurMap, &payload);
}

// The command's row decodes by kAlways, so a successful result holds a record and `*info` can be
// dereferenced. Empty reply data reads as not complete.
Result<bool> Center::QueryCompartmentMappingStatus(const Context& ctx,
                                                   const wc_clean_task::CompartmentMappingNextInfo& next) {
  auto info = Query<wc_clean_task::CompartmentMapCompleteInfo>(ctx, commands::kQueryCompartmentMappingStatus, &next);
  if (!info.ok()) return info.error();
  const bool complete = (*info)->is_complete();
  log::Infoln("Query result : ", complete);
  return complete;
}

Result<std::optional<data_center::BaseStationInfo>> Center::GetBaseStation(const Context& ctx) {
  auto reply = bridge_.GetFromDataCenter(ctx, robot_common::CMD_QUERY_BASE_STATION, nullptr);
  if (!reply.ok()) return reply.error();
  // Tested before the general status check, which would otherwise report a robot without a base
  // station as a failure.
  if (reply->Status == robot_common::UNDEFINED_BASESTATION) return std::optional<data_center::BaseStationInfo>();
  if (reply->Status != 0) return Error("center: " + reply->Errmsg);
  // Empty data also means no station; parsing it would give an all-zero one.
  if (reply->RspData.empty()) return std::optional<data_center::BaseStationInfo>();
  data_center::BaseStationInfo info;
  if (!info.ParseFromString(Bytes(reply->RspData))) return ParseError();
  return std::optional(std::move(info));
}

Error Center::SetBaseStation(const Context& ctx, const data_center::BaseStationInfo& info) {
  auto bytes = Serialise(&info);
  if (!bytes.ok()) return bytes.error();
  auto reply = bridge_.GetFromDataCenter(ctx, robot_common::CMD_ISSUE_BASE_STATION, &*bytes);
  if (!reply.ok()) return reply.error();
  if (reply->Status != 0) return Error("center: " + reply->Errmsg);
  return {};
}

Result<lift_system::GetLiftSystemIdResp> Center::GetLiftConfig(const Context& ctx) {
  auto reply = bridge_.LiftControl(ctx, lift_system::CMD_GET_LIFT_SYSTEM_ID, nullptr);
  if (!reply.ok()) return reply.error();
  // Only the status: the data may hold the lift system's secret.
  if (reply->Status != 0) return Errorf("lift control status %d", reply->Status);
  lift_system::GetLiftSystemIdResp out;
  if (!out.ParseFromString(reply->RespData)) return ParseError();
  return out;
}

// A null `config` sends the update command without data.
Error Center::UpdateLiftConfig(const Context& ctx, const lift_system::LiftSystemConfig* config) {
  auto bytes = Serialise(config);
  if (!bytes.ok()) return bytes.error();
  auto reply = bridge_.LiftControl(ctx, lift_system::CMD_UPDATE_LIFT_SYSTEM_CONFIG, config ? &*bytes : nullptr);
  if (!reply.ok()) return reply.error();
  if (reply->Status != 0) return Errorf("lift control status %d", reply->Status);
  return {};
}

Result<tarnwick::MapPGM> Center::GetBuildMap(const Context& ctx) {
  log::Infof("[GetBuildMap]");
  const auto start = std::chrono::steady_clock::now();
  // Logs from its destructor, so each return path is timed, a failed call as well. The returned
  // value is built before locals are destroyed, so the grid conversion is counted too.
  struct TimeCost {
    std::chrono::steady_clock::time_point start;
    ~TimeCost() {
      log::Debugf(
          "[GetBuildMap] time cost %d",
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }
  } cost{start};
  auto reply = bridge_.GetMap(ctx);
  if (!reply.ok()) return reply.error().Reworded("ros fail,err is " + reply.error().message());
  return GridToMapPGM(reply->Map);
}

// The id is checked before the robot is asked. After that two failures are told apart: the call's
// own error, and a non-zero status in a reply that arrived, worded by MapStatus.
Error Center::PostProcess(const Context& ctx, const std::string& map_id) {
  auto path = MapImagePath(map_id);
  if (!path.ok()) return path.error();
  auto reply = bridge_.PostProcess(ctx, *path);
  if (!reply.ok()) return reply.error();
  return MapStatus(reply->Status);
}

// Takes the same steps as PostProcess on the same image path, through the other service.
Error Center::GenNarrowCorridor(const Context& ctx, const std::string& map_id) {
  auto path = MapImagePath(map_id);
  if (!path.ok()) return path.error();
  auto reply = bridge_.GenNarrowCorridor(ctx, *path);
  if (!reply.ok()) return reply.error();
  return MapStatus(reply->Status);
}

}  // namespace tarn::ros
