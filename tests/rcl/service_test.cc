#include <gtest/gtest.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvelin_mapping_ros_msgs/srv/gen_narrow_corridor.h"
#include "korvelin_mapping_ros_msgs/srv/get_map.h"
#include "korvelin_mapping_ros_msgs/srv/post_process.h"
#include "korvelin_protocol/msg/task_center_fsm_status.h"
#include "korvelin_protocol/srv/lift_control_srv.h"
#include "korvelin_protocol/srv/task_center_srv.h"
#include "nav_msgs/msg/occupancy_grid.h"
#include "peers/robot/robot_peer_process.h"
#include "rcl/dds_test_env.h"
#include "rcl/internal/dds_util.h"
#include "rcl/internal/serdata.h"
#include "rcl/names.h"
#include "rcl/rcl.h"

namespace tarn::rcl {
namespace {

using namespace std::chrono_literals;
using tarn::testutil::RobotPeerProcess;

// The bound of every wait for the robot and for DDS: only a fault reaches it. A sanitizer build
// on a busy machine took over 30 s to have the robot publish a 4 MB map.
constexpr auto kWait = 2min;

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// RAII over the C request and response structs of TaskCenterSrv.
struct TaskCall {
  TaskCall(int32_t model, int32_t cmd, std::vector<uint8_t> biz) {
    korvelin_protocol__srv__TaskCenterSrv_Request__init(&req);
    korvelin_protocol__srv__TaskCenterSrv_Response__init(&resp);
    req.model_id = model;
    req.cmd = cmd;
    rosidl_runtime_c__uint8__Sequence__init(&req.biz_data, biz.size());
    if (!biz.empty()) std::memcpy(req.biz_data.data, biz.data(), biz.size());
  }
  ~TaskCall() {
    korvelin_protocol__srv__TaskCenterSrv_Request__fini(&req);
    korvelin_protocol__srv__TaskCenterSrv_Response__fini(&resp);
  }
  std::vector<uint8_t> rsp_data() const { return {resp.rsp_data.data, resp.rsp_data.data + resp.rsp_data.size}; }
  std::string errmsg() const { return {resp.errmsg.data, resp.errmsg.size}; }
  korvelin_protocol__srv__TaskCenterSrv_Request req;
  korvelin_protocol__srv__TaskCenterSrv_Response resp;
};

const rosidl_service_type_support_t* TaskTs() {
  return ROSIDL_GET_SRV_TYPE_SUPPORT(korvelin_protocol, srv, TaskCenterSrv);
}

// The proxy side's node, and the stand-in robot in a process of its own.
class RobotServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::UseTestDomain();
    auto peer = RobotPeerProcess::Start(tarn::testutil::kRobotPeerPath);
    ASSERT_TRUE(peer.ok()) << peer.error().message();
    robot_ = std::move(*peer);
    ContextOptions options;
    options.arguments = {"--ros-args", "--log-level", "INFO"};
    auto ctx = RosContext::Create(options);
    ASSERT_TRUE(ctx.ok()) << ctx.error().message();
    auto node = Node::Create(*ctx, "tarnwick");
    ASSERT_TRUE(node.ok()) << node.error().message();
    node_ = *node;
  }

  Context Deadline() const { return Context().WithTimeout(kWait); }

  std::unique_ptr<Client> ReadyClient(const rosidl_service_type_support_t* ts, const char* name) {
    auto c = Client::Create(node_, ts, name);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return nullptr;
    EXPECT_TRUE((*c)->WaitForService(Deadline()).ok());
    return std::move(*c);
  }

  // The robot's report of request `seq` of `client`; reports of other clients' requests stay
  // for whoever waits for them.
  Result<std::string> WaitRequest(const Client& client, int64_t seq) {
    return robot_->WaitEvent("request " + client.service_name() + " client=" + std::to_string(client.guid()) +
                                 " seq=" + std::to_string(seq) + " ",
                             Deadline());
  }

