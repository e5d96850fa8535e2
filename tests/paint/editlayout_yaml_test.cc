/*
 * Checks the YAML written for edit layouts: the form of numbers, when a text is quoted, and whole
 * documents. Numbers and texts are compared with a fixed expectation and also read back, which
 * pins both style and value. Each text case becomes a file of its own, and one Python run at the
 * end reads them together and reports in hex.
 */
#include "paint/editlayout_yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "common/test_util.h"

namespace tarn::paint {
namespace {

// Nonzero values here are plain from 0.0001 to 123456 and get an exponent of at least two digits
// beyond that: 1234567 becomes 1.234567e+06, 0.00001 becomes 1e-05.
TEST(YamlNumberTest, ShortestFormsReadBack) {
  struct Case {
    double v;
    const char* text;
  };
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
    // NaN is unequal even to itself, so the non-finite values are checked by text alone. -0.0
    // equals 0, so its sign rests on the text check too.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(YAML::Load(FormatNumber(c.v)).as<double>(), c.v) << c.v;
    }
  }
  // A float has to be shortened as a float: widened to double first, 0.3f would need
  // 0.30000001192092896 to read back.
  EXPECT_EQ(FormatNumber(0.3f), "0.3");
  EXPECT_EQ(FormatNumber(2.5e6f), "2.5e+06");
}

// The unsigned char keeps a byte such as 0xff at two digits; a negative char would be widened to
// ffffffff and cut to fit b.
std::string Hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Each text, as an entry's id and name, is plain where YAML allows it and quoted where a plain
// scalar would read as something else (or not at all); the file reads back to the same texts
// with a YAML 1.1 reader, a YAML 1.2 reader (both independent of ours) and yaml-cpp.
TEST(YamlTextTest, TextsReadBackTheSameInEveryReader) {
  struct Case {
    std::string text;
    bool quoted;
  };
  // Several cases sit on either side of one rule: "a:b" is plain, but "a: b" would start a
  // mapping; "a#b" is plain, but "a #b" would start a comment. "1:20" is the base-60 number 80 in
  // YAML 1.1, while "12:30 meeting" is no number. "---" can stay plain because it follows "id: "
  // and does not start a line.
  const Case cases[] = {
      // Plain: ids, names that start with a digit, and texts that only look special.
      {"erase", false},
      {"narrow corridor", false},
      {"0e1b2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", false},
      {"0f3c2a1e-1111-4222-8333-444455556666", false},
      {"12345678-1234-4234-8234-123456789012", false},
      {"1e100000-0000-4000-8000-000000000000", false},
      {"0b101010-0000-4000-8000-000000000000", false},
      {"1号区域", false},
      {"3rd floor", false},
      {"1.5m", false},
      {"12:30 meeting", false},
      {"2024-01-05 cleaning", false},
      {"-x", false},
      {"?x", false},
      {":x", false},
      {"+", false},
      {"_1", false},
      {".hidden", false},
      {"~x", false},
      {"<<x", false},
      {"==", false},
      {"yess", false},
      {"nil", false},
      {"a:b", false},
      {"a#b", false},
      {"a,b [c] {d}", false},
      {"50%", false},
      {"A&B*C!|>", false},
      {"it's", false},
      {"say \"hi\"", false},
      {"a  b", false},
      {"back\\slash", false},
      {"---", false},
      {"ärger 🙂", false},
      {"x\u00a0", false},
      // Empty, booleans, null, merge and value keys.
      {"", true},
      {"yes", true},
      {"No", true},
      {"on", true},
      {"oFF", true},
      {"y", true},
      {"N", true},
      {"true", true},
      {"FALSE", true},
      {"null", true},
      {"Null", true},
      {"~", true},
      {"<<", true},
      {"=", true},
      // Numbers of YAML 1.1 or 1.2.
      {"12", true},
      {"-1", true},
      {"+7", true},
      {"007", true},
      {"09", true},
      {"0o17", true},
      {"0x1F", true},
      {"0b101", true},
      {"1_000", true},
      {"-_12", true},
      {"+_", true},
      {"1:20", true},
      {"190:20:30", true},
      {"1:20.5", true},
      {"1.5", true},
      {"1.", true},
      {".5", true},
      {".", true},
      {"._", true},
      {"1.2.3", true},
      {"...", true},  // a float by the YAML 1.1 pattern
      {"1e3", true},
      {"0e1", true},
      {"1E+3", true},
      {"6.8523015e+5", true},
      {".inf", true},
      {"-.Inf", true},
      {"+.INF", true},
      {".NaN", true},
      // Timestamps of YAML 1.1.
      {"2001-12-14", true},
      {"2001-12-14t21:59:43.10-05:00", true},
      {"2001-12-14 21:59:43.10 -5", true},
      {"2001-12-15 2:59:43.10", true},
      {"2001-12-14T21:59:43Z", true},
      // Indicators and what ends a plain scalar.
      {"-", true},
      {"- x", true},
      {"?", true},
      {": x", true},
      {",a", true},
      {"[x]", true},
      {"{x}", true},
      {"#x", true},
      {"&a", true},
      {"*a", true},
      {"!a", true},
      {"|a", true},
      {">a", true},
      {"'a'", true},
      {"\"a\"", true},
      {"%a", true},
      {"@a", true},
      {"`a", true},
      {" pad", true},
      {"pad ", true},
      {"a: b", true},
      {"a:", true},
      {"a #b", true},
      // Characters a plain scalar cannot hold.
      {"tab\there", true},
      {"a\nb", true},
      {"a\rb", true},
      {"x\x01", true},
      {"x\x7f", true},
      {"a\u0085b", true},
      {"a\u2028b", true},
      {"a\u2029b", true},
      {"a\u0080b", true},
      {"a\ufeffb", true},
      {"\u2028", true},
  };
  testutil::TempDir dir;
  // After the script comes its output file, then the case files in the order of cases, so that a
  // file's position gives the index read back below.
  std::vector<std::string> argv = {"/usr/bin/python3", testutil::kYamlReaderPath, dir / "read.txt"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << i << " [" << c.text << "]");
    const std::string out = FormatText(c.text);
    EXPECT_EQ(out.front() == '"', c.quoted) << out;
    Layout l;
    l.id = c.text;
    l.name = c.text;
    auto yaml = EditLayoutYaml({l});
    ASSERT_TRUE(yaml.ok());
    try {
      YAML::Node entry = YAML::Load(*yaml)["editlayout"][0];
      for (const char* key : {"id", "name"}) {
        // A plain ~ or null would load as a null node, not a scalar. yaml-cpp keeps a scalar's
        // text without settling its type, so a plain yes would pass here; noticing that it became
        // a boolean is left to the Python readers.
        ASSERT_TRUE(entry[key].IsScalar()) << key;
        EXPECT_EQ(entry[key].as<std::string>(), c.text) << key;
      }
    } catch (const YAML::Exception& e) {
      // Not fatal, so this case's file is still written and the later ones keep their numbers.
      ADD_FAILURE() << "yaml-cpp: " << e.what() << "\n" << *yaml;
    }
    const std::string file = dir / ("case" + std::to_string(i) + ".yaml");
    testutil::WriteFile(file, *yaml);
    argv.push_back(file);
  }

  ASSERT_EQ(testutil::Run(argv, dir / "reader.log"), 0) << testutil::ReadAll(dir / "reader.log");
  std::istringstream lines(testutil::ReadAll(dir / "read.txt"));
  std::string line;
  size_t seen = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    size_t index = 0;
    std::string reader;
    std::string status;
    // Reading status stops before the tab, so rest begins with it and the two joined give back the
    // end of the line. For "12" that is ok, 3132 and 3132 with tabs between; for an empty text it
    // is ok and two tabs.
    fields >> index >> reader >> status;
    ASSERT_LT(index, std::size(cases)) << line;
    const std::string& text = cases[index].text;
    SCOPED_TRACE(testing::Message() << index << " [" << text << "] " << reader);
    std::string rest;
    std::getline(fields, rest);
    EXPECT_EQ(status + rest, "ok\t" + Hex(text) + "\t" + Hex(text));
    ++seen;
  }
  // The loop checks only lines that are there, so a short or empty result would pass without this
  // count.
  EXPECT_EQ(seen, 2 * std::size(cases)) << "each file by each reader";
}

