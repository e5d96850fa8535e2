/*
 * Creates a database under a fresh name on the server that the environment variables point to, and
 * drops it when the object goes. A first connection, made without a database name, issues the
 * CREATE; a second one, with the name filled in, is what the test uses and what the destructor
 * drops the database through.
 */
#include "test_database.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace tarn::peers {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

std::unique_ptr<TestDatabase> TestDatabase::Create(const std::string& test, std::string* why) {
  const std::string host = Env("TARNWICK_TEST_DB_HOST");
  if (host.empty()) {
    *why = "no test database (run scripts/test.sh)";
    return nullptr;
  }
  records::StoreParams params;
  // "db:3307" gives host "db" and port 3307. Without a colon rfind returns npos, so substr keeps
  // the whole text and the port is 3306.
  const auto colon = host.rfind(':');
  params.host = host.substr(0, colon);
  params.port = colon == std::string::npos ? 3306 : static_cast<unsigned>(std::stoul(host.substr(colon + 1)));
  params.user = Env("TARNWICK_TEST_DB_USER");
  params.password = Env("TARNWICK_TEST_DB_PASSWORD");
  auto admin = records::Store::Connect(params);
  if (!admin.ok()) {
    *why = "test database: " + admin.error().message();
    return nullptr;
  }
  static std::atomic<int> serial{0};
  // The process id separates binaries running side by side, the counter separates databases within
  // one process: test "store" in process 4711 gets tarnwick_store_4711_0, then
  // tarnwick_store_4711_1.
  params.database = "tarnwick_" + test + "_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  (*admin)->Exec("DROP DATABASE IF EXISTS " + records::QuoteName(params.database));
  if (Error err = (*admin)->Exec("CREATE DATABASE " + records::QuoteName(params.database) + " CHARACTER SET utf8mb4");
      !err.ok()) {
    *why = "test database: " + err.message();
    return nullptr;
  }
  auto store = records::Store::Connect(params);
  if (!store.ok()) {
    *why = "test database: " + store.error().message();
    return nullptr;
  }
  std::unique_ptr<TestDatabase> db(new TestDatabase());
  db->params_ = params;
  db->store_ = std::move(*store);
  return db;
}

TestDatabase::~TestDatabase() {
  if (store_) store_->Exec("DROP DATABASE IF EXISTS " + records::QuoteName(params_.database));
}

}  // namespace tarn::peers
