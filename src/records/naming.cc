/*
 * Derives database names from schema names by ASCII rules, keeping no state. MemberName
 * capitalises an underscored field name; ColumnName goes from a member to a lower-case column in
 * two passes, first rewriting initialisms as ordinary words, then placing underscores by each
 * capital's neighbours. Without the first pass "IDURL" would come out as "idurl" instead of
 * "id_url".
 */
#include "records/naming.h"

#include <array>
#include <cctype>

namespace tarn::records {
namespace {

bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// Tried in this order at each position; the first that matches wins.
constexpr std::array<std::string_view, 33> kInitialisms = {
    "API", "ASCII", "CPU", "CSS",  "DNS", "EOF", "GUID", "HTML", "HTTP", "HTTPS", "ID",
    "IP",  "JSON",  "LHS", "QPS",  "RAM", "RHS", "RPC",  "SLA",  "SMTP", "SSH",   "TLS",
    "TTL", "UID",   "UI",  "UUID", "URI", "URL", "UTF8", "VM",   "XML",  "XSRF",  "XSS"};

}  // namespace

std::string MemberName(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    // An underscore before anything but a lower-case letter stays: "a_1b" gives "A_1B", its b
    // raised because it follows a digit.
    if (c == '_' && i + 1 < field.size() && Lower(field[i + 1])) continue;
    const bool start = i == 0 || field[i - 1] == '_' || Digit(field[i - 1]);
    out += start && Lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::string ColumnName(std::string_view member) {
  // Initialism runs keep only their first capital.
  std::string name;
  for (std::size_t i = 0; i < member.size();) {
    std::string_view hit;
    for (std::string_view word : kInitialisms) {
      if (member.substr(i, word.size()) == word) {
        hit = word;
        break;
      }
    }
    if (hit.empty()) {
      name += member[i++];
      continue;
    }
    name += hit[0];
    for (std::size_t k = 1; k < hit.size(); ++k) {
      name += Upper(hit[k]) ? static_cast<char>(hit[k] - 'A' + 'a') : hit[k];
    }
    i += hit.size();
  }
  std::string out;
  const std::size_t n = name.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = name[i];
    if (!Upper(c)) {
      out += c;
      continue;
    }
    const char lower = static_cast<char>(c - 'A' + 'a');
    if (i == 0) {
      out += lower;
      continue;
    }
    const char prev = name[i - 1];
    if (i + 1 == n) {
      if (!Upper(prev) && prev != '_') out += '_';
      out += lower;
      continue;
    }
    const char next = name[i + 1];
    // A capital starts a word after a non-capital, or at the end of a run of capitals when neither
    // a capital nor a digit follows: "ABCd" gives "ab_cd".
    if (prev != '_' && next != '_' && (!Upper(prev) || !(Upper(next) || Digit(next)))) out += '_';
    out += lower;
  }
  return out;
}

}  // namespace tarn::records
