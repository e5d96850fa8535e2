/*
 * Runs SQL for the stored records over one MySQL client connection: it builds statements from a
 * Table, binds Values as parameters and reads results back as Values. Insert, Select and Modify
 * fill a Params, pass it to Execute, and then read the open statement, through Fetch or the
 * affected row count. Exec takes plain SQL without parameters and serves the session setup and
 * CreateTable. Times pass through the calendar helpers, which work in UTC. A Store closes its
 * connection when destroyed, and each call blocks on that connection until the server answers or a
 * timeout ends it.
 */
#include "records/store.h"

#include <mysql.h>

#include <cmath>
#include <cstring>

namespace tarn::records {
namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at its end. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 is day 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Moves day 0 to 0000-03-01, the start of a 400-year era of 146097 days. Day 0 becomes 719468,
  // which is era 4 and doe 135080.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era:
  // (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counts months from March as 0. With doy 306, mp is 10, so the month is 1, the day is 1, and
  // the year gains one again: 369 + 1600 + 1 = 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Needs a time that ToInstant accepts, which Params::Add checks first; the year is cast to
// unsigned here.
MYSQL_TIME ToMysqlTime(const Instant& t) {
  MYSQL_TIME mt;
  std::memset(&mt, 0, sizeof(mt));
  int64_t days = t.seconds / 86400;
  int64_t rest = t.seconds % 86400;
  // Division truncates toward zero, so times before 1970 need the day moved back. Second -1 gives
  // days 0 and rest -1, which become day -1 and rest 86399: 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  mt.year = static_cast<unsigned>(y);
  mt.month = m;
  mt.day = d;
  mt.hour = static_cast<unsigned>(rest / 3600);
  mt.minute = static_cast<unsigned>(rest / 60 % 60);
  mt.second = static_cast<unsigned>(rest % 60);
  // DATETIME(6) holds microseconds, so the lower digits are cut and not rounded: 123456789 nanos
  // are stored as 123456 and read back as 123456000.
  mt.second_part = static_cast<unsigned long>(t.nanos / 1000);
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  return mt;
}

Instant FromMysqlTime(const MYSQL_TIME& mt) {
  const int64_t days = DaysFromCivil(mt.year, mt.month, mt.day);
  return Instant{days * 86400 + mt.hour * 3600 + mt.minute * 60 + mt.second,
                 static_cast<int32_t>(mt.second_part * 1000)};
}

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence, and 0 marks a byte that cannot start one.
    // 0xE2 has the top bits 1110, so n is 3 and two bytes of the form 10xxxxxx must follow. A
    // sequence cut off by the end of the string fails too.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Parameter buffers of one statement; they must outlive its execution.
class Params {
 public:
  // `text`: bind strings as text (else as bytes); null for "text when valid UTF-8".
  Error Add(const Value& v, const bool* text) {
    MYSQL_BIND b;
    std::memset(&b, 0, sizeof(b));
    // The slot is added before the value is checked, so after an error slots_ is one longer than
    // binds_. A Params whose Add failed must be dropped, as the callers here do.
    slots_.emplace_back();
    Slot& s = slots_.back();
    if (std::holds_alternative<std::monostate>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      s.i = *i;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &s.i;
    } else if (const auto* d = std::get_if<double>(&v)) {
      // SQL has no NaN or infinity for a DOUBLE column, so these are refused here with a clear
      // error.
      if (!std::isfinite(*d)) return Error("NaN or infinite number cannot be stored");
      s.d = *d;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &s.d;
    } else if (const auto* str = std::get_if<std::string>(&v)) {
      // The value is copied, so the caller's Value need not outlive the call.
      s.s = *str;
      const bool as_text = text != nullptr ? *text : ValidUtf8(s.s);
      b.buffer_type = as_text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
      b.buffer = s.s.data();
      b.buffer_length = s.s.size();
    } else if (const auto* t = std::get_if<Instant>(&v)) {
      // DATETIME holds years 1 to 9999; any other time would bind as another one.
      if (auto in_range = ToInstant(ToTimestamp(*t)); !in_range.ok()) return in_range.error().Wrap("time");
      s.t = ToMysqlTime(*t);
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &s.t;
    }
    binds_.push_back(b);
    return Error();
  }
  // Must run after the last Add and before binding; Execute does it. Growing the vector moves the
  // slots, and a short string keeps its characters inside the string object, so even its data()
  // changes. NULL binds have no buffer and are left alone.
  void Fix() {
    // Buffers moved while slots grew: point each bind at its slot again.
    for (std::size_t i = 0; i < binds_.size(); ++i) {
      Slot& s = slots_[i];
      switch (binds_[i].buffer_type) {
        case MYSQL_TYPE_LONGLONG:
          binds_[i].buffer = &s.i;
          break;
        case MYSQL_TYPE_DOUBLE:
          binds_[i].buffer = &s.d;
          break;
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_BLOB:
          binds_[i].buffer = s.s.data();
          break;
        case MYSQL_TYPE_DATETIME:
          binds_[i].buffer = &s.t;
          break;
        default:
          break;
      }
    }
  }
  MYSQL_BIND* data() { return binds_.empty() ? nullptr : binds_.data(); }
  std::size_t size() const { return binds_.size(); }

