/*
 * Opens the robot's ROS nodes and service clients and runs every request through one bounded path.
 * Create builds the nodes first, then makes all six clients on the service node; the two
 * subscriber nodes are only handed out through accessors. Each operation fills a request and
 * passes it to Call, which waits for the service, sends under a ceiling and sorts a failure by
 * whose time ran out.
 */
#include "ros/bridge.h"

#include <vector>

#include "rcl/arguments.h"
#include "rcl/qos.h"
#include "registry/text.h"
#include "support/format.h"
#include "support/log.h"

namespace tarn::ros {
namespace {

constexpr uint32_t kRosErrorCode = 101300006;

// One node on a context of its own, as the robot's tools expect of every ROS node.
Result<std::shared_ptr<rcl::Node>> NewNode(const std::string& name, const char* log_level,
                                           std::optional<uint32_t> domain_id) {
  // Parsed here just to report a bad argument with its own message; the parsed result is dropped
  // and the context takes the same raw list.
  const std::vector<std::string> args = {"--ros-args", "--log-level", log_level};
  if (auto parsed = rcl::ParseArguments(args); !parsed.ok()) {
    return Error(Sprintf("ErrorCode: %d, failed to parse args: %v", kRosErrorCode, parsed.error().message()));
  }
  auto ctx =
      rcl::RosContext::Create({.arguments = args, .domain_id = domain_id, .clock_type = rcl::ClockType::kRosTime});
  if (!ctx.ok()) return Error(Sprintf("failed to init ros node(%s),  err is %s", name, ctx.error().message()));
  auto node = rcl::Node::Create(*ctx, name, "/");
  if (!node.ok()) return Error(Sprintf("failed to init ros node(%s),  err is %s", name, node.error().message()));
  return *node;
}

// `make` is the service type's New...Client function. The slot is filled only on success, so a
// client that failed stays an empty optional, which the destructor has to expect.
template <class Client, class Make>
Error NewClient(std::optional<Client>& slot, Make make, const std::shared_ptr<rcl::Node>& node, const char* name) {
  auto client = make(node, name, rcl::QoS::KeepLast(10, rcl::Reliability::kReliable));
  if (!client.ok()) return Error(Sprintf("ErrorCode: %d, %v", kRosErrorCode, client.error().message()));
  slot.emplace(std::move(client).value());
  return {};
}

// The caller's own end: cancelled or past its deadline.
Error CallerEnded(const Context& ctx) { return ctx.Err(); }

// A request written before the service is matched would be lost: a call waits for it first.
Error WaitForService(const Context& ctx, const rcl::Client& raw, std::chrono::milliseconds wait) {
  // The wait ends at the earlier of `wait` and the caller's own end, so the caller is checked
  // first on failure: with 5 s allowed and 2 s left to the caller, it fails after 2 s with the
  // caller's error, not as an unavailable service.
  if (Error err = raw.WaitForService(ctx.WithTimeout(wait)); !err.ok()) {
    if (ctx.Done()) return CallerEnded(ctx);
    return ServiceUnavailable(raw.service_name());
  }
  return {};
}

Error MissingClient(const char* field) {
  return Errorf("unknown %s,you may need to restart this or check you have changed %s", field, field);
}

}  // namespace

// gRPC's UNAVAILABLE and DEADLINE_EXCEEDED: the cloud can tell an absent robot from a slow one.
Error ServiceUnavailable(const std::string& service) {
  const std::string text = Sprintf("ros service %s is not available", service);
  return Error(text, {14, text});
}

Error ServiceNoReply(const std::string& service, int64_t seconds) {
  const std::string text = Sprintf("ros service %s: no reply within %ds", service, seconds);
  return Error(text, {4, text});
}

// Works byte by byte, so a two-byte UTF-8 character becomes two underscores. "2nd-robot" first
// turns into "2nd_robot", then gets its prefix: "_2nd_robot".
std::string NodeBaseName(std::string_view bin_name) {
  std::string name;
  for (char c : bin_name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    name.push_back(word ? c : '_');
  }
  // An empty name takes this branch too and becomes "_".
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name.insert(name.begin(), '_');
  return name;
}

// Returns at the first failure; the half-built Bridge is then destroyed and its destructor closes
// whichever clients exist. Callers get either an error or a Bridge with three nodes and six
// clients.
Result<std::unique_ptr<Bridge>> Bridge::Create(const BridgeOptions& options) {
  std::unique_ptr<Bridge> b(new Bridge(options.limits));
  const std::string& base = options.node_base;
  auto service = NewNode(base, "INFO", options.domain_id);
  if (!service.ok()) return service.error();
  b->service_node_ = *service;
  auto sub = NewNode(base + "_sub", "INFO", options.domain_id);
  if (!sub.ok()) return sub.error();
  b->subscribe_node_ = *sub;
  auto map_sub = NewNode(base + "_map_sub", "DEBUG", options.domain_id);
  if (!map_sub.ok()) return map_sub.error();
  b->map_subscribe_node_ = *map_sub;

  const auto& node = b->service_node_;
  Error err = NewClient(b->do_task_, korvelin_protocol::NewTaskCenterSrvClient, node, "/do_task");
  if (err.ok()) err = NewClient(b->get_data_, korvelin_protocol::NewDataCenterSrvClient, node, "/robot_status_query");
  if (err.ok()) err = NewClient(b->lift_control_, korvelin_protocol::NewLiftControlSrvClient, node, "/lift_control");
  if (err.ok()) err = NewClient(b->get_map_, korvelin_mapping_ros_msgs::NewGetMapClient, node, "/get_map");
  if (err.ok()) {
    err = NewClient(b->post_process_, korvelin_mapping_ros_msgs::NewPostProcessClient, node, "/post_process");
  }
  if (err.ok()) {
    err = NewClient(b->gen_narrow_, korvelin_mapping_ros_msgs::NewGenNarrowCorridorClient, node, "/gen_narrow");
  }
  if (!err.ok()) return err;
  return b;
}

// Closes the clients while the nodes they were made on are still held, since members are destroyed
// only after this body. Slots can be empty when Create gave up midway, hence the null entries.
Bridge::~Bridge() {
  for (rosidl::ServiceClient* c :
       {do_task_ ? &do_task_->generic() : nullptr, get_data_ ? &get_data_->generic() : nullptr,
        lift_control_ ? &lift_control_->generic() : nullptr, get_map_ ? &get_map_->generic() : nullptr,
        post_process_ ? &post_process_->generic() : nullptr, gen_narrow_ ? &gen_narrow_->generic() : nullptr}) {
    if (c != nullptr) c->Close();
  }
}

// The ceiling starts once the service is matched, not when the call begins, so by default a
// command can take up to 5 s + 30 s = 35 s.
template <class Client, class Request>
auto Bridge::Call(const Context& ctx, Client& client, const Request& request, std::chrono::milliseconds ceiling)
    -> decltype(client.Send(ctx, request)) {
  const rcl::Client& raw = client.generic().client();
  const std::string& name = raw.service_name();
  if (Error err = WaitForService(ctx, raw, limits_.service_wait); !err.ok()) return err;
  const Context call = ctx.WithTimeout(ceiling);
  auto reply = client.Send(call, request);
  // A reply that arrived counts even if the time has just run out, and an error while time remains
  // is Send's own and passes unchanged. Only a failure with `call` ended is sorted further.
  if (reply.ok() || !call.Done()) return reply;
  // Ending `ctx` also ends `call`, so the caller's end must be ruled out before the ceiling is
  // blamed.
  if (ctx.Done()) return CallerEnded(ctx);
  // The cast truncates: a ceiling of 1500 ms is reported as 1s.
  return ServiceNoReply(name, std::chrono::duration_cast<std::chrono::seconds>(ceiling).count());
}

// A null payload leaves BizData empty. The log line names the model and command but not the
// payload.
Result<korvelin_protocol::TaskCenterSrv_Response> Bridge::DoTaskCenter(const Context& ctx,
                                                                       robot_common::RobotModelID model,
                                                                       robot_common::RobotCmd cmd,
                                                                       const std::string* payload) {
  if (!do_task_) return MissingClient("doTaskService");
  korvelin_protocol::TaskCenterSrv_Request req;
  req.ModelId = model;
  req.Cmd = cmd;
  if (payload != nullptr) req.BizData.assign(payload->begin(), payload->end());
  log::Infof("doTaskService modelID is %s, cmdID is %s", registry::EnumText(model), registry::EnumText(cmd));
  return Call(ctx, *do_task_, req, limits_.command);
}

Error Bridge::WaitReady(const Context& ctx) {
  if (!do_task_) return MissingClient("doTaskService");
  return WaitForService(ctx, do_task_->generic().client(), limits_.service_wait);
}

Result<korvelin_protocol::DataCenterSrv_Response> Bridge::GetFromDataCenter(const Context& ctx, int32_t query_id,
                                                                            const std::string* payload) {
  if (!get_data_) return MissingClient("getDataService");
  korvelin_protocol::DataCenterSrv_Request req;
  req.QueryId = query_id;
  if (payload != nullptr) req.BizData.assign(payload->begin(), payload->end());
  log::Infof("getDataService queryID is %d", query_id);
  return Call(ctx, *get_data_, req, limits_.command);
}

Result<korvelin_protocol::LiftControlSrv_Response> Bridge::LiftControl(const Context& ctx,
                                                                       lift_system::LiftControlCmd cmd,
                                                                       const std::string* payload) {
  if (!lift_control_) return MissingClient("liftControlService");
  korvelin_protocol::LiftControlSrv_Request req;
  req.Cmd = cmd;
  if (payload != nullptr) req.ReqData = *payload;
  log::Infof("LiftControl cmd is %d", static_cast<int>(cmd));
  return Call(ctx, *lift_control_, req, limits_.command);
}

// This and the two map operations below use their slot without a check: they depend on Create
// returning a Bridge only once all six clients are made.
Result<korvelin_mapping_ros_msgs::GetMap_Response> Bridge::GetMap(const Context& ctx) {
  return Call(ctx, *get_map_, korvelin_mapping_ros_msgs::GetMap_Request(), limits_.get_map);
}

// Runs under the `map_process` ceiling, 600 s by default, and returns the reply with its status
// unjudged; Center turns that status into an error.
Result<korvelin_mapping_ros_msgs::PostProcess_Response> Bridge::PostProcess(const Context& ctx,
                                                                            const std::string& filename) {
  korvelin_mapping_ros_msgs::PostProcess_Request req;
  req.Filename = filename;
  log::Infof("[PostProcess]req info is {Filename:%s}", filename);
  return Call(ctx, *post_process_, req, limits_.map_process);
}

Result<korvelin_mapping_ros_msgs::GenNarrowCorridor_Response> Bridge::GenNarrowCorridor(const Context& ctx,
                                                                                        const std::string& filename) {
  korvelin_mapping_ros_msgs::GenNarrowCorridor_Request req;
  req.Filename = filename;
  log::Infof("[GenNarrowCorridor]req info is {Filename:%s}", filename);
  return Call(ctx, *gen_narrow_, req, limits_.map_process);
}

}  // namespace tarn::ros
