// The record-server stand-in on a real database, over gRPC on loopback.
#include "record_server.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>

#include "cloud/operate_robot_location.grpc.pb.h"
#include "cloud/operate_task_report.grpc.pb.h"
#include "cloud/operate_zone.grpc.pb.h"
#include "common/set_up.h"
#include "database_store.h"
#include "test_database.h"

namespace tarn::peers {
namespace {

namespace mtm = manage_task_map;

// gRPC allows a ClientContext for one call only, so each call makes a new one. The temporary in
// Call().get() lives until the end of the full expression, which is after the blocking stub call
// has returned. The deadline turns a hung server into a failed call after 20 seconds.
std::unique_ptr<grpc::ClientContext> Call() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  return ctx;
}

// Each test gets its own database, server and channel, so tests may rely on empty tables and on
// generated ids that start at 1. The store is opened on the new database and moved into the
// server, and the tests then reach it both through gRPC and directly through server_.
class DatabaseRecordServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    db_ = peers::TestDatabase::Create("standin", &why);
    TARNWICK_NEEDS(db_, why);
    auto store = DatabaseRecordStore::Open(db_->params());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use server_ and
    // channel_ without checking them.
    ASSERT_TRUE(store.ok()) << store.error().message();
    server_ = RecordServer::Start(nullptr, 0, std::move(*store));
    ASSERT_TRUE(server_);
    channel_ = grpc::CreateChannel(server_->address(), grpc::InsecureChannelCredentials());
  }

  // Members are destroyed in reverse order: the channel first, then the server, and the database
  // last, so the server's store does not outlive the database it is connected to. Keep this order
  // when adding members.
  std::unique_ptr<peers::TestDatabase> db_;
  std::unique_ptr<RecordServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// One id is used all the way through, so each step depends on the row left by the one before.
// Messages are reused as well, and update in particular keeps its payload and mask from step to
// step.
TEST_F(DatabaseRecordServer, LocationsAreCreatedReadUpdatedAndListed) {
  auto locations = mtm::OperateRobotLocationServer::NewStub(channel_);
  mtm::ReadRobotLocationByIdReq read;
  read.mutable_id()->set_uuid(std::string(16, '\x07'));
  mtm::ReadRobotLocationByIdResp got;
  EXPECT_EQ(locations->ReadRobotLocationById(Call().get(), read, &got).error_code(), grpc::StatusCode::NOT_FOUND);

  mtm::UpdateRobotLocationReq update;
  *update.mutable_payload()->mutable_id() = read.id();
  mtm::UpdateRobotLocationResp updated;
  // An update does not create a missing row. The later create with this same id succeeds, which
  // confirms it.
  EXPECT_EQ(locations->UpdateRobotLocation(Call().get(), update, &updated).error_code(), grpc::StatusCode::NOT_FOUND);

  mtm::CreateRobotLocationReq create;
  *create.mutable_payload()->mutable_id() = read.id();
  create.mutable_payload()->mutable_position()->set_x(1.5);
  create.mutable_payload()->mutable_curzone()->set_uuid(std::string(16, 'z'));
  // The scores and coordinates here are exact binary fractions, so they can be compared with plain
  // equality after the trip through the database.
  create.mutable_payload()->set_locationscore(0.25f);
  mtm::CreateRobotLocationResp created;
  ASSERT_TRUE(locations->CreateRobotLocation(Call().get(), create, &created).ok());
  EXPECT_EQ(locations->CreateRobotLocation(Call().get(), create, &created).error_code(),
            grpc::StatusCode::ALREADY_EXISTS);
  ASSERT_TRUE(locations->ReadRobotLocationById(Call().get(), read, &got).ok());
  EXPECT_EQ(got.result().position().x(), 1.5);
  EXPECT_EQ(got.result().locationscore(), 0.25f);
  // The task id was never set, and it reads back as 16 zero bytes instead of an empty string.
  EXPECT_EQ(got.result().curtask().uuid(), std::string(16, '\0'));

  // Update without a mask stores the whole payload; the same values again still find the row.
  *update.mutable_payload() = got.result();
  update.mutable_payload()->set_locationscore(0.75f);
  update.mutable_payload()->clear_position();
  ASSERT_TRUE(locations->UpdateRobotLocation(Call().get(), update, &updated).ok());
  // This update changes no value. Code that took "no rows changed" to mean "no such row" would
  // answer NOT_FOUND here.
  ASSERT_TRUE(locations->UpdateRobotLocation(Call().get(), update, &updated).ok());
  ASSERT_TRUE(locations->ReadRobotLocationById(Call().get(), read, &got).ok());
  EXPECT_EQ(got.result().locationscore(), 0.75f);
  // The cleared position was written too, so x went from 1.5 to 0.
  EXPECT_EQ(got.result().position().x(), 0);

  // With a field mask only the named fields change; unknown paths are refused.
  update.mutable_payload()->set_locationscore(0.125f);
  // x is set in the payload but not named in the mask, so it must read back as 0 and not 9.
  update.mutable_payload()->mutable_position()->set_x(9);
  update.mutable_gerogeri_gegege()->add_paths("LocationScore");
  ASSERT_TRUE(locations->UpdateRobotLocation(Call().get(), update, &updated).ok());
  ASSERT_TRUE(locations->ReadRobotLocationById(Call().get(), read, &got).ok());
  EXPECT_EQ(got.result().locationscore(), 0.125f);
  EXPECT_EQ(got.result().position().x(), 0);
  // The mask now holds one good path and one unknown path, and the unknown one is enough to refuse
  // the whole request.
  update.mutable_gerogeri_gegege()->add_paths("NoSuchField");
  EXPECT_EQ(locations->UpdateRobotLocation(Call().get(), update, &updated).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);

  // Reading past gRPC shows that the refused create and the early update left no extra rows. The
  // zone id survived the full update because that payload was copied from a read that contained
  // it.
  auto all = server_->All<mtm::RobotLocation>();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].curzone().uuid(), std::string(16, 'z'));
}