 private:
  // Storage for one parameter. Only the member that fits the bind's type is used, and slots_[i]
  // belongs to binds_[i].
  struct Slot {
    int64_t i = 0;
    double d = 0;
    std::string s;
    MYSQL_TIME t{};
  };
  std::vector<Slot> slots_;
  std::vector<MYSQL_BIND> binds_;
};

struct StmtCloser {
  // Frees the statement on every way out of a function, early error returns included. The
  // statement has to be closed before its connection.
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using Stmt = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// Copies the error text out of the statement, so it must be called while the statement is still
// open.
Error StmtError(MYSQL_STMT* s) {
  return Error("Error " + std::to_string(mysql_stmt_errno(s)) + ": " + mysql_stmt_error(s));
}

bool IsText(ColumnKind k) { return k == ColumnKind::kText; }

Error AddAll(Params* params, const std::vector<Value>& binds) {
  // Passing null for the text flag lets each string's content decide its type, because free SQL
  // names no column for a bind.
  for (const Value& v : binds) {
    if (Error err = params->Add(v, nullptr); !err.ok()) return err;
  }
  return Error();
}

// Prepares `sql`, binds `params` (one per placeholder) and runs it.
Result<Stmt> Execute(MYSQL* conn, std::string_view sql, Params* params) {
  params->Fix();
  Stmt stmt(mysql_stmt_init(conn));
  if (!stmt) return Error("Error " + std::to_string(mysql_errno(conn)) + ": " + mysql_error(conn));
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) return StmtError(stmt.get());
  // The bind call reads one MYSQL_BIND per placeholder, whatever the size of the array. Two
  // placeholders with one value would read past the end, so the counts must match first.
  if (mysql_stmt_param_count(stmt.get()) != params->size()) {
    return Error("statement has " + std::to_string(mysql_stmt_param_count(stmt.get())) + " placeholders for " +
                 std::to_string(params->size()) + " values");
  }
  if (mysql_stmt_bind_param(stmt.get(), params->data()) != 0) return StmtError(stmt.get());
  if (mysql_stmt_execute(stmt.get()) != 0) return StmtError(stmt.get());
  // The statement stays open for the caller, who still has to read its rows or its affected count.
  return stmt;
}

// Reads the result set of an executed statement whose columns are `columns`.
Result<std::vector<std::vector<Value>>> Fetch(MYSQL_STMT* stmt, const std::vector<const Column*>& columns) {
  // Has to be set before the result is stored. It makes the client work out the longest value of
  // each column, which sizes the text and byte buffers below.
  bool update_max = true;
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  if (mysql_stmt_store_result(stmt) != 0) return StmtError(stmt);
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) return StmtError(stmt);
  const unsigned n = mysql_num_fields(meta);
  // The binds follow `columns` by position, so a different count would pair values with the wrong
  // kinds.
  if (n != columns.size()) {
    mysql_free_result(meta);
    return Error("result has " + std::to_string(n) + " columns, expected " + std::to_string(columns.size()));
  }
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<MYSQL_BIND> binds(n);
  std::vector<std::string> bufs(n);
  std::vector<int64_t> ints(n);
  std::vector<double> doubles(n);
  std::vector<MYSQL_TIME> times(n);
  // Uses char because vector<bool> packs its bits and has no element address to give to the
  // client.
  std::vector<char> nulls(n);
  std::vector<unsigned long> lengths(n);
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds[i];
    // The binds point into the vectors above, which therefore must keep their size until the last
    // row is fetched.
    std::memset(&b, 0, sizeof(b));
    b.is_null = reinterpret_cast<my_bool*>(&nulls[i]);
    b.length = &lengths[i];
    switch (columns[i]->kind) {
      case ColumnKind::kTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
        break;
      case ColumnKind::kFloat:
      case ColumnKind::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
        break;
      // All integer kinds are read as 64 bits; the client library widens a narrower column such as
      // INT.
      case ColumnKind::kDuration:
      case ColumnKind::kEnum:
      case ColumnKind::kInt32:
      case ColumnKind::kInt64:
      case ColumnKind::kBool:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      default:
        // max_length is the longest value in this result, so 40 bytes give a buffer of 41. The
        // extra byte keeps the buffer from being empty when all values are empty or NULL.
        bufs[i].resize(fields[i].max_length + 1);
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = bufs[i].data();
        b.buffer_length = bufs[i].size();
        break;
    }
  }
  // The field array belongs to the metadata, so it can be freed only after the buffers are sized.
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return StmtError(stmt);
  std::vector<std::vector<Value>> rows;
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return StmtError(stmt);
    // Fails the whole read, so a shortened value is not handed on as if it were complete.
    if (rc == MYSQL_DATA_TRUNCATED) return Error("a stored value did not fit its read buffer");
    std::vector<Value> row;
    row.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      // Checked first, because for a NULL the buffer may still hold the value of an earlier row.
      if (nulls[i]) {
        row.emplace_back(std::monostate());
        continue;
      }
      switch (binds[i].buffer_type) {
        case MYSQL_TYPE_DATETIME:
          row.emplace_back(FromMysqlTime(times[i]));
          break;
        case MYSQL_TYPE_DOUBLE:
          row.emplace_back(doubles[i]);
          break;
        case MYSQL_TYPE_LONGLONG:
          row.emplace_back(ints[i]);
          break;
        default:
          // Built from the reported length, so zero bytes inside a value survive and the rest of
          // the buffer is left out.
          row.emplace_back(std::string(bufs[i].data(), lengths[i]));
          break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The SQL type of a column: the option's type as written (what MariaDB lacks translated),
// else one that holds the member's kind.
std::string SqlType(const Column& c, std::string* default_clause, std::string* index) {
  std::string type;
  std::string spec = c.tag_type;
  // The option reads as a type followed by clauses, split at semicolons.
  // "binary(16);default:X;index:k" gives the type binary(16), the default X and the index k. Other
  // clauses are skipped, a repeated one overwrites the earlier, and without a semicolon the whole
  // text is the type.
  std::size_t semi = spec.find(';');
  type = spec.substr(0, semi);
  while (semi != std::string::npos) {
    const std::size_t next = spec.find(';', semi + 1);
    const std::string clause = spec.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1);
    if (clause.rfind("default:", 0) == 0) {
      std::string expr = clause.substr(8);
      // MariaDB has no UUID_TO_BIN; this expression stores the same 16 bytes.
      if (expr == "(UUID_TO_BIN(UUID()))") expr = "(UNHEX(REPLACE(UUID(),'-','')))";
      *default_clause = expr;
    } else if (clause.rfind("index:", 0) == 0) {
      *index = clause.substr(6);
    }
    semi = next;
  }
  if (type == "bytea") type = "LONGBLOB";  // MariaDB has no bytea
  if (!type.empty()) return type;
  switch (c.kind) {
    case ColumnKind::kUuid:
      return "binary(16)";
    case ColumnKind::kTime:
      return "DATETIME(6)";
    case ColumnKind::kDuration:
      return "BIGINT";
    case ColumnKind::kNested:
      return "LONGBLOB";
    case ColumnKind::kEnum:
    case ColumnKind::kInt32:
      return "INT";
    case ColumnKind::kInt64:
      return "BIGINT";
    case ColumnKind::kFloat:
      return "FLOAT";
    case ColumnKind::kDouble:
      return "DOUBLE";
    case ColumnKind::kBool:
      return "BOOLEAN";
    case ColumnKind::kText:
      return "LONGTEXT";
    case ColumnKind::kBytes:
      return "LONGBLOB";
  }
  return "LONGBLOB";
}

