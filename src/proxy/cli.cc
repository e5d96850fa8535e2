/*
 * Walks the arguments from left to right and yields either the configuration path, defaulting to
 * kDefaultConfigPath, or a usage text with an exit status: 0 for help, 2 for a bad option.
 */
#include "proxy/cli.h"

#include <string_view>

#include "proxy/config.h"

namespace tarn::proxy {
namespace {

std::string Usage(const char* prog) {
  return std::string("Usage of ") + (prog ? prog : "tarnwick") +
         ":\n"
         "  -c file\n"
         "    \tset configuration file (default \"" +
         kDefaultConfigPath + "\")\n";
}

}  // namespace

ParseOutcome ParseCommandLine(int argc, const char* const* argv, std::string& usage_out) {
  CommandLine line{kDefaultConfigPath};
  const char* prog = argc > 0 ? argv[0] : nullptr;
  auto fail = [&](const std::string& why, int status) {
    usage_out = why + Usage(prog);
    return ParseOutcome{std::nullopt, status};
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options
    }
    // After one or two dashes a name must be left that starts with neither '-' nor '=', so "---c"
    // and "-=x" are refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg) + "\n", 2);
    std::optional<std::string_view> value;
    // Splits at the first '=' only: "-c=a=b" gives the path "a=b". "-c=" gives an empty value that
    // still counts as present, so the next argument is not consumed.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return fail("", 0);
    if (name != "c") return fail("flag provided but not defined: -" + std::string(name) + "\n", 2);
    if (!value) {
      if (i + 1 >= argc) return fail("flag needs an argument: -c\n", 2);
      value = argv[++i];
    }
    // A repeated -c overwrites the earlier path, so the last one wins.
    line.config_path = std::string(*value);
  }
  return ParseOutcome{line, 0};
}

}  // namespace tarn::proxy
