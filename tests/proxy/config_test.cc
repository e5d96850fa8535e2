/*
 * Tests how the client and endpoints YAML files become configuration, and what the one-line
 * description of the result shows. The parsing tests are tables: each row gives a YAML text to
 * ParseRunConfig or ParseEnvsConfig with a fresh target, then checks the fields or the failure.
 * The loading test writes real files through TempDir and passes their paths to LoadConfig, which
 * covers the choice between the primary and the fallback endpoints file. The endpoints text kEnvs
 * serves both a parsing and the loading test, so a change to it touches both.
 */
#include "proxy/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/log.h"

namespace tarn::proxy {
namespace {

namespace fs = std::filesystem;

// A directory for one test, removed with its contents on destruction. The paths handed out by
// Write and Path are plain strings, so they are useful only while this object lives.
class TempDir {
 public:
  TempDir() {
    // The process id separates test processes that run at the same time, and the shared counter
    // separates directories within one process: the first two of process 4242 end in 4242-0 and
    // 4242-1.
    path_ = fs::temp_directory_path() / ("config-test-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its path is returned for reading.
    std::ofstream(path_ / name) << content;
    return (path_ / name).string();
  }
  // Only joins the names and creates nothing, which lets a test name a file that does not exist.
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int n_ = 0;
  fs::path path_;
};

// ApiServer omits IsSecure and GormServer sets it to off, so both ways to a false value stand
// beside the true one of Tunnel.
const char* kEnvs = R"(
Tunnel:
  Addr:
    Url: tunnel.example:443
    IsSecure: true
ApiServer:
  Addr:
    Url: api.example:443
GormServer:
  Addr:
    Url: gorm.example:443
    IsSecure: off
)";

TEST(Config, ClientFileCases) {
  struct Case {
    const char* name;
    const char* yaml;
    // Null in the rows that expect an error; it is called only when error is null, since calling
    // an empty std::function throws.
    std::function<void(const RunConfig&)> check;
    const char* error;  // expected prefix of the error, or null
  };
  const Case cases[] = {
      {"empty file keeps defaults", "",
       [](const RunConfig& r) {
         // These presets come from RunConfig itself, and an empty document leaves them as they
         // were.
         EXPECT_EQ(r.Server.RunMode, "release");
         EXPECT_EQ(r.Server.Address, "127.0.0.1:8001");
         EXPECT_EQ(r.Ros.Master, "127.0.0.1:11311");
         EXPECT_EQ(r.Ros.Host, "127.0.0.1");
         EXPECT_EQ(r.Ros.UseMock, 0);
         EXPECT_EQ(r.Ros.MockMapID, "29");
         EXPECT_EQ(r.Ros.MockStatus, "FSM_IDLE");
       },
       nullptr},
      {"only Address", "Server:\n  Address: 0.0.0.0:9000\n",
       [](const RunConfig& r) {
         EXPECT_EQ(r.Server.Address, "0.0.0.0:9000");
         EXPECT_EQ(r.Server.RunMode, "release");
         EXPECT_EQ(r.Ros.MockMapID, "29");
         EXPECT_EQ(r.Ros.MockStatus, "FSM_IDLE");
       },
       nullptr},
      {"Ros with no value clears the section", "Ros:\n",
       [](const RunConfig& r) {
         // A section key without a value is a YAML null. It empties the presets of the whole
         // section, while a section that is left out, here Server, keeps them.
         EXPECT_EQ(r.Ros.Master, "");
         EXPECT_EQ(r.Ros.Host, "");
         EXPECT_EQ(r.Ros.MockMapID, "");
         EXPECT_EQ(r.Ros.MockStatus, "");
         EXPECT_EQ(r.Ros.UseMock, 0);
         EXPECT_EQ(r.Server.Address, "127.0.0.1:8001");
       },
       nullptr},
      {"null key clears one field", "Ros:\n  MockMapID:\n",
       [](const RunConfig& r) {
         // The null reaches only its own field; the neighbours keep their presets.
         EXPECT_EQ(r.Ros.MockMapID, "");
         EXPECT_EQ(r.Ros.MockStatus, "FSM_IDLE");
       },
       nullptr},
      {"key case matters", "Server:\n  runmode: debug\n  RUNMODE: debug\n",
       [](const RunConfig& r) { EXPECT_EQ(r.Server.RunMode, "release"); }, nullptr},
      {"unknown keys and sections ignored", "Extra: 1\nServer:\n  Adress: x\n",
       [](const RunConfig& r) { EXPECT_EQ(r.Server.Address, "127.0.0.1:8001"); }, nullptr},
      {"number as text", "Ros:\n  MockMapID: 29\n  MockStatus: 3.5\n",
       [](const RunConfig& r) {
         // An unquoted number is accepted for a text field and keeps its spelling. The reverse is
         // refused: a quoted "1" for UseMock fails in a later row.
         EXPECT_EQ(r.Ros.MockMapID, "29");
         EXPECT_EQ(r.Ros.MockStatus, "3.5");
       },
       nullptr},
      {"UseMock 2 is a number", "Ros:\n  UseMock: 2\n", [](const RunConfig& r) { EXPECT_EQ(r.Ros.UseMock, 2); },
       nullptr},
      {"every field", R"(
Server: {RunMode: Debug, Address: "127.0.0.1:1", TaskManageAddr: "tm:1", MapTransmissionAddr: "mt:2"}
Ros: {Master: m, Host: h, UseMock: 1, MockMapID: "7", MockStatus: FSM_BUSY}
Database: {Type: mysql, User: u, Password: p, Host: "db:3306", Name: n}
OtaServer: {Host: ota}
RemoteOrin: {Address: a, Port: "22", User: [x, y], Password: q}
)",
       [](const RunConfig& r) {
         EXPECT_EQ(r.Server.RunMode, "Debug");
         EXPECT_EQ(r.Server.TaskManageAddr, "tm:1");
         EXPECT_EQ(r.Server.MapTransmissionAddr, "mt:2");
         EXPECT_EQ(r.Ros.UseMock, 1);
         EXPECT_EQ(r.Database.User, "u");
         EXPECT_EQ(r.Database.Password, "p");
         EXPECT_EQ(r.Database.Host, "db:3306");
         EXPECT_EQ(r.OtaServer.Host, "ota");
         // User is a list here, unlike Database.User; a single scalar in its place is an error, as
         // a later row shows.
         EXPECT_EQ(r.RemoteOrin.User, (std::vector<std::string>{"x", "y"}));
         EXPECT_EQ(r.RemoteOrin.Port, "22");
       },
       nullptr},
      {"merged keys, own keys win", R"(
base: &base {RunMode: debug, Address: "1.2.3.4:5"}
more: &more {TaskManageAddr: "tm:1", Address: "9.9.9.9:9"}
Server: {<<: [*base, *more], Address: "own:1"}
Ros: {<<: {Host: merged}}
)",
       [](const RunConfig& r) {
         EXPECT_EQ(r.Server.RunMode, "debug");
         EXPECT_EQ(r.Server.Address, "own:1");
         EXPECT_EQ(r.Server.TaskManageAddr, "tm:1");
         EXPECT_EQ(r.Ros.Host, "merged");
         // Merging Host into Ros does not clear what the merge leaves unnamed, so Master keeps its
         // preset.
         EXPECT_EQ(r.Ros.Master, "127.0.0.1:11311");
       },
       nullptr},
      {"earlier merged mapping wins", "a: &a {RunMode: first}\nb: &b {RunMode: second}\nServer: {<<: [*a, *b]}\n",
       [](const RunConfig& r) { EXPECT_EQ(r.Server.RunMode, "first"); }, nullptr},
      {"merging a text fails", "Server: {<<: text}\n", nullptr, "yaml: "},
      {"quoted number is a text and fails", "Ros:\n  UseMock: \"1\"\n", nullptr, "yaml: "},
      {"UseMock true fails", "Ros:\n  UseMock: true\n", nullptr, "yaml: "},
      {"UseMock word fails", "Ros:\n  UseMock: yes\n", nullptr, "yaml: "},
      {"mapping for a text fails", "Server:\n  Address: {a: 1}\n", nullptr, "yaml: "},
      {"scalar for a list fails", "RemoteOrin:\n  User: root\n", nullptr, "yaml: "},
      {"scalar for a section fails", "Server: 5\n", nullptr, "yaml: "},
      {"root not a mapping fails", "- a\n- b\n", nullptr, "yaml: "},
      {"bad yaml fails", "Server: [unclosed\n", nullptr, "yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new target for each row, because parsing leaves unnamed fields alone and values from an
    // earlier row would otherwise show through.
    RunConfig run;
    Error err = ParseRunConfig(c.yaml, run);
    if (c.error) {
      ASSERT_FALSE(err.ok());
      // A search from the back limited to position 0 can match only at the very start, so a result
      // of 0 means the message begins with the prefix.
      EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
    } else {
      // An ASSERT leaves the whole test, so the rows after a failing one are not run; the trace
      // names the row.
      ASSERT_TRUE(err.ok()) << err.message();
      c.check(run);
    }
  }
}

TEST(Config, EndpointsFileCases) {
  struct Case {
    const char* yaml;
    bool fails;
  };
  EnvsConfig envs;
  ASSERT_TRUE(ParseEnvsConfig(kEnvs, envs).ok());
  EXPECT_EQ(envs.Tunnel.Addr.Url, "tunnel.example:443");
  EXPECT_TRUE(envs.Tunnel.Addr.IsSecure);
  // No IsSecure was given for ApiServer, so this is the preset value.
  EXPECT_FALSE(envs.ApiServer.Addr.IsSecure);
  EXPECT_FALSE(envs.GormServer.Addr.IsSecure);

  // The accepted rows both spell a true value, yes and On, so the loop can expect true for each
  // row that parses. A quoted "true" is a text and is refused.
  const Case cases[] = {
      {"GormServer: {Addr: {IsSecure: yes}}", false},  {"GormServer: {Addr: {IsSecure: On}}", false},
      {"GormServer: {Addr: {IsSecure: maybe}}", true}, {"GormServer: {Addr: [1]}", true},
      {"GormServer: {Addr: {Url: [1]}}", true},        {"GormServer: {Addr: {IsSecure: \"true\"}}", true},
  };
  for (const auto& c : cases) {
    EnvsConfig e;
    Error err = ParseEnvsConfig(c.yaml, e);
    EXPECT_EQ(!err.ok(), c.fails) << c.yaml;
    if (!c.fails) {
      EXPECT_TRUE(e.GormServer.Addr.IsSecure) << c.yaml;
    }
  }
}

TEST(Config, LoadPicksEndpointsFileAndReportsFatalLines) {
  TempDir dir;
  std::string client = dir.Write("client.yaml", "Database:\n  Password: s3cret-pw\n");
  std::string bad_client = dir.Write("bad.yaml", "Ros:\n  UseMock: true\n");
  std::string primary = dir.Write("primary.yaml", kEnvs);
  std::string fallback = dir.Write("fallback.yaml", "Tunnel: {Addr: {Url: fallback:1}}\n");
  std::string bad_envs = dir.Write("bad-envs.yaml", "Tunnel: {Addr: {IsSecure: maybe}}\n");
  fs::create_directories(dir.Path("unreadable.yaml"));  // a directory cannot be read as a file

  struct Case {
    const char* name;
    std::string client, primary, fallback;
    std::string want_tunnel;  // on success
    // Empty means that loading must succeed, and then want_tunnel is compared instead.
    std::string want_error;   // prefix of the fatal line
  };
  // The fallback is read only when the primary does not exist. It is valid in the unreadable and
  // malformed rows too, yet those still fail, so a damaged primary is not silently replaced.
  const Case cases[] = {
      {"primary present", client, primary, fallback, "tunnel.example:443", ""},
      {"primary missing uses fallback", client, dir.Path("none.yaml"), fallback, "fallback:1", ""},
      {"primary unreadable is fatal, fallback untouched", client, dir.Path("unreadable.yaml"), fallback, "",
       "read envs config file fail :"},
      {"both missing", client, dir.Path("none.yaml"), dir.Path("none2.yaml"), "", "read envs config file fail :"},
      {"client missing", dir.Path("absent.yaml"), primary, fallback, "", "read config file fail :"},
      {"client malformed", bad_client, primary, fallback, "", "unmarshal config file fail :"},
      {"endpoints malformed", client, bad_envs, fallback, "", "unmarshal envs config file fail :"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadConfig(c.client, EnvsPaths{c.primary, c.fallback});
    if (c.want_error.empty()) {
      ASSERT_TRUE(config.ok()) << config.error().message();
      // The two endpoints files hold different Tunnel URLs, so this value tells which of them was
      // read.
      EXPECT_EQ(config->Envs.Tunnel.Addr.Url, c.want_tunnel);
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().message().rfind(c.want_error, 0), 0u) << config.error().message();
    }
  }
}

TEST(Config, DescribeLeavesOutPasswords) {
  Config c;
  c.Run.Database.Password = "db-secret-1";
  c.Run.RemoteOrin.Password = "orin-secret-2";
  c.Run.Database.User = "robot";
  std::string line = Describe(c);
  EXPECT_EQ(line.find("db-secret-1"), std::string::npos);
  EXPECT_EQ(line.find("orin-secret-2"), std::string::npos);
  // Without these two checks an empty line would pass the test. FSM_IDLE is never set here and
  // comes from the presets of a new Config.
  EXPECT_NE(line.find("User:robot"), std::string::npos);
  EXPECT_NE(line.find("MockStatus:FSM_IDLE"), std::string::npos);
}

}  // namespace
}  // namespace tarn::proxy
