#pragma once

// ROS names: validation, expansion and their DDS topic names.
//
//   ValidateNodeName("node1")                         ok
//   ValidateNamespace("/robot")                       ok
//   ExpandTopicName("scan", "node1", "/robot")        "/robot/scan"
//   ExpandTopicName("~/state", "node1", "/robot")     "/robot/node1/state"
//   DdsTopicName("/scan_pose")                        "rt/scan_pose"
//   DdsRequestTopicName("/do_task")                   "rq/do_taskRequest"
//   DdsReplyTopicName("/do_task")                     "rr/do_taskReply"
//   ParseDomainId("007")                              7

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace tarn::rcl {

// A node name: letters, digits and underscores, not starting with a digit, not empty.
Error ValidateNodeName(std::string_view name);
// An absolute namespace: "/" or "/tok/tok", tokens as node names, no trailing "/".
Error ValidateNamespace(std::string_view ns);
// An absolute, expanded topic or service name, like a namespace but not "/".
Error ValidateFullyQualifiedName(std::string_view name);

// Expands a topic or service name on a node: absolute names stay, "~" stands for the node's
// fully qualified name, relative names go under the namespace. The result is validated.
Result<std::string> ExpandTopicName(std::string_view name, std::string_view node_name, std::string_view ns);

// The fully qualified name of a node: namespace + "/" + name ("/" + name in the root).
std::string NodeFullyQualifiedName(std::string_view node_name, std::string_view ns);

std::string DdsTopicName(std::string_view fully_qualified);
std::string DdsRequestTopicName(std::string_view fully_qualified_service);
std::string DdsReplyTopicName(std::string_view fully_qualified_service);

// ROS_DOMAIN_ID as the robot reads it: an unsigned decimal number of at most 8 bits. Unset,
// empty, or anything but plain decimal digits (a sign, a blank, a letter) gives 0; a number
// above 255 gives 255.
uint32_t ParseDomainId(std::string_view text);
// ParseDomainId of the environment variable ROS_DOMAIN_ID (0 when unset).
uint32_t DomainIdFromEnvironment();

}  // namespace tarn::rcl
