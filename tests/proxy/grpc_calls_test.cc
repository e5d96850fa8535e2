// The generated forwarder and the call adapter: handlers a core has, the defaults it lacks, the
// call's cancellation and deadline as the handler's Context, and exceptions kept in the call.

#include "proxy/grpc_calls.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "cloud/tarnwick.grpc.pb.h"
#include "support/mutex.h"

namespace tarn::testutil {
namespace {

using namespace std::chrono_literals;

// A core with three handlers; every other method is left to the default server.
struct Core {
  Mutex mu;
  CondVar cv;
  int reached ABSL_GUARDED_BY(mu) = 0;            // GetFSMStatus handlers entered while their call ran
  int returned ABSL_GUARDED_BY(mu) = 0;           // and those that returned
  int saw_end ABSL_GUARDED_BY(mu) = 0;            // those that returned because their context ended
  bool had_deadline ABSL_GUARDED_BY(mu) = false;  // of the last one reached

  Result<tarnwick::CancelTaskResp> CancelTask(const Context&, const tarnwick::CancelTaskReq& req) {
    if (req.id() == "throw") throw std::runtime_error("boom");
    if (req.id() == "fail") return Error("center: busy%d");
    return tarnwick::CancelTaskResp();
  }
  // Waits for the caller to go away.
  Result<tarnwick::FsmStatusResp> GetFSMStatus(const Context& ctx, const tarnwick::FsmStatusReq&) {
    const bool running = !ctx.Done();
    if (running) {
      MutexLock lock(&mu);
      ++reached;
      had_deadline = ctx.Deadline().has_value();
      cv.SignalAll();
    }
    const bool ended = ctx.WaitFor(2min);
    if (running) {
      MutexLock lock(&mu);
      ++returned;
      saw_end += ended;
      cv.SignalAll();
    }
    return ctx.Err();
  }

  int Reached() {
    MutexLock lock(&mu);
    return reached;
  }
  void WaitReached(int n) {
    const auto give_up = std::chrono::steady_clock::now() + 2min;
    MutexLock lock(&mu);
    while (reached < n && cv.WaitUntil(&mu, give_up)) {
    }
  }
  // Waits until every handler reached has returned; whether each saw its context end.
  bool AllSawTheirEnd() {
    MutexLock lock(&mu);
    while (returned < reached) cv.Wait(&mu);
    return saw_end == returned;
  }
  bool HadDeadline() {
    MutexLock lock(&mu);
    return had_deadline;
  }
};

class GrpcCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    stub_ = tarnwick::RobotProxy::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + 5s); }

  Core core_;
  proxy::GrpcCalls calls_;
  tarnwick::RobotProxyForwarder<Core, proxy::GrpcCalls> service_{core_, calls_};
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<tarnwick::RobotProxy::Stub> stub_;
};

TEST_F(GrpcCallsTest, HandlersAnswerAndTheRestKeepTheDefault) {
  struct Case {
    const char* id;
    grpc::StatusCode code;
    const char* message;
  };
  for (const Case& c : {Case{"ok", grpc::StatusCode::OK, ""}, Case{"fail", grpc::StatusCode::UNKNOWN, "center: busy%d"},
                        Case{"throw", grpc::StatusCode::UNKNOWN, "boom"}}) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    tarnwick::CancelTaskReq req;
    req.set_id(c.id);
    tarnwick::CancelTaskResp resp;
    const grpc::Status status = stub_->CancelTask(&ctx, req, &resp);
    EXPECT_EQ(status.error_code(), c.code) << c.id;
    EXPECT_EQ(status.error_message(), c.message) << c.id;
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  tarnwick::CurMapResp resp;
  const grpc::Status status = stub_->GetCurMap(&ctx, tarnwick::CurMapReq(), &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method GetCurMap not implemented");
}

TEST_F(GrpcCallsTest, TheHandlersContextEndsWithTheCall) {
  // The caller's deadline. A deadline that passed before the handler was reached, as on a slow
  // build, shows nothing of the handler: the call is made again with a longer one.
  for (auto timeout = 300ms; core_.Reached() == 0 && timeout <= 1min; timeout *= 4) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    tarnwick::FsmStatusResp resp;
    EXPECT_EQ(stub_->GetFSMStatus(&ctx, tarnwick::FsmStatusReq(), &resp).error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  ASSERT_GT(core_.Reached(), 0) << "no handler was reached before its call's deadline";
  EXPECT_TRUE(core_.AllSawTheirEnd());
  EXPECT_TRUE(core_.HadDeadline());

  {  // the caller cancels; no deadline
    const int before = core_.Reached();
    grpc::ClientContext ctx;
    tarnwick::FsmStatusResp resp;
    std::thread cancel([&] {
      core_.WaitReached(before + 1);
      ctx.TryCancel();
    });
    EXPECT_EQ(stub_->GetFSMStatus(&ctx, tarnwick::FsmStatusReq(), &resp).error_code(), grpc::StatusCode::CANCELLED);
    cancel.join();
  }
  EXPECT_TRUE(core_.AllSawTheirEnd()) << "the handler kept waiting after its caller left";
  EXPECT_FALSE(core_.HadDeadline());
}

}  // namespace
}  // namespace tarn::testutil
