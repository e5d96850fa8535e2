/*
 * Turns protobuf messages of stored record types into SQL on a MariaDB store, and rows back into
 * messages. An operation finds the record's mapping by full type name, has TableLocked make the
 * table on first use, then runs its statement; failures come back as gRPC statuses, except from
 * All. One mutex guards the connection and the set of tables made, and the helpers ending in
 * Locked expect it held. Put takes no lock itself, since the Create and Update it calls each take
 * it.
 */
#include "database_store.h"

#include <google/protobuf/reflection.h>

#include "records/hooks.h"
#include "records/query.h"

namespace tarn::peers {
namespace {

namespace pb = google::protobuf;
using records::Mapping;
using records::Value;

grpc::Status Failed(const Error& err) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.message()); }
grpc::Status Invalid(const std::string& text) { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text); }
grpc::Status NotFound() { return grpc::Status(grpc::StatusCode::NOT_FOUND, "record not found"); }

// Duplicate keys are the caller's mistake; anything else the database's.
grpc::Status Classify(const Error& err) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // 1062 is MariaDB's duplicate-key error; a message that mentions it further in stays
  // UNAVAILABLE. Put depends on this ALREADY_EXISTS to go on to its update.
  if (err.message().rfind("Error 1062:", 0) == 0) return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, err.message());
  return Failed(err);
}

// The key a Read or Delete request names in its `id`, or a stored record's own key.
bool RequestKey(const pb::Message& holder, Value* key) {
  const Mapping* stored = records::FindMapping(holder.GetDescriptor()->full_name());
  // A message type without a mapping, such as a request, is asked for `id`; a stored record for
  // the key field its table names, which may be `Id`.
  const pb::FieldDescriptor* id =
      holder.GetDescriptor()->FindFieldByName(stored != nullptr ? stored->table->Key().field : "id");
  if (id == nullptr || id->is_repeated()) return false;
  const pb::Reflection* r = holder.GetReflection();
  if (id->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT64) {
    *key = r->GetInt64(holder, id);
    return true;
  }
  if (id->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && id->message_type()->full_name() == "utils.UUID") {
    const pb::Message& uuid = r->GetMessage(holder, id);
    *key = uuid.GetReflection()->GetString(uuid, uuid.GetDescriptor()->FindFieldByName("uuid"));
    return true;
  }
  return false;
}

std::string KeyIs(const Mapping& m) { return records::QuoteName(m.table->Key().name) + " = ?"; }

// The column a sort tag names: its column, member, field or JSON name; null for none.
const records::Column* SortColumn(const Mapping& m, const std::string& tag) {
  for (const records::Column& c : m.table->columns) {
    const pb::FieldDescriptor* f = m.descriptor->FindFieldByName(c.field);
    if (tag == c.name || tag == c.member || tag == c.field || (f != nullptr && tag == f->json_name())) return &c;
  }
  return nullptr;
}

template <class T>
const T* Member(const pb::Message& request, const char* name) {
  const pb::FieldDescriptor* f = request.GetDescriptor()->FindFieldByName(name);
  // An unset field gives null, so List can tell no paging from an empty one. The field has to be
  // singular, as HasField is not allowed on a repeated one.
  if (f == nullptr || !request.GetReflection()->HasField(request, f)) return nullptr;
  return dynamic_cast<const T*>(&request.GetReflection()->GetMessage(request, f));
}

}  // namespace

Result<std::unique_ptr<DatabaseRecordStore>> DatabaseRecordStore::Open(const records::StoreParams& params) {
  auto store = records::Store::Connect(params);
  if (!store.ok()) return store.error();
  return std::unique_ptr<DatabaseRecordStore>(new DatabaseRecordStore(std::move(*store)));
}

Result<std::unique_ptr<DatabaseRecordStore>> DatabaseRecordStore::OpenForTest(std::string* why) {
  auto db = TestDatabase::Create("records", why);
  if (!db) return Error(*why);
  auto store = Open(db->params());
  if (!store.ok()) return store.error();
  (*store)->owned_ = std::move(db);
  return store;
}

