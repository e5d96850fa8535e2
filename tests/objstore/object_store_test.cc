/*
 * Checks how a store reads its settings, builds object URLs, signs requests and writes downloads
 * to disk. The config and URL tests need no server, the fixture tests download from a local s3rver
 * whose data folder is the test's own temp folder, and the signing test records the raw request
 * with a one-shot socket server. Environment variables are shared by the whole process, so the
 * fixture, the signing test and two of the config tests hold a ScopedEnv while they run.
 */
#include "objstore/object_store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "common/test_util.h"
#include "s3rver.h"
#include "support/fd.h"
#include "test_ca.h"

namespace tarn::objstore {
namespace {

namespace fs = std::filesystem;

using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteFile;

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  // Saves the old value before changing it, with nullopt for a name that was unset, so the
  // destructor can tell that from one set to an empty string. An empty value in the map means
  // unset: {"http_proxy", ""} removes the variable.
  explicit ScopedEnv(std::map<std::string, std::string> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v.empty()) {
        ::unsetenv(k.c_str());
      } else {
        ::setenv(k.c_str(), v.c_str(), 1);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Empty values, so ScopedEnv unsets these names. A proxy taken from the developer's shell could
// otherwise catch the requests meant for loopback.
const std::map<std::string, std::string> kNoEnv = {
    {"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}, {"AWS_ENDPOINT_URL", ""}, {"http_proxy", ""},
    {"HTTP_PROXY", ""},        {"https_proxy", ""},           {"HTTPS_PROXY", ""}};

// Keys match in any case, the unknown key with an array value is ignored, and the missing Bucket
// gets its default. The file asks for DisableSSL false and Debug true, yet the config must hold
// the opposite of both.
TEST(ObjectStoreConfigTest, FileKeysAnyCaseAndForcedFlags) {
  TempDir dir;
  ScopedEnv env(kNoEnv);
  WriteFile(dir / "s.json",
            R"({"accesskey":"AKIDEXAMPLE","SECRETKEY":"s3cr3t","Endpoint":"127.0.0.1:9","DisableSSL":false,)"
            R"("Debug":true,"Other":[1,2]})");
  auto cfg = ObjectStore(dir / "s.json").NewConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->AccessKey, "AKIDEXAMPLE");
  EXPECT_EQ(cfg->SecretKey, "s3cr3t");
  EXPECT_EQ(cfg->Endpoint, "127.0.0.1:9");
  EXPECT_EQ(cfg->Bucket, "bucket-task-map");
  EXPECT_TRUE(cfg->DisableSSL);
  EXPECT_FALSE(cfg->Debug);
}

TEST(ObjectStoreConfigTest, EnvironmentWhenNoFile) {
  TempDir dir;
  {
    // Destroyed at the end of this block, before kNoEnv is applied, so the second ScopedEnv saves
    // the values the process came with and not AK and SK.
    ScopedEnv env({{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}, {"AWS_ENDPOINT_URL", "http://h:1"}});
    auto cfg = ObjectStore(dir / "absent.json").NewConfig();
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->Bucket, "bucket-task-map");
    EXPECT_EQ(cfg->Endpoint, "http://h:1");
  }
  ScopedEnv env(kNoEnv);
  auto none = ObjectStore(dir / "absent.json").NewConfig();
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("object store settings unavailable"), std::string::npos);
}

// The same marker, TOPSECRETVALUE, sits in three broken shapes. The exact error text leaves no
// room for it, and the log is searched separately, because a parser's message could carry a piece
// of its input there.
TEST(ObjectStoreConfigTest, BadFileFailsWithoutShowingItsContent) {
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  };
  const Case cases[] = {
      {"not JSON", R"({"SecretKey":"TOPSECRETVALUE" oops)", "decode config file failed: not valid JSON"},
      {"wrong type", R"({"SecretKey":["TOPSECRETVALUE"]})",
       "decode config file failed: field SecretKey is not a string"},
      {"not an object", R"("TOPSECRETVALUE")", "decode config file failed: not a JSON object"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir / "s.json", c.content);
    testutil::LogCapture logs;
    auto cfg = ObjectStore(dir / "s.json").NewConfig();
    ASSERT_FALSE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg.error().message(), c.error) << c.name;
    EXPECT_NE(logs.text().find("ErrorCode: 101300006, decode config file failed"), std::string::npos) << c.name;
    EXPECT_EQ(logs.text().find("TOPSECRETVALUE"), std::string::npos) << c.name;
  }
}

