#pragma once

// The record server's store on a real MariaDB database: each stored record type in its table
// (made from the row model when the type is first used), lists filtered by the request's list
// hook, sorted by known columns only and paged. Records are messages of any stored record type,
// keyed by their key field (`id`, `Id`); failures are the statuses the cloud answers with. Rows
// go through the record mapping both ways, so a record reads back as the cloud's server gives
// it: an absent nested record comes back present and empty, an absent identifier as 16 zero
// bytes.
//
//   auto store = DatabaseRecordStore::Open(params);
//   auto records = RecordServer::Start(&ca, 0, std::move(*store));

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "records/store.h"
#include "support/mutex.h"
#include "test_database.h"

namespace tarn::peers {

class DatabaseRecordStore {
 public:
  static Result<std::unique_ptr<DatabaseRecordStore>> Open(const records::StoreParams& params);
  // On a fresh database of the test server that lives as long as the store.
  static Result<std::unique_ptr<DatabaseRecordStore>> OpenForTest(std::string* why);

  // Stores `record` and fills it as stored (a key the database drew included). ALREADY_EXISTS
  // when the key is taken.
  grpc::Status Create(google::protobuf::Message& record);
  // Fills `out` (of the record's type) with the record whose key `key_holder` names in its key
  // field, or in `id` for a request; NOT_FOUND when absent.
  grpc::Status Read(const google::protobuf::Message& key_holder, google::protobuf::Message& out);
  // Replaces the record with `record`'s key; NOT_FOUND when absent.
  grpc::Status Update(const google::protobuf::Message& record);
  grpc::Status Delete(const google::protobuf::Descriptor& type, const google::protobuf::Message& key_holder);
  // Creates `record`, or replaces the one with its key: how tests seed the cloud's records.
  grpc::Status Put(google::protobuf::Message& record);
  // Every record of `type`, serialized, in key order.
  std::vector<std::string> All(const std::string& type);
  // The records of `type` that a List request selects, serialized.
  grpc::Status List(const google::protobuf::Message& request, const google::protobuf::Descriptor& type,
                    std::vector<std::string>* out);

 private:
  explicit DatabaseRecordStore(std::unique_ptr<records::Store> store) : store_(std::move(store)) {}
  grpc::Status ReadLocked(const records::Mapping& m, const records::Value& key, google::protobuf::Message& out)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The mapping (its table made) and the column values of a stored record.
  grpc::Status RowLocked(const google::protobuf::Message& record, const records::Mapping** m,
                         std::vector<records::Value>* values) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The mapping of `type` with its table made; null for a type that is not stored.
  const records::Mapping* TableLocked(const std::string& type, grpc::Status* status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  std::unique_ptr<TestDatabase> owned_;  // dropped after the connection closes
  Mutex mu_;
  std::unique_ptr<records::Store> store_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> tables_ ABSL_GUARDED_BY(mu_);  // made so far
};

}  // namespace tarn::peers
