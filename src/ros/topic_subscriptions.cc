/*
 * Runs the robot topic subscriptions and moves their messages into two queues. A spin thread wakes
 * on its subscription, drains it, drops messages that come too soon, converts the rest through the
 * topic's table row and pushes the records to the status or the message queue. Requests and
 * releases are serialised by topic_mu_, and a node's set of subscriptions changes only between
 * StopSpins and StartSpins. A new DataConf for a topic already subscribed is swapped in
 * atomically, with no restart.
 */
#include "ros/topic_subscriptions.h"

#include <exception>

#include "geometry_msgs/msg/PoseStamped.h"
#include "korvelin_protocol/msg/CoveredPoints.h"
#include "korvelin_protocol/msg/RobotInfoLevelZero.h"
#include "korvelin_protocol/msg/SlamLocalizationTracking.h"
#include "korvelin_protocol/msg/TaskAndMapId.h"
#include "korvelin_protocol/msg/TaskCenterFsmStatus.h"
#include "nav_msgs/msg/OccupancyGrid.h"
#include "nav_msgs/msg/Path.h"
#include "rcl/wait.h"
#include "ros/map_encoding.h"
#include "rosidl/topic.h"
#include "sensor_msgs/msg/PointCloud2.h"
#include "support/format.h"
#include "support/log.h"

