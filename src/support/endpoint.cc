/*
 * Builds gRPC client channels, over TLS or plaintext, from a target and a CA file. Credentials
 * come first: the CA file is read, filtered down to the certificates that parse, and handed to
 * gRPC as its roots. A channel is then created either lazily or with keep-alive pings and an
 * immediate connection attempt, which the blocking variant follows by polling until the channel is
 * ready or the context ends. Failures come back as errors whose prefix tells a certificate problem
 * from a dialling one.
 */
#include "support/endpoint.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "support/files.h"
#include "support/format.h"

namespace tarn {
namespace {

Error CaError(const std::string& cause) { return Errorf("unable to load ca-certificates: %s", cause); }

Error DialError(const std::string& cause) { return Errorf("failed to dial gRPC server: %s", cause); }

// Keeps every block of type CERTIFICATE that parses, re-encoded, and counts them; blocks
// that are damaged or of another type are passed over.
int ParseCertificates(const std::string& pem, std::string* out) {
  // Reads straight from `pem` without copying it, so the string must outlive this BIO.
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  BIO* kept = BIO_new(BIO_s_mem());
  int count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    // The bytes left before the read; a failed read that does not lower this number ends the loop
    // instead of repeating forever.
    const size_t before = BIO_pending(in);
    if (PEM_read_bio(in, &name, &header, &der, &len) != 1) {
      // A block that does not decode is skipped like one of another type; stop at the end
      // of the data, or where nothing was consumed.
      const bool at_end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (at_end || BIO_pending(in) == 0 || static_cast<size_t>(BIO_pending(in)) >= before) break;
      continue;
    }
    // A block with PEM headers, such as an encrypted one, is passed over too, as its bytes are not
    // plain DER.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      // d2i_X509 advances the pointer it is given, so it gets a copy: `der` must stay intact to be
      // freed, and the copy has to land exactly on the block's end, which rejects a certificate
      // followed by extra bytes.
      const unsigned char* p = der;
      if (X509* cert = d2i_X509(nullptr, &p, len); cert != nullptr) {
        if (p == der + len && PEM_write_bio_X509(kept, cert) == 1) ++count;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  // Leave no failure behind in this thread's queue: TLS code running later reads it.
  ERR_clear_error();
  char* data = nullptr;
  // `data` points into memory owned by `kept`, so it is copied out before the BIO is freed.
  long n = BIO_get_mem_data(kept, &data);
  out->assign(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(kept);
  BIO_free(in);
  return count;
}

}  // namespace

Result<std::string> LoadCaCertificates(const std::string& path) {
  auto pem = ReadFile(path);
  if (!pem.ok()) return CaError(pem.error().message());
  std::string roots;
  // One good certificate is enough: a file with two good blocks and a damaged one yields two
  // roots. None at all must be an error, because gRPC takes empty roots as a request for its
  // default ones.
  if (ParseCertificates(*pem, &roots) == 0) return CaError("credentials: failed to append certificates");
  return roots;
}

std::shared_ptr<grpc::ChannelCredentials> TlsCredentials(std::string roots) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(roots);
  return grpc::SslCredentials(options);
}

Result<std::shared_ptr<grpc::ChannelCredentials>> EndpointCredentials(bool secure, const std::string& ca_file) {
  if (!secure) return grpc::InsecureChannelCredentials();
  auto roots = LoadCaCertificates(ca_file);
  if (!roots.ok()) return roots.error();
  return TlsCredentials(std::move(*roots));
}

// Loads the credentials before looking at the target, so a certificate problem is reported first
// and without the dial prefix.
Result<std::shared_ptr<grpc::Channel>> GrpcEndpoint::GetGrpcConnection(const std::string& ca_file) const {
  auto creds = EndpointCredentials(IsSecure, ca_file);
  if (!creds.ok()) return creds.error();
  if (Url.empty()) return DialError("empty target");
  auto channel = grpc::CreateChannel(Url, *creds);
  if (!channel) return DialError("cannot create client for " + Url);
  return channel;
}

Result<std::shared_ptr<grpc::Channel>> DialWithKeepalive(const std::string& target,
                                                         const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                                         const KeepaliveParams& keepalive,
                                                         std::chrono::milliseconds max_reconnect_backoff) {
  if (target.empty()) return DialError("empty target");
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(keepalive.time.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(keepalive.timeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Zero lifts gRPC's limit on pings sent with no data in between; with the limit, an idle
  // connection would stop being pinged after a few.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Zero, the default, leaves gRPC's own cap on the back-off in place.
  if (max_reconnect_backoff.count() > 0) {
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(max_reconnect_backoff.count()));
  }
  auto channel = grpc::CreateCustomChannel(target, creds, args);
  if (!channel) return DialError("cannot create client for " + target);
  // A new channel stays idle until it is used; asking for its state with this flag starts the
  // connection attempt now.
  channel->GetState(/*try_to_connect=*/true);
  return channel;
}

Result<std::shared_ptr<grpc::Channel>> GrpcEndpoint::GetGrpcConnectionWithKeepalive(const KeepaliveParams& keepalive,
                                                                                    const Context& ctx,
                                                                                    const std::string& ca_file) const {
  auto creds = EndpointCredentials(IsSecure, ca_file);
  if (!creds.ok()) return creds.error();
  auto dialled = DialWithKeepalive(Url, *creds, keepalive);
  if (!dialled.ok()) return dialled.error();
  // If the context ends first, the error is returned and this function's reference to the channel
  // is dropped with `dialled`.
  if (Error err = WaitUntilConnected(**dialled, ctx); !err.ok()) return err;
  return *dialled;
}

Error WaitUntilConnected(grpc::Channel& channel, const Context& ctx) {
  // The wait is cut into slices so that `ctx` ending is noticed.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  for (;;) {
    // Asked on each pass with the connect flag, so a channel that has fallen back to idle is
    // started again. Readiness is tested before `ctx`, so a connected channel counts as success
    // even when the context has already ended.
    grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return {};
    if (ctx.Done()) return DialError(ctx.Err().message());
    // Returns early once the state differs from the one just read, so a change between the two
    // calls is not missed. If `ctx` ends 30 ms into a slice and the state stays put, that is
    // noticed about 70 ms later.
    channel.WaitForStateChange(state, std::chrono::system_clock::now() + kSlice);
  }
}

}  // namespace tarn
