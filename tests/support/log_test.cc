/*
 * Checks the path of a log message from format verbs to its destination. Formatting is compared as
 * plain strings, then a logger is given a Capture as its output, so that levels, numbering and
 * line layout can be read back from memory. The journal tests point a logger at a FakeJournal
 * socket instead and decode the datagrams or passed files it receives. Tests that touch the
 * process-wide logger swap its output and put the stderr writer back before they end, since later
 * tests share that logger.
 */
#include "support/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "support/format.h"
#include "support/journal.h"
#include "support/mutex.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// A mismatch between verbs and arguments never throws here: it shows up in the text. A wrong type
// gives "%!d(text)", a verb without an argument "%!s(MISSING)", and a leftover argument is
// appended as "%!(EXTRA 2)".
TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("db setup err: %s", std::string("refused")), "db setup err: refused"},
      {Sprintf("%d/%v/%s", 42, -7, "x"), "42/-7/x"},
      {Sprintf("%.2f %v", 3.14159, 0.5), "3.14 0.5"},
      {Sprintf("%5d|%-4s|%03d", 7, "ab", 9), "    7|ab  |009"},
      {Sprintf("%x %X %x", 255, 255u, std::string("\x01\xab")), "ff FF 01ab"},
      {Sprintf("%q", std::string("a\"b\n")), "\"a\\\"b\\n\""},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", "text"), "%!d(text)"},
      {Sprintf("%s %s", "one"), "one %!s(MISSING)"},
      {Sprintf("%s", "a", 2), "a%!(EXTRA 2)"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", 1e21), "1e+21"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, JoinedAndSpaced) {
  // Joined: a blank only between two operands that are both not text.
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3), "a1 2bc3");
  // Neither operand is text, so the blank goes in.
  EXPECT_EQ(Sprint(1.5, true), "1.5 true");
  // Errors and identifiers print as text but are not strings: blanks around them.
  EXPECT_EQ(Sprint(Error("a"), Error("b"), 5, "c", Error("d")), "a b 5cd");
  // Spaced: always one blank, so a text ending in a blank gives two.
  EXPECT_EQ(Sprintln("TcpServer error: ", "listen failed"), "TcpServer error:  listen failed");
  // With no operands there is nothing at all, not even a line end.
  EXPECT_EQ(Sprintln(), "");
}

// Collects what a logger writes. The writer holds a pointer to this object, so a logger that
// outlives it must be given another output first.
class Capture {
 public:
  log::Logger::Writer writer() {
    return [this](std::string_view s) {
      MutexLock lock(&mu_);
      lines_.emplace_back(s);
      // True reports the write as done, as the stderr writer below does when write() does not
      // fail.
      return true;
    };
  }
  // Returns a copy made under the lock, so callers can walk it without holding the mutex.
  std::vector<std::string> Lines() {
    MutexLock lock(&mu_);
    return lines_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

// An entry with a fixed call site, so tests can spell out the "/src/proxy/startup.cc:42" that ends
// a console line.
log::Entry WithLoc(log::Level level, std::string msg) {
  return {level, std::move(msg), {{"CODE_FILE", "/src/proxy/startup.cc"}, {"CODE_LINE", "42"}}};
}

TEST(Logger, ConsoleLineFormat) {
  Capture cap;
  log::Logger logger(cap.writer());
  logger.Log(WithLoc(log::Level::Info, "Serving"));
  logger.Log(WithLoc(log::Level::Warning, "multi\nline"));
  logger.Log({log::Level::Error, "no caller", {}});
  const std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The fraction is optional and must end in a nonzero digit: half a second prints as ".5", a
  // whole second prints no fraction, and nine digits are the most.
  const std::regex time(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, time));
  EXPECT_EQ(m.position(0), 0);
  // Only the time varies between runs. With it cut off, the remainder can be compared exactly,
  // line end included.
  std::string rest = lines[0].substr(m.length(0));
  EXPECT_EQ(rest, " 1 [INFO] Serving /src/proxy/startup.cc:42\n");
  EXPECT_NE(lines[1].find(" 2 [WARN] multi\nline /src/proxy/startup.cc:42\n"), std::string::npos);
  EXPECT_TRUE(lines[2].ends_with(" 3 [ERROR] no caller\n")) << lines[2];
}

// The dropped entry must not use up a number: the first line that is written carries 1, not 2.
TEST(Logger, LevelFilterDoesNotAdvanceCounter) {
  Capture cap;
  log::Logger logger(cap.writer());
  logger.Log(WithLoc(log::Level::Debug, "hidden"));
  logger.SetLevel(log::Level::Debug);
  logger.Log(WithLoc(log::Level::Debug, "shown"));
  const std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 1 [DEBUG] shown"), std::string::npos);
}

TEST(Logger, CounterWrapsLikeInt32) {
  Capture cap;
  log::Logger logger(cap.writer());
  // The counter is raised before it is printed, so the first entry shows INT32_MAX itself and the
  // second wraps to INT32_MIN.
  logger.formatter().SetCounterForTest(INT32_MAX - 1);
  logger.Log({log::Level::Info, "a", {}});
  logger.Log({log::Level::Info, "b", {}});
  const std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" 2147483647 [INFO] a"), std::string::npos);
  EXPECT_NE(lines[1].find(" -2147483648 [INFO] b"), std::string::npos);
}

