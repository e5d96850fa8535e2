#pragma once

// The cloud's record services for tests: any service of the schema whose methods are named
// Create<R>, Read<R>[ById], Update<R>, Delete<R> and List<R>, answered by method name alone
// (a Delete removes the record its object_type option names, which may differ from R) from
// the records' tables in a MariaDB database (DatabaseRecordStore). Requests carry the
// record in `payload` or its key in `id`; answers carry it in `result` (`results` for List).
// Faults come from the ScriptedServer underneath, which they go before:
//
//   auto records = RecordServer::Start(&ca);
//   records->server().Queue("/manage_task_map.OperateRobotLocationServer/ReadRobotLocationById",
//                           Answer::Reply());  // OK without `result`
//   auto stored = records->store().All("manage_task_map.RobotLocation");

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <vector>

#include "database_store.h"
#include "scripted_server.h"
#include "support/mutex.h"

namespace tarn::peers {

// The store tests get by default: a fresh database on the test server (scripts/test.sh),
// dropped with the store. Null, with the reason on stderr, when there is none to use.
std::unique_ptr<DatabaseRecordStore> TestRecordStore();

class RecordServer {
 public:
  // TLS with `tls` (which must outlive the server), or plaintext when null; on `port`, or one
  // of the system's choice.
  static std::unique_ptr<RecordServer> Start(const TestCa* tls, int port = 0,
                                             std::unique_ptr<DatabaseRecordStore> store = TestRecordStore());

  ScriptedServer& server() { return *server_; }
  DatabaseRecordStore& store() { return *store_; }
  std::string address() const { return server_->address(); }

  // The code of a Read or Update of a missing record (NOT_FOUND unless set).
  void SetMissingCode(grpc::StatusCode code);

  // Every stored record of T, in key order.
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

  std::unique_ptr<DatabaseRecordStore> store_;
  std::unique_ptr<ScriptedServer> server_;
  Mutex mu_;
  grpc::StatusCode missing_code_ ABSL_GUARDED_BY(mu_) = grpc::StatusCode::NOT_FOUND;
};

}  // namespace tarn::peers
