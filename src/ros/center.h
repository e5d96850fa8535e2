#pragma once

// The robot's commands: one row per task-center command (model, command, status rule,
// decoding rule), run by one function, and the data-center, lift and map operations.
//
//   Center center(task_center, bridge);
//   Error err = center.Send(ctx, commands::kStartMapping);
//   auto fsm = center.Query<task_center::FsmStatus>(ctx, commands::kGetFSMStatus);
//
// Payloads and reply data are robot-schema records in the protobuf wire form. Reply texts
// (`errmsg`) are carried into errors as data. Secrets: lift configurations are never logged.

#include <google/protobuf/message.h>

#include <optional>
#include <string>

#include "cloud/tarnwick.pb.h"
#include "robot/data_center.pb.h"
#include "robot/lift_system.pb.h"
#include "robot/robot_common.pb.h"
#include "robot/wc_clean_task.pb.h"
#include "ros/bridge.h"
#include "ros/task_center.h"
#include "support/context.h"
#include "support/error.h"

namespace tarn::ros {

// A non-zero reply status fails the command with "center: <errmsg>" (kCenter) or with the
// bare `errmsg` (kErrmsg).
enum class StatusRule { kCenter, kErrmsg };

// Reply data: decoded even when empty, into the all-zero record (kAlways); empty data gives
// no record (kUnlessEmpty); as kAlways with a decoding failure worded "proto unmarshal
// fail,err is %s" (kWrapped).
enum class DecodeRule { kAlways, kUnlessEmpty, kWrapped };

struct Command {
  robot_common::RobotModelID model;
  robot_common::RobotCmd cmd;
  StatusRule status = StatusRule::kCenter;
  DecodeRule decode = DecodeRule::kAlways;
};

namespace commands {
using namespace robot_common;
inline constexpr Command kInitLocation{MODEL_LOCATION, CMD_INIT_LOCATION};
inline constexpr Command kGoalPose{MODEL_NAVIGATION, CMD_INIT_LOCATION};
inline constexpr Command kOnClickReturn{MODEL_NAVIGATION, CMD_ON_CLICK_RETURN};
inline constexpr Command kGetFSMStatus{MODEL_QUERY, CMD_QUERY_FSM_STATUS};
inline constexpr Command kGetRobotCurMap{MODEL_QUERY, CMD_QUERY_CURRENT_MAP};
inline constexpr Command kSetRobotCurMap{MODEL_MODIFY, CMD_SET_DEFAULT_MAP};
inline constexpr Command kStartMapping{MODEL_SLAM, CMD_SLAM_WORK};
inline constexpr Command kCompleteMapping{MODEL_SLAM, CMD_SLAM_COMPLETE};
inline constexpr Command kStopMapping{MODEL_SLAM, CMD_CANCEL};
inline constexpr Command kContinueMapping{MODEL_SLAM, CMD_SLAM_CONTINUE};
inline constexpr Command kStartTeleControl{MODEL_MANUAL, CMD_TELECONTROL_START};
inline constexpr Command kStopTelecontrol{MODEL_MANUAL, CMD_TELECONTROL_STOP};
inline constexpr Command kStartChangeToolControl{MODEL_MANUAL, CMD_START_CHANGE_TOOL};
inline constexpr Command kStopChangeToolControl{MODEL_MANUAL, CMD_STOP_CHANGE_TOOL};
inline constexpr Command kReleaseArmToolControl{MODEL_MANUAL, CMD_RELEASE_ARM_TOOL};
inline constexpr Command kTakeElevator{MODEL_ELEVATOR, CMD_TAKE_ELEVATOR};
inline constexpr Command kDoTask{MODEL_SWEEP, CMD_WC_CLEAN_TASK, StatusRule::kErrmsg};
inline constexpr Command kCancelCurTask{MODEL_MANUAL, CMD_CANCEL_TASK, StatusRule::kErrmsg};
inline constexpr Command kPauseCurTask{MODEL_MANUAL, CMD_PAUSE_TASK, StatusRule::kErrmsg};
inline constexpr Command kRecoverCurTask{MODEL_MANUAL, CMD_RECOVER_TASK, StatusRule::kErrmsg};
inline constexpr Command kCancelAllTask{MODEL_MANUAL, CMD_CANCEL_ALL_TASK, StatusRule::kErrmsg};
inline constexpr Command kGetPositionScore{MODEL_QUERY, CMD_QUERY_LOC_SCORE, StatusRule::kErrmsg};
inline constexpr Command kGetCurTaskInfo{MODEL_QUERY, CMD_QUERY_MOVE_TRACE, StatusRule::kErrmsg,
                                         DecodeRule::kUnlessEmpty};
inline constexpr Command kGetCurTaskIDInfo{MODEL_QUERY, CMD_QUERY_CURRENT_TASKID, StatusRule::kErrmsg,
                                           DecodeRule::kUnlessEmpty};
// A failed query is reported, not answered as an all-zero record.
inline constexpr Command kGetRobotInfoLevelZero{MODEL_QUERY, CMD_QUERY_ROBOT_LEVEL_ZERO, StatusRule::kCenter,
                                                DecodeRule::kWrapped};
inline constexpr Command kGetCurPath{MODEL_QUERY, CMD_QUERY_MOVE_TRACE, StatusRule::kErrmsg, DecodeRule::kWrapped};
inline constexpr Command kStartCompartmentMapping{MODEL_SLAM, CMD_COMPARTMENT_MAPPING_START};
inline constexpr Command kCompleteCompartmentMapping{MODEL_SLAM, CMD_COMPARTMENT_MAPPING_COMPLETE};
inline constexpr Command kCancelCompartmentMapping{MODEL_SLAM, CMD_COMPARTMENT_MAPPING_CANCEL};
inline constexpr Command kTrigNextCompartmentMapping{MODEL_SLAM, CMD_COMPARTMENT_COLLECTION_NEXT};
inline constexpr Command kQueryCompartmentMappingStatus{MODEL_QUERY, CMD_QUERY_COMPARTMENT_MAPPING_COMPLETE};
inline constexpr Command kArmCleanDebug{MODEL_DEBUG, CMD_ARM_CLEAN_TOILET_DEBUG};
inline constexpr Command kArmToolSelfClean{MODEL_DEBUG, CMD_ARM_TOOL_SELF_CLEAN};
inline constexpr Command kDebugOnClickReturn{MODEL_DEBUG, CMD_ON_CLICK_RETURN};
inline constexpr Command kTmpSupplyComplete{MODEL_DEBUG, CMD_TMP_SUPPLY_COMPLETE};
// Any command of the debug model, no payload.
constexpr Command ArmOperateDebug(RobotCmd cmd) { return {MODEL_DEBUG, cmd}; }
}  // namespace commands

// The file the robot's map tools work on for a map id that is one path element: "", ".", ".."
// and ids holding "/" or NUL are refused.
Result<std::string> MapImagePath(const std::string& map_id);

class Center {
 public:
  Center(TaskCenter& task_center, Bridge& bridge) : task_center_(task_center), bridge_(bridge) {}