  std::unique_ptr<RobotPeerProcess> robot_;
  std::shared_ptr<Node> node_;
};

// A stand-in that does not end with its input (here told to run on) is killed on the way out:
// a failing test that drops it ends in seconds, not at the test runner's limit.
TEST(RobotPeerProcess, OneThatRunsOnIsStoppedWhenDropped) {
  testutil::UseTestDomain();
  auto peer = RobotPeerProcess::Start(tarn::testutil::kRobotPeerPath, {"--keep-running"});
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  peer->reset();  // returns: the test would otherwise wait here until the runner's limit
}

TEST_F(RobotServiceTest, TaskCenterEchoesPayloadWithNulBytesAndReportsItsRequest) {
  auto client = ReadyClient(TaskTs(), "/do_task");
  ASSERT_TRUE(client);
  const std::vector<uint8_t> biz{0x0a, 0x00, 0x12, 0x00, 0xff};
  TaskCall call(4, 2003, biz);
  ServiceInfo info;
  Error err = client->Call(Deadline(), &call.req, &call.resp, &info);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(call.resp.status, 0);
  EXPECT_EQ(call.rsp_data(), biz);
  EXPECT_EQ(info.request_id.writer_guid, client->guid());
  EXPECT_EQ(info.request_id.sequence_number, 1);

  auto seen = WaitRequest(*client, 1);
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_NE(seen->find("model_id=4 cmd=2003 biz_data=hex:" + Hex(biz.data(), biz.size())), std::string::npos) << *seen;

  // An empty payload goes out as an empty sequence.
  TaskCall empty(101, 1001, {});
  ASSERT_TRUE(client->Call(Deadline(), &empty.req, &empty.resp).ok());
  EXPECT_TRUE(empty.rsp_data().empty());
  EXPECT_EQ(empty.resp.rsp_data.size, 0u);
}

TEST_F(RobotServiceTest, NonZeroStatusComesBackAsAReplyNotAnError) {
  ASSERT_TRUE(
      robot_->Command("reply /do_task when cmd=9 status=30003 errmsg=text:no%20base%20station", Deadline()).ok());
  auto client = ReadyClient(TaskTs(), "/do_task");
  ASSERT_TRUE(client);
  TaskCall failing(4, 9, {1});
  ASSERT_TRUE(client->Call(Deadline(), &failing.req, &failing.resp).ok());
  EXPECT_EQ(failing.resp.status, 30003);
  EXPECT_EQ(failing.errmsg(), "no base station");
  TaskCall fine(4, 10, {1});
  ASSERT_TRUE(client->Call(Deadline(), &fine.req, &fine.resp).ok());
  EXPECT_EQ(fine.resp.status, 0);
  EXPECT_EQ(fine.errmsg(), "");
}

TEST_F(RobotServiceTest, ConcurrentCallsEachGetTheirOwnReply) {
  // The robot answers the three requests only when all are in, last one first.
  ASSERT_TRUE(robot_->Command("hold /do_task 3", Deadline()).ok());
  auto client = ReadyClient(TaskTs(), "/do_task");
  ASSERT_TRUE(client);
  std::vector<std::unique_ptr<TaskCall>> calls;
  for (uint8_t i = 0; i < 3; ++i)
    calls.push_back(std::make_unique<TaskCall>(4, 2000 + i, std::vector<uint8_t>{i, 0, i}));
  std::vector<Error> errors(3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { errors[i] = client->Call(Deadline(), &calls[i]->req, &calls[i]->resp); });
  }
  for (auto& t : threads) t.join();
  for (uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(errors[i].ok()) << errors[i].message();
    EXPECT_EQ(calls[i]->rsp_data(), (std::vector<uint8_t>{i, 0, i}));
  }
}