TEST_F(DatabaseRecordServer, TracesAreKeyedByTheDatabase) {
  auto reports = mtm::OperateTaskReportServer::NewStub(channel_);
  for (int i = 0; i < 3; ++i) {
    // No id is sent, so the ids 1, 2 and 3 come from the database. Timestamps run 100, 101, 102 in
    // the same order, which lets the checks below tell rows apart by either value.
    mtm::CreateSubTaskTraceReq trace;
    trace.mutable_payload()->mutable_timestamp()->set_seconds(100 + i);
    trace.mutable_payload()->mutable_sub_task_report_id()->set_uuid(std::string(16, 'r'));
    mtm::CreateSubTaskTraceResp resp;
    ASSERT_TRUE(reports->CreateSubTaskTrace(Call().get(), trace, &resp).ok());
    EXPECT_EQ(resp.result().id(), i + 1);
  }
  auto traces = server_->All<mtm::SubTaskTrace>();
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[2].timestamp().seconds(), 102);

  mtm::ListSubTaskTraceReq list;
  list.mutable_filter()->mutable_sub_task_report_id()->set_uuid(std::string(16, 'r'));
  // This pointer into the request is used again at the end of the test to change the tag in place.
  auto* sort = list.mutable_order_by()->add_criterias();
  sort->set_tag("timestamp");
  sort->set_order(infoblox::api::SortCriteria::DESC);
  // Newest first, the ids are 3, 2, 1. Offset 1 skips id 3 and limit 2 takes the ids 2 and 1.
  list.mutable_paging()->set_limit(2);
  list.mutable_paging()->set_offset(1);
  mtm::ListSubTaskTraceResp listed;
  ASSERT_TRUE(reports->ListSubTaskTrace(Call().get(), list, &listed).ok());
  ASSERT_EQ(listed.results_size(), 2);
  EXPECT_EQ(listed.results(0).id(), 2);
  EXPECT_EQ(listed.results(1).id(), 1);

  list.mutable_paging()->set_limit(-1);  // no limit, never "LIMIT -1"
  list.mutable_paging()->set_offset(0);
  ASSERT_TRUE(reports->ListSubTaskTrace(Call().get(), list, &listed).ok());
  // Three results, not five: the reply replaces what listed held from the call before.
  EXPECT_EQ(listed.results_size(), 3);

  // A tag that names no column is answered with INVALID_ARGUMENT. The filter and paging are the
  // ones that just worked, so the tag alone causes it.
  sort->set_tag("id; DROP TABLE sub_task_traces");
  EXPECT_EQ(reports->ListSubTaskTrace(Call().get(), list, &listed).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

// A unary call by method path alone, as the cloud's tools make it for services that have no stub.
grpc::Status CallByPath(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                        const google::protobuf::Message& request) {
  grpc::GenericStub stub(channel);
  const std::string bytes = request.SerializeAsString();
  grpc::Slice slice(bytes);
  grpc::ByteBuffer in(&slice, 1);
  grpc::ByteBuffer out;
  // The generic call reports through a callback, and the promise turns that into a blocking wait.
  // The buffers, the context and the promise are locals that the running call still uses, so the
  // function must not return before get() does. The reply bytes in out are dropped, because
  // callers look only at the status.
  std::promise<grpc::Status> done;
  auto ctx = Call();
  stub.UnaryCall(ctx.get(), method, grpc::StubOptions(), &in, &out, [&](grpc::Status s) { done.set_value(s); });
  return done.get_future().get();
}

// Every Delete removes the record that its object_type option names, whatever the method's own
// name suggests, and of that record only the one with the request's id.
TEST_F(DatabaseRecordServer, DeletesRemoveTheRecordTheirOptionNames) {
  namespace pb = google::protobuf;
  // Each row has a record type of its own, so what one row leaves in the store is not counted by
  // another.
  const struct {
    const char* method;
    const char* record;
  } cases[] = {
      {"/manage_task_map.OperateEditLayoutServer/DeleteEditLayout", "manage_task_map.EditLayouts"},
      {"/manage_task_map.OperatePoiServer/DeletePoi", "manage_task_map.PointOfInterest"},
      {"/manage_task_map.OperateMapServer/DeleteMap", "manage_task_map.MapData"},
      {"/manage_task_map.OperateConfigServer/DeleteConfig", "manage_task_map.OperateConfigFile"},
      {"/manage_task_map.OperateCalibrationServer/DeleteCalibrationFile", "manage_task_map.OperateCalibrationFile"},
      {"/updown_trans_task.UpDownSyncTaskServer/DeleteUpDownSyncTask", "updown_trans_task.UpDownSyncTaskInfo"},
      // Name and option agree.
      {"/manage_task_map.OperateRobotLocationServer/DeleteRobotLocation", "manage_task_map.RobotLocation"},
      {"/manage_task_map.OperateMapServer/DeleteMapZoneRelation", "manage_task_map.MapZoneRelation"},
  };
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  pb::MessageFactory* factory = pb::MessageFactory::generated_factory();
  // The records and requests do not agree on the spelling of the id field, so both are tried.
  auto key_field = [](const pb::Descriptor* type) {
    const pb::FieldDescriptor* id = type->FindFieldByName("id");
    return id != nullptr ? id : type->FindFieldByName("Id");
  };
  // Builds any message by type with just its id set, so one helper serves both the stored records
  // and the delete requests. The caller owns the result.
  auto with_key = [&](const pb::Descriptor* type, const std::string& key) {
    std::unique_ptr<pb::Message> msg(factory->GetPrototype(type)->New());
    const pb::FieldDescriptor* id = key_field(type);
    // ASSERT_NE would not compile here, because it returns void and this lambda returns a pointer.
    EXPECT_NE(id, nullptr) << type->full_name();
    if (id != nullptr) {
      pb::Message* uuid = msg->GetReflection()->MutableMessage(msg.get(), id);
      uuid->GetReflection()->SetString(uuid, uuid->GetDescriptor()->FindFieldByName("uuid"), key);
    }
    return msg;
  };
  const std::string kept(16, 'k');
  const std::string gone(16, 'g');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const pb::Descriptor* type = pool->FindMessageTypeByName(c.record);
    ASSERT_NE(type, nullptr);
    const std::string path = c.method;
    // Turns the call path into the name the pool knows:
    // "/manage_task_map.OperatePoiServer/DeletePoi" becomes
    // "manage_task_map.OperatePoiServer.DeletePoi".
    const pb::MethodDescriptor* method =
        pool->FindMethodByName(path.substr(1, path.rfind('/') - 1) + "." + path.substr(path.rfind('/') + 1));
    ASSERT_NE(method, nullptr);
    // The records go straight into the store, so the test needs no create method for these types.
    for (const std::string& key : {kept, gone}) {
      auto record = with_key(type, key);
      ASSERT_TRUE(server_->store().Put(*record).ok());
    }

    auto request = with_key(method->input_type(), gone);
    const grpc::Status deleted = CallByPath(channel_, c.method, *request);
    EXPECT_TRUE(deleted.ok()) << deleted.error_code() << " " << deleted.error_message();
    const std::vector<std::string> left = server_->store().All(c.record);
    EXPECT_EQ(left.size(), 1u);
    // Skips the rest of this row, since left[0] needs an entry, but lets the other rows run.
    if (left.size() != 1) continue;
    auto expected = with_key(type, kept);
    std::unique_ptr<pb::Message> stored(factory->GetPrototype(type)->New());
    ASSERT_TRUE(stored->ParseFromString(left[0]));
    const pb::FieldDescriptor* id = key_field(type);
    // Only the ids are compared, because fields that were never set can come back filled, as the
    // task id does in the location test.
    EXPECT_EQ(stored->GetReflection()->GetMessage(*stored, id).SerializeAsString(),
              expected->GetReflection()->GetMessage(*expected, id).SerializeAsString());

    // The same request again finds nothing, so the first call removed the record for good.
    EXPECT_EQ(CallByPath(channel_, c.method, *request).error_code(), grpc::StatusCode::NOT_FOUND);
  }
}

