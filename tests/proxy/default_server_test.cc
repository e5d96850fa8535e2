// The default server of RobotProxy over a real gRPC connection.
#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>

#include "cloud/tarnwick_base.h"
#include "proxy/loopback.h"

namespace tarn {
namespace {

// Calls `method` with one empty message as a generic stream, which fits every method kind, and
// answers the call's final status.
grpc::Status CallWithOneEmptyMessage(grpc::Channel& channel, const std::string& method) {
  // The stub needs shared ownership, so the channel passed by reference must already be held by a
  // shared_ptr.
  grpc::GenericStub stub(channel.shared_from_this());
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  testutil::SetTestDeadline(ctx);
  auto call = stub.PrepareCall(&ctx, method, &cq);
  void* tag = nullptr;
  bool ok = false;
  // Blocks until the next event and checks that it belongs to the operation just started. With one
  // operation outstanding at a time, the tags come back as 1, 2, 3, 4. The returned ok is ignored
  // by the callers, because the final status decides.
  auto step = [&](int id) {
    EXPECT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(tag, reinterpret_cast<void*>(static_cast<intptr_t>(id)));
    return ok;
  };
  call->StartCall(reinterpret_cast<void*>(1));
  step(1);
  // A protobuf message with no field set encodes to zero bytes, so this one buffer is a valid
  // request for each method, whatever its type.
  grpc::Slice empty("");
  grpc::ByteBuffer message(&empty, 1);
  call->Write(message, reinterpret_cast<void*>(2));
  step(2);  // may fail when the server has already finished
  call->WritesDone(reinterpret_cast<void*>(3));
  step(3);
  grpc::Status status;
  // The status is filled in only when tag 4 comes back, so it must not be read before the next
  // step.
  call->Finish(&status, reinterpret_cast<void*>(4));
  step(4);
  // A completion queue has to be shut down and drained until Next returns false before it is
  // destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

TEST(DefaultServer, EveryMethodAnswersUnimplementedWithItsName) {
  // Declared before the server, which is given its address, so that it is destroyed after it.
  tarnwick::UnimplementedRobotProxyServer base;
  testutil::LoopbackServer server({&base});
  ASSERT_TRUE(server.started());
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(tarnwick::RobotProxy::service_full_name());
  ASSERT_NE(service, nullptr);
  // Makes a method added to or removed from the service show up here, and keeps the loop below
  // from passing without a single call.
  ASSERT_EQ(service->method_count(), 60);
  for (int i = 0; i < service->method_count(); ++i) {
    // Names come from the service descriptor, so the loop needs no list of its own.
    const std::string name = service->method(i)->name();
    const grpc::Status status = CallWithOneEmptyMessage(*server.channel(), "/tarnwick.RobotProxy/" + name);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    EXPECT_EQ(status.error_message(), "method " + name + " not implemented");
  }
}

// An implementation provides some methods; the rest fall through to the default answer.
class PartialProxy : public tarnwick::UnimplementedRobotProxyServer {
 public:
  grpc::Status ReleaseTopic(grpc::ServerContext*, const tarnwick::ReleaseTopicReq*,
                            tarnwick::ReleaseTopicResp* resp) override {
    // A value set by the handler lets the client see that the answer came from this override.
    resp->set_status(tarnwick::Done);
    return grpc::Status::OK;
  }
};

TEST(DefaultServer, TypedCallsReachImplementedMethodsAndDefaultTheRest) {
  PartialProxy proxy;
  testutil::LoopbackServer server({&proxy});
  auto stub = tarnwick::RobotProxy::NewStub(server.channel());

  {
    // A ClientContext serves a single call, hence the block here and the new context for each case
    // below.
    grpc::ClientContext ctx;
    testutil::SetTestDeadline(ctx);
    tarnwick::ReleaseTopicResp resp;
    const auto status = stub->ReleaseTopic(&ctx, tarnwick::ReleaseTopicReq(), &resp);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(resp.status(), tarnwick::Done);
  }
  struct Case {
    const char* name;
    std::function<grpc::Status(grpc::ClientContext&)> call;
  };
  // The cases cover unary, server-streaming and client-streaming calls. Each name is also the
  // method name expected in the error text, so the two must match exactly.
  const Case cases[] = {
      {"GetVersion",
       [&](grpc::ClientContext& ctx) {
         utils::ServiceVersion version;
         auto status = stub->GetVersion(&ctx, google::protobuf::Empty(), &version);
         EXPECT_EQ(version.version(), "");
         return status;
       }},
      {"ChangePasswd",
       [&](grpc::ClientContext& ctx) {
         tarnwick::ChangePasswdReq req;
         google::protobuf::Empty empty;
         return stub->ChangePasswd(&ctx, req, &empty);
       }},
      {"DeviceStatus",
       [&](grpc::ClientContext& ctx) {
         auto reader = stub->DeviceStatus(&ctx, google::protobuf::Empty());
         tarnwick::DeviceStatusResp resp;
         // Read returns false once the stream has ended; the reason is available only from Finish.
         EXPECT_FALSE(reader->Read(&resp)) << "no DeviceStatusResp is ever sent";
         return reader->Finish();
       }},
      {"TeleControl",
       [&](grpc::ClientContext& ctx) {
         tarnwick::TeleControlResp resp;
         auto writer = stub->TeleControl(&ctx, &resp);
         // The result is not checked, as the server may have ended the call already; Finish
         // reports the outcome either way.
         writer->Write(tarnwick::TeleControlReq());
         writer->WritesDone();
         return writer->Finish();
       }},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    testutil::SetTestDeadline(ctx);
    const grpc::Status status = c.call(ctx);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.name;
    EXPECT_EQ(status.error_message(), std::string("method ") + c.name + " not implemented");
  }
}

TEST(DefaultServer, UndecodableRequestNeverReachesTheImplementation) {
  struct Counting : tarnwick::UnimplementedRobotProxyServer {
    // Atomic because the handler runs on a server thread while the test thread reads the count.
    std::atomic<int> calls{0};
    grpc::Status ReleaseTopic(grpc::ServerContext*, const tarnwick::ReleaseTopicReq*,
                              tarnwick::ReleaseTopicResp*) override {
      ++calls;
      return grpc::Status::OK;
    }
  } proxy;
  testutil::LoopbackServer server({&proxy});
  // A typed stub would encode a well-formed request; the generic one sends the bytes as they are.
  grpc::GenericStub stub(server.channel());
  grpc::ClientContext ctx;
  testutil::SetTestDeadline(ctx);
  // A length-delimited field that claims more bytes than follow.
  grpc::Slice broken(std::string("\x0a\x05\x01", 3));
  // The second byte announces a length of 5, but only one byte follows, so decoding runs past the
  // end and fails.
  grpc::ByteBuffer request(&broken, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/tarnwick.RobotProxy/ReleaseTopic", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status s) { done.set_value(s); });
  // The callback runs on another thread and refers to locals of this test, so waiting here also
  // keeps them alive until it has delivered the status.
  const grpc::Status status = done.get_future().get();
  EXPECT_FALSE(status.ok());
  // UNIMPLEMENTED would mean that the call fell through to the default answer; another error
  // together with a count of 0 shows that it stopped before the handler.
  EXPECT_NE(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(proxy.calls.load(), 0);
}

}  // namespace
}  // namespace tarn
