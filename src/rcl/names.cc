/*
 * Checks ROS names, expands them against a node and builds DDS topic names by joining text.
 * Namespaces and topic names share one token walk and differ only in whether the root is allowed.
 * Expansion builds the absolute name first and validates that result, so bad input surfaces there.
 * Nothing here keeps state between calls.
 */
#include "rcl/names.h"

#include <cstdlib>

#include "support/format.h"

namespace tarn::rcl {

namespace {

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One path token: token characters only, not empty, not starting with a digit.
Error ValidateToken(std::string_view token, std::string_view whole, std::string_view what) {
  if (token.empty()) return Errorf("invalid %s %q: empty token", what, whole);
  if (IsDigit(token.front())) return Errorf("invalid %s %q: token starts with a digit", what, whole);
  for (char c : token) {
    if (!IsTokenChar(c)) return Errorf("invalid %s %q: character %q not allowed", what, whole, std::string(1, c));
  }
  return Error();
}

Error ValidateAbsolute(std::string_view name, std::string_view what, bool allow_root) {
  if (name.empty() || name.front() != '/') return Errorf("invalid %s %q: must start with '/'", what, name);
  // The root is settled before the trailing slash check, which would otherwise reject it.
  if (name == "/") return allow_root ? Error() : Errorf("invalid %s %q: empty name", what, name);
  if (name.back() == '/') return Errorf("invalid %s %q: ends with '/'", what, name);
  size_t start = 1;
  // For "/a/b" the tokens start at 1 and 3; the last one ends at size 4, so `start` becomes 5 and
  // the loop stops.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (auto err = ValidateToken(name.substr(start, end - start), name, what); !err.ok()) return err;
    start = end + 1;
  }
  return Error();
}

}  // namespace

Error ValidateNodeName(std::string_view name) {
  if (name.empty()) return Error("invalid node name: empty");
  return ValidateToken(name, name, "node name");
}

Error ValidateNamespace(std::string_view ns) { return ValidateAbsolute(ns, "namespace", true); }

Error ValidateFullyQualifiedName(std::string_view name) { return ValidateAbsolute(name, "topic name", false); }

std::string NodeFullyQualifiedName(std::string_view node_name, std::string_view ns) {
  std::string out(ns);
  // A root namespace already ends in a slash; adding another would give "//node".
  if (out.empty() || out.back() != '/') out += '/';
  out += node_name;
  return out;
}

Result<std::string> ExpandTopicName(std::string_view name, std::string_view node_name, std::string_view ns) {
  std::string out;
  if (name.empty()) return Error("invalid topic name: empty");
  if (name.front() == '/') {
    out = std::string(name);
  } else if (name.front() == '~') {
    if (name.size() > 1 && name[1] != '/') return Errorf("invalid topic name %q: '~' must be followed by '/'", name);
    // substr(1) keeps the slash after '~', and a lone "~" adds nothing and so yields the node's
    // own name.
    out = NodeFullyQualifiedName(node_name, ns) + std::string(name.substr(1));
  } else {
    out = std::string(ns);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
  }
  // Catches faults from any of the three inputs, such as "scan/" or a namespace without a leading
  // slash.
  if (auto err = ValidateFullyQualifiedName(out); !err.ok()) return err;
  return out;
}

// No separator is added in these three: the name must already begin with '/', and it isn't checked
// here.
std::string DdsTopicName(std::string_view fq) { return "rt" + std::string(fq); }
std::string DdsRequestTopicName(std::string_view fq) { return "rq" + std::string(fq) + "Request"; }
std::string DdsReplyTopicName(std::string_view fq) { return "rr" + std::string(fq) + "Reply"; }

uint32_t ParseDomainId(std::string_view text) {
  if (text.empty()) return 0;
  uint32_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Once saturated, the next step gives at most 256 * 10 + 9 = 2569, so it can't overflow. The
    // loop still reads on, so "300x" gives 0, not 255.
    if (value > 255) value = 256;  // saturate; stays above 255 whatever follows
  }
  return value > 255 ? 255 : value;
}

uint32_t DomainIdFromEnvironment() {
  const char* env = std::getenv("ROS_DOMAIN_ID");
  // getenv returns null when unset, and a string_view must not be built from null.
  return env ? ParseDomainId(env) : 0;
}

}  // namespace tarn::rcl
