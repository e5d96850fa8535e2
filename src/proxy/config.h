#pragma once

// The process configuration: the client YAML (path from the command line) and the cloud
// endpoints YAML (one of two fixed paths). Read once at start, read-only afterwards.

#include <cstdint>
#include <string>
#include <vector>

#include "support/endpoint.h"
#include "support/error.h"

namespace tarn::proxy {

// Fields are named exactly as their YAML keys, PascalCase included ("Server: Address:" is
// Server.Address): the parser reads each key by its field's name.
struct ServerConfig {
  std::string RunMode = "release";
  std::string Address = "127.0.0.1:8001";
  std::string TaskManageAddr;
  std::string MapTransmissionAddr;
};

struct RosConfig {
  std::string Master = "127.0.0.1:11311";
  std::string Host = "127.0.0.1";
  int64_t UseMock = 0;
  std::string MockMapID = "29";
  std::string MockStatus = "FSM_IDLE";
};

struct DatabaseConfig {
  std::string Type;
  std::string User;
  std::string Password;
  std::string Host;
  std::string Name;
};

struct OtaServerConfig {
  std::string Host;
};

struct RemoteOrinConfig {
  std::string Address;
  std::string Port;
  std::vector<std::string> User;
  std::string Password;
};

struct RunConfig {
  ServerConfig Server;
  RosConfig Ros;
  DatabaseConfig Database;
  OtaServerConfig OtaServer;
  RemoteOrinConfig RemoteOrin;
};

struct EndpointSection {
  GrpcEndpoint Addr;
};

struct EnvsConfig {
  EndpointSection Tunnel;
  EndpointSection ApiServer;
  EndpointSection GormServer;
};

struct Config {
  RunConfig Run;
  EnvsConfig Envs;
};

inline constexpr const char* kDefaultConfigPath = "./rosconfig/client.yaml";
inline constexpr const char* kEnvsConfigPath = "/opt/korvelin/envs_config/domain-name.yaml";
inline constexpr const char* kEnvsConfigFallbackPath = "/opt/ros/humble/share/tarnwick/conf/envs-config.yaml";

struct EnvsPaths {
  std::string primary = kEnvsConfigPath;
  std::string fallback = kEnvsConfigFallbackPath;
};

// Parses client YAML text over the defaults already in `run`.
Error ParseRunConfig(const std::string& text, RunConfig& run);
// Parses endpoints YAML text over `envs`.
Error ParseEnvsConfig(const std::string& text, EnvsConfig& envs);

// Loads both files with the logging of the start-up. The error's message is the fatal line
// ("read config file fail :..." and the three others).
Result<Config> LoadConfig(const std::string& path, const EnvsPaths& envs_paths = {});

// The configuration as one log line, passwords left out.
std::string Describe(const Config& config);

// The process-wide configuration; written once by SetConfig before any task starts.
extern Config Conf;

// Loads Conf or ends the process with a fatal line and status 1.
void SetConfig(const std::string& path, const EnvsPaths& envs_paths = {});

}  // namespace tarn::proxy
