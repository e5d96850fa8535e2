/*
 * Fetches one version of an object from an S3-compatible store into a local file.
 * DownloadObjectVersions reads the settings anew on each call through NewConfig, builds the
 * address with ObjectUrl and runs a signed GET with libcurl. A Transfer on its stack is shared
 * with the OnBody callback, which sends a success body to the destination file and keeps an error
 * body in memory. Once the transfer ends, the outcome is judged in a fixed order: write error,
 * transfer error, HTTP status, then flushing the file.
 */
#include "objstore/object_store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/log.h"

namespace tarn::objstore {
namespace {

constexpr uint32_t kDecodeConfigErrorCode = 101300006;
// SHA-256 of an empty body: a GET sends none.
constexpr char kEmptyBodySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Tested before each append, not after: with 65,535 bytes held, one more piece of up to 64 KiB
// still goes in, so the total stays below 128 KiB.
constexpr size_t kMaxErrorBody = 64 * 1024;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// An unset variable and one set to nothing look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The first set one of the lower- and upper-case forms of a proxy variable (libcurl itself
// ignores upper-case HTTP_PROXY).
std::string ProxyEnv(const char* lower, const char* upper) {
  std::string v = Env(lower);
  return v.empty() ? Env(upper) : v;
}

// Escapes byte by byte, so a space gives "%20" and a two-byte UTF-8 character gives two escapes. A
// slash is escaped too, which is why ObjectUrl splits the key first. The loop variable must stay
// unsigned: a negative char would index outside kHex.
std::string EncodeSegment(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The text between <tag> and </tag> of an S3 error body.
std::string XmlField(const std::string& body, const std::string& tag) {
  const size_t start = body.find("<" + tag + ">");
  if (start == std::string::npos) return "";
  // The 2 stands for the angle brackets: "<Code>" is 4 + 2 = 6 characters long.
  const size_t from = start + tag.size() + 2;
  const size_t end = body.find("</" + tag + ">", from);
  return end == std::string::npos ? "" : body.substr(from, end - from);
}

// State of one download, filled by OnBody during curl_easy_perform and read afterwards. The curl
// handle is borrowed, and a status of 0 means it has not been read yet.
struct Transfer {
  CURL* curl = nullptr;
  std::string dest;
  std::optional<Fd> file;
  bool opened = false;
  long status = 0;
  std::string error_body;
  Error write_error;

  // Opens the destination once the answer is known to be a success.
  bool OpenDest() {
    // Each try opens it again: what an earlier one wrote there goes.
    file.emplace(OpenForWrite(AT_FDCWD, dest, dest, 0666, Existing::kTruncate, &write_error));
    // Set even if the open failed, as it records the attempt; the failure itself is in
    // write_error.
    opened = true;
    return file->get() >= 0;
  }
};

// Returning fewer bytes than were offered makes libcurl abort the transfer, so 0 stops the
// download on a file error. The reason is left in write_error, because libcurl itself reports only
// a write failure.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  // Redirects are not followed, so a 3xx answer counts as an error here as well. The destination
  // is not opened for such answers, and a file already there keeps its content.
  if (t->status < 200 || t->status > 299) {
    if (t->error_body.size() < kMaxErrorBody) t->error_body.append(data, std::min(n, kMaxErrorBody));
    // Claims the whole piece even when the text is cut or dropped, so that the transfer runs to
    // its end and the status can be reported.
    return n;
  }
  if (!t->opened && !t->OpenDest()) return 0;
  if (t->file->get() < 0) return 0;
  t->write_error = WriteAll(t->file->get(), std::string_view(data, n), t->dest);
  return t->write_error.ok() ? n : 0;
}

// A JSON null counts as false and is no error. On a wrong type the message names the field but not
// its value; err is left untouched on success.
bool GetBool(const nlohmann::json& v, const char* field, Error* err) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) {
    *err = Errorf("field %s is not a boolean", field);
    return false;
  }
  return v.get<bool>();
}