TEST_F(RobotServiceTest, CallsEndWithTheirContextWhenNoReplyComes) {
  // No node serves this name: only the context can end the call.
  auto absent = Client::Create(node_, TaskTs(), "/no_such_service");
  ASSERT_TRUE(absent.ok());
  TaskCall call(4, 2003, {});
  Context cancel = Context().WithCancel();
  std::thread canceller([&] { cancel.Cancel(); });
  Error err = (*absent)->Call(cancel, &call.req, &call.resp);
  canceller.join();
  EXPECT_EQ(err.message(), ContextCanceled().message());
  err = (*absent)->Call(Context().WithTimeout(50ms), &call.req, &call.resp);
  EXPECT_EQ(err.message(), ContextDeadlineExceeded().message());

  // A context that has already ended wins over a reply that is already there.
  auto quick = ReadyClient(TaskTs(), "/do_task");
  ASSERT_TRUE(quick);
  auto ws = WaitSet::Create();
  ASSERT_TRUE(ws.ok());
  ASSERT_TRUE((*ws)->Add(*quick).ok());
  auto seq = quick->SendRequest(&call.req);
  ASSERT_TRUE(seq.ok());
  ASSERT_TRUE((*ws)->Wait(Deadline()).ok());  // the reply has arrived
  Context ended = Context().WithCancel();
  ended.Cancel();
  err = quick->TakeResponse(ended, *seq, &call.resp);
  EXPECT_EQ(err.message(), ContextCanceled().message());
  auto left = quick->TakeResponse(&call.resp, nullptr);
  ASSERT_TRUE(left.ok());
  EXPECT_FALSE(*left) << "the given-up reply is not handed out later";

  // The robot's node runs but never answers.
  ASSERT_TRUE(robot_->Command("drop /do_task", Deadline()).ok());
  auto silent = ReadyClient(TaskTs(), "/do_task");
  ASSERT_TRUE(silent);
  err = silent->Call(Context().WithTimeout(200ms), &call.req, &call.resp);
  EXPECT_EQ(err.message(), ContextDeadlineExceeded().message());
  ASSERT_TRUE(WaitRequest(*silent, 1).ok());  // it did go out

  // Closing the client ends a waiting call with the client's own error. The robot has taken
  // the request (its second), so the call waits for the reply when the close comes.
  Error closed;
  std::thread waiter([&] { closed = silent->Call(Deadline(), &call.req, &call.resp); });
  ASSERT_TRUE(WaitRequest(*silent, 2).ok());
  silent->Close();
  waiter.join();
  EXPECT_NE(closed.message().find("client closed"), std::string::npos) << closed.message();
  EXPECT_FALSE(silent->Call(Deadline(), &call.req, &call.resp).ok());
}

// A close may come at any point of a call: before its request is written, while it is, or
// while the call waits. Every call it meets ends with the client's own error. The calls'
// contexts have ended, so each call ends at once and the threads call again and again until
// the close stops them.
TEST_F(RobotServiceTest, CallsThatMeetACloseEndWithTheClientsOwnError) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  Context ended = Context().WithCancel();
  ended.Cancel();
  // No reader of the requests, and the robot's.
  for (const char* service : {"/no_such_service", "/do_task"}) {
    SCOPED_TRACE(service);
    for (int round = 0; round < kRounds; ++round) {
      auto client = Client::Create(node_, TaskTs(), service);
      ASSERT_TRUE(client.ok()) << client.error().message();
      if (std::string(service) == "/do_task") {
        ASSERT_TRUE((*client)->WaitForService(Deadline()).ok());
      }
      std::atomic<int> calls{0};
      std::vector<Error> last(kThreads);
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          TaskCall call(4, 2003, {1, 2, 3});
          while (true) {
            Error err = (*client)->Call(ended, &call.req, &call.resp);
            calls.fetch_add(1);
            if (err.message() != ContextCanceled().message()) {
              last[static_cast<size_t>(i)] = err;
              return;
            }
          }
        });
      }
      while (calls.load() < kThreads) std::this_thread::yield();
      (*client)->Close();
      for (auto& t : threads) t.join();
      for (const Error& err : last) {
        EXPECT_NE(err.message().find("client closed"), std::string::npos) << "round " << round << ": " << err.message();
      }
    }
  }
}

