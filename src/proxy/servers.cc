#include "proxy/servers.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "registry/service_version.h"
#include "support/format.h"
#include "support/hardware_info.h"
#include "support/log.h"

namespace tarn::proxy {
namespace {

const char* kRobotProxyName = "tarnwick.RobotProxy";

// Binds the address once ourselves so a taken port gives the system's own error text;
// gRPC's builder only says that it could not start.
Error CheckListen(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("listen tcp %s: missing port in address", address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (const std::exception&) {
    return Errorf("listen tcp %s: invalid port", address);
  }
  sockaddr_in6 a6{};
  sockaddr_in a4{};
  sockaddr* sa = nullptr;
  socklen_t len = 0;
  int family = AF_INET;
  if (host.empty() || host == "0.0.0.0") {
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, host.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) == 1) {
    family = AF_INET6;
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    sa = reinterpret_cast<sockaddr*>(&a6);
    len = sizeof a6;
  } else {
    return {};  // a host name: gRPC resolves it
  }
  if (family == AF_INET) {
    a4.sin_port = htons(static_cast<uint16_t>(port));
    sa = reinterpret_cast<sockaddr*>(&a4);
    len = sizeof a4;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen tcp %s: socket: %s", address, std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  Error err;
  if (::bind(fd, sa, len) != 0) {
    err = Errorf("listen tcp %s: bind: %s", address, std::strerror(errno));
  } else if (::listen(fd, 1) != 0) {
    err = Errorf("listen tcp %s: listen: %s", address, std::strerror(errno));
  }
  ::close(fd);
  return err;
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

void RegisterRobotProxyService(std::map<std::string, std::string>& versions) {
  versions[::tarnwick::RobotProxy::service_full_name()] = registry::RobotProxyServiceVersion();
}

std::string EncodeServiceVersions(const std::map<std::string, std::string>& versions) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, version] : versions) j[name] = version;
  return j.dump();
}

Error ServeOnTcp(const Config& config, RobotProxy& proxy, GrpcCalls& calls) {
  const std::string& address = config.Run.Server.Address;
  if (Error err = CheckListen(address); !err.ok()) return err;
  log::Infoln(address, "net.Listening...");

  RobotProxyService service(proxy, calls);
  std::map<std::string, std::string> versions;
  registry::ReflectionV1Service reflection({kRobotProxyName});
  grpc::ServerBuilder builder;
  int port = 0;
  // ":port" means every address; gRPC spells that "[::]:port".
  const std::string listen = address.rfind(':') == 0 ? "[::]" + address : address;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(tunnel::kMaxReceiveMessageSize);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);  // a taken port must stay an error
  ::tarnwick::RegisterRobotProxyServer(&builder, &service);
  RegisterRobotProxyService(versions);
  builder.RegisterService(&reflection);
  log::Infof("Serving");
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return Errorf("listen tcp %s: the gRPC server could not listen", address);
  server->Wait();
  return Error("grpc: the server stopped");
}

TunnelHost::TunnelHost(RobotProxy& proxy, GrpcCalls& calls) : service_(proxy, calls), reflection_({kRobotProxyName}) {}

Result<std::unique_ptr<TunnelHost>> TunnelHost::Start(RobotProxy& proxy, GrpcCalls& calls) {
  std::unique_ptr<TunnelHost> host(new TunnelHost(proxy, calls));
  auto in_process = tunnel::InProcessHost::Start({&host->service_, &host->reflection_});
  if (!in_process.ok()) return in_process.error();
  host->host_ = std::move(*in_process);
  return host;
}

CycleResult ServeThroughTunnel(const Config& config, TunnelHost& host, const ServePaths& paths) {
  const std::string& url = config.Envs.Tunnel.Addr.Url;
  // The tunnel always uses TLS, whatever IsSecure says.
  GrpcEndpoint endpoint{url, true};
  auto channel = endpoint.GetGrpcConnectionWithKeepalive(
      KeepaliveParams{std::chrono::seconds(10), std::chrono::seconds(5)}, Context::Background(), paths.ca_file);
  if (!channel.ok()) return {false, channel.error()};
  log::Infoln(url, "Connected");

  tunnel::ReverseTunnelServer server(*channel, host.host());
  std::map<std::string, std::string> versions;
  if (Error err = server.TryRegisterService(tunnel::DescribeService<::tarnwick::RobotProxy>(), &host.robot_proxy());
      !err.ok()) {
    return {false, err};
  }
  RegisterRobotProxyService(versions);
  std::string services = EncodeServiceVersions(versions);
  if (Error err = server.TryRegisterService(tunnel::DescribeService<grpc::reflection::v1::ServerReflection>(),
                                            &host.reflection());
      !err.ok()) {
    return {false, err};
  }
  std::string robot_name = HostName();
  auto hw = hardware_info::NewHardwareInfo(paths.hardware_library);
  if (!hw.ok()) return {false, hw.error()};
  auto id = hw->GetUuid();
  if (!id.ok()) return {false, id.error()};

  grpc::ClientContext ctx;
  ctx.AddMetadata("hostname", id->ToString());
  ctx.AddMetadata("services", services);
  ctx.AddMetadata("robotname", robot_name);
  log::Infof("Serving");
  auto result = server.Serve(&ctx);
  return {result.started, result.err.ToError()};
}

std::chrono::milliseconds Backoff::Next() {
  using namespace std::chrono;
  milliseconds base = seconds(1) * (1 << std::min(attempt_, 5));
  if (base > seconds(30)) base = seconds(30);
  ++attempt_;
  // Jitter of up to a fifth either way, so a fleet does not redial in step.
  std::uniform_int_distribution<int64_t> jitter(-base.count() / 5, base.count() / 5);
  return std::clamp(base + milliseconds(jitter(rng_)), milliseconds(seconds(1)), milliseconds(seconds(30)));
}

void RunTunnelLoop(const Config& config, TunnelHost& host, const ServePaths& paths) {
  Backoff backoff;
  for (;;) {
    CycleResult cycle = ServeThroughTunnel(config, host, paths);
    if (cycle.err.ok()) {
      backoff.Reset();
      continue;
    }
    log::Errorln("TunnelServer error: ", cycle.err.message());
    if (cycle.served) backoff.Reset();
    std::this_thread::sleep_for(backoff.Next());
  }
}

}  // namespace tarn::proxy
