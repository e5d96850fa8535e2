#pragma once

// The nodes of one participant and their readers and writers, announced on
// "ros_discovery_info" (type rmw_dds_common/msg/ParticipantEntitiesInfo, transient-local) so
// that ROS 2's own tools (`ros2 node list`, `ros2 node info`) see them. Every change writes
// the whole list again; the newest sample replaces the older ones.

#include <dds/dds.h>
#include <dds/ddsi/ddsi_sertype.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "support/error.h"
#include "support/mutex.h"

namespace tarn::rcl::internal {

class DiscoveryInfo {
 public:
  // Announces on `participant`, which outlives this object.
  static Result<std::unique_ptr<DiscoveryInfo>> Create(dds_entity_t participant);
  ~DiscoveryInfo();
  DiscoveryInfo(const DiscoveryInfo&) = delete;
  DiscoveryInfo& operator=(const DiscoveryInfo&) = delete;

  // Adds a node and announces it; its id (never 0) names it in the calls below.
  Result<uint64_t> AddNode(const std::string& node_namespace, const std::string& name);
  void RemoveNode(uint64_t node_id);
  // Adds a reader or writer of the node and announces it.
  Error AddEndpoint(uint64_t node_id, dds_entity_t endpoint, bool is_reader);
  // Forgets `endpoint` (before it is deleted) and announces the change.
  void RemoveEndpoint(dds_entity_t endpoint);

 private:
  using Gid = std::array<uint8_t, 16>;
  struct NodeEntry {
    std::string node_namespace;
    std::string name;
    std::map<dds_entity_t, Gid> readers;
    std::map<dds_entity_t, Gid> writers;
  };

  DiscoveryInfo() = default;
  Error PublishLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  dds_entity_t topic_ = 0;
  dds_entity_t writer_ = 0;
  const ddsi_sertype* sertype_ = nullptr;  // the topic's
  Gid participant_gid_{};

  Mutex mu_;
  uint64_t next_node_id_ ABSL_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, NodeEntry> nodes_ ABSL_GUARDED_BY(mu_);  // by id: in creation order
};

}  // namespace tarn::rcl::internal
