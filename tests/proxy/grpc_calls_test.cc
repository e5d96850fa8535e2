// The generated forwarder and the call adapter: handlers a core has, the defaults it lacks, the
// call's cancellation and deadline as the handler's Context, and exceptions kept in the call.

#include "proxy/grpc_calls.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "cloud/tarnwick.grpc.pb.h"

namespace tarn::testutil {
namespace {

using namespace std::chrono_literals;

// A core with three handlers; every other method is left to the default server.
struct Core {
  std::atomic<bool> started{false};
  std::atomic<bool> saw_end{false};
  std::atomic<bool> had_deadline{false};

  Result<tarnwick::CancelTaskResp> CancelTask(const Context&, const tarnwick::CancelTaskReq& req) {
    if (req.id() == "throw") throw std::runtime_error("boom");
    if (req.id() == "fail") return Error("center: busy%d");
    return tarnwick::CancelTaskResp();
  }
  // Waits for the caller to go away.
  Result<tarnwick::FsmStatusResp> GetFSMStatus(const Context& ctx, const tarnwick::FsmStatusReq&) {
    had_deadline = ctx.Deadline().has_value();
    started = true;
    saw_end = ctx.WaitFor(20s);
    return ctx.Err();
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
  {  // the caller's deadline
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 300ms);
    tarnwick::FsmStatusResp resp;
    EXPECT_EQ(stub_->GetFSMStatus(&ctx, tarnwick::FsmStatusReq(), &resp).error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  for (int i = 0; i < 200 && !core_.saw_end; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(core_.saw_end);
  EXPECT_TRUE(core_.had_deadline);

  core_.saw_end = false;
  core_.started = false;
  {  // the caller cancels; no deadline
    grpc::ClientContext ctx;
    tarnwick::FsmStatusResp resp;
    std::thread cancel([&] {
      while (!core_.started) std::this_thread::sleep_for(5ms);
      ctx.TryCancel();
    });
    EXPECT_EQ(stub_->GetFSMStatus(&ctx, tarnwick::FsmStatusReq(), &resp).error_code(), grpc::StatusCode::CANCELLED);
    cancel.join();
  }
  for (int i = 0; i < 200 && !core_.saw_end; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(core_.saw_end) << "the handler kept waiting after its caller left";
  EXPECT_FALSE(core_.had_deadline);
}

}  // namespace
}  // namespace tarn::testutil
