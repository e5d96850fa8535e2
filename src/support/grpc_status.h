#pragma once

// Errors and gRPC statuses, both ways. A failed call's status becomes an Error that keeps
// the code and description; an Error becomes the status a handler answers with.
//
//   grpc::Status s = stub->Call(&ctx, req, &resp);
//   if (!s.ok()) return ErrorFromStatus(s);   // "rpc error: code = NotFound desc = ..."
//   ...
//   return ToGrpcStatus(err);                 // NotFound again, or Unknown with the text

#include <grpcpp/support/status.h>

#include <string>

#include "support/error.h"

namespace tarn {

// The name of a code as error texts print it ("Unavailable", "ResourceExhausted", ...;
// "Code(42)" for a code gRPC does not define).
std::string CodeName(grpc::StatusCode code);

// "rpc error: code = <name> desc = <description>".
std::string StatusText(grpc::StatusCode code, const std::string& description);

// The error of a failed call, with StatusText as its message; success for OK.
Error ErrorFromStatus(const grpc::Status& status);

// The status to answer with: an error's kept status as it is, any other failure code 2
// (Unknown) with the error's text, OK for success.
grpc::Status ToGrpcStatus(const Error& err);

}  // namespace tarn
