/*
 * Starts the proxy program with chosen arguments and files and judges it from outside, by exit
 * status and printed text. Runs that must end are collected with WaitExit, while runs that must
 * stay up are followed with WaitForOutput and then checked with Running. The cases follow start-up
 * in order: flags, client configuration, endpoints configuration, database, local server. Each
 * test builds its own process, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "binary_runner.h"
#include "common/set_up.h"
#include "common/test_util.h"

namespace tarn::testutil {
namespace {

const char* kEnvsPath = "/opt/korvelin/envs_config/domain-name.yaml";
// Read when kEnvsPath is absent. Tests select it by leaving kEnvsPath out of the file map.
const char* kEnvsFallback = "/opt/ros/humble/share/tarnwick/conf/envs-config.yaml";
const char* kEnvs = "Tunnel: {Addr: {Url: 'localhost:1', IsSecure: true}}\n";

class Startup : public ::testing::Test {
 protected:
  void SetUp() override { TARNWICK_NEEDS_MOUNT_NAMESPACES(); }
};

// Expected text is matched as a substring, so a case may give just the start of a message. Help
// exits 0, a bad flag 2, and a run that gets past the flags but finds no configuration 1.
TEST_F(Startup, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {{"-h"}, 0, "  -c file\n    \tset configuration file (default \"./rosconfig/client.yaml\")\n"},
      {{"-help"}, 0, "Usage of "},
      {{"-x"}, 2, "flag provided but not defined: -x\nUsage of "},
      {{"-c"}, 2, "flag needs an argument: -c\n"},
      // Parsing stops at the first non-option: the -x after it is ignored, the default path is read.
      {{"run", "-x"}, 1, "[FATAL] read config file fail :"},
  };
  for (const auto& c : cases) {
    ProxyProcess p({c.args, {}, {}, ""});
    EXPECT_EQ(p.WaitExit(), c.status) << c.args[0];
    EXPECT_NE(p.Output().find(c.output), std::string::npos) << p.Output();
  }
}

// Each case gets one step further than the last. An empty client file is accepted, which lets the
// last two cases reach the endpoints file. The malformed client is valid YAML, so it is refused
// for its content, not its syntax.
TEST_F(Startup, ConfigurationFailuresExitOne) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* fatal;
  };
  const std::string client = "/opt/test/client.yaml";
  const Case cases[] = {
      {"client missing", {{kEnvsPath, kEnvs}}, "[FATAL] read config file fail :"},
      {"client malformed",
       {{client, "Ros: {UseMock: true}\n"}, {kEnvsPath, kEnvs}},
       "[FATAL] unmarshal config file fail :"},
      {"no endpoints file", {{client, ""}}, "[FATAL] read envs config file fail :"},
      {"endpoints malformed",
       {{client, ""}, {kEnvsFallback, "Tunnel: [\n"}},
       "[FATAL] unmarshal envs config file fail :"},
  };
  for (const auto& c : cases) {
    ProxyProcess p({{"-c", client}, c.files, {}, ""});
    EXPECT_EQ(p.WaitExit(), 1) << c.name;
    std::string out = p.Output();
    EXPECT_NE(out.find(c.fatal), std::string::npos) << c.name << ": " << out;
    // Expected in the missing-file case too, so the path must be logged even when the read fails.
    EXPECT_NE(out.find("[INFO] Use config file /opt/test/client.yaml"), std::string::npos) << out;
  }
}

TEST_F(Startup, MissingPrimaryEndpointsFileFallsBack) {
  ProxyProcess p({{"-c", "/opt/test/client.yaml"},
                  {{"/opt/test/client.yaml", "Database: {Host: '127.0.0.1:1'}\n"}, {kEnvsFallback, kEnvs}},
                  {},
                  ""});
  // This line comes after the endpoints are loaded, so the output taken next already holds the
  // fallback messages. The process is still retrying here, so waiting for an exit would not work.
  ASSERT_TRUE(p.WaitForOutput("Waiting for db ready..., try count: 1"));
  std::string out = p.Output();
  EXPECT_NE(out.find("[ERROR] envs config file is not exist, use default envs config TEST :"), std::string::npos);
  EXPECT_NE(out.find("Url:localhost:1"), std::string::npos);
}

TEST_F(Startup, ReachesDatabaseAndNeverLogsItsPassword) {
  TARNWICK_NEEDS_DATABASE();
  // A port of its own: a proxy already running here holds the default one.
  const ReservedPort port;
  const std::string address = "127.0.0.1:" + std::to_string(port.port());
  std::string client = "Server: {RunMode: DEBUG, Address: '" + address + "'}\nDatabase: {User: '" +
                       Env("TARNWICK_TEST_DB_USER") + "', Password: '" + Env("TARNWICK_TEST_DB_PASSWORD") +
                       "', Host: '" + Env("TARNWICK_TEST_DB_HOST") + "', Name: '" + Env("TARNWICK_TEST_DB_NAME") +
                       "'}\n";
  ProxyProcess p({{"-c", "/opt/test/client.yaml"}, {{"/opt/test/client.yaml", client}, {kEnvsPath, kEnvs}}, {}, ""});
  // Past the database, start-up goes on to the local server, and the process keeps running.
  ASSERT_TRUE(p.WaitForOutput(address + " net.Listening...")) << p.Output();
  EXPECT_TRUE(p.Running()) << p.Output();
  std::string out = p.Output();
  EXPECT_EQ(out.find("models.Setup err"), std::string::npos) << out;
  // Leaves the output out of the failure message, unlike the check above, so a failure here shows
  // only positions and not the password.
  EXPECT_EQ(out.find(Env("TARNWICK_TEST_DB_PASSWORD")), std::string::npos);
}

TEST_F(Startup, UnreachableDatabaseIsRetriedWithoutLoggingThePassword) {
  ProxyProcess p(
      {{"-c", "/opt/test/client.yaml"},
       {{"/opt/test/client.yaml", "Database: {Host: '127.0.0.1:1', Password: hunter2-secret}\n"}, {kEnvsPath, kEnvs}},
       {},
       ""});
  ASSERT_TRUE(p.WaitForOutput("[ERROR] models.Setup err: "));
  // Waiting for both lines means the connection error is already in the output when it is searched
  // for the password.
  ASSERT_TRUE(p.WaitForOutput("[INFO] Waiting for db ready..., try count: 1"));
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Output().find("hunter2-secret"), std::string::npos);
}

}  // namespace
}  // namespace tarn::testutil
