/*
 * Sorts a command line into an Arguments value in one left-to-right pass, then answers renaming
 * questions from it. The pass switches between program and ROS sections, and the first bad ROS
 * argument ends it with an error. Rules are split, and node and namespace targets checked, while
 * parsing; topic names wait for the Remap methods, which know the node. Those methods scan the
 * rules in command-line order and the first usable match wins, so the order of remaps must be
 * kept.
 */
#include "rcl/arguments.h"

#include <algorithm>
#include <cctype>

#include "rcl/names.h"
#include "support/format.h"

namespace tarn::rcl {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Splits "a:=b" at ":="; false when there is none or either side is empty.
bool SplitAssign(std::string_view text, std::string* left, std::string* right) {
  // The first ":=" divides the text, so "a:=b:=c" gives "a" and "b:=c".
  const size_t at = text.find(":=");
  if (at == std::string_view::npos || at == 0 || at + 2 == text.size()) return false;
  *left = std::string(text.substr(0, at));
  *right = std::string(text.substr(at + 2));
  return true;
}

Result<RemapRule> ParseRemap(std::string_view text) {
  RemapRule rule;
  std::string left;
  // The target is split off first, so the colon looked for below can come only from the left side:
  // "talker:chatter:=/b" gives node "talker", from "chatter", to "/b".
  if (!SplitAssign(text, &left, &rule.to)) return Errorf("malformed remap rule %q", text);
  // "node:from" names the node the rule is for; "from" alone applies to all.
  if (const size_t colon = left.find(':'); colon != std::string::npos) {
    rule.node = left.substr(0, colon);
    left = left.substr(colon + 1);
    if (auto err = ValidateNodeName(rule.node); !err.ok())
      return Errorf("malformed remap rule %q: %s", text, err.message());
  }
  rule.from = left;
  // Catches a node prefix with nothing after it: "talker::=x" splits into "talker:" and "x", which
  // leaves an empty name.
  if (rule.from.empty()) return Errorf("malformed remap rule %q", text);
  if (rule.from == "__node") {
    if (auto err = ValidateNodeName(rule.to); !err.ok())
      return Errorf("malformed remap rule %q: %s", text, err.message());
  } else if (rule.from == "__ns") {
    if (auto err = ValidateNamespace(rule.to); !err.ok())
      return Errorf("malformed remap rule %q: %s", text, err.message());
  }
  return rule;
}

const char* const kFlags[] = {
    "--enable-rosout-logs",  "--disable-rosout-logs",      "--enable-stdout-logs",
    "--disable-stdout-logs", "--enable-external-lib-logs", "--disable-external-lib-logs",
};

}  // namespace

Result<LogLevel> ParseLogLevel(std::string_view text) {
  const std::string l = Lower(text);
  if (l == "debug") return LogLevel::kDebug;
  if (l == "info") return LogLevel::kInfo;
  if (l == "warn" || l == "warning") return LogLevel::kWarn;
  if (l == "error") return LogLevel::kError;
  if (l == "fatal") return LogLevel::kFatal;
  if (l == "unset") return LogLevel::kUnset;
  return Errorf("unknown log level %q", text);
}

Result<Arguments> ParseArguments(std::span<const std::string> argv) {
  Arguments out;
  bool in_ros = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (!in_ros) {
      if (a == "--ros-args") {
        in_ros = true;
      } else {
        // Outside a section even "--" lands here and stays with the program.
        out.unparsed.push_back(a);
      }
      continue;
    }
    // Closes the section and is dropped; a later "--ros-args" opens another.
    if (a == "--") {
      in_ros = false;
      continue;
    }
    if (a == "--ros-args") continue;
    // Steps i past the value, so the loop does not see it as an option. The next argument is taken
    // whatever it looks like: "-e --" sets the enclave to "--" and the section stays open.
    auto value = [&](std::string* v) -> Error {
      if (i + 1 >= argv.size()) return Errorf("ROS argument %q needs a value", a);
      *v = argv[++i];
      return Error();
    };
    std::string v;
    if (a == "--log-level") {
      if (auto err = value(&v); !err.ok()) return err;
      std::string name, level;
      // "talker:=debug" sets one logger, "debug" the general level. Text that does not split, such
      // as ":=debug", goes whole to ParseLogLevel, which rejects it.
      if (SplitAssign(v, &name, &level)) {
        auto l = ParseLogLevel(level);
        if (!l.ok()) return Errorf("failed to parse log level %q: %s", v, l.error().message());
        out.logger_levels[name] = *l;
      } else {
        auto l = ParseLogLevel(v);
        if (!l.ok()) return Errorf("failed to parse log level %q: %s", v, l.error().message());
        out.log_level = *l;
      }
    } else if (a == "-r" || a == "--remap") {
      if (auto err = value(&v); !err.ok()) return err;
      auto rule = ParseRemap(v);
      if (!rule.ok()) return rule.error();
      out.remaps.push_back(*rule);
    } else if (a == "-p" || a == "--param") {
      if (auto err = value(&v); !err.ok()) return err;
      std::string name, val;
      if (!SplitAssign(v, &name, &val)) return Errorf("malformed parameter %q", v);
      // Values stay as text, and a repeated name keeps the last one.
      out.parameters[name] = val;
    } else if (a == "--params-file") {
      if (auto err = value(&v); !err.ok()) return err;
      out.params_files.push_back(v);
    } else if (a == "-e" || a == "--enclave") {
      if (auto err = value(&v); !err.ok()) return err;
      out.enclave = v;
    } else if (std::find(std::begin(kFlags), std::end(kFlags), a) != std::end(kFlags)) {
      out.flags.push_back(a);
    } else {
      return Errorf("unknown ROS argument %q", a);
    }
  }
  return out;
}

std::string Arguments::RemapNodeName(std::string_view node_name) const {
  for (const auto& r : remaps) {
    if (r.from == "__node" && (r.node.empty() || r.node == node_name)) return r.to;
  }
  return std::string(node_name);
}

std::string Arguments::RemapNamespace(std::string_view node_name, std::string_view ns) const {
  for (const auto& r : remaps) {
    if (r.from == "__ns" && (r.node.empty() || r.node == node_name)) return r.to;
  }
  return std::string(ns);
}

std::string Arguments::RemapTopic(std::string_view fq, std::string_view node_name, std::string_view ns) const {
  for (const auto& r : remaps) {
    // These rules rename nodes and namespaces; their FROM is not a topic name to expand.
    if (r.from == "__node" || r.from == "__ns") continue;
    if (!r.node.empty() && r.node != node_name) continue;
    // Both sides are expanded on the node before use, so a relative FROM can equal a fully
    // qualified name. A rule whose FROM or TO does not expand is passed over and the search goes
    // on.
    auto from = ExpandTopicName(r.from, node_name, ns);
    if (!from.ok() || *from != fq) continue;
    auto to = ExpandTopicName(r.to, node_name, ns);
    if (to.ok()) return *to;
  }
  return std::string(fq);
}

}  // namespace tarn::rcl
