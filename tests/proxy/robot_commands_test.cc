// RobotProxy's robot commands, served over real gRPC on loopback, against the stand-in robot
// over real DDS: what reaches the robot, how its replies are answered, and how calls end.

#include <dirent.h>
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/support/server_interceptor.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/robot_api_server.pb.h"
#include "cloud/tarnwick.grpc.pb.h"
#include "common/set_up.h"
#include "common/test_util.h"
#include "peers/robot/robot_peer_process.h"
#include "proxy/cloud_clients.h"
#include "proxy/grpc_calls.h"
#include "proxy/robot_proxy.h"
#include "rcl/dds_test_env.h"
#include "rcl/fields.h"
#include "robot/map_transmission.pb.h"
#include "ros/bridge.h"
#include "ros/center.h"
#include "scripted_server.h"
#include "test_ca.h"

namespace tarn::testutil {
namespace {

using google::protobuf::Message;
using namespace std::chrono_literals;

std::string Wire(const Message& m) { return m.SerializeAsString(); }

// The fields of a "request SERVICE client=G seq=N a=b ..." line of the stand-in.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    const std::string tok = line.substr(at, end - at);
    if (size_t eq = tok.find('='); eq != std::string::npos) out[tok.substr(0, eq)] = tok.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The status each tagged call's handler answered, as its server sent it: a caller's own deadline
// ends the call at the caller whatever the handler does, so only this shows the handler's end.
// A call is tagged with the metadata "test-call".
class HandlerEnds : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    const auto& metadata = info->server_context()->client_metadata();
    const auto tag = metadata.find("test-call");
    return new Record(*this, tag == metadata.end() ? "" : std::string(tag->second.data(), tag->second.size()));
  }

  // The status the handler of the call tagged `tag` answered; none by `until`: nullopt.
  std::optional<grpc::Status> Wait(const std::string& tag, std::chrono::steady_clock::time_point until) {
    MutexLock lock(&mu_);
    while (ends_.count(tag) == 0) {
      if (!cv_.WaitUntil(&mu_, until)) break;
    }
    const auto it = ends_.find(tag);
    if (it == ends_.end()) return std::nullopt;
    return it->second;
  }

 private:
  class Record : public grpc::experimental::Interceptor {
   public:
    Record(HandlerEnds& ends, std::string tag) : ends_(ends), tag_(std::move(tag)) {}
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
      if (!tag_.empty() &&
          methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
        MutexLock lock(&ends_.mu_);
        ends_.ends_.emplace(tag_, methods->GetSendStatus());
        ends_.cv_.SignalAll();
      }
      methods->Proceed();
    }

   private:
    HandlerEnds& ends_;
    std::string tag_;
  };

  Mutex mu_;
  CondVar cv_;
  std::map<std::string, grpc::Status> ends_ ABSL_GUARDED_BY(mu_);
};

// The robot's side and one RobotProxy served on loopback, shared by the tests of the suite.
struct World {
  std::unique_ptr<RobotPeerProcess> robot;
  std::unique_ptr<ros::Bridge> bridge;
  ros::MockTaskCenter mock;
  std::unique_ptr<ros::Center> center, mock_center;
  proxy::OfflineCommandCloud cloud{std::string(kHardwareStandinDir) + "/libkorvelin-hardware.so.3"};
  proxy::GrpcCalls calls;

  // A RobotProxy with these settings on a server of its own.
  struct Served {
    std::unique_ptr<proxy::RobotProxy> proxy;
    std::unique_ptr<proxy::RobotProxyService> service;
    std::unique_ptr<grpc::Server> server;
    std::shared_ptr<grpc::Channel> channel;
    HandlerEnds* ends = nullptr;  // owned by the server
  };
  Served Serve(const proxy::RosConfig& ros, ros::Center& c) {
    Served s;
    s.proxy = std::make_unique<proxy::RobotProxy>(proxy::RobotProxyDeps{ros, &c, &cloud});
    s.service = std::make_unique<proxy::RobotProxyService>(*s.proxy, calls);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(s.service.get());
    auto ends = std::make_unique<HandlerEnds>();
    s.ends = ends.get();
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
    interceptors.push_back(std::move(ends));
    builder.experimental().SetInterceptorCreators(std::move(interceptors));
    s.server = builder.BuildAndStart();
    s.channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    return s;
  }
};

class RobotCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_up_.Run([] {
      rcl::testutil::UseTestDomain();
      ::setenv("TARNWICK_FAKE_HW_UUID", "0123456789abcdef0123456789ABCDEF", 1);
      world_ = new World;
      auto robot = RobotPeerProcess::Start(kRobotPeerPath);
      ASSERT_TRUE(robot.ok()) << robot.error().message();
      world_->robot = std::move(*robot);
      ros::BridgeOptions options;
      options.node_base = "robot_commands_test";
      options.limits.command = 2s;
      auto bridge = ros::Bridge::Create(options);
      ASSERT_TRUE(bridge.ok()) << bridge.error().message();
      world_->bridge = std::move(*bridge);
      world_->center = std::make_unique<ros::Center>(*world_->bridge, *world_->bridge);
      world_->mock_center = std::make_unique<ros::Center>(world_->mock, *world_->bridge);
      served_ = new World::Served(world_->Serve({}, *world_->center));
    });
  }
  static void TearDownTestSuite() {
    delete served_;
    delete world_;
  }

  // Requests of earlier tests are not this test's. A request an earlier test gave up on may
  // reach the robot late, after a drain. The robot takes one client's requests in the order
  // they were sent, so once it reports a probe sent now, it has reported every earlier
  // request of the suite's /do_task client (the only one that leaves requests unanswered),
  // and all reports before the probe's are dropped.
  void SetUp() override {
    ASSERT_TRUE(set_up_.Passed());
    task_center::PoseRequest probe;
    probe.set_map_id(900000 + ++probes_);
    ASSERT_TRUE(world_->center->Send(Deadline(10s), ros::commands::kInitLocation, &probe).ok());
    ASSERT_TRUE(world_->robot->WaitEvent("request /do_task ", " biz_data=" + Hex(Wire(probe)), Deadline(10s)).ok());
    while (world_->robot->WaitEvent("request ", Deadline(0ms)).ok()) {
    }
  }

  void TearDown() override {
    if (!set_up_.Passed()) return;
    for (const char* s : {"/do_task", "/lift_control", "/post_process", "/gen_narrow", "/get_map"}) {
      EXPECT_TRUE(Robot("default " + std::string(s)).ok());
    }
  }

  static Error Robot(const std::string& command) { return world_->robot->Command(command, Deadline(10s)); }
  static Context Deadline(std::chrono::milliseconds d) { return Context().WithTimeout(d); }

  // The next request the stand-in took of `service`, as fields.
  static std::map<std::string, std::string> NextRequest(const std::string& service) {
    auto line = world_->robot->WaitEvent("request " + service + " ", Deadline(10s));
    EXPECT_TRUE(line.ok()) << "no request " << service;
    return line.ok() ? Fields(*line) : std::map<std::string, std::string>{};
  }

  // Calls `method` of RobotProxy on `channel` with `req`; the answer is parsed into `resp`.
  // `tag`: the call's handler end is recorded under it (see HandlerEnds).
  static grpc::Status Call(grpc::Channel& channel, const std::string& method, const Message& req, Message* resp,
                           std::chrono::milliseconds deadline = 10s, const std::string& tag = "") {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    if (!tag.empty()) ctx.AddMetadata("test-call", tag);
    const std::string path = "/tarnwick.RobotProxy/" + method;
    grpc::internal::RpcMethod rpc(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    return grpc::internal::BlockingUnaryCall<Message, Message>(&channel, rpc, &ctx, req, resp);
  }
  static grpc::Status Call(const std::string& method, const Message& req, Message* resp = nullptr,
                           std::chrono::milliseconds deadline = 10s, const std::string& tag = "") {
    std::unique_ptr<Message> scratch;
    if (resp == nullptr) {
      const auto* m =
          google::protobuf::DescriptorPool::generated_pool()->FindMethodByName("tarnwick.RobotProxy." + method);
      scratch.reset(google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->output_type())->New());
      resp = scratch.get();
    }
    return Call(*served_->channel, method, req, resp, deadline, tag);
  }

  static World* world_;
  static World::Served* served_;
  static inline int probes_ = 0;
  static inline testutil::SuiteSetUp set_up_;
};

World* RobotCommands::world_ = nullptr;
World::Served* RobotCommands::served_ = nullptr;

template <class T>
std::shared_ptr<Message> Make(std::function<void(T&)> fill = nullptr) {
  auto m = std::make_shared<T>();
  if (fill) fill(*m);
  return m;
}

utils::UUID Uuid(char first) {
  utils::UUID u;
  u.set_uuid(std::string(16, first));
  return u;
}

