#pragma once

// Runs the stand-in robot (tarnwick_robot_peer) as a child process and talks to it over its
// standard input and output. The child inherits the environment, so it joins the test's
// DDS domain (set CYCLONEDDS_URI and ROS_DOMAIN_ID first, e.g. with rcl::UseLoopbackDds).
//
//   auto robot = RobotPeerProcess::Start(testutil::kRobotPeerPath);
//   ASSERT_FALSE(robot->Command("reply /do_task status=5 errmsg=text:busy", ctx));
//   // The report of this client's first request, not of another client's.
//   auto line = robot->WaitEvent("request /do_task client=" + std::to_string(client->guid()) + " seq=1 ", ctx);
//
// Closing the child's input ends it; the destructor does that and reaps it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "support/context.h"
#include "support/error.h"
#include "support/mutex.h"

extern char** environ;

namespace tarn::testutil {

class RobotPeerProcess {
 public:
  static Result<std::unique_ptr<RobotPeerProcess>> Start(const std::string& path,
                                                         const std::vector<std::string>& args = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return Error("robot peer: pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return Error("robot peer: cannot start " + path);
    }
    std::unique_ptr<RobotPeerProcess> p(new RobotPeerProcess(pid, in[1], out[0]));
    // A sanitizer build on a busy machine takes seconds to start.
    if (auto err = p->WaitEvent("ready", Context().WithTimeout(std::chrono::minutes(2))); !err.ok()) {
      return err.error().Wrap("robot peer did not get ready");
    }
    return p;
  }

  ~RobotPeerProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    // The end of its input ends it; one stuck on the way out is killed after a hang guard, so
    // that a failing test ends in seconds rather than at the test runner's limit.
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 200 && (ended = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ended == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    reader_.join();
    ::close(stdout_);
  }

  // Sends one command and waits for its "ok" (no error) or "error TEXT" (that error). Each
  // command goes with a number of its own, which its answer carries: the answer of a command
  // whose caller gave up is dropped when it comes, never taken for a later command's. Threads may
  // send commands at once; the robot runs publish and wait-subscribers commands side by side, and
  // ends one whose caller gave up before its next record.
  Error Command(const std::string& line, const Context& ctx) {
    const uint64_t number = NextNumber();
    if (!Send(std::to_string(number) + " " + line + "\n")) return Error("robot peer: write failed");
    auto reply = Answer(number, ctx);
    if (!reply.ok()) {
      if (ctx.Done()) Cancel(number);
      return reply.error();
    }
    if (reply->starts_with("ok")) return Error();
    const size_t text = reply->find(' ', 6);  // after "error N"
    return Error("robot peer: " + (text == std::string::npos ? std::string() : reply->substr(text + 1)));
  }

  // Waits until every command given up on has ended at the robot (its answer came and was
  // dropped): a publish given up on may still be sending the record it had begun.
  Error WaitGivenUp(const Context& ctx) {
    auto wake = ctx.OnDone([this] {
      MutexLock lock(&mu_);
      cv_.SignalAll();
    });
    MutexLock lock(&mu_);
    while (!given_up_.empty()) {
      if (eof_) return Error("robot peer: output ended");
      if (ctx.Done()) return ctx.Err();
      cv_.Wait(&mu_);
    }
    return Error();
  }

  // The oldest line not yet taken that starts with `prefix`; other lines stay for later.
  Result<std::string> WaitEvent(const std::string& prefix, const Context& ctx) {
    return Next(ctx, [&](const std::string& l) { return l.starts_with(prefix); });
  }
  // The same for a line that also holds `part` after the prefix: the report of a request
  // known by its fields, whose client and sequence number the test cannot know.
  Result<std::string> WaitEvent(const std::string& prefix, const std::string& part, const Context& ctx) {
    return Next(ctx, [&](const std::string& l) {
      return l.starts_with(prefix) && l.find(part, prefix.size()) != std::string::npos;
    });
  }