// These are the kinds whose columns accept NULL; CreateTableSql declares the others NOT NULL.
bool Nullable(ColumnKind k) { return k == ColumnKind::kTime || k == ColumnKind::kDuration || k == ColumnKind::kNested; }

}  // namespace

std::string QuoteName(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    // A backtick is doubled and a dot splits the name into two quoted parts: a`b becomes `a``b`
    // and db.t becomes `db`.`t`. A name that contains a dot therefore cannot stand for one
    // identifier.
    if (c == '`') out += '`';
    out += c == '.' ? std::string("`.`") : std::string(1, c);
  }
  return out + "`";
}

std::string CreateTableSql(const Table& table) {
  std::string sql = "CREATE TABLE " + QuoteName(table.name) + " (";
  // Key clauses are collected apart and appended after the last column definition.
  std::string keys;
  bool first = true;
  for (const Column& c : table.columns) {
    std::string def;
    std::string index;
    const std::string type = SqlType(c, &def, &index);
    if (!first) sql += ", ";
    first = false;
    sql += QuoteName(c.name) + " " + type + (Nullable(c.kind) ? " NULL" : " NOT NULL");
    // The expression goes into the SQL as written in the column option, so it has to be valid SQL,
    // with its own quotes or parentheses.
    if (!def.empty()) sql += " DEFAULT " + def;
    if (c.auto_increment) sql += " AUTO_INCREMENT";
    if (c.primary_key) keys += ", PRIMARY KEY (" + QuoteName(c.name) + ")";
    if (!index.empty()) keys += ", KEY " + QuoteName(index) + " (" + QuoteName(c.name) + ")";
  }
  return sql + keys + ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
}

