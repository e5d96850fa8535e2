// Handlers of the robot's map processing.

#include "proxy/internal/handler.h"

namespace tarn::proxy {

Result<tarnwick::OptimizeMapResp> RobotProxy::OptimizeMap(const Context& ctx, const tarnwick::OptimizeMapReq& req) {
  if (Error err = deps_.center->PostProcess(ctx, req.map_id()); !err.ok()) {
    log::Errorf("[OptimizeMap] err is %s", err.message());
    return err;
  }
  return tarnwick::OptimizeMapResp();
}

Result<Empty> RobotProxy::GenNarrowCorridor(const Context& ctx, const tarnwick::GenNarrowCorridorReq& req) {
  auto zone = ToUUID(req.has_zone_id() ? &req.zone_id() : nullptr);
  if (!zone.ok()) {
    log::Errorf("[GenNarrowCorridor] get zone id err is %s", zone.error().message());
    return zone.error();
  }
  if (Error err = deps_.center->GenNarrowCorridor(ctx, zone->ToString()); !err.ok()) {
    log::Errorf("[GenNarrowCorridor] err is %s", err.message());
    return err;
  }
  return Empty();
}

}  // namespace tarn::proxy
