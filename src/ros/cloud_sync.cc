/*
 * Caches what five robot topics report and uploads it from three periodic loops. The spin thread
 * takes messages and calls the On... handlers, which write pose, zone and task state under
 * location_mu_ and status values under status_mu_. OnTaskAndMap has to load a usable zone map
 * before OnLidarPose keeps a pose, because the pixel conversion needs that map's origin and
 * resolution. StatusPass, LocationPass and TracePass copy the cached state, release the lock and
 * call the cloud; a failed upload is logged and tried again from current or queued state on a
 * later pass.
 */
#include "ros/cloud_sync.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "cloud/operate_zone.pb.h"
#include "korvelin_protocol/msg/RobotInfoLevelZero.h"
#include "korvelin_protocol/msg/SlamLocalizationTracking.h"
#include "korvelin_protocol/msg/TaskAndMapId.h"
#include "korvelin_protocol/msg/TaskCenterFsmStatus.h"
#include "rcl/node.h"
#include "rcl/topic.h"
#include "rcl/wait.h"
#include "rosidl/topic.h"
#include "support/files.h"
#include "support/format.h"
#include "support/log.h"

namespace tarn::ros {

namespace {

// Bounds one pass, not one call: LocationPass spends it on a read plus a write, TracePass on its
// whole run of uploads.
constexpr auto kCloudCallTimeout = std::chrono::seconds(10);
constexpr int64_t kFsmWorking = 2;
constexpr int64_t kFsmSubTemp = 3;
constexpr int64_t kFsmSubCron = 4;

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string IdText(const std::optional<UUID>& id) { return id ? id->ToString() : "<nil>"; }

// A map id names the zone's file as the map switch stored it: any form the parser reads, as one
// path element.
Result<UUID> ParseMapId(const std::string& map_id) {
  auto id = UUID::Parse(map_id);
  if (!id.ok()) return id.error();
  if (Error err = CheckPathElement(map_id); !err.ok()) return err;
  return id;
}

}  // namespace

// Plain formatting is enough for valid JSON: the six values are integers, so nothing needs
// escaping.
std::string EncodeRobotInfo(const RobotInfo& i) {
  return Sprintf(R"({"status":%d,"sub_status":%d,"power":%d,"clean_water_can":%d,"dirty_water_can":%d,"dust_box":%d})",
                 i.status, i.sub_status, i.power, i.clean_water_can, i.dirty_water_can, i.dust_box);
}

Result<std::array<double, 3>> ParseOrigin(std::string_view text) {
  // Empty text is an error, while the JSON text null gives (0, 0, 0).
  if (text.empty()) return Error("unexpected end of JSON input");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  std::array<double, 3> origin{};
  if (j.is_null()) return origin;
  if (!j.is_array())
    return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type []float64");
  // Elements past the third are still checked for type, though not stored: [1.5, 2] gives (1.5, 2,
  // 0), [1, 2, 3, 4] gives (1, 2, 3), and [1, 2, 3, "x"] is an error.
  for (size_t i = 0; i < j.size(); ++i) {
    if (!j[i].is_number())
      return Error("json: cannot unmarshal " + std::string(j[i].type_name()) + " into Go value of type float64");
    if (i < 3) origin[i] = j[i].get<double>();
  }
  return origin;
}

CloudSync::CloudSync(SyncCloud& cloud, std::function<Result<UUID>()> read_id, Options opts)
    : cloud_(cloud), read_id_(std::move(read_id)), opts_(std::move(opts)) {}

// Sets both values under one lock, so a reader gets a matching pair. Tracing isn't switched here:
// OnTaskAndMap reads the pair when the next task message arrives.
void CloudSync::OnFsmStatus(int32_t status, int32_t sub_status) {
  MutexLock lock(&status_mu_);
  info_.status = status;
  info_.sub_status = sub_status;
}

void CloudSync::OnRobotInfo(int32_t power, int32_t clean_water_can, int32_t dirty_water_can, int32_t dust_box) {
  MutexLock lock(&status_mu_);
  info_.power = power;
  info_.clean_water_can = clean_water_can;
  info_.dirty_water_can = dirty_water_can;
  info_.dust_box = dust_box;
}

void CloudSync::OnLocationScore(double score) {
  MutexLock lock(&location_mu_);
  score_ = static_cast<float>(score);
}

void CloudSync::OnLidarPose(const geometry_msgs::Pose& msg) {
  const auto& p = msg.Position;
  const auto& q = msg.Orientation;
  // The squared length of the quaternion, used only to reject unusable orientations.
  const double norm = q.W * q.W + q.X * q.X + q.Y * q.Y + q.Z * q.Z;
  for (double v : {p.X, p.Y, p.Z, q.W, q.X, q.Y, q.Z}) {
    if (!std::isfinite(v)) {
      log::Debugf("[cloudLidarPoseCallback] pose with a non-finite value dropped");
      return;
    }
  }
  // Finite components are not enough: a W of 1e200 squares to infinity and one of 1e-200 to zero.
  // Writing !(norm > 0) refuses NaN along with zero.
  if (!(norm > 0) || !std::isfinite(norm)) {
    log::Debugf("[cloudLidarPoseCallback] pose without orientation dropped");
    return;
  }
  const double yaw = QuaternionYaw(q.W, q.X, q.Y, q.Z);
  MutexLock lock(&location_mu_);
  // Until a zone has loaded there is no pixel frame, so the pose is dropped; pose_ stays unset and
  // LocationPass sends nothing.
  if (!meta_) {
    log::Debugf("[cloudLidarPoseCallback] zone origin or resolution not set");
    return;
  }
  // The message holds the laser's pose; pose_ is the robot's centre, found from the mounting
  // transform and the yaw.
  const Point2 centre = RobotCentre(p.X, p.Y, yaw, laser_robot_t_);
  pose_ = PoseToPGMPose(centre.x, centre.y, *meta_);
  // The heading is kept as two map points: start_point one unit from the laser along yaw,
  // end_point at the laser itself. A laser at (2, 3) with yaw 0 gives (3, 3) and (2, 3) before the
  // pixel conversion.
  robot_api_server::PoseVector dir;
  *dir.mutable_start_point() = PoseToPGMPose(p.X + std::cos(yaw), p.Y + std::sin(yaw), *meta_);
  *dir.mutable_end_point() = PoseToPGMPose(p.X, p.Y, *meta_);
  dir_ = std::move(dir);
}

// Follows the zone record to its zone info record and takes origin and resolution from there. A
// failed read or id is logged and the next step goes on with cleared data; the checks on origin
// and resolution alone decide the result. On false, meta_ still holds the previous map.
bool CloudSync::LoadZoneLocked(const std::string& map_id, const UUID& zone_id) {
  manage_task_map::ZoneData zone;
  Error err = ReadRecord(opts_.resource_dir + "/map/zone", map_id, &zone);
  // Only the zone's own record, as the map switch takes it.
  if (err.ok()) {
    err = CheckNamesZone(zone.has_id() ? &zone.id() : nullptr, zone_id.ToString(),
                         Sprintf("zone record %s/map/zone/%s", opts_.resource_dir, map_id));
  }
  if (!err.ok()) {
    log::Errorf("[Cloud] read zone data err is %s", err);
    // Drops whatever a failed read or a record of another zone left behind, so its zonenativeid
    // isn't followed.
    zone.Clear();
  }
  auto info_id = ToUUID(zone.has_zonenativeid() ? &zone.zonenativeid() : nullptr);
  if (!info_id.ok()) log::Errorf("[Cloud] parse zone info id err is %s", info_id.error());
  const UUID info_uuid = info_id.ok() ? *info_id : UUID::Nil();
  manage_task_map::ZoneInfo info;
  if (Error err = ReadRecord(opts_.resource_dir + "/map/zone_info", info_uuid.ToString(), &info); !err.ok()) {
    log::Errorf("[Cloud] read zone info err is %s", err);
    info.Clear();
  }
  auto origin = ParseOrigin(info.origin());
  if (!origin.ok()) {
    log::Errorf("[Cloud] unmarshal origin error,err is %s", origin.error());
    return false;
  }
  const double res = info.resolution();
  // !(res > 0) refuses NaN as well as zero and negative values; isfinite then refuses infinity.
  if (!(res > 0) || !std::isfinite(res) || !std::isfinite((*origin)[0]) || !std::isfinite((*origin)[1]) ||
      !std::isfinite((*origin)[2])) {
    log::Errorf("[Cloud] invalid value of resolution or orgin");
    return false;
  }
  meta_ = MapMeta{*origin, res};
  return true;
}

// StartTime is fixed text, since Cost holds no start time.
std::string CloudSync::CostTextLocked() const {
  return Sprintf("{SubTaskId:%s StartWater:%d StartPower:%d StartTime:<nil>}", IdText(cost_.sub_task),
                 cost_.start_water, cost_.start_power);
}

// Tracks the current sub-task and the water and power levels at its start. The levels are taken
// when the id changes, not on repeats: sub-task A first seen at power 80 keeps start_power 80 when
// reported again at 60, and a following B starts with 60.
void CloudSync::SubTaskLocked(const std::string& task_id, const std::string& sub_task_id) {
  if (sub_task_id.empty()) {
    sub_task_ = std::nullopt;
    // Resetting cost_ makes this log appear once per finished sub-task, however many empty ids
    // follow.
    if (cost_.sub_task) {
      log::Infof("[cloudTaskAndMapCallback1] task id is %s, cur sub task id is %s, curSubTaskCost is %s", task_id,
                 IdText(cost_.sub_task), CostTextLocked());
      cost_ = Cost{};
    }
    return;
  }
  auto id = UUID::Parse(sub_task_id);
  if (!id.ok()) {
    // An unreadable id leaves sub_task_ and cost_ as they were.
    log::Errorf("[Cloud] invalid sub task id,id is %s", sub_task_id);
  } else {
    sub_task_ = *id;
    bool set = false;
    if (!cost_.sub_task) {
      log::Infof("curSubTaskCost.SubTaskId == nil");
      set = true;
    } else if (*cost_.sub_task != *id) {
      log::Infof("curSubTaskCost.SubTaskId is %s, sub_task_id is %s", cost_.sub_task->ToString(), id->ToString());
      set = true;
    }
    if (set) {
      // Taken while the caller holds location_mu_, which is the required lock order. It is
      // released with this block, before OnTaskAndMap locks status_mu_ itself.
      MutexLock status(&status_mu_);
      cost_ = Cost{*id, info_.clean_water_can, info_.power};
    }
  }
  log::Infof("[cloudTaskAndMapCallback2] task id is %s, sub task id is %s, curSubTaskCost is %s", task_id, sub_task_id,
             CostTextLocked());
}

// Handles the map first: if its id or files are refused, the message is abandoned and zone, task,
// sub-task and trace flag keep their values.
void CloudSync::OnTaskAndMap(const std::string& task_id, const std::string& map_id, const std::string& sub_task_id) {
  MutexLock lock(&location_mu_);
  // The id as text, byte for byte, against the zone's lower-case text: an upper-case id of the
  // current zone reloads its files.
  if (map_id != zone_.value_or(UUID::Nil()).ToString()) {
    auto id = ParseMapId(map_id);
    if (!id.ok()) {
      log::Errorf("[Cloud] parse map id error,err is %s", id.error());
      return;
    }
    if (!LoadZoneLocked(map_id, *id)) return;
    // Set only after the load succeeded, so zone_ and meta_ describe the same map, and a failed
    // map is tried again with the next message naming it.
    zone_ = *id;
  }
  if (task_id.empty()) {
    // cost_ is left to SubTaskLocked, which logs it before the reset.
    task_ = std::nullopt;
    sub_task_ = std::nullopt;
  } else if (auto id = UUID::Parse(task_id); id.ok()) {
    task_ = *id;
  } else {
    log::Errorf("[Cloud] invalid task id,id is %s", task_id);
  }
  SubTaskLocked(task_id, sub_task_id);
  MutexLock status(&status_mu_);
  // Needs both ids present and the working status with one of two sub-states: 2 with 3 or 4
  // enables traces, 2 with 5 does not.
  trace_enabled_ = !task_id.empty() && !sub_task_id.empty() && info_.status == kFsmWorking &&
                   (info_.sub_status == kFsmSubTemp || info_.sub_status == kFsmSubCron);
}

void CloudSync::StatusPass(const Context& ctx, const UUID& robot) {
  RobotInfo now;
  {
    MutexLock lock(&status_mu_);
    now = info_;
  }
  // uploaded_ starts as all zeros, so nothing is sent until some value differs from that.
  if (now == uploaded_) return;
  const Context call = ctx.WithTimeout(kCloudCallTimeout);
  Error err = cloud_.UploadRobotStatus(call, robot.ToString(), EncodeRobotInfo(now), UnixSeconds());
  call.Cancel();
  if (!err.ok()) {
    log::Errorf("[SyncRobotStatus] sync data fail,err is %s", err);
    return;
  }
  // Stores the copy that was sent, not info_, which a handler may have changed during the call;
  // that change then shows up as a difference on the next pass. After a failure uploaded_ stays
  // old, so the upload is repeated.
  uploaded_ = now;
}

// Reads the stored record, replaces the fields known here and writes it back, so its other fields
// survive an update.
void CloudSync::LocationPass(const Context& ctx, const UUID& robot) {
  std::optional<UUID> zone, task, sub_task;
  std::optional<pose::Pose> pose;
  std::optional<robot_api_server::PoseVector> dir;
  float score = 0;
  {
    MutexLock lock(&location_mu_);
    if (!zone_ || !pose_) return;
    zone = zone_;
    task = task_;
    sub_task = sub_task_;
    pose = pose_;
    dir = dir_;
    score = score_;
  }
  const Context call = ctx.WithTimeout(kCloudCallTimeout);
  auto read = cloud_.ReadRobotLocation(call, robot);
  manage_task_map::RobotLocation loc;
  // A failed read counts like an absent record: both lead to a create from an empty message.
  const bool create = !read.ok() || !read->has_value();
  if (!read.ok()) {
    log::Errorf("[ReadRobotLocationById] err: %v", read.error());
  } else if (read->has_value()) {
    loc = **read;
  }
  if (create) *loc.mutable_id() = FromUUID(robot);
  *loc.mutable_position() = *pose;
  if (dir) {
    *loc.mutable_dir() = *dir;
  } else {
    loc.clear_dir();
  }
  *loc.mutable_curzone() = FromUUID(*zone);
  loc.set_locationscore(score);
  // A new record goes out without task and sub-task; a later update adds them. On update, a
  // missing sub-task clears the stored one, whereas a missing task leaves the stored one in place.
  if (!create) {
    if (sub_task) {
      *loc.mutable_cursubtask() = FromUUID(*sub_task);
    } else {
      loc.clear_cursubtask();
    }
    if (task) *loc.mutable_curtask() = FromUUID(*task);
  }
  Error err = create ? cloud_.CreateRobotLocation(call, loc) : cloud_.UpdateRobotLocation(call, loc);
  call.Cancel();
  if (!err.ok()) log::Errorf("%s", err);
}

// Queues at most one new trace, then sends the queue oldest first. location_mu_ is released before
// ring_mu_ is taken, so the two are not nested.
void CloudSync::TracePass(const Context& ctx) {
  std::optional<manage_task_map::SubTaskTrace> trace;
  {
    MutexLock lock(&location_mu_);
    // Only a trace with a pose and a sub-task: the cloud would store the others as (0,0) and the nil id.
    if (task_ && sub_task_ && pose_ && trace_enabled_) {
      trace.emplace();
      *trace->mutable_sub_task_report_id() = FromUUID(*sub_task_);
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
      trace->mutable_timestamp()->set_seconds(secs.count());
      trace->mutable_timestamp()->set_nanos(static_cast<int32_t>((now - secs).count() % 1000000000));
      *trace->mutable_pose() = *pose_;
    }
  }
  if (trace) {
    MutexLock lock(&ring_mu_);
    // At 100 entries the oldest makes room for the newest. The drop is logged once, and again only
    // after an upload has succeeded in between.
    if (ring_.size() == kTraceRing) {
      ring_.pop_front();
      if (!drop_logged_) log::Errorf("[Cloud] trace queue full, the oldest trace dropped");
      drop_logged_ = true;
    }
    ring_.push_back(std::move(*trace));
  }
  // Queued traces go out even after their sub-task ended.
  const Context call = ctx.WithTimeout(kCloudCallTimeout);
  // The front is copied, sent without the lock and popped after success, so a failure keeps it
  // first for the next pass. Popping by position is right because the trace loop alone changes the
  // ring. One deadline covers the whole run, so a long backlog may need several passes.
  for (;;) {
    manage_task_map::SubTaskTrace next;
    {
      MutexLock lock(&ring_mu_);
      if (ring_.empty()) break;
      next = ring_.front();
    }
    if (Error err = cloud_.CreateSubTaskTrace(call, next); !err.ok()) {
      log::Errorf("[Cloud] create trace error,err is %s", err);
      break;
    }
    MutexLock lock(&ring_mu_);
    ring_.pop_front();
    drop_logged_ = false;
  }
  call.Cancel();
}

void CloudSync::Run(const Context& ctx) {
  UUID robot;
  bool logged = false;
  // If ctx ends before an id is read, robot keeps its default value, but the loops below test ctx
  // first and make no pass.
  while (!ctx.Done()) {
    auto id = read_id_();
    if (id.ok()) {
      robot = *id;
      break;
    }
    if (!logged) log::Errorf("[SyncRobotStatus] cannot read the robot id, trying again: %v", id.error());
    logged = true;
    ctx.WaitFor(opts_.id_retry);
  }
  // An exception leaving a thread's function would end the process, so it is caught per pass. The
  // wait follows the pass: with a period of 1 s, a pass of 0.3 s starts again after about 1.3 s.
  auto loop = [&](auto pass) {
    while (!ctx.Done()) {
      try {
        pass();
      } catch (const std::exception& e) {
        log::Errorf("Recovered from panic: %v", e.what());
      }
      ctx.WaitFor(opts_.period);
    }
  };
  // The threads use ctx, robot and loop by reference; the joins below keep those alive long
  // enough.
  std::thread location([&] { loop([&] { LocationPass(ctx, robot); }); });
  std::thread traces([&] { loop([&] { TracePass(ctx); }); });
  loop([&] { StatusPass(ctx, robot); });
  location.join();
  traces.join();
}

namespace {

constexpr int kRosErrorCode = 101300006;
constexpr auto kSpinRetry = std::chrono::seconds(1);

// One subscription with its handler. apply casts without a check, so its message class must be the
// one `type` describes.
struct SyncTopic {
  const char* name;
  const rosidl::MessageTypeSupport& type;
  rcl::QoS qos;
  const char* take_error;
  void (*apply)(CloudSync& sync, const rosidl::Message& msg);
};

// SpinSyncTopics subscribes in this order and later pairs subscription and row by index.
// /scan_pose keeps one message, so a newer pose replaces a waiting one.
const SyncTopic kSyncTopics[] = {
    {"/fsm_status", korvelin_protocol::TaskCenterFsmStatusTypeSupport, rcl::QoS::KeepLast(10),
     "[Cloud] get fsm sub msg error,err is %s",
     [](CloudSync& s, const rosidl::Message& m) {
       const auto& msg = static_cast<const korvelin_protocol::TaskCenterFsmStatus&>(m);
       s.OnFsmStatus(msg.Status, msg.SubStatus);
     }},
    {"/robot_info_level_zero", korvelin_protocol::RobotInfoLevelZeroTypeSupport, rcl::QoS::KeepLast(10),
     "[Cloud] get robot info level zero sub msg error,err is %s",
     [](CloudSync& s, const rosidl::Message& m) {
       const auto& msg = static_cast<const korvelin_protocol::RobotInfoLevelZero&>(m);
       s.OnRobotInfo(msg.Power, msg.CleanWaterCan, msg.DirtyWaterCan, msg.DustBox);
     }},
    {"/scan_pose", geometry_msgs::PoseStampedTypeSupport, rcl::QoS::KeepLast(1, rcl::Reliability::kBestEffort),
     "[Cloud] get lidar_pose sub msg error,err is %s",
     [](CloudSync& s, const rosidl::Message& m) {
       s.OnLidarPose(static_cast<const geometry_msgs::PoseStamped&>(m).Pose);
     }},
    {"/taskid_and_mapid", korvelin_protocol::TaskAndMapIdTypeSupport, rcl::QoS::KeepLast(10),
     "[Cloud] get map sub msg error,err is %s",
     [](CloudSync& s, const rosidl::Message& m) {
       const auto& msg = static_cast<const korvelin_protocol::TaskAndMapId&>(m);
       s.OnTaskAndMap(msg.TaskId, msg.MapId, msg.SubTaskId);
     }},
    {"/slam/localization/tracking", korvelin_protocol::SlamLocalizationTrackingTypeSupport, rcl::QoS::KeepLast(10),
     "[Cloud] location score msg error,err is %s",
     [](CloudSync& s, const rosidl::Message& m) {
       s.OnLocationScore(static_cast<const korvelin_protocol::SlamLocalizationTracking&>(m).TrakcingLocalizationScore);
     }},
};

}  // namespace

Result<std::thread> SpinSyncTopics(CloudSync& sync, const Context& ctx) {
  auto context = rcl::RosContext::Create();
  if (!context.ok()) return Error(Sprintf("ErrorCode: %d, %v", kRosErrorCode, context.error()));
  auto node = rcl::Node::Create(*context, "sync_cloud");
  if (!node.ok()) return Error(Sprintf("ErrorCode: %d, %v", kRosErrorCode, node.error()));
  auto subs = std::make_shared<std::vector<std::unique_ptr<rcl::Subscription>>>();
  for (const SyncTopic& t : kSyncTopics) {
    auto sub = rcl::Subscription::Create(*node, t.type.TypeSupport(), t.name, t.qos);
    if (!sub.ok()) return sub.error();
    subs->push_back(std::move(*sub));
  }
  // sync is held by reference and must outlive the thread, which the caller has to join. The
  // subscriptions and the node are captured and live as long as it does.
  return std::thread([&sync, ctx, subs, node = *node] {
    while (!ctx.Done()) {
      auto ws = rcl::WaitSet::Create();
      Error err = ws.error();
      // err carries the first failure through creation, Add and Spin, so *ws is used only when it
      // exists.
      for (size_t i = 0; err.ok() && i < subs->size(); ++i) err = (*ws)->Add(*(*subs)[i]);
      if (err.ok()) {
        err = (*ws)->Spin(ctx, [&](const rcl::WaitResult&) {
          for (size_t i = 0; i < subs->size(); ++i) {
            const SyncTopic& t = kSyncTopics[i];
            // Empties this subscription until Take yields no message or an error. A handler that
            // throws loses just the message already taken.
            for (;;) {
              try {
                auto msg = rosidl::Take(*(*subs)[i], t.type);
                if (!msg.ok()) {
                  log::Errorf(t.take_error, msg.error());
                  break;
                }
                if (*msg == nullptr) break;
                t.apply(sync, **msg);
              } catch (const std::exception& e) {
                log::Errorf("Recovered from panic: %v", e.what());
              }
            }
          }
        });
      }
      if (ctx.Done()) return;
      // A spin that ended would freeze the state the loops upload: report it and spin again.
      log::Errorf("[SyncRobotStatus] spin of sync_cloud ended: %v", err);
      ctx.WaitFor(kSpinRetry);
    }
  });
}

}  // namespace tarn::ros