// Keys are encoded once, with their slashes kept: "a b+c" becomes a%20b%2Bc, and the percent sign
// in "%2e%2e" becomes %25, so a server that decodes once gets that text back and not a dot
// segment. Real "." and ".." segments, an empty key and an ftp endpoint are refused.
TEST(ObjectUrlTest, PathStyleAndEncodedKeys) {
  struct Case {
    const char* endpoint;
    const char* key;
    const char* version;
    const char* url;  // empty: refused
  };
  const Case cases[] = {
      {"127.0.0.1:9000", "maps/a.pgm", "", "http://127.0.0.1:9000/bucket-task-map/maps/a.pgm"},
      {"https://s3.example:443/", "a b+c", "", "https://s3.example:443/bucket-task-map/a%20b%2Bc"},
      {"http://h", "k", "v 1", "http://h/bucket-task-map/k?versionId=v%201"},
      {"http://h", "x/%2e%2e/y", "", "http://h/bucket-task-map/x/%252e%252e/y"},
      {"http://h", "../other/x", "", ""},
      {"http://h", "a/./b", "", ""},
      {"http://h", "", "", ""},
      {"ftp://h", "k", "", ""},
  };
  for (const Case& c : cases) {
    ObjectStoreConfig cfg{"AK", "SK", c.endpoint, "bucket-task-map"};
    auto url = ObjectUrl(cfg, c.key, c.version);
    if (std::string(c.url).empty()) {
      EXPECT_FALSE(url.ok()) << c.key;
    } else {
      ASSERT_TRUE(url.ok()) << c.key << ": " << url.error().message();
      EXPECT_EQ(*url, c.url);
    }
  }
}

// s3rver accepts the account "S3RVER" / "S3RVER".
class S3rverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto err = server_.Start(dir_ / "");
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // Each call rewrites the same settings.json. The raw string ends inside the Endpoint value and
  // the last piece closes both string and object, so endpoint must need no JSON escaping.
  ObjectStore StoreFor(const std::string& endpoint, const std::string& ca = kSystemCaFile) {
    WriteFile(
        dir_ / "settings.json",
        R"({"AccessKey":"S3RVER","SecretKey":"S3RVER","Bucket":"bucket-task-map","Endpoint":")" + endpoint + "\"}");
    return ObjectStore(dir_ / "settings.json", ca);
  }

  // Declared first and so destroyed last: the server keeps its data in this folder and has to go
  // before it.
  TempDir dir_;
  peers::S3rver server_;
  ScopedEnv env_{kNoEnv};
};

TEST_F(S3rverTest, DownloadsSignedRequests) {
  // Three MiB of x, with the first byte of each 4096-byte block set to the block's number modulo
  // 256 (block 300 stores 44), so neighbouring blocks that come out swapped show up in the
  // comparison.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  ASSERT_TRUE(server_.Put("maps/zone%201/usemap.pgm", big).ok());
  ASSERT_TRUE(server_.Put("empty", "").ok());
  // Scheme-less endpoints are plain HTTP.
  ObjectStore store = StoreFor(Sprintf("127.0.0.1:%d", server_.port()));
  Error err = store.DownloadObjectVersions("maps/zone 1/usemap.pgm", "", dir_ / "out.pgm");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadAll(dir_ / "out.pgm"), big);
  // Old content goes in first, so that a download which left the file untouched for an empty body
  // would be noticed.
  WriteFile(dir_ / "empty.out", "old");
  err = store.DownloadObjectVersions("empty", "", dir_ / "empty.out");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadAll(dir_ / "empty.out"), "");
}

