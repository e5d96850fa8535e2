/*
 * Turns two YAML texts into one Config, starting from the defaults in the structs and overwriting
 * what the texts name. LoadConfig reads the client file, then the endpoints file, and hands each
 * text to ParseRunConfig or ParseEnvsConfig. These go through ParseRoot, which picks a
 * ParseSection overload by section name; that overload walks its keys with ForEachKey and stores
 * values through the Read functions. The first error stops the walk and travels back up as a
 * return value, and SetConfig makes it fatal. Sections and keys with unknown names are skipped
 * without an error.
 */
#include "proxy/config.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/format.h"
#include "support/log.h"

namespace tarn::proxy {

// Holds the struct defaults until SetConfig replaces it, so code that copies endpoints out of it
// must run after that call.
Config Conf;

namespace {

// Builds the error for a node of the wrong kind. A scalar is quoted by its text, a mapping or
// sequence just by its kind.
Error Mismatch(const YAML::Node& node, const std::string& key, const char* type) {
  std::string value = node.IsScalar() ? node.Scalar() : node.IsMap() ? "mapping" : "sequence";
  return Errorf("yaml: line %d: cannot unmarshal %q into %s (%s)", node.Mark().line + 1, value, key, type);
}

// Takes the scalar's text whatever it looks like, so an unquoted 22 under Port becomes "22". A key
// with no value clears the default instead of keeping it.
Error ReadText(const YAML::Node& node, const std::string& key, std::string& out) {
  if (node.IsNull()) {
    out.clear();
    return {};
  }
  if (!node.IsScalar()) return Mismatch(node, key, "text");
  out = node.Scalar();
  return {};
}

Error ReadInt(const YAML::Node& node, const std::string& key, int64_t& out) {
  if (node.IsNull()) {
    out = 0;
    return {};
  }
  // A quoted scalar is a text, never a number.
  if (!node.IsScalar() || node.Tag() == "!") return Mismatch(node, key, "integer");
  const std::string& s = node.Scalar();
  size_t pos = 0;
  try {
    // Base 0 lets the prefix choose the base: "16" gives 16, "0x10" also 16 and "010" gives 8.
    long long v = std::stoll(s, &pos, 0);
    // stoll stops at the first character that is no digit, so "12ab" yields 12 with pos 2;
    // comparing with the size 4 rejects it.
    if (pos != s.size()) return Mismatch(node, key, "integer");
    out = v;
  } catch (const std::exception&) {
    return Mismatch(node, key, "integer");
  }
  return {};
}

Error ReadBool(const YAML::Node& node, const std::string& key, bool& out) {
  if (node.IsNull()) {
    out = false;
    return {};
  }
  if (!node.IsScalar() || node.Tag() == "!") return Mismatch(node, key, "boolean");
  bool v = false;
  // The library's decoder accepts word forms such as true/false, yes/no and on/off. Its failure is
  // reported here, and `out` keeps its old value.
  if (!YAML::convert<bool>::decode(node, v)) return Mismatch(node, key, "boolean");
  out = v;
  return {};
}

Error ReadList(const YAML::Node& node, const std::string& key, std::vector<std::string>& out) {
  if (node.IsNull()) {
    out.clear();
    return {};
  }
  if (!node.IsSequence()) return Mismatch(node, key, "list of texts");
  // Collected apart from `out`, so a bad item leaves the old list untouched and a good list
  // replaces it rather than extending it.
  std::vector<std::string> items;
  for (const auto& item : node) {
    if (item.IsNull()) {
      // An empty item keeps its place as an empty text.
      items.emplace_back();
    } else if (item.IsScalar()) {
      items.push_back(item.Scalar());
    } else {
      return Mismatch(item, key, "text");
    }
  }
  out = std::move(items);
  return {};
}

// Walks one mapping: `on_key` is called for every key that names a field; other keys are ignored.
// Keys merged in with "<<" (one mapping or a list of them) come first, so the mapping's own
// keys win over them, and earlier merged mappings over later ones.
template <class F>
Error ForEachKey(const YAML::Node& node, const std::string& what, F&& on_key) {
  if (!node.IsMap()) return Mismatch(node, what, "mapping");
  // `node` is const, so looking up a missing "<<" adds no key to it; the result then tests false.
  // A "<<" with no value is skipped too.
  if (const YAML::Node merged = node["<<"]; merged && !merged.IsNull()) {
    std::vector<YAML::Node> sources;
    if (merged.IsMap()) {
      sources.push_back(merged);
    } else if (merged.IsSequence()) {
      // Inserting at the front reverses the list. For "<<: [A, B]" B is applied first and A
      // second, so a key present in both ends with A's value.
      for (const auto& item : merged) sources.insert(sources.begin(), item);
    }
    // Reached with no sources when "<<" is a plain scalar or an empty list.
    if (sources.empty()) return Mismatch(merged, what, "mapping");
    for (const auto& source : sources) {
      // The recursion resolves a "<<" inside the merged mapping as well, and rejects a list item
      // that is not a mapping.
      if (Error err = ForEachKey(source, what, on_key); !err.ok()) return err;
    }
  }
  // Runs after the merged sources because the last write to a field wins.
  for (const auto& kv : node) {
    if (!kv.first.IsScalar() || kv.first.Scalar() == "<<") continue;
    if (Error err = on_key(kv.first.Scalar(), kv.second); !err.ok()) return err;
  }
  return {};
}

// Expands to a test and a return inside a ForEachKey callback, and relies on the names `key`,
// `value` and `section` there. The field's own name is the YAML key, so renaming a field changes
// the file format.
#define TEXT(field) \
  if (key == #field) return ReadText(value, #field, section.field);
#define INT(field) \
  if (key == #field) return ReadInt(value, #field, section.field);

Error ParseSection(const YAML::Node& node, ServerConfig& section) {
  if (node.IsNull()) {
    // A section present but empty blanks the defaults, so RunMode becomes "" and not "release". A
    // section absent from the file never gets here and keeps them.
    section = ServerConfig{"", "", "", ""};
    return {};
  }
  return ForEachKey(node, "Server", [&](const std::string& key, const YAML::Node& value) -> Error {
    TEXT(RunMode) TEXT(Address) TEXT(TaskManageAddr) TEXT(MapTransmissionAddr) return {};
  });
}

Error ParseSection(const YAML::Node& node, RosConfig& section) {
  if (node.IsNull()) {
    // Spelled out because RosConfig{} would bring back defaults such as MockMapID "29".
    section = RosConfig{"", "", 0, "", ""};
    return {};
  }
  return ForEachKey(node, "Ros", [&](const std::string& key, const YAML::Node& value) -> Error {
    TEXT(Master) TEXT(Host) INT(UseMock) TEXT(MockMapID) TEXT(MockStatus) return {};
  });
}

Error ParseSection(const YAML::Node& node, DatabaseConfig& section) {
  if (node.IsNull()) {
    section = DatabaseConfig{};
    return {};
  }
  return ForEachKey(node, "Database", [&](const std::string& key, const YAML::Node& value) -> Error {
    TEXT(Type) TEXT(User) TEXT(Password) TEXT(Host) TEXT(Name) return {};
  });
}

Error ParseSection(const YAML::Node& node, OtaServerConfig& section) {
  if (node.IsNull()) {
    section = OtaServerConfig{};
    return {};
  }
  return ForEachKey(node, "OtaServer", [&](const std::string& key, const YAML::Node& value) -> Error {
    TEXT(Host) return {};
  });
}

Error ParseSection(const YAML::Node& node, RemoteOrinConfig& section) {
  if (node.IsNull()) {
    section = RemoteOrinConfig{};
    return {};
  }
  return ForEachKey(node, "RemoteOrin", [&](const std::string& key, const YAML::Node& value) -> Error {
    // User is the one list among these keys, so it is matched by hand after the macros.
    TEXT(Address) TEXT(Port) TEXT(Password) if (key == "User") return ReadList(value, "User", section.User);
    return {};
  });
}

Error ParseSection(const YAML::Node& node, EndpointSection& section) {
  if (node.IsNull()) {
    section = EndpointSection{};
    return {};
  }
  // Shared by Tunnel, ApiServer and GormServer, so an error names the generic "section"; the line
  // number tells which one is meant.
  return ForEachKey(node, "section", [&](const std::string& key, const YAML::Node& value) -> Error {
    if (key != "Addr") return {};
    if (value.IsNull()) {
      section.Addr = GrpcEndpoint{};
      return {};
    }
    // Fields are written one at a time: an Addr that gives just Url leaves IsSecure as it was.
    return ForEachKey(value, "Addr", [&](const std::string& k, const YAML::Node& v) -> Error {
      if (k == "Url") return ReadText(v, "Url", section.Addr.Url);
      if (k == "IsSecure") return ReadBool(v, "IsSecure", section.Addr.IsSecure);
      return {};
    });
  });
}

#undef TEXT
#undef INT

// Turns the parser's exceptions into an Error, as callers here check results rather than catch.
Result<YAML::Node> LoadYaml(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

template <class F>
Error ParseRoot(const std::string& text, F&& on_section) {
  auto root = LoadYaml(text);
  if (!root.ok()) return root.error();
  const YAML::Node& node = *root;
  // An empty file, or one with comments alone, is valid and leaves the defaults in place.
  if (!node.IsDefined() || node.IsNull()) return {};
  if (!node.IsMap()) return Mismatch(node, "configuration", "mapping");
  try {
    for (const auto& kv : node) {
      // The root is walked directly, without ForEachKey, so a "<<" at the top level is not merged;
      // it reaches the callback as an unknown section name.
      if (!kv.first.IsScalar()) continue;
      if (Error err = on_section(kv.first.Scalar(), kv.second); !err.ok()) return err;
    }
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  struct stat st {};
  // Checked first because opening a directory as a stream can succeed on Linux and fail only on
  // reading.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Errorf("read %s: is a directory", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  // Tests the input stream and not `ss`: copying an empty file sets the fail bit on `ss`, yet is
  // no error and gives an empty text.
  if (in.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
  return ss.str();
}

std::string Join(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

Error ParseRunConfig(const std::string& text, RunConfig& run) {
  // Parsing works on a copy, so an error halfway through leaves `run` exactly as the caller passed
  // it.
  RunConfig parsed = run;
  Error err = ParseRoot(text, [&](const std::string& name, const YAML::Node& node) -> Error {
    if (name == "Server") return ParseSection(node, parsed.Server);
    if (name == "Ros") return ParseSection(node, parsed.Ros);
    if (name == "Database") return ParseSection(node, parsed.Database);
    if (name == "OtaServer") return ParseSection(node, parsed.OtaServer);
    if (name == "RemoteOrin") return ParseSection(node, parsed.RemoteOrin);
    return {};
  });
  if (!err.ok()) return err;
  run = std::move(parsed);
  return {};
}

Error ParseEnvsConfig(const std::string& text, EnvsConfig& envs) {
  EnvsConfig parsed = envs;
  Error err = ParseRoot(text, [&](const std::string& name, const YAML::Node& node) -> Error {
    if (name == "Tunnel") return ParseSection(node, parsed.Tunnel);
    if (name == "ApiServer") return ParseSection(node, parsed.ApiServer);
    if (name == "GormServer") return ParseSection(node, parsed.GormServer);
    return {};
  });
  if (!err.ok()) return err;
  envs = std::move(parsed);
  return {};
}

// Fields are listed by hand, so a new one shows up in the log only when added here, and the
// arguments must follow the order of the placeholders.
std::string Describe(const Config& c) {
  const auto& r = c.Run;
  const auto& e = c.Envs;
  auto ep = [](const GrpcEndpoint& g) { return Sprintf("{Addr:{Url:%s IsSecure:%v}}", g.Url, g.IsSecure); };
  return Sprintf(
      "{RunConfig:{Server:{RunMode:%s Address:%s TaskManageAddr:%s MapTransmissionAddr:%s} "
      "Ros:{Master:%s Host:%s UseMock:%d MockMapID:%s MockStatus:%s} "
      "Database:{Type:%s User:%s Host:%s Name:%s} OtaServer:{Host:%s} "
      "RemoteOrin:{Address:%s Port:%s User:%s}} "
      "EnvsConfig:{Tunnel:%s ApiServer:%s GormServer:%s}}",
      r.Server.RunMode, r.Server.Address, r.Server.TaskManageAddr, r.Server.MapTransmissionAddr, r.Ros.Master,
      r.Ros.Host, r.Ros.UseMock, r.Ros.MockMapID, r.Ros.MockStatus, r.Database.Type, r.Database.User, r.Database.Host,
      r.Database.Name, r.OtaServer.Host, r.RemoteOrin.Address, r.RemoteOrin.Port, Join(r.RemoteOrin.User),
      ep(e.Tunnel.Addr), ep(e.ApiServer.Addr), ep(e.GormServer.Addr));
}

Result<Config> LoadConfig(const std::string& path, const EnvsPaths& envs_paths) {
  log::Infof("Use config file %s", path);
  Config config;
  auto client = ReadFile(path);
  if (!client.ok()) return Errorf("read config file fail :%v", client.error());
  if (Error err = ParseRunConfig(*client, config.Run); !err.ok()) return Errorf("unmarshal config file fail :%v", err);

  std::string envs_path = envs_paths.primary;
  struct stat st {};
  // Only a missing primary file selects the fallback. If it exists but is unreadable or malformed,
  // loading fails. errno must be read straight after stat, before another call can change it.
  if (::stat(envs_paths.primary.c_str(), &st) != 0 && errno == ENOENT) {
    log::Errorf("envs config file is not exist, use default envs config TEST :%v",
                Sprintf("stat %s: %s", envs_paths.primary, std::strerror(ENOENT)));
    envs_path = envs_paths.fallback;
  }
  auto envs = ReadFile(envs_path);
  if (!envs.ok()) return Errorf("read envs config file fail :%v", envs.error());
  if (Error err = ParseEnvsConfig(*envs, config.Envs); !err.ok())
    return Errorf("unmarshal envs config file fail :%v", err);

  log::Infof("%s", Describe(config));
  return config;
}

void SetConfig(const std::string& path, const EnvsPaths& envs_paths) {
  auto config = LoadConfig(path, envs_paths);
  // Must not return on failure, since the next line dereferences the result.
  if (!config.ok()) log::Fatalf("%s", config.error().message());
  Conf = std::move(*config);
}

}  // namespace tarn::proxy
