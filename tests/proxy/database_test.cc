#include "proxy/database.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/set_up.h"
#include "common/test_util.h"
#include "support/log.h"

namespace tarn::proxy {
namespace {

namespace fs = std::filesystem;

using testutil::Env;
using testutil::LogCapture;
using testutil::ReservedPort;

TEST(Database, DataSourceNameIsUnescaped) {
  EXPECT_EQ(DataSourceName("u@x", "p:w/d", "db:3306", "name"),
            "u@x:p:w/d@tcp(db:3306)/name?charset=utf8&parseTime=True&loc=Local");
}

TEST(Database, ConnectsAndSetsPoolLimits) {
  TARNWICK_NEEDS_DATABASE();
  LogCapture logs;
  ASSERT_TRUE(proxy::Setup(false, "mysql", Env("TARNWICK_TEST_DB_USER"), Env("TARNWICK_TEST_DB_PASSWORD"),
                           Env("TARNWICK_TEST_DB_HOST"), Env("TARNWICK_TEST_DB_NAME"))
                  .ok());
  ASSERT_TRUE(DB);
  EXPECT_EQ(DB->MaxIdleConns(), 10);
  EXPECT_EQ(DB->MaxOpenConns(), 20);
  EXPECT_EQ(DB->TableOptions(), "ENGINE=InnoDB DEFAULT CHARSET=utf8");
  auto conn = DB->Acquire();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
}

// "localhost" names a TCP host like any other, not the client library's socket file.
TEST(Database, LocalhostGoesOverTcpToItsPort) {
  std::string host = Env("TARNWICK_TEST_DB_HOST");
  TARNWICK_NEEDS_DATABASE();
  ASSERT_EQ(host.rfind("127.0.0.1:", 0), 0u) << host;
  host.replace(0, 9, "localhost");
  LogCapture logs;
  Error err = proxy::Setup(false, "mysql", Env("TARNWICK_TEST_DB_USER"), Env("TARNWICK_TEST_DB_PASSWORD"), host,
                           Env("TARNWICK_TEST_DB_NAME"));
  ASSERT_TRUE(err.ok()) << err.message();
  auto conn = DB->Acquire();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
}

TEST(Database, RefusedPasswordIsNeverLogged) {
  TARNWICK_NEEDS_DATABASE();
  LogCapture logs;
  const std::string password = "wrong-Pa55word-xyz";
  Error err = proxy::Setup(false, "mysql", Env("TARNWICK_TEST_DB_USER"), password, Env("TARNWICK_TEST_DB_HOST"),
                           Env("TARNWICK_TEST_DB_NAME"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().find(password), std::string::npos);
  std::string text = logs.text();
  EXPECT_NE(text.find("[ERROR] models.Setup err: "), std::string::npos);
  EXPECT_EQ(text.find(password), std::string::npos);
}

// A child process and its process group, killed and reaped on every way out of a test.
class ChildGroup {
 public:
  explicit ChildGroup(pid_t pid) : pid_(pid) {}
  ~ChildGroup() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!exited_) ::waitpid(pid_, nullptr, 0);
  }
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;
  // Whether the child itself has ended (its group may live on).
  bool Exited() {
    if (!exited_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

 private:
  pid_t pid_;
  bool exited_ = false;
};

// Starts the set-up while no server listens, then brings MariaDB up on that port.
TEST(Database, WaitsUntilServerComesUp) {
  std::string helper = Env("TARNWICK_MARIADB_HELPER");
  TARNWICK_NEEDS(!helper.empty(), "no MariaDB helper (run scripts/test.sh)");
  // Held until the end: the server binds it with SO_REUSEADDR, nothing else can take it first.
  const ReservedPort port;
  fs::path dir = fs::temp_directory_path() / ("db-wait-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code ec;
      for (int i = 0; i < 50 && fs::remove_all(dir, ec) == static_cast<std::uintmax_t>(-1); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server may still be closing files
      }
    }
  } remove_dir{dir};

  LogCapture logs;
  // Set-up retries until a server answers: it runs on, detached, should the test end first.
  auto outcome = std::make_shared<std::promise<Error>>();
  auto setup = outcome->get_future();
  std::thread([outcome, host = "127.0.0.1:" + std::to_string(port.port())] {
    outcome->set_value(
        proxy::Setup(true, "mysql", "waiter", "waiter-pw", host, "waitdb", std::chrono::milliseconds(3000)));
  }).detach();
  // Let at least one attempt fail before the server exists.
  for (int i = 0; i < 1200 && logs.text().find("try count: 1") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(logs.text().find("[INFO] Waiting for db ready..., try count: 1"), std::string::npos);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    std::string script = "source '" + helper + "' && mariadb_start '" + dir.string() + "' " +
                         std::to_string(port.port()) +
                         " && mariadb_sql \"CREATE DATABASE waitdb; CREATE USER 'waiter'@'127.0.0.1' IDENTIFIED BY "
                         "'waiter-pw'; GRANT ALL ON waitdb.* TO 'waiter'@'127.0.0.1';\" && wait";
    ::execl("/bin/bash", "bash", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ChildGroup server(pid);

  // Until the set-up is through, or the helper gave up; two minutes as a hang guard.
  auto status = std::future_status::timeout;
  for (int i = 0; i < 1200 && status != std::future_status::ready && !server.Exited(); ++i) {
    status = setup.wait_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(status, std::future_status::ready) << (server.Exited() ? "the server did not start" : "no set-up");
  Error err = setup.get();
  ASSERT_TRUE(err.ok()) << err.message();
  std::string text = logs.text();
  EXPECT_NE(text.find("[ERROR] models.Setup err: "), std::string::npos);
  EXPECT_EQ(text.find("waiter-pw"), std::string::npos);
}

}  // namespace
}  // namespace tarn::proxy
