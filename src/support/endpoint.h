#pragma once

// Cloud endpoints of the configuration and the gRPC client connections to them.
//
//   GrpcEndpoint ep{"cloud.example:443", true};
//   auto conn = ep.GetGrpcConnectionWithKeepalive();   // blocks until connected
//   if (!conn.ok()) return conn.error();               // "failed to dial gRPC server: ..."

#include <chrono>
#include <memory>
#include <string>

#include "support/context.h"
#include "support/error.h"

namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

namespace tarn {

inline constexpr char kCaCertificatesPath[] = "/etc/ssl/certs/ca-certificates.crt";

// Keep-alive pings of a client connection. The defaults are the cloud services'; the
// reverse tunnel asks for a 5 s timeout.
struct KeepaliveParams {
  std::chrono::milliseconds time{10000};    // a ping after this long without activity
  std::chrono::milliseconds timeout{1000};  // the connection closes when the ack takes longer
};

// Reads the PEM certificates of `path` for use as the only TLS trust roots; blocks that do
// not parse as certificates are skipped. Fails with "unable to load ca-certificates: ..."
// when the file cannot be read or holds no certificate.
Result<std::string> LoadCaCertificates(const std::string& path = kCaCertificatesPath);

// TLS trusting only `roots` (PEM certificates, as LoadCaCertificates gives them), verifying the
// target's host name, without client certificate.
std::shared_ptr<grpc::ChannelCredentials> TlsCredentials(std::string roots);

// The transport credentials of an endpoint: TLS trusting only the certificates of
// `ca_file`, verifying the target's host name, without client certificate; or plaintext,
// which never opens `ca_file`.
Result<std::shared_ptr<grpc::ChannelCredentials>> EndpointCredentials(bool secure,
                                                                      const std::string& ca_file = kCaCertificatesPath);

// A client connection to `target` with keep-alive pings, also while no call is open, that
// starts connecting in the background and returns at once; calls made before it is up wait
// for it. While `target` cannot be reached the waits between attempts grow, by gRPC's own
// back-off, to 120 s, or to `max_reconnect_backoff` when set (gRPC adds a fifth either way).
Result<std::shared_ptr<grpc::Channel>> DialWithKeepalive(const std::string& target,
                                                         const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                                         const KeepaliveParams& keepalive = {},
                                                         std::chrono::milliseconds max_reconnect_backoff = {});

// Waits until `channel` is connected, however long its endpoint stays unreachable (the channel
// retries with its own back-off). Only `ctx` ending stops the wait, with "failed to dial gRPC
// server: context canceled".
Error WaitUntilConnected(grpc::Channel& channel, const Context& ctx = Context::Background());

// A gRPC endpoint of the configuration: the target "host:port" and whether it is reached
// over TLS. Read from YAML under the keys "Url" and "IsSecure".
struct GrpcEndpoint {
  std::string Url;
  bool IsSecure = false;

  // A client connection that connects only when the first call needs it.
  Result<std::shared_ptr<grpc::Channel>> GetGrpcConnection(const std::string& ca_file = kCaCertificatesPath) const;

  // Dials blocking and returns once the connection is ready, however long the endpoint
  // stays unreachable (the client retries with its own back-off). Only `ctx` ending stops
  // the wait, with "failed to dial gRPC server: context canceled". Pings keep the
  // connection alive, also while no call is open.
  Result<std::shared_ptr<grpc::Channel>> GetGrpcConnectionWithKeepalive(
      const KeepaliveParams& keepalive = {}, const Context& ctx = Context::Background(),
      const std::string& ca_file = kCaCertificatesPath) const;

  friend bool operator==(const GrpcEndpoint&, const GrpcEndpoint&) = default;
};

}  // namespace tarn