Result<std::unique_ptr<Store>> Store::Connect(const StoreParams& p) {
  MYSQL* conn = mysql_init(nullptr);
  if (conn == nullptr) return Error("mysql: out of memory");
  // Options take effect only when set before connecting. Connecting, each read and each write get
  // 5 seconds.
  unsigned timeout = 5;
  mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(conn, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(conn, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  mysql_options(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Without this the client would use a Unix socket for the host name "localhost" and ignore the
  // port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(conn, MYSQL_OPT_PROTOCOL, &protocol);
  // Matched rather than changed rows, so an update that changes nothing still finds its row.
  if (!mysql_real_connect(conn, p.host.c_str(), p.user.c_str(), p.password.c_str(),
                          p.database.empty() ? nullptr : p.database.c_str(), p.port, nullptr, CLIENT_FOUND_ROWS)) {
    // The message lives in the connection handle, so it is copied before the handle is closed.
    Error err("Error " + std::to_string(mysql_errno(conn)) + ": " + mysql_error(conn));
    mysql_close(conn);
    return err;
  }
  // From here the Store owns the connection, so a failing session setup closes it through the
  // destructor. Strict mode makes the server refuse a value that does not fit instead of altering
  // it, and the UTC zone makes functions such as NOW() agree with Instant.
  std::unique_ptr<Store> store(new Store(conn));
  if (Error err = store->Exec("SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
                              "ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION', time_zone = '+00:00'");
      !err.ok()) {
    return err;
  }
  return store;
}

Store::~Store() { mysql_close(conn_); }

Error Store::LastError() const {
  return Error("Error " + std::to_string(mysql_errno(conn_)) + ": " + mysql_error(conn_));
}

Error Store::Exec(std::string_view sql) {
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) return LastError();
  // A result left unread would make the next command on the connection fail as out of sync, so any
  // rows are fetched and dropped.
  if (MYSQL_RES* res = mysql_store_result(conn_)) mysql_free_result(res);
  return Error();
}

Error Store::CreateTable(const Table& table) { return Exec(CreateTableSql(table)); }

Result<Value> Store::Insert(const Table& table, const std::vector<Value>& values) {
  if (values.size() != table.columns.size()) return Error("table " + table.name + ": wrong number of values");
  const Column& key = table.Key();
  std::string cols;
  std::string marks;
  Params params;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Column& c = table.columns[i];
    if (&c == &key) {
      const auto* s = std::get_if<std::string>(&values[i]);
      const auto* n = std::get_if<int64_t>(&values[i]);
      // A key counts as unset when it is 16 zero bytes, or 0 in an auto-increment column. An unset
      // key is left out of the statement if the database can supply it, and is an error otherwise;
      // a 0 in a plain integer key is stored as it is.
      const bool unset = (s != nullptr && *s == std::string(16, '\0')) || (n != nullptr && *n == 0 && c.auto_increment);
      if (unset && table.KeyHasDefault()) continue;  // the database draws the key
      if (unset) return Error("table " + table.name + ": a row needs its " + c.name);
    }
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += QuoteName(c.name);
    marks += "?";
    // The column's kind decides here, so an identifier or nested record is bound as bytes even
    // when those bytes happen to be valid UTF-8.
    const bool text = IsText(c.kind);
    if (Error err = params.Add(values[i], &text); !err.ok()) return err.Wrap("column " + c.name);
  }
  // RETURNING gives back the key in the same round trip, whether the caller set it or the database
  // drew it. MariaDB supports this clause.
  const std::string sql = "INSERT INTO " + QuoteName(table.name) + " (" + cols + ") VALUES (" + marks + ") RETURNING " +
                          QuoteName(key.name);
  auto stmt = Execute(conn_, sql, &params);
  if (!stmt.ok()) return stmt.error();
  auto rows = Fetch(stmt->get(), {&key});
  if (!rows.ok()) return rows.error();
  if (rows->size() != 1) return Error("table " + table.name + ": insert returned no key");
  return (*rows)[0][0];
}

Result<std::vector<std::vector<Value>>> Store::Select(const Table& table, std::string_view where,
                                                      const std::vector<Value>& binds, std::string_view tail) {
  std::string sql = "SELECT ";
  std::vector<const Column*> columns;
  // Naming the columns fixes their order to that of table.columns, whatever order the database
  // table has, and Fetch relies on it.
  for (const Column& c : table.columns) {
    if (!columns.empty()) sql += ", ";
    sql += QuoteName(c.name);
    columns.push_back(&c);
  }
  sql += " FROM " + QuoteName(table.name);
  // Both texts enter the SQL as given, without their keywords added for the tail: where "`id` = ?"
  // and tail "LIMIT 10" end the statement with WHERE `id` = ? LIMIT 10. Values belong in binds,
  // one per question mark from left to right across both texts.
  if (!where.empty()) sql += " WHERE " + std::string(where);
  if (!tail.empty()) sql += " " + std::string(tail);
  Params params;
  if (Error err = AddAll(&params, binds); !err.ok()) return err;
  auto stmt = Execute(conn_, sql, &params);
  if (!stmt.ok()) return stmt.error();
  return Fetch(stmt->get(), columns);
}

Result<uint64_t> Store::Modify(std::string_view sql, const std::vector<Value>& binds) {
  Params params;
  if (Error err = AddAll(&params, binds); !err.ok()) return err;
  auto stmt = Execute(conn_, sql, &params);
  if (!stmt.ok()) return stmt.error();
  // Connect asks for found rows, so an UPDATE counts the rows it matched, and 0 means that no row
  // matched, not that nothing changed.
  return static_cast<uint64_t>(mysql_stmt_affected_rows(stmt->get()));
}

}  // namespace tarn::records