// Line i must carry number i + 1, for all 4 * 200 lines. That holds only if numbering and writing
// happen as one step: a thread that took its number and was then overtaken would leave two lines
// swapped.
TEST(Logger, ConcurrentLinesNeverInterleaveAndNumbersRise) {
  Capture cap;
  log::Logger logger(cap.writer());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) logger.Log({log::Level::Info, "x", {}});
    });
  }
  for (auto& t : threads) t.join();
  const std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(" " + std::to_string(i + 1) + " [INFO] x\n"), std::string::npos);
  }
}

TEST(Logger, WrappersRecordCallSite) {
  // The process logger writes to stderr; route it through a capture for this test.
  Capture cap;
  log::GetLogger().SetOutput(cap.writer());
  // Must stay directly above the Errorln call, because the expected call site is computed as the
  // line after this one.
  int line = __LINE__ + 1;
  log::Errorln("TcpServer error: ", "address in use");
  log::Infof("%s %s", "127.0.0.1:8001", "net.Listening...");
  log::Debugf("not at info level %d", 1);
  // The process logger lives on after this test while its writer points into cap, so the output is
  // restored before cap goes away.
  log::GetLogger().SetOutput([](std::string_view s) { return ::write(2, s.data(), s.size()) >= 0; });
  const std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[ERROR] TcpServer error:  address in use " + std::string(__FILE__) + ":" +
                          std::to_string(line) + "\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("[INFO] 127.0.0.1:8001 net.Listening... "), std::string::npos);
}

// The line is written before the exception leaves Panicf. EXPECT_THROW catches it, so the
// statement that restores the output still runs.
TEST(Logger, PanicfThrowsAfterWriting) {
  Capture cap;
  log::GetLogger().SetOutput(cap.writer());
  EXPECT_THROW(log::Panicf("ErrorCode: %d, %v", 101300006, "ros init fail"), log::PanicError);
  log::GetLogger().SetOutput([](std::string_view s) { return ::write(2, s.data(), s.size()) >= 0; });
  const std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[PANIC] ErrorCode: 101300006, ros init fail"), std::string::npos);
}

// The call runs in a child process, whose stderr is matched against the pattern. This relies on
// the process logger writing to stderr at that point. The brackets are escaped because the pattern
// is a regular expression.
TEST(LoggerDeathTest, FatalfExitsWithStatusOne) {
  EXPECT_EXIT(log::Fatalf("read config file fail :%v", "open x: no such file"), testing::ExitedWithCode(1),
              "\\[FATAL\\] read config file fail :open x: no such file");
}

TEST(Logger, IsServiceReadsCgroup) {
  // The process id keeps runs that share a temp directory apart.
  fs::path dir = fs::temp_directory_path() / ("cgroup-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* content;
    bool want;
  };
  // What counts is how the path ends once trailing blanks and line ends are ignored; ".service" on
  // a parent element, as in the last row, is not enough.
  const Case cases[] = {
      {"0::/system.slice/tarnwick.service\n", true},
      {"0::/system.slice/tarnwick.service  \n\n", true},
      {"0::/user.slice/user-0.slice/session-3.scope\n", false},
      {"", false},
      {"0::/x.service/extra\n", false},
  };
  for (const auto& c : cases) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before IsService reads it. Opening it again truncates the previous case's content.
    std::ofstream(dir / "cgroup") << c.content;
    EXPECT_EQ(log::IsService((dir / "cgroup").string()), c.want) << c.content;
  }
  EXPECT_FALSE(log::IsService((dir / "missing").string()));
  EXPECT_FALSE(log::IsService(dir.string()));  // a directory
  fs::remove_all(dir);
}

// Letters are upper-cased, one leading underscore is dropped, and other characters outside letters
// and digits become underscores. So "__two" keeps one underscore, and the two-byte "é" yields a
// single one: the replacement goes by character, not by byte.
TEST(Journal, StringifyKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"code_file", "CODE_FILE"},
      {"CODE_FILE", "CODE_FILE"},
      {"CODE_LINE", "CODE_LINE"},
      {"_hidden", "HIDDEN"},
      {"__two", "_TWO"},
      {"a-b.c", "A_B_C"},
      {"zé9", "Z_9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(journal::StringifyKey(in), want) << in;
}

// The numbers are syslog severities, where lower is more severe; 1 and 5 have no level here.
TEST(Journal, Priorities) {
  EXPECT_EQ(journal::Priority(log::Level::Panic), 0);
  EXPECT_EQ(journal::Priority(log::Level::Fatal), 2);
  EXPECT_EQ(journal::Priority(log::Level::Error), 3);
  EXPECT_EQ(journal::Priority(log::Level::Warning), 4);
  EXPECT_EQ(journal::Priority(log::Level::Info), 6);
  EXPECT_EQ(journal::Priority(log::Level::Debug), 7);
}

