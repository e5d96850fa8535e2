/*
 * Builds service descriptions from protobuf descriptors and answers lookups on them by name.
 * DescribeService sorts a service's methods into unary and streaming; Register checks a
 * description against its implementation and stores both, and the lookups read the same map.
 * Registration must be over before another thread looks anything up.
 */
#include "tunnel/registry.h"

#include <utility>

namespace tarn::tunnel {

ServiceDesc DescribeService(const google::protobuf::ServiceDescriptor& service,
                            std::function<bool(const grpc::Service&)> handler_type) {
  ServiceDesc desc;
  desc.service_name = service.full_name();
  desc.metadata = service.file()->name();
  desc.handler_type = std::move(handler_type);
  for (int i = 0; i < service.method_count(); ++i) {
    const auto* m = service.method(i);
    if (!m->client_streaming() && !m->server_streaming()) {
      desc.methods.push_back(m->name());
    } else {
      desc.streams.push_back({m->name(), m->client_streaming(), m->server_streaming()});
    }
  }
  return desc;
}

Error ServiceRegistry::Register(ServiceDesc desc, grpc::Service* impl) {
  if (services_.count(desc.service_name) != 0) {
    return Error("duplicate service registration for \"" + desc.service_name + "\"");
  }
  // The order of the tests matters: impl is checked for null before it is dereferenced, and
  // handler_type for being set before it is called, since an empty std::function throws.
  if (impl == nullptr || !desc.handler_type || !desc.handler_type(*impl) || impl->has_async_methods() ||
      impl->has_generic_methods()) {
    return Error("implementation does not offer the operations of " + desc.service_name);
  }
  // Copied out first: a reference to desc.service_name would be read after desc had been moved
  // from.
  std::string name = desc.service_name;
  services_.emplace(std::move(name), Entry{std::move(desc), impl});
  return Error();
}

const ServiceRegistry::Entry* ServiceRegistry::Find(std::string_view service) const {
  auto it = services_.find(service);
  // Map nodes do not move, so the pointer survives later registrations.
  return it == services_.end() ? nullptr : &it->second;
}

std::optional<MethodInfo> ServiceRegistry::FindMethod(std::string_view service, std::string_view method) const {
  const Entry* e = Find(service);
  if (e == nullptr) return std::nullopt;
  for (const auto& m : e->desc.methods) {
    if (m == method) return MethodInfo{m, false, false};
  }
  for (const auto& s : e->desc.streams) {
    if (s.name == method) return s;
  }
  return std::nullopt;
}

std::map<std::string, ServiceInfo> ServiceRegistry::GetServiceInfo() const {
  std::map<std::string, ServiceInfo> out;
  for (const auto& [name, e] : services_) {
    ServiceInfo info;
    for (const auto& m : e.desc.methods) info.methods.push_back({m, false, false});
    for (const auto& s : e.desc.streams) info.methods.push_back(s);
    info.metadata = e.desc.metadata;
    out.emplace(name, std::move(info));
  }
  return out;
}

}  // namespace tarn::tunnel
