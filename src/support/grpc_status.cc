/*
 * Converts between Error and gRPC status so that a failure can cross a process without losing its
 * code. ErrorFromStatus stores the code and the bare description beside the printable text.
 * ToGrpcStatus prefers that stored pair, so a round trip does not wrap the description in a second
 * "rpc error" prefix.
 */
#include "support/grpc_status.h"

namespace tarn {

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

std::string StatusText(grpc::StatusCode code, const std::string& description) {
  return "rpc error: code = " + CodeName(code) + " desc = " + description;
}

Error ErrorFromStatus(const grpc::Status& status) {
  if (status.ok()) return Error();
  // The description is kept apart from the message: NOT_FOUND with "no map" gives the message "rpc
  // error: code = NotFound desc = no map", while the kept pair is 5 and "no map".
  return Error(StatusText(status.error_code(), status.error_message()),
               Error::Status{static_cast<int>(status.error_code()), status.error_message()});
}

grpc::Status ToGrpcStatus(const Error& err) {
  if (err.ok()) return grpc::Status::OK;
  if (const auto& kept = err.status()) {
    return grpc::Status(static_cast<grpc::StatusCode>(kept->code), kept->description);
  }
  // No code was kept, so the whole message becomes the description.
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.message());
}

}  // namespace tarn
