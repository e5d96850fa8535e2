#pragma once

// The cloud's record services for tests: any service of the schema whose methods are named
// Create<R>, Read<R>ById, Update<R>, Delete<R> and List<R>, answered from a record store by
// method name alone. Requests carry the record in `payload` or its key in `id`; answers carry
// it in `result` (`results` for List). Faults come from the ScriptedServer underneath, which
// they go before:
//
//   auto records = RecordServer::Start(&ca);
//   records->server().Queue("/manage_task_map.OperateRobotLocationServer/ReadRobotLocationById",
//                           Answer::Reply());  // OK without `result`
//   auto stored = records->store().All("manage_task_map.RobotLocation");

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scripted_server.h"

namespace tarn::peers {

// Where the records live, keyed by their `id` field. Records are messages of any record type;
// failures are the statuses the cloud answers with.
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // Stores `record`; an int64 `id` of 0 gets the next number, which is written back.
  // ALREADY_EXISTS when the key is taken.
  virtual grpc::Status Create(google::protobuf::Message& record) = 0;
  // Fills `out` (of the record's type) with the record of `key`; NOT_FOUND when absent.
  virtual grpc::Status Read(const google::protobuf::Message& key_holder, google::protobuf::Message& out) = 0;
  // Replaces the record with `record`'s key; NOT_FOUND when absent.
  virtual grpc::Status Update(const google::protobuf::Message& record) = 0;
  virtual grpc::Status Delete(const google::protobuf::Descriptor& type,
                              const google::protobuf::Message& key_holder) = 0;
  // Every record of `type`, in the order of creation, serialized.
  virtual std::vector<std::string> All(const std::string& type) = 0;
  // The records of `type` that a List request selects, serialized; a store that does not
  // evaluate filters gives them all.
  virtual grpc::Status List(const google::protobuf::Message& request, const google::protobuf::Descriptor& type,
                            std::vector<std::string>* out) {
    (void)request;
    *out = All(type.full_name());
    return grpc::Status::OK;
  }
};

// Records in memory.
class MemoryRecordStore : public RecordStore {
 public:
  grpc::Status Create(google::protobuf::Message& record) override;
  grpc::Status Read(const google::protobuf::Message& key_holder, google::protobuf::Message& out) override;
  grpc::Status Update(const google::protobuf::Message& record) override;
  grpc::Status Delete(const google::protobuf::Descriptor& type, const google::protobuf::Message& key_holder) override;
  std::vector<std::string> All(const std::string& type) override;

 private:
  struct Table {
    int64_t next_id = 1;
    uint64_t next_seq = 0;
    std::map<std::string, std::pair<uint64_t, std::string>> rows;  // key -> (creation order, bytes)
  };
  std::mutex mu_;
  std::map<std::string, Table> tables_;  // guarded by mu_; by record type
};

// The key of a message as bytes: its stored record's key field (`id`, `Id`, ...) or, for a
// request, its `id` field (the serialized message for a message id); "" when it has none.
std::string RecordKey(const google::protobuf::Message& msg);

// The store tests get by default: a fresh database on the test server when one is configured
// (scripts/test.sh), else memory. Null when the configured server cannot be used.
std::unique_ptr<RecordStore> TestRecordStore();

class RecordServer {
 public:
  // TLS with `tls` (which must outlive the server), or plaintext when null; on `port`, or one
  // of the system's choice.
  static std::unique_ptr<RecordServer> Start(const TestCa* tls, int port = 0,
                                             std::unique_ptr<RecordStore> store = TestRecordStore());

  ScriptedServer& server() { return *server_; }
  RecordStore& store() { return *store_; }
  std::string address() const { return server_->address(); }

  // The code of a Read or Update of a missing record (NOT_FOUND unless set).
  void SetMissingCode(grpc::StatusCode code);

  // Every stored record of T, in the order of creation.
  template <class T>
  std::vector<T> All() {
    std::vector<T> out;
    for (const auto& bytes : store_->All(T::descriptor()->full_name())) out.emplace_back().ParseFromString(bytes);
    return out;
  }

 private:
  RecordServer() = default;
  Answer Serve(const std::string& method, const std::string& request);
  // With a field mask in the Update request, `record` becomes the stored record with only the
  // named fields taken from it; unknown paths are refused.
  grpc::Status ApplyMask(const google::protobuf::Message& request, google::protobuf::Message* record);

  std::unique_ptr<RecordStore> store_;
  std::unique_ptr<ScriptedServer> server_;
  std::mutex mu_;
  grpc::StatusCode missing_code_ = grpc::StatusCode::NOT_FOUND;  // guarded by mu_
};

}  // namespace tarn::peers