namespace tarn::ros {
namespace {

using std::chrono::milliseconds;
using Record = Result<std::optional<TopicRecord>>;

constexpr int64_t kRosErrorCode = 101300006;
// A spin whose wait set fails is retried after this long.
constexpr auto kSpinRetry = std::chrono::seconds(1);

// The cast is unchecked: the type support and the converter in a kBindings row must name the same
// message type, or the converter reads the wrong object.
template <class Msg>
const Msg& As(const rosidl::Message& m) {
  return static_cast<const Msg&>(m);  // the subscription's type is the binding's
}

// The value's type selects the variant alternative, so T must be one of those listed in
// TopicRecord.
template <class T>
Record Some(T value) {
  return std::optional<TopicRecord>(TopicRecord(std::move(value)));
}

// An empty value is a success without a record, not an error. HandOver treats the two differently:
// this one restarts the topic's interval, an error does not.
template <class T>
Record SomeOrNone(std::optional<T> value) {
  if (!value.has_value()) return std::optional<TopicRecord>();
  return Some(std::move(*value));
}

template <class T>
Record SomeOrError(Result<T> value) {
  if (!value.ok()) return value.error();
  return Some(std::move(value).value());
}

Record ConvertPose(TopicConversions& c, const tarnwick::DataConf* conf, const rosidl::Message& m) {
  return Some(c.TransformPose(conf, As<geometry_msgs::PoseStamped>(m)));
}
Record ConvertPath(TopicConversions& c, const tarnwick::DataConf* conf, const rosidl::Message& m) {
  return Some(c.TransformPath(conf, As<nav_msgs::Path>(m)));
}
// Serves both map and cropped_map, so whichever grid was converted last supplies the fallback
// origin and resolution.
Record ConvertGrid(TopicConversions& c, const tarnwick::DataConf*, const rosidl::Message& m) {
  return SomeOrError(c.TransformGrid(As<nav_msgs::OccupancyGrid>(m)));
}
// Three outcomes: an error for an unreadable cloud, no record before the first pose, otherwise the
// scan.
Record ConvertScan(TopicConversions& c, const tarnwick::DataConf* conf, const rosidl::Message& m) {
  auto scan = c.TransformPointCloud2(conf, As<sensor_msgs::PointCloud2>(m));
  if (!scan.ok()) return scan.error();
  return SomeOrNone(std::move(*scan));
}
Record ConvertPcd(TopicConversions&, const tarnwick::DataConf*, const rosidl::Message& m) {
  return SomeOrError(EncodeMapPCD(As<sensor_msgs::PointCloud2>(m)));
}
Record ConvertScore(TopicConversions&, const tarnwick::DataConf*, const rosidl::Message& m) {
  return Some(TopicConversions::TransformPositionScore(As<korvelin_protocol::SlamLocalizationTracking>(m)));
}
Record ConvertFsm(TopicConversions&, const tarnwick::DataConf*, const rosidl::Message& m) {
  return Some(TopicConversions::TransformFsmStatus(As<korvelin_protocol::TaskCenterFsmStatus>(m)));
}
Record ConvertTaskIds(TopicConversions& c, const tarnwick::DataConf*, const rosidl::Message& m) {
  return SomeOrNone(c.TransformTaskIdInfo(As<korvelin_protocol::TaskAndMapId>(m)));
}
Record ConvertRobotInfo(TopicConversions& c, const tarnwick::DataConf*, const rosidl::Message& m) {
  return SomeOrNone(c.TransformRobotInfoLevelZero(As<korvelin_protocol::RobotInfoLevelZero>(m)));
}
Record ConvertCovered(TopicConversions&, const tarnwick::DataConf*, const rosidl::Message& m) {
  return Some(TopicConversions::TransformCoveredPoints(As<korvelin_protocol::CoveredPoints>(m)));
}

// The two flags in each row are map_node and status_queue, in that order. An interval of 0 lets
// every message through unless a DataConf sets a delay. Subscribers keep references to these rows,
// which live as long as the program.
const TopicBinding kBindings[] = {
    {tarnwick::scan_pose, "/scan_pose", geometry_msgs::PoseStampedTypeSupport, false, false, milliseconds(200),
     ConvertPose},
    {tarnwick::map, "/map", nav_msgs::OccupancyGridTypeSupport, false, false, milliseconds(500), ConvertGrid},
    {tarnwick::local_plan, "/korvelin_nav2_planning/local_planning_path", nav_msgs::PathTypeSupport, false, false,
     milliseconds(200), ConvertPath},
    {tarnwick::global_plan, "/korvelin_nav2_planning/global_planning_path", nav_msgs::PathTypeSupport, false, false,
     milliseconds(200), ConvertPath},
    {tarnwick::position_status, "/slam/localization/tracking", korvelin_protocol::SlamLocalizationTrackingTypeSupport,
     false, true, milliseconds(1000), ConvertScore},
    {tarnwick::fsm_status, "/fsm_status", korvelin_protocol::TaskCenterFsmStatusTypeSupport, false, true,
     milliseconds(0), ConvertFsm},
    {tarnwick::scan, "/scan_matched", sensor_msgs::PointCloud2TypeSupport, false, false, milliseconds(200),
     ConvertScan},
    {tarnwick::taskid_and_mapid, "/taskid_and_mapid", korvelin_protocol::TaskAndMapIdTypeSupport, false, true,
     milliseconds(0), ConvertTaskIds},
    {tarnwick::robot_info_level_zero, "/robot_info_level_zero", korvelin_protocol::RobotInfoLevelZeroTypeSupport, false,
     true, milliseconds(200), ConvertRobotInfo},
    {tarnwick::cropped_map, "/cropped_map", nav_msgs::OccupancyGridTypeSupport, true, false, milliseconds(500),
     ConvertGrid},
    {tarnwick::covered_points, nullptr, korvelin_protocol::CoveredPointsTypeSupport, false, false, milliseconds(200),
     ConvertCovered},
    {tarnwick::laser_map, "/slam/mapping/laser_map", sensor_msgs::PointCloud2TypeSupport, false, false,
     milliseconds(500), ConvertPcd},
    {tarnwick::lidar_pose, "/fast_location/pose_stamped", geometry_msgs::PoseStampedTypeSupport, false, false,
     milliseconds(200), ConvertPose},
};

}  // namespace

// A row that is found may still have a null ros_name, as covered_points does, so callers must
// check that as well.
const TopicBinding* FindTopicBinding(tarnwick::TopicName topic) {
  for (const auto& b : kBindings) {
    if (b.topic == topic) return &b;
  }
  return nullptr;
}

// For the best-effort topics only the newest message counts, and a lost one is made good by the
// next. The default, which also covers cropped_map and laser_map, holds up to 10 messages for
// TakeAll to drain in one wake. In ROS 2 a reliable subscription does not match a best-effort
// publisher, so changing a topic's group can silence it.
rcl::QoS GetRosTopicQos(int topic) {
  switch (topic) {
    case tarnwick::scan_pose:
    case tarnwick::map:
    case tarnwick::local_plan:
    case tarnwick::global_plan:
    case tarnwick::scan:
    case tarnwick::lidar_pose:
      return rcl::QoS::KeepLast(1, rcl::Reliability::kBestEffort);
    default:
      return rcl::QoS::KeepLast(10, rcl::Reliability::kReliable);
  }
}

std::string TopicText(tarnwick::TopicName topic) {
  const std::string& name = tarnwick::TopicName_Name(topic);
  return name.empty() ? std::to_string(static_cast<int>(topic)) : name;
}

// Shared between the group's map and the topic's spin thread, so it outlives whichever lets go
// first.
struct TopicSubscriptions::Subscriber {
  const TopicBinding& binding;
  std::unique_ptr<rcl::Subscription> sub;
  // Atomic because RequireTopic replaces it while the spin thread may be reading it.
  std::atomic<std::shared_ptr<const tarnwick::DataConf>> conf;
  // Written only by the topic's spin thread; one generation's thread is joined before the
  // next one starts.
  std::optional<std::chrono::steady_clock::time_point> last_send;
};

// The spins of one node's subscriptions: the current generation's context and threads.
struct TopicSubscriptions::SpinGroup {
  std::shared_ptr<rcl::Node> node;
  const char* stop_line;  // "stop all subscribeNode" or "stop map subscribeNode"
  std::map<tarnwick::TopicName, std::shared_ptr<Subscriber>> subs;
  // Empty until the first StartSpins, which is how StopSpins knows there is nothing to stop.
  std::optional<Context> generation;
  std::vector<std::thread> threads;
};

// Starts no thread; the first RequireTopic on a node does. The conversions and both queues are
// held by reference and must outlive this object.
TopicSubscriptions::TopicSubscriptions(std::shared_ptr<rcl::Node> sub_node, std::shared_ptr<rcl::Node> map_node,
                                       TopicConversions& conversions, TopicQueue& msg_chan, TopicQueue& status_chan)
    : conversions_(conversions),
      msg_chan_(msg_chan),
      status_chan_(status_chan),
      subs_(new SpinGroup{std::move(sub_node), "stop all subscribeNode", {}, {}, {}}),
      map_(new SpinGroup{std::move(map_node), "stop map subscribeNode", {}, {}, {}}) {}

// The threads use this object and its queues, and destroying a std::thread that was not joined
// ends the process, so both groups are stopped first.
TopicSubscriptions::~TopicSubscriptions() {
  MutexLock lock(&topic_mu_);
  StopSpins(*subs_);
  StopSpins(*map_);
}

void TopicSubscriptions::StopSpins(SpinGroup& group) {
  log::Infof("%s ...", group.stop_line);
  if (!group.generation.has_value()) return;
  // One cancel reaches every thread of the group, so they wind down side by side and the joins
  // wait for the slowest, not for the sum.
  group.generation->Cancel();
  for (auto& t : group.threads) t.join();
  group.threads.clear();
  log::Infof("%s spin success", group.stop_line);
}

// Call only after StopSpins: replacing the generation while threads still run would leave no way
// to cancel them.
void TopicSubscriptions::StartSpins(SpinGroup& group) {
  group.generation = Context().WithCancel();
  for (const auto& [topic, sub] : group.subs) {
    // The thread gets its own copies of the context and the shared pointer, because the group's
    // generation is later replaced and its map entry may be erased.
    group.threads.emplace_back([this, gen = *group.generation, sub = sub] { SpinTopic(gen, sub); });
  }
}

void TopicSubscriptions::SpinTopic(const Context& generation, std::shared_ptr<Subscriber> sub) {
  const std::string name = TopicText(sub->binding.topic);
  // A failed wait set or wait would leave the topic silent until the next change of the set:
  // retry while the generation lives.
  while (!generation.Done()) {
    // A fresh wait set is built on each attempt, so nothing of a failed one is reused.
    auto ws = rcl::WaitSet::Create();
    Error err = ws.ok() ? (*ws)->Add(*sub->sub) : ws.error();
    if (!err.ok()) {
      log::Errorf("failed to NewWaitSet %s : %s", name, err);
      generation.WaitFor(kSpinRetry);
      continue;
    }
    log::Infof("start spin %s", name);
    // The wait result is ignored: the set holds a single subscription, so any wake means this one
    // should be drained.
    err = (*ws)->Spin(generation, [&](const rcl::WaitResult&) { TakeAll(generation, *sub); });
    // Spin also returns when the generation is cancelled. That is the planned stop; any other
    // return is logged as an error and retried.
    if (generation.Done()) {
      log::Infof("stop spin %s : %s", name, err);
      return;
    }
    log::Errorf("stop spin %s : %s", name, err);
    generation.WaitFor(kSpinRetry);
  }
}

// Empties the subscription on each wake: with three messages waiting it takes four times, and the
// fourth, null, returns to the wait set. A failed take or a thrown exception is logged and the
// loop goes on.
void TopicSubscriptions::TakeAll(const Context& generation, Subscriber& sub) {
  // Tested before each message, so a stop waits for at most the message in hand, not for the
  // backlog.
  while (!generation.Done()) {
    // A fault while taking or converting one message must not end the process.
    try {
      auto msg = rosidl::Take(*sub.sub, sub.binding.type);
      if (!msg.ok()) {
        log::Errorf("ErrorCode: %d, %v", kRosErrorCode, msg.error());
        continue;
      }
      if (*msg == nullptr) return;
      HandOver(generation, sub, **msg);
    } catch (const std::exception& e) {
      log::Errorf("Recovered from panic: %v", e.what());
    }
  }
}

void TopicSubscriptions::HandOver(const Context& generation, Subscriber& sub, const rosidl::Message& msg) {
  // Loaded once, so the interval and the conversion see the same DataConf, and it stays alive even
  // if RequireTopic replaces it meanwhile.
  std::shared_ptr<const tarnwick::DataConf> conf = sub.conf.load();
  using Clock = std::chrono::steady_clock;
  Clock::duration interval = sub.binding.interval;
  // A positive delay, in milliseconds, replaces the row's interval in either direction: on
  // scan_pose, 50 sends more often than the default 200 and 1000 less often. Zero or a negative
  // value keeps the default.
  if (conf != nullptr && conf->delay() > 0) {
    // A delay beyond the clock's range saturates: the first message passes, no other.
    constexpr int64_t kMaxDelay = std::chrono::duration_cast<milliseconds>(Clock::duration::max()).count();
    interval = conf->delay() > kMaxDelay ? Clock::duration::max() : Clock::duration(milliseconds(conf->delay()));
  }
  auto now = Clock::now();
  // Checked before converting, so a skipped message costs no conversion, but also leaves no state:
  // a skipped pose does not move later scans.
  if (sub.last_send.has_value() && now - *sub.last_send < interval) return;
  auto record = sub.binding.convert(conversions_, conf.get(), msg);
  // last_send stays as it was, so the next message is tried without waiting for the interval.
  if (!record.ok()) return;
  if (record->has_value()) {
    TopicQueue& queue = sub.binding.status_queue ? status_chan_ : msg_chan_;
    // Waits while the queue is full; cancelling the generation ends the wait, without which
    // StopSpins could hang in its join.
    queue.Push(generation, TopicData{sub.binding.topic, std::move(**record)});
  }
  // Read anew rather than taken from now, so the interval runs from the end of the push. If
  // converting and queueing took 300 ms, an interval of 200 ms lets the next message through 500
  // ms after this one began.
  sub.last_send = Clock::now();
}

Error TopicSubscriptions::RequireTopic(tarnwick::TopicName topic, std::optional<tarnwick::DataConf> conf) {
  MutexLock lock(&topic_mu_);
  const TopicBinding* binding = FindTopicBinding(topic);
  Error err;
  // Both refusals come before any spin is stopped, so a bad request does not disturb the running
  // topics.
  if (binding == nullptr) {
    err = Errorf("ErrorCode: %d, topicName : %d", kRosErrorCode, static_cast<int>(topic));
  } else if (binding->ros_name == nullptr) {
    err = Errorf("could not find target topic name in ros2, source is %s", TopicText(topic));
  }
  if (!err.ok()) {
    log::Errorf("failed to create Subscriber for %s, %s", TopicText(topic), err);
    return err;
  }
  SpinGroup& group = binding->map_node ? *map_ : *subs_;
  auto it = group.subs.find(topic);
  // Only a topic not yet subscribed restarts the node's spins; for the others the request just
  // replaces the DataConf.
  if (it == group.subs.end()) {
    StopSpins(group);
    auto sub =
        rcl::Subscription::Create(group.node, binding->type.TypeSupport(), binding->ros_name, GetRosTopicQos(topic));
    if (sub.ok()) {
      auto s = std::make_shared<Subscriber>(*binding, std::move(*sub));
      it = group.subs.emplace(topic, std::move(s)).first;
    }
    // Runs even when the subscription could not be created, since the node's other topics were
    // stopped above and must resume.
    StartSpins(group);
    if (!sub.ok()) {
      log::Errorf("failed to create Subscriber for %s, %s", TopicText(topic), sub.error());
      return sub.error();
    }
  }
  // Stays null when no DataConf was given, which puts HandOver back on the row's own interval.
  std::shared_ptr<const tarnwick::DataConf> next;
  if (conf.has_value()) next = std::make_shared<const tarnwick::DataConf>(std::move(*conf));
  it->second->conf.store(std::move(next));
  return Error();
}

bool TopicSubscriptions::ReleaseTopic(tarnwick::TopicName topic) {
  MutexLock lock(&topic_mu_);
  // Must agree with the map_node flag in kBindings, which RequireTopic uses to choose the group;
  // cropped_map is the one row that sets it.
  bool is_map = topic == tarnwick::cropped_map;
  SpinGroup& group = is_map ? *map_ : *subs_;
  auto it = group.subs.find(topic);
  if (it == group.subs.end()) return is_map;
  log::Infof("release %s", TopicText(topic));
  // The topic's thread must be joined before its subscription is closed, as it may be waiting on
  // it or taking from it.
  StopSpins(group);
  it->second->sub->Close();
  // Chosen before the erase, which invalidates the iterator.
  TopicQueue& queue = it->second->binding.status_queue ? status_chan_ : msg_chan_;
  group.subs.erase(it);
  // Comes after the erase, so the released topic gets no new thread. With its old thread joined
  // and topic_mu_ still held, nothing can queue more of its records during the removal below.
  StartSpins(group);
  // Its records still queued go with it: a map or cloud record is tens of MB, and no stream
  // may come to take them.
  queue.RemoveIf([topic](const TopicData& rec) { return rec.topic == topic; });
  return true;
}

}  // namespace tarn::ros
