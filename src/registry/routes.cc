/*
 * Turns the HTTP annotations of protobuf service methods into a flat route table. Compile walks
 * the files, reads each annotated method's rule and its additional bindings, and hands every path
 * to a one-use recursive descent parser. The parser moves a single cursor over the path and
 * collects segments, variables and a verb in one pattern, where variables refer to segments by
 * index. The first error ends the whole compilation, so a table is returned only when every rule
 * has compiled.
 */
#include "registry/routes.h"

#include <set>

#include "google/api/annotations.pb.h"

namespace tarn::registry {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters of a URL path segment that carry no meaning in a template.
bool IsLiteralChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  // "*", "=", "{", "}", ":", "/" and "%" are absent because the parser gives them meaning. In
  // "/a*b" the literal stops after "a", and Parse then rejects the "*" at offset 2.
  for (char allowed : std::string_view("-._~!$&'()+,;@")) {
    if (c == allowed) return true;
  }
  return false;
}

// Template = "/" Segments [ ":" LITERAL ] ; Segments = Segment { "/" Segment } ;
// Segment = "*" | "**" | LITERAL | "{" FieldPath [ "=" Segments ] "}" ;
// FieldPath = IDENT { "." IDENT } ;
class TemplateParser {
 public:
  // Keeps a view, so the path's characters must outlive the parser.
  explicit TemplateParser(std::string_view path) : path_(path) {}

  Result<RoutePattern> Parse() {
    if (path_.empty() || path_[0] != '/') return Fail("must start with \"/\"");
    pos_ = 1;
    if (Error err = ParseSegments(false); !err.ok()) return err;
    if (!AtEnd() && Peek() == ':') {
      ++pos_;
      Result<std::string> verb = ParseLiteral();
      if (!verb.ok()) return verb.error();
      if (verb->empty()) return Fail("empty verb");
      out_.verb = std::move(*verb);
    }
    if (!AtEnd()) return Unexpected();
    // Checked on the finished list because a "**" inside a variable can still be followed by
    // segments outside it, as in "/{a=**}/b".
    for (std::size_t i = 0; i + 1 < out_.segments.size(); ++i) {
      if (out_.segments[i].kind == RoutePattern::Segment::Kind::kDeepWildcard) {
        return Error(Prefix() + "\"**\" must be the last segment");
      }
    }
    std::set<std::string> bound;
    for (const auto& variable : out_.variables) {
      if (!bound.insert(variable.field_path).second) {
        return Error(Prefix() + "variable \"" + variable.field_path + "\" bound twice");
      }
    }
    return std::move(out_);
  }

 private:
  bool AtEnd() const { return pos_ >= path_.size(); }
  // Callers must rule out AtEnd() first; there is no character to read there.
  char Peek() const { return path_[pos_]; }
  std::string Prefix() const { return "path template \"" + std::string(path_) + "\": "; }
  Error Fail(std::string_view what) const {
    return Error(Prefix() + std::string(what) + " at offset " + std::to_string(pos_));
  }
  Error Unexpected() const {
    if (AtEnd()) return Fail("unexpected end");
    return Fail(std::string("unexpected character '") + Peek() + "'");
  }

  // Stops at the first character after a segment that is not "/" and leaves it to the caller:
  // Parse expects ":" or the end, ParseVariable expects "}". A trailing slash, as in "/a/", fails
  // as an empty segment.
  Error ParseSegments(bool in_variable) {
    while (true) {
      if (Error err = ParseSegment(in_variable); !err.ok()) return err;
      if (AtEnd() || Peek() != '/') return Error();
      ++pos_;
    }
  }

  Error ParseSegment(bool in_variable) {
    using Kind = RoutePattern::Segment::Kind;
    if (AtEnd() || Peek() == '/' || Peek() == ':' || Peek() == '}') return Fail("empty segment");
    if (Peek() == '*') {
      ++pos_;
      Kind kind = Kind::kWildcard;
      if (!AtEnd() && Peek() == '*') {
        ++pos_;
        kind = Kind::kDeepWildcard;
      }
      out_.segments.push_back({kind, ""});
      return Error();
    }
    if (Peek() == '{') {
      if (in_variable) return Fail("nested variable");
      return ParseVariable();
    }
    Result<std::string> literal = ParseLiteral();
    if (!literal.ok()) return literal.error();
    if (literal->empty()) return Unexpected();
    out_.segments.push_back({Kind::kLiteral, std::move(*literal)});
    return Error();
  }

