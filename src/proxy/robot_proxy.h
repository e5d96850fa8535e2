#pragma once

// `RobotProxy`: the one handler object of the process. The TCP server and every tunnel cycle
// reach it through their own forwarder (gRPC binds a service object to one server only).
//
// A handler takes the call's Context and its request and returns the response or the error
// the call ends with (grpc_calls.h maps it to a status). Handlers live in the file of their
// area: tasks, mapping, compartments, debug, lift, maps, topics, tele-operation. A method without a handler here
// answers status 12 "method X not implemented".

#include <functional>
#include <memory>
#include <string>

#include "cloud/tarnwick.pb.h"
#include "google/protobuf/empty.pb.h"
#include "proxy/command_cloud.h"
#include "proxy/config.h"
#include "proxy/map_switch.h"
#include "ros/center.h"
#include "ros/robot_publishers.h"
#include "ros/topic_subscriptions.h"
#include "support/context.h"
#include "support/error.h"
#include "support/mutex.h"
#include "support/sync.h"

namespace grpc {
template <class W, class R>
class ServerReaderWriter;
template <class R>
class ServerReader;
}  // namespace grpc

namespace tarn::proxy {

using Empty = google::protobuf::Empty;

// What the handlers work with, built once in Main.
struct RobotProxyDeps {
  RosConfig ros;                               // UseMock, MockMapID, MockStatus
  ros::Center* center = nullptr;               // the robot's commands
  CommandCloud* cloud = nullptr;               // the cloud calls some commands make
  ros::TopicSubscriptions* topics = nullptr;   // the robot topics the cloud follows
  ros::TopicQueue* msg_chan = nullptr;         // their poses, paths, scans and maps
  ros::TopicQueue* status_chan = nullptr;      // their score, status, task and state records
  ros::RobotPublishers* publishers = nullptr;  // tele-operation and the wheel lock
  MapSwitch* map_switch = nullptr;             // installs a zone's map and commands the robot
};

class RobotProxy {
 public:
  explicit RobotProxy(RobotProxyDeps deps) : deps_(std::move(deps)) {}
  // Ends the commands still running for callers that gave up, and waits for them.
  ~RobotProxy() = default;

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

  // Map switch (handlers_map_switch.cc)
  Result<tarnwick::SetCurMapResp> SetCurMap(const Context& ctx, const tarnwick::SetCurMapReq& req);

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

  // Topic streams (handlers_topics.cc)
  Result<tarnwick::RequireTopicResp> RequireTopic(const Context& ctx, const tarnwick::RequireTopicReq& req);
  Result<tarnwick::ReleaseTopicResp> ReleaseTopic(const Context& ctx, const tarnwick::ReleaseTopicReq& req);
  Error TopicData(const Context& ctx,
                  grpc::ServerReaderWriter<tarnwick::TopicDataResp, tarnwick::TopicDataReq>* stream);
  Error TopicStatusData(const Context& ctx,
                        grpc::ServerReaderWriter<tarnwick::TopicStatusDataResp, tarnwick::TopicStatusDataReq>* stream);

  // Tele-operation, tool control and the wheel lock (handlers_teleop.cc)
  Result<tarnwick::StartTelecontrolResp> StartTeleControl(const Context& ctx, const tarnwick::StartTelecontrolReq& req);
  Result<tarnwick::StopTelecontrolResp> StopTelecontrol(const Context& ctx, const tarnwick::StopTelecontrolReq& req);
  Result<tarnwick::TeleControlResp> TeleControl(const Context& ctx,
                                                grpc::ServerReader<tarnwick::TeleControlReq>* reader);
  Result<tarnwick::StartChangeToolResp> StartChangeToolControl(const Context& ctx,
                                                               const tarnwick::StartChangeToolReq& req);
  Result<tarnwick::StopChangeToolResp> StopChangeToolControl(const Context& ctx,
                                                             const tarnwick::StopChangeToolReq& req);
  Result<tarnwick::ReleaseArmToolResp> ReleaseArmToolControl(const Context& ctx,
                                                             const tarnwick::ReleaseArmToolReq& req);
  Result<Empty> CloudLockWheel(const Context& ctx, const tarnwick::CloudLockWheelReq& req);

 private:
  // Sends one command and answers an empty `Resp`; a failure is logged with its text alone.
  template <class Resp>
  Result<Resp> Command(const Context& ctx, const ros::Command& command,
                       const google::protobuf::Message* payload = nullptr);
  // The FSM status check before a mapping command: "not_idle" while the robot works.
  Result<std::string> GuardedMapping(const Context& ctx, const ros::Command& command,
                                     const google::protobuf::Message* payload);
  // Command between two time-line lines ("... time %d"); the second only after success.
  template <class Resp>
  Result<Resp> TimedCommand(const Context& ctx, const ros::Command& command, const char* before, const char* after);
  bool Mock() const { return deps_.ros.UseMock == 1; }
  // Runs `work` (a robot command and the cloud call that follows it) to its end whatever the
  // caller does: a caller that gives up gets its context's error at once while the robot's
  // reply is still awaited, up to the command's ceiling, and the cloud is still told.
  template <class Resp>
  Result<Resp> RunToEnd(const Context& ctx, std::function<Result<Resp>(const Context&)> work);
  // CompleteCompartmentMapping once the robot's service is there: the command, then the upload task.
  Result<tarnwick::CompleteCompartmentMappingResp> FinishCompartmentMapping(
      const Context& ctx, const tarnwick::CompleteCompartmentMappingReq& req);

  RobotProxyDeps deps_;
  // Serialises RequireTopic and ReleaseTopic; taken before the subscriptions' own lock.
  Mutex topics_mu_;
  // The work of RunToEnd; last, so that it ends before the rest goes.
  BackgroundTasks to_end_;
};

}  // namespace tarn::proxy
