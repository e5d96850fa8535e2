#pragma once

// Publishers and subscriptions of ROS topics over raw-CDR DDS topics.
//
//   const auto* ts = ROSIDL_GET_MSG_TYPE_SUPPORT(korvelin_protocol, msg, CloudLockWheel);
//   auto pub = Publisher::Create(node, ts, "cloud_lock_wheel");          // "/cloud_lock_wheel"
//   korvelin_protocol__msg__CloudLockWheel msg; ...__init(&msg); msg.need_lock_car = true;
//   Error err = (*pub)->Publish(&msg);
//
//   auto sub = Subscription::Create(node, ts, "/scan_pose", QoS::KeepLast(1, Reliability::kBestEffort));
//   Result<bool> got = (*sub)->Take(&msg);   // false: nothing waiting; an Error: a message
//                                            // that could not be read (it is dropped)
//
// Messages are C structs of the generated C library (void* here) with the type support of
// their type: `ts` from ROSIDL_GET_MSG_TYPE_SUPPORT (rosidl_typesupport_c) or the
// introspection handle. The DDS topic is "rt" + the fully qualified name, its type
// "pkg::msg::dds_::Type_". All operations are safe from any thread; Close may run while
// other threads publish or take, which then fail.

#include <dds/dds.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rcl/cdr.h"
#include "rcl/node.h"
#include "rcl/qos.h"
#include "support/context.h"
#include "support/error.h"

namespace tarn::rcl {

struct MessageInfo {
  int64_t source_timestamp_ns = 0;    // when the publisher wrote it (Unix epoch)
  int64_t received_timestamp_ns = 0;  // when it was taken here (Unix epoch)
  uint64_t publisher_handle = 0;      // DDS instance handle of the publishing writer
};

class Publisher {
 public:
  static Result<std::unique_ptr<Publisher>> Create(std::shared_ptr<Node> node, const rosidl_message_type_support_t* ts,
                                                   std::string_view topic, const QoS& qos = QoS());
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Serialises `ros_message` (a C struct of the publisher's type) and writes it.
  Error Publish(const void* ros_message);
  // Writes an already serialised payload (encapsulation header included) as it is.
  Error PublishSerialized(std::span<const uint8_t> cdr);
  // Deletes the DDS writer; later calls fail. Idempotent.
  void Close();

  const std::string& topic_name() const { return topic_name_; }
  const rosidl_message_type_support_t* type_support() const { return ts_; }
  // Subscriptions currently matched, for awaiting discovery.
  Result<size_t> MatchedSubscriptionCount() const;
  // Waits until at least `count` subscriptions are matched or `ctx` ends (its error).
  Error WaitForSubscriptions(const Context& ctx, size_t count = 1) const;

 private:
  Publisher() = default;
  std::shared_ptr<Node> node_;
  const rosidl_message_type_support_t* ts_ = nullptr;
  const MessageMembers* members_ = nullptr;
  std::string topic_name_;
  dds_entity_t topic_ = 0;
  const ddsi_sertype* sertype_ = nullptr;  // the topic's
  std::atomic<dds_entity_t> writer_{0};
};

class Subscription {
 public:
  static Result<std::unique_ptr<Subscription>> Create(std::shared_ptr<Node> node,
                                                      const rosidl_message_type_support_t* ts, std::string_view topic,
                                                      const QoS& qos = QoS());
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Takes the oldest waiting message into `ros_message`, an initialised C struct of the
  // subscription's type. False when none waits. A message that cannot be read is dropped
  // and reported as an error; the next Take goes on with the one after it.
  Result<bool> Take(void* ros_message, MessageInfo* info = nullptr);
  // Takes the oldest waiting payload as it came (encapsulation header included).
  Result<bool> TakeSerialized(std::vector<uint8_t>* cdr, MessageInfo* info = nullptr);
  // Deletes the DDS reader; later calls fail. Idempotent.
  void Close();

  const std::string& topic_name() const { return topic_name_; }
  const rosidl_message_type_support_t* type_support() const { return ts_; }
  const std::shared_ptr<Node>& node() const { return node_; }
  Result<size_t> MatchedPublicationCount() const;
  Error WaitForPublications(const Context& ctx, size_t count = 1) const;

  // The entity a WaitSet attaches: triggered while a message waits.
  dds_entity_t wait_entity() const { return read_condition_.load(); }

 private:
  Subscription() = default;
  // Takes one valid sample; null when none waits. The caller unrefs it.
  Result<ddsi_serdata*> TakeOne(MessageInfo* info);

  std::shared_ptr<Node> node_;
  const rosidl_message_type_support_t* ts_ = nullptr;
  const MessageMembers* members_ = nullptr;
  std::string topic_name_;
  dds_entity_t topic_ = 0;
  std::atomic<dds_entity_t> reader_{0};
  std::atomic<dds_entity_t> read_condition_{0};
};

}  // namespace tarn::rcl
