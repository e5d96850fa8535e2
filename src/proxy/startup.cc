#include "proxy/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "mapstore/map_store.h"
#include "objstore/object_store.h"
#include "proxy/cli.h"
#include "proxy/cloud_clients.h"
#include "proxy/command_cloud.h"
#include "proxy/config.h"
#include "proxy/database.h"
#include "proxy/heartbeat.h"
#include "proxy/map_switch.h"
#include "proxy/robot_proxy.h"
#include "proxy/servers.h"
#include "registry/cloud_schema.h"
#include "ros/bridge.h"
#include "ros/center.h"
#include "ros/cloud_sync.h"
#include "support/files.h"
#include "support/grpc_log.h"
#include "support/hardware_info.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/paths.h"

namespace tarn::proxy {
namespace {

bool IsDebug(const std::string& mode) {
  if (mode.size() != 5) return false;
  std::string lower;
  for (char c : mode) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "debug";
}

// A set-up step the process cannot run without failed: the panic line, then exit status 2
// (no core dump).
[[noreturn]] void PanicExit(const std::string& line) {
  try {
    log::Panicf("%s", line);
  } catch (const log::PanicError&) {
  }
  std::exit(2);
}

}  // namespace

int Main(int argc, char** argv) {
  // First: every allocation of the process follows it. bench/soak turns it off to weigh the
  // proxy against glibc's own behaviour in the same run; nothing else should.
  if (!memory::GlibcDefaultsAsked()) {
    memory::SetUpHeap();
    memory::HandBackAfterBursts();
  }
  log::RouteGrpcLogs();  // before the first gRPC object: its lines too are ours
  // Lives as long as the process; nothing is torn down.
  auto schema = registry::CloudSchema::SetUp();
  if (!schema.ok()) log::Fatalf("schema set-up failed: %v", schema.error());

  std::string usage;
  ParseOutcome parsed = ParseCommandLine(argc, argv, usage);
  if (!parsed.line) {
    std::fputs(usage.c_str(), stderr);
    return parsed.exit_status;
  }

  SetConfig(parsed.line->config_path);
  log::SetLevel(IsDebug(Conf.Run.Server.RunMode) ? log::Level::Debug : log::Level::Info);

  const auto& db = Conf.Run.Database;
  if (Error err = Setup(true, db.Type, db.User, db.Password, db.Host, db.Name); !err.ok()) {
    log::Errorf("db setup err: %s", err.message());
    return 1;  // a failed start must not look like success to the service manager
  }

  // Everything below lives as long as the process: the tunnel loop at the end never returns.
  // The robot's side first, before any task starts.
  ros::BridgeOptions ros_options;
  ros_options.node_base = ros::NodeBaseName(GetBinName());
  auto bridge = ros::Bridge::Create(ros_options);
  if (!bridge.ok()) PanicExit(bridge.error().message());
  auto publishers = ros::RobotPublishers::Create((*bridge)->service_node());
  if (!publishers.ok()) PanicExit(Sprintf("ErrorCode: %d, %v", 101300006, publishers.error()));

  CloudClients clients(Conf);

  SyncCloudClients sync_cloud(clients);
  ros::CloudSync sync(sync_cloud, []() -> Result<UUID> {
    auto hw = hardware_info::NewHardwareInfo();
    if (!hw.ok()) return hw.error();
    return hw->GetUuid();
  });
  auto spin = ros::SpinSyncTopics(sync, Context::Background());
  if (!spin.ok()) PanicExit(spin.error().message());
  spin->detach();
  std::thread([&sync] { sync.Run(Context::Background()); }).detach();

  HeartbeatClient heartbeat(clients, [] { return hardware_info::ReadRobotId(); });
  std::thread([&heartbeat] { heartbeat.Run(Context::Background()); }).detach();

  ros::MockTaskCenter mock_task_center;
  ros::TaskCenter& task_center = Conf.Run.Ros.UseMock == 1 ? static_cast<ros::TaskCenter&>(mock_task_center) : **bridge;
  ros::Center center(task_center, **bridge);
  ClientCommandCloud cloud(clients, hardware_info::kLibraryName);
  ros::TopicConversions conversions;
  ros::TopicQueue msg_chan(10), status_chan(10);
  ros::TopicSubscriptions topics((*bridge)->subscribe_node(), (*bridge)->map_subscribe_node(), conversions, msg_chan,
                                 status_chan);
  objstore::ObjectStore object_store;
  mapstore::MapStore map_store(kResourceRoot, &object_store);
  // Before any switch can run: an install the last run did not end is undone or completed.
  map_store.Recover();
  CenterMapCommand robot_map(&center);
  MapSwitch map_switch(&clients, &map_store, &robot_map, Conf.Run.Ros.UseMock == 1);
  RobotProxy robot_proxy({.ros = Conf.Run.Ros,
                          .center = &center,
                          .cloud = &cloud,
                          .topics = &topics,
                          .msg_chan = &msg_chan,
                          .status_chan = &status_chan,
                          .publishers = publishers->get(),
                          .map_switch = &map_switch});
  GrpcCalls calls;

  std::thread([&] {
    if (Error err = ServeOnTcp(Conf, robot_proxy, calls); !err.ok()) log::Errorln("TcpServer error: ", err.message());
  }).detach();

  auto host = TunnelHost::Start(robot_proxy, calls);
  if (!host.ok()) log::Fatalf("tunnel host: %v", host.error());
  RunTunnelLoop(Conf, **host);
}

}  // namespace tarn::proxy