// A datagram socket standing in for the journal; parses what arrives in the native protocol.
class FakeJournal {
 public:
  // Process id and counter together give each instance its own path. The socket is bound before
  // the constructor returns, so a sender can be set up right after.
  FakeJournal() {
    path_ = (fs::temp_directory_path() /
             ("journal-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".sock"))
                .string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the field is copied into a zeroed struct, so the path stays terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A message that never comes makes Receive return an empty map after five seconds rather than
    // hang the test.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeJournal() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  // Takes one datagram, in order of arrival, and returns its fields. An entry comes either in the
  // datagram itself or, when too large for that, in a file whose descriptor is passed along as
  // control data.
  std::map<std::string, std::string> Receive() {
    std::string buf(256 * 1024, '\0');
    msghdr msg{};
    iovec iov{buf.data(), buf.size()};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for one descriptor, aligned because the CMSG macros read a cmsghdr straight out of this
    // buffer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    // The descriptor shares its file offset with the sender's, which may stand at the end after
    // writing, hence the seek to the start. Received this way, the descriptor belongs to this
    // process and has to be closed here.
    if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      buf.clear();
      char chunk[65536];
      ssize_t r;
      ::lseek(fd, 0, SEEK_SET);
      while ((r = ::read(fd, chunk, sizeof chunk)) > 0) buf.append(chunk, static_cast<size_t>(r));
      ::close(fd);
      passed_fd = true;
    }
    return Parse(buf);
  }
  // Set by the first entry that arrives as a file and not reset by later ones.
  bool passed_fd = false;

 private:
  // Splits an entry into fields of two forms: "KEY=value\n", or "KEY\n", an eight-byte length, the
  // value and "\n". The second form lets a value contain line ends. A repeated key keeps its last
  // value.
  static std::map<std::string, std::string> Parse(const std::string& b) {
    std::map<std::string, std::string> out;
    size_t i = 0;
    while (i < b.size()) {
      size_t nl = b.find('\n', i);
      size_t eq = b.find('=', i);
      // An '=' counts only before the next line end; a later one belongs to another field or to a
      // binary value.
      if (eq != std::string::npos && eq < nl) {
        out[b.substr(i, eq - i)] = b.substr(eq + 1, nl - eq - 1);
        i = nl + 1;
      } else {
        std::string key = b.substr(i, nl - i);
        uint64_t len = 0;
        // The length is little-endian. For 409600 the second byte is 0x40 (16384) and the third
        // 0x06 (393216). The cast to unsigned char stops bytes from 0x80 up from being
        // sign-extended.
        for (int k = 0; k < 8; ++k) len |= static_cast<uint64_t>(static_cast<unsigned char>(b[nl + 1 + k])) << (8 * k);
        out[key] = b.substr(nl + 9, len);
        // For "MESSAGE" at offset 0 with the nine-byte "two\nlines", nl is 7, the length fills 8
        // to 15, the value starts at 16, and the next field at 26.
        i = nl + 9 + len + 1;
      }
    }
    return out;
  }
  static inline int counter_ = 0;
  std::string path_;
  int fd_ = -1;
};

TEST(Journal, ServiceModeSendsEntriesAndWritesNothingToConsole) {
  FakeJournal journal;
  Capture console;
  log::Logger logger(console.writer());
  journal::Setup(logger, journal.path());
  // Setup announces itself through the journal, so this entry has to be taken off the socket
  // before the test's own.
  auto enabled = journal.Receive();
  EXPECT_EQ(enabled["MESSAGE"], "Journal logging enabled");
  EXPECT_EQ(enabled["PRIORITY"], "6");

  logger.Log({log::Level::Warning, "two\nlines", {{"CODE_FILE", "/src/a.cc"}, {"code_line", "7"}}});
  auto e = journal.Receive();
  EXPECT_EQ(e["PRIORITY"], "4");
  EXPECT_EQ(e["MESSAGE"], "two\nlines");
  EXPECT_EQ(e["CODE_FILE"], "/src/a.cc");
  EXPECT_EQ(e["CODE_LINE"], "7");

  // Nothing is received for this one: had it been sent, the next Receive would return priority 7
  // instead of 3.
  logger.Log({log::Level::Debug, "below level", {}});
  logger.Log({log::Level::Error, std::string(400 * 1024, 'x'), {}});  // larger than one datagram
  auto big = journal.Receive();
  EXPECT_TRUE(journal.passed_fd);
  EXPECT_EQ(big["PRIORITY"], "3");
  EXPECT_EQ(big["MESSAGE"].size(), 400u * 1024);
  EXPECT_TRUE(console.Lines().empty());
}

// When the socket cannot be reached, Setup warns through the same logger and leaves its console
// output working, hence two lines.
TEST(Journal, UnavailableJournalStaysOnConsole) {
  Capture console;
  log::Logger logger(console.writer());
  journal::Setup(logger, "/nonexistent/journal.sock");
  logger.Log({log::Level::Info, "still here", {}});
  const std::vector<std::string> lines = console.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[WARN] Journal not available but user requests we log to it. Ignoring"), std::string::npos);
  EXPECT_NE(lines[1].find("[INFO] still here"), std::string::npos);
}

}  // namespace
}  // namespace tarn
