#pragma once

// Service clients and servers over the request and reply DDS topics of ROS 2 on Cyclone DDS.
//
//   const auto* ts = ROSIDL_GET_SRV_TYPE_SUPPORT(korvelin_protocol, srv, TaskCenterSrv);
//   auto client = Client::Create(node, ts, "/do_task");        // keep last 10, reliable
//   Context call = spin_ctx.WithCancel();
//   ServiceInfo info;
//   Error err = (*client)->Call(call, &request, &response, &info);
//
// A service "/x" is the DDS topics "rq/xRequest" and "rr/xReply" with the types
// "pkg::srv::dds_::X_Request_" and "pkg::srv::dds_::X_Response_". Every request and reply
// payload starts with a 16-byte header {uint64 client guid; int64 sequence number} before
// the message's CDR. A client's guid is the DDS instance handle of its request writer; it
// numbers its requests from 1 and keeps only replies that carry its guid.
//
// Replies are picked up as they arrive (on a Cyclone DDS thread) and handed to the call
// that waits for their sequence number, so calls need no spinning and any number of them
// may run at once on one client. Requests and replies are C structs of the generated C
// library (void* here); responses must be initialised structs of the response type.

#include <dds/dds.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rcl/cdr.h"
#include "rcl/node.h"
#include "rcl/qos.h"
#include "support/context.h"
#include "support/error.h"
#include "support/mutex.h"

namespace tarn::rcl {

struct RequestId {
  uint64_t writer_guid = 0;  // the client's guid
  int64_t sequence_number = 0;
};

struct ServiceInfo {
  int64_t source_timestamp_ns = 0;    // when the peer wrote it (Unix epoch)
  int64_t received_timestamp_ns = 0;  // when it was taken here (Unix epoch)
  RequestId request_id;
};

namespace internal {

// What a client and a service of one name share: the node, the resolved name, the two
// message layouts and the two raw topics.
struct ServiceTopics {
  std::shared_ptr<Node> node;
  const rosidl_service_type_support_t* ts = nullptr;
  std::string name;  // fully qualified
  const MessageMembers* request_members = nullptr;
  const MessageMembers* response_members = nullptr;
  dds_entity_t request_topic = 0;
  dds_entity_t reply_topic = 0;
  const ddsi_sertype* request_sertype = nullptr;
  const ddsi_sertype* reply_sertype = nullptr;

  // `what` ("client", "service") names the entity in errors.
  Error Open(std::shared_ptr<Node> node, const rosidl_service_type_support_t* ts, std::string_view service_name,
             const char* what);
  // Withdraws the client's or service's reader and writer (0: none) from the node's announcement.
  void WithdrawEndpoints(dds_entity_t reader, dds_entity_t writer) const;
  // Deletes the topics.
  void Close();
  dds_entity_t participant() const { return node->context()->participant(); }
};

}  // namespace internal

class Client {
 public:
  static Result<std::unique_ptr<Client>> Create(std::shared_ptr<Node> node, const rosidl_service_type_support_t* ts,
                                                std::string_view service_name, const QoS& qos = ServicesDefaultQoS());
  // Destroy only after every Call on it has returned (Close first to end waiting calls).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and waits for its reply, read into `response`. Ends early with
  // ctx.Err() unchanged when `ctx` ends first (the request may have gone out), with an error
  // when the request cannot be sent, the reply cannot be read, or the client is closed.
  // The same as SendRequest followed by TakeResponse(ctx, sequence, ...).
  Error Call(const Context& ctx, const void* request, void* response, ServiceInfo* info = nullptr);

  // Sends `request` and returns its sequence number; its reply is kept for one of the
  // TakeResponse forms.
  Result<int64_t> SendRequest(const void* request);
  // Waits for the reply to request `sequence` and reads it into `response`; on the end of
  // `ctx` returns ctx.Err() and gives the request up (a later reply is dropped).
  Error TakeResponse(const Context& ctx, int64_t sequence, void* response, ServiceInfo* info = nullptr);
  // Takes the oldest reply that has arrived and no one waits for (the wait-set form: the
  // client is ready while there is one); false when there is none. `info->request_id`
  // says which request it answers.
  Result<bool> TakeResponse(void* response, ServiceInfo* info);

