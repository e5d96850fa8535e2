/*
 * Answers the record methods of a schema from their names and message shapes alone. Start installs
 * Serve as the ScriptedServer's fallback, so queued answers, refusals, handlers and defaults go
 * before it. Serve finds the method in the generated descriptor pool, builds request and response
 * by reflection and picks the store's operation by the name's prefix; an Update passes through
 * ApplyMask first. The outcome is one Answer, either the response message or a status.
 */
#include "record_server.h"

#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/field_mask_util.h>

#include <iostream>

#include "options/gorm.pb.h"

namespace tarn::peers {

namespace {

namespace pb = google::protobuf;

const pb::FieldDescriptor* Field(const pb::Message& msg, const char* name) {
  return msg.GetDescriptor()->FindFieldByName(name);
}

bool IsMessageField(const pb::FieldDescriptor* f, bool repeated) {
  // Null gives false, so a missing field needs no check of its own. Serve relies on this test
  // before MutableMessage and AddMessage, which fail fatally on a field of the wrong kind.
  return f && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && f->is_repeated() == repeated;
}

}  // namespace

grpc::Status RecordServer::ApplyMask(const pb::Message& request, pb::Message* record) {
  const pb::FieldDescriptor* f = Field(request, "gerogeri_gegege");
  if (f == nullptr || !request.GetReflection()->HasField(request, f)) return grpc::Status::OK;
  pb::FieldMask mask;
  // CopyFrom between different message types is a fatal error, so this field has to be a
  // google.protobuf.FieldMask.
  mask.CopyFrom(request.GetReflection()->GetMessage(request, f));
  if (mask.paths_size() == 0) return grpc::Status::OK;  // no mask: the whole payload
  for (const std::string& path : mask.paths()) {
    if (!pb::util::FieldMaskUtil::GetFieldDescriptors(record->GetDescriptor(), path, nullptr)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown field mask path \"" + path + "\"");
    }
  }
  // Only the named fields change: the stored record with those fields of the payload.
  std::unique_ptr<pb::Message> stored(record->New());
  // The stored record is found by the payload's own key, so the payload has to carry it even when
  // the mask does not name it.
  grpc::Status status = store_->Read(*record, *stored);
  if (!status.ok()) return status;
  pb::util::FieldMaskUtil::MergeOptions options;
  // Without these two options merging appends to repeated fields and mixes nested messages: stored
  // [1, 2] with payload [3] would become [1, 2, 3] instead of [3].
  options.set_replace_message_fields(true);
  options.set_replace_repeated_fields(true);
  pb::util::FieldMaskUtil::MergeMessageTo(*record, mask, options, stored.get());
  record->CopyFrom(*stored);
  return grpc::Status::OK;
}

std::unique_ptr<DatabaseRecordStore> TestRecordStore() {
  std::string why;
  auto store = DatabaseRecordStore::OpenForTest(&why);
  if (!store.ok()) {
    std::cerr << "record server: test database: " << store.error().message() << "\n";
    return nullptr;
  }
  return std::move(*store);
}

std::unique_ptr<RecordServer> RecordServer::Start(const TestCa* tls, int port,
                                                  std::unique_ptr<DatabaseRecordStore> store) {
  if (!store) return nullptr;
  std::unique_ptr<RecordServer> rs(new RecordServer());
  rs->store_ = std::move(store);
  rs->server_ = ScriptedServer::Start(tls, port);
  if (!rs->server_) return nullptr;
  rs->server_->SetFallback(
      [raw = rs.get()](const std::string& method, const std::string& request) { return raw->Serve(method, request); });
  return rs;
}

void RecordServer::SetMissingCode(grpc::StatusCode code) {
  MutexLock lock(&mu_);
  missing_code_ = code;
}

Answer RecordServer::Serve(const std::string& method, const std::string& request) {
  const Answer unimplemented = Answer::Fail(grpc::StatusCode::UNIMPLEMENTED, "");
  // "/pkg.Service/Method" names the method "pkg.Service.Method".
  const size_t slash = method.rfind('/');
  if (method.empty() || method[0] != '/' || slash == 0) return unimplemented;
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  // In "/pkg.Service/Method" the second slash is at 12, so the parts are the 11 characters from 1
  // and the rest from 13.
  const pb::MethodDescriptor* m = pool->FindMethodByName(method.substr(1, slash - 1) + "." + method.substr(slash + 1));
  if (!m) return unimplemented;
  pb::MessageFactory* factory = pb::MessageFactory::generated_factory();
  std::unique_ptr<pb::Message> req(factory->GetPrototype(m->input_type())->New());
  std::unique_ptr<pb::Message> resp(factory->GetPrototype(m->output_type())->New());
  if (!req->ParseFromString(request))
    return Answer::Fail(grpc::StatusCode::INVALID_ARGUMENT, "request does not decode");

  const std::string& name = m->name();
  auto verb = [&](const char* v) { return name.rfind(v, 0) == 0; };
  const pb::FieldDescriptor* payload = Field(*req, "payload");
  const pb::FieldDescriptor* result = Field(*resp, "result");
  grpc::Status status;
  // A method with the right prefix but without these fields falls through to UNIMPLEMENTED at the
  // end.
  if ((verb("Create") || verb("Update")) && IsMessageField(payload, false) && IsMessageField(result, false)) {
    pb::Message* record = req->GetReflection()->MutableMessage(req.get(), payload);
    if (verb("Update")) status = ApplyMask(*req, record);
    if (status.ok()) status = verb("Create") ? store_->Create(*record) : store_->Update(*record);
    // Create has refilled the record from its row, drawn key included; after Update it is the
    // payload, or what ApplyMask merged.
    if (status.ok()) resp->GetReflection()->MutableMessage(resp.get(), result)->CopyFrom(*record);
  } else if (verb("Read") && IsMessageField(result, false)) {
    status = store_->Read(*req, *resp->GetReflection()->MutableMessage(resp.get(), result));
  } else if (verb("Delete")) {
    // The method's object_type option names the record it deletes, in the service's package:
    // DeleteMap deletes MapData, DeletePoi PointOfInterest.
    const std::string& object = m->options().GetExtension(gorm::method).object_type();
    const pb::Descriptor* type =
        object.empty() ? nullptr : pool->FindMessageTypeByName(m->file()->package() + "." + object);
    if (!type) return unimplemented;
    status = store_->Delete(*type, *req);
  } else if (verb("List") && IsMessageField(Field(*resp, "results"), true)) {
    const pb::FieldDescriptor* results = Field(*resp, "results");
    std::vector<std::string> rows;
    status = store_->List(*req, *results->message_type(), &rows);
    for (const auto& bytes : rows) resp->GetReflection()->AddMessage(resp.get(), results)->ParseFromString(bytes);
  } else {
    return unimplemented;
  }
  // This covers a missing record in Update, Delete and the read inside ApplyMask as well as in
  // Read. If the code set is OK, the test below passes and the response goes out as it stands.
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) {
    MutexLock lock(&mu_);
    status = grpc::Status(missing_code_, status.error_message());
  }
  if (!status.ok()) return Answer::Fail(status.error_code(), status.error_message());
  return Answer::Reply(*resp);
}

}  // namespace tarn::peers
