#include "proxy/servers.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "registry/service_version.h"
#include "support/fd.h"
#include "support/format.h"
#include "support/hardware_info.h"
#include "support/log.h"

namespace tarn::proxy {
namespace {

const char* kRobotProxyName = "tarnwick.RobotProxy";

// Listens on `address` ("host:port", "[v6]:port", or ":port" for every address) ourselves, so
// that a failure carries the system's cause for any form of the address and the server is
// listening before "Serving" is logged. gRPC takes the accepted connections (AcceptInto).
Result<std::unique_ptr<Fd>> ListenTcp(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("listen tcp %s: missing port in address", address);
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return Errorf("listen tcp %s: invalid port", address);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Errorf("listen tcp %s: lookup %s: %s", address, host, ::gai_strerror(rc));
  }
  std::vector<const addrinfo*> candidates;
  for (const addrinfo* a = found; a; a = a->ai_next) candidates.push_back(a);
  // Every address: one dual-stack IPv6 socket where there is IPv6; a host name: IPv4 first.
  const int first = host.empty() ? AF_INET6 : AF_INET;
  std::stable_partition(candidates.begin(), candidates.end(),
                        [first](const addrinfo* a) { return a->ai_family == first; });
  // One address, as the first that has a socket; its failure is the answer.
  Error err = Errorf("listen tcp %s: no address", address);
  for (const addrinfo* a : candidates) {
    const int sock = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int sock_errno = errno;
    auto fd = std::make_unique<Fd>(sock);
    const int on = 1, off = 0;
    if (sock < 0) {
      err = Errorf("listen tcp %s: socket: %s", address, std::strerror(sock_errno));
      if (sock_errno == EAFNOSUPPORT) continue;  // no IPv6 here
    } else if (::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
               (a->ai_family == AF_INET6 && host.empty() &&
                ::setsockopt(fd->get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)) {
      err = Errorf("listen tcp %s: setsockopt: %s", address, std::strerror(errno));
    } else if (::bind(fd->get(), a->ai_addr, a->ai_addrlen) != 0) {
      err = Errorf("listen tcp %s: bind: %s", address, std::strerror(errno));
    } else if (::listen(fd->get(), SOMAXCONN) != 0) {
      err = Errorf("listen tcp %s: listen: %s", address, std::strerror(errno));
    } else {
      ::freeaddrinfo(found);
      return fd;
    }
    break;
  }
  ::freeaddrinfo(found);
  return err;
}

// Hands every accepted connection to gRPC until accepting fails for good. A shortage of
// descriptors or memory passes: accepting pauses (5 ms doubling to 1 s) and goes on.
Error AcceptInto(int listener, grpc::experimental::ExternalConnectionAcceptor& acceptor, const std::string& address) {
  std::chrono::milliseconds pause{0};
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        pause = std::clamp(pause * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(pause);
        continue;
      }
      return Errorf("accept tcp %s: accept4: %s", address, std::strerror(err));
    }
    pause = std::chrono::milliseconds(0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters conn;
    conn.listener_fd = listener;
    conn.fd = fd;
    acceptor.HandleNewConnection(&conn);  // gRPC owns fd from here on
  }
}

// How often a dial still waiting for the cloud reads the trust roots again.
constexpr auto kRootsRecheck = std::chrono::seconds(30);
// The longest keep-alive time a channel takes.
constexpr std::chrono::milliseconds kLongestKeepalive{std::numeric_limits<int>::max()};
// A tunnel up this long worked: its end, clean or not, is redialled at once and starts the
// back-off over. One the cloud ends sooner, whatever it did on it, is redialled after the
// back-off, so that a cloud that turns the robot away, at once or after a call or two, is
// dialled a few times a minute, not without a pause.
constexpr auto kTunnelLived = std::chrono::seconds(10);
// The longest wait between attempts of a dial that cannot reach the cloud: with gRPC's jitter
// of a fifth, within the loop's own 30 s rather than gRPC's 120 s.
constexpr std::chrono::milliseconds kLongestRedial{25000};

// How gRPC ends the tunnel's call when the cloud sends GOAWAY "too_many_pings".
bool EndedForPinging(const Error& err) {
  return err.status() && err.status()->code == grpc::StatusCode::UNAVAILABLE &&
         err.status()->description == "Too many pings";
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
  auto listener = ListenTcp(address);
  if (!listener.ok()) return listener.error();
  log::Infoln(address, "net.Listening...");

  RobotProxyService service(proxy, calls);
  std::map<std::string, std::string> versions;
  ReflectionV1Service reflection({kRobotProxyName});
  grpc::ServerBuilder builder;
  auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  builder.SetMaxReceiveMessageSize(tunnel::kMaxReceiveMessageSize);
  ::tarnwick::RegisterRobotProxyServer(&builder, &service);
  RegisterRobotProxyService(versions);
  builder.RegisterService(&reflection);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return Errorf("grpc: the server for %s did not start", address);
  log::Infof("Serving");
  return AcceptInto((*listener)->get(), *acceptor, address);
}

TunnelHost::TunnelHost(RobotProxy& proxy, GrpcCalls& calls) : service_(proxy, calls), reflection_({kRobotProxyName}) {}

Result<std::unique_ptr<TunnelHost>> TunnelHost::Start(RobotProxy& proxy, GrpcCalls& calls) {
  std::unique_ptr<TunnelHost> host(new TunnelHost(proxy, calls));
  auto in_process = tunnel::InProcessHost::Start({&host->service_, &host->reflection_});
  if (!in_process.ok()) return in_process.error();
  host->host_ = std::move(*in_process);
  return host;
}

CycleResult ServeThroughTunnel(const Config& config, std::chrono::milliseconds keepalive, TunnelHost& host,
                               const ServePaths& paths) {
  const std::string& url = config.Envs.Tunnel.Addr.Url;
  auto roots = LoadCaCertificates(paths.ca_file);
  if (!roots.ok()) return {.err = roots.error()};
  // The tunnel always uses TLS, whatever IsSecure says.
  auto channel = DialWithKeepalive(url, TlsCredentials(*roots), KeepaliveParams{keepalive, std::chrono::seconds(5)},
                                   kLongestRedial);
  if (!channel.ok()) return {.err = channel.error()};
  // No deadline; but a cloud that moved to a certificate of another CA is reached only with the
  // bundle the system rewrote for it, maybe after this dial began.
  while (!WaitUntilConnected(**channel, Context::Background().WithTimeout(kRootsRecheck)).ok()) {
    auto now = LoadCaCertificates(paths.ca_file);
    if (!now.ok() || *now != *roots) {
      log::Infof("%s no longer holds the roots of this dial to %s: dialling again", paths.ca_file, url);
      return {};
    }
  }
  log::Infoln(url, "Connected");

  tunnel::ReverseTunnelServer server(*channel, host.host());
  std::map<std::string, std::string> versions;
  if (Error err = server.TryRegisterService(tunnel::DescribeService<::tarnwick::RobotProxy>(), &host.robot_proxy());
      !err.ok()) {
    return {.err = err};
  }
  RegisterRobotProxyService(versions);
  std::string services = EncodeServiceVersions(versions);
  if (Error err = server.TryRegisterService(tunnel::DescribeService<grpc::reflection::v1::ServerReflection>(),
                                            &host.reflection());
      !err.ok()) {
    return {.err = err};
  }
  std::string robot_name = HostName();
  auto hw = hardware_info::NewHardwareInfo(paths.hardware_library);
  if (!hw.ok()) return {.err = hw.error()};
  auto id = hw->GetUuid();
  if (!id.ok()) return {.err = id.error()};

  grpc::ClientContext ctx;
  ctx.AddMetadata("hostname", id->ToString());
  ctx.AddMetadata("services", services);
  ctx.AddMetadata("robotname", robot_name);
  log::Infof("Serving");
  const auto opened = std::chrono::steady_clock::now();
  auto result = server.Serve(&ctx);
  const bool lived = result.started && std::chrono::steady_clock::now() - opened >= kTunnelLived;
  return {.served = result.started, .lived = lived, .err = result.err.ToError()};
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
  std::chrono::milliseconds keepalive = std::chrono::seconds(10);
  for (;;) {
    CycleResult cycle = ServeThroughTunnel(config, keepalive, host, paths);
    if (!cycle.err.ok()) {
      log::Errorln("TunnelServer error: ", cycle.err.message());
      if (EndedForPinging(cycle.err)) keepalive = std::min(keepalive * 2, kLongestKeepalive);
    }
    if (cycle.lived) {
      backoff.Reset();
      continue;
    }
    // A dial given up for new roots redials at once too.
    if (cycle.err.ok() && !cycle.served) continue;
    std::this_thread::sleep_for(backoff.Next());
  }
}

}  // namespace tarn::proxy
