#pragma once

// Registries of the message and service type supports by name. Every type is entered
// twice, as "pkg/Type" and "pkg/msg/Type" ("pkg/srv/..." for services and their request
// and response records), by InitRosTypes at start-up, before any node exists; afterwards
// the registries are only read, so lookups take no lock.

#include <string_view>

#include "rosidl/message.h"

namespace tarn::rosidl {

// Registers every generated message and service type of every package; runs once however
// often it is called. Defined by the aggregate library of the generated bindings.
void InitRosTypes();

// Enter a type support under a name. Entering the same object again is a no-op; a second,
// different object under a taken name ends the process (the bindings are inconsistent).
void RegisterMessage(std::string_view name, const MessageTypeSupport& type_support);
void RegisterService(std::string_view name, const ServiceTypeSupport& type_support);

// Null when the name is not registered.
const MessageTypeSupport* FindMessage(std::string_view name);
const ServiceTypeSupport* FindService(std::string_view name);

}  // namespace tarn::rosidl