  Error ParseVariable() {
    ++pos_;  // "{"
    // Index of the variable's first segment. With the list size after parsing it forms a half-open
    // range, so the variable's segments sit in the same list as all others.
    const std::size_t first = out_.segments.size();
    std::string field_path;
    while (true) {
      if (AtEnd() || !(IsAlpha(Peek()) || Peek() == '_')) return Fail("invalid field path");
      while (!AtEnd() && (IsAlpha(Peek()) || IsDigit(Peek()) || Peek() == '_')) field_path += path_[pos_++];
      if (AtEnd() || Peek() != '.') break;
      field_path += path_[pos_++];
    }
    if (!AtEnd() && Peek() == '=') {
      ++pos_;
      if (Error err = ParseSegments(true); !err.ok()) return err;
    } else {
      // "{id}" means the same as "{id=*}": exactly one segment.
      out_.segments.push_back({RoutePattern::Segment::Kind::kWildcard, ""});
    }
    if (AtEnd()) return Fail("unterminated variable");
    if (Peek() != '}') return Unexpected();
    ++pos_;
    out_.variables.push_back({std::move(field_path), first, out_.segments.size()});
    return Error();
  }

  // Plain characters and %HH escapes, kept as written.
  Result<std::string> ParseLiteral() {
    std::string literal;
    while (!AtEnd()) {
      const char c = Peek();
      if (c == '%') {
        // Both hex digits must lie within the path, so a "%4" at the end fails here. "%2F" is kept
        // as three characters and is not decoded to a slash.
        if (pos_ + 2 >= path_.size() || !IsHex(path_[pos_ + 1]) || !IsHex(path_[pos_ + 2])) {
          return Fail("bad percent-encoding");
        }
        literal.append(path_.substr(pos_, 3));
        pos_ += 3;
        continue;
      }
      if (!IsLiteralChar(c)) break;
      literal += c;
      ++pos_;
    }
    // May be empty without being an error; the callers decide, as each reports it differently.
    return literal;
  }

  std::string_view path_;
  std::size_t pos_ = 0;
  RoutePattern out_;
};

struct Binding {
  std::string http_method;
  std::string path;
};

// Picks the method and path from whichever pattern the rule sets. A custom rule's kind is used
// unchanged as the HTTP method.
Result<Binding> BindingOf(const google::api::HttpRule& rule) {
  using Rule = google::api::HttpRule;
  switch (rule.pattern_case()) {
    case Rule::kGet:
      return Binding{"GET", rule.get()};
    case Rule::kPut:
      return Binding{"PUT", rule.put()};
    case Rule::kPost:
      return Binding{"POST", rule.post()};
    case Rule::kDelete:
      return Binding{"DELETE", rule.delete_()};
    case Rule::kPatch:
      return Binding{"PATCH", rule.patch()};
    case Rule::kCustom:
      return Binding{rule.custom().kind(), rule.custom().path()};
    case Rule::PATTERN_NOT_SET:
      break;
  }
  return Error("HTTP rule without a path");
}

}  // namespace

Result<RoutePattern> CompileRoutePattern(std::string_view path) { return TemplateParser(path).Parse(); }

Result<RouteTable> RouteTable::Compile(std::span<const google::protobuf::FileDescriptor* const> files) {
  RouteTable table;
  for (const auto* file : files) {
    std::vector<const google::protobuf::MethodDescriptor*> routed;
    for (int s = 0; s < file->service_count(); ++s) {
      const auto* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        if (service->method(m)->options().HasExtension(google::api::http)) routed.push_back(service->method(m));
      }
    }
    // A gateway reads query parameters unless the whole request is the body, the request
    // streams, or it has nothing to fill.
    for (const auto* method : routed) {
      // Only the main rule is consulted, so a method gets at most one filter entry however many
      // additional bindings it has.
      const auto& rule = method->options().GetExtension(google::api::http);
      if (rule.body() != "*" && !method->client_streaming() && method->input_type()->field_count() > 0) {
        table.filters_.push_back({method->full_name(), {}});
      }
    }
    for (const auto* method : routed) {
      const auto& rule = method->options().GetExtension(google::api::http);
      std::vector<const google::api::HttpRule*> rules = {&rule};
      // The main rule comes first, then its additional bindings, one level deep. A rule with two
      // extras yields three routes under the same method name.
      for (const auto& extra : rule.additional_bindings()) rules.push_back(&extra);
      for (const auto* one : rules) {
        Result<Binding> binding = BindingOf(*one);
        // Carries a binding error over into the pattern, so the one check below covers both steps
        // and binding is read only when it holds a value.
        Result<RoutePattern> pattern =
            binding.ok() ? CompileRoutePattern(binding->path) : Result<RoutePattern>(binding.error());
        if (!pattern.ok()) return Error("route of " + method->full_name() + ": " + pattern.error().message());
        table.routes_.push_back(
            {method->full_name(), binding->http_method, binding->path, one->body(), std::move(*pattern)});
      }
    }
  }
  return table;
}

}  // namespace tarn::registry
