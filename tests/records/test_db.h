#pragma once

// A database of this test process's own on the test server (scripts/test.sh starts it), so
// test binaries that create the same tables can run side by side. Dropped when done.

#include <memory>
#include <string>

#include "records/store.h"

namespace tarn::records::testing {

class TestDatabase {
 public:
  // Null, with `why` set, when no test server is configured; under scripts/test.sh that is a
  // failure rather than a skip.
  static std::unique_ptr<TestDatabase> Create(const std::string& test, std::string* why);
  ~TestDatabase();

  Store& store() { return *store_; }
  const StoreParams& params() const { return params_; }
  // Another connection to the same database.
  Result<std::unique_ptr<Store>> Connect() const { return Store::Connect(params_); }

 private:
  StoreParams params_;
  std::unique_ptr<Store> store_;
};

// Under scripts/test.sh a missing test server fails the tests instead of skipping them.
bool DatabaseRequired();

}  // namespace tarn::records::testing
