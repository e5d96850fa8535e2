// Handlers of the topic streams: subscribing robot topics and draining their queues.

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/sync_stream.h>

#include "proxy/internal/handler.h"
#include "support/log.h"

namespace tarn::proxy {
namespace {

using ros::TopicData;
using ros::TopicQueue;

// The stream's field for a record, false when the stream has none for its topic (`map`,
// `covered_points`) or the record is not of the topic's kind.
bool Fill(TopicData& rec, tarnwick::TopicDataResp& resp) {
  auto* pose = std::get_if<pose::Pose>(&rec.data);
  auto* path = std::get_if<tarnwick::Path>(&rec.data);
  switch (rec.topic) {
    case tarnwick::scan_pose:
    case tarnwick::lidar_pose:
      if (pose == nullptr) return false;
      *resp.mutable_robotpose() = std::move(*pose);
      break;
    case tarnwick::local_plan:
      if (path == nullptr) return false;
      *resp.mutable_localpath() = std::move(*path);
      break;
    case tarnwick::global_plan:
      if (path == nullptr) return false;
      *resp.mutable_globalpath() = std::move(*path);
      break;
    case tarnwick::scan: {
      auto* scan = std::get_if<tarnwick::LaserScan>(&rec.data);
      if (scan == nullptr) return false;
      *resp.mutable_laserscan() = std::move(*scan);
      break;
    }
    case tarnwick::cropped_map: {
      auto* pgm = std::get_if<tarnwick::MapPGM>(&rec.data);
      if (pgm == nullptr) return false;
      *resp.mutable_mappgm() = std::move(*pgm);
      break;
    }
    case tarnwick::laser_map: {
      auto* pcd = std::get_if<tarnwick::MapPCD>(&rec.data);
      if (pcd == nullptr) return false;
      *resp.mutable_mappcd() = std::move(*pcd);
      break;
    }
    default:
      return false;
  }
  resp.set_topicname(rec.topic);
  return true;
}

bool Fill(TopicData& rec, tarnwick::TopicStatusDataResp& resp) {
  switch (rec.topic) {
    case tarnwick::position_status:
      // A score that is not a number is forwarded without it.
      if (auto* score = std::get_if<double>(&rec.data)) resp.set_score(*score);
      break;
    case tarnwick::fsm_status: {
      auto* fsm = std::get_if<task_center::FsmStatus>(&rec.data);
      if (fsm == nullptr) return false;
      *resp.mutable_fsmstatus() = std::move(*fsm);
      break;
    }
    case tarnwick::taskid_and_mapid: {
      auto* ids = std::get_if<task_center::TaskIdInfo>(&rec.data);
      if (ids == nullptr) return false;
      *resp.mutable_taskidinfo() = std::move(*ids);
      break;
    }
    case tarnwick::robot_info_level_zero: {
      auto* info = std::get_if<task_center::RobotInfoLevelZero>(&rec.data);
      if (info == nullptr) return false;
      *resp.mutable_robotinfolevelzero() = std::move(*info);
      break;
    }
    default:
      return false;
  }
  resp.set_topicname(rec.topic);
  return true;
}

// Waits for the client's first message (its content is not read), then sends one reply per
// queued record of a topic the stream carries until the call ends. Records are shared with
// every other open stream of the queue.
template <class Req, class Resp>
Error Drain(const Context& ctx, grpc::ServerReaderWriter<Resp, Req>* stream, TopicQueue& queue,
            const char* close_line) {
  Req first;
  if (!stream->Read(&first)) {
    Error err = ctx.Done() ? ctx.Err() : Error("EOF");
    log::Error(err.message());
    return err;
  }
  while (true) {
    std::optional<TopicData> rec = queue.Pop(ctx);
    if (!rec.has_value()) {
      log::Infof("%s", close_line);
      return Error();
    }
    Resp resp;
    if (!Fill(*rec, resp)) continue;
    if (!stream->Write(resp)) {
      Error err = ctx.Done() ? ctx.Err() : Error("topic stream: the reply could not be sent");
      log::Error(err.message());
      return err;
    }
  }
}

}  // namespace

Result<tarnwick::RequireTopicResp> RobotProxy::RequireTopic(const Context&, const tarnwick::RequireTopicReq& req) {
  MutexLock lock(&topics_mu_);
  std::optional<tarnwick::DataConf> conf;
  if (req.has_dataconf()) conf = req.dataconf();
  if (Error err = deps_.topics->RequireTopic(req.topicname(), std::move(conf)); !err.ok()) {
    log::Error(err.message());
    return err;
  }
  tarnwick::RequireTopicResp resp;
  resp.set_status(tarnwick::Running);
  return resp;
}

Result<tarnwick::ReleaseTopicResp> RobotProxy::ReleaseTopic(const Context&, const tarnwick::ReleaseTopicReq& req) {
  MutexLock lock(&topics_mu_);
  deps_.topics->ReleaseTopic(req.topicname());
  tarnwick::ReleaseTopicResp resp;
  resp.set_status(tarnwick::Done);
  return resp;
}

Error RobotProxy::TopicData(const Context& ctx,
                            grpc::ServerReaderWriter<tarnwick::TopicDataResp, tarnwick::TopicDataReq>* stream) {
  return Drain(ctx, stream, *deps_.msg_chan, "close topic data stream");
}

Error RobotProxy::TopicStatusData(
    const Context& ctx, grpc::ServerReaderWriter<tarnwick::TopicStatusDataResp, tarnwick::TopicStatusDataReq>* stream) {
  return Drain(ctx, stream, *deps_.status_chan, "close topic status data stream");
}

}  // namespace tarn::proxy
