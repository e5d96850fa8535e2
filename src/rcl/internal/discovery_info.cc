/*
 * Announces this participant's nodes, with the GIDs of their readers and writers, on the topic
 * from which ROS 2 builds its node graph. The nodes_ map, guarded by mu_, is the full picture; a
 * successful change to it ends in PublishLocked, which sends the whole map and not a difference. A
 * node must be added before its endpoints, as AddEndpoint looks up the id that AddNode returned.
 */
#include "rcl/internal/discovery_info.h"

#include <rosidl_runtime_c/string_functions.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "rcl/cdr.h"
#include "rcl/internal/dds_util.h"
#include "rcl/internal/serdata.h"
#include "rmw_dds_common/msg/gid.h"
#include "rmw_dds_common/msg/node_entities_info.h"
#include "rmw_dds_common/msg/participant_entities_info.h"
#include "support/format.h"

namespace tarn::rcl::internal {
namespace {

// Used as it stands, without the "rt/" prefix that ordinary ROS 2 topics carry in DDS.
constexpr char kTopic[] = "ros_discovery_info";

Result<std::array<uint8_t, 16>> GidOf(dds_entity_t entity) {
  dds_guid_t guid;
  if (dds_return_t rc = dds_get_guid(entity, &guid); rc < 0) return DdsError("get entity GUID", rc);
  std::array<uint8_t, 16> gid;
  std::memcpy(gid.data(), guid.v, gid.size());
  return gid;
}

// The message's 24-byte gid: the GUID padded with zeros. ROS 2 compares all 24 bytes, and the
// message's init leaves them as they were.
void SetGid(const std::array<uint8_t, 16>& gid, rmw_dds_common__msg__Gid* out) {
  std::fill(std::copy(gid.begin(), gid.end(), out->data), std::end(out->data), uint8_t{0});
}

// Entries follow the map's order of entity handles. On false the caller still finalises the whole
// message, which frees what was allocated.
bool FillGids(const std::map<dds_entity_t, std::array<uint8_t, 16>>& gids, rmw_dds_common__msg__Gid__Sequence* seq) {
  if (!rmw_dds_common__msg__Gid__Sequence__init(seq, gids.size())) return false;
  size_t i = 0;
  for (const auto& [entity, gid] : gids) SetGid(gid, &seq->data[i++]);
  return true;
}

}  // namespace

// Sets up the topic and writer but sends nothing; the first message goes out with the first
// AddNode.
Result<std::unique_ptr<DiscoveryInfo>> DiscoveryInfo::Create(dds_entity_t participant) {
  std::unique_ptr<DiscoveryInfo> info(new DiscoveryInfo());
  auto gid = GidOf(participant);
  if (!gid.ok()) return gid.error().Wrap("announce nodes");
  info->participant_gid_ = *gid;
  const auto* ts = ROSIDL_GET_MSG_TYPE_SUPPORT(rmw_dds_common, msg, ParticipantEntitiesInfo);
  auto members = MessageMembersOf(ts);
  if (!members.ok()) return members.error().Wrap("announce nodes");
  auto topic = CreateRawTopic(participant, kTopic, DdsTypeName(*members), &info->sertype_);
  if (!topic.ok()) return topic.error();
  // Stored before the writer is tried, so that an early return leaves the topic to the destructor.
  info->topic_ = *topic;
  // Each message is a complete snapshot, so a depth of 1 is enough, and transient-local durability
  // delivers the latest one to participants that join later.
  dds_qos_t* q = ToDdsQos(QoS::KeepLast(1, Reliability::kReliable, Durability::kTransientLocal));
  const dds_entity_t w = dds_create_writer(participant, info->topic_, q, nullptr);
  dds_delete_qos(q);
  if (w < 0) return DdsError(Sprintf("create writer for %q", kTopic), w);
  info->writer_ = w;
  return info;
}

// The writer goes first because it uses the topic.
DiscoveryInfo::~DiscoveryInfo() {
  DeleteEntity(&writer_);
  DeleteEntity(&topic_);
}

// The node is inserted before publishing because PublishLocked reads nodes_; a failed write takes
// it out again. Ids are not reused, not even after a failure.
Result<uint64_t> DiscoveryInfo::AddNode(const std::string& node_namespace, const std::string& name) {
  MutexLock lock(&mu_);
  const uint64_t id = next_node_id_++;
  nodes_[id] = NodeEntry{node_namespace, name, {}, {}};
  if (Error err = PublishLocked(); !err.ok()) {
    nodes_.erase(id);
    return err;
  }
  return id;
}

// The node's endpoints vanish with its entry. An unknown id changes nothing and sends nothing.
void DiscoveryInfo::RemoveNode(uint64_t node_id) {
  MutexLock lock(&mu_);
  if (nodes_.erase(node_id) > 0) (void)PublishLocked();  // nothing to do about a failure here
}

Error DiscoveryInfo::AddEndpoint(uint64_t node_id, dds_entity_t endpoint, bool is_reader) {
  // Queried before locking, as it touches no shared state.
  auto gid = GidOf(endpoint);
  if (!gid.ok()) return gid.error().Wrap("announce endpoint");
  MutexLock lock(&mu_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return Error("announce endpoint: unknown node");
  auto& endpoints = is_reader ? it->second.readers : it->second.writers;
  endpoints[endpoint] = *gid;
  if (Error err = PublishLocked(); !err.ok()) {
    endpoints.erase(endpoint);
    return err;
  }
  return Error();
}

// The caller names no node, so all are searched. The handle serves only as a map key, and DDS is
// not asked about it.
void DiscoveryInfo::RemoveEndpoint(dds_entity_t endpoint) {
  MutexLock lock(&mu_);
  size_t removed = 0;
  for (auto& [id, node] : nodes_) removed += node.readers.erase(endpoint) + node.writers.erase(endpoint);
  if (removed > 0) (void)PublishLocked();  // nothing to do about a failure here
}

// The caller holds mu_, also across the write: snapshots then leave in the order of the changes,
// and the one kept for late joiners is the newest.
Error DiscoveryInfo::PublishLocked() {
  rmw_dds_common__msg__ParticipantEntitiesInfo msg;
  if (!rmw_dds_common__msg__ParticipantEntitiesInfo__init(&msg)) return Error("announce nodes: out of memory");
  // From here a failed allocation is only noted in `filled`, so that control still reaches the
  // single fini below.
  bool filled = rmw_dds_common__msg__NodeEntitiesInfo__Sequence__init(&msg.node_entities_info_seq, nodes_.size());
  SetGid(participant_gid_, &msg.gid);
  size_t i = 0;
  for (const auto& [id, node] : nodes_) {
    if (!filled) break;
    auto& out = msg.node_entities_info_seq.data[i++];
    filled = rosidl_runtime_c__String__assign(&out.node_namespace, node.node_namespace.c_str()) &&
             rosidl_runtime_c__String__assign(&out.node_name, node.name.c_str()) &&
             FillGids(node.readers, &out.reader_gid_seq) && FillGids(node.writers, &out.writer_gid_seq);
  }
  // Starts out as the error and is replaced once the message is complete, so one check below
  // covers both filling and serialising.
  Result<std::vector<uint8_t>> cdr = Error("announce nodes: out of memory");
  if (filled) cdr = SerializeMessage(ROSIDL_GET_MSG_TYPE_SUPPORT(rmw_dds_common, msg, ParticipantEntitiesInfo), &msg);
  // Comes before the check so the message is freed on either outcome; `cdr` holds its own bytes.
  rmw_dds_common__msg__ParticipantEntitiesInfo__fini(&msg);
  if (!cdr.ok()) return cdr.error();
  ddsi_serdata* d = NewRawSerdata(sertype_, cdr->size());
  if (d == nullptr) return Error("announce nodes: out of memory");
  // The bytes already begin with the encapsulation header, so they are copied unchanged into a
  // buffer of exactly that size.
  std::copy(cdr->begin(), cdr->end(), SerdataBytes(d));
  // dds_writecdr consumes the serdata's reference.
  if (dds_return_t rc = dds_writecdr(writer_, d); rc < 0) return DdsError(Sprintf("write %q", kTopic), rc);
  return Error();
}

}  // namespace tarn::rcl::internal
