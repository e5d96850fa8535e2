/*
 * Maps ROS type names to type-support objects, with messages and services in separate tables that
 * share one set of templates. The tables store plain pointers, so each registered object must
 * outlive every lookup.
 */
#include "rosidl/registry.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace tarn::rosidl {
namespace {

// Written only while InitRosTypes runs (once, before other tasks look names up).
template <class T>
std::map<std::string, const T*, std::less<>>& Table() {
  // One table per T, built on first use, so registration does not depend on the order of static
  // initialisation. std::less<> lets find take a string_view without building a string.
  static std::map<std::string, const T*, std::less<>> table;
  return table;
}

template <class T>
void Register(std::string_view name, const T& type_support) {
  // emplace leaves an existing entry alone, so it->second is then the earlier object and can be
  // compared with the new one.
  auto [it, inserted] = Table<T>().emplace(std::string(name), &type_support);
  if (!inserted && it->second != &type_support) {
    std::fprintf(stderr, "fatal: ROS type name %.*s registered twice (%.*s, %.*s)\n", static_cast<int>(name.size()),
                 name.data(), static_cast<int>(it->second->Name().size()), it->second->Name().data(),
                 static_cast<int>(type_support.Name().size()), type_support.Name().data());
    std::abort();
  }
}

template <class T>
const T* Find(std::string_view name) {
  const auto& table = Table<T>();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace

void RegisterMessage(std::string_view name, const MessageTypeSupport& type_support) { Register(name, type_support); }
void RegisterService(std::string_view name, const ServiceTypeSupport& type_support) { Register(name, type_support); }
const MessageTypeSupport* FindMessage(std::string_view name) { return Find<MessageTypeSupport>(name); }
const ServiceTypeSupport* FindService(std::string_view name) { return Find<ServiceTypeSupport>(name); }

}  // namespace tarn::rosidl
