// Handlers of compartment mapping: a compartment mapped step by step on a chassis map.

#include "proxy/internal/handler.h"

namespace tarn::proxy {

using namespace ros::commands;

Result<tarnwick::StartCompartmentMappingResp> RobotProxy::StartCompartmentMapping(
    const Context& ctx, const tarnwick::StartCompartmentMappingReq& req) {
  wc_clean_task::CompartmentMappingStartInfo info;
  // Each id is copied only when the request has it, so the robot can tell an absent id from an
  // empty one.
  if (req.has_compartment_id()) *info.mutable_compartment_uuid() = req.compartment_id();
  if (req.has_chassis_id()) *info.mutable_chassis_map_uuid() = req.chassis_id();
  return Command<tarnwick::StartCompartmentMappingResp>(ctx, kStartCompartmentMapping, &info);
}

Result<tarnwick::CompleteCompartmentMappingResp> RobotProxy::CompleteCompartmentMapping(
    const Context& ctx, const tarnwick::CompleteCompartmentMappingReq& req) {
  // The wait runs under the caller's context and comes before the work is handed to RunToEnd: if
  // it fails, neither the robot nor the cloud is asked to complete anything.
  if (Error err = deps_.center->WaitReady(ctx); !err.ok()) return Failed(err);
  // The request is captured by value, so the work does not depend on the caller's copy, and it
  // runs under the context it is given, not the caller's.
  return RunToEnd<tarnwick::CompleteCompartmentMappingResp>(
      ctx, [this, req](const Context& own) { return FinishCompartmentMapping(own, req); });
}

Result<tarnwick::CompleteCompartmentMappingResp> RobotProxy::FinishCompartmentMapping(
    const Context& ctx, const tarnwick::CompleteCompartmentMappingReq& req) {
  // The robot completes the mapping first and the cloud is told afterwards. If the robot fails,
  // the cloud hears nothing; if the cloud call fails, the caller gets an error although the robot
  // has already completed its part.
  auto done = deps_.center->Query<wc_clean_task::CompleteCompartmentMapResp>(ctx, kCompleteCompartmentMapping);
  if (!done.ok()) return Failed(done.error());
  // Points into the robot's reply, so `done` must stay alive and unmoved until the cloud call
  // returns. Null stands for a reply without a compartment id.
  const utils::UUID* compartment = (*done)->has_compartment_uuid() ? &(*done)->compartment_uuid() : nullptr;
  if (Error err = deps_.cloud->CompartmentMapped(ctx, req, compartment); !err.ok()) return Failed(err);
  return tarnwick::CompleteCompartmentMappingResp();
}

Result<tarnwick::CancelCompartmentMappingResp> RobotProxy::CancelCompartmentMapping(
    const Context& ctx, const tarnwick::CancelCompartmentMappingReq&) {
  return Command<tarnwick::CancelCompartmentMappingResp>(ctx, kCancelCompartmentMapping);
}

Result<tarnwick::TrigNextCompartmentMappingResp> RobotProxy::TrigNextCompartmentMapping(
    const Context& ctx, const tarnwick::TrigNextCompartmentMappingReq& req) {
  wc_clean_task::CompartmentMappingNextInfo next;
  next.set_next(req.next_e());
  return Command<tarnwick::TrigNextCompartmentMappingResp>(ctx, kTrigNextCompartmentMapping, &next);
}

Result<tarnwick::CompartmentMappingIsCompleteResp> RobotProxy::CompartmentMappingisCompelete(
    const Context& ctx, const tarnwick::CompartmentMappingIsCompleteReq& req) {
  wc_clean_task::CompartmentMappingNextInfo next;
  next.set_next(req.next_e());
  auto complete = deps_.center->QueryCompartmentMappingStatus(ctx, next);
  // A failed query is returned as an error, never as is_complete = false, so a caller can tell
  // "not yet" from "not known".
  if (!complete.ok()) return Failed(complete.error());
  tarnwick::CompartmentMappingIsCompleteResp resp;
  resp.set_is_complete(*complete);
  return resp;
}

}  // namespace tarn::proxy