TEST_F(RobotServiceTest, MapServicesAndLiftControl) {
  ASSERT_TRUE(robot_->Command("reply /gen_narrow status.code=255 status.message=text:bad%00zone", Deadline()).ok());

  auto get_map = ReadyClient(ROSIDL_GET_SRV_TYPE_SUPPORT(korvelin_mapping_ros_msgs, srv, GetMap), "/get_map");
  ASSERT_TRUE(get_map);
  korvelin_mapping_ros_msgs__srv__GetMap_Request map_req;
  korvelin_mapping_ros_msgs__srv__GetMap_Response map_resp;
  korvelin_mapping_ros_msgs__srv__GetMap_Request__init(&map_req);
  korvelin_mapping_ros_msgs__srv__GetMap_Response__init(&map_resp);
  ASSERT_TRUE(get_map->Call(Deadline(), &map_req, &map_resp).ok());
  EXPECT_EQ(map_resp.map.info.width, 4u);
  EXPECT_EQ(map_resp.map.info.height, 3u);
  EXPECT_FLOAT_EQ(map_resp.map.info.resolution, 0.05f);
  EXPECT_EQ(map_resp.map.info.origin.position.x, 1.0);
  ASSERT_EQ(map_resp.map.data.size, 12u);
  EXPECT_EQ(map_resp.map.data.data[2], -1);
  EXPECT_STREQ(map_resp.map.header.frame_id.data, "map");
  korvelin_mapping_ros_msgs__srv__GetMap_Request__fini(&map_req);
  korvelin_mapping_ros_msgs__srv__GetMap_Response__fini(&map_resp);

  struct Case {
    const char* service;
    const rosidl_service_type_support_t* ts;
    uint8_t code;
    std::string message;
  };
  for (const Case& c :
       {Case{"/post_process", ROSIDL_GET_SRV_TYPE_SUPPORT(korvelin_mapping_ros_msgs, srv, PostProcess), 0,
             "ok:/opt/korvelin/data/resource/map/1/usemap.pgm"},
        Case{"/gen_narrow", ROSIDL_GET_SRV_TYPE_SUPPORT(korvelin_mapping_ros_msgs, srv, GenNarrowCorridor), 255,
             std::string("bad\0zone", 8)}}) {
    SCOPED_TRACE(c.service);
    auto client = ReadyClient(c.ts, c.service);
    ASSERT_TRUE(client);
    // PostProcess and GenNarrowCorridor share one shape.
    korvelin_mapping_ros_msgs__srv__PostProcess_Request req;
    korvelin_mapping_ros_msgs__srv__PostProcess_Response resp;
    korvelin_mapping_ros_msgs__srv__PostProcess_Request__init(&req);
    korvelin_mapping_ros_msgs__srv__PostProcess_Response__init(&resp);
    rosidl_runtime_c__String__assign(&req.filename, "/opt/korvelin/data/resource/map/1/usemap.pgm");
    ASSERT_TRUE(client->Call(Deadline(), &req, &resp).ok());
    EXPECT_EQ(resp.status.code, c.code);
    EXPECT_EQ(std::string(resp.status.message.data, resp.status.message.size), c.message);
    korvelin_mapping_ros_msgs__srv__PostProcess_Request__fini(&req);
    korvelin_mapping_ros_msgs__srv__PostProcess_Response__fini(&resp);
  }

  auto lift = ReadyClient(ROSIDL_GET_SRV_TYPE_SUPPORT(korvelin_protocol, srv, LiftControlSrv), "/lift_control");
  ASSERT_TRUE(lift);
  korvelin_protocol__srv__LiftControlSrv_Request lreq;
  korvelin_protocol__srv__LiftControlSrv_Response lresp;
  korvelin_protocol__srv__LiftControlSrv_Request__init(&lreq);
  korvelin_protocol__srv__LiftControlSrv_Response__init(&lresp);
  const std::string config("\x0a\x03wl1\x00\x12", 7);
  lreq.cmd = 10000;
  rosidl_runtime_c__String__assignn(&lreq.req_data, config.data(), config.size());
  ASSERT_TRUE(lift->Call(Deadline(), &lreq, &lresp).ok());
  EXPECT_EQ(std::string(lresp.resp_data.data, lresp.resp_data.size), config);
  korvelin_protocol__srv__LiftControlSrv_Request__fini(&lreq);
  korvelin_protocol__srv__LiftControlSrv_Response__fini(&lresp);
}

