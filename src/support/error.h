#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

// All our code lives in namespace `tarn`, not `tarnwick`: the schema package `tarnwick` owns that
// C++ namespace, and its enum values (`Error`, `Ready`, `map`, ...) sit at its top level.
namespace tarn {

// An operation's failure: a message that reads well in a log line. A default-constructed
// Error means success, so `if (auto err = op(); err)` reads as "if op failed".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

  // Wraps this error with context, as "context: message".
  Error Wrap(const std::string& context) const { return Error(context + ": " + message_); }

 private:
  std::string message_;
  bool failed_ = false;
};

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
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
