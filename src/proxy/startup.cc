#include "proxy/startup.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "proxy/cli.h"
#include "proxy/config.h"
#include "proxy/database.h"
#include "support/log.h"

namespace tarnwick::proxy {
namespace {

bool IsDebug(const std::string& mode) {
  if (mode.size() != 5) return false;
  std::string lower;
  for (char c : mode) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "debug";
}

}  // namespace

int Main(int argc, char** argv) {
  std::string usage;
  ParseOutcome parsed = ParseCommandLine(argc, argv, usage);
  if (!parsed.line) {
    std::fputs(usage.c_str(), stderr);
    return parsed.exit_status;
  }

  SetConfig(parsed.line->config_path);
  log::SetLevel(IsDebug(Conf.Run.Server.RunMode) ? log::Level::Debug : log::Level::Info);

  const auto& db = Conf.Run.Database;
  if (Error err = Setup(true, db.Type, db.User, db.Password, db.Host, db.Name); err) {
    log::Errorf("db setup err: %s", err.message());
    return 1;  // a failed start must not look like success to the service manager
  }

  // The ROS bridge, the cloud tasks, the TCP server and the tunnel loop join here as they land.
  for (;;) ::pause();
}

}  // namespace tarnwick::proxy
