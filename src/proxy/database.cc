/*
 * Keeps a bounded set of MySQL connections and hands them out as owning pointers that return
 * themselves to the pool. Setup builds a pool, proves it with one connection and publishes it as
 * DB. Acquire reuses an idle connection or dials a new one, and Release keeps or closes what comes
 * back. The idle list, the limits and the count of open connections share one mutex; the count
 * covers idle, lent and still dialling connections.
 */
#include "proxy/database.h"

#include <mysql.h>

#include <thread>

#include "support/format.h"
#include "support/log.h"

namespace tarn::proxy {

std::unique_ptr<DbPool> DB;

std::string DataSourceName(const std::string& user, const std::string& password, const std::string& host,
                           const std::string& name) {
  return user + ":" + password + "@tcp(" + host + ")/" + name + "?charset=utf8&parseTime=True&loc=Local";
}

namespace {

struct HostPort {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
};

// Splits "[::1]:3307" into "::1" and 3307, and "db:3307" into "db" and 3307. A missing host or
// port, or a port that is no number, keeps the default from HostPort.
HostPort SplitHost(const std::string& addr) {
  HostPort hp;
  std::string host = addr, port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    host = addr.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':') port = addr.substr(close + 2);
  } else if (auto colon = addr.rfind(':'); colon != std::string::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (!host.empty()) hp.host = host;
  try {
    if (!port.empty()) hp.port = static_cast<unsigned>(std::stoul(port));
  } catch (const std::exception&) {
  }
  return hp;
}

}  // namespace

// Closes idle connections only. A lent Conn points back to this pool, so it must be released
// before the pool is destroyed.
DbPool::~DbPool() {
  MutexLock lock(&mu_);
  for (MYSQL* conn : idle_) mysql_close(conn);
}

Result<MYSQL*> DbPool::Connect() {
  MYSQL* conn = mysql_init(nullptr);
  if (!conn) return Error("mysql: out of memory");
  unsigned timeout = 5;
  mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(conn, MYSQL_SET_CHARSET_NAME, "utf8");
  // Always TCP to host:port: the client library would take "localhost" for its socket file.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(conn, MYSQL_OPT_PROTOCOL, &protocol);
  HostPort hp = SplitHost(params_.host);
  if (!mysql_real_connect(conn, hp.host.c_str(), params_.user.c_str(), params_.password.c_str(),
                          params_.name.empty() ? nullptr : params_.name.c_str(), hp.port, nullptr, 0) ||
      mysql_ping(conn) != 0) {
    // The message is built before mysql_close frees the handle it is read from.
    Error err = Errorf("Error %d: %s", mysql_errno(conn), mysql_error(conn));
    mysql_close(conn);
    return err;
  }
  return conn;
}

Error DbPool::Open() {
  auto conn = Connect();
  if (!conn.ok()) return conn.error();
  MutexLock lock(&mu_);
  ++open_;
  idle_.push_back(*conn);
  return {};
}

void DbPool::SetMaxIdleConns(int n) {
  MutexLock lock(&mu_);
  max_idle_ = n;
  while (static_cast<int>(idle_.size()) > max_idle_) {
    mysql_close(idle_.back());
    idle_.pop_back();
    --open_;
  }
}

void DbPool::SetMaxOpenConns(int n) {
  MutexLock lock(&mu_);
  max_open_ = n;
  // A higher limit lets waiting callers open connections.
  released_.SignalAll();
}

int DbPool::MaxIdleConns() const {
  MutexLock lock(&mu_);
  return max_idle_;
}

int DbPool::MaxOpenConns() const {
  MutexLock lock(&mu_);
  return max_open_;
}

Result<DbPool::Conn> DbPool::Acquire() {
  {
    MutexLock lock(&mu_);
    while (idle_.empty() && max_open_ > 0 && open_ >= max_open_) released_.Wait(&mu_);
    if (!idle_.empty()) {
      MYSQL* conn = idle_.back();
      idle_.pop_back();
      return Conn(conn, ConnDeleter{this});
    }
    // Reserves the place before dialling, so callers arriving while the lock is free cannot exceed
    // the limit.
    ++open_;
  }
  auto conn = Connect();
  if (!conn.ok()) {
    MutexLock lock(&mu_);
    // Gives the reserved place back and wakes one waiter, which could otherwise sleep on although
    // there is room.
    --open_;
    released_.Signal();
    return conn.error();
  }
  return Conn(*conn, ConnDeleter{this});
}

void DbPool::Release(MYSQL* conn) {
  MutexLock lock(&mu_);
  if (static_cast<int>(idle_.size()) < max_idle_) {
    idle_.push_back(conn);
  } else {
    mysql_close(conn);
    --open_;
  }
  // Either branch helps one waiter: it finds an idle connection or a free place.
  released_.Signal();
}

Error Setup(bool retry, const std::string& /*type*/, const std::string& user, const std::string& password,
            const std::string& host, const std::string& name, std::chrono::milliseconds retry_interval) {
  int tries = 0;
  for (;;) {
    auto pool = std::make_unique<DbPool>(DbParams{user, password, host, name});
    Error err = pool->Open();
    if (err.ok()) {
      pool->SetTableOptions(kTableOptions);
      pool->SetMaxIdleConns(10);
      pool->SetMaxOpenConns(20);
      // Published only once configured; on failure DB stays as it was.
      DB = std::move(pool);
      return {};
    }
    log::Errorf("models.Setup err: %v", err);
    if (!retry) return err;
    ++tries;
    log::Infof("Waiting for db ready..., try count: %d", tries);
    std::this_thread::sleep_for(retry_interval);
  }
}

}  // namespace tarn::proxy
