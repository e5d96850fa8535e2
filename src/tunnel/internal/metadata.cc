/*
 * Converts call metadata between a name-to-values map, its protobuf message and gRPC's own pair
 * and multimap forms, and reads a call's timeout from it. FromProto and ToProto carry names and
 * values across unchanged, while CallMetadata and FromCallMetadata filter what passes to and from
 * gRPC. Both of these drop names starting with "grpc-", so TimeoutFromHeaders has to read a map
 * that still holds "grpc-timeout". The functions share no state.
 */
#include "tunnel/internal/metadata.h"

#include <cstdint>
#include <limits>

#include "grpctunnel/v1/tunnel.pb.h"

namespace tarn::tunnel {

namespace {

bool LegalNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// Space through tilde pass; a tab, a newline or a byte from 0x80 up fails, and an empty value
// passes.
bool PrintableAscii(const std::string& v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the input
    // fails here before the loop reads past it.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The smallest code point for each count of continuation bytes: C0 80 decodes to 0, below
    // 0x80, and is refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Parses a decimal int64 with an optional sign, as strconv would.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > limit without overflowing: with the positive limit ending in 807,
    // 922337203685477580 may take a 7 but not an 8.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The magnitude 2^63 has no positive int64 to negate, so the minimum is returned directly.
  if (negative) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace

Metadata FromProto(const grpctunnel::v1::Metadata& md) {
  Metadata out;
  for (const auto& [name, values] : md.md()) {
    out[name].assign(values.val().begin(), values.val().end());
  }
  return out;
}

void ToProto(const Metadata& md, grpctunnel::v1::Metadata* out) {
  auto* map = out->mutable_md();
  for (const auto& [name, values] : md) {
    // Creates the entry even when values is empty, so a name without values survives; values are
    // added after those out already holds.
    auto* vals = (*map)[name].mutable_val();
    for (const auto& v : values) vals->Add(std::string(v));
  }
}

void Merge(Metadata& into, const Metadata& more) {
  for (const auto& [name, values] : more) {
    auto& held = into[name];
    held.insert(held.end(), values.begin(), values.end());
  }
}

std::optional<std::chrono::nanoseconds> TimeoutFromHeaders(const Metadata& md) {
  auto it = md.find("grpc-timeout");
  if (it == md.end() || it->second.empty()) return std::nullopt;
  // The last value wins when the header is repeated.
  const std::string& v = it->second.back();
  if (v.size() < 2) return std::nullopt;
  auto n = ParseInt(std::string_view(v).substr(0, v.size() - 1));
  if (!n) return std::nullopt;
  int64_t unit;
  switch (v.back()) {
    case 'H':
      unit = 3600LL * 1000000000LL;
      break;
    case 'M':
      unit = 60LL * 1000000000LL;
      break;
    case 'S':
      unit = 1000000000LL;
      break;
    case 'm':
      unit = 1000000LL;
      break;
    case 'u':
      unit = 1000LL;
      break;
    case 'n':
      unit = 1;
      break;
    default:
      return std::nullopt;
  }
  // Beyond a hundred years a timeout is no deadline; in the other direction it has passed.
  constexpr int64_t kFar = 100LL * 365 * 24 * 3600 * 1000000000LL;
  // Bounding n by kFar / unit first keeps the product below within int64: for 'H' the bound is
  // 876000.
  if (*n > kFar / unit) return std::nullopt;
  if (*n < -kFar / unit) return std::chrono::nanoseconds(-kFar);
  return std::chrono::nanoseconds(*n * unit);
}

std::vector<std::pair<std::string, std::string>> CallMetadata(const Metadata& md) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [raw_name, values] : md) {
    std::string name = raw_name;
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    bool legal = !name.empty();
    for (char c : name) legal = legal && LegalNameChar(c);
    if (!legal) continue;
    if (name.rfind("grpc-", 0) == 0 || name == "content-type" || name == "te" || name == "host" ||
        name == "user-agent") {
      continue;
    }
    const bool binary = EndsWith(name, "-bin");
    for (const auto& v : values) {
      // An unprintable value is dropped alone; the name's other values still go out.
      if (binary || PrintableAscii(v)) out.emplace_back(name, v);
    }
  }
  return out;
}

Metadata FromCallMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  Metadata out;
  for (const auto& [k, v] : md) {
    std::string name(k.data(), k.size());
    std::string_view value(v.data(), v.size());
    if (name.rfind("grpc-", 0) == 0) continue;
    if (EndsWith(name, "-bin") && !ValidUtf8(value)) continue;
    out[name].emplace_back(value);
  }
  return out;
}

}  // namespace tarn::tunnel
