#pragma once

// Command-line arguments of a ROS context, parsed as rcl parses them.
//
//   auto args = ParseArguments({"--ros-args", "--log-level", "INFO"});
//   args->log_level == LogLevel::kInfo
//
// ROS arguments stand between "--ros-args" and "--" (or the end); anything outside is left
// to the program. Understood inside: "--log-level LEVEL" (debug, info, warn, error, fatal,
// any case; or "name:=LEVEL" for a named logger), "-r"/"--remap FROM:=TO" (optionally
// "node:FROM:=TO"; FROM "__node" or "__ns" renames a node or its namespace),
// "-p"/"--param NAME:=VALUE", "--params-file FILE", "-e"/"--enclave NAME", and the flags
// "--enable-rosout-logs", "--disable-rosout-logs", "--enable-stdout-logs",
// "--disable-stdout-logs", "--enable-external-lib-logs", "--disable-external-lib-logs".
// An unknown ROS argument, a missing value or a malformed rule is an error.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace tarn::rcl {

enum class LogLevel { kUnset, kDebug, kInfo, kWarn, kError, kFatal };

struct RemapRule {
  std::string node;  // empty: applies to every node
  std::string from;  // "__node", "__ns" or a topic/service name as written
  std::string to;
};

struct Arguments {
  LogLevel log_level = LogLevel::kUnset;
  std::map<std::string, LogLevel> logger_levels;
  std::vector<RemapRule> remaps;
  std::map<std::string, std::string> parameters;
  std::vector<std::string> params_files;
  std::string enclave;
  std::vector<std::string> flags;     // the enable/disable flags given
  std::vector<std::string> unparsed;  // arguments outside the ROS section

  // The node name and namespace after "__node" and "__ns" rules for `node_name`.
  std::string RemapNodeName(std::string_view node_name) const;
  std::string RemapNamespace(std::string_view node_name, std::string_view ns) const;
  // A fully qualified topic or service name after the first matching rule for the node.
  // Rules whose FROM is relative are expanded on the node first.
  std::string RemapTopic(std::string_view fully_qualified, std::string_view node_name, std::string_view ns) const;
};

Result<Arguments> ParseArguments(std::span<const std::string> argv);
Result<LogLevel> ParseLogLevel(std::string_view text);

}  // namespace tarn::rcl