  // Ends every waiting Call with an error and deletes the DDS entities. Idempotent. A call
  // that meets it at any point gets the client's "client closed" error; it waits for
  // requests that are being written.
  void Close();

  // True when a server is matched on both the request and the reply topic.
  bool ServiceIsReady() const;
  // Waits until ServiceIsReady or `ctx` ends (its error).
  Error WaitForService(const Context& ctx) const;

  const std::string& service_name() const { return topics_.name; }
  const rosidl_service_type_support_t* type_support() const { return topics_.ts; }
  uint64_t guid() const { return guid_; }
  // The entity a WaitSet attaches: triggered while TakeResponse has a reply to give.
  dds_entity_t wait_entity() const { return ready_guard_; }

 private:
  struct Reply {
    ddsi_serdata* data = nullptr;  // one reference, owned
    ServiceInfo info;
  };
  // One sent request until its reply is taken or it is given up. Its fields are guarded by
  // the client's mu_ (which the analysis cannot name from here).
  struct Slot {
    CondVar cv;           // the reply arrived, or the client closed
    bool done = false;    // the reply has arrived
    bool waited = false;  // a TakeResponse(ctx, sequence) waits for it
    Reply reply;
  };

  Client() = default;
  static void OnReplies(dds_entity_t reader, void* arg);
  void TakeReplies(dds_entity_t reader);
  Error ReadReply(Reply& reply, void* response, ServiceInfo* info);
  void UpdateReadyLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  internal::ServiceTopics topics_;
  std::atomic<dds_entity_t> writer_{0};
  std::atomic<dds_entity_t> reader_{0};
  dds_entity_t ready_guard_ = 0;
  uint64_t guid_ = 0;

  Mutex mu_;
  int64_t next_sequence_ ABSL_GUARDED_BY(mu_) = 1;
  std::map<int64_t, std::shared_ptr<Slot>> slots_ ABSL_GUARDED_BY(mu_);  // sent requests by sequence
  std::deque<int64_t> arrived_ ABSL_GUARDED_BY(mu_);                     // replies no one waits for, oldest first
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  int writing_ ABSL_GUARDED_BY(mu_) = 0;  // SendRequests between their check and the end of their write
  CondVar written_;                       // writing_ dropped to 0
};

class Service {
 public:
  static Result<std::unique_ptr<Service>> Create(std::shared_ptr<Node> node, const rosidl_service_type_support_t* ts,
                                                 std::string_view service_name, const QoS& qos = ServicesDefaultQoS());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Takes the oldest request into `request` (an initialised C struct of the request type);
  // `info->request_id` identifies it for SendResponse. False when none waits. A request that
  // cannot be read is dropped and reported as an error.
  Result<bool> TakeRequest(void* request, ServiceInfo* info);
  // Sends `response` as the reply to request `id`. A client that was only just discovered
  // may not have its reply reader matched yet; the reply waits for it a little, as it would
  // otherwise be lost.
  Error SendResponse(const RequestId& id, const void* response);
  // Deletes the DDS entities. Idempotent. A reply that meets it at any point gets the service's
  // "service closed" error; it waits for replies that are being written, and ends the wait of
  // those that wait for their client's reader.
  void Close();

  const std::string& service_name() const { return topics_.name; }
  const rosidl_service_type_support_t* type_support() const { return topics_.ts; }
  // The entity a WaitSet attaches: triggered while a request waits.
  dds_entity_t wait_entity() const { return read_condition_.load(); }

 private:
  Service() = default;
  internal::ServiceTopics topics_;
  std::atomic<dds_entity_t> reader_{0};
  std::atomic<dds_entity_t> writer_{0};
  std::atomic<dds_entity_t> read_condition_{0};

  // Whether the client whose request writer is `request_writer` has its reply reader matched.
  enum class ClientPresence { kYes, kMaybe, kGone };
  ClientPresence CheckClient(dds_instance_handle_t request_writer) const;
  bool Closed();

  Mutex mu_;
  // Request writer (as this service sees it) by the client id of request headers.
  std::unordered_map<uint64_t, dds_instance_handle_t> request_writers_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  int writing_ ABSL_GUARDED_BY(mu_) = 0;  // SendResponses between their check and the end of their write
  CondVar written_;                       // writing_ dropped to 0
};

}  // namespace tarn::rcl
