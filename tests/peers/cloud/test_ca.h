#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <string>

#include "support/error.h"

namespace tarn::peers {

// A certificate authority made at test time, with one server certificate for 127.0.0.1 and
// localhost, so that tests talk TLS on loopback without files in the tree.
struct TestCa {
  std::string ca_cert;  // PEM
  std::string ca_key;
  std::string server_cert;
  std::string server_key;

  // P-256 keys, valid from an hour ago for two days.
  static Result<TestCa> Generate();

  // Writes ca.crt, ca.key, server.crt and server.key into dir.
  Error WriteTo(const std::string& dir) const;

  std::shared_ptr<grpc::ServerCredentials> ServerCredentials() const;
  // Trusts this CA alone.
  std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials() const;
};

}  // namespace tarn::peers
