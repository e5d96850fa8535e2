#pragma once

// Runs the built proxy binary as shipped, inside a private mount namespace where test files
// stand at the fixed paths the proxy reads ("/opt/...", the CA bundle).

#include <map>
#include <string>
#include <vector>

namespace tarn::testutil {

class ProxyProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::map<std::string, std::string> files;      // fixed path -> content, placed in the namespace
    std::map<std::string, std::string> env;        // extra environment
    std::string workdir;                           // working directory (empty: a fresh temp dir)
    std::map<std::string, std::string> dirs = {};  // fixed directory -> a directory of the test, bound over it
  };

  explicit ProxyProcess(Options options);
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // Everything the process wrote to standard error so far.
  std::string Output() const;
  // Waits until the output contains `text`; false on time-out or when the process ended first.
  bool WaitForOutput(const std::string& text, int timeout_ms = 30000) const;
  // Waits for the exit; returns the exit status, or -1 on time-out (the process keeps running).
  int WaitExit(int timeout_ms = 30000);
  bool Running();
  void Kill();
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string log_path_;
  int pid_ = -1;
  int status_ = -1;
};

// Whether this machine lets tests make private mount namespaces (root and unshare).
bool CanUseMountNamespaces();

}  // namespace tarn::testutil
