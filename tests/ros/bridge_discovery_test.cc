#include <gtest/gtest.h>

#include "rcl/dds_test_env.h"
#include "rcl/discovery_reader.h"
#include "ros/bridge.h"

namespace tarn::ros {
namespace {

using rcl::testutil::DiscoveryReader;

// ROS 2's tools find the bridge's nodes, the service node with its clients' endpoints.
TEST(BridgeDiscoveryTest, NodesAreAnnouncedToRosTools) {
  rcl::testutil::UseTestDomain();
  auto bridge = Bridge::Create({});
  ASSERT_TRUE(bridge.ok()) << bridge.error().message();

  DiscoveryReader reader;
  const char* names[] = {"tarnwick", "tarnwick_sub", "tarnwick_map_sub"};
  auto all = reader.WaitFor([&](const DiscoveryReader::Announcements& a) {
    for (const char* name : names) {
      if (rcl::testutil::FindNode(a, name) == nullptr) return false;
    }
    return true;
  });
  for (const char* name : names) {
    const auto* node = rcl::testutil::FindNode(all, name);
    ASSERT_NE(node, nullptr) << name;
    EXPECT_EQ(node->node_namespace, "/");
  }
  const auto* service_node = rcl::testutil::FindNode(all, "tarnwick");
  EXPECT_FALSE(service_node->readers.empty());
  EXPECT_FALSE(service_node->writers.empty());

  // Each node's participant with its whole 24-byte gid: the GUID, then zeros.
  for (const auto* node :
       {&(*bridge)->service_node(), &(*bridge)->subscribe_node(), &(*bridge)->map_subscribe_node()}) {
    const auto gid = rcl::testutil::GidOf((*node)->context()->participant());
    const auto announced = reader.ParticipantGids(gid);
    ASSERT_FALSE(announced.empty());
    for (const auto& full : announced) EXPECT_EQ(full, rcl::testutil::Padded(gid));
  }
}

}  // namespace
}  // namespace tarn::ros
