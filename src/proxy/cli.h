#pragma once

#include <optional>
#include <string>

namespace tarn::proxy {

struct CommandLine {
  std::string config_path;
};

// Parses the command line as the flag conventions of the original tool did: one option -c
// (also --c, -c=path), -h/-help print the usage; parsing stops at the first non-option.
// On -h or a bad option it writes the usage to standard error and returns the exit status.
struct ParseOutcome {
  std::optional<CommandLine> line;
  int exit_status = 0;  // meaningful when `line` is empty
};
ParseOutcome ParseCommandLine(int argc, const char* const* argv, std::string& usage_out);

}  // namespace tarn::proxy
