#pragma once

// The client of the S3-compatible object store that holds map files. Every download reads the
// settings and builds its transfer afresh; libcurl signs each request with AWS Signature V4.
//
// Settings: the JSON file at `settings_path` with the keys "AccessKey", "SecretKey",
// "Endpoint", "Bucket" (default "bucket-task-map"), "DisableSSL" and "Debug" (letter case of
// keys ignored). Without that file: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
// AWS_ENDPOINT_URL with the default bucket. With neither, downloads fail.

#include <string>

#include "support/error.h"

namespace tarn::objstore {

inline constexpr char kObjectStoreSettingsPath[] = "/opt/korvelin/envs_config/object-store.json";
inline constexpr char kSystemCaFile[] = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr char kDefaultBucket[] = "bucket-task-map";

struct ObjectStoreConfig {
  std::string AccessKey;
  std::string SecretKey;
  std::string Endpoint;
  std::string Bucket;
  bool DisableSSL = false;
  bool Debug = false;
};

// Reads the settings file. An unreadable file fails with "object store settings unavailable";
// one that does not decode fails with "decode config file failed: <reason>". The file's
// content never reaches an error or a log line: it holds the secret key.
Result<ObjectStoreConfig> LoadConfig(const std::string& path);

class ObjectStore {
 public:
  // `ca_file` holds the certificates trusted for https endpoints.
  explicit ObjectStore(std::string settings_path = kObjectStoreSettingsPath, std::string ca_file = kSystemCaFile)
      : settings_path_(std::move(settings_path)), ca_file_(std::move(ca_file)) {}

  // The settings as the next download uses them: the file when it exists, else the
  // environment. DisableSSL is always true and Debug false.
  Result<ObjectStoreConfig> NewConfig() const;

  // Fetches `key` (a `version` only when not empty) from the bucket into `dest`. A failed
  // request returns before `dest` is touched; a failed copy leaves what was written so far.
  Error DownloadObjectVersions(const std::string& key, const std::string& version, const std::string& dest) const;

 private:
  std::string settings_path_;
  std::string ca_file_;
};

// "<endpoint>/<bucket>/<key>[?versionId=...]" with every path segment percent-encoded; an
// endpoint without a scheme is plain HTTP. Keys that are empty or hold "." or ".." segments
// are refused, so no request can leave the bucket.
Result<std::string> ObjectUrl(const ObjectStoreConfig& config, const std::string& key, const std::string& version);

}  // namespace tarn::objstore
