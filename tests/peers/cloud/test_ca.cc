/*
 * Uses OpenSSL to make a self-signed authority and a loopback server certificate signed by it, and
 * hands both out as PEM text. The authority comes first, because the server certificate takes its
 * issuer name, key identifier and signature from it. OpenSSL objects live only inside Generate;
 * what remains is four strings, which are written to files or turned into gRPC credentials. The
 * server side presents the server pair, while the client side needs nothing but the CA certificate
 * as its root.
 */
#include "test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

namespace tarn::peers {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey NewKey() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// The context names the issuer and the subject, from which values such as "hash" and "keyid" are
// computed. The subject's public key must therefore be set before this is called, and the issuer
// must already have its own key identifier.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeds.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes a self-signed CA certificate, signed with `key` itself. Pass issuer and
// issuer_key together or leave both null, or the issuer name and the signature will not match.
// Returns null when an extension or the signature fails.
Cert NewCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // DER integers are signed. With the top bit clear (0xff becomes 0x7f) the serial is positive in
  // its 16 bytes and needs no leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tarnwick tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // Copies the name as it is now, so a self-signed certificate needs its subject entries added
  // before this.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok;
  if (issuer == nullptr) {
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    // TLS clients match the address they dial against the alternative names, so both the IP and
    // the DNS form are listed.
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return nullptr;
  // The signature covers every field and extension, so nothing may be changed after this.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string Pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The BIO owns the bytes behind data; they are copied before it is freed on return.
  return std::string(data, static_cast<size_t>(n));
}

std::string Pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so it loads without a prompt.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<TestCa> TestCa::Generate() {
  Pkey ca_key = NewKey();
  Pkey server_key = NewKey();
  if (!ca_key || !server_key) return Error("test CA: cannot make keys");
  Cert ca = NewCert(ca_key.get(), "tarnwick test CA", nullptr, nullptr);
  if (!ca) return Error("test CA: cannot make the CA certificate");
  Cert server = NewCert(server_key.get(), "localhost", ca.get(), ca_key.get());
  if (!server) return Error("test CA: cannot make the server certificate");
  TestCa out;
  out.ca_cert = Pem(ca.get());
  out.ca_key = Pem(ca_key.get());
  out.server_cert = Pem(server.get());
  out.server_key = Pem(server_key.get());
  return out;
}

Error TestCa::WriteTo(const std::string& dir) const {
  const std::pair<const char*, const std::string*> files[] = {
      {"ca.crt", &ca_cert}, {"ca.key", &ca_key}, {"server.crt", &server_cert}, {"server.key", &server_key}};
  for (const auto& [name, text] : files) {
    // Existing files are replaced, but dir must exist, as ofstream creates no directories. A
    // failure returns at once and leaves the files written before it.
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out << *text;
    if (!out.good()) return Error(std::string("cannot write ") + dir + "/" + name);
  }
  return Error();
}

std::shared_ptr<grpc::ServerCredentials> TestCa::ServerCredentials() const {
  grpc::SslServerCredentialsOptions opts;
  opts.pem_key_cert_pairs.push_back({server_key, server_cert});
  return grpc::SslServerCredentials(opts);
}

std::shared_ptr<grpc::ChannelCredentials> TestCa::ChannelCredentials() const {
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = ca_cert;
  return grpc::SslCredentials(opts);
}

}  // namespace tarn::peers
