// Registration at start-up, checked against the definition files in the tree rather than
// the generator's own lists: every message, service record and service under both names.

#include "rosidl/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "build_paths.h"
#include "rosidl_typesupport_introspection_c/identifier.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"

namespace tarn::ros_test {
namespace {

// Asks the handle for its introspection variant, whose names come from the C generator and so
// check the bindings independently.
const rosidl_typesupport_introspection_c__MessageMembers* Introspect(const rosidl_message_type_support_t* ts) {
  const rosidl_message_type_support_t* handle = ts->func(ts, rosidl_typesupport_introspection_c__identifier);
  return static_cast<const rosidl_typesupport_introspection_c__MessageMembers*>(handle->data);
}

// The full name must be found, and the short name without the msg or srv part must lead to the
// same object.
void ExpectMessageRegistered(const std::string& pkg, const std::string& sub, const std::string& name) {
  SCOPED_TRACE(pkg + "/" + sub + "/" + name);
  const rosidl::MessageTypeSupport* full = rosidl::FindMessage(pkg + "/" + sub + "/" + name);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(rosidl::FindMessage(pkg + "/" + name), full);
  EXPECT_EQ(full->Name(), pkg + "/" + sub + "/" + name);
  const auto* members = Introspect(full->TypeSupport());
  // The C generator joins package and subfolder with two underscores, as in
  // "korvelin_protocol__msg".
  EXPECT_EQ(std::string(members->message_namespace_), pkg + "__" + sub);
  EXPECT_EQ(std::string(members->message_name_), name);
  // Closes the circle: a record made by this type support has to report the same object, not an
  // equal one.
  EXPECT_EQ(&full->New()->GetTypeSupport(), full);
}

// The robot's two interface packages are complete: as many types as the robot's nodes define.
TEST(Registry, RobotPackagesAreComplete) {
  namespace fs = std::filesystem;
  struct Case {
    const char* package;
    int messages;
    int services;
  };
  // Written out as numbers because the directory walk cannot notice a definition file that is
  // absent from the tree.
  const Case cases[] = {{"korvelin_protocol", 73, 67}, {"korvelin_mapping_ros_msgs", 14, 13}};
  rosidl::InitRosTypes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    int messages = 0, services = 0;
    const fs::path dir = fs::path(testutil::kHumbleMsgsDir) / c.package;
    for (const auto& file : fs::directory_iterator(dir / "msg")) {
      const std::string name = file.path().stem();
      // Adds 1 when the file's type is registered and 0 otherwise, so a file without a
      // registration lowers the total.
      messages += rosidl::FindMessage(std::string(c.package) + "/msg/" + name) != nullptr;
    }
    for (const auto& file : fs::directory_iterator(dir / "srv")) {
      const std::string name = file.path().stem();
      services += rosidl::FindService(std::string(c.package) + "/srv/" + name) != nullptr;
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(services, c.services);
  }
}

// Independent of the generator's own lists: every definition file in the tree.
TEST(Registry, EveryDefinitionIsRegisteredUnderBothNames) {
  rosidl::InitRosTypes();
  rosidl::InitRosTypes();  // a second call changes nothing
  namespace fs = std::filesystem;
  for (const auto& pkg_dir : fs::directory_iterator(fs::path(testutil::kHumbleMsgsDir))) {
    const std::string pkg = pkg_dir.path().filename();
    for (const char* sub : {"msg", "srv"}) {
      // A package may have only one of the two folders, and directory_iterator throws on a missing
      // one.
      if (!fs::is_directory(pkg_dir.path() / sub)) {
        continue;
      }
      for (const auto& file : fs::directory_iterator(pkg_dir.path() / sub)) {
        const std::string name = file.path().stem();
        if (file.path().extension() == ".msg") {
          ExpectMessageRegistered(pkg, "msg", name);
        } else if (file.path().extension() == ".srv") {
          // One .srv file stands for three registrations: TaskCenterSrv gives
          // TaskCenterSrv_Request, TaskCenterSrv_Response and the service itself.
          ExpectMessageRegistered(pkg, "srv", name + "_Request");
          ExpectMessageRegistered(pkg, "srv", name + "_Response");
          SCOPED_TRACE(pkg + "/srv/" + name);
          const rosidl::ServiceTypeSupport* service = rosidl::FindService(pkg + "/srv/" + name);
          // Fatal, because the checks below dereference service.
          ASSERT_NE(service, nullptr);
          EXPECT_EQ(rosidl::FindService(pkg + "/" + name), service);
          EXPECT_EQ(service->Name(), pkg + "/srv/" + name);
          // Compared by address: the service must refer to the registered record types and not to
          // copies of them.
          EXPECT_EQ(&service->Request(), rosidl::FindMessage(pkg + "/srv/" + name + "_Request"));
          EXPECT_EQ(&service->Response(), rosidl::FindMessage(pkg + "/srv/" + name + "_Response"));
          EXPECT_NE(service->TypeSupport(), nullptr);
        }
      }
    }
  }
  EXPECT_EQ(rosidl::FindMessage("korvelin_protocol/msg/NoSuchType"), nullptr);
  // The service exists under srv, so this shows that a wrong middle part is refused and not
  // skipped as if the short name had been given.
  EXPECT_EQ(rosidl::FindService("korvelin_protocol/msg/TaskCenterSrv"), nullptr);
}

}  // namespace
}  // namespace tarn::ros_test
