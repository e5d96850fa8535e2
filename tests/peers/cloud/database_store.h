#pragma once

// The record server's store on a real MariaDB database: each stored record type in its table
// (made from the row model when the type is first used), lists filtered by the request's list
// hook, sorted by known columns only and paged.
//
//   auto store = DatabaseRecordStore::Open(params);
//   auto records = RecordServer::Start(&ca, 0, std::move(*store));

#include <memory>
#include <set>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "record_server.h"
#include "records/store.h"
#include "test_database.h"

namespace tarn::peers {

class DatabaseRecordStore : public RecordStore {
 public:
  static Result<std::unique_ptr<DatabaseRecordStore>> Open(const records::StoreParams& params);
  // On a fresh database of the test server that lives as long as the store.
  static Result<std::unique_ptr<DatabaseRecordStore>> OpenForTest(std::string* why);

  grpc::Status Create(google::protobuf::Message& record) override;
  grpc::Status Read(const google::protobuf::Message& key_holder, google::protobuf::Message& out) override;
  grpc::Status Update(const google::protobuf::Message& record) override;
  grpc::Status Delete(const google::protobuf::Descriptor& type, const google::protobuf::Message& key_holder) override;
  // In key order.
  std::vector<std::string> All(const std::string& type) override;
  grpc::Status List(const google::protobuf::Message& request, const google::protobuf::Descriptor& type,
                    std::vector<std::string>* out) override;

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
  absl::Mutex mu_;
  std::unique_ptr<records::Store> store_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> tables_ ABSL_GUARDED_BY(mu_);  // made so far
};

}  // namespace tarn::peers
