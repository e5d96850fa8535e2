// The six typed clients against a real service server of the ROS client layer, over DDS on
// loopback: requests and responses cross the wire whole, a response starts from New, and
// the errors of the context and of the layer come back unchanged.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/set_up.h"
#include "humble_msgs/distinct_values.h"
#include "korvelin_mapping_ros_msgs/srv/GenNarrowCorridor.h"
#include "korvelin_mapping_ros_msgs/srv/GetMap.h"
#include "korvelin_mapping_ros_msgs/srv/PostProcess.h"
#include "korvelin_protocol/srv/DataCenterSrv.h"
#include "korvelin_protocol/srv/LiftControlSrv.h"
#include "korvelin_protocol/srv/TaskCenterSrv.h"
#include "rcl/dds_test_env.h"
#include "rcl/node.h"
#include "rcl/service.h"
#include "rcl/wait.h"
#include "support/mutex.h"
#include "test_support/ros_types_table.h"

namespace tarn::ros_test {
namespace {

using namespace std::chrono_literals;

// Looks the entry up by address, so ts must be the very object that the table points to, not an
// equal one.
const TypeEntry& EntryOf(const rosidl::MessageTypeSupport& ts) {
  for (const TypeEntry& entry : AllTypes()) {
    if (entry.type_support == &ts) {
      return entry;
    }
  }
  ADD_FAILURE() << "no table entry for " << ts.Name();
  // ADD_FAILURE only records the failure, and a function returning a reference has nothing to
  // return here.
  std::abort();
}

// The same type and seed give an equal record each time, so a test can rebuild an expected value
// instead of keeping it. Seed 10 starts the counter at 1000000 and seed 11 at 1100000, which keeps
// requests and responses apart.
std::unique_ptr<rosidl::Message> Filled(const rosidl::MessageTypeSupport& ts, uint64_t seed) {
  auto record = ts.New();
  DistinctValues values(seed);
  EntryOf(ts).fill(*record, values);
  return record;
}

// Answers every request of one service with the record that `respond` gives, converting
// through the bindings like a robot node's generated code would; keeps the last request.
class Server {
 public:
  using Respond = std::function<std::unique_ptr<rosidl::Message>()>;

  Server(std::shared_ptr<rcl::Node> node, const std::string& name, const rosidl::ServiceTypeSupport& ts,
         Respond respond)
      : ts_(ts), respond_(std::move(respond)) {
    auto service = rcl::Service::Create(std::move(node), ts.TypeSupport(), name);
    EXPECT_TRUE(service.ok()) << service.error().message();
    service_ = std::move(service).value();
    // Started last, once service_ is set, because Run uses it at once from the new thread.
    thread_ = std::thread([this] { Run(); });
  }
  // Cancelling ends Spin, and the join lets Run finish before the members it uses are destroyed.
  // Without the cancel, the join would wait on a loop that has no other reason to stop.
  ~Server() {
    stop_.Cancel();
    thread_.join();
  }

  // Returns a copy made under the lock, since the server thread may replace the record at any
  // moment. Null means that no request has arrived yet.
  std::unique_ptr<rosidl::Message> last_request() {
    MutexLock lock(&mu_);
    return last_request_ ? last_request_->CloneMsg() : nullptr;
  }

 private:
  void Run() {
    auto ws = rcl::WaitSet::Create();
    // A fatal assertion here leaves only Run and so ends the server thread; the test's own thread
    // carries on and sees calls that get no answer.
    ASSERT_TRUE(ws.ok());
    ASSERT_TRUE((*ws)->Add(*service_).ok());
    (*ws)->Spin(stop_, [this](const rcl::WaitResult&) { Answer(); });
    (*ws)->Clear();
  }

