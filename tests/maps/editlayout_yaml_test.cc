/*
 * Checks how edit layouts become YAML text, from single scalars up to the whole document. The
 * scalar tests run tables of values through FormatNumber and FormatText, compare the spelling or
 * the quoting, and load finite numbers and texts back with yaml-cpp to see that the value
 * survives. The document tests hand Layout records to EditLayoutYaml and compare its output byte
 * for byte, so key order, indentation and the form of unset fields are all fixed here.
 */
#include "maps/editlayout_yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>

namespace tarn::maps {
namespace {

TEST(YamlNumberTest, ShortestFormsReadBack) {
  struct Case {
    double v;
    const char* text;
  };
  // The table pins where the exponent form starts: 123456 stays plain but 1e6 does not, and 0.0001
  // stays plain but 0.00001 does not. Exponents have at least two digits.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {5, "5"},
      {150, "150"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {std::nan(""), ".nan"},
      {std::numeric_limits<double>::infinity(), ".inf"},
      {-std::numeric_limits<double>::infinity(), "-.inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatNumber(c.v), c.text) << c.v;
    // NaN is unequal even to itself, so it and the infinities are checked by their text alone.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(YAML::Load(FormatNumber(c.v)).as<double>(), c.v) << c.v;
    }
  }
  // Floats need their own shortest form: 0.3f widened to double is about 0.300000012, which would
  // print with those extra digits.
  EXPECT_EQ(FormatNumber(0.3f), "0.3");
  EXPECT_EQ(FormatNumber(2.5e6f), "2.5e+06");
}

TEST(YamlTextTest, QuotesWhatWouldReadAsSomethingElse) {
  struct Case {
    std::string text;
    bool quoted;
  };
  // Quotes are wanted where plain text would read as a boolean, null, number or YAML syntax, or
  // would lose its outer spaces. Double quotes inside a text do not call for quoting.
  const Case cases[] = {
      {"erase", false},
      {"narrow corridor", false},
      {"", true},
      {"yes", true},
      {"No", true},
      {"on", true},
      {"null", true},
      {"~", true},
      {"12", true},
      {"1e3", true},
      {".5", true},
      {"-x", true},
      {" pad", true},
      {"pad ", true},
      {"a: b", true},
      {"a #b", true},
      {"[x]", true},
      {"tab\there", true},
      {"say \"hi\"", false},
      {"0f3c2a1e-1111-4222-8333-444455556666", true},
  };
  for (const Case& c : cases) {
    const std::string out = FormatText(c.text);
    EXPECT_EQ(out.front() == '"', c.quoted) << c.text;
    // Loaded as the value of a key, since that is where the text stands in a document.
    EXPECT_EQ(YAML::Load("k: " + out)["k"].as<std::string>(), c.text) << out;
  }
}

TEST(EditLayoutYamlTest, WritesEntriesInOrder) {
  Layout wall;
  wall.id = "0f3c2a1e-1111-4222-8333-444455556666";
  wall.order = 2;
  wall.type = kNarrowCorridor;
  wall.desc_type = kVirtualWall;
  wall.start_point = Pose{1, 150, 0};
  wall.end_point = Pose{2.5, 1e6, -0.5};
  wall.name = "corridor";
  Layout stroke;
  stroke.id = "abcdef01-1111-4222-8333-444455556666";
  stroke.type = 9;
  stroke.desc_type = kCircle;
  stroke.points = std::vector<Pose>{{3, 4, 0}};
  stroke.radius = 0.3f;
  // The lift area shares the stroke's id and shape and differs only in type. It is left out of the
  // output, so three layouts give two entries.
  Layout lift = stroke;
  lift.type = kLiftArea;
  auto yaml = EditLayoutYaml({wall, lift, stroke});
  ASSERT_TRUE(yaml.ok());
  // Unset poses and uuid are written as null, unset lists as [], and the stroke's type 9 as an
  // empty string. The first id is quoted because it starts with a digit; the second starts with a
  // letter and stays plain.
  EXPECT_EQ(*yaml,
            "editlayout:\n"
            "  - id: \"0f3c2a1e-1111-4222-8333-444455556666\"\n"
            "    order: 2\n"
            "    type: narrow corridor\n"
            "    desctype: virtualWall\n"
            "    startpoint:\n"
            "      x: 1\n"
            "      y: 150\n"
            "      yaw: 0\n"
            "    endpoint:\n"
            "      x: 2.5\n"
            "      y: 1e+06\n"
            "      yaw: -0.5\n"
            "    rectangle: []\n"
            "    radius: 0\n"
            "    points: []\n"
            "    uuid: null\n"
            "    name: corridor\n"
            "  - id: abcdef01-1111-4222-8333-444455556666\n"
            "    order: 0\n"
            "    type: \"\"\n"
            "    desctype: circle\n"
            "    startpoint: null\n"
            "    endpoint: null\n"
            "    rectangle: []\n"
            "    radius: 0.3\n"
            "    points:\n"
            "      - x: 3\n"
            "        y: 4\n"
            "        yaw: 0\n"
            "    uuid: null\n"
            "    name: \"\"\n");
  YAML::Node root = YAML::Load(*yaml);
  EXPECT_EQ(root["editlayout"].size(), 2u);
  EXPECT_EQ(root["editlayout"][1]["points"][0]["y"].as<double>(), 4);
  EXPECT_TRUE(root["editlayout"][0]["uuid"].IsNull());
}

TEST(EditLayoutYamlTest, EmptyListAndMissingId) {
  EXPECT_EQ(*EditLayoutYaml({}), "editlayout: []\n");
  Layout no_id;
  // A layout can carry the error met while reading its id; writing the list then fails with that
  // error.
  no_id.id_error = Error("pbUuid is nil");
  EXPECT_EQ(EditLayoutYaml({no_id}).error().message(), "pbUuid is nil");
}

}  // namespace
}  // namespace tarn::maps
