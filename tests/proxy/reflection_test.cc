// Server reflection v1 queried by a real gRPC client over loopback.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/tarnwick_base.h"
#include "proxy/loopback.h"
#include "proxy/reflection_v1.h"
#include "registry/schema.h"

namespace tarn::registry {
namespace {

using proxy::ReflectionV1Service;

namespace pb = google::protobuf;
using grpc::reflection::v1::ServerReflection;
using grpc::reflection::v1::ServerReflectionRequest;
using grpc::reflection::v1::ServerReflectionResponse;

// Each test gets its own loopback server and one bidirectional reflection stream that stays open
// until the fixture is destroyed. The service remembers which files a stream has received, so the
// order of asks within a test affects later answers, while the next test starts fresh. Member
// order matters: the server is given the addresses of both services, and the stream depends on the
// stub and context, so each is declared after what it uses and destroyed before it.
class ReflectionTest : public ::testing::Test {
 protected:
  // Only the robot service is named to the reflection service; the listing test expects reflection
  // to appear beside it.
  ReflectionTest()
      : reflection_({tarnwick::RobotProxy::service_full_name()}),
        server_({&proxy_, &reflection_}),
        stub_(ServerReflection::NewStub(server_.channel())) {
    // The context must be configured before the call starts, because gRPC reads its settings at
    // that point.
    tarn::testutil::SetTestDeadline(ctx_);
    stream_ = stub_->ServerReflectionInfo(&ctx_);
  }
  ~ReflectionTest() override {
    // Half-closing tells the server that no more requests will come, so its handler can return and
    // Finish can deliver the status. Every test therefore also checks that its stream ended with
    // OK, including the one that provokes errors.
    stream_->WritesDone();
    EXPECT_TRUE(stream_->Finish().ok());
  }

  // Writes one request and reads one response in lock step, so no answer is left unread for the
  // next ask. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value; after a failed read the caller gets whatever the response holds, normally an empty
  // message. The echoed request is compared as serialized bytes since protobuf messages have no
  // equality operator.
  ServerReflectionResponse Ask(const ServerReflectionRequest& request) {
    ServerReflectionResponse response;
    EXPECT_TRUE(stream_->Write(request));
    EXPECT_TRUE(stream_->Read(&response));
    EXPECT_EQ(response.original_request().SerializeAsString(), request.SerializeAsString());
    return response;
  }
  ServerReflectionResponse AskFile(const std::string& name) {
    ServerReflectionRequest request;
    request.set_file_by_filename(name);
    return Ask(request);
  }
  ServerReflectionResponse AskSymbol(const std::string& symbol) {
    ServerReflectionRequest request;
    request.set_file_containing_symbol(symbol);
    return Ask(request);
  }

  // Keeps the order of the response, which lets callers check that the asked file comes first. An
  // error response yields an empty vector, because the accessor then returns a default instance;
  // hence the emptiness checks before front().
  static std::vector<std::string> FileNames(const ServerReflectionResponse& response) {
    std::vector<std::string> names;
    for (const auto& bytes : response.file_descriptor_response().file_descriptor_proto()) {
      pb::FileDescriptorProto proto;
      EXPECT_TRUE(proto.ParseFromString(bytes));
      names.push_back(proto.name());
    }
    return names;
  }

  tarnwick::UnimplementedRobotProxyServer proxy_;
  ReflectionV1Service reflection_;
  tarn::testutil::LoopbackServer server_;
  std::unique_ptr<ServerReflection::Stub> stub_;
  // A ClientContext serves a single RPC, so a test that needs a second stream needs another
  // context.
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<ServerReflectionRequest, ServerReflectionResponse>> stream_;
};

TEST_F(ReflectionTest, ListsTheServicesOfTheServer) {
  ServerReflectionRequest request;
  request.set_host("robot");
  // The setter call is what selects this kind of request in the oneof; without it the message
  // would be the "no request at all" case tested below.
  request.set_list_services("");
  const auto response = Ask(request);
  EXPECT_EQ(response.valid_host(), "robot");
  std::vector<std::string> names;
  for (const auto& s : response.list_services_response().service()) names.push_back(s.name());
  // The comparison is exact, including order, with the reflection service itself in the list.
  EXPECT_EQ(names, (std::vector<std::string>{"grpc.reflection.v1.ServerReflection", "tarnwick.RobotProxy"}));
}

TEST_F(ReflectionTest, FileComesWithEveryImportAndBuildsOnTheClient) {
  const auto response = AskFile("cloud/tarnwick.proto");
  const auto names = FileNames(response);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "cloud/tarnwick.proto");

