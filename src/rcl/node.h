#pragma once

// ROS contexts and nodes on Cyclone DDS.
//
//   auto ctx = RosContext::Create({.arguments = {"--ros-args", "--log-level", "INFO"}});
//   auto node = Node::Create(*ctx, "tarnwick", "/");
//
// A RosContext is one DDS participant in the ROS domain; everything made on its nodes lives
// in that participant. Nodes, publishers, subscriptions, clients and services keep their
// context alive, so it closes when the last of them is gone.
//
// The DDS configuration is Cyclone's own: the CYCLONEDDS_URI environment variable when the
// first participant of a domain is made (see loopback.h for tests and local runs).

#include <dds/dds.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rcl/arguments.h"
#include "support/error.h"

namespace tarn::rcl {

namespace internal {
class DiscoveryInfo;
}

enum class ClockType { kRosTime, kSystemTime, kSteadyTime };

struct ContextOptions {
  // Command-line form, parsed with ParseArguments; a parse failure fails Create.
  std::vector<std::string> arguments;
  // The ROS domain; DomainIdFromEnvironment() when absent.
  std::optional<uint32_t> domain_id;
  ClockType clock_type = ClockType::kRosTime;
};

class RosContext {
 public:
  static Result<std::shared_ptr<RosContext>> Create(const ContextOptions& options = {});
  ~RosContext();
  RosContext(const RosContext&) = delete;
  RosContext& operator=(const RosContext&) = delete;

  uint32_t domain_id() const { return domain_id_; }
  const Arguments& arguments() const { return arguments_; }
  ClockType clock_type() const { return clock_type_; }
  dds_entity_t participant() const { return participant_; }
  // The announcement of this participant's nodes (internal/discovery_info.h).
  internal::DiscoveryInfo& discovery_info() const { return *discovery_info_; }

 private:
  RosContext() = default;
  std::unique_ptr<internal::DiscoveryInfo> discovery_info_;
  uint32_t domain_id_ = 0;
  Arguments arguments_;
  ClockType clock_type_ = ClockType::kRosTime;
  dds_entity_t participant_ = 0;
};

class Node {
 public:
  // A node named `name` in namespace `ns` ("/" or "/a/b"; a relative "a" is taken as "/a"),
  // after the context's "__node"/"__ns" remaps. Invalid names are errors.
  static Result<std::shared_ptr<Node>> Create(std::shared_ptr<RosContext> context, std::string_view name,
                                              std::string_view ns = "/");
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& name() const { return name_; }
  const std::string& node_namespace() const { return namespace_; }
  std::string fully_qualified_name() const;
  const std::shared_ptr<RosContext>& context() const { return context_; }

  // The fully qualified topic or service name that `name` stands for on this node:
  // expanded ("scan" → "/ns/scan", "~/x" → "/ns/node/x") and remapped by the context's rules.
  Result<std::string> ResolveName(std::string_view name) const;

  // Announces a DDS reader or writer made for this node to ROS 2's tools; withdraw it
  // before deleting it.
  Error AnnounceEndpoint(dds_entity_t endpoint, bool is_reader) const;
  void WithdrawEndpoint(dds_entity_t endpoint) const;

 private:
  Node() = default;
  uint64_t discovery_id_ = 0;  // 0 until announced
  std::shared_ptr<RosContext> context_;
  std::string name_;
  std::string namespace_;
};

}  // namespace tarn::rcl
