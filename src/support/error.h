#pragma once

#include <any>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// All our code lives in namespace `tarn`, not `tarnwick`: the schema package `tarnwick` owns that
// C++ namespace, and its enum values (`Error`, `Ready`, `map`, ...) sit at its top level.
namespace tarn {

// An operation's failure: a message that reads well in a log line. A default-constructed
// Error means success; test it with `ok()`, as a Result.
//
// An error that came from a gRPC call keeps that call's status code and description, so a
// handler can pass it on unchanged (see support/grpc_status.h). An error may also carry a record
// of its cause, for callers that act on the kind of failure rather than parse its text:
//
//   Error err = Error(text).WithCause(mismatch);  // mismatch: a records::TypeMismatchError
//   if (const auto* m = err.cause<records::TypeMismatchError>()) Use(m->FieldPath);
class Error {
 public:
  // A gRPC status as a failed call returned it; `code` is never 0 (OK).
  struct Status {
    int code = 0;
    std::string description;
    bool operator==(const Status&) const = default;
  };

  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}
  Error(std::string message, Status status) : message_(std::move(message)), failed_(true), status_(std::move(status)) {}

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }
  // The kept gRPC status, if the error has one.
  const std::optional<Status>& status() const { return status_; }
  // The record of the cause, if the error carries one of type C; it outlives wrapping.
  template <class C>
  const C* cause() const {
    return std::any_cast<C>(&cause_);
  }

  // This error carrying `cause` (a copyable record of the failure's fields).
  template <class C>
  Error WithCause(C cause) const {
    Error with = *this;
    with.cause_ = std::move(cause);
    return with;
  }

  // Wraps this error with context, as "context: message"; a kept status stays as it is.
  Error Wrap(const std::string& context) const {
    Error wrapped = *this;
    wrapped.message_ = context + ": " + message_;
    return wrapped;
  }
  // The same failure told in other words: a kept status keeps its code and takes the new words,
  // so a handler's own text reaches its caller with the code of what failed.
  Error Reworded(std::string message) const {
    Error reworded = *this;
    reworded.message_ = std::move(message);
    if (reworded.status_) reworded.status_->description = reworded.message_;
    return reworded;
  }

 private:
  std::string message_;
  bool failed_ = false;
  std::optional<Status> status_;
  std::any cause_;
};

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tarn
