#pragma once

// The generic service client that the typed clients wrap: it converts the request and the
// response through the service's type supports around one request-response call of the
// ROS client layer (src/rcl).

#include <memory>
#include <optional>
#include <string_view>

#include "rcl/node.h"
#include "rcl/qos.h"
#include "rcl/service.h"
#include "rosidl/message.h"
#include "support/context.h"
#include "support/error.h"

namespace tarn::rosidl {

class ServiceClient {
 public:
  // A client of the service on `node`; without options the ROS 2 default QoS of services
  // (keep last 10, reliable, volatile). The layer's error comes back unchanged.
  static Result<ServiceClient> Create(std::shared_ptr<rcl::Node> node, std::string_view service_name,
                                      const ServiceTypeSupport& type_support, const std::optional<rcl::QoS>& options);

  // Converts `request` into a fresh C struct, sends it and releases it; waits for the
  // response with the request's sequence number or the end of `ctx`; returns a new
  // response record (the response type support's New) filled from the C response. Errors
  // of the context and of the layer come back unchanged. Calls may run at once on a client.
  Result<std::unique_ptr<Message>> Call(const Context& ctx, const Message& request, rcl::ServiceInfo* info = nullptr);

  // Ends waiting calls with the layer's error; later calls fail.
  void Close() { client_->Close(); }

  const ServiceTypeSupport& type_support() const { return *type_support_; }
  rcl::Client& client() const { return *client_; }

 private:
  ServiceClient(const ServiceTypeSupport& type_support, std::shared_ptr<rcl::Client> client)
      : type_support_(&type_support), client_(std::move(client)) {}

  const ServiceTypeSupport* type_support_;
  std::shared_ptr<rcl::Client> client_;
};

}  // namespace tarn::rosidl