std::string GetText(const nlohmann::json& v, const char* field, Error* err) {
  if (v.is_null()) return "";
  if (!v.is_string()) {
    *err = Errorf("field %s is not a string", field);
    return "";
  }
  return v.get<std::string>();
}

}  // namespace

// Key names match in any letter case and unknown keys are ignored. If two spellings of a key are
// present, the later in the parser's sorted order wins: "bucket" beats "Bucket", as capitals sort
// first.
Result<ObjectStoreConfig> LoadConfig(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes.ok()) {
    std::printf("load config conf failed:  %s\n", bytes.error().message().c_str());
    std::fflush(stdout);
    return Error("object store settings unavailable: " + bytes.error().message());
  }
  auto fail = [](const std::string& reason) -> Result<ObjectStoreConfig> {
    log::Errorf("ErrorCode: %d, decode config file failed: %s", kDecodeConfigErrorCode, reason);
    return Error("decode config file failed: " + reason);
  };
  // The parser's own messages quote the text near a fault, which may be the secret key.
  nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, false);
  if (doc.is_discarded()) return fail("not valid JSON");
  if (!doc.is_object()) return fail("not a JSON object");
  ObjectStoreConfig cfg;
  Error err;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string key = Lower(it.key());
    if (key == "accesskey") cfg.AccessKey = GetText(it.value(), "AccessKey", &err);
    if (key == "secretkey") cfg.SecretKey = GetText(it.value(), "SecretKey", &err);
    if (key == "endpoint") cfg.Endpoint = GetText(it.value(), "Endpoint", &err);
    if (key == "bucket") cfg.Bucket = GetText(it.value(), "Bucket", &err);
    if (key == "disablessl") cfg.DisableSSL = GetBool(it.value(), "DisableSSL", &err);
    if (key == "debug") cfg.Debug = GetBool(it.value(), "Debug", &err);
    // Checked after each key, so that a later bad field cannot replace the first error.
    if (!err.ok()) return fail(err.message());
  }
  return cfg;
}

// A settings file that exists but cannot be loaded is an error; the environment is used only if no
// file is found, and then all three variables must be set.
Result<ObjectStoreConfig> ObjectStore::NewConfig() const {
  ObjectStoreConfig cfg;
  auto exists = PathExists(settings_path_);
  if (exists.ok() && *exists) {
    auto loaded = LoadConfig(settings_path_);
    if (!loaded.ok()) return loaded.error();
    cfg = *loaded;
    // A file without a bucket names the default one; an empty bucket could fetch nothing.
    if (cfg.Bucket.empty()) cfg.Bucket = kDefaultBucket;
  } else {
    cfg.AccessKey = Env("AWS_ACCESS_KEY_ID");
    cfg.SecretKey = Env("AWS_SECRET_ACCESS_KEY");
    cfg.Endpoint = Env("AWS_ENDPOINT_URL");
    cfg.Bucket = kDefaultBucket;
    if (cfg.AccessKey.empty() || cfg.SecretKey.empty() || cfg.Endpoint.empty()) {
      return Errorf(
          "object store settings unavailable: no %s and AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_ENDPOINT_URL "
          "not all set",
          settings_path_);
    }
  }
  // These override whatever the file says, so there the two fields need only be booleans.
  cfg.DisableSSL = true;
  cfg.Debug = false;
  return cfg;
}