  // Runs on the server thread and takes requests until none is left, as one wake-up can stand for
  // several of them.
  void Answer() {
    const rosidl::MessageTypeSupport& req_ts = ts_.Request();
    const rosidl::MessageTypeSupport& rsp_ts = ts_.Response();
    for (;;) {
      // Each round prepares its own C request, and both ways out of the round release it.
      void* c_request = req_ts.PrepareMemory();
      rcl::ServiceInfo info;
      auto took = service_->TakeRequest(c_request, &info);
      // An error and an empty queue end the round alike; the unused struct still has to be
      // released.
      if (!took.ok() || !took.value()) {
        req_ts.ReleaseMemory(c_request);
        return;
      }
      auto request = req_ts.New();
      EXPECT_TRUE(req_ts.FromCStruct(*request, c_request).ok());
      // The record outlives this struct, so it may not point into the struct's memory.
      req_ts.ReleaseMemory(c_request);
      {
        MutexLock lock(&mu_);
        // Stored before the response goes out, so a client whose Send has returned finds its own
        // request in last_request.
        last_request_ = std::move(request);
      }
      void* c_response = rsp_ts.PrepareMemory();
      EXPECT_TRUE(rsp_ts.AsCStruct(c_response, *respond_()).ok());
      // The request id is what ties this response to the waiting call.
      EXPECT_TRUE(service_->SendResponse(info.request_id, c_response).ok());
      rsp_ts.ReleaseMemory(c_response);
    }
  }

  const rosidl::ServiceTypeSupport& ts_;
  Respond respond_;
  std::unique_ptr<rcl::Service> service_;
  Context stop_ = Context::Background().WithCancel();
  Mutex mu_;
  std::unique_ptr<rosidl::Message> last_request_ ABSL_GUARDED_BY(mu_);
  // Uses the members above it; the destructor joins it before they go away.
  std::thread thread_;
};

// One node serves the whole suite. SetUp asserts that the shared set-up passed before a test body
// runs, because node() dereferences node_ unchecked.
class ClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_up_.Run([] {
      // Comes before the context is created, because a ROS context takes its domain at creation.
      rcl::testutil::UseTestDomain();
      auto context = rcl::RosContext::Create();
      ASSERT_TRUE(context.ok()) << context.error().message();
      auto node = rcl::Node::Create(*context, "bindings_clients_test");
      ASSERT_TRUE(node.ok()) << node.error().message();
      // Held through a plain pointer that is not deleted, so no static destructor tears the node
      // down at exit.
      node_ = new std::shared_ptr<rcl::Node>(*node);
    });
  }
  void SetUp() override { ASSERT_TRUE(set_up_.Passed()); }
  static std::shared_ptr<rcl::Node> node() { return *node_; }
  static inline std::shared_ptr<rcl::Node>* node_ = nullptr;
  static inline testutil::SuiteSetUp set_up_;
};

// One typed client, called twice against a server: once answering a response with a value
// in every field, once answering a new (default) response.
template <class Client, class Request, class Response>
void ExpectTypedRoundTrip(Result<Client> (*make)(std::shared_ptr<rcl::Node>, std::string_view,
                                                 const std::optional<rcl::QoS>&),
                          const rosidl::ServiceTypeSupport& ts, const std::string& name,
                          std::shared_ptr<rcl::Node> node) {
  SCOPED_TRACE(name);
  // Written by the test thread and read by the server thread, hence atomic. It is declared before
  // server because the lambda refers to it until the server's destructor has joined its thread.
  std::atomic<bool> defaults{false};
  Server server(node, name, ts, [&] { return defaults ? ts.Response().New() : Filled(ts.Response(), 11); });
  auto client = make(node, name, std::nullopt);
  ASSERT_TRUE(client.ok()) << client.error().message();
  // One deadline of 30 seconds covers the wait for the service and both calls together.
  const Context call = Context::Background().WithTimeout(30s);
  // DDS discovery takes time, and a request sent before the server is matched may never be
  // answered.
  ASSERT_TRUE(client->generic().client().WaitForService(call).ok());

  const auto request = Filled(ts.Request(), 10);
  rcl::ServiceInfo info;
  // The table hands out base-class records; casting to a reference throws if an entry made the
  // wrong type.
  Result<Response> response = client->Send(call, dynamic_cast<const Request&>(*request), &info);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_TRUE(*response == dynamic_cast<const Response&>(*Filled(ts.Response(), 11)));
  auto received = server.last_request();
  ASSERT_NE(received, nullptr);
  EXPECT_TRUE(dynamic_cast<const Request&>(*received) == dynamic_cast<const Request&>(*request));
  // Sequence numbers count per client, and each round trip creates a new client, so its two calls
  // are numbered 1 and 2.
  EXPECT_EQ(info.request_id.sequence_number, 1);
  // The other half of the request id names the sender, which must be this client's own writer.
  EXPECT_EQ(info.request_id.writer_guid, client->generic().client().guid());

  // Switched only after the first response is in, so the two calls cannot swap answers.
  defaults = true;
  response = client->Send(call, Request(), &info);
  ASSERT_TRUE(response.ok()) << response.error().message();
  // The first call returned a value in every field; equality with a default record shows that none
  // of them carried over.
  EXPECT_TRUE(*response == Response());
  EXPECT_EQ(info.request_id.sequence_number, 2);
}

