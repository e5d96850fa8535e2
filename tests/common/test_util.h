#pragma once

// Small helpers shared by the proxy's tests: temporary directories, files, running a command, MD5
// sums, loopback ports, log capture.

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.h"
#include "support/mutex.h"
#include "support/uuid.h"

extern char** environ;

namespace tarn::testutil {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnwick-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An entry as a look that does not follow it sees it: its mode and inode, a file's bytes, a link's
// target, a folder's entries with the bytes of its files; "missing" where there is none.
inline std::string DescribeEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::ostringstream s;
  s << "mode " << std::oct << st.st_mode << std::dec << " ino " << st.st_ino;
  if (S_ISREG(st.st_mode)) s << " bytes " << ReadAll(path);
  if (S_ISLNK(st.st_mode)) s << " -> " << std::filesystem::read_symlink(path).string();
  if (S_ISDIR(st.st_mode)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
      s << " " << e.path().lexically_relative(path).string();
      if (e.is_regular_file() && !e.is_symlink()) s << "=" << ReadAll(e.path());
    }
  }
  return s.str();
}

// Runs `argv` (searched in PATH) with its output going to `log`; returns the exit status.
inline int Run(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The MD5 sum of `data` in lower-case hex, as the cloud's records carry it.
inline std::string Md5(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += {kHex[d[i] >> 4], kHex[d[i] & 15]};
  return out;
}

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