// Puts the bucket in the path, not in the host name. Bucket "maps", key "a b/c" and version "7"
// give an address ending in "/maps/a%20b/c?versionId=7"; an empty version leaves the query out.
Result<std::string> ObjectUrl(const ObjectStoreConfig& config, const std::string& key, const std::string& version) {
  if (config.Endpoint.empty()) return Error("object store endpoint is empty");
  if (config.Bucket.empty()) return Error("object store bucket is empty");
  if (key.empty()) return Error("object key is empty");
  std::string path = "/" + EncodeSegment(config.Bucket);
  size_t i = 0;
  // The bound includes key.size() so that a trailing slash survives: for "a/" the second round
  // starts at 2, finds an empty segment and adds the final "/".
  while (i <= key.size()) {
    size_t j = key.find('/', i);
    if (j == std::string::npos) j = key.size();
    const std::string_view seg(key.data() + i, j - i);
    if (seg == "." || seg == "..") return Errorf("object key %q leaves the bucket", key);
    path += "/" + EncodeSegment(seg);
    i = j + 1;
  }
  std::string endpoint = config.Endpoint;
  const size_t scheme_end = endpoint.find("://");
  if (scheme_end == std::string::npos) {
    // Without a scheme the endpoint is plain HTTP (the settings always disable TLS then).
    endpoint = "http://" + endpoint;
  } else {
    // Lowered for the comparison only; the URL keeps the endpoint's own spelling.
    const std::string scheme = Lower(endpoint.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return Errorf("object store endpoint scheme %q", scheme);
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  std::string url = endpoint + path;
  if (!version.empty()) url += "?versionId=" + EncodeSegment(version);
  return url;
}

// The destination is complete only if this returns success. After a failure midway, it holds what
// had arrived by then, and nothing here removes it.
Error ObjectStore::DownloadObjectVersions(const std::string& key, const std::string& version,
                                          const std::string& dest) const {
  auto cfg = NewConfig();
  if (!cfg.ok()) return cfg.error();
  auto url = ObjectUrl(*cfg, key, version);
  if (!url.ok()) return url.error();

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error("object store: cannot set up a transfer");
  // libcurl does not copy a header list, so this must outlive the transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, (std::string("x-amz-content-sha256: ") + kEmptyBodySha256).c_str()),
      curl_slist_free_all);
  Transfer t;
  t.curl = curl.get();
  t.dest = dest;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const bool https = url->rfind("https://", 0) == 0 || url->rfind("HTTPS://", 0) == 0;
  const std::string proxy = https ? ProxyEnv("https_proxy", "HTTPS_PROXY") : ProxyEnv("http_proxy", "HTTP_PROXY");
  const std::string no_proxy = ProxyEnv("no_proxy", "NO_PROXY");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url->c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Stops libcurl from normalizing the path, so the one built by ObjectUrl is sent as it is.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which matters in a program with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl signs the request itself, taking the user name as access key and the password as
  // secret key.
  curl_easy_setopt(c, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(c, CURLOPT_USERNAME, cfg->AccessKey.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, cfg->SecretKey.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
  // Set even when no proxy was found, so the choice made above holds and not libcurl's own reading
  // of the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  if (!no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  // A store that stops answering fails the download instead of holding the map switch.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  // Gives up after 60 seconds below 1,024 bytes a second. There is no limit on the total time, so
  // a large object on a slow but steady link can finish.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  // Read again because an answer without a body never calls OnBody, which would leave the status
  // at 0.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  // Comes before rc, which after a failed write would give only libcurl's general write error and
  // hide the cause.
  if (!t.write_error.ok()) {
    log::Println(t.write_error.message());
    return t.write_error;
  }
  if (rc != CURLE_OK) {
    return Errorf("get %s: %s", key, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  if (t.status < 200 || t.status > 299) {
    std::string code = XmlField(t.error_body, "Code"), message = XmlField(t.error_body, "Message");
    // For a body that is not S3 XML, such as a proxy's page: a 503 is then reported as "HTTP 503".
    if (code.empty()) code = Sprintf("HTTP %d", t.status);
    return Errorf("%s: %s (status code: %d)", code, message, t.status);
  }
  // An empty object never reaches the body callback.
  if (!t.opened && !t.OpenDest()) {
    log::Println(t.write_error.message());
    return t.write_error;
  }
  // Success is reported only after the data is flushed and the close has worked, since either can
  // bring up a late write error.
  if (::fsync(t.file->get()) != 0 || t.file->Close() != 0) {
    Error err = PathError("write", dest, errno);
    log::Println(err.message());
    return err;
  }
  return {};
}

}  // namespace tarn::objstore
