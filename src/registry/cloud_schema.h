#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "registry/routes.h"
#include "registry/schema.h"
#include "support/error.h"

namespace tarn::registry {

// What the process sets up from its schema at start, read-only afterwards: every generated file
// registered, the REST route table of the cloud files, and each file's compressed descriptor.
class CloudSchema {
 public:
  // Registers the files (imports first) and compiles the HTTP rules of those under "cloud/".
  // An error (a missing file, a rule that does not compile) is meant to end the start.
  static Result<std::unique_ptr<CloudSchema>> SetUp();
  static Result<std::unique_ptr<CloudSchema>> SetUp(std::span<const SchemaFile> files);

  const RouteTable& routes() const { return routes_; }

  // The gzip stream of the file's serialized descriptor, made on the first request; every call,
  // from any thread, gets the same bytes.
  Result<std::string_view> CompressedDescriptor(std::string_view file) const;

 private:
  struct Descriptor {
    std::string serialized;  // SerializedDescriptor of the registered file
    mutable std::once_flag once;
    mutable std::string gzip;
    mutable Error error;
  };

  CloudSchema() = default;

  RouteTable routes_;
  std::map<std::string, std::unique_ptr<Descriptor>, std::less<>> descriptors_;
};

}  // namespace tarn::registry
