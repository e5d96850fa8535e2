#include "tunnel/err.h"

#include "google/rpc/status.pb.h"

namespace tarn::tunnel {

const char* CodeName(grpc::StatusCode code) {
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
      return "Code";
  }
}

Err Err::FromContext(const Context& ctx) {
  if (!ctx.Done()) return Err();
  return ctx.Err().message() == ContextDeadlineExceeded().message() ? DeadlineExceeded() : Canceled();
}

std::string Err::Text() const {
  if (kind_ != Kind::kStatus) return message_;
  std::string name = CodeName(code_);
  if (name == "Code") name = "Code(" + std::to_string(static_cast<int>(code_)) + ")";
  return "rpc error: code = " + name + " desc = " + message_;
}

bool Err::ToStatusProto(google::rpc::Status* out) const {
  if (ok()) return false;
  out->set_code(static_cast<int32_t>(code_));
  out->set_message(message_);
  google::rpc::Status with_details;
  if (!details_.empty() && with_details.ParseFromString(details_)) *out->mutable_details() = with_details.details();
  return true;
}

}  // namespace tarn::tunnel
