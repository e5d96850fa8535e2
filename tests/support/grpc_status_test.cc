#include "support/grpc_status.h"

#include <gtest/gtest.h>

#include "support/context.h"

namespace tarn {
namespace {

// What a handler answers with for each kind of error, and the text a log line shows.
TEST(GrpcStatus, ErrorsMapToTheStatusTheyKeepElseUnknown) {
  const Error from_call = ErrorFromStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such map"));
  struct Case {
    const char* name;
    Error err;
    grpc::StatusCode want_code;
    std::string want_description;
    std::string want_message;
  };
  const Case cases[] = {
      {"success", Error(), grpc::StatusCode::OK, "", ""},
      {"plain error", Error("disk full"), grpc::StatusCode::UNKNOWN, "disk full", "disk full"},
      {"failed call", from_call, grpc::StatusCode::NOT_FOUND, "no such map",
       "rpc error: code = NotFound desc = no such map"},
      {"wrapped failed call", from_call.Wrap("read map"), grpc::StatusCode::NOT_FOUND, "no such map",
       "read map: rpc error: code = NotFound desc = no such map"},
      // 20 still fits grpc::StatusCode's range; a larger value would not be a valid enum value.
      {"code gRPC does not name", ErrorFromStatus(grpc::Status(static_cast<grpc::StatusCode>(20), "odd")),
       static_cast<grpc::StatusCode>(20), "odd", "rpc error: code = Code(20) desc = odd"},
      // A handler's own words with the code of what failed.
      {"reworded failed call", from_call.Reworded("get map fail,err is gone"), grpc::StatusCode::NOT_FOUND,
       "get map fail,err is gone", "get map fail,err is gone"},
      {"reworded plain error", Error("disk full").Reworded("save fail"), grpc::StatusCode::UNKNOWN, "save fail",
       "save fail"},
      {"caller's deadline", ContextDeadlineExceeded().Wrap("read"), grpc::StatusCode::DEADLINE_EXCEEDED,
       "context deadline exceeded", "read: context deadline exceeded"},
      {"caller cancelled", ContextCanceled(), grpc::StatusCode::CANCELLED, "context canceled", "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status status = ToGrpcStatus(c.err);
    EXPECT_EQ(status.error_code(), c.want_code);
    EXPECT_EQ(status.error_message(), c.want_description);
    EXPECT_EQ(c.err.message(), c.want_message);
  }
  EXPECT_TRUE(ErrorFromStatus(grpc::Status::OK).ok());
}

}  // namespace
}  // namespace tarn
