#pragma once

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>

#include <set>
#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"

namespace tarn::proxy {

// gRPC server reflection v1 (`grpc.reflection.v1.ServerReflection`), answering from a descriptor
// pool, by default the process's generated one. Register it on any grpc::ServerBuilder; give it
// the full names of the services that server carries (it lists itself too).
//
// A file is sent with those of its transitive imports not yet sent on the same stream, the asked
// file first. Unknown names get an error response with NOT_FOUND; the stream goes on.
class ReflectionV1Service final : public grpc::reflection::v1::ServerReflection::Service {
 public:
  using Request = grpc::reflection::v1::ServerReflectionRequest;
  using Response = grpc::reflection::v1::ServerReflectionResponse;

  explicit ReflectionV1Service(
      std::vector<std::string> services,
      const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool());

  grpc::Status ServerReflectionInfo(grpc::ServerContext* context,
                                    grpc::ServerReaderWriter<Response, Request>* stream) override;

  // The answer to one request; `sent` holds the files already sent on the stream.
  Response Answer(const Request& request, std::set<std::string>& sent) const;

 private:
  void AddFiles(const google::protobuf::FileDescriptor& file, std::set<std::string>& sent, Response& response) const;

  std::vector<std::string> services_;  // sorted, without duplicates; constant after construction
  const google::protobuf::DescriptorPool* pool_;
};

}  // namespace tarn::proxy
