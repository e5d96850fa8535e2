#pragma once

// `RobotProxy`: the one handler object of the process. The TCP server and every tunnel cycle
// reach it through their own forwarder (gRPC binds a service object to one server only).
//
// A handler takes the call's Context and its request and returns the response or the error
// the call ends with (grpc_calls.h maps it to a status). Handlers live in the file of their
// area: tasks, mapping, compartments, debug, lift, maps. A method without a handler here
// answers status 12 "method X not implemented".

#include <memory>
#include <string>

#include "cloud/tarnwick.pb.h"
#include "google/protobuf/empty.pb.h"
#include "proxy/command_cloud.h"
#include "proxy/config.h"
#include "ros/center.h"
#include "support/context.h"
#include "support/error.h"

namespace tarn::proxy {

using Empty = google::protobuf::Empty;

// What the handlers work with, built once in Main.
struct RobotProxyDeps {
  RosConfig ros;                  // UseMock, MockMapID, MockStatus
  ros::Center* center = nullptr;  // the robot's commands
  CommandCloud* cloud = nullptr;  // the cloud calls some commands make
};

class RobotProxy {
 public:
  explicit RobotProxy(RobotProxyDeps deps) : deps_(std::move(deps)) {}

  // Robot state and poses (handlers_state.cc)
  Result<tarnwick::CurMapResp> GetCurMap(const Context& ctx, const tarnwick::CurMapReq& req);
  Result<tarnwick::FsmStatusResp> GetFSMStatus(const Context& ctx, const tarnwick::FsmStatusReq& req);
  Result<tarnwick::PositionScoreResp> GetPositionScore(const Context& ctx, const tarnwick::PositionScoreReq& req);
  Result<tarnwick::RobotInfoLevelZeroResp> GetRobotInfoLevelZero(const Context& ctx,
                                                                 const tarnwick::RobotInfoLevelZeroReq& req);
  Result<tarnwick::InitLocationResp> InitLocation(const Context& ctx, const tarnwick::InitLocationReq& req);
  Result<tarnwick::GoalPoseResp> GoalPose(const Context& ctx, const tarnwick::GoalPoseReq& req);
  Result<tarnwick::ReturnBSResp> OnClickReturn(const Context& ctx, const tarnwick::ReturnBSReq& req);
  Result<tarnwick::TakeElevatorResp> TakeElevator(const Context& ctx, const tarnwick::TakeElevatorReq& req);

  // Mapping (handlers_mapping.cc)
  Result<tarnwick::StartMappingResp> StartMapping(const Context& ctx, const tarnwick::StartMappingReq& req);
  Result<tarnwick::CompleteMappingResp> CompleteMapping(const Context& ctx, const tarnwick::CompleteMappingReq& req);
  Result<tarnwick::StopMappingResp> StopMapping(const Context& ctx, const tarnwick::StopMappingReq& req);
  Result<tarnwick::ContinueMappingResp> ContinueMapping(const Context& ctx, const tarnwick::ContinueMappingReq& req);

  // Maps (handlers_maps.cc)
  Result<tarnwick::GetBuildMapResp> GetBuildMap(const Context& ctx, const tarnwick::GetBuildMapReq& req);
  Result<tarnwick::OptimizeMapResp> OptimizeMap(const Context& ctx, const tarnwick::OptimizeMapReq& req);
  Result<Empty> GenNarrowCorridor(const Context& ctx, const tarnwick::GenNarrowCorridorReq& req);

  // Lift (handlers_lift.cc)
  Result<tarnwick::GetLiftConfigResp> GetLiftConfig(const Context& ctx, const tarnwick::GetLiftConfigReq& req);
  Result<tarnwick::UpdateLiftConfigResp> UpdateLiftConfig(const Context& ctx, const tarnwick::UpdateLiftConfigReq& req);

  // Tasks (handlers_tasks.cc)
  Result<tarnwick::TaskResp> DoTask(const Context& ctx, const tarnwick::TaskReq& req);
  Result<tarnwick::CurTaskOpResp> CancelCurTask(const Context& ctx, const tarnwick::CurTaskOpReq& req);
  Result<tarnwick::CurTaskOpResp> PauseCurTask(const Context& ctx, const tarnwick::CurTaskOpReq& req);
  Result<tarnwick::CurTaskOpResp> RecoverCurTask(const Context& ctx, const tarnwick::CurTaskOpReq& req);
  Result<tarnwick::CurTaskOpResp> CancelAllTask(const Context& ctx, const tarnwick::CurTaskOpReq& req);
  Result<tarnwick::CurTaskOpResp> GetCurTaskInfo(const Context& ctx, const tarnwick::CurTaskOpReq& req);
  Result<tarnwick::CurTaskOpResp> GetCurTaskIDInfo(const Context& ctx, const tarnwick::CurTaskOpReq& req);
  Result<tarnwick::GetCurPathResp> GetCurPath(const Context& ctx, const tarnwick::GetCurPathReq& req);
  Result<tarnwick::CancelTaskResp> CancelTask(const Context& ctx, const tarnwick::CancelTaskReq& req);

  // Compartment mapping (handlers_compartments.cc)
  Result<tarnwick::StartCompartmentMappingResp> StartCompartmentMapping(
      const Context& ctx, const tarnwick::StartCompartmentMappingReq& req);
  Result<tarnwick::CompleteCompartmentMappingResp> CompleteCompartmentMapping(
      const Context& ctx, const tarnwick::CompleteCompartmentMappingReq& req);
  Result<tarnwick::CancelCompartmentMappingResp> CancelCompartmentMapping(
      const Context& ctx, const tarnwick::CancelCompartmentMappingReq& req);
  Result<tarnwick::TrigNextCompartmentMappingResp> TrigNextCompartmentMapping(
      const Context& ctx, const tarnwick::TrigNextCompartmentMappingReq& req);
  Result<tarnwick::CompartmentMappingIsCompleteResp> CompartmentMappingisCompelete(
      const Context& ctx, const tarnwick::CompartmentMappingIsCompleteReq& req);

  // Debug (handlers_debug.cc)
  Result<tarnwick::ArmCleanToiletRsp> ArmCleanToiletDebug(const Context& ctx, const tarnwick::ArmCleanToiletReq& req);
  Result<tarnwick::ArmToolSelfCleanRsp> ArmToolSelfCleanDebug(const Context& ctx,
                                                              const tarnwick::ArmToolSelfCleanReq& req);
  Result<tarnwick::TrigTmpSupplyDebugRsp> TrigTmpSupplyDebug(const Context& ctx,
                                                             const tarnwick::TrigTmpSupplyDebugReq& req);
  Result<tarnwick::TmpSupplyCompleteDebugRsp> TmpSupplyCompleteDebug(const Context& ctx,
                                                                     const tarnwick::TmpSupplyCompleteDebugReq& req);
  Result<tarnwick::ArmOperateDebugRsp> ArmOperateDebug(const Context& ctx, const tarnwick::ArmOperateDebugReq& req);

 private:
  // Sends one command and answers an empty `Resp`; a failure is logged with its text alone.
  template <class Resp>
  Result<Resp> Command(const Context& ctx, const ros::Command& command,
                       const google::protobuf::Message* payload = nullptr);
  // The FSM status check before a mapping command: "not_idle" while the robot works.
  Result<std::string> GuardedMapping(const Context& ctx, const ros::Command& command,
                                     const google::protobuf::Message* payload);
  bool Mock() const { return deps_.ros.UseMock == 1; }

  RobotProxyDeps deps_;
};

}  // namespace tarn::proxy
