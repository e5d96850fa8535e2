// Names the bridge makes of outside input: node names of the executable's name, and the map
// image file of a map id.

#include <gtest/gtest.h>

#include "ros/bridge.h"
#include "ros/center.h"

namespace tarn::ros {
namespace {

TEST(NodeBaseName, KeepsValidNamesAndMapsTheRest) {
  struct Case {
    const char* bin;
    const char* node;
  };
  for (const Case& c : {Case{"tarnwick", "tarnwick"}, Case{"node1", "node1"}, Case{"tarnwick-v2", "tarnwick_v2"},
                        Case{"tarnwick.bin", "tarnwick_bin"}, Case{"2go", "_2go"}, Case{"", "_"}}) {
    EXPECT_EQ(NodeBaseName(c.bin), c.node) << c.bin;
  }
}

TEST(MapImagePath, OneFolderPerMapId) {
  auto path = MapImagePath("42");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, "/opt/korvelin/data/resource/map/42/usemap.pgm");
  for (const char* id : {"", ".", "..", "a/b", "../x", "/etc"}) EXPECT_FALSE(MapImagePath(id).ok()) << id;
}

}  // namespace
}  // namespace tarn::ros
