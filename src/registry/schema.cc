#include "registry/schema.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/common.h>

namespace tarn::registry {

Error RegisterSchema() { return RegisterSchemaFiles(GeneratedSchemaFiles()); }

Error RegisterSchemaFiles(std::span<const SchemaFile> files) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::string missing;
  for (const SchemaFile& file : files) {
    // Building the descriptor also builds its imports; a file whose library was not loaded, or
    // whose imports are missing, is not found.
    if (file.table == nullptr || pool->FindFileByName(std::string(file.name)) == nullptr) {
      if (!missing.empty()) missing += ", ";
      missing += file.name;
    }
  }
  if (!missing.empty()) {
    return Error("schema files not registered: " + missing);
  }
  return Error();
}

std::string SerializedDescriptor(const google::protobuf::FileDescriptor& file) {
  google::protobuf::FileDescriptorProto proto;
  file.CopyTo(&proto);
  file.CopyJsonNameTo(&proto);
  return proto.SerializeAsString();
}

}  // namespace tarn::registry
