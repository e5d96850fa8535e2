#pragma once

// What the handler files share.

#include "proxy/robot_proxy.h"
#include "support/log.h"

namespace tarn::proxy {

// Ends a handler with `err`, logged with its text alone.
inline Error Failed(const Error& err) {
  log::Errorf("%s", err.message());
  return err;
}

template <class Resp>
Result<Resp> RobotProxy::Command(const Context& ctx, const ros::Command& command,
                                 const google::protobuf::Message* payload) {
  if (Error err = deps_.center->Send(ctx, command, payload); !err.ok()) return Failed(err);
  return Resp();
}

}  // namespace tarn::proxy
