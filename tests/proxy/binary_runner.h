#pragma once

// Runs the built proxy binary as shipped, inside a private mount namespace where test files
// stand at the fixed paths the proxy reads ("/opt/...", the CA bundle).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/set_up.h"

namespace tarn::testutil {

class ProxyProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::map<std::string, std::string> files;  // fixed path -> content, placed in the namespace
    std::map<std::string, std::string> env;    // extra environment
    std::string workdir;                       // working directory (empty: a fresh temp dir)
    // Fixed directory -> a directory of the test, bound over it (parents first); or a file of the test,
    // bound over a file that is there.
    std::map<std::string, std::string> dirs = {};
    // Fixed directories that are overlays, mounted after `dirs`: each layer a fresh tmpfs of its
    // own, filled with a copy of a directory of the test, and with the kernel's options spelled
    // out, so that directories report the overlay's device and files their layer's, and no
    // directory of the lower layer can be renamed. The test sees them through Root().
    struct Overlay {
      std::string lower, upper;
    };
    std::map<std::string, Overlay> overlays = {};
    // /proc unmounted once all is mounted: the process finds no mount table to read.
    bool no_proc = false;
    // The process as a hardened service unit leaves it, once all above is mounted, by the unit's
    // settings: read-only mounts as ProtectSystem= says, but `writable`; /proc/sys read-only; a
    // fresh tmpfs at /tmp and /var/tmp with PrivateTmp=; /home, /root and /run/user empty and
    // read-only, or only read-only, as ProtectHome= says; then run under setpriv with no new
    // privileges and a bounding set of `capabilities` alone. The directories it needs from the
    // build (its own, its libraries') are bound back read-only where they lay under hidden ones.
    // Values as the unit writes them; unset is systemd's default ("no").
    struct Sandbox {
      std::vector<std::string> writable;      // as ReadWritePaths= names them; a missing one is skipped
      std::vector<std::string> capabilities;  // as CapabilityBoundingSet= names them ("CAP_FOWNER")
      std::string umask = "0022";
      // "strict": every mount but /dev and /proc; "full": /usr, /boot, /efi and /etc; a true
      // boolean: /usr, /boot and /efi.
      std::string protect_system = "no";
      std::string private_tmp = "no";
      // A true boolean or "tmpfs": empty and read-only; "read-only": read-only.
      std::string protect_home = "no";
    };
    std::optional<Sandbox> sandbox = std::nullopt;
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
  // The proxy's own pid (the namespace's shell execs it); -1 once it ended.
  int pid() const { return pid_; }
  // The root as the running process sees it, its mounts included.
  std::string Root() const;
  // The upper layer of the overlay at `at` (one of Options::overlays), as the running process
  // sees it: what it wrote there.
  std::string UpperLayer(const std::string& at) const;

 private:
  std::string dir_;
  std::string log_path_;
  std::map<std::string, std::string> layers_;  // overlay -> the directory its layers are mounted in
  int pid_ = -1;
  int status_ = -1;
};

// Whether this machine lets tests make private mount namespaces (root and unshare).
bool CanUseMountNamespaces();

// Whether the kernel mounts an overlay as Options::overlays does; the reason where it does not.
std::string OverlayRefused();

}  // namespace tarn::testutil

// Ends the calling test, or its SetUp, where it cannot make private mount namespaces.
#define TARNWICK_NEEDS_MOUNT_NAMESPACES() \
  TARNWICK_NEEDS(::tarn::testutil::CanUseMountNamespaces(), "needs root and private mount namespaces")
