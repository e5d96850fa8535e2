#include "binary_runner.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "build_paths.h"
#include "rcl/dds_test_env.h"
#include "rcl/loopback.h"

namespace tarn::testutil {
namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Mounts an overlay at `at`, its two layers fresh tmpfs mounts below `layers` filled from `lower`
// and `upper`.
std::string OverlayScript(const std::string& at, const std::string& layers, const std::string& lower,
                          const std::string& upper) {
  const std::string l = Quote(layers + "/lower"), u = Quote(layers + "/upper");
  return "mkdir -p " + l + " " + u + " " + Quote(at) + "; mount -t tmpfs tmpfs " + l + "; mount -t tmpfs tmpfs " + u +
         "; cp -a " + Quote(lower + "/.") + " " + l + "; mkdir " + u + "/data " + u + "/work; cp -a " +
         Quote(upper + "/.") + " " + u + "/data; mount -t overlay overlay -o lowerdir=" + l + ",upperdir=" + u +
         "/data,workdir=" + u + "/work,redirect_dir=off,xino=off " + Quote(at) + "; ";
}

// A boolean of a unit as "yes" or "no"; any other word as it is.
std::string UnitWord(const std::string& value) {
  for (const char* yes : {"yes", "true", "on", "1"}) {
    if (value == yes) return "yes";
  }
  for (const char* no : {"no", "false", "off", "0", ""}) {
    if (value == no) return "no";
  }
  return value;
}

// Lays the sandbox of a service unit over the namespace, as the unit's settings leave it:
// ProtectSystem= with ReadWritePaths=, ProtectKernelTunables=, PrivateTmp=, ProtectHome= and
// UMask=. `keep`: directories to bind back read-only where a hidden one covered them.
std::string SandboxScript(const ProxyProcess::Options::Sandbox& box, const std::vector<std::string>& keep) {
  const std::string system = UnitWord(box.protect_system), home = UnitWord(box.protect_home);
  std::vector<std::string> hidden;  // the directories covered by an empty mount
  if (UnitWord(box.private_tmp) == "yes") hidden.insert(hidden.end(), {"/tmp", "/var/tmp"});
  const bool hide_home = home == "yes" || home == "tmpfs";
  if (hide_home) hidden.insert(hidden.end(), {"/home", "/root", "/run/user"});
  std::string s = "umask " + box.umask + "; ";
  // The hidden directories stay reachable through descriptors until all is bound back.
  for (size_t i = 0; i < hidden.size(); ++i) {
    s += "if [ -d " + Quote(hidden[i]) + " ]; then exec " + std::to_string(3 + i) + "<" + Quote(hidden[i]) + "; fi; ";
  }
  std::string skip = "/dev|/dev/*|/proc|/proc/*";
  for (const auto& w : box.writable) {
    // A mount of its own, so that it stays writable below a read-only one.
    s += "if [ -e " + Quote(w) + " ]; then mount --bind " + Quote(w) + " " + Quote(w) + "; fi; ";
    skip += "|" + Quote(w) + "|" + Quote(w) + "/*";
  }
  // The read-only directories, each a mount of its own with what is mounted below it, but under
  // "strict", where every mount is.
  std::vector<std::string> read_only;
  if (system == "yes" || system == "full") read_only = {"/usr", "/boot", "/efi"};
  if (system == "full") read_only.push_back("/etc");
  if (home == "read-only") read_only.insert(read_only.end(), {"/home", "/root", "/run/user"});
  std::string ro = system == "strict" ? "*" : "";
  for (const auto& d : read_only) {
    s += "if [ -d " + Quote(d) + " ]; then mount --rbind " + Quote(d) + " " + Quote(d) + "; fi; ";
    ro += (ro.empty() ? "" : "|") + Quote(d) + "|" + Quote(d) + "/*";
  }
  // Those mounts read-only, by their mount points (the kernel writes a blank as \040).
  if (!ro.empty()) {
    s += R"(awk '{ p = $5; gsub(/\\040/, " ", p); print p }' /proc/self/mountinfo | )"
         R"(while IFS= read -r mp; do case "$mp" in )" +
         skip + ") ;; " + ro + R"() mount -o remount,bind,ro "$mp" ;; esac; done; )";
  }
  s += "mount --bind /proc/sys /proc/sys; mount -o remount,bind,ro /proc/sys; ";
  for (const auto& dir : hidden) {
    const bool tmp = dir == "/tmp" || dir == "/var/tmp";
    s += "if [ -d " + Quote(dir) + " ]; then mount -t tmpfs -o mode=" + (tmp ? "1777" : "755") + " tmpfs " +
         Quote(dir) + "; fi; ";
  }
  // Each once, outermost first: one below another bound back comes with it (and could not be made
  // in it, read-only).
  std::set<std::string> reals;
  for (const auto& path : keep) reals.insert(fs::weakly_canonical(path).string());
  std::vector<std::string> bound;
  for (const auto& real : reals) {
    size_t best = hidden.size();
    for (size_t i = 0; i < hidden.size(); ++i) {
      const std::string& h = hidden[i];
      if ((real == h || real.starts_with(h + "/")) && (best == hidden.size() || h.size() > hidden[best].size())) {
        best = i;
      }
    }
    if (best == hidden.size()) continue;
    if (std::any_of(bound.begin(), bound.end(), [&](const std::string& b) { return real.starts_with(b + "/"); })) {
      continue;
    }
    bound.push_back(real);
    const std::string from = "/proc/$$/fd/" + std::to_string(3 + best) + Quote(real.substr(hidden[best].size()));
    // As it stands: mount would resolve the descriptor's link to the path, now covered.
    s += "mkdir -p " + Quote(real) + "; mount --no-canonicalize --bind " + from + " " + Quote(real) +
         "; mount -o remount,bind,ro " + Quote(real) + "; ";
  }
  if (hide_home) {
    for (const char* dir : {"/home", "/root", "/run/user"}) {
      s += "if [ -d " + Quote(dir) + " ]; then mount -o remount,ro " + Quote(dir) + "; fi; ";
    }
  }
  for (size_t i = 0; i < hidden.size(); ++i) s += "exec " + std::to_string(3 + i) + "<&-; ";
  return s;
}

// As setpriv names a bounding set: "-all,+dac_override,+fowner".
std::string BoundingSet(const std::vector<std::string>& caps) {
  std::string out = "-all";
  for (std::string c : caps) {
    for (char& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out += ",+" + (c.starts_with("cap_") ? c.substr(4) : c);
  }
  return out;
}

}  // namespace

std::string OverlayRefused() {
  const fs::path dir = fs::temp_directory_path() / ("overlay-probe-" + std::to_string(::getpid()));
  fs::create_directories(dir / "lower");
  fs::create_directories(dir / "upper");
  const std::string script =
      "set -e; " + OverlayScript((dir / "at").string(), (dir / "layers").string(), dir / "lower", dir / "upper");
  const std::string out = (dir / "out").string();
  const int status = std::system(
      ("/usr/bin/unshare -m --propagation private /bin/sh -c " + Quote(script) + " >" + Quote(out) + " 2>&1").c_str());
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  fs::remove_all(dir);
  return status == 0 ? "" : "the kernel mounts no overlay of two tmpfs layers here: " + ss.str();
}

bool CanUseMountNamespaces() {
  return ::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0 &&
         std::system("/usr/bin/unshare -m --propagation private true >/dev/null 2>&1") == 0;
}

ProxyProcess::ProxyProcess(Options options) {
  static int counter = 0;
  dir_ = (fs::temp_directory_path() / ("proxy-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
             .string();
  fs::remove_all(dir_);
  fs::create_directories(dir_ + "/files");
  log_path_ = dir_ + "/stderr.log";
  std::string workdir = options.workdir.empty() ? dir_ : options.workdir;

  // Each fixed path gets its content from a file of ours; /opt is a fresh tmpfs in the
  // namespace so nothing of the machine's own /opt shows through.
  std::string script = "set -e; mount -t tmpfs tmpfs /opt; ";
  int n = 0;
  for (const auto& [path, content] : options.files) {
    std::string src = dir_ + "/files/" + std::to_string(n++);
    std::ofstream(src) << content;
    script += "mkdir -p " + Quote(fs::path(path).parent_path().string()) + "; ";
    script += "[ -e " + Quote(path) + " ] || touch " + Quote(path) + "; ";
    script += "mount --bind " + Quote(src) + " " + Quote(path) + "; ";
  }
  // Directories rather than files where the proxy replaces files by renaming over them; a file
  // of the test is bound over a file that is there.
  for (const auto& [path, src] : options.dirs) {
    script += "[ -e " + Quote(path) + " ] || mkdir -p " + Quote(path) + "; mount --bind " + Quote(src) + " " +
              Quote(path) + "; ";
  }
  n = 0;
  for (const auto& [path, o] : options.overlays) {
    layers_[path] = dir_ + "/layers/" + std::to_string(n++);
    script += OverlayScript(path, layers_[path], o.lower, o.upper);
  }
  std::string exec = Quote(kTarnwickBinary);
  if (options.sandbox) {
    // What the process loads from the build (its libraries lie below its own directory), and its
    // working directory (a service's is /).
    std::vector<std::string> keep = {fs::path(kTarnwickBinary).parent_path().string()};
    for (const char* var : {"LD_LIBRARY_PATH", "LD_PRELOAD"}) {
      if (auto it = options.env.find(var); it != options.env.end()) {
        std::stringstream list(it->second);
        for (std::string item; std::getline(list, item, ':');) {
          if (item.empty()) continue;
          keep.push_back(var == std::string("LD_PRELOAD") ? fs::path(item).parent_path().string() : item);
        }
      }
    }
    if (options.workdir.empty()) workdir = "/";
    keep.push_back(workdir);
    script += SandboxScript(*options.sandbox, keep);
    exec =
        "/usr/bin/setpriv --no-new-privs --inh-caps=-all --bounding-set=" + BoundingSet(options.sandbox->capabilities) +
        " " + exec;
  }
  if (options.no_proc) script += "umount -l /proc; ";
  script += "cd " + Quote(workdir) + "; exec " + exec;
  for (const auto& a : options.args) script += " " + Quote(a);

  const std::string dds_config = rcl::LoopbackDdsConfig();
  const std::string domain = std::to_string(rcl::testutil::UseTestDomain());
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // A test process that dies takes its proxy along: an orphan would go on publishing in a
    // domain the next test process may lease. (Tied to the forking thread: start it from the
    // test's own thread.)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    FILE* log = std::fopen(log_path_.c_str(), "w");
    if (log) {
      ::dup2(fileno(log), 2);
      ::dup2(fileno(log), 1);
    }
    for (const auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
    // The proxy's ROS nodes stay on loopback, in this test's domain, unless a test says otherwise.
    if (options.env.count("CYCLONEDDS_URI") == 0) ::setenv("CYCLONEDDS_URI", dds_config.c_str(), 1);
    if (options.env.count("ROS_DOMAIN_ID") == 0) ::setenv("ROS_DOMAIN_ID", domain.c_str(), 1);
    ::execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
}

ProxyProcess::~ProxyProcess() {
  Kill();
  fs::remove_all(dir_);
}

std::string ProxyProcess::Root() const { return "/proc/" + std::to_string(pid_) + "/root"; }

std::string ProxyProcess::UpperLayer(const std::string& at) const { return Root() + layers_.at(at) + "/upper/data"; }

std::string ProxyProcess::Output() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ProxyProcess::Running() {
  if (pid_ < 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  return true;
}

bool ProxyProcess::WaitForOutput(const std::string& text, int timeout_ms) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (Output().find(text) != std::string::npos) return true;
    if (pid_ < 0 || ::kill(pid_, 0) != 0) return Output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ProxyProcess::WaitExit(int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void ProxyProcess::Kill() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

}  // namespace tarn::testutil
