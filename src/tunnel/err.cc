#include "tunnel/err.h"

#include "google/rpc/status.pb.h"
#include "support/grpc_status.h"

namespace tarn::tunnel {

namespace {

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by
// U+FFFD. A status message may hold any bytes, but the frame's message is a proto3 string,
// which the cloud refuses to decode (and the whole tunnel with it) unless it is valid UTF-8.
std::string ValidUtf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char b = p[i + k];
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace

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
  out->set_message(ValidUtf8(message_));
  google::rpc::Status with_details;
  if (!details_.empty() && with_details.ParseFromString(details_)) *out->mutable_details() = with_details.details();
  return true;
}

}  // namespace tarn::tunnel
