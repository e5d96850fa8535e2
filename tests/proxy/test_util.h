#pragma once

// Small helpers shared by the proxy's tests.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "support/log.h"

namespace tarn::testutil {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A loopback TCP port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Collects the process logger's lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    log::GetLogger().SetOutput([this](std::string_view s) {
      std::lock_guard l(mu_);
      text_ += s;
      return true;
    });
  }
  ~LogCapture() {
    log::GetLogger().SetOutput([](std::string_view s) { return ::write(2, s.data(), s.size()) >= 0; });
  }
  std::string text() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace tarn::testutil
