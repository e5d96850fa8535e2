/*
 * Filters, formats and distributes log entries. Write attaches the source position and passes the
 * entry to the process logger, where Log writes a formatted line unless output is discarded, then
 * fires the hooks. GetLogger builds that logger on first use, and IsService decides whether
 * NewLogger tries to switch it to the journal. The logger's mutex guards its writer, discard flag
 * and hook list.
 */
#include "support/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "support/journal.h"

namespace tarn::log {
namespace {

const char* Tag(Level level) {
  switch (level) {
    case Level::Panic:
      return "PANIC";
    case Level::Fatal:
      return "FATAL";
    case Level::Error:
      return "ERROR";
    case Level::Warning:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "UNKNOWN";
}

// Local time as "2006-01-02 15:04:05[.fraction]", fraction without trailing zeros.
std::string Now() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a clock before 1970 gives a negative rest: -1 ns becomes
  // second -1 and fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    // frac is not zero, so trimming stops at a digit before it reaches the point: 120000000 ends
    // as ".12".
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out;
}

bool WriteStderr(std::string_view s) {
  // A write may be partial; the loop continues with what is left, and a signal only repeats the
  // call.
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns the first match as a pointer into fields, valid only while they live unchanged.
const std::string* FindField(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

}  // namespace

std::string CustomFormatter::Format(const Entry& entry) {
  const std::string* file = FindField(entry.fields, "CODE_FILE");
  const std::string* line = FindField(entry.fields, "CODE_LINE");
  std::string time = Now();
  // Wraps from INT32_MAX to INT32_MIN like a 32-bit counter.
  int32_t number = static_cast<int32_t>(static_cast<uint32_t>(counter_.fetch_add(1, std::memory_order_relaxed)) + 1u);
  std::string out = time + " " + std::to_string(number) + " [" + Tag(entry.level) + "] " + entry.message;
  // The position appears only when both parts are present.
  if (file && line) out += " " + *file + ":" + *line;
  out += "\n";
  return out;
}

Logger::Logger(Writer out) : out_(out ? std::move(out) : Writer(WriteStderr)) {}

// An empty writer means silence here, while in the constructor it means stderr. The old writer
// stays stored but is not called.
void Logger::SetOutput(Writer out) {
  MutexLock lock(&mu_);
  if (out) {
    out_ = std::move(out);
    discard_ = false;
  } else {
    discard_ = true;
  }
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  MutexLock lock(&mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::Log(Entry entry) {
  if (!Enabled(entry.level)) return;
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    MutexLock lock(&mu_);
    // Hooks are copied so that they can fire without the lock: a slow hook does not block other
    // threads, and one that logs does not deadlock on mu_.
    hooks = hooks_;
    if (!discard_) {
      // Formatting under the lock keeps line numbers in output order. Discarded entries are not
      // formatted and use up no number.
      std::string line = formatter_.Format(entry);
      if (!out_(line)) WriteStderr("Failed to write to log, " + std::string(std::strerror(errno)) + "\n");
    }
  }
  for (auto& hook : hooks) {
    // Goes straight to stderr, not through Log, which would fire the failing hook again.
    if (::tarn::Error err = hook->Fire(entry); !err.ok()) WriteStderr("Failed to fire hook: " + err.message() + "\n");
  }
}

bool IsService(const std::string& cgroup_path) {
  struct stat st {};
  // Directories are ruled out first, since opening one as a stream can succeed.
  if (::stat(cgroup_path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  std::ifstream in(cgroup_path);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  std::string s = ss.str();
  auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.back())) s.pop_back();
  const std::string suffix = ".service";
  // Only the end of the whole text counts: "0::/system.slice/a.service\n" matches once trimmed,
  // "0::/a.service/b" does not.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::unique_ptr<Logger> NewLogger(bool service) {
  auto logger = std::make_unique<Logger>();
  // Setup must use the logger it is given: during the first GetLogger call the static is still
  // being initialised, and calling GetLogger again would re-enter that.
  if (service) journal::Setup(*logger);
  return logger;
}

Logger& GetLogger() {
  static Logger* logger = NewLogger(IsService()).release();  // lives until the process ends
  return *logger;
}

void SetLevel(Level level) { GetLogger().SetLevel(level); }

namespace detail {

void Write(Level level, std::string message, const std::source_location& loc) {
  Entry entry;
  entry.level = level;
  entry.message = std::move(message);
  entry.fields = {{"CODE_FILE", loc.file_name()}, {"CODE_LINE", std::to_string(loc.line())}};
  GetLogger().Log(std::move(entry));
}

void Exit1() {
  // _exit skips the usual stdio flush, so buffered output would be lost without this. Static
  // destructors and atexit handlers do not run.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace detail
}  // namespace tarn::log