  // The client can rebuild the service from the files it got, with nothing else.
  pb::SimpleDescriptorDatabase db;
  for (const auto& bytes : response.file_descriptor_response().file_descriptor_proto()) {
    pb::FileDescriptorProto proto;
    ASSERT_TRUE(proto.ParseFromString(bytes));
    // Add refuses a file name it already holds, so this also shows that no file was sent twice in
    // one response.
    ASSERT_TRUE(db.Add(proto)) << proto.name();
  }
  // The pool builds files from the database on lookup and does not fall back to descriptors linked
  // into the test. A missing import would make the build fail and the lookup below return null.
  // The database must outlive the pool.
  pb::DescriptorPool client_pool(&db);
  const auto* service = client_pool.FindServiceByName("tarnwick.RobotProxy");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->method_count(), 60);
  ASSERT_NE(client_pool.FindMessageTypeByName("task_center.TaskDesc"), nullptr);

  // Imports already sent on this stream are not sent again; the asked file always is.
  EXPECT_EQ(FileNames(AskFile("robot/task_center.proto")), (std::vector<std::string>{"robot/task_center.proto"}));
  EXPECT_EQ(FileNames(AskFile("cloud/tarnwick.proto")), (std::vector<std::string>{"cloud/tarnwick.proto"}));
}

TEST_F(ReflectionTest, SymbolsFindTheirFiles) {
  struct Case {
    const char* symbol;
    const char* file;
  };
  const Case cases[] = {
      {"tarnwick.RobotProxy", "cloud/tarnwick.proto"},
      {"tarnwick.RobotProxy.GetVersion", "cloud/tarnwick.proto"},
      {"tarnwick.VoiceExchangeReq.Language", "cloud/tarnwick.proto"},
      {"tarnwick.TopicDataResp.robotPose", "cloud/tarnwick.proto"},
      {"task_center.EnumFsmStatus", "robot/task_center.proto"},
      {"task_center.FSM_WORKING", "robot/task_center.proto"},
      {"robot_trigger.RobotTriggerService", "cloud/robot_trigger.proto"},
      {"utils.service_version", "utils/service_version.proto"},
      {"grpc.reflection.v1.ServerReflection", "grpc/reflection/v1/reflection.proto"},
  };
  // All symbols share one stream, so the second to fourth cases ask for a file the first already
  // delivered. They still expect it at the front, since the asked file is repeated even when its
  // imports are not.
  for (const auto& c : cases) {
    const auto names = FileNames(AskSymbol(c.symbol));
    ASSERT_FALSE(names.empty()) << c.symbol;
    EXPECT_EQ(names.front(), c.file) << c.symbol;
  }
}

TEST_F(ReflectionTest, ExtensionsOfAType) {
  ServerReflectionRequest request;
  request.mutable_file_containing_extension()->set_containing_type("google.protobuf.ServiceOptions");
  request.mutable_file_containing_extension()->set_extension_number(50592);
  const auto names = FileNames(Ask(request));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "utils/service_version.proto");

  ServerReflectionRequest numbers;
  numbers.set_all_extension_numbers_of_type("google.protobuf.ServiceOptions");
  const auto response = Ask(numbers);
  EXPECT_EQ(response.all_extension_numbers_response().base_type_name(), "google.protobuf.ServiceOptions");
  const auto& got = response.all_extension_numbers_response().extension_number();
  // Searches rather than compares the whole list, so further extensions of ServiceOptions do not
  // break the test.
  EXPECT_NE(std::find(got.begin(), got.end(), 50592), got.end());
}