// Every task-center command: the model, command and payload bytes that reach the robot, and
// the error text of a refusal (status 20003) by the row's status rule.
TEST_F(RobotCommands, EveryCommandReachesTheRobotAsItsRow) {
  task_center::PoseRequest pose;
  pose.set_map_id(3);
  pose.add_dims(1.5);
  pose.add_dims(-2);
  task_center::SupplyTagMessage tag;
  tag.set_tag(task_center::SupplyTag(1));
  task_center::SlamWork slam;
  slam.set_map_id(7);
  slam.set_map_id_str("seven");
  task_center::TakeElevatorInfo elevator;
  elevator.set_target_map(3);
  wc_clean_task::WcCleanTaskDesc task;
  task.set_name("lobby");
  wc_clean_task::ArmCleanToiletDebugInfo debug;
  *debug.mutable_compartment_uuid() = Uuid('c');
  wc_clean_task::ArmToolSelfCleanInfo self_clean;
  self_clean.set_tool_type(wc_clean_task::ArmToolType(1));
  wc_clean_task::CompartmentMappingStartInfo start;
  *start.mutable_compartment_uuid() = Uuid('a');
  *start.mutable_chassis_map_uuid() = Uuid('b');
  wc_clean_task::CompartmentMappingNextInfo next;
  next.set_next(wc_clean_task::HALF_OPEN);

  struct Case {
    const char* method;
    std::shared_ptr<Message> request;
    int model, cmd;
    std::string payload;  // wire bytes
    const char* refusal;  // the error text for errmsg "busy%d"
  };
  const Case cases[] = {
      {"GetCurMap", Make<tarnwick::CurMapReq>(), 101, 1002, "", "center: busy%d"},
      {"GetFSMStatus", Make<tarnwick::FsmStatusReq>(), 101, 1001, "", "center: busy%d"},
      {"GetPositionScore", Make<tarnwick::PositionScoreReq>(), 101, 1006, "", "busy%d"},
      {"GetRobotInfoLevelZero", Make<tarnwick::RobotInfoLevelZeroReq>(), 101, 1007, "", "center: busy%d"},
      {"InitLocation", Make<tarnwick::InitLocationReq>([&](auto& r) { *r.mutable_poserequest() = pose; }), 1, 1,
       Wire(pose), "center: busy%d"},
      {"GoalPose", Make<tarnwick::GoalPoseReq>([&](auto& r) { *r.mutable_poserequest() = pose; }), 2, 1, Wire(pose),
       "center: busy%d"},
      {"OnClickReturn", Make<tarnwick::ReturnBSReq>([&](auto& r) { *r.mutable_tag() = tag; }), 2, 103, Wire(tag),
       "center: busy%d"},
      {"TakeElevator", Make<tarnwick::TakeElevatorReq>([&](auto& r) { *r.mutable_takeelevatorinfo() = elevator; }), 9,
       601, Wire(elevator), "center: busy%d"},
      {"CompleteMapping", Make<tarnwick::CompleteMappingReq>([&](auto& r) { *r.mutable_slamwork() = slam; }), 5, 302,
       Wire(slam), "center: busy%d"},
      {"StopMapping", Make<tarnwick::StopMappingReq>(), 5, 4, "", "center: busy%d"},
      {"DoTask", Make<tarnwick::TaskReq>([&](auto& r) { *r.mutable_wccleantaskdesc() = task; }), 4, 2003, Wire(task),
       "busy%d"},
      {"CancelCurTask", Make<tarnwick::CurTaskOpReq>(), 7, 503, "", "busy%d"},
      {"PauseCurTask", Make<tarnwick::CurTaskOpReq>(), 7, 504, "", "busy%d"},
      {"RecoverCurTask", Make<tarnwick::CurTaskOpReq>(), 7, 505, "", "busy%d"},
      {"CancelAllTask", Make<tarnwick::CurTaskOpReq>(), 7, 506, "", "busy%d"},
      {"GetCurTaskInfo", Make<tarnwick::CurTaskOpReq>(), 101, 1004, "", "busy%d"},
      {"GetCurTaskIDInfo", Make<tarnwick::CurTaskOpReq>(), 101, 1005, "", "busy%d"},
      {"GetCurPath", Make<tarnwick::GetCurPathReq>(), 101, 1004, "", "busy%d"},
      {"StartCompartmentMapping", Make<tarnwick::StartCompartmentMappingReq>([&](auto& r) {
         *r.mutable_compartment_id() = Uuid('a');
         *r.mutable_chassis_id() = Uuid('b');
       }),
       5, 311, Wire(start), "center: busy%d"},
      {"CompleteCompartmentMapping", Make<tarnwick::CompleteCompartmentMappingReq>(), 5, 313, "", "center: busy%d"},
      {"CancelCompartmentMapping", Make<tarnwick::CancelCompartmentMappingReq>(), 5, 314, "", "center: busy%d"},
      {"TrigNextCompartmentMapping",
       Make<tarnwick::TrigNextCompartmentMappingReq>([](auto& r) { r.set_next_e(wc_clean_task::HALF_OPEN); }), 5, 312,
       Wire(next), "center: busy%d"},
      {"CompartmentMappingisCompelete",
       Make<tarnwick::CompartmentMappingIsCompleteReq>([](auto& r) { r.set_next_e(wc_clean_task::HALF_OPEN); }), 101,
       315, Wire(next), "center: busy%d"},
      {"ArmCleanToiletDebug", Make<tarnwick::ArmCleanToiletReq>([&](auto& r) { *r.mutable_debug_info() = debug; }), 400,
       4001, Wire(debug), "center: busy%d"},
      {"ArmToolSelfCleanDebug",
       Make<tarnwick::ArmToolSelfCleanReq>([&](auto& r) { *r.mutable_self_clean_info() = self_clean; }), 400, 2005,
       Wire(self_clean), "center: busy%d"},
      {"TrigTmpSupplyDebug", Make<tarnwick::TrigTmpSupplyDebugReq>([&](auto& r) { *r.mutable_tag() = tag; }), 400, 103,
       Wire(tag), "center: busy%d"},
      {"TmpSupplyCompleteDebug", Make<tarnwick::TmpSupplyCompleteDebugReq>(), 400, 4003, "", "center: busy%d"},
      {"ArmOperateDebug", Make<tarnwick::ArmOperateDebugReq>([](auto& r) { r.set_cmd(robot_common::CMD_UNLOCK_ARM); }),
       400, 4005, "", "center: busy%d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const grpc::Status ok = Call(c.method, *c.request);
    EXPECT_TRUE(ok.ok()) << ok.error_message();
    auto fields = NextRequest("/do_task");
    EXPECT_EQ(fields["model_id"], std::to_string(c.model));
    EXPECT_EQ(fields["cmd"], std::to_string(c.cmd));
    EXPECT_EQ(fields["biz_data"], Hex(c.payload));

    ASSERT_TRUE(Robot("reply /do_task status=20003 errmsg=text:busy%25d").ok());
    const grpc::Status refused = Call(c.method, *c.request);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(refused.error_message(), c.refusal);
    NextRequest("/do_task");
    ASSERT_TRUE(Robot("default /do_task").ok());
  }
}

// Reply data: decoded into the answer, absent for empty data where the row says so.
TEST_F(RobotCommands, RepliesAreDecodedByTheirRow) {
  task_center::FsmStatus pause;
  pause.set_status(task_center::FSM_PAUSE);
  pause.set_sub_status(task_center::EnumFsmSubStatus(3));
  ASSERT_TRUE(Robot("reply /do_task when cmd=1001 rsp_data=" + Hex(Wire(pause))).ok());
  tarnwick::FsmStatusResp fsm;
  ASSERT_TRUE(Call("GetFSMStatus", tarnwick::FsmStatusReq(), &fsm).ok());
  EXPECT_EQ(fsm.fsmstatus().SerializeAsString(), Wire(pause));

  // Empty data: no task record, but an all-zero path.
  ASSERT_TRUE(Robot("reply /do_task rsp_data=hex:").ok());
  tarnwick::CurTaskOpResp info;
  ASSERT_TRUE(Call("GetCurTaskInfo", tarnwick::CurTaskOpReq(), &info).ok());
  EXPECT_FALSE(info.has_taskdesc());
  ASSERT_TRUE(Call("GetCurTaskIDInfo", tarnwick::CurTaskOpReq(), &info).ok());
  EXPECT_FALSE(info.has_taskidinfo());
  tarnwick::GetCurPathResp path;
  ASSERT_TRUE(Call("GetCurPath", tarnwick::GetCurPathReq(), &path).ok());
  EXPECT_TRUE(path.has_taskdesc());

  // Data that does not decode.
  ASSERT_TRUE(Robot("reply /do_task rsp_data=hex:ff").ok());
  grpc::Status bad = Call("GetCurPath", tarnwick::GetCurPathReq());
  EXPECT_EQ(bad.error_message(), "proto unmarshal fail,err is proto: cannot parse invalid wire-format data");
  bad = Call("GetCurMap", tarnwick::CurMapReq());
  EXPECT_EQ(bad.error_message(), "proto: cannot parse invalid wire-format data");

  // The compartment flag, logged with the spaced form.
  LogCapture log;
  ASSERT_TRUE(Robot("reply /do_task rsp_data=hex:0801").ok());
  tarnwick::CompartmentMappingIsCompleteResp complete;
  ASSERT_TRUE(Call("CompartmentMappingisCompelete", tarnwick::CompartmentMappingIsCompleteReq(), &complete).ok());
  EXPECT_TRUE(complete.is_complete());
  EXPECT_NE(log.text().find("Query result :  true"), std::string::npos) << log.text();
}

// The mapping commands go out only while the robot is not working.
TEST_F(RobotCommands, MappingWaitsForTheRobotToStopWorking) {
  struct Case {
    task_center::EnumFsmStatus state;
    const char* answer;
  };
  for (const Case& c : {Case{task_center::FSM_WORKING, "not_idle"}, Case{task_center::FSM_PAUSE, "mapping"},
                        Case{task_center::FSM_CHARGING, "mapping"}}) {
    SCOPED_TRACE(c.answer);
    task_center::FsmStatus fsm;
    fsm.set_status(c.state);
    ASSERT_TRUE(Robot("reply /do_task when cmd=1001 rsp_data=" + Hex(Wire(fsm))).ok());
    tarnwick::StartMappingResp start;
    ASSERT_TRUE(Call("StartMapping", tarnwick::StartMappingReq(), &start).ok());
    EXPECT_EQ(start.mappingstatus(), c.answer);
    tarnwick::ContinueMappingReq cont;
    cont.set_map_id(4);
    cont.set_map_id_str("four");
    tarnwick::ContinueMappingResp continued;
    ASSERT_TRUE(Call("ContinueMapping", cont, &continued).ok());
    EXPECT_EQ(continued.mappingstatus(), c.answer);
    // What the robot was sent, in order; a mark command ends the sequence.
    ASSERT_TRUE(Call("StopMapping", tarnwick::StopMappingReq()).ok());
    std::vector<std::string> sent;
    for (std::string cmd; cmd != "4";) sent.push_back(cmd = NextRequest("/do_task")["cmd"]);
    if (c.state == task_center::FSM_WORKING) {
      EXPECT_EQ(sent, (std::vector<std::string>{"1001", "1001", "4"}));
    } else {
      EXPECT_EQ(sent, (std::vector<std::string>{"1001", "301", "1001", "303", "4"}));
    }
  }
  task_center::SlamWork same;
  same.set_map_id(4);
  same.set_map_id_str("four");
  tarnwick::ContinueMappingReq cont;
  cont.set_map_id(4);
  cont.set_map_id_str("four");
  EXPECT_EQ(Wire(cont), Wire(same));
}

// Mock mode answers the current map and state from the settings; only UseMock 1 counts.
TEST_F(RobotCommands, MockModeAnswersFromTheSettings) {
  struct Case {
    int64_t use_mock;
    bool asks_robot;
  };
  for (const Case& c : {Case{1, false}, Case{2, true}, Case{0, true}}) {
    SCOPED_TRACE(c.use_mock);
    proxy::RosConfig ros;
    ros.UseMock = c.use_mock;
    ros.MockStatus = "FSM_LIFT";
    auto served = world_->Serve(ros, c.use_mock == 1 ? *world_->mock_center : *world_->center);
    tarnwick::CurMapResp map;
    ASSERT_TRUE(Call(*served.channel, "GetCurMap", tarnwick::CurMapReq(), &map).ok());
    tarnwick::FsmStatusResp fsm;
    ASSERT_TRUE(Call(*served.channel, "GetFSMStatus", tarnwick::FsmStatusReq(), &fsm).ok());
    // Every other command of the task center succeeds without the robot.
    tarnwick::TaskResp task;
    ASSERT_TRUE(Call(*served.channel, "DoTask", tarnwick::TaskReq(), &task).ok());
    // The mark: a lift command always reaches the robot.
    tarnwick::GetLiftConfigResp lift;
    ASSERT_TRUE(Call(*served.channel, "GetLiftConfig", tarnwick::GetLiftConfigReq(), &lift).ok());
    NextRequest("/lift_control");
    if (c.asks_robot) {
      EXPECT_EQ(NextRequest("/do_task")["cmd"], "1002");
      EXPECT_EQ(NextRequest("/do_task")["cmd"], "1001");
      EXPECT_EQ(NextRequest("/do_task")["cmd"], "2003");
    } else {
      EXPECT_EQ(map.mapinfo().map_id_str(), "29");
      EXPECT_EQ(map.mapinfo().map_id(), 0);
      EXPECT_EQ(fsm.fsmstatus().status(), task_center::FSM_LIFT);
      EXPECT_FALSE(world_->robot->WaitEvent("request /do_task", Deadline(200ms)).ok());
    }
  }
  // A name in another case is no status.
  proxy::RosConfig ros;
  ros.UseMock = 1;
  ros.MockStatus = "fsm_idle";
  auto served = world_->Serve(ros, *world_->mock_center);
  tarnwick::FsmStatusResp fsm;
  ASSERT_TRUE(Call(*served.channel, "GetFSMStatus", tarnwick::FsmStatusReq(), &fsm).ok());
  EXPECT_EQ(fsm.fsmstatus().status(), task_center::FSM_IGNORE);
}

TEST_F(RobotCommands, MapProcessingNamesOneMapFolder) {
  tarnwick::OptimizeMapReq optimize;
  for (const std::string id : {"42", "v1..2"}) {
    optimize.set_map_id(id);
    ASSERT_TRUE(Call("OptimizeMap", optimize).ok()) << id;
    EXPECT_EQ(NextRequest("/post_process")["filename"], "text:/opt/korvelin/data/resource/map/" + id + "/usemap.pgm");
  }

  for (const char* id : {"..", "a/b", "", "."}) {
    optimize.set_map_id(id);
    const grpc::Status refused = Call("OptimizeMap", optimize);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN) << id;
  }
  ASSERT_TRUE(Robot("reply /post_process status.code=3 status.message=text:bad").ok());
  optimize.set_map_id("42");
  EXPECT_EQ(Call("OptimizeMap", optimize).error_message(), "status code is not 0,msg is bad");
  NextRequest("/post_process");

  struct Case {
    const char* name;
    std::function<void(tarnwick::GenNarrowCorridorReq&)> fill;
    const char* error;
  };
  const Case zones[] = {
      {"no zone", [](auto&) {}, "pbUuid is nil"},
      {"15 bytes", [](auto& r) { r.mutable_zone_id()->set_uuid(std::string(15, 'x')); }, "invalid UUID (got 15 bytes)"},
  };
  for (const Case& c : zones) {
    tarnwick::GenNarrowCorridorReq req;
    c.fill(req);
    EXPECT_EQ(Call("GenNarrowCorridor", req).error_message(), c.error) << c.name;
  }
  tarnwick::GenNarrowCorridorReq req;
  req.mutable_zone_id()->set_uuid(std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16));
  ASSERT_TRUE(Call("GenNarrowCorridor", req).ok());
  // Only the valid zone reached the robot.
  EXPECT_EQ(NextRequest("/gen_narrow")["filename"],
            "text:/opt/korvelin/data/resource/map/01234567-89ab-cdef-0123-456789abcdef/usemap.pgm");
  EXPECT_FALSE(world_->robot->WaitEvent("request /post_process", Deadline(100ms)).ok());
}