TEST_F(S3rverTest, MissingObjectLeavesTheFileAlone) {
  ObjectStore store = StoreFor(server_.Endpoint());
  WriteFile(dir_ / "keep", "previous");
  Error err = store.DownloadObjectVersions("nothing/here", "", dir_ / "keep");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("NoSuchKey"), std::string::npos) << err.message();
  EXPECT_EQ(ReadAll(dir_ / "keep"), "previous");
  // A wrong account is the store's refusal, not a silent success.
  WriteFile(dir_ / "settings.json",
            R"({"AccessKey":"WRONG","SecretKey":"x","Endpoint":")" + server_.Endpoint() + "\"}");
  // The object has to exist, or the failure below could come from a missing key instead of the
  // account.
  ASSERT_TRUE(server_.Put("k", "v").ok());
  Error denied = ObjectStore(dir_ / "settings.json").DownloadObjectVersions("k", "", dir_ / "k");
  EXPECT_FALSE(denied.ok());
}

// A download is written only into a regular file at its destination: a link, a fifo or a folder
// there fails it, naming the path, and stays as it is. A reader holds the fifo, so that a write
// into it would not wait.
TEST_F(S3rverTest, DestinationOnlyARegularFile) {
  ASSERT_TRUE(server_.Put("k", "the object").ok());
  ObjectStore store = StoreFor(server_.Endpoint());
  WriteFile(dir_ / "outside", "the user's file");
  const struct {
    const char* name;
    std::function<void(const std::string& at)> make;
    fs::file_type type;
    const char* error;
  } kinds[] = {
      {"link", [&](const std::string& at) { fs::create_symlink(dir_ / "outside", at); }, fs::file_type::symlink,
       " is a link: not followed"},
      {"fifo", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, fs::file_type::fifo,
       " is not a regular file: not written"},
      {"folder", [](const std::string& at) { fs::create_directory(at); }, fs::file_type::directory,
       " is not a regular file: not written"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string at = dir_ / k.name;
    k.make(at);
    // O_NONBLOCK lets the open return at once although the fifo has no writer. The other kinds get
    // -1, which skips the read below.
    Fd reader(k.type == fs::file_type::fifo ? ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    EXPECT_EQ(store.DownloadObjectVersions("k", "", at).message(), at + k.error);
    // symlink_status looks at the link itself; fs::status would follow it and report a regular
    // file.
    EXPECT_EQ(fs::symlink_status(at).type(), k.type);
    EXPECT_EQ(ReadAll(dir_ / "outside"), "the user's file");
    char byte;
    if (reader.get() >= 0) {
      // Without a writer the read returns 0, and with a silent one still open it returns -1 with
      // EAGAIN. Only a byte that went through gives 1.
      EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "written into the fifo";
    }
  }
}

// The certificate comes from a CA generated for this run. Reaching the same server with that CA's
// file shows that the first failure came from verification and not from a broken TLS setup.
TEST_F(S3rverTest, HttpsVerifiesTheServer) {
  TempDir certs;
  auto ca = peers::TestCa::Generate();
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  ASSERT_TRUE(ca->WriteTo(certs.path()).ok());
  peers::S3rver tls;
  ASSERT_TRUE(tls.Start(dir_ / "", certs / "server.crt", certs / "server.key").ok());
  ASSERT_TRUE(server_.Put("t", "tls body").ok());  // both serve the same data directory
  // Not trusted by the system's certificates: a failure, never a plain fetch.
  Error untrusted = StoreFor(tls.Endpoint("https")).DownloadObjectVersions("t", "", dir_ / "t1");
  EXPECT_FALSE(untrusted.ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "t1"));
  ASSERT_TRUE(StoreFor(tls.Endpoint("https"), certs / "ca.crt").DownloadObjectVersions("t", "", dir_ / "t2").ok());
  EXPECT_EQ(ReadAll(dir_ / "t2"), "tls body");
}

// Accepts one request on loopback, keeps its head and answers 200 with a short body.
class CaptureServer {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns;
  // the kernel queues it until accept. Port 0, left by addr{}, asks for a free port, and
  // getsockname reads back which one was given.
  CaptureServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<size_t>(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  // The order matters: shutdown wakes a blocked accept, join ends the thread's use of fd_, and
  // only then is it closed, so its number cannot be reused under the thread. Head() may have
  // joined already, hence the check.
  ~CaptureServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a wait for a request that never came
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // The request head, once the request was answered.
  std::string Head() {
    // The join also makes head_ readable here without a lock. Call this once: joining a second
    // time throws.
    thread_.join();
    return head_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

// The first "\r\n" found ends the request line, so the search starts at the headers. lower_name
// must be in lower case, as only the names in head are lowered. The first match wins, and an
// absent header gives an empty string.
std::string HeaderValue(const std::string& head, const std::string& lower_name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    const size_t colon = head.find(':', pos);
    if (colon == std::string::npos) break;
    std::string name = head.substr(pos, colon - pos);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == lower_name) {
      size_t start = head.find_first_not_of(' ', colon + 1);
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return "";
}

// Takes the request apart as it arrived on the socket and has a Python script sign the same URL,
// date and headers. This also catches a path or header that changed after it was signed.
TEST(SigV4Test, AuthorizationMatchesAnIndependentSigner) {
  TempDir dir;
  ScopedEnv env(kNoEnv);
  CaptureServer capture;
  WriteFile(dir / "s.json",
            Sprintf(R"({"AccessKey":"AKIDEXAMPLE","SecretKey":"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",)"
                    R"("Endpoint":"127.0.0.1:%d"})",
                    capture.port()));
  Error err = ObjectStore(dir / "s.json").DownloadObjectVersions("maps/a b/usemap.pgm", "", dir / "out");
  ASSERT_TRUE(err.ok()) << err.message();
  const std::string head = capture.Head();
  const std::string target = head.substr(4, head.find(' ', 4) - 4);
  EXPECT_EQ(target, "/bucket-task-map/maps/a%20b/usemap.pgm");
  const std::string auth = HeaderValue(head, "authorization");
  const std::string amz_date = HeaderValue(head, "x-amz-date");
  // The form is 20240105T123000Z, 16 characters; the first eight are the day used in the
  // credential scope below.
  ASSERT_EQ(amz_date.size(), 16u) << head;
  const std::string prefix =
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + amz_date.substr(0, 8) + "/us-east-1/s3/aws4_request, SignedHeaders=";
  ASSERT_EQ(auth.rfind(prefix, 0), 0u) << auth;
  const std::string signed_headers = auth.substr(prefix.size(), auth.find(',', prefix.size()) - prefix.size());
  EXPECT_NE(signed_headers.find("x-amz-content-sha256"), std::string::npos);
  EXPECT_NE(signed_headers.find("host"), std::string::npos);

  // The independent signer signs the same request, headers as they arrived.
  std::string json = "{";
  // For "host;x-amz-date" the first pass takes 0 to 4, the second 5 to 15, and i = 16 then ends
  // the loop. json is longer than its brace from the second entry on, which adds the comma.
  for (size_t i = 0; i <= signed_headers.size();) {
    size_t j = signed_headers.find(';', i);
    if (j == std::string::npos) j = signed_headers.size();
    const std::string name = signed_headers.substr(i, j - i);
    json += Sprintf("%s\"%s\": \"%s\"", json.size() > 1 ? ", " : "", name, HeaderValue(head, name));
    i = j + 1;
  }
  json += "}";
  const std::string out = dir / "sig.txt";
  const int rc = testutil::Run({"sh", "-c",
                                Sprintf("python3 '%s' 'http://127.0.0.1:%d%s' AKIDEXAMPLE "
                                        "'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY' '%s' '%s' > '%s'",
                                        testutil::kSigv4SignerPath, capture.port(), target, amz_date, json, out)},
                               dir / "signer.log");
  ASSERT_EQ(rc, 0) << ReadAll(dir / "signer.log");
  std::string want = ReadAll(out);
  while (!want.empty() && want.back() == '\n') want.pop_back();
  // An HMAC with SHA-256 has 32 bytes, so 64 hex digits once the newline is gone.
  ASSERT_EQ(want.size(), 64u) << ReadAll(dir / "signer.log");
  EXPECT_EQ(auth.substr(auth.rfind("Signature=") + 10), want);
}

}  // namespace
}  // namespace tarn::objstore
