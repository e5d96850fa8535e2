#pragma once

#include <grpcpp/support/status.h>

#include <string>

#include "support/context.h"
#include "support/error.h"

namespace google::rpc {
class Status;
}

namespace tarn::tunnel {

// An outcome as the tunnel protocol sees it: success, the end of a stream, a cancelled or
// expired context, a gRPC status, or a plain error. On the wire everything that is not a
// status travels as code 2 (Unknown) with its text.
class Err {
 public:
  enum class Kind { kNone, kEof, kCanceled, kDeadline, kStatus, kPlain };

  Err() = default;
  static Err Eof() { return Err(Kind::kEof, grpc::StatusCode::UNKNOWN, "EOF"); }
  static Err Canceled() { return Err(Kind::kCanceled, grpc::StatusCode::UNKNOWN, "context canceled"); }
  // A call that outlived its deadline ends with 4, as gRPC ends it.
  static Err DeadlineExceeded() {
    return Err(Kind::kDeadline, grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  }
  static Err Status(grpc::StatusCode code, std::string message) {
    if (code == grpc::StatusCode::OK) return Err();
    return Err(Kind::kStatus, code, std::move(message));
  }
  // Why a context ended: canceled or deadline exceeded; success while it runs.
  static Err FromContext(const Context& ctx);
  static Err Plain(std::string message) { return Err(Kind::kPlain, grpc::StatusCode::UNKNOWN, std::move(message)); }
  // A status of gRPC, with its details; OK becomes success.
  static Err FromGrpc(const grpc::Status& s) {
    Err err = Status(s.error_code(), s.error_message());
    err.details_ = s.error_details();
    return err;
  }

  explicit operator bool() const { return kind_ != Kind::kNone; }
  bool ok() const { return kind_ == Kind::kNone; }
  Kind kind() const { return kind_; }
  bool is_eof() const { return kind_ == Kind::kEof; }
  bool is_context() const { return kind_ == Kind::kCanceled || kind_ == Kind::kDeadline; }

  // The code a caller that asks for one gets: the status's own, 2 for anything else, 0 for success.
  grpc::StatusCode code() const { return code_; }
  // The status message, or the text of a non-status error.
  const std::string& message() const { return message_; }
  // The error's text: "rpc error: code = Unavailable desc = ..." for a status, else the message.
  std::string Text() const;
  // As a project error (success stays success; a status is kept).
  Error ToError() const;
  grpc::Status ToGrpc() const { return grpc::Status(code_, message_, details_); }
  // Fills the status record that close_stream carries; false (nothing filled) on success.
  bool ToStatusProto(google::rpc::Status* out) const;

  bool operator==(const Err& o) const { return kind_ == o.kind_ && code_ == o.code_ && message_ == o.message_; }

 private:
  Err(Kind kind, grpc::StatusCode code, std::string message) : kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_ = Kind::kNone;
  grpc::StatusCode code_ = grpc::StatusCode::OK;
  std::string message_;
  std::string details_;  // a serialised google.rpc.Status whose details travel along
};

}  // namespace tarn::tunnel