const Mapping* DatabaseRecordStore::TableLocked(const std::string& type, grpc::Status* status) {
  const Mapping* m = records::FindMapping(type);
  if (m == nullptr) {
    *status = Invalid(type + " is not a stored record");
    return nullptr;
  }
  // A type enters the set only after its CREATE TABLE succeeded, so a failed one is tried again on
  // the next call.
  if (tables_.count(type)) return m;
  std::string sql = records::CreateTableSql(*m->table);
  // The table may already be there from an earlier store on the same database. The words go in at
  // offset 13, the length of "CREATE TABLE ", so CREATE TABLE t becomes CREATE TABLE IF NOT EXISTS
  // t; CreateTableSql has to begin with exactly that text.
  sql.insert(std::string("CREATE TABLE ").size(), "IF NOT EXISTS ");
  if (Error err = store_->Exec(sql); !err.ok()) {
    *status = Failed(err.Wrap(m->table->name));
    return nullptr;
  }
  tables_.insert(type);
  return m;
}

grpc::Status DatabaseRecordStore::ReadLocked(const Mapping& m, const Value& key, pb::Message& out) {
  auto rows = store_->Select(*m.table, KeyIs(m), {key});
  if (!rows.ok()) return Failed(rows.error());
  if (rows->empty()) return NotFound();
  if (Error err = m.from_values(rows->front(), &out); !err.ok()) return Failed(err);
  return grpc::Status::OK;
}

grpc::Status DatabaseRecordStore::RowLocked(const pb::Message& record, const Mapping** m, std::vector<Value>* values) {
  grpc::Status status;
  *m = TableLocked(record.GetDescriptor()->full_name(), &status);
  if (*m == nullptr) return status;
  auto row = (*m)->to_values(record);
  if (!row.ok()) return Invalid(row.error.message());
  *values = std::move(row.value);
  return grpc::Status::OK;
}

grpc::Status DatabaseRecordStore::Create(pb::Message& record) {
  MutexLock lock(&mu_);
  const Mapping* m = nullptr;
  std::vector<Value> values;
  if (grpc::Status status = RowLocked(record, &m, &values); !status.ok()) return status;
  auto key = store_->Insert(*m->table, values);
  if (!key.ok()) {
    // Matched by the error's wording and tested before Classify, which would answer UNAVAILABLE.
    // Changing that text in the store changes the status given here.
    if (key.error().message().find("a row needs its") != std::string::npos) return Invalid(key.error().message());
    return Classify(key.error());
  }
  // Answer with the record as stored: the key the database drew included.
  return ReadLocked(*m, *key, record);
}

grpc::Status DatabaseRecordStore::Read(const pb::Message& key_holder, pb::Message& out) {
  Value key;
  if (!RequestKey(key_holder, &key)) return Invalid("request names no record key");
  MutexLock lock(&mu_);
  grpc::Status status;
  const Mapping* m = TableLocked(out.GetDescriptor()->full_name(), &status);
  if (m == nullptr) return status;
  return ReadLocked(*m, key, out);
}

grpc::Status DatabaseRecordStore::Update(const pb::Message& record) {
  MutexLock lock(&mu_);
  const Mapping* m = nullptr;
  std::vector<Value> values;
  if (grpc::Status status = RowLocked(record, &m, &values); !status.ok()) return status;
  std::string sets;
  std::vector<Value> binds;
  Value key;
  for (std::size_t i = 0; i < m->table->columns.size(); ++i) {
    const records::Column& c = m->table->columns[i];
    // Compared by address, which works as long as Key() returns a reference into `columns`. The
    // key is left out of SET and kept for WHERE.
    if (&c == &m->table->Key()) {
      key = values[i];
      continue;
    }
    sets += (sets.empty() ? "" : ", ") + records::QuoteName(c.name) + " = ?";
    binds.push_back(values[i]);
  }
  // The key's placeholder stands last in the statement, so its value is bound last: columns id,
  // name and kind with key id give SET name = ?, kind = ? WHERE id = ? and the values name, kind,
  // id.
  binds.push_back(key);
  auto matched =
      store_->Modify("UPDATE " + records::QuoteName(m->table->name) + " SET " + sets + " WHERE " + KeyIs(*m), binds);
  if (!matched.ok()) return Classify(matched.error());
  // Zero has to mean that no row has the key. The count must therefore be of rows matched, not
  // rows changed, or a Put of an identical record would end in NOT_FOUND.
  return *matched == 0 ? NotFound() : grpc::Status::OK;
}

