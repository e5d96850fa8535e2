// The map switch: the zone's map installed on first use, then the robot told to use it.

#include "proxy/internal/handler.h"

namespace tarn::proxy {

Result<tarnwick::SetCurMapResp> RobotProxy::SetCurMap(const Context& ctx, const tarnwick::SetCurMapReq& req) {
  return deps_.map_switch->SetCurMap(ctx, req);
}

}  // namespace tarn::proxy