TEST_F(RobotCommands, LiftConfigurationKeepsItsSecretOutOfTheLog) {
  lift_system::GetLiftSystemIdResp stored;
  stored.set_id(lift_system::LiftSystemId(1));
  stored.mutable_config()->set_wl_app_secret("s3cr3t-lift-key");
  ASSERT_TRUE(Robot("reply /lift_control resp_data=" + Hex(Wire(stored))).ok());
  LogCapture log;
  tarnwick::GetLiftConfigResp got;
  ASSERT_TRUE(Call("GetLiftConfig", tarnwick::GetLiftConfigReq(), &got).ok());
  EXPECT_EQ(got.id(), stored.id());
  EXPECT_EQ(Wire(got.config()), Wire(stored.config()));
  EXPECT_EQ(NextRequest("/lift_control")["cmd"], "10001");

  tarnwick::UpdateLiftConfigReq update;
  *update.mutable_config() = stored.config();
  ASSERT_TRUE(Robot("reply /lift_control status=7").ok());
  const grpc::Status failed = Call("UpdateLiftConfig", update);
  EXPECT_EQ(failed.error_message(), "update lift config fail,err is lift control status 7");
  auto sent = NextRequest("/lift_control");
  EXPECT_EQ(sent["cmd"], "10000");
  EXPECT_EQ(sent["req_data"], "text:" + rcl::EscapeText(Wire(stored.config()))) << "payload bytes as they are";
  EXPECT_EQ(Call("GetLiftConfig", tarnwick::GetLiftConfigReq()).error_message(),
            "get lift config fail,err is lift control status 7");
  NextRequest("/lift_control");
  EXPECT_EQ(log.text().find("s3cr3t"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("LiftControl cmd is 10001"), std::string::npos) << log.text();
}

// Calls in flight at once each get their own reply.
TEST_F(RobotCommands, ConcurrentCommandsGetTheirOwnReplies) {
  ASSERT_TRUE(Robot("hold /do_task 5").ok());
  std::vector<std::thread> threads;
  std::vector<grpc::Status> results(5);
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      tarnwick::InitLocationReq req;
      req.mutable_poserequest()->set_map_id(i);
      results[i] = Call("InitLocation", req);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error_message();
  for (int i = 0; i < 5; ++i) NextRequest("/do_task");
}

// A robot that never answers holds a call only until the caller's deadline or our ceiling,
// and the calls leave no threads behind.
TEST_F(RobotCommands, UnansweredCommandsEnd) {
  ASSERT_TRUE(Robot("drop /do_task").ok());
  ASSERT_TRUE(Robot("drop /get_map").ok());
  const int baseline = ThreadCount();
  // The caller's own gRPC ends its call at its deadline whatever the handler does: the proof is
  // the handler's own end, within a minute of the call's start, well before the map call's
  // ceiling (120 s). The deadline leaves the request time to reach the robot.
  const auto start = std::chrono::steady_clock::now();
  grpc::Status status = Call("GetBuildMap", tarnwick::GetBuildMapReq(), nullptr, 3s, "caller-deadline");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  auto handler = served_->ends->Wait("caller-deadline", start + 60s);
  ASSERT_TRUE(handler.has_value()) << "the handler did not end at the caller's deadline";
  // The server counts the deadline from the call's arrival, so the caller's reset of the
  // stream at its own deadline may reach the handler first: either way the caller ended it.
  const std::map<grpc::StatusCode, std::string> ends_by_caller = {
      {grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"},
      {grpc::StatusCode::CANCELLED, "context canceled"}};
  const auto end = ends_by_caller.find(handler->error_code());
  ASSERT_NE(end, ends_by_caller.end()) << handler->error_code() << ": " << handler->error_message();
  EXPECT_THAT(handler->error_message(), ::testing::HasSubstr(end->second));
  NextRequest("/get_map");
  // No deadline of the caller's: the ceiling (2 s for commands in this suite).
  status = Call("GetFSMStatus", tarnwick::FsmStatusReq(), nullptr, 60s);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.error_message(), "ros service /do_task: no reply within 2s");
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([] { Call("InitLocation", tarnwick::InitLocationReq(), nullptr, 300ms); });
  }
  for (auto& t : threads) t.join();
  // The handlers end with their callers; gRPC retires its idle threads a little later and
  // may keep a few. The bound is for threads that stay, not for a slow machine.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (ThreadCount() > baseline + 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_LE(ThreadCount(), baseline + 4);
}

