#pragma once

#include <google/protobuf/descriptor.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace tarn::registry {

// A path template of an HTTP rule ("/v1/{name=shelves/*}/books:list"), compiled the way an
// HTTP-to-gRPC gateway matches requests against it.
struct RoutePattern {
  struct Segment {
    enum class Kind { kLiteral, kWildcard, kDeepWildcard };  // "text", "*", "**"
    Kind kind = Kind::kLiteral;
    std::string literal;
    bool operator==(const Segment&) const = default;
  };
  // A variable binds the segments [first, end) to a field path of the request.
  struct Variable {
    std::string field_path;
    std::size_t first = 0;
    std::size_t end = 0;
    bool operator==(const Variable&) const = default;
  };

  std::vector<Segment> segments;
  std::vector<Variable> variables;
  std::string verb;
  // A ":" suffix of a request's last segment is always taken as a verb when matching.
  bool assume_colon_verb = true;
};

// Compiles a path template; a malformed one yields an error naming the template and the fault.
Result<RoutePattern> CompileRoutePattern(std::string_view path);

// One binding of a method's HTTP rule.
struct Route {
  std::string method;       // full name, "package.Service.Method"
  std::string http_method;  // "GET", "POST", ... or a custom rule's kind
  std::string path;
  std::string body;  // "*", a field name, or empty
  RoutePattern pattern;
};

// The query-parameter filter of a method whose query parameters a gateway would read. None of
// the schema's filters excludes a field path.
struct QueryParameterFilter {
  std::string method;
  std::vector<std::string> excluded_paths;
};

// The REST routes that the HTTP rules of a set of schema files declare. Per file: its filters in
// method order, then its routes in method order.
class RouteTable {
 public:
  static Result<RouteTable> Compile(std::span<const google::protobuf::FileDescriptor* const> files);

  const std::vector<Route>& routes() const { return routes_; }
  const std::vector<QueryParameterFilter>& filters() const { return filters_; }

 private:
  std::vector<Route> routes_;
  std::vector<QueryParameterFilter> filters_;
};

}  // namespace tarn::registry
