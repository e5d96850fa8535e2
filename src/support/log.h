#pragma once

// The process-wide leveled logger. Console mode writes one line per message on standard
// error; when the process runs as a systemd service every message goes to the journal.
//
//   log::Infof("[DoTask]call fail,err is %s", err.message());
//   log::Errorln("TcpServer error:", err.message());
//   log::Info("Connected ", url);
//
// Format operations take Go-like verbs: %s %v %d %f (with width/precision) %x %q %t %%.
// Every call records the caller's file and line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/format.h"
#include "support/mutex.h"

namespace tarn::log {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// Thrown by Panicf after the entry is written.
struct PanicError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Field name and value; entries made by the wrappers carry CODE_FILE and CODE_LINE.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Entry {
  Level level = Level::Info;
  std::string message;
  Fields fields;
};

// Formats one console line: "<time> <n> [<TAG>] <message> <file>:<line>\n".
class CustomFormatter {
 public:
  std::string Format(const Entry& entry);
  void SetCounterForTest(int32_t value) { counter_.store(value); }

 private:
  std::atomic<int32_t> counter_{0};
};

// Receives every entry of its levels; fired outside the logger's lock.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual ::tarn::Error Fire(const Entry& entry) = 0;
};

class Logger {
 public:
  // Console mode on the given writer (standard error when null).
  using Writer = std::function<bool(std::string_view)>;
  explicit Logger(Writer out = nullptr);

  void SetLevel(Level level) { level_.store(static_cast<int>(level)); }
  Level GetLevel() const { return static_cast<Level>(level_.load()); }
  bool Enabled(Level level) const { return static_cast<int>(level) <= level_.load(); }

  // Writes the entry (if its level is enabled) and fires the hooks.
  void Log(Entry entry);

  void AddHook(std::shared_ptr<Hook> hook);
  void SetOutput(Writer out);
  CustomFormatter& formatter() { return formatter_; }

 private:
  std::atomic<int> level_{static_cast<int>(Level::Info)};
  Mutex mu_;  // serialises formatting and writing of lines
  Writer out_ ABSL_GUARDED_BY(mu_);
  bool discard_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Hook>> hooks_ ABSL_GUARDED_BY(mu_);
  CustomFormatter formatter_;
};

// The process logger; built once, on first use (journal mode when running as a service).
Logger& GetLogger();
// True when /proc/self/cgroup names a ".service" unit.
bool IsService(const std::string& cgroup_path = "/proc/self/cgroup");
// Builds a logger in the mode IsService() picks.
std::unique_ptr<Logger> NewLogger(bool service);

void SetLevel(Level level);

namespace detail {
struct FmtLoc {
  template <class S>
  FmtLoc(const S& f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}  // NOLINT
  std::string_view fmt;
  std::source_location loc;
};
void Write(Level level, std::string message, const std::source_location& loc);
[[noreturn]] void Exit1();
}  // namespace detail

template <class... A>
void Panicf(detail::FmtLoc f, const A&... a) {
  std::string msg = Sprintf(f.fmt, a...);
  detail::Write(Level::Panic, msg, f.loc);
  throw PanicError(msg);
}

template <class... A>
[[noreturn]] void Fatalf(detail::FmtLoc f, const A&... a) {
  detail::Write(Level::Fatal, Sprintf(f.fmt, a...), f.loc);
  detail::Exit1();
}

#define TARNWICK_LOG_FORMAT_OP(Name, Lvl)                                          \
  template <class... A>                                                            \
  void Name(detail::FmtLoc f, const A&... a) {                                     \
    if (GetLogger().Enabled(Lvl)) detail::Write(Lvl, Sprintf(f.fmt, a...), f.loc); \
  }
TARNWICK_LOG_FORMAT_OP(Errorf, Level::Error)
TARNWICK_LOG_FORMAT_OP(Infof, Level::Info)
TARNWICK_LOG_FORMAT_OP(Debugf, Level::Debug)
#undef TARNWICK_LOG_FORMAT_OP

// Joined (Error, Info) and spaced (Errorln, Warnln, Infoln, Println) forms. Class templates
// with deduction guides so the call site can be a defaulted constructor argument.
#define TARNWICK_LOG_OPERANDS_OP(Name, Lvl, Join)                                     \
  template <class... A>                                                               \
  struct Name {                                                                       \
    Name(const A&... a, std::source_location loc = std::source_location::current()) { \
      if (GetLogger().Enabled(Lvl)) detail::Write(Lvl, Join(a...), loc);              \
    }                                                                                 \
  };                                                                                  \
  template <class... A>                                                               \
  Name(const A&...) -> Name<A...>;
TARNWICK_LOG_OPERANDS_OP(Error, Level::Error, Sprint)
TARNWICK_LOG_OPERANDS_OP(Info, Level::Info, Sprint)
TARNWICK_LOG_OPERANDS_OP(Errorln, Level::Error, Sprintln)
TARNWICK_LOG_OPERANDS_OP(Warnln, Level::Warning, Sprintln)
TARNWICK_LOG_OPERANDS_OP(Infoln, Level::Info, Sprintln)
TARNWICK_LOG_OPERANDS_OP(Println, Level::Info, Sprintln)
#undef TARNWICK_LOG_OPERANDS_OP

}  // namespace tarn::log
