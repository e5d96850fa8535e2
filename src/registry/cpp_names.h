#pragma once

// C++ names of generated protobuf types, for the build-time generators that write code against them.

#include <google/protobuf/descriptor.h>

#include <sstream>
#include <string>

namespace tarn::registry {

// "a.b" -> "::a::b".
inline std::string CppScope(const std::string& package) {
  std::string out;
  std::istringstream in(package);
  for (std::string part; std::getline(in, part, '.');) out += "::" + part;
  return out;
}

// The C++ name of a generated message: package as namespaces, nested names joined by "_".
inline std::string CppType(const google::protobuf::Descriptor* type) {
  std::string name = type->name();
  for (const auto* outer = type->containing_type(); outer != nullptr; outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  return CppScope(type->file()->package()) + "::" + name;
}

}  // namespace tarn::registry