  // Calls `send` (true: sent) once a second until a line starting with `prefix` arrives, 120
  // times at most. A reader of ours matches a remote writer before that writer has heard of
  // the reader, and what the writer publishes meanwhile is lost.
  template <class Send>
  Result<std::string> SendUntilEvent(const std::string& prefix, Send send) {
    Result<std::string> line = Error("robot peer: nothing sent");
    for (int tries = 0; !line.ok() && tries < 120; ++tries) {
      if (!send()) return Error("robot peer: send failed");
      line = WaitEvent(prefix, Context().WithTimeout(std::chrono::seconds(1)));
    }
    return line;
  }

 private:
  RobotPeerProcess(pid_t pid, int in, int out) : pid_(pid), stdin_(in), stdout_(out) {
    reader_ = std::thread([this] { Read(); });
  }

  uint64_t NextNumber() {
    MutexLock lock(&mu_);
    return ++commands_;
  }

  // Has the robot end command `number`, if it is under way; the answer of either is dropped.
  void Cancel(uint64_t number) {
    const uint64_t cancel = NextNumber();
    {
      MutexLock lock(&mu_);
      given_up_.insert(cancel);
    }
    Send(std::to_string(cancel) + " cancel " + std::to_string(number) + "\n");
  }

  // The whole line, however long, in one piece: lines of commands sent at once never mix.
  bool Send(const std::string& text) {
    MutexLock lock(&write_mu_);
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The number of the command a line answers ("ok N" or "error N TEXT"), 0 for any other line.
  static uint64_t AnswerTo(const std::string& line) {
    size_t at = line.starts_with("ok ") ? 3 : line.starts_with("error ") ? 6 : 0;
    if (at == 0) return 0;
    uint64_t number = 0;
    const auto [end, ec] = std::from_chars(line.data() + at, line.data() + line.size(), number);
    if (ec != std::errc() || (end != line.data() + line.size() && *end != ' ')) return 0;
    return number;
  }

  // The answer of command `number`. On giving up, it is noted as one to drop: none came yet, or
  // it would have been taken.
  Result<std::string> Answer(uint64_t number, const Context& ctx) {
    return Next(
        ctx, [number](const std::string& l) { return AnswerTo(l) == number; }, number);
  }

  void Read() {
    std::string buf;
    char chunk[4096];
    while (true) {
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        MutexLock lock(&mu_);
        if (const uint64_t number = AnswerTo(line); number != 0 && given_up_.erase(number) > 0) {
          cv_.SignalAll();
          continue;
        }
        lines_.push_back(std::move(line));
        cv_.SignalAll();
      }
    }
    MutexLock lock(&mu_);
    eof_ = true;
    cv_.SignalAll();
  }

  // The oldest line that `match` takes; on giving up, the answer of command `given_up` (if any)
  // is noted as one to drop.
  template <class F>
  Result<std::string> Next(const Context& ctx, F match, uint64_t given_up = 0) {
    auto wake = ctx.OnDone([this] {
      MutexLock lock(&mu_);
      cv_.SignalAll();
    });
    MutexLock lock(&mu_);
    while (true) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (!match(*it)) continue;
        std::string l = std::move(*it);
        lines_.erase(it);
        return l;
      }
      if (eof_) return Error("robot peer: output ended");
      if (ctx.Done()) {
        if (given_up != 0) given_up_.insert(given_up);
        return ctx.Err();
      }
      cv_.Wait(&mu_);
    }
  }

  pid_t pid_;
  int stdin_;
  int stdout_;
  std::thread reader_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::string> lines_ ABSL_GUARDED_BY(mu_);
  bool eof_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t commands_ ABSL_GUARDED_BY(mu_) = 0;        // numbers given so far
  std::set<uint64_t> given_up_ ABSL_GUARDED_BY(mu_);  // commands whose answer is to be dropped
  Mutex write_mu_;                                    // one line at a time to the robot's input
};

}  // namespace tarn::testutil
