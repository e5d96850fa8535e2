#pragma once

// The process's MySQL connection pool, opened once at start. Nothing reads tables through it
// yet; the start-up only waits until the server answers.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/error.h"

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
  mutable std::mutex mu_;
  std::condition_variable released_;  // signalled under mu_ when a connection is returned
  std::vector<MYSQL*> idle_;          // guarded by mu_
  int open_ = 0;                      // guarded by mu_
  int max_idle_ = 2;                  // guarded by mu_
  int max_open_ = 0;                  // guarded by mu_; 0 means no limit
};

// The process-wide handle, set by Setup.
extern std::unique_ptr<DbPool> DB;

// Opens DB. With retry it waits until the server answers, trying every `retry_interval`.
Error Setup(bool retry, const std::string& type, const std::string& user, const std::string& password,
            const std::string& host, const std::string& name,
            std::chrono::milliseconds retry_interval = std::chrono::seconds(3));

}  // namespace tarn::proxy
