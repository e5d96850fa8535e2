#pragma once

// Stored cloud records in MariaDB: tables made from the row model, rows written and read with
// prepared statements (every value bound, every identifier quoted).
//
//   auto store = Store::Connect({"127.0.0.1", 3306, "user", "secret", "records"});
//   (*store)->CreateTable(EditLayoutsORM::Describe());
//   auto key = (*store)->Insert(EditLayoutsORM::Describe(), row.Values());
//   auto rows = (*store)->Select(EditLayoutsORM::Describe(), "`id` = ?", {key.value()});
//
// Sessions run in strict SQL mode (oversize values fail instead of being cut), with utf8mb4
// text and times in UTC. Values a column cannot hold (NaN, infinite floats) fail the write.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "records/row.h"
#include "support/error.h"

typedef struct st_mysql MYSQL;

namespace tarn::records {

struct StoreParams {
  std::string host;
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;  // "" for none
};

// The CREATE TABLE statement of a row model. Column options are read as written in the schema;
// what MariaDB lacks is translated (UUID_TO_BIN defaults, the bytea type).
std::string CreateTableSql(const Table& table);
// `name` in backquotes, inner backquotes doubled; "db.table" quotes each part.
std::string QuoteName(std::string_view name);

class Store {
 public:
  static Result<std::unique_ptr<Store>> Connect(const StoreParams& params);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs a statement without parameters or results.
  Error Exec(std::string_view sql);
  Error CreateTable(const Table& table);

  // Inserts a row (values in column order) and gives its key as stored. A nil identifier or a
  // zero integer key is left to the database when the table draws one; a table without a
  // default refuses a nil identifier.
  Result<Value> Insert(const Table& table, const std::vector<Value>& values);

  // Rows (values in column order) matching `where` (SQL with "?" placeholders, "" for all)
  // with `binds` in placeholder order; `tail` follows the condition (ORDER BY, LIMIT).
  Result<std::vector<std::vector<Value>>> Select(const Table& table, std::string_view where,
                                                 const std::vector<Value>& binds, std::string_view tail = "");

  // Runs an UPDATE or DELETE with bound values; gives the number of rows the condition matched.
  Result<uint64_t> Modify(std::string_view sql, const std::vector<Value>& binds);

 private:
  explicit Store(MYSQL* conn) : conn_(conn) {}
  Error LastError() const;

  MYSQL* conn_;
};

}  // namespace tarn::records