TEST_F(ReflectionTest, UnknownNamesGetErrorResponsesAndTheStreamGoesOn) {
  struct Case {
    const char* what;
    ServerReflectionRequest request;
    grpc::StatusCode code;
  };
  // A new case needs this size raised as well, as the slots are filled by index. Each request is
  // completed after its slot is assigned.
  std::vector<Case> cases(6);
  cases[0] = {"unknown file", {}, grpc::StatusCode::NOT_FOUND};
  cases[0].request.set_file_by_filename("cloud/nothing.proto");
  cases[1] = {"unknown symbol", {}, grpc::StatusCode::NOT_FOUND};
  cases[1].request.set_file_containing_symbol("tarnwick.NoSuchRecord");
  cases[2] = {"unknown extension number", {}, grpc::StatusCode::NOT_FOUND};
  cases[2].request.mutable_file_containing_extension()->set_containing_type("google.protobuf.ServiceOptions");
  cases[2].request.mutable_file_containing_extension()->set_extension_number(1);
  cases[3] = {"extension of an unknown type", {}, grpc::StatusCode::NOT_FOUND};
  cases[3].request.mutable_file_containing_extension()->set_containing_type("no.Such");
  cases[4] = {"extension numbers of an unknown type", {}, grpc::StatusCode::NOT_FOUND};
  cases[4].request.set_all_extension_numbers_of_type("no.Such");
  // The request stays default, with no oneof member set, which is a malformed request rather than
  // a failed lookup.
  cases[5] = {"no request at all", {}, grpc::StatusCode::INVALID_ARGUMENT};
  for (const auto& c : cases) {
    const auto response = Ask(c.request);
    ASSERT_TRUE(response.has_error_response()) << c.what;
    EXPECT_EQ(response.error_response().error_code(), static_cast<int>(c.code)) << c.what;
    EXPECT_FALSE(response.error_response().error_message().empty()) << c.what;
  }
  // The six errors sent no files, so this is the first file on the stream and would bring any
  // imports along; a single name means it has none.
  EXPECT_EQ(FileNames(AskFile("utils/uuid.proto")), (std::vector<std::string>{"utils/uuid.proto"}));
}

// Files whose services no server of the system carries are served too.
TEST_F(ReflectionTest, ServesEveryCloudFile) {
  int cloud = 0;
  for (const SchemaFile& file : GeneratedSchemaFiles()) {
    if (!file.name.starts_with("cloud/")) continue;
    ++cloud;
    const std::string name(file.name);
    const auto names = FileNames(AskFile(name));
    ASSERT_FALSE(names.empty()) << name;
    EXPECT_EQ(names.front(), name);
  }
  // Keeps the loop from passing on an empty or wrongly filtered list. Adding or removing a cloud
  // file changes this number.
  EXPECT_EQ(cloud, 63);
  EXPECT_EQ(FileNames(AskSymbol("ota_server.OtaServer")).front(), "cloud/ota_server.proto");
}

// A client sees the descriptor the cloud's generated code carries: JSON names, the package path
// option and, for the OTA server, an empty options record on each method.
TEST_F(ReflectionTest, ServedDescriptorCarriesJsonNamesAndOptions) {
  const auto response = AskFile("cloud/ota_server.proto");
  ASSERT_EQ(response.file_descriptor_response().file_descriptor_proto_size(), 1);
  const std::string& bytes = response.file_descriptor_response().file_descriptor_proto(0);
  // The exact size catches descriptor content lost or added that the checks below do not look at;
  // editing the proto changes it.
  EXPECT_EQ(bytes.size(), 5010u);
  pb::FileDescriptorProto proto;
  ASSERT_TRUE(proto.ParseFromString(bytes));
  EXPECT_FALSE(proto.options().go_package().empty());
  ASSERT_EQ(proto.service_size(), 1);
  for (const auto& method : proto.service(0).method()) EXPECT_TRUE(method.has_options()) << method.name();

  // The result points into proto, so it is valid only while proto lives and is unchanged.
  const auto* history = [&]() -> const pb::DescriptorProto* {
    for (const auto& m : proto.message_type()) {
      if (m.name() == "GetUpgradeHistoryReq") return &m;
    }
    return nullptr;
  }();
  ASSERT_NE(history, nullptr);
  std::vector<std::string> json;
  for (const auto& field : history->field()) json.push_back(field.json_name());
  EXPECT_EQ(json, (std::vector<std::string>{"robotUuid", "upgradeUuid", "page", "pageSize", "offset", "limit"}));

  // Imports come with their JSON names too.
  const auto device = AskFile("cloud/operate_iot_device.proto");
  bool uuid_seen = false;
  for (const auto& file : device.file_descriptor_response().file_descriptor_proto()) {
    pb::FileDescriptorProto p;
    ASSERT_TRUE(p.ParseFromString(file));
    if (p.name() == "cloud/operate_iot_device.proto") {
      EXPECT_EQ(file.size(), 2768u);
    }
    if (p.name() != "utils/uuid.proto") continue;
    uuid_seen = true;
    EXPECT_EQ(p.message_type(0).field(0).json_name(), "uuid");
  }
  // Without this flag the test would pass if the import were missing from the response.
  EXPECT_TRUE(uuid_seen);
}

}  // namespace
}  // namespace tarn::registry
