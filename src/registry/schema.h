#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace google::protobuf {
class FileDescriptor;
}  // namespace google::protobuf

namespace tarn::registry {

// One generated schema file: its path name under the schema root and its generated descriptor
// table (opaque; holding its address keeps the file's library loaded).
struct SchemaFile {
  std::string_view name;
  const void* table;
};

// Every generated file, made at build time from the list that generates them.
std::span<const SchemaFile> GeneratedSchemaFiles();

// Registers every schema file in the process-wide descriptor pool and checks that each one is
// there, with all its imports. Call first thing in main, before anything reads a descriptor;
// an error names every missing file and is meant to end the process. Running it again is harmless.
Error RegisterSchema();

// The same for a given list of files.
Error RegisterSchemaFiles(std::span<const SchemaFile> files);

// The file's serialized FileDescriptorProto as the system hands it out (reflection, the compressed
// descriptor): the registered descriptor with every field's JSON name, which the C++ generator
// leaves out of the descriptor it compiles in.
std::string SerializedDescriptor(const google::protobuf::FileDescriptor& file);

}  // namespace tarn::registry
