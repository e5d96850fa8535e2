/*
 * Builds the schema state in one pass over the file list: registration, then one serialized
 * descriptor per file, then the routes. Compression is put off until a file's bytes are asked for,
 * and its outcome is kept with the file's entry.
 */
#include "registry/cloud_schema.h"

#include <google/protobuf/descriptor.h>

#include <vector>

#include "support/compress.h"

namespace tarn::registry {

Result<std::unique_ptr<CloudSchema>> CloudSchema::SetUp() { return SetUp(GeneratedSchemaFiles()); }

Result<std::unique_ptr<CloudSchema>> CloudSchema::SetUp(std::span<const SchemaFile> files) {
  if (Error err = RegisterSchemaFiles(files); !err.ok()) return err;
  std::unique_ptr<CloudSchema> schema(new CloudSchema());
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::vector<const google::protobuf::FileDescriptor*> cloud;
  for (const SchemaFile& file : files) {
    const auto* descriptor = pool->FindFileByName(std::string(file.name));
    if (file.name.starts_with("cloud/")) cloud.push_back(descriptor);
    // Made from the registered file rather than the generated constant, which lacks the JSON names.
    auto entry = std::make_unique<Descriptor>();
    entry->serialized = SerializedDescriptor(*descriptor);
    // The entry holds a once_flag, which can be neither copied nor moved, so it is filled first
    // and handed over by pointer.
    schema->descriptors_.emplace(std::string(file.name), std::move(entry));
  }
  Result<RouteTable> routes = RouteTable::Compile(cloud);
  if (!routes.ok()) return routes.error();
  schema->routes_ = std::move(*routes);
  return schema;
}

Result<std::string_view> CloudSchema::CompressedDescriptor(std::string_view file) const {
  const auto it = descriptors_.find(file);
  if (it == descriptors_.end()) return Error("no schema file " + std::string(file));
  const Descriptor& d = *it->second;
  // Concurrent first callers wait here for one compression. A failure is stored too, so later
  // calls report it again without retrying.
  std::call_once(d.once, [&d] {
    Result<std::string> gzip = Compress(d.serialized);
    if (gzip.ok()) {
      d.gzip = std::move(*gzip);
    } else {
      d.error = gzip.error();
    }
  });
  if (!d.error.ok()) return d.error;
  // The view points into the entry and is valid only while this CloudSchema lives.
  return std::string_view(d.gzip);
}

}  // namespace tarn::registry
