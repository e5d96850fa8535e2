#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "korvelin_mapping_ros_msgs/srv/gen_narrow_corridor.h"
#include "rcl/dds_test_env.h"
#include "rcl/discovery_reader.h"
#include "rcl/rcl.h"
#include "std_msgs/msg/string.h"

namespace tarn::rcl {
namespace {

using testutil::DiscoveryReader;
using testutil::FullGid;
using testutil::Gid;

std::string Hex(const FullGid& gid) {
  std::string out;
  for (uint8_t b : gid) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  return out;
}

// The nodes of one participant as announced, by name: {namespace, readers, writers}.
struct Shape {
  std::string name;
  std::string node_namespace;
  size_t readers;
  size_t writers;
};

std::vector<Shape> ShapeOf(const std::vector<testutil::AnnouncedNode>& nodes) {
  std::vector<Shape> out;
  for (const auto& n : nodes) out.push_back({n.name, n.node_namespace, n.readers.size(), n.writers.size()});
  return out;
}

bool operator==(const Shape& a, const Shape& b) {
  return a.name == b.name && a.node_namespace == b.node_namespace && a.readers == b.readers && a.writers == b.writers;
}

std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << s.node_namespace << "/" << s.name << " r" << s.readers << " w" << s.writers;
}

// One participant with two nodes; the announcement follows their endpoints as they come and go.
TEST(DiscoveryInfoTest, ParticipantAnnouncesItsNodesAndTheirEndpoints) {
  testutil::UseTestDomain();
  auto ctx = RosContext::Create();
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  auto robot = Node::Create(*ctx, "robot");
  auto mapper = Node::Create(*ctx, "mapper", "tools");
  ASSERT_TRUE(robot.ok() && mapper.ok());
  const auto* string_ts = ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, String);
  auto pub = Publisher::Create(*robot, string_ts, "chatter");
  auto sub = Subscription::Create(*robot, string_ts, "chatter");
  auto client =
      Client::Create(*mapper, ROSIDL_GET_SRV_TYPE_SUPPORT(korvelin_mapping_ros_msgs, srv, GenNarrowCorridor), "gen");
  ASSERT_TRUE(pub.ok() && sub.ok() && client.ok());

  // Joins after everything exists: transient-local hands it the latest announcement.
  DiscoveryReader reader;
  const Gid participant = testutil::GidOf((*ctx)->participant());
  auto shape_is = [&](std::vector<Shape> want) {
    auto all = reader.WaitFor([&](const DiscoveryReader::Announcements& a) {
      return a.count(participant) > 0 && ShapeOf(a.at(participant)) == want;
    });
    ASSERT_TRUE(all.count(participant) > 0);
    EXPECT_EQ(ShapeOf(all.at(participant)), want);
  };
  shape_is({{"robot", "/", 1, 1}, {"mapper", "/tools", 1, 1}});

  // The gids are the endpoints' own GUIDs, distinct for each endpoint.
  auto all = reader.WaitFor([](const auto&) { return true; });
  const auto* announced = testutil::FindNode(all, "robot");
  ASSERT_NE(announced, nullptr);
  ASSERT_EQ(announced->writers.size(), 1u);
  EXPECT_NE(announced->writers[0], announced->readers[0]);
  EXPECT_NE(announced->writers[0], participant);
  EXPECT_EQ(std::memcmp(announced->writers[0].data(), participant.data(), 12), 0);  // same participant prefix

  (*pub)->Close();
  shape_is({{"robot", "/", 1, 0}, {"mapper", "/tools", 1, 1}});
  client->reset();
  mapper->reset();
  shape_is({{"robot", "/", 1, 0}});
}

// ROS 2's graph tells participants apart by all 24 bytes of the gid: every announcement, from
// whichever thread, carries the GUID followed by zeros, or tools see stale participants and
// nodes twice.
TEST(DiscoveryInfoTest, EveryAnnouncementCarriesTheWholeParticipantGid) {
  testutil::UseTestDomain();
  // Reads from the start: it gets the announcements as they change, not only the latest.
  DiscoveryReader reader;
  auto ctx = RosContext::Create();
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  const Gid participant = testutil::GidOf((*ctx)->participant());
  auto first = Node::Create(*ctx, "first");
  ASSERT_TRUE(first.ok());
  reader.WaitFor([&](const DiscoveryReader::Announcements& a) { return a.count(participant) > 0; });

  // Nodes and publishers made on threads of their own: each announcement is built on another stack.
  const auto* string_ts = ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, String);
  constexpr size_t kWorkers = 4;
  std::vector<std::shared_ptr<Node>> nodes(kWorkers);
  std::vector<std::unique_ptr<Publisher>> pubs(kWorkers);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kWorkers; ++i) {
    threads.emplace_back([&, i] {
      auto node = Node::Create(*ctx, "worker" + std::to_string(i));
      if (!node.ok()) return;
      nodes[i] = *node;
      auto pub = Publisher::Create(nodes[i], string_ts, "chatter");
      if (pub.ok()) pubs[i] = std::move(*pub);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < kWorkers; ++i) ASSERT_TRUE(nodes[i] && pubs[i]) << i;
  auto all = reader.WaitFor([&](const DiscoveryReader::Announcements& a) {
    if (a.count(participant) == 0 || a.at(participant).size() != kWorkers + 1) return false;
    for (const auto& node : a.at(participant)) {
      if (node.name != "first" && node.writers.size() != 1) return false;
    }
    return true;
  });
  ASSERT_EQ(all[participant].size(), kWorkers + 1);

  const auto gids = reader.ParticipantGids(participant);
  ASSERT_GE(gids.size(), 2u);
  for (size_t i = 0; i < gids.size(); ++i)
    EXPECT_EQ(Hex(gids[i]), Hex(testutil::Padded(participant))) << "sample " << i;
}

}  // namespace
}  // namespace tarn::rcl
