#include "support/grpc_status.h"

#include <gtest/gtest.h>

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
      {"code gRPC does not name", ErrorFromStatus(grpc::Status(static_cast<grpc::StatusCode>(42), "odd")),
       static_cast<grpc::StatusCode>(42), "odd", "rpc error: code = Code(42) desc = odd"},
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