TEST_F(RobotServiceTest, LowLevelRepliesMakeTheClientReadyInAWaitSet) {
  auto client = ReadyClient(TaskTs(), "/do_task");
  ASSERT_TRUE(client);
  auto ws = WaitSet::Create();
  ASSERT_TRUE(ws.ok());
  ASSERT_TRUE((*ws)->Add(*client).ok());
  TaskCall a(4, 1, {0xaa}), b(4, 2, {0xbb});
  auto sa = client->SendRequest(&a.req);
  auto sb = client->SendRequest(&b.req);
  ASSERT_TRUE(sa.ok() && sb.ok());
  EXPECT_EQ(*sb, *sa + 1);
  std::vector<int64_t> answered;
  while (answered.size() < 2) {
    auto r = (*ws)->Wait(Deadline());
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->clients.size(), 1u);
    TaskCall out(0, 0, {});
    ServiceInfo info;
    auto got = client->TakeResponse(&out.resp, &info);
    ASSERT_TRUE(got.ok()) << got.error().message();
    if (!*got) continue;
    answered.push_back(info.request_id.sequence_number);
    const std::vector<uint8_t> want =
        info.request_id.sequence_number == *sa ? std::vector<uint8_t>{0xaa} : std::vector<uint8_t>{0xbb};
    EXPECT_EQ(out.rsp_data(), want);
  }
  EXPECT_EQ(answered.size(), 2u);
  auto r = (*ws)->Wait(Deadline(), 0ms);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
}

// ---- topics from the robot's process ---------------------------------------------------

TEST_F(RobotServiceTest, TopicsCrossProcessesIncludingAFourMegabyteMap) {
  const auto* fsm_ts = ROSIDL_GET_MSG_TYPE_SUPPORT(korvelin_protocol, msg, TaskCenterFsmStatus);
  auto fsm = Subscription::Create(node_, fsm_ts, "/fsm_status");
  const auto* grid_ts = ROSIDL_GET_MSG_TYPE_SUPPORT(nav_msgs, msg, OccupancyGrid);
  auto map = Subscription::Create(node_, grid_ts, "/cropped_map");
  auto ws = WaitSet::Create();
  ASSERT_TRUE(fsm.ok() && map.ok() && ws.ok());
  ASSERT_TRUE(
      robot_->Command("wait-subscribers /fsm_status korvelin_protocol/msg/TaskCenterFsmStatus 1", Deadline()).ok());
  ASSERT_TRUE(robot_->Command("wait-subscribers /cropped_map nav_msgs/msg/OccupancyGrid 1", Deadline()).ok());
  ASSERT_TRUE(robot_
                  ->Command("publish /fsm_status korvelin_protocol/msg/TaskCenterFsmStatus status=3 sub_status=7 "
                            "header.frame_id=text:base",
                            Deadline())
                  .ok());
  constexpr size_t kCells = 2048 * 2048;
  ASSERT_TRUE(
      robot_
          ->Command("publish /cropped_map nav_msgs/msg/OccupancyGrid info.width=2048 info.height=2048 data=pattern:" +
                        std::to_string(kCells),
                    Deadline())
          .ok());

  ASSERT_TRUE((*ws)->Add(**fsm).ok());
  ASSERT_TRUE((*ws)->Add(**map).ok());
  korvelin_protocol__msg__TaskCenterFsmStatus status;
  korvelin_protocol__msg__TaskCenterFsmStatus__init(&status);
  nav_msgs__msg__OccupancyGrid grid;
  nav_msgs__msg__OccupancyGrid__init(&grid);
  bool got_status = false, got_map = false;
  Context deadline = Deadline();
  while (!(got_status && got_map)) {
    auto r = (*ws)->Wait(deadline);
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (Subscription* s : r->subscriptions) {
      if (s == fsm->get()) {
        auto t = s->Take(&status);
        ASSERT_TRUE(t.ok()) << t.error().message();
        got_status = got_status || *t;
      } else {
        auto t = s->Take(&grid);
        ASSERT_TRUE(t.ok()) << t.error().message();
        got_map = got_map || *t;
      }
    }
  }
  EXPECT_EQ(status.status, 3);
  EXPECT_EQ(status.sub_status, 7);
  EXPECT_STREQ(status.header.frame_id.data, "base");
  EXPECT_EQ(grid.info.width, 2048u);
  ASSERT_EQ(grid.data.size, kCells);
  size_t wrong = 0;
  for (size_t i = 0; i < kCells; ++i) wrong += static_cast<uint8_t>(grid.data.data[i]) != i % 251;
  EXPECT_EQ(wrong, 0u);
  korvelin_protocol__msg__TaskCenterFsmStatus__fini(&status);
  nav_msgs__msg__OccupancyGrid__fini(&grid);
}

