/*
 * Runs one service call by way of C structs: the request record is converted and sent, the
 * matching response is awaited, and a new record is filled from it. Each step returns at its first
 * error, and the OwnedCStruct holders release the C memory on every path.
 */
#include "rosidl/service_client.h"

#include <utility>

#include "rosidl/c_struct.h"

namespace tarn::rosidl {

// The client keeps a pointer to type_support, not a copy, so that object must outlive it.
Result<ServiceClient> ServiceClient::Create(std::shared_ptr<rcl::Node> node, std::string_view service_name,
                                            const ServiceTypeSupport& type_support,
                                            const std::optional<rcl::QoS>& options) {
  auto client = rcl::Client::Create(std::move(node), type_support.TypeSupport(), service_name,
                                    options.value_or(rcl::ServicesDefaultQoS()));
  if (!client.ok()) {
    return client.error();
  }
  return ServiceClient(type_support, std::shared_ptr<rcl::Client>(std::move(client).value()));
}

Result<std::unique_ptr<Message>> ServiceClient::Call(const Context& ctx, const Message& request,
                                                     rcl::ServiceInfo* info) {
  const MessageTypeSupport& request_ts = type_support_->Request();
  const MessageTypeSupport& response_ts = type_support_->Response();
  // Outlives the block below because it pairs the response with this request. The block itself
  // releases the request struct before the wait, which may be long.
  int64_t sequence = 0;
  {
    OwnedCStruct c_request(request_ts);
    if (c_request.get() == nullptr) {
      return NoCStruct(request_ts);
    }
    if (auto err = request_ts.AsCStruct(c_request.get(), request); !err.ok()) {
      return err;
    }
    auto sent = client_->SendRequest(c_request.get());
    if (!sent.ok()) {
      return sent.error();
    }
    sequence = sent.value();
  }
  OwnedCStruct c_response(response_ts);
  if (c_response.get() == nullptr) {
    return NoCStruct(response_ts);
  }
  if (auto err = client_->TakeResponse(ctx, sequence, c_response.get(), info); !err.ok()) {
    return err;
  }
  // Made only once a response has arrived, so a failed or cancelled wait creates no record.
  std::unique_ptr<Message> response = response_ts.New();
  if (auto err = response_ts.FromCStruct(*response, c_response.get()); !err.ok()) {
    return err;
  }
  return response;
}

}  // namespace tarn::rosidl
