// The whole cloud schema as registered: totals, JSON names, versions, and the compressed
// descriptor of each file.
#include "registry/cloud_schema.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "generated_pool.h"
#include "registry/service_version.h"
#include "support/compress.h"

namespace tarn::registry {
namespace {

namespace pb = google::protobuf;

// Pins the registered cloud schema to fixed totals, names, service versions and descriptor sizes,
// so an unintended schema change shows up as a failed number. CloudFiles picks the cloud files out
// of the generated list and looks each one up in the pool. Totals then walks their messages and
// enums, while DefaultJsonName supplies the expected name for both the pool's fields and those in
// the serialized descriptors. The last test takes one descriptor through compression and back,
// including concurrent first requests. Adding a message, enum, service or method means updating
// the totals.
std::vector<const pb::FileDescriptor*> CloudFiles() {
  std::vector<const pb::FileDescriptor*> files;
  for (const SchemaFile& f : GeneratedSchemaFiles()) {
    // A file the pool does not know yields a null entry rather than being skipped, so the totals
    // test checks each pointer before using it.
    if (f.name.starts_with("cloud/")) files.push_back(Pool().FindFileByName(std::string(f.name)));
  }
  return files;
}

// Running sums over as many files as are added. The fields are kept as pointers owned by the pool,
// so they can be checked after the walk.
struct Totals {
  int messages = 0;
  int map_entries = 0;
  int enums = 0;
  int values = 0;
  std::vector<const pb::FieldDescriptor*> fields;

