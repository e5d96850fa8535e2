#pragma once

// The bridge's ROS side: its three nodes, each on a context of its own, and the clients of
// the robot's six services, with bounded calls.
//
//   auto bridge = Bridge::Create({.node_base = NodeBaseName(GetBinName())});
//   auto reply = (*bridge)->DoTaskCenter(ctx, MODEL_SWEEP, CMD_WC_CLEAN_TASK, &payload);
//
// Every call waits at most `service_wait` for the robot's service to be matched (code 14
// "ros service %s is not available"), then for its reply until the caller's context ends
// (its error: code 1 when cancelled, 4 at its deadline) or the service's ceiling passes
// (code 4 "ros service %s: no reply within %ds"). Replies come back as they arrived; their
// status is judged by the command table (center.h). Calls may run at once from any thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "korvelin_mapping_ros_msgs/srv/GenNarrowCorridor.h"
#include "korvelin_mapping_ros_msgs/srv/GetMap.h"
#include "korvelin_mapping_ros_msgs/srv/PostProcess.h"
#include "korvelin_protocol/srv/DataCenterSrv.h"
#include "korvelin_protocol/srv/LiftControlSrv.h"
#include "korvelin_protocol/srv/TaskCenterSrv.h"
#include "rcl/node.h"
#include "robot/lift_system.pb.h"
#include "robot/robot_common.pb.h"
#include "ros/task_center.h"
#include "support/context.h"
#include "support/error.h"

namespace tarn::ros {

// How long the robot's services get. The defaults are the production bounds; tests shorten them.
struct CallLimits {
  std::chrono::milliseconds service_wait = std::chrono::seconds(5);
  std::chrono::milliseconds command = std::chrono::seconds(30);   // "/do_task", "/robot_status_query", "/lift_control"
  std::chrono::milliseconds get_map = std::chrono::seconds(120);  // "/get_map"
  std::chrono::milliseconds map_process = std::chrono::seconds(600);  // "/post_process", "/gen_narrow"
};

struct BridgeOptions {
  // Base of the node names: "<base>", "<base>_sub", "<base>_map_sub".
  std::string node_base = "tarnwick";
  // The ROS domain; ROS_DOMAIN_ID when absent.
  std::optional<uint32_t> domain_id;
  CallLimits limits;
};

// A valid node name made of an executable's name: characters outside [A-Za-z0-9_] become
// "_", and a leading digit gets a "_" in front; valid names stay as they are.
std::string NodeBaseName(std::string_view bin_name);

// Errors of a bounded call: no service matched (code 14), no reply within the ceiling (code 4).
Error ServiceUnavailable(const std::string& service);
Error ServiceNoReply(const std::string& service, int64_t seconds);

class Bridge : public TaskCenter {
 public:
  // Makes the nodes and clients. The error's message is the line the process ends with.
  static Result<std::unique_ptr<Bridge>> Create(const BridgeOptions& options);
  ~Bridge() override;

  Result<korvelin_protocol::TaskCenterSrv_Response> DoTaskCenter(const Context& ctx, robot_common::RobotModelID model,
                                                                 robot_common::RobotCmd cmd,
                                                                 const std::string* payload) override;
  // At most `service_wait` for "/do_task" (code 14 "ros service /do_task is not available").
  Error WaitReady(const Context& ctx) override;
  Result<korvelin_protocol::DataCenterSrv_Response> GetFromDataCenter(const Context& ctx, int32_t query_id,
                                                                      const std::string* payload);
  Result<korvelin_protocol::LiftControlSrv_Response> LiftControl(const Context& ctx, lift_system::LiftControlCmd cmd,
                                                                 const std::string* payload);
  Result<korvelin_mapping_ros_msgs::GetMap_Response> GetMap(const Context& ctx);
  Result<korvelin_mapping_ros_msgs::PostProcess_Response> PostProcess(const Context& ctx, const std::string& filename);
  Result<korvelin_mapping_ros_msgs::GenNarrowCorridor_Response> GenNarrowCorridor(const Context& ctx,
                                                                                  const std::string& filename);

  const std::shared_ptr<rcl::Node>& service_node() const { return service_node_; }
  const std::shared_ptr<rcl::Node>& subscribe_node() const { return subscribe_node_; }
  const std::shared_ptr<rcl::Node>& map_subscribe_node() const { return map_subscribe_node_; }

 private:
  explicit Bridge(CallLimits limits) : limits_(limits) {}
  template <class Client, class Request>
  auto Call(const Context& ctx, Client& client, const Request& request, std::chrono::milliseconds ceiling)
      -> decltype(client.Send(ctx, request));

  CallLimits limits_;
  std::shared_ptr<rcl::Node> service_node_;
  std::shared_ptr<rcl::Node> subscribe_node_;
  std::shared_ptr<rcl::Node> map_subscribe_node_;
  // Written once by Create, read-only afterwards.
  std::optional<korvelin_protocol::TaskCenterSrvClient> do_task_;
  std::optional<korvelin_protocol::DataCenterSrvClient> get_data_;
  std::optional<korvelin_protocol::LiftControlSrvClient> lift_control_;
  std::optional<korvelin_mapping_ros_msgs::GetMapClient> get_map_;
  std::optional<korvelin_mapping_ros_msgs::PostProcessClient> post_process_;
  std::optional<korvelin_mapping_ros_msgs::GenNarrowCorridorClient> gen_narrow_;
};

}  // namespace tarn::ros