// A close may come at any point of a reply: before it is written or while it is. Every reply
// it meets ends with the service's own error, and none writes on a deleted writer or type. The
// replies go to a caller the service has never heard of, so none waits for a reader.
TEST(ServiceClose, RepliesThatMeetACloseEndWithTheServicesOwnError) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  testutil::UseTestDomain();
  auto ctx = RosContext::Create({});
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  auto node = Node::Create(*ctx, "service_close_test");
  ASSERT_TRUE(node.ok()) << node.error().message();
  for (int round = 0; round < kRounds; ++round) {
    auto service = Service::Create(*node, TaskTs(), "/closing_service");
    ASSERT_TRUE(service.ok()) << service.error().message();
    std::atomic<int> replies{0};
    std::vector<Error> last(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        TaskCall call(4, 2003, {1, 2, 3});
        for (int64_t seq = 1;; ++seq) {
          Error err = (*service)->SendResponse({static_cast<uint64_t>(i + 1), seq}, &call.resp);
          replies.fetch_add(1);
          if (!err.ok()) {
            last[static_cast<size_t>(i)] = err;
            return;
          }
        }
      });
    }
    while (replies.load() < kThreads) std::this_thread::yield();
    (*service)->Close();
    for (auto& t : threads) t.join();
    for (const Error& err : last) {
      EXPECT_NE(err.message().find("service closed"), std::string::npos) << "round " << round << ": " << err.message();
    }
  }
}

