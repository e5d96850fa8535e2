#pragma once

// A test suite that shares one database of its own on the test server, with the tables the
// suite names made once. Without a server the tests skip, or fail under scripts/test.sh.
//
//   class MySuite : public DatabaseSuite<MySuite> {
//    public:
//     static constexpr const char* kName = "mine";
//     static std::vector<const Table*> Tables() { return {&SegORM::Describe()}; }
//   };

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/set_up.h"
#include "records/row.h"
#include "records/store.h"
#include "test_database.h"

namespace tarn::records {

template <class Derived>
class DatabaseSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    db_ = peers::TestDatabase::Create(Derived::kName, &why).release();
    if (db_ == nullptr) {
      why_ = new std::string(why);
      return;
    }
    set_up_.Run([] {
      for (const Table* t : Derived::Tables()) {
        Error err = db_->store().CreateTable(*t);
        ASSERT_TRUE(err.ok()) << t->name << ": " << err.message() << "\n" << CreateTableSql(*t);
      }
    });
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
    delete why_;
    why_ = nullptr;
  }
  void SetUp() override {
    TARNWICK_NEEDS(db_ != nullptr, *why_);
    ASSERT_TRUE(set_up_.Passed());
  }
  Store& store() { return db_->store(); }

  static inline peers::TestDatabase* db_ = nullptr;
  static inline std::string* why_ = nullptr;
  static inline testutil::SuiteSetUp set_up_;  // the tables, and what a derived suite's set-up adds
};

}  // namespace tarn::records
