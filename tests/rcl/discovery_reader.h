#pragma once

// A plain DDS reader of "ros_discovery_info", as ROS 2's tools read it: on a participant of its
// own, transient-local, so it gets what was announced before it joined.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rcl/cdr.h"
#include "rcl/internal/dds_util.h"
#include "rcl/internal/serdata.h"
#include "rcl/node.h"
#include "rmw_dds_common/msg/participant_entities_info.h"

namespace tarn::rcl::testutil {

using Gid = std::array<uint8_t, 16>;
// A gid as the message carries it: ROS 2 compares all 24 bytes.
using FullGid = std::array<uint8_t, 24>;

// What ROS 2 expects in the message for `gid`: the GUID, then zeros.
inline FullGid Padded(const Gid& gid) {
  FullGid full{};
  std::copy(gid.begin(), gid.end(), full.begin());
  return full;
}

inline Gid GidOf(dds_entity_t entity) {
  dds_guid_t guid;
  EXPECT_GE(dds_get_guid(entity, &guid), 0);
  Gid gid;
  std::memcpy(gid.data(), guid.v, gid.size());
  return gid;
}

struct AnnouncedNode {
  std::string node_namespace;
  std::string name;
  std::vector<Gid> readers;
  std::vector<Gid> writers;
};

class DiscoveryReader {
 public:
  // The newest announcement of each participant, by participant gid.
  using Announcements = std::map<Gid, std::vector<AnnouncedNode>>;

  DiscoveryReader() {
    auto ctx = RosContext::Create();
    EXPECT_TRUE(ctx.ok()) << ctx.error().message();
    context_ = *ctx;
    const ddsi_sertype* sertype = nullptr;
    auto topic = internal::CreateRawTopic(context_->participant(), "ros_discovery_info",
                                          "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_", &sertype);
    EXPECT_TRUE(topic.ok()) << topic.error().message();
    dds_qos_t* q = internal::ToDdsQos(QoS::KeepLast(100, Reliability::kReliable, Durability::kTransientLocal));
    reader_ = dds_create_reader(context_->participant(), *topic, q, nullptr);
    dds_delete_qos(q);
    EXPECT_GT(reader_, 0);
  }

  // Reads until `done` holds for what was announced, or a minute passes (only a fault takes that).
  Announcements WaitFor(const std::function<bool(const Announcements&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done(seen_) && std::chrono::steady_clock::now() < deadline) {
      TakeAll();
      if (!done(seen_)) dds_sleepfor(DDS_MSECS(5));
    }
    return seen_;
  }

  // The whole participant gid of every announcement read so far from `participant`, in order.
  std::vector<FullGid> ParticipantGids(const Gid& participant) const {
    auto it = participant_gids_.find(participant);
    return it == participant_gids_.end() ? std::vector<FullGid>() : it->second;
  }

 private:
  void TakeAll() {
    const auto* ts = ROSIDL_GET_MSG_TYPE_SUPPORT(rmw_dds_common, msg, ParticipantEntitiesInfo);
    while (true) {
      ddsi_serdata* d = nullptr;
      dds_sample_info_t si;
      if (dds_takecdr(reader_, &d, 1, &si, DDS_ANY_STATE) <= 0) return;
      if (si.valid_data) {
        rmw_dds_common__msg__ParticipantEntitiesInfo msg;
        rmw_dds_common__msg__ParticipantEntitiesInfo__init(&msg);
        Error err = DeserializeMessage(ts, SerdataPayload(d), &msg);
        EXPECT_TRUE(err.ok()) << err.message();
        FullGid full;
        std::memcpy(full.data(), msg.gid.data, full.size());
        Gid participant;
        std::copy_n(full.begin(), participant.size(), participant.begin());
        participant_gids_[participant].push_back(full);
        auto& nodes = seen_[participant];
        nodes.clear();
        for (size_t i = 0; i < msg.node_entities_info_seq.size; ++i) {
          const auto& n = msg.node_entities_info_seq.data[i];
          AnnouncedNode node{n.node_namespace.data, n.node_name.data, {}, {}};
          for (auto [in, out] : {std::pair{&n.reader_gid_seq, &node.readers}, {&n.writer_gid_seq, &node.writers}}) {
            for (size_t j = 0; j < in->size; ++j) {
              Gid gid;
              std::memcpy(gid.data(), in->data[j].data, gid.size());
              for (size_t k = gid.size(); k < sizeof(in->data[j].data); ++k) EXPECT_EQ(in->data[j].data[k], 0);
              out->push_back(gid);
            }
          }
          nodes.push_back(std::move(node));
        }
        rmw_dds_common__msg__ParticipantEntitiesInfo__fini(&msg);
      }
      ddsi_serdata_unref(d);
    }
  }

  std::shared_ptr<RosContext> context_;
  dds_entity_t reader_ = 0;
  Announcements seen_;
  std::map<Gid, std::vector<FullGid>> participant_gids_;
};

// The announced node named `name`, or null.
inline const AnnouncedNode* FindNode(const DiscoveryReader::Announcements& all, const std::string& name) {
  for (const auto& [participant, nodes] : all) {
    for (const auto& node : nodes) {
      if (node.name == name) return &node;
    }
  }
  return nullptr;
}

}  // namespace tarn::rcl::testutil