// A caller whose reply reader this service has not yet discovered: the reply waits for the
// reader instead of going out to no one. The caller here is raw DDS, so its reader can be
// created after its request has been taken.
class ServiceReply : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::UseTestDomain();
    auto ctx = RosContext::Create({});
    ASSERT_TRUE(ctx.ok()) << ctx.error().message();
    ctx_ = *ctx;
    auto node = Node::Create(ctx_, "late_reader_test");
    ASSERT_TRUE(node.ok()) << node.error().message();
    auto service = Service::Create(*node, TaskTs(), "/late_reader");
    ASSERT_TRUE(service.ok()) << service.error().message();
    service_ = std::move(*service);
    auto members = ServiceMembersOf(TaskTs());
    ASSERT_TRUE(members.ok());

    const dds_entity_t participant = ctx_->participant();
    const ddsi_sertype* sertype = nullptr;
    auto rq_topic = internal::CreateRawTopic(participant, DdsRequestTopicName("/late_reader"),
                                             DdsTypeName((*members)->request_members_), &sertype);
    ASSERT_TRUE(rq_topic.ok());
    rq_topic_ = *rq_topic;
    auto rp_topic = internal::CreateRawTopic(participant, DdsReplyTopicName("/late_reader"),
                                             DdsTypeName((*members)->response_members_), &sertype);
    ASSERT_TRUE(rp_topic.ok());
    rp_topic_ = *rp_topic;
    qos_ = internal::ToDdsQos(ServicesDefaultQoS());
    static constexpr char kUserData[] = "clientid=late.1;";
    dds_qset_userdata(qos_, kUserData, sizeof(kUserData) - 1);
    writer_ = dds_create_writer(participant, rq_topic_, qos_, nullptr);
    ASSERT_GT(writer_, 0);
    ASSERT_TRUE(internal::PollUntil(Context().WithTimeout(kWait), [&]() -> Result<bool> {
                  dds_publication_matched_status_t st;
                  dds_get_publication_matched_status(writer_, &st);
                  return st.current_count > 0;
                }).ok());

    // Plain CDR: header {guid 7, sequence 1}, model_id 4, cmd 5, empty biz_data.
    RawSample request;
    request.bytes = {0, 1, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(dds_write(writer_, &request), DDS_RETCODE_OK);
    ASSERT_TRUE(internal::PollUntil(Context().WithTimeout(kWait), [&] {
                  return service_->TakeRequest(&call_.req, &info_);
                }).ok());
    EXPECT_EQ(call_.req.cmd, 5);
  }

  void TearDown() override {
    if (reader_ > 0) dds_delete(reader_);
    if (writer_ > 0) dds_delete(writer_);
    if (qos_ != nullptr) dds_delete_qos(qos_);
    internal::DeleteEntity(&rq_topic_);
    internal::DeleteEntity(&rp_topic_);
  }

  std::shared_ptr<RosContext> ctx_;
  std::unique_ptr<Service> service_;
  dds_entity_t rq_topic_ = 0, rp_topic_ = 0, writer_ = 0, reader_ = 0;
  dds_qos_t* qos_ = nullptr;
  TaskCall call_{0, 0, {}};
  ServiceInfo info_;
};

TEST_F(ServiceReply, WaitsForTheCallersReplyReader) {
  Error sent;
  std::thread replier([&] { sent = service_->SendResponse(info_.request_id, &call_.resp); });
  std::this_thread::sleep_for(100ms);  // the reply is now waiting for a reader
  reader_ = dds_create_reader(ctx_->participant(), rp_topic_, qos_, nullptr);
  ASSERT_GT(reader_, 0);
  replier.join();
  EXPECT_TRUE(sent.ok()) << sent.message();
  ASSERT_TRUE(internal::PollUntil(Context().WithTimeout(kWait), [&]() -> Result<bool> {
                ddsi_serdata* d = nullptr;
                dds_sample_info_t si;
                if (dds_takecdr(reader_, &d, 1, &si, DDS_ANY_STATE) <= 0) return false;
                internal::RequestHeader h{};
                auto bytes = SerdataPayload(d);
                const bool ours =
                    internal::ReadRequestHeader(bytes.data(), bytes.size(), &h) && h.guid == 7 && h.sequence == 1;
                ddsi_serdata_unref(d);
                return ours;
              }).ok());
}

// A close ends the wait of such a reply, before or while it waits, with the service's own error.
TEST_F(ServiceReply, ACloseEndsTheWaitForTheReader) {
  Error sent;
  std::thread replier([&] { sent = service_->SendResponse(info_.request_id, &call_.resp); });
  // Mostly the reply waits for the reader by then; wherever the close meets it, the answer is the same.
  std::this_thread::sleep_for(100ms);
  service_->Close();
  replier.join();
  EXPECT_NE(sent.message().find("service closed"), std::string::npos) << sent.message();
}

