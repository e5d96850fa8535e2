#pragma once

#include <google/protobuf/descriptor.h>
#include <grpcpp/impl/service_type.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/log.h"

namespace tarn::tunnel {

struct MethodInfo {
  std::string name;
  bool is_client_stream = false;
  bool is_server_stream = false;
  bool operator==(const MethodInfo&) const = default;
};

// What server reflection lists of one service.
struct ServiceInfo {
  std::vector<MethodInfo> methods;  // unary methods first, then streaming ones, each in declaration order
  std::string metadata;             // the schema file name
  bool operator==(const ServiceInfo&) const = default;
};

// The description RegisterService takes: the service's full name, its methods, the schema
// file, and a check that an implementation offers the service's operations.
struct ServiceDesc {
  std::string service_name;
  std::vector<std::string> methods;  // unary, in declaration order
  std::vector<MethodInfo> streams;   // streaming, in declaration order
  std::string metadata;
  std::function<bool(const grpc::Service&)> handler_type;
};

// The description of a service of the descriptor pool.
ServiceDesc DescribeService(const google::protobuf::ServiceDescriptor& service,
                            std::function<bool(const grpc::Service&)> handler_type);

// The description of a generated service; an implementation must be its synchronous or
// callback service class.
template <class Svc>
ServiceDesc DescribeService() {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(Svc::service_full_name());
  if (d == nullptr) log::Fatalf("no descriptor for service %s", Svc::service_full_name());
  return DescribeService(
      *d, [](const grpc::Service& impl) { return dynamic_cast<const typename Svc::Service*>(&impl) != nullptr; });
}

// Registered services by full name. Filled before serving, then only read, without a lock.
class ServiceRegistry {
 public:
  struct Entry {
    ServiceDesc desc;
    grpc::Service* impl = nullptr;
  };

  // Refuses a second registration of a name and an implementation that does not offer the
  // description's operations (of the wrong type, or with methods left to an async or generic
  // API that no handler runs).
  Error Register(ServiceDesc desc, grpc::Service* impl);
  const Entry* Find(std::string_view service) const;
  // The method's streaming flags; unary methods first, then streaming ones, exact names.
  std::optional<MethodInfo> FindMethod(std::string_view service, std::string_view method) const;
  std::map<std::string, ServiceInfo> GetServiceInfo() const;

 private:
  std::map<std::string, Entry, std::less<>> services_;
};

}  // namespace tarn::tunnel