TEST_F(DatabaseRecordServer, HookErrorsScriptedFaultsAndALostDatabase) {
  auto zones = mtm::OperateZoneServer::NewStub(channel_);
  mtm::CreateZoneInfoReq nil;  // this table draws no ids
  mtm::CreateZoneInfoResp info;
  EXPECT_EQ(zones->CreateZoneInfo(Call().get(), nil, &info).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  mtm::CreateZoneDataReq data;
  mtm::CreateZoneDataResp made;
  ASSERT_TRUE(zones->CreateZoneData(Call().get(), data, &made).ok());
  EXPECT_NE(made.result().id().uuid(), std::string(16, '\0')) << "the database draws a fresh id";

  mtm::ListZoneDataReq list;
  // The id drawn by the database is the only handle on the new row, so it feeds both this filter
  // and the read below.
  list.mutable_filter()->mutable_ids()->add_uuids()->CopyFrom(made.result().id());
  mtm::ListZoneDataResp listed;
  ASSERT_TRUE(zones->ListZoneData(Call().get(), list, &listed).ok());
  EXPECT_EQ(listed.results_size(), 1);

  // A queued answer serves one call to that method. The first read gets the scripted reply and the
  // second reaches the database again.
  server_->server().Queue("/manage_task_map.OperateZoneServer/ReadZoneDataById", Answer::Reply());
  mtm::ReadZoneDataByIdReq read;
  *read.mutable_id() = made.result().id();
  mtm::ReadZoneDataByIdResp got;
  ASSERT_TRUE(zones->ReadZoneDataById(Call().get(), read, &got).ok());
  EXPECT_FALSE(got.has_result()) << "scripted: OK without a result";
  ASSERT_TRUE(zones->ReadZoneDataById(Call().get(), read, &got).ok());
  EXPECT_TRUE(got.has_result());

  // The database goes away: every call fails, none answers OK.
  db_.reset();
  // The server and channel are still up, so these failures come from the missing database. The
  // requests are ones that succeeded earlier, and only "not OK" is checked, without fixing a
  // status code.
  EXPECT_FALSE(zones->ReadZoneDataById(Call().get(), read, &got).ok());
  EXPECT_FALSE(zones->CreateZoneData(Call().get(), data, &made).ok());
  EXPECT_FALSE(zones->ListZoneData(Call().get(), list, &listed).ok());
}

}  // namespace
}  // namespace tarn::peers
