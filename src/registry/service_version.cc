/*
 * Reads a protobuf service option from descriptors; the lookup by name searches the generated pool
 * and gives an empty string when the file or service is not found.
 */
#include "registry/service_version.h"

#include "utils/service_version.pb.h"

namespace tarn::registry {

std::string ServiceVersion(const google::protobuf::ServiceDescriptor& service) {
  return service.options().GetExtension(utils::service_version);
}

std::string RobotProxyServiceVersion() {
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName("cloud/tarnwick.proto");
  const auto* service = file != nullptr ? file->FindServiceByName("RobotProxy") : nullptr;
  return service != nullptr ? ServiceVersion(*service) : std::string();
}

}  // namespace tarn::registry
