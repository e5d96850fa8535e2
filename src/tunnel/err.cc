#include "tunnel/err.h"

#include "google/rpc/status.pb.h"
#include "support/grpc_status.h"

namespace tarn::tunnel {

Err Err::FromContext(const Context& ctx) {
  if (!ctx.Done()) return Err();
  return ctx.Err().message() == ContextDeadlineExceeded().message() ? DeadlineExceeded() : Canceled();
}

std::string Err::Text() const {
  if (kind_ != Kind::kStatus) return message_;
  return StatusText(code_, message_);
}

Error Err::ToError() const {
  if (kind_ == Kind::kStatus) return ErrorFromStatus(grpc::Status(code_, message_));
  return ok() ? Error() : Error(Text());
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
