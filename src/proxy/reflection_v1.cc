/*
 * Answers schema queries on a bidirectional stream from a descriptor pool, so that a client can
 * discover services and decode messages without their .proto files. The stream loop reads one
 * request, builds its answer and writes it before reading the next. Lookups by file name, symbol
 * or extension all end in the same walk over the found file's imports. That walk shares a set of
 * sent file names with the loop, which keeps later answers on the stream short. A failed lookup
 * becomes an error inside the response, not the status of the call.
 */
#include "proxy/reflection_v1.h"

#include <algorithm>
#include <deque>
#include <exception>

#include "registry/schema.h"

namespace tarn::proxy {
namespace {

namespace pb = google::protobuf;
using grpc::reflection::v1::ServerReflectionResponse;

// The error shares a oneof with the other answers, so setting it replaces any answer already in
// the response.
void SetError(ServerReflectionResponse& response, grpc::StatusCode code, std::string message) {
  auto* error = response.mutable_error_response();
  error->set_error_code(static_cast<int32_t>(code));
  error->set_error_message(std::move(message));
}

}  // namespace

ReflectionV1Service::ReflectionV1Service(std::vector<std::string> services, const pb::DescriptorPool* pool)
    : services_(std::move(services)), pool_(pool) {
  // Added before the sort, since std::unique drops only adjacent duplicates; a caller that also
  // names this service still gets it listed once.
  services_.push_back(grpc::reflection::v1::ServerReflection::service_full_name());
  std::sort(services_.begin(), services_.end());
  services_.erase(std::unique(services_.begin(), services_.end()), services_.end());
}

grpc::Status ReflectionV1Service::ServerReflectionInfo(grpc::ServerContext* /*context*/,
                                                       grpc::ServerReaderWriter<Response, Request>* stream) {
  try {
    // Lives as long as the call, so a new stream starts with nothing counted as sent.
    std::set<std::string> sent;
    Request request;
    while (stream->Read(&request)) {
      // A failed write means the stream is broken, so no further request is read.
      if (!stream->Write(Answer(request, sent))) break;
    }
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
}

// Walks the imports breadth first, which puts the asked file at the front of the answer.
void ReflectionV1Service::AddFiles(const pb::FileDescriptor& file, std::set<std::string>& sent,
                                   Response& response) const {
  auto* files = response.mutable_file_descriptor_response();
  // Per request, unlike `sent`: it ends the walk when two files import the same third one.
  std::set<std::string> visited;
  std::deque<const pb::FileDescriptor*> queue{&file};
  while (!queue.empty()) {
    const pb::FileDescriptor* current = queue.front();
    queue.pop_front();
    if (!visited.insert(current->name()).second) continue;
    // The asked file always goes; an import only when the client has not had it yet.
    const bool new_to_client = sent.insert(current->name()).second;
    // If a.proto imports b.proto, asking for a sends a and b; asking for b afterwards sends b
    // again, and asking for a once more sends a alone.
    if (current == &file || new_to_client) {
      files->add_file_descriptor_proto(registry::SerializedDescriptor(*current));
    }
    for (int i = 0; i < current->dependency_count(); ++i) {
      queue.push_back(current->dependency(i));
    }
  }
}

ReflectionV1Service::Response ReflectionV1Service::Answer(const Request& request, std::set<std::string>& sent) const {
  Response response;
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;

  switch (request.message_request_case()) {
    case Request::kFileByFilename: {
      const auto* file = pool_->FindFileByName(request.file_by_filename());
      if (file == nullptr) {
        SetError(response, grpc::StatusCode::NOT_FOUND, "file not found: " + request.file_by_filename());
      } else {
        AddFiles(*file, sent, response);
      }
      break;
    }
    case Request::kFileContainingSymbol: {
      const auto* file = pool_->FindFileContainingSymbol(request.file_containing_symbol());
      if (file == nullptr) {
        SetError(response, grpc::StatusCode::NOT_FOUND, "symbol not found: " + request.file_containing_symbol());
      } else {
        AddFiles(*file, sent, response);
      }
      break;
    }
    case Request::kFileContainingExtension: {
      const auto& ext = request.file_containing_extension();
      const auto* type = pool_->FindMessageTypeByName(ext.containing_type());
      // The extension lookup needs a resolved type, so an unknown type skips it and gets its own
      // error below.
      const auto* field = type != nullptr ? pool_->FindExtensionByNumber(type, ext.extension_number()) : nullptr;
      if (type == nullptr) {
        SetError(response, grpc::StatusCode::NOT_FOUND, "type not found: " + ext.containing_type());
      } else if (field == nullptr) {
        SetError(response, grpc::StatusCode::NOT_FOUND,
                 "extension not found: " + ext.containing_type() + " " + std::to_string(ext.extension_number()));
      } else {
        AddFiles(*field->file(), sent, response);
      }
      break;
    }
    case Request::kAllExtensionNumbersOfType: {
      const auto* type = pool_->FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (type == nullptr) {
        SetError(response, grpc::StatusCode::NOT_FOUND, "type not found: " + request.all_extension_numbers_of_type());
        break;
      }
      std::vector<const pb::FieldDescriptor*> extensions;
      pool_->FindAllExtensions(type, &extensions);
      // Taken even when no extension was found, so a known type without extensions gets an empty
      // list, not an error.
      auto* numbers = response.mutable_all_extension_numbers_response();
      numbers->set_base_type_name(type->full_name());
      for (const auto* field : extensions) numbers->add_extension_number(field->number());
      break;
    }
    case Request::kListServices: {
      auto* list = response.mutable_list_services_response();
      for (const auto& name : services_) list->add_service()->set_name(name);
      break;
    }
    case Request::MESSAGE_REQUEST_NOT_SET:
      SetError(response, grpc::StatusCode::INVALID_ARGUMENT, "invalid MessageRequest: none set");
      break;
  }
  return response;
}

}  // namespace tarn::proxy
