// Handlers of the robot's map processing.

#include <chrono>

#include "proxy/internal/handler.h"

namespace tarn::proxy {

Result<tarnwick::GetBuildMapResp> RobotProxy::GetBuildMap(const Context& ctx, const tarnwick::GetBuildMapReq&) {
  // The timing lines are the handler's and the command table's both.
  log::Infof("[GetBuildMap]");
  // A steady clock, so that setting the system time during the call cannot distort the measured
  // cost.
  const auto start = std::chrono::steady_clock::now();
  auto map = deps_.center->GetBuildMap(ctx);
  // Logged before the result is checked, so failed calls are timed too.
  log::Debugf("[GetBuildMap] time cost %d",
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (!map.ok()) return map.error().Reworded("get build map fail,err is " + map.error().message());
  tarnwick::GetBuildMapResp resp;
  *resp.mutable_map() = std::move(*map);
  return resp;
}

Result<tarnwick::OptimizeMapResp> RobotProxy::OptimizeMap(const Context& ctx, const tarnwick::OptimizeMapReq& req) {
  // Only the map's id is passed on. An error is logged here and returned with its text unchanged,
  // unlike in GetBuildMap, which puts a prefix before it.
  if (Error err = deps_.center->PostProcess(ctx, req.map_id()); !err.ok()) {
    log::Errorf("[OptimizeMap] err is %s", err.message());
    return err;
  }
  return tarnwick::OptimizeMapResp();
}

Result<Empty> RobotProxy::GenNarrowCorridor(const Context& ctx, const tarnwick::GenNarrowCorridorReq& req) {
  // An absent zone id goes to ToUUID as null. If the conversion fails, the handler returns here
  // and the robot is not asked.
  auto zone = ToUUID(req.has_zone_id() ? &req.zone_id() : nullptr);
  if (!zone.ok()) {
    log::Errorf("[GenNarrowCorridor] get zone id err is %s", zone.error().message());
    return zone.error();
  }
  // The robot is given the id as text, produced from the parsed UUID and not taken directly from
  // the request.
  if (Error err = deps_.center->GenNarrowCorridor(ctx, zone->ToString()); !err.ok()) {
    log::Errorf("[GenNarrowCorridor] err is %s", err.message());
    return err;
  }
  return Empty();
}

}  // namespace tarn::proxy