// Bytes that are not UTF-8 (which the cloud's records never carry) are quoted as they are, and
// yaml-cpp reads them back unchanged.
TEST(YamlTextTest, BytesThatAreNotUtf8ReadBackInYamlCpp) {
  // In turn: a byte UTF-8 does not have and a lead byte at the end, a lead byte before a quote
  // that must still be escaped, the first two of the three bytes of U+2028, and an encoded
  // surrogate.
  for (const std::string text : {"a\xff\xc3", "\xc3\"", "\xe2\x80", "\xed\xa0\x80"}) {
    const std::string out = FormatText(text);
    EXPECT_EQ(out.front(), '"') << out;
    EXPECT_EQ(YAML::Load("k: " + out)["k"].as<std::string>(), text) << out;
  }
}

// wall has order 2 and stroke order 0, yet wall is written first: entries follow the list and are
// not sorted by that field. An unset pose becomes null, an unset list [], and type 9 an empty
// string.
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
  // Differs from stroke only in its type. The expected text has a single entry with this id, the
  // one with the empty type, so the lift area is left out.
  Layout lift = stroke;
  lift.type = kLiftArea;
  auto yaml = EditLayoutYaml({wall, lift, stroke});
  ASSERT_TRUE(yaml.ok());
  EXPECT_EQ(*yaml,
            "editlayout:\n"
            "  - id: 0f3c2a1e-1111-4222-8333-444455556666\n"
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
  // Parsing shows what the text comparison does not: uuid is a real null and not the word "null".
  YAML::Node root = YAML::Load(*yaml);
  EXPECT_EQ(root["editlayout"].size(), 2u);
  EXPECT_EQ(root["editlayout"][1]["points"][0]["y"].as<double>(), 4);
  EXPECT_TRUE(root["editlayout"][0]["uuid"].IsNull());
}

TEST(EditLayoutYamlTest, EmptyListAndMissingId) {
  // A bare "editlayout:" would read back as null instead of an empty sequence.
  EXPECT_EQ(*EditLayoutYaml({}), "editlayout: []\n");
  Layout no_id;
  // An id error in a layout fails the whole call, and its message reaches the caller unchanged.
  no_id.id_error = Error("pbUuid is nil");
  EXPECT_EQ(EditLayoutYaml({no_id}).error().message(), "pbUuid is nil");
}

}  // namespace
}  // namespace tarn::paint
