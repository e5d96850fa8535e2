// The REST route table: the template compiler on its own, and the table compiled from the schema.
#include "registry/routes.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/set_up.h"
#include "google/api/annotations.pb.h"
#include "registry/cloud_schema.h"

namespace tarn::registry {
namespace {

namespace pb = google::protobuf;
using Kind = RoutePattern::Segment::Kind;

TEST(RoutePattern, CompilesWellFormedTemplates) {
  struct Case {
    const char* path;
    // The flattened template: the segments inside a variable's braces are listed in line with
    // those around it.
    std::vector<RoutePattern::Segment> segments;
    // A name with a half-open range of segment indexes. In the third case book.name is {1, 5},
    // which covers shelves, *, books and ** at 1 to 4; a bare {name} acts as a single wildcard,
    // {1, 2}.
    std::vector<RoutePattern::Variable> variables;
    const char* verb;
  };
  // The last case shows that a literal keeps its percent-encoding: b%2Fc stays one segment and is
  // not decoded into a slash.
  const Case cases[] = {
      {"/api/v1/gorm/alert/create",
       {{Kind::kLiteral, "api"},
        {Kind::kLiteral, "v1"},
        {Kind::kLiteral, "gorm"},
        {Kind::kLiteral, "alert"},
        {Kind::kLiteral, "create"}},
       {},
       ""},
      {"/v1/{name}", {{Kind::kLiteral, "v1"}, {Kind::kWildcard, ""}}, {{"name", 1, 2}}, ""},
      {"/v1/{book.name=shelves/*/books/**}:get",
       {{Kind::kLiteral, "v1"},
        {Kind::kLiteral, "shelves"},
        {Kind::kWildcard, ""},
        {Kind::kLiteral, "books"},
        {Kind::kDeepWildcard, ""}},
       {{"book.name", 1, 5}},
       "get"},
      {"/a/*/b%2Fc", {{Kind::kLiteral, "a"}, {Kind::kWildcard, ""}, {Kind::kLiteral, "b%2Fc"}}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<RoutePattern> pattern = CompileRoutePattern(c.path);
    // Has to stop the test, because the checks below read the pattern through the result.
    ASSERT_TRUE(pattern.ok()) << pattern.error().message();
    EXPECT_EQ(pattern->segments, c.segments);
    EXPECT_EQ(pattern->variables, c.variables);
    EXPECT_EQ(pattern->verb, c.verb);
    // Expected to be set for each case, including those without a verb.
    EXPECT_TRUE(pattern->assume_colon_verb);
  }
}

TEST(RoutePattern, RefusesMalformedTemplatesWithTheFault) {
  struct Case {
    const char* path;
    // The whole message is pinned, offset included. Offsets count characters from 0 and point at
    // the place where parsing stopped: in "/a//b" the missing segment would begin at 3, and in
    // "/{name" the input ends at 6. The misplaced "**" and the doubly bound variable are reported
    // without an offset.
    const char* error;
  };
  const Case cases[] = {
      {"", "path template \"\": must start with \"/\" at offset 0"},
      {"api/v1", "path template \"api/v1\": must start with \"/\" at offset 0"},
      {"/", "path template \"/\": empty segment at offset 1"},
      {"/a//b", "path template \"/a//b\": empty segment at offset 3"},
      {"/a/", "path template \"/a/\": empty segment at offset 3"},
      {"/a/:do", "path template \"/a/:do\": empty segment at offset 3"},
      {"/a:", "path template \"/a:\": empty verb at offset 3"},
      {"/a b", "path template \"/a b\": unexpected character ' ' at offset 2"},
      {"/a*", "path template \"/a*\": unexpected character '*' at offset 2"},
      {"/{name", "path template \"/{name\": unterminated variable at offset 6"},
      {"/{}", "path template \"/{}\": invalid field path at offset 2"},
      {"/{1x}", "path template \"/{1x}\": invalid field path at offset 2"},
      {"/{a.}", "path template \"/{a.}\": invalid field path at offset 4"},
      {"/{a={b}}", "path template \"/{a={b}}\": nested variable at offset 4"},
      {"/{a=b", "path template \"/{a=b\": unterminated variable at offset 5"},
      {"/**/a", "path template \"/**/a\": \"**\" must be the last segment"},
      {"/{a}/{a}", "path template \"/{a}/{a}\": variable \"a\" bound twice"},
      {"/a%2", "path template \"/a%2\": bad percent-encoding at offset 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<RoutePattern> pattern = CompileRoutePattern(c.path);
    ASSERT_FALSE(pattern.ok());
    EXPECT_EQ(pattern.error().message(), c.error);
  }
}

// A file of one service whose single method carries the given rule, built in a pool of its own.
TEST(RouteTable, RefusesARuleThatDoesNotCompile) {
  // The generated pool serves as underlay, so the imports of the test file resolve there while the
  // file itself stays out of the shared pool.
  pb::DescriptorPool pool(pb::DescriptorPool::generated_pool());
  pb::FileDescriptorProto proto;
  proto.set_name("test/bad_route.proto");
  proto.set_package("bad_route");
  proto.set_syntax("proto3");
  proto.add_dependency("google/protobuf/empty.proto");
  proto.add_dependency("google/api/annotations.proto");
  auto* service = proto.add_service();
  service->set_name("Bad");
  auto* m = service->add_method();
  m->set_name("Get");
  // The leading dot marks the name as fully qualified, so it isn't searched for relative to
  // bad_route.
  m->set_input_type(".google.protobuf.Empty");
  m->set_output_type(".google.protobuf.Empty");
  // To the descriptor pool the path is an ordinary string, so BuildFile accepts the file and the
  // refusal comes from RouteTable::Compile.
  m->mutable_options()->MutableExtension(google::api::http)->set_get("/api/{id");
  const pb::FileDescriptor* file = pool.BuildFile(proto);
  ASSERT_NE(file, nullptr);
  const pb::FileDescriptor* files[] = {file};
  Result<RouteTable> table = RouteTable::Compile(files);
  ASSERT_FALSE(table.ok());
  // The template's message is prefixed with the method's full name, which tells where in the
  // schema to look. Offset 8 is the end of "/api/{id".
  EXPECT_EQ(table.error().message(),
            "route of bad_route.Bad.Get: path template \"/api/{id\": unterminated variable at offset 8");
}

class SchemaRoutes : public ::testing::Test {
 protected:
  // The schema is set up once for the suite and shared by its tests, which just read it.
  static void SetUpTestSuite() {
    // A failed assertion leaves the lambda but doesn't stop the suite, so SetUp asks set_up_ for
    // the outcome before each test. That also keeps Table() from following a null schema_.
    set_up_.Run([] {
      auto schema = CloudSchema::SetUp();
      ASSERT_TRUE(schema.ok()) << schema.error().message();
      // The fixture takes over ownership here, and TearDownTestSuite deletes the schema. If the
      // set-up failed, schema_ is still null and the delete does nothing.
      schema_ = std::move(*schema).release();
    });
  }
  static void TearDownTestSuite() { delete schema_; }
  void SetUp() override { ASSERT_TRUE(set_up_.Passed()); }

  static const RouteTable& Table() { return schema_->routes(); }
  // Compares plain strings and returns the first match, or null. The pointer leads into the table
  // and is valid as long as schema_ is.
  static const Route* Find(const std::string& path) {
    for (const Route& r : Table().routes()) {
      if (r.path == path) return &r;
    }
    return nullptr;
  }
  static bool Filtered(const std::string& method) {
    for (const auto& f : Table().filters()) {
      if (f.method == method) return true;
    }
    return false;
  }

  static CloudSchema* schema_;
  static inline testutil::SuiteSetUp set_up_;
};
CloudSchema* SchemaRoutes::schema_ = nullptr;

TEST_F(SchemaRoutes, TotalsAndShapeOfEveryPattern) {
  std::map<std::string, int> by_method;
  std::set<std::string> paths;
  for (const Route& r : Table().routes()) {
    SCOPED_TRACE(r.path);
    ++by_method[r.http_method];
    paths.insert(r.path);
    EXPECT_TRUE(r.pattern.variables.empty());
    EXPECT_EQ(r.pattern.verb, "");
    EXPECT_TRUE(r.pattern.assume_colon_verb);
    for (const auto& s : r.pattern.segments) EXPECT_EQ(s.kind, Kind::kLiteral);
  }
  EXPECT_EQ(Table().routes().size(), 235u);
  // As many distinct paths as routes means no path is served under two HTTP methods, so Find has
  // one possible answer.
  EXPECT_EQ(paths.size(), 235u);
  EXPECT_EQ(by_method, (std::map<std::string, int>{{"GET", 60}, {"POST", 175}}));
  // The 60 GET routes, less the three unfiltered ones in the next test, plus its one filtered
  // POST, give 58.
  EXPECT_EQ(Table().filters().size(), 58u);
  for (const auto& f : Table().filters()) EXPECT_TRUE(f.excluded_paths.empty()) << f.method;

  // File order, and within a file the filters before the routes.
  ASSERT_FALSE(Table().routes().empty());
  EXPECT_EQ(Table().routes().front().path, "/api/v1/gorm/alert/create");
  EXPECT_EQ(Table().routes().back().path, "/api/v1/server/robot/waste_list");
  EXPECT_EQ(Table().filters().front().method, "manage_task_map.OperateAlertServer.ReadAlert");
  EXPECT_EQ(Table().filters().back().method, "robot_api_server.RobotApiServer.GetTrashList");
}

TEST_F(SchemaRoutes, NamedRoutesAndExceptions) {
  const Route* create = Find("/api/v1/gorm/alert/create");
  ASSERT_NE(create, nullptr);
  std::vector<std::string> literals;
  for (const auto& s : create->pattern.segments) literals.push_back(s.literal);
  EXPECT_EQ(literals, (std::vector<std::string>{"api", "v1", "gorm", "alert", "create"}));
  EXPECT_EQ(create->http_method, "POST");
  EXPECT_EQ(create->body, "*");
  EXPECT_FALSE(Filtered(create->method));

  struct Case {
    const char* path;
    const char* http_method;
    const char* body;
    bool filter;
  };
  // The filter column follows the body: a "*" body leaves nothing for the query string, so there
  // is no filter. With an empty body there is one, even for the POST to robot/do, except in the
  // three rows that state a reason.
  const Case cases[] = {
      {"/api/v1/gorm/alert/read", "GET", "", true},
      {"/api/v1/gorm/iot_device/read", "GET", "", true},
      {"/api/v1/gorm/session_info/read", "GET", "", true},
      {"/api/v1/gorm/dirty_detect_data/list", "POST", "*", false},
      {"/api/v1/gorm/config/get_configs_by_robot_id", "GET", "", true},
      {"/api/v1/gorm/config/check_groups_conflict", "GET", "", true},
      {"/api/v1/gorm/seg_poi/read", "GET", "", true},
      {"/api/v1/gorm/updown_sync_task/create", "POST", "*", false},
      {"/api/v1/server/robot/list", "GET", "", false},         // request without fields
      {"/api/v1/server/robot/default", "GET", "", false},      // request without fields
      {"/api/v1/server/robot/robot_topic", "GET", "", false},  // streams
      {"/api/v1/server/robot/do", "POST", "", true},
      {"/api/v1/server/robot/info", "GET", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Route* r = Find(c.path);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->http_method, c.http_method);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(Filtered(r->method), c.filter);
  }

  EXPECT_EQ(Find("/api/v1/gorm/sub_task_trace/update"), nullptr);
  // Matches the row in the record tests that switches List off for this record.
  EXPECT_EQ(Find("/api/v1/gorm/compartment_data_controller/list"), nullptr);
  int config = 0;
  for (const Route& r : Table().routes()) {
    // The closing slash keeps config_group paths out of the count, which leaves the two query
    // routes.
    if (r.path.starts_with("/api/v1/gorm/config/")) ++config;
  }
  EXPECT_EQ(config, 2);
}

}  // namespace
}  // namespace tarn::registry
