#pragma once

// The process's MySQL connection pool, opened once at start. Nothing reads tables through it
// yet; the start-up only waits until the server answers.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/mutex.h"

typedef struct st_mysql MYSQL;

namespace tarn::proxy {

inline constexpr const char* kTableOptions = "ENGINE=InnoDB DEFAULT CHARSET=utf8";

// Data-source name in the driver's form; it holds the password, so it is never logged.
std::string DataSourceName(const std::string& user, const std::string& password, const std::string& host,
                           const std::string& name);

struct DbParams {
  std::string user;
  std::string password;
  std::string host;  // host:port
  std::string name;
};

// A pool of connections: at most `max_open` at once, at most `max_idle` kept when released.
class DbPool {
 public:
  explicit DbPool(DbParams params) : params_(std::move(params)) {}
  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  // Opens one connection and checks that the server answers; kept as the first idle one.
  Error Open();

  void SetMaxIdleConns(int n);
  void SetMaxOpenConns(int n);
  int MaxIdleConns() const;
  int MaxOpenConns() const;
  void SetTableOptions(std::string options) { table_options_ = std::move(options); }
  const std::string& TableOptions() const { return table_options_; }

  struct ConnDeleter {
    DbPool* pool;
    void operator()(MYSQL* conn) const { pool->Release(conn); }
  };
  using Conn = std::unique_ptr<MYSQL, ConnDeleter>;
  // A connection from the pool; waits while `max_open` are in use.
  Result<Conn> Acquire();

 private:
  Result<MYSQL*> Connect();
  void Release(MYSQL* conn);

  const DbParams params_;
  std::string table_options_;
  mutable Mutex mu_;
  CondVar released_;  // a connection was returned, or the limit changed
  std::vector<MYSQL*> idle_ ABSL_GUARDED_BY(mu_);
  int open_ ABSL_GUARDED_BY(mu_) = 0;
  int max_idle_ ABSL_GUARDED_BY(mu_) = 2;
  int max_open_ ABSL_GUARDED_BY(mu_) = 0;  // 0 means no limit
};

// The process-wide handle, set by Setup.
extern std::unique_ptr<DbPool> DB;

// Opens DB. With retry it waits until the server answers, trying every `retry_interval`.
Error Setup(bool retry, const std::string& type, const std::string& user, const std::string& password,
            const std::string& host, const std::string& name,
            std::chrono::milliseconds retry_interval = std::chrono::seconds(3));

}  // namespace tarn::proxy