  void AddEnum(const pb::EnumDescriptor& e) {
    ++enums;
    values += e.value_count();
  }
  void AddMessage(const pb::Descriptor& d) {
    ++messages;
    // A map field makes protobuf create a nested entry message. It is counted both here and in
    // messages, so the expected 980 messages include the 5 map entries.
    if (d.options().map_entry()) ++map_entries;
    for (int i = 0; i < d.field_count(); ++i) fields.push_back(d.field(i));
    for (int i = 0; i < d.enum_type_count(); ++i) AddEnum(*d.enum_type(i));
    // Recursion reaches messages and enums at any nesting depth, and the fields of map entries are
    // collected along the way.
    for (int i = 0; i < d.nested_type_count(); ++i) AddMessage(*d.nested_type(i));
  }
};

// The default JSON name: each "_" dropped and the letter after it upper-cased.
std::string DefaultJsonName(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    // Several underscores in a row act as one, and a trailing one simply disappears.
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only a to z change. "gerogeri_gegege" becomes "gerogeriGegege", "NextVersion" keeps its
    // capital first letter, and a digit after an underscore stays as it is and uses up the pending
    // upper-casing, so "a_1b" gives "a1b".
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// Works on the descriptor message, where json_name is a stored field that may be absent, unlike
// the pool's json_name(), which always has a value. An absent name reads as empty and fails here.
void ExpectJsonNames(const pb::DescriptorProto& message, const std::string& where) {
  for (const auto& field : message.field()) {
    EXPECT_EQ(field.json_name(), DefaultJsonName(field.name()))
        << where << " " << message.name() << "." << field.name();
  }
  for (const auto& nested : message.nested_type()) ExpectJsonNames(nested, where + " " + message.name());
}

TEST(CloudSchema, TotalsOfTheRegisteredFiles) {
  ASSERT_TRUE(RegisterSchema().ok());
  const auto files = CloudFiles();
  Totals t;
  std::set<std::string> packages;
  int services = 0;
  int methods = 0;
  int with_messages = 0;
  int with_enums = 0;
  for (const auto* file : files) {
    ASSERT_NE(file, nullptr);
    packages.insert(file->package());
    // Comparing the count before and after also catches enums nested inside messages, which the
    // file's own enum_type_count() leaves out.
    const int enums_before = t.enums;
    for (int i = 0; i < file->enum_type_count(); ++i) t.AddEnum(*file->enum_type(i));
    for (int i = 0; i < file->message_type_count(); ++i) t.AddMessage(*file->message_type(i));
    // Top-level messages are enough for this test, since a nested message cannot exist without
    // one.
    if (file->message_type_count() > 0) ++with_messages;
    if (t.enums > enums_before) ++with_enums;
    services += file->service_count();
    for (int i = 0; i < file->service_count(); ++i) methods += file->service(i)->method_count();
  }
  EXPECT_EQ(files.size(), 63u);
  // Fewer packages than files, because several files share a package.
  EXPECT_EQ(packages.size(), 33u);
  EXPECT_EQ(t.messages, 980);
  EXPECT_EQ(t.map_entries, 5);
  EXPECT_EQ(t.enums, 79);
  EXPECT_EQ(t.values, 401);
  EXPECT_EQ(services, 64);
  EXPECT_EQ(methods, 464);
  EXPECT_EQ(with_messages, 58);
  EXPECT_EQ(with_enums, 33);

  for (const auto* f : t.fields) EXPECT_EQ(f->json_name(), DefaultJsonName(f->name())) << f->full_name();
  // Two literal names check the rule itself, since the loop above only compares against this
  // file's own DefaultJsonName.
  EXPECT_EQ(Pool().FindFieldByName("manage_task_map.IotDevice.NextVersion")->json_name(), "NextVersion");
  EXPECT_EQ(Pool().FindFieldByName("manage_task_map.UpdateIotDeviceReq.gerogeri_gegege")->json_name(),
            "gerogeriGegege");
}

TEST(CloudSchema, ServiceVersionsOfTheCarriedServices) {
  const std::pair<const char*, const char*> cases[] = {
      {"arm_control.ArmControlProxyServer", "20250506212000"},
      {"arm_control.ArmControlStreamServer", "20250506212000"},
      {"arm_control.ArmControlServer", ""},
      {"live_manage.LiveManage", "20250522212000"},
      {"live_control.LiveControl", ""},
      {"permission_service.PermissionService", "20240314110000"},
      {"ota_server.OtaServer", ""},
      {"manage_task_map.OperateIotDeviceServer", ""},
  };
  for (const auto& [name, version] : cases) {
    const auto* service = Pool().FindServiceByName(name);
    ASSERT_NE(service, nullptr) << name;
    // An empty string means the service has no version. Versions belong to services, not packages:
    // two arm_control services have one and the third does not.
    EXPECT_EQ(ServiceVersion(*service), version) << name;
  }
}

// The served descriptor carries what the cloud's own generated code embeds: every field's JSON
// name and the one file option naming the generated package, so its size is the cloud's.
TEST(CloudSchema, SerializedDescriptorsHaveTheCloudSizes) {
  ASSERT_TRUE(RegisterSchema().ok());
  // Every cloud file lies between the smallest (session_types) and 13157 bytes.
  const std::pair<const char*, size_t> sizes[] = {
      {"cloud/operate_alert.proto", 4689},        {"cloud/operate_arm_control.proto", 2509},
      {"cloud/operate_board_info.proto", 5024},   {"cloud/operate_calibration_data.proto", 5262},
      {"cloud/operate_config_file.proto", 11151}, {"cloud/operate_consumable.proto", 5613},
      {"cloud/operate_daily_report.proto", 5406}, {"cloud/operate_diagnostic.proto", 6378},
      {"cloud/operate_iot_device.proto", 2768},   {"cloud/operate_iot_vendor.proto", 2435},
      {"cloud/operate_live_token.proto", 2648},   {"cloud/operate_session.proto", 2683},
      {"cloud/operate_water_data.proto", 3206},   {"cloud/config_manage.proto", 5540},
      {"cloud/ota_server.proto", 5010},           {"cloud/session_types.proto", 269},
  };
  for (const auto& [name, size] : sizes) {
    const auto* file = Pool().FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    // The exact size reacts to any added or lost JSON name or option, even where the parsed
    // content looks plausible.
    EXPECT_EQ(SerializedDescriptor(*file).size(), size) << name;
  }

  for (const auto* file : CloudFiles()) {
    const std::string bytes = SerializedDescriptor(*file);
    // These bounds also cover the files not listed above, so a descriptor growing past the largest
    // expected size is noticed.
    EXPECT_GE(bytes.size(), 269u) << file->name();
    EXPECT_LE(bytes.size(), 13157u) << file->name();
    pb::FileDescriptorProto proto;
    ASSERT_TRUE(proto.ParseFromString(bytes)) << file->name();
    // One file option, the same package path for the whole cloud schema.
    pb::FileOptions only_go_package;
    // A fresh options record holding only go_package must serialize to the same bytes, so any
    // further file option, even an unknown one, makes the comparison fail.
    only_go_package.set_go_package(proto.options().go_package());
    EXPECT_EQ(proto.options().SerializeAsString(), only_go_package.SerializeAsString()) << file->name();
    EXPECT_EQ(proto.options().go_package(), "tarnwick/cleaning-fleet/robot-proxy/schema/generated/go/cloud/v1;cloudpb")
        << file->name();
    for (const auto& message : proto.message_type()) ExpectJsonNames(message, file->name());
  }

  // The OTA server's methods carry an options record with nothing in it; other services none.
  pb::FileDescriptorProto ota;
  ASSERT_TRUE(ota.ParseFromString(SerializedDescriptor(*Pool().FindFileByName("cloud/ota_server.proto"))));
  ASSERT_EQ(ota.service(0).method_size(), 12);
  for (const auto& method : ota.service(0).method()) {
    // Present but empty options still take two bytes in each method, a tag and a zero length. That
    // is 24 bytes over the 12 methods, all part of the expected 5010.
    EXPECT_TRUE(method.has_options()) << method.name();
    EXPECT_EQ(method.options().ByteSizeLong(), 0u) << method.name();
  }
  pb::FileDescriptorProto config;
  ASSERT_TRUE(config.ParseFromString(SerializedDescriptor(*Pool().FindFileByName("cloud/config_manage.proto"))));
  for (const auto& method : config.service(0).method()) EXPECT_FALSE(method.has_options()) << method.name();
}

TEST(CloudSchema, CompressedDescriptorIsStableAndHoldsTheFile) {
  auto schema = CloudSchema::SetUp();
  ASSERT_TRUE(schema.ok()) << schema.error().message();
  const std::string file = "cloud/operate_iot_device.proto";

  // First requests from several threads at once, then again: always the same bytes.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& out : seen) {
    threads.emplace_back([&] {
      Result<std::string_view> gzip = (*schema)->CompressedDescriptor(file);
      // A failed request leaves the slot empty, and the comparison after the join reports it on
      // the main thread.
      if (gzip.ok()) out = std::string(*gzip);
    });
  }
  // The slots may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  Result<std::string_view> again = (*schema)->CompressedDescriptor(file);
  ASSERT_TRUE(again.ok()) << again.error().message();
  for (const auto& s : seen) EXPECT_EQ(s, *again);
  // Equal data pointers show that a repeated request returns a view of the same stored bytes
  // instead of compressing again.
  EXPECT_EQ((*schema)->CompressedDescriptor(file)->data(), again->data());

  Result<std::string> plain = Decompress(*again);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->size(), 2768u);
  // Decompression must give exactly the bytes whose size the previous test fixes at 2768.
  EXPECT_EQ(*plain, SerializedDescriptor(*Pool().FindFileByName(file)));
  pb::FileDescriptorProto proto;
  ASSERT_TRUE(proto.ParseFromString(*plain));
  pb::FileDescriptorProto registered;
  // CopyTo leaves out the JSON names, so the two records are compared by message names instead of
  // as a whole.
  Pool().FindFileByName(file)->CopyTo(&registered);
  EXPECT_EQ(proto.name(), file);
  EXPECT_EQ(proto.package(), "manage_task_map");
  // Equal counts are required first because the loop uses one index for both lists.
  ASSERT_EQ(proto.message_type_size(), registered.message_type_size());
  for (int i = 0; i < proto.message_type_size(); ++i) {
    EXPECT_EQ(proto.message_type(i).name(), registered.message_type(i).name());
  }
  EXPECT_EQ(proto.service(0).method_size(), 5);

  Result<std::string_view> missing = (*schema)->CompressedDescriptor("cloud/no_such.proto");
  // An unknown file is an ordinary error that names the requested path.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no schema file cloud/no_such.proto");
}

}  // namespace
}  // namespace tarn::registry
