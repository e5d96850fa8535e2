#pragma once

// Small helpers shared by the proxy's tests.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/log.h"
#include "support/mutex.h"
#include "support/uuid.h"

namespace tarn::testutil {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A loopback port bound (port 0, read back) and held without listening, so that dials are
// refused until a server binds it too: a listener with SO_REUSEPORT (gRPC servers) or with
// SO_REUSEADDR (the proxy, MariaDB) shares a bound port that nobody listens on, while nothing
// that picks a free port can take it meanwhile, a second run of the suite included.
class ReservedPort {
 public:
  ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot reserve a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ReservedPort() { ::close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Collects the process logger's lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    log::GetLogger().SetOutput([this](std::string_view s) {
      MutexLock lock(&mu_);
      text_ += s;
      return true;
    });
  }
  ~LogCapture() {
    log::GetLogger().SetOutput([](std::string_view s) { return ::write(2, s.data(), s.size()) >= 0; });
  }
  std::string text() {
    MutexLock lock(&mu_);
    return text_;
  }

 private:
  Mutex mu_;
  std::string text_ ABSL_GUARDED_BY(mu_);
};

// Bytes as the stand-in robot's commands take them: "hex:" and two lower-case digits a byte.
inline std::string Hex(const std::string& bytes) { return "hex:" + EncodeHex(bytes); }

}  // namespace tarn::testutil
