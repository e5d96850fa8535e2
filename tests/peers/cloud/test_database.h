#pragma once

// A database of its own on the test server (scripts/test.sh starts it), so
// test binaries and stand-ins that create the same tables can run side by side. Dropped when
// done.

#include <memory>
#include <string>

#include "records/store.h"
#include "support/error.h"

namespace tarn::peers {

class TestDatabase {
 public:
  // Null, with `why` set, when no test server is configured (TARNWICK_NEEDS in common/set_up.h
  // says what a test does then).
  static std::unique_ptr<TestDatabase> Create(const std::string& test, std::string* why);
  ~TestDatabase();

  records::Store& store() { return *store_; }
  const records::StoreParams& params() const { return params_; }
  // Another connection to the same database.
  Result<std::unique_ptr<records::Store>> Connect() const { return records::Store::Connect(params_); }

 private:
  records::StoreParams params_;
  std::unique_ptr<records::Store> store_;
};

}  // namespace tarn::peers
