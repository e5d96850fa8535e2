// Handlers of the lift configuration. Its records hold the lift system's secret: never log them.

#include "proxy/internal/handler.h"

namespace tarn::proxy {

Result<tarnwick::GetLiftConfigResp> RobotProxy::GetLiftConfig(const Context& ctx, const tarnwick::GetLiftConfigReq&) {
  auto config = deps_.center->GetLiftConfig(ctx);
  if (!config.ok()) {
    log::Errorf("[GetLiftConfig] get lift config fail,err is %s", config.error().message());
    // The caller gets the same text as the log: an error "timeout" becomes "get lift config
    // fail,err is timeout".
    return config.error().Reworded("get lift config fail,err is " + config.error().message());
  }
  tarnwick::GetLiftConfigResp resp;
  resp.set_id(config->id());
  // Copied only when present, so the reply keeps the difference between no configuration and an
  // empty one.
  if (config->has_config()) *resp.mutable_config() = config->config();
  return resp;
}

Result<tarnwick::UpdateLiftConfigResp> RobotProxy::UpdateLiftConfig(const Context& ctx,
                                                                    const tarnwick::UpdateLiftConfigReq& req) {
  // A request without a configuration is passed on as null, not as an empty record, which leaves
  // that case to the center's UpdateLiftConfig.
  if (Error err = deps_.center->UpdateLiftConfig(ctx, req.has_config() ? &req.config() : nullptr); !err.ok()) {
    log::Errorf("[UpdateLiftConfig] update lift config fail,err is %s", err.message());
    return err.Reworded("update lift config fail,err is " + err.message());
  }
  return tarnwick::UpdateLiftConfigResp();
}

}  // namespace tarn::proxy
