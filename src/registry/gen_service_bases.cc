// Build-time tool: writes, for every service of the named files, the server interface name
// `<package>::<Service>Server` (gRPC's generated `<Service>::Service`), its registration
// `Register<Service>Server`, and a default server `Unimplemented<Service>Server` whose every
// method answers gRPC status 12 with "method <Name> not implemented" (gRPC's own generated
// base answers with an empty text), and a forwarder `<Service>Forwarder<Core, Calls>` that
// hands each method to the core object when it has a handler of that method's form and
// answers the rest as the default server.
//
//   tarnwick_gen_service_bases <descriptor set> <out dir> <file.proto>...
//
// The descriptor set must hold the named files and all their imports (protoc --include_imports).

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "registry/cpp_names.h"

namespace {

namespace pb = google::protobuf;

using tarn::registry::CppScope;
using tarn::registry::CppType;

std::string Signature(const pb::MethodDescriptor& m) {
  const std::string req = CppType(m.input_type());
  const std::string resp = CppType(m.output_type());
  if (m.client_streaming() && m.server_streaming()) {
    return "::grpc::ServerContext*, ::grpc::ServerReaderWriter<" + resp + ", " + req + ">*";
  }
  if (m.client_streaming()) {
    return "::grpc::ServerContext*, ::grpc::ServerReader<" + req + ">*, " + resp + "*";
  }
  if (m.server_streaming()) {
    return "::grpc::ServerContext*, const " + req + "*, ::grpc::ServerWriter<" + resp + ">*";
  }
  return "::grpc::ServerContext*, const " + req + "*, " + resp + "*";
}

// The forwarding override of one method. Handler forms, with `ctx` a `Calls::Context`:
//   unary            Result<Resp> M(ctx, const Req&)
//   server streaming Error M(ctx, const Req&, ServerWriter<Resp>*)
//   client streaming Result<Resp> M(ctx, ServerReader<Req>*)
//   bidi streaming   Error M(ctx, ServerReaderWriter<Resp, Req>*)
// `Calls::Reply` and `Calls::Stream` run the handler with the call's context and turn its
// outcome into the status.
std::string Forward(const pb::MethodDescriptor& m, const std::string& server) {
  const std::string req = CppType(m.input_type());
  const std::string resp = CppType(m.output_type());
  std::string params, args, call, outcome;
  if (m.client_streaming() && m.server_streaming()) {
    params = "::grpc::ServerContext* context, ::grpc::ServerReaderWriter<" + resp + ", " + req + ">* stream";
    args = "context, stream";
    call = "c.NAME(ctx, stream)";
    outcome = "calls_.Stream(context, [&](const typename Calls::Context& ctx) { return core_.NAME(ctx, stream); })";
  } else if (m.client_streaming()) {
    params = "::grpc::ServerContext* context, ::grpc::ServerReader<" + req + ">* reader, " + resp + "* response";
    args = "context, reader, response";
    call = "c.NAME(ctx, reader)";
    outcome =
        "calls_.Reply(context, response, [&](const typename Calls::Context& ctx) { return core_.NAME(ctx, reader); })";
  } else if (m.server_streaming()) {
    params = "::grpc::ServerContext* context, const " + req + "* request, ::grpc::ServerWriter<" + resp + ">* writer";
    args = "context, request, writer";
    call = "c.NAME(ctx, *request, writer)";
    outcome =
        "calls_.Stream(context, [&](const typename Calls::Context& ctx) { return core_.NAME(ctx, *request, writer); })";
  } else {
    params = "::grpc::ServerContext* context, const " + req + "* request, " + resp + "* response";
    args = "context, request, response";
    call = "c.NAME(ctx, *request)";
    outcome =
        "calls_.Reply(context, response, [&](const typename Calls::Context& ctx) { return core_.NAME(ctx, *request); "
        "})";
  }
  auto subst = [&](std::string text) {
    for (size_t at; (at = text.find("NAME")) != std::string::npos;) text.replace(at, 4, m.name());
    return text;
  };
  std::ostringstream out;
  out << "  ::grpc::Status " << m.name() << "(" << params << ") override {\n"
      << "    if constexpr (requires(Core& c, const typename Calls::Context& ctx) { " << subst(call) << "; }) {\n"
      << "      return " << subst(outcome) << ";\n"
      << "    } else {\n"
      << "      return Unimplemented" << server << "::" << m.name() << "(" << args << ");\n"
      << "    }\n"
      << "  }\n";
  return out.str();
}

std::string Header(const pb::FileDescriptor& file) {
  std::string base = file.name().substr(0, file.name().size() - std::string(".proto").size());
  std::ostringstream out;
  out << "// Generated from the descriptor of " << file.name() << "; do not edit.\n"
      << "// Default servers: every method answers status 12, \"method <Name> not implemented\".\n"
      << "#pragma once\n\n"
      << "#include <grpcpp/grpcpp.h>\n\n"
      << "#include \"" << base << ".grpc.pb.h\"\n\n";
  const std::string ns = CppScope(file.package());
  if (!ns.empty()) out << "namespace " << ns.substr(2) << " {\n\n";
  for (int s = 0; s < file.service_count(); ++s) {
    const auto* service = file.service(s);
    const std::string server = service->name() + "Server";
    out << "using " << server << " = " << service->name() << "::Service;\n\n"
        << "inline void Register" << server << "(::grpc::ServerBuilder* registrar, " << server
        << "* impl) {\n  registrar->RegisterService(impl);\n}\n\n"
        << "class Unimplemented" << server << " : public " << server << " {\n public:\n";
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* m = service->method(i);
      out << "  ::grpc::Status " << m->name() << "(" << Signature(*m) << ") override {\n"
          << "    return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, \"method " << m->name()
          << " not implemented\");\n"
          << "  }\n";
    }
    out << "};\n\n";
    out << "template <class Core, class Calls>\n"
        << "class " << service->name() << "Forwarder : public Unimplemented" << server << " {\n public:\n"
        << "  " << service->name() << "Forwarder(Core& core, Calls& calls) : core_(core), calls_(calls) {}\n\n";
    for (int i = 0; i < service->method_count(); ++i) out << Forward(*service->method(i), server);
    out << "\n private:\n  Core& core_;\n  Calls& calls_;\n};\n\n";
  }
  if (!ns.empty()) out << "}  // namespace " << ns.substr(2) << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <descriptor set> <out dir> <file.proto>...\n";
    return 2;
  }
  pb::FileDescriptorSet set;
  std::ifstream in(argv[1], std::ios::binary);
  if (!in || !set.ParseFromIstream(&in)) {
    std::cerr << argv[1] << ": not a descriptor set\n";
    return 1;
  }
  pb::DescriptorPool pool;
  for (const auto& proto : set.file()) {  // imports come first in a set
    if (pool.BuildFile(proto) == nullptr) {
      std::cerr << proto.name() << ": does not build\n";
      return 1;
    }
  }
  const std::filesystem::path out_dir = argv[2];
  for (int i = 3; i < argc; ++i) {
    const auto* file = pool.FindFileByName(argv[i]);
    if (file == nullptr) {
      std::cerr << argv[i] << ": not in the descriptor set\n";
      return 1;
    }
    std::string name = file->name();
    auto path = out_dir / (name.substr(0, name.size() - std::string(".proto").size()) + "_base.h");
    std::filesystem::create_directories(path.parent_path());
    const std::string text = Header(*file);
    // Rewrite only on change so dependants do not rebuild for nothing.
    std::ifstream old(path, std::ios::binary);
    std::string current((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (current == text) continue;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::cerr << path << ": cannot write\n";
      return 1;
    }
  }
  return 0;
}