  // Sends the command with `payload` (null: no data) and judges the reply's status.
  Error Send(const Context& ctx, const Command& command, const google::protobuf::Message* payload = nullptr);
  // As Send, then decodes the reply data into `out`; false when the row's rule gives no record.
  Result<bool> Query(const Context& ctx, const Command& command, const google::protobuf::Message* payload,
                     google::protobuf::Message* out);
  template <class T>
  Result<std::optional<T>> Query(const Context& ctx, const Command& command,
                                 const google::protobuf::Message* payload = nullptr) {
    T out;
    auto got = Query(ctx, command, payload, &out);
    if (!got.ok()) return got.error();
    if (!*got) return std::optional<T>();
    return std::optional<T>(std::move(out));
  }

  // Waits until a task-center command can be sent, sending nothing (TaskCenter::WaitReady).
  Error WaitReady(const Context& ctx) { return task_center_.WaitReady(ctx); }

  Error SetRobotCurMap(const Context& ctx, const data_center::MapInfo& map);
  // The flag of the robot's compartment-mapping status.
  Result<bool> QueryCompartmentMappingStatus(const Context& ctx, const wc_clean_task::CompartmentMappingNextInfo& next);

  // Data center: no record when the robot has no base station.
  Result<std::optional<data_center::BaseStationInfo>> GetBaseStation(const Context& ctx);
  Error SetBaseStation(const Context& ctx, const data_center::BaseStationInfo& info);

  // Lift control. A non-zero status fails with "lift control status %d".
  Result<lift_system::GetLiftSystemIdResp> GetLiftConfig(const Context& ctx);
  Error UpdateLiftConfig(const Context& ctx, const lift_system::LiftSystemConfig* config);

  // The map being built, as a gzip + base64 PGM image.
  Result<tarnwick::MapPGM> GetBuildMap(const Context& ctx);
  // Map processing of the map image of `map_id`.
  Error PostProcess(const Context& ctx, const std::string& map_id);
  Error GenNarrowCorridor(const Context& ctx, const std::string& map_id);

 private:
  TaskCenter& task_center_;
  Bridge& bridge_;
};

}  // namespace tarn::ros