// Request and Response appear only inside the helper's body, so they cannot be deduced and are
// spelled out for each client. Each pair uses its own service name.
TEST_F(ClientsTest, EachTypedClientCarriesItsRecordsBothWays) {
  namespace kp = korvelin_protocol;
  namespace km = korvelin_mapping_ros_msgs;
  ExpectTypedRoundTrip<kp::TaskCenterSrvClient, kp::TaskCenterSrv_Request, kp::TaskCenterSrv_Response>(
      &kp::NewTaskCenterSrvClient, kp::TaskCenterSrvTypeSupport, "/do_task", node());
  ExpectTypedRoundTrip<kp::DataCenterSrvClient, kp::DataCenterSrv_Request, kp::DataCenterSrv_Response>(
      &kp::NewDataCenterSrvClient, kp::DataCenterSrvTypeSupport, "/robot_status_query", node());
  ExpectTypedRoundTrip<kp::LiftControlSrvClient, kp::LiftControlSrv_Request, kp::LiftControlSrv_Response>(
      &kp::NewLiftControlSrvClient, kp::LiftControlSrvTypeSupport, "/lift_control", node());
  ExpectTypedRoundTrip<km::GetMapClient, km::GetMap_Request, km::GetMap_Response>(
      &km::NewGetMapClient, km::GetMapTypeSupport, "/get_map", node());
  ExpectTypedRoundTrip<km::PostProcessClient, km::PostProcess_Request, km::PostProcess_Response>(
      &km::NewPostProcessClient, km::PostProcessTypeSupport, "/post_process", node());
  ExpectTypedRoundTrip<km::GenNarrowCorridorClient, km::GenNarrowCorridor_Request, km::GenNarrowCorridor_Response>(
      &km::NewGenNarrowCorridorClient, km::GenNarrowCorridorTypeSupport, "/gen_narrow", node());
}

TEST_F(ClientsTest, SendOnAnEndedContextReturnsTheContextsError) {
  auto client = korvelin_protocol::NewTaskCenterSrvClient(node(), "/do_task_unserved");
  ASSERT_TRUE(client.ok()) << client.error().message();
  const Context ended = Context::Background().WithCancel();
  // Cancelled before Send and with no server started under this name, so the context is the only
  // expected source of an error.
  ended.Cancel();
  auto response = client->Send(ended, korvelin_protocol::NewTaskCenterSrv_Request());
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), ended.Err().message());
}

TEST_F(ClientsTest, SendOnAClosedClientReturnsTheLayersError) {
  namespace kp = korvelin_protocol;
  auto client = kp::NewLiftControlSrvClient(node(), "/lift_control_unserved");
  ASSERT_TRUE(client.ok()) << client.error().message();
  // Closes the client beneath the typed wrapper, so the wrapper's Send meets a closed layer.
  client->generic().Close();
  auto response = client->Send(Context::Background(), kp::NewLiftControlSrv_Request());
  ASSERT_FALSE(response.ok());

  // Sends through the same closed client without the wrapper, to obtain the layer's own error as
  // the expected text.
  void* c_request = kp::LiftControlSrv_RequestTypeSupport.PrepareMemory();
  auto direct = client->generic().client().SendRequest(c_request);
  // Released before the assertion, which would otherwise return early and leak the struct.
  kp::LiftControlSrv_RequestTypeSupport.ReleaseMemory(c_request);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(response.error().message(), direct.error().message());
}

TEST_F(ClientsTest, CreatingAClientPassesTheLayersErrorOn) {
  // The spaces make this an invalid ROS service name, so creation fails without needing a server.
  // The direct call supplies the message that the typed one must repeat.
  const std::string bad_name = "/not a valid name";
  auto direct = rcl::Client::Create(node(), korvelin_mapping_ros_msgs::GetMapTypeSupport.TypeSupport(), bad_name);
  ASSERT_FALSE(direct.ok());
  auto typed = korvelin_mapping_ros_msgs::NewGetMapClient(node(), bad_name);
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().message(), direct.error().message());
}

}  // namespace
}  // namespace tarn::ros_test
