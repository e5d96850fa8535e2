#pragma once

// The robot topics the cloud asks for: subscribed on demand, each message thinned by its
// topic's interval, converted (topic_conversions.h) and queued for the proxy's streams.
//
//   TopicSubscriptions topics(sub_node, map_sub_node, conversions, msg_chan, status_chan);
//   Error err = topics.RequireTopic(tarnwick::scan_pose, conf);   // conf may be nullopt
//   while (auto rec = msg_chan.Pop(ctx)) ...                       // TopicData records
//   topics.ReleaseTopic(tarnwick::scan_pose);
//
// Every subscription is spun by a thread of its own with a wait set holding only it.
// Subscriptions come in generations per node: adding or removing one stops every spin of its
// node (a callback waiting on a full queue gives up), changes the set, and starts them all
// again. `cropped_map` lives on the map node, every other topic on the subscription node.
//
// Lock order: the caller's lock (the proxy's), then topic_mu_, then nothing: spins are
// stopped by cancelling their generation and joining their threads, which take no lock.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "cloud/tarnwick.pb.h"
#include "rcl/node.h"
#include "rcl/qos.h"
#include "rcl/topic.h"
#include "ros/topic_conversions.h"
#include "rosidl/message.h"
#include "support/context.h"
#include "support/mutex.h"
#include "support/sync.h"

namespace tarn::ros {

struct TopicData {
  tarnwick::TopicName topic = tarnwick::unknown;
  TopicRecord data;
};
using TopicQueue = BoundedQueue<TopicData>;

// The record of one message, none when the conversion sends nothing for it.
using TopicConversion = Result<std::optional<TopicRecord>> (*)(TopicConversions& conv, const tarnwick::DataConf* conf,
                                                               const rosidl::Message& msg);

// One streamable topic.
struct TopicBinding {
  tarnwick::TopicName topic;
  const char* ros_name;  // null: the topic has a conversion but no ROS topic
  const rosidl::MessageTypeSupport& type;
  bool map_node;      // on the map-subscription node
  bool status_queue;  // StatusChan rather than MsgChan
  std::chrono::milliseconds interval;
  TopicConversion convert;
};

// The binding of `topic`, null when it cannot be subscribed.
const TopicBinding* FindTopicBinding(tarnwick::TopicName topic);
// Keep-last 1 best effort for poses, map, plans and scan; keep-last 10 reliable for the others.
rcl::QoS GetRosTopicQos(int topic);
// The topic's name as the schema spells it, or its number when the schema has no such value.
std::string TopicText(tarnwick::TopicName topic);

class TopicSubscriptions {
 public:
  TopicSubscriptions(std::shared_ptr<rcl::Node> sub_node, std::shared_ptr<rcl::Node> map_node,
                     TopicConversions& conversions, TopicQueue& msg_chan, TopicQueue& status_chan);
  // Stops every spin.
  ~TopicSubscriptions();
  TopicSubscriptions(const TopicSubscriptions&) = delete;
  TopicSubscriptions& operator=(const TopicSubscriptions&) = delete;

  // Subscribes the topic unless it is subscribed, and replaces its DataConf (none clears it).
  // A topic that cannot be subscribed fails and changes nothing.
  Error RequireTopic(tarnwick::TopicName topic, std::optional<tarnwick::DataConf> conf);
  // Ends the topic's subscription and drops its records still queued; false when it had none
  // (always true for cropped_map).
  bool ReleaseTopic(tarnwick::TopicName topic);

 private:
  struct Subscriber;
  struct SpinGroup;

  void StopSpins(SpinGroup& group) ABSL_EXCLUSIVE_LOCKS_REQUIRED(topic_mu_);
  void StartSpins(SpinGroup& group) ABSL_EXCLUSIVE_LOCKS_REQUIRED(topic_mu_);
  void SpinTopic(const Context& generation, std::shared_ptr<Subscriber> sub);
  void TakeAll(const Context& generation, Subscriber& sub);
  void HandOver(const Context& generation, Subscriber& sub, const rosidl::Message& msg);

  TopicConversions& conversions_;
  TopicQueue& msg_chan_;
  TopicQueue& status_chan_;
  Mutex topic_mu_;
  std::unique_ptr<SpinGroup> subs_ ABSL_GUARDED_BY(topic_mu_);
  std::unique_ptr<SpinGroup> map_ ABSL_GUARDED_BY(topic_mu_);
};

}  // namespace tarn::ros