grpc::Status DatabaseRecordStore::Delete(const pb::Descriptor& type, const pb::Message& key_holder) {
  Value key;
  if (!RequestKey(key_holder, &key)) return Invalid("request names no record key");
  MutexLock lock(&mu_);
  grpc::Status status;
  const Mapping* m = TableLocked(type.full_name(), &status);
  if (m == nullptr) return status;
  auto matched = store_->Modify("DELETE FROM " + records::QuoteName(m->table->name) + " WHERE " + KeyIs(*m), {key});
  if (!matched.ok()) return Failed(matched.error());
  return *matched == 0 ? NotFound() : grpc::Status::OK;
}

grpc::Status DatabaseRecordStore::Put(pb::Message& record) {
  grpc::Status status = Create(record);
  // Only Create refills `record` as stored; after the update it stays as passed. Other errors of
  // Create are returned without a second try.
  return status.error_code() == grpc::StatusCode::ALREADY_EXISTS ? Update(record) : status;
}

std::vector<std::string> DatabaseRecordStore::All(const std::string& type) {
  std::vector<std::string> out;
  MutexLock lock(&mu_);
  grpc::Status status;
  const Mapping* m = TableLocked(type, &status);
  // A type that is not stored or a failed select gives an empty list, and a row that does not
  // convert is left out. List reports these cases as statuses instead.
  if (m == nullptr) return out;
  auto rows = store_->Select(*m->table, "", {}, "ORDER BY " + records::QuoteName(m->table->Key().name));
  if (!rows.ok()) return out;
  for (const auto& row : *rows) {
    std::unique_ptr<pb::Message> record(pb::MessageFactory::generated_factory()->GetPrototype(m->descriptor)->New());
    if (m->from_values(row, record.get()).ok()) out.push_back(record->SerializeAsString());
  }
  return out;
}

grpc::Status DatabaseRecordStore::List(const pb::Message& request, const pb::Descriptor& type,
                                       std::vector<std::string>* out) {
  const Mapping* m = records::FindMapping(type.full_name());
  if (m == nullptr) return Invalid(type.full_name() + " is not a stored record");
  auto query = records::BeforeList(request, {});
  if (!query.ok()) return Invalid(query.error().message());
  auto where = records::Render(*query);
  if (!where.ok()) return Invalid(where.error().message());

  // Sorting by known columns only; the caller's text never reaches the statement.
  std::string tail;
  if (const auto* sorting = Member<infoblox::api::Sorting>(request, "order_by")) {
    for (const auto& c : sorting->criterias()) {
      const records::Column* col = SortColumn(*m, c.tag());
      if (col == nullptr) return Invalid("unknown sort tag \"" + c.tag() + "\"");
      tail += (tail.empty() ? "ORDER BY " : ", ") + records::QuoteName(col->name) + (records::IsDesc(c) ? " DESC" : "");
    }
  }
  const auto* paging = Member<infoblox::api::Pagination>(request, "paging");
  if (paging != nullptr) {
    const int32_t limit = records::DefaultLimit(paging);
    const int64_t offset = paging->offset() > 0 ? paging->offset() : 0;
    // A negative limit means no limit; MariaDB has no "LIMIT -1".
    if (limit > 0 || offset > 0) {
      // OFFSET needs a LIMIT before it, so an offset without a limit gets the largest unsigned
      // 64-bit number: limit -1 with offset 20 gives LIMIT 18446744073709551615 OFFSET 20. With
      // neither above zero no clause is added.
      tail += " LIMIT " + (limit > 0 ? std::to_string(limit) : std::string("18446744073709551615"));
      if (offset > 0) tail += " OFFSET " + std::to_string(offset);
    }
  }
  MutexLock lock(&mu_);
  grpc::Status status;
  // Called only to make the table; the mapping it returns is the `m` already found.
  if (TableLocked(type.full_name(), &status) == nullptr) return status;
  auto rows = store_->Select(*m->table, where->sql, where->binds, tail);
  if (!rows.ok()) return Failed(rows.error());
  for (const auto& row : *rows) {
    std::unique_ptr<pb::Message> record(pb::MessageFactory::generated_factory()->GetPrototype(m->descriptor)->New());
    // Rows converted before the failure stay in `out`, so the list counts only when the status is
    // OK.
    if (Error err = m->from_values(row, record.get()); !err.ok()) return Failed(err);
    out->push_back(record->SerializeAsString());
  }
  return grpc::Status::OK;
}

}  // namespace tarn::peers