// ---- the stand-in robot's answers -----------------------------------------------------

// Each command takes its own answer: a command whose caller gave up leaves no answer for the
// next one to take, and commands sent at once from several threads, each line longer than a
// pipe takes in one write, get theirs, errors included.
TEST_F(RobotServiceTest, EachCommandTakesItsOwnAnswer) {
  // Four records 250 ms apart: its answer comes long after its caller gave up.
  EXPECT_FALSE(robot_
                   ->Command("publish /fsm_status korvelin_protocol/msg/TaskCenterFsmStatus count=4 every=250 status=3",
                             Context().WithTimeout(50ms))
                   .ok());
  EXPECT_EQ(robot_->Command("hold /no_such_service 1", Deadline()).message(),
            "robot peer: no service /no_such_service");
  EXPECT_TRUE(robot_->Command("default /do_task", Deadline()).ok());

  constexpr int kThreads = 8, kEach = 4;
  const std::string pad(64 * 1024, 'x');
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string service = "/no_such_" + std::to_string(t) + "_" + std::to_string(i);
        const Error err = robot_->Command("hold " + service + " 1 pad=text:" + pad, Deadline());
        if (err.message() != "robot peer: no service " + service) {
          ADD_FAILURE() << service << ": " << err.message().substr(0, 200);
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << kThreads * kEach << " commands";
}

// A command whose caller gave up ends in the robot before its next record: of forty records
// 100 ms apart, few come before one published once all forty would have been sent.
TEST_F(RobotServiceTest, CommandGivenUpEndsInTheRobot) {
  const auto* ts = ROSIDL_GET_MSG_TYPE_SUPPORT(korvelin_protocol, msg, TaskCenterFsmStatus);
  auto sub = Subscription::Create(node_, ts, "/fsm_status");
  auto ws = WaitSet::Create();
  ASSERT_TRUE(sub.ok() && ws.ok());
  ASSERT_TRUE((*ws)->Add(**sub).ok());
  const std::string kStatus = "/fsm_status korvelin_protocol/msg/TaskCenterFsmStatus";
  ASSERT_TRUE(robot_->Command("wait-subscribers " + kStatus + " 1", Deadline()).ok());
  korvelin_protocol__msg__TaskCenterFsmStatus status;
  korvelin_protocol__msg__TaskCenterFsmStatus__init(&status);
  // Takes records as they come, none left to the history's depth, until one has `last` as its
  // status or `until` ends; the count of the others, or -1 on an error.
  const auto take = [&](int last, const Context& until) {
    int others = 0;
    for (;;) {
      auto t = (*sub)->Take(&status);
      if (!t.ok()) return -1;
      if (*t && status.status == last) return others;
      if (*t) {
        ++others;
        continue;
      }
      if (until.Done() || !(*ws)->Wait(until).ok()) return until.Done() ? others : -1;
    }
  };

  const auto start = std::chrono::steady_clock::now();
  const Context publishing = Context().WithCancel();
  std::thread caller(
      [&] { EXPECT_FALSE(robot_->Command("publish " + kStatus + " count=40 every=100 status=3", publishing).ok()); });
  const int before_first = take(3, Deadline());
  publishing.Cancel();
  caller.join();
  ASSERT_EQ(before_first, 0) << "no record of the command came";
  const int until_all_sent = take(-1, Context().WithDeadline(start + 4s));
  ASSERT_TRUE(robot_->Command("publish " + kStatus + " status=77", Deadline()).ok());
  const int until_marker = take(77, Deadline());
  ASSERT_GE(until_all_sent, 0);
  ASSERT_GE(until_marker, 0);
  EXPECT_LT(until_all_sent + until_marker, 20) << "records of the command given up came after the first";
  korvelin_protocol__msg__TaskCenterFsmStatus__fini(&status);
}

}  // namespace
}  // namespace tarn::rcl
