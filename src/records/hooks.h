#pragma once

// List hooks: each list request type with a hook turns its filter into WHERE conditions of the
// query under construction, in a fixed order, or refuses the filter. The builder renders the
// conditions for MariaDB: every condition in parentheses and joined with AND, a list bound to
// one "?" expanded to one placeholder per entry.
//
//   auto query = BeforeList(request, ListQuery{});   // error, or the conditions added
//   auto sql = Render(*query);                       // "(`...`) AND (...)", binds in order
//
// Untrusted input: filters come from callers. Texts are only ever bound, never written into the
// statement; identifiers written into it are hexadecimal literals.

#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/row.h"
#include "support/error.h"

namespace tarn::records {

// A list of identifiers' raw bytes, bound to one placeholder.
struct IdList {
  std::vector<std::string> ids;
  friend bool operator==(const IdList&, const IdList&) = default;
};

using Param = std::variant<Value, IdList>;

struct Condition {
  std::string text;
  std::vector<Param> params;  // one per "?" of the text, in order
};

struct ListQuery {
  std::vector<Condition> where;  // joined with AND
};

// Whether `request_type` (full name of a List<N>Req) has a list hook.
bool HasListHook(std::string_view request_type);

// The query with the request's filter conditions added, or the hook's error (no query).
// Requests without a hook, and requests without a filter, give the query unchanged.
Result<ListQuery> BeforeList(const google::protobuf::Message& request, ListQuery query);

// "0x" and the bytes in upper-case hexadecimal, two digits a byte; "0x00" for no bytes.
std::string HexLiteral(std::string_view bytes);

struct RenderedWhere {
  std::string sql;  // "" for no condition
  std::vector<Value> binds;
};

// Renders the conditions; fails when they need more than `max_placeholders` values (the
// server refuses larger statements) rather than shortening a list.
Result<RenderedWhere> Render(const ListQuery& query, std::size_t max_placeholders = 65535);

}  // namespace tarn::records
