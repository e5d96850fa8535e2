// Names the bridge makes of outside input: node names of the executable's name, and the map
// image file of a map id.

#include <gtest/gtest.h>

#include <string>

#include "ros/bridge.h"
#include "ros/center.h"

namespace tarn::ros {
namespace {

// Characters a node name cannot hold, here '-' and '.', become underscores one for one. A leading
// digit is kept behind an added underscore: "2go" gives "_2go".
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

// The id must be exactly one path element. Dots are refused only when "." or ".." is the whole id,
// so "v1..2" and "..." pass, while any slash is refused, even a trailing one.
TEST(MapImagePath, OneFolderPerMapId) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The explicit length keeps the embedded NUL in the id; built from a plain literal it would be
  // just "a", which is valid.
  const Case cases[] = {
      {"42", true},    {"v1..2", true},
      {"x..", true},   {"..x", true},
      {"...", true},   {".hidden", true},
      {"", false},     {".", false},
      {"..", false},   {"a/b", false},
      {"../x", false}, {"/etc", false},
      {"x/", false},   {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    auto path = MapImagePath(c.id);
    EXPECT_EQ(path.ok(), c.ok) << c.id;
    if (path.ok()) {
      EXPECT_EQ(*path, "/opt/korvelin/data/resource/map/" + c.id + "/usemap.pgm");
    } else {
      EXPECT_NE(path.error().message().find("invalid path element"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tarn::ros