// A caller that gives up in the middle of a command with a cloud call after it: it gets its
// own end at once, while the robot still holds the command; the robot's later answer is
// awaited and the cloud call goes out all the same. A proxy destroyed meanwhile ends and
// awaits what still runs.
TEST_F(RobotCommands, CloudCallsAfterACommandOutliveACallerThatGaveUp) {
  auto ca = peers::TestCa::Generate();
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  const std::filesystem::path ca_file =
      std::filesystem::temp_directory_path() / ("robot-commands-ca-" + std::to_string(::getpid()) + ".crt");
  std::ofstream(ca_file) << ca->ca_cert;
  auto api = peers::ScriptedServer::Start(&*ca);
  auto task_manage = peers::ScriptedServer::Start(nullptr);
  auto maps = peers::ScriptedServer::Start(nullptr);
  ASSERT_TRUE(api && task_manage && maps);
  const char* kRemind = "/robot_api_server.RobotApiServer/AddMsgRemind";
  const char* kManage = "/task_manage.TaskManage/TaskDataManage";
  const char* kUploadTask = "/map_transmission.MapTransmission/CreateUploadTask";
  api->SetDefault(kRemind, peers::Answer::Reply());
  task_manage->SetDefault(kManage, peers::Answer::Reply());
  maps->SetDefault(kUploadTask, peers::Answer::Reply());
  proxy::Config conf;
  conf.Envs.ApiServer.Addr = {api->address(), true};
  conf.Run.Server.TaskManageAddr = task_manage->address();
  conf.Run.Server.MapTransmissionAddr = maps->address();
  proxy::CloudClients clients(conf, ca_file.string());
  proxy::ClientCommandCloud cloud(clients, std::string(kHardwareStandinDir) + "/libkorvelin-hardware.so.3");
  // The production ceiling: the robot's late answer comes well within it.
  ros::BridgeOptions options;
  options.node_base = "robot_commands_follow_up";
  auto bridge = ros::Bridge::Create(options);
  ASSERT_TRUE(bridge.ok()) << bridge.error().message();
  ros::Center center(**bridge, **bridge);
  auto robot_proxy = std::make_unique<proxy::RobotProxy>(proxy::RobotProxyDeps{{}, &center, &cloud});

  tarnwick::TaskReq task;
  task.mutable_wccleantaskdesc()->set_name("lobby");
  wc_clean_task::CompleteCompartmentMapResp mapped;
  *mapped.mutable_compartment_uuid() = Uuid('x');
  ASSERT_TRUE(Robot("reply /do_task when cmd=313 rsp_data=" + Hex(Wire(mapped))).ok());
  tarnwick::CompleteCompartmentMappingReq complete;
  *complete.mutable_compartment_seg_id() = Uuid('s');

  struct Case {
    const char* method;
    std::function<Error(proxy::RobotProxy&, const Context&)> call;
    const char* cmd;
    peers::ScriptedServer* cloud;
    const char* cloud_method;
    bool deadline;  // the caller's deadline passes, else the caller cancels
  };
  const Case cases[] = {
      {"DoTask", [&](auto& p, const Context& c) { return p.DoTask(c, task).error(); }, "2003", api.get(), kRemind,
       false},
      {"CancelAllTask", [](auto& p, const Context& c) { return p.CancelAllTask(c, tarnwick::CurTaskOpReq()).error(); },
       "506", task_manage.get(), kManage, false},
      {"CompleteCompartmentMapping",
       [&](auto& p, const Context& c) { return p.CompleteCompartmentMapping(c, complete).error(); }, "313", maps.get(),
       kUploadTask, false},
      {"CancelAllTask by deadline",
       [](auto& p, const Context& c) { return p.CancelAllTask(c, tarnwick::CurTaskOpReq()).error(); }, "506",
       task_manage.get(), kManage, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const size_t before = c.cloud->Calls(c.cloud_method).size();
    // The robot answers once a second command comes.
    ASSERT_TRUE(Robot("hold /do_task 2").ok());
    const Context caller = c.deadline ? Context().WithTimeout(1s) : Context().WithCancel();
    Error ended;
    std::thread call([&] { ended = c.call(*robot_proxy, caller); });
    EXPECT_EQ(NextRequest("/do_task")["cmd"], c.cmd);
    if (!c.deadline) caller.Cancel();
    call.join();
    ASSERT_TRUE(ended.status().has_value()) << ended.message();
    EXPECT_EQ(ended.status()->code, c.deadline ? 4 : 1) << ended.message();
    EXPECT_EQ(c.cloud->Calls(c.cloud_method).size(), before) << "the robot has not answered yet";

    EXPECT_TRUE(center.Send(Deadline(10s), ros::commands::kGetFSMStatus).ok());
    EXPECT_EQ(NextRequest("/do_task")["cmd"], "1001");
    ASSERT_TRUE(c.cloud->WaitCalls(c.cloud_method, before + 1)) << "the cloud call after the robot's answer";
  }
  const auto reminder = api->Calls(kRemind).back().request;
  robot_api_server::AddMsgRemindReq remind;
  ASSERT_TRUE(remind.ParseFromString(reminder));
  EXPECT_EQ(remind.msg(), "清洁任务：lobby，已开始");
  EXPECT_EQ(task_manage->Calls(kManage).back().request, std::string("\x08\x01\x22\x02\x10\x04", 6));
  map_transmission::CreateUploadTaskReq upload;
  ASSERT_TRUE(upload.ParseFromString(maps->Calls(kUploadTask).back().request));
  EXPECT_EQ(upload.map_id().uuid(), std::string(16, 'x'));
  EXPECT_EQ(upload.compartment_seg_id().uuid(), std::string(16, 's'));

  // A report the cloud refuses after the caller gave up is logged: nobody else hears of it.
  {
    LogCapture log;
    task_manage->Queue(kManage, peers::Answer::Fail(grpc::StatusCode::FAILED_PRECONDITION, "no record"));
    ASSERT_TRUE(Robot("hold /do_task 2").ok());
    const Context caller = Context().WithCancel();
    std::thread call([&] { robot_proxy->CancelAllTask(caller, tarnwick::CurTaskOpReq()); });
    NextRequest("/do_task");
    caller.Cancel();
    call.join();
    const size_t before = task_manage->Calls(kManage).size();
    EXPECT_TRUE(center.Send(Deadline(10s), ros::commands::kGetFSMStatus).ok());
    NextRequest("/do_task");
    ASSERT_TRUE(task_manage->WaitCalls(kManage, before + 1));
    const std::string line = "rpc error: code = FailedPrecondition desc = no record";
    for (auto end = std::chrono::steady_clock::now() + 10s;
         log.text().find(line) == std::string::npos && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  }

  // Destroyed with a command still held: its wait ends, and so does everything it used.
  ASSERT_TRUE(Robot("hold /do_task 2").ok());
  const Context caller = Context().WithCancel();
  std::thread call([&] { robot_proxy->CancelAllTask(caller, tarnwick::CurTaskOpReq()); });
  NextRequest("/do_task");
  caller.Cancel();
  call.join();
  const size_t reports = task_manage->Calls(kManage).size();
  robot_proxy.reset();
  EXPECT_EQ(task_manage->Calls(kManage).size(), reports) << "no report of a command that did not end";
  EXPECT_TRUE(center.Send(Deadline(10s), ros::commands::kGetFSMStatus).ok()) << "the robot lets go of it";
  std::filesystem::remove(ca_file);
}

}  // namespace
}  // namespace tarn::testutil
