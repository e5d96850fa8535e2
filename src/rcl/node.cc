/*
 * Creates the DDS participant behind a context and keeps the announced node list in step with the
 * nodes' lifetimes. A context parses its arguments first, then makes the participant and the
 * announcer that lives on it. A node settles its final name before registering, and the id it
 * receives ties later endpoint announcements and its removal to that entry.
 */
#include "rcl/node.h"

#include "rcl/internal/dds_util.h"
#include "rcl/internal/discovery_info.h"
#include "rcl/names.h"
#include "support/format.h"

namespace tarn::rcl {

Result<std::shared_ptr<RosContext>> RosContext::Create(const ContextOptions& options) {
  auto args = ParseArguments(options.arguments);
  if (!args.ok()) return args.error();
  std::shared_ptr<RosContext> ctx(new RosContext());
  ctx->arguments_ = std::move(*args);
  ctx->domain_id_ = options.domain_id.value_or(DomainIdFromEnvironment());
  ctx->clock_type_ = options.clock_type;

  dds_qos_t* qos = dds_create_qos();
  // What ROS 2 nodes on Cyclone DDS announce in their participants' user data.
  static constexpr char kUserData[] = "enclave=/;";
  // The terminating NUL is left out, so 10 bytes are announced.
  dds_qset_userdata(qos, kUserData, sizeof(kUserData) - 1);
  const dds_entity_t p = dds_create_participant(ctx->domain_id_, qos, nullptr);
  dds_delete_qos(qos);
  if (p < 0) return internal::DdsError(Sprintf("create DDS participant in domain %d", ctx->domain_id_), p);
  // Stored before the announcer is created, so that if this fails, the context's destructor still
  // deletes the participant.
  ctx->participant_ = p;
  auto info = internal::DiscoveryInfo::Create(p);
  if (!info.ok()) return info.error();
  ctx->discovery_info_ = std::move(*info);
  return ctx;
}

RosContext::~RosContext() {
  // The announcer must go before the participant it uses. Left to member destruction, it would go
  // only after this body had deleted the participant.
  discovery_info_.reset();
  internal::DeleteEntity(&participant_);
}

Result<std::shared_ptr<Node>> Node::Create(std::shared_ptr<RosContext> context, std::string_view name,
                                           std::string_view ns) {
  if (!context) return Error("create node: no context");
  std::string ns_abs(ns);
  // "robot" becomes "/robot", and an empty namespace becomes "/".
  if (ns_abs.empty() || ns_abs.front() != '/') ns_abs = "/" + ns_abs;
  std::string final_name = context->arguments().RemapNodeName(name);
  // Looks up the rule by the requested name, not by the remapped one.
  std::string final_ns = context->arguments().RemapNamespace(name, ns_abs);
  // Validation follows remapping because a rule can itself supply an invalid name.
  if (auto err = ValidateNodeName(final_name); !err.ok()) return err;
  if (auto err = ValidateNamespace(final_ns); !err.ok()) return err;
  std::shared_ptr<Node> node(new Node());
  node->context_ = std::move(context);
  node->name_ = std::move(final_name);
  node->namespace_ = std::move(final_ns);
  auto id = node->context_->discovery_info().AddNode(node->namespace_, node->name_);
  // On failure `discovery_id_` stays 0, so the destructor doesn't try to remove a node that was
  // never added.
  if (!id.ok()) return id.error().Wrap(Sprintf("create node %q", node->name_));
  node->discovery_id_ = *id;
  return node;
}

Node::~Node() {
  if (discovery_id_ != 0) context_->discovery_info().RemoveNode(discovery_id_);
}

Error Node::AnnounceEndpoint(dds_entity_t endpoint, bool is_reader) const {
  return context_->discovery_info().AddEndpoint(discovery_id_, endpoint, is_reader);
}

void Node::WithdrawEndpoint(dds_entity_t endpoint) const { context_->discovery_info().RemoveEndpoint(endpoint); }

std::string Node::fully_qualified_name() const { return NodeFullyQualifiedName(name_, namespace_); }

Result<std::string> Node::ResolveName(std::string_view name) const {
  // Expansion uses the node's final name and namespace, and the remap rules then receive the
  // absolute name.
  auto expanded = ExpandTopicName(name, name_, namespace_);
  if (!expanded.ok()) return expanded.error();
  return context_->arguments().RemapTopic(*expanded, name_, namespace_);
}

}  // namespace tarn::rcl
