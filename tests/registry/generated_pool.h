#pragma once

#include <google/protobuf/descriptor.h>

namespace tarn::registry {

// Descriptors of the schema code linked into the test binary.
inline const google::protobuf::DescriptorPool& Pool() { return *google::protobuf::DescriptorPool::generated_pool(); }

}  // namespace tarn::registry
