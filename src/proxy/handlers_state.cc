// Handlers of the robot's state, its poses and the elevator.

#include "proxy/internal/handler.h"

namespace tarn::proxy {

using namespace ros::commands;

Result<tarnwick::CurMapResp> RobotProxy::GetCurMap(const Context& ctx, const tarnwick::CurMapReq&) {
  tarnwick::CurMapResp resp;
  // Both conditions are needed: in mock mode with no map id configured, the real robot is still
  // asked.
  if (Mock() && !deps_.ros.MockMapID.empty()) {
    // The mocked reply carries only the id string; the other fields of the map info keep their
    // defaults.
    resp.mutable_mapinfo()->set_map_id_str(deps_.ros.MockMapID);
    return resp;
  }
  auto map = deps_.center->Query<data_center::MapInfo>(ctx, kGetRobotCurMap);
  if (!map.ok()) return Failed(map.error());
  *resp.mutable_mapinfo() = std::move(**map);
  return resp;
}

Result<tarnwick::FsmStatusResp> RobotProxy::GetFSMStatus(const Context& ctx, const tarnwick::FsmStatusReq&) {
  tarnwick::FsmStatusResp resp;
  if (Mock() && !deps_.ros.MockStatus.empty()) {
    // The starting value is also the fallback: parsing leaves it alone when the name is unknown. A
    // MockStatus of "FSM_WORKING" is reported as that state, while a misspelt name is reported as
    // FSM_IGNORE, without an error.
    task_center::EnumFsmStatus status = task_center::FSM_IGNORE;
    task_center::EnumFsmStatus_Parse(deps_.ros.MockStatus, &status);
    resp.mutable_fsmstatus()->set_status(status);
    return resp;
  }
  // Reached outside mock mode, and also in mock mode when no status is configured.
  auto fsm = deps_.center->Query<task_center::FsmStatus>(ctx, kGetFSMStatus);
  if (!fsm.ok()) return Failed(fsm.error());
  *resp.mutable_fsmstatus() = std::move(**fsm);
  return resp;
}

Result<tarnwick::PositionScoreResp> RobotProxy::GetPositionScore(const Context& ctx,
                                                                 const tarnwick::PositionScoreReq&) {
  // The mock settings are not consulted here, nor in GetRobotInfoLevelZero, so in mock mode these
  // answers still come from the robot and need not agree with a mocked map or status.
  auto score = deps_.center->Query<task_center::LocationScore>(ctx, kGetPositionScore);
  if (!score.ok()) return Failed(score.error());
  tarnwick::PositionScoreResp resp;
  *resp.mutable_locationscore() = std::move(**score);
  return resp;
}

Result<tarnwick::RobotInfoLevelZeroResp> RobotProxy::GetRobotInfoLevelZero(const Context& ctx,
                                                                           const tarnwick::RobotInfoLevelZeroReq&) {
  auto info = deps_.center->Query<task_center::RobotInfoLevelZero>(ctx, kGetRobotInfoLevelZero);
  if (!info.ok()) return Failed(info.error());
  tarnwick::RobotInfoLevelZeroResp resp;
  *resp.mutable_robotinfolevelzero() = std::move(**info);
  return resp;
}

Result<tarnwick::InitLocationResp> RobotProxy::InitLocation(const Context& ctx, const tarnwick::InitLocationReq& req) {
  // The nested message alone is the payload, not the whole request. When it is unset, protobuf's
  // default instance is sent, so the payload pointer is not null; the same holds for the pose and
  // elevator commands below.
  return Command<tarnwick::InitLocationResp>(ctx, kInitLocation, &req.poserequest());
}

Result<tarnwick::GoalPoseResp> RobotProxy::GoalPose(const Context& ctx, const tarnwick::GoalPoseReq& req) {
  return Command<tarnwick::GoalPoseResp>(ctx, kGoalPose, &req.poserequest());
}

Result<tarnwick::ReturnBSResp> RobotProxy::OnClickReturn(const Context& ctx, const tarnwick::ReturnBSReq& req) {
  // The tag travels as the payload; TrigTmpSupplyDebug does the same with the debug command.
  return Command<tarnwick::ReturnBSResp>(ctx, kOnClickReturn, &req.tag());
}

Result<tarnwick::TakeElevatorResp> RobotProxy::TakeElevator(const Context& ctx, const tarnwick::TakeElevatorReq& req) {
  return Command<tarnwick::TakeElevatorResp>(ctx, kTakeElevator, &req.takeelevatorinfo());
}

}  // namespace tarn::proxy
