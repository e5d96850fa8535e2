/*
 * Moves single records between the type supports and the C-struct publishers and subscriptions.
 * Each call uses its own temporary C struct, released on every return path.
 */
#include "rosidl/topic.h"

#include "rosidl/c_struct.h"

namespace tarn::rosidl {

Error Publish(rcl::Publisher& publisher, const MessageTypeSupport& ts, const Message& record) {
  OwnedCStruct c(ts);
  if (c.get() == nullptr) {
    return NoCStruct(ts);
  }
  if (auto err = ts.AsCStruct(c.get(), record); !err.ok()) {
    return err;
  }
  return publisher.Publish(c.get());
}

Result<std::unique_ptr<Message>> Take(rcl::Subscription& subscription, const MessageTypeSupport& ts,
                                      rcl::MessageInfo* info) {
  OwnedCStruct c(ts);
  if (c.get() == nullptr) {
    return NoCStruct(ts);
  }
  auto took = subscription.Take(c.get(), info);
  if (!took.ok()) {
    return took.error();
  }
  // Nothing waiting counts as success with a null record, so callers must check the pointer as
  // well as the result.
  if (!took.value()) {
    return std::unique_ptr<Message>();
  }
  std::unique_ptr<Message> record = ts.New();
  if (auto err = ts.FromCStruct(*record, c.get()); !err.ok()) {
    return err;
  }
  return record;
}

}  // namespace tarn::rosidl
