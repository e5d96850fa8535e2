#pragma once

// Publishing and taking records through a type support, over the ROS client layer's
// publishers and subscriptions of C structs.

#include <memory>

#include "rcl/topic.h"
#include "rosidl/message.h"
#include "support/error.h"

namespace tarn::rosidl {

// PrepareMemory, AsCStruct of `record`, publish, ReleaseMemory. `ts` is the publisher's
// type; a record of another type is refused and nothing is published.
Error Publish(rcl::Publisher& publisher, const MessageTypeSupport& ts, const Message& record);

// PrepareMemory, take, New and FromCStruct, ReleaseMemory: the oldest waiting message as a
// new record of the subscription's type `ts`, or null when none waits. The layer's error
// for a message that cannot be read comes back unchanged.
Result<std::unique_ptr<Message>> Take(rcl::Subscription& subscription, const MessageTypeSupport& ts,
                                      rcl::MessageInfo* info = nullptr);

}  // namespace tarn::rosidl
