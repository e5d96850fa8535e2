#pragma once

#include <google/protobuf/descriptor.h>

#include <string>

namespace tarn::registry {

// The `service_version` option (extension 50592 of the service options) of a service, or the
// empty text when the service carries none.
std::string ServiceVersion(const google::protobuf::ServiceDescriptor& service);

// The `service_version` of `RobotProxy`, read from its registered descriptor.
std::string RobotProxyServiceVersion();

}  // namespace tarn::registry
