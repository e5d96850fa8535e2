#include "support/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace tarn {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one table look-up per half of a 3-byte group.
struct PairTable {
  std::array<char, 2 * 4096> chars{};
  constexpr PairTable() {
    for (int v = 0; v < 4096; ++v) {
      chars[2 * v] = kAlphabet[v >> 6];
      chars[2 * v + 1] = kAlphabet[v & 63];
    }
  }
};
constexpr PairTable kPairs;

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

}  // namespace

void Base64Append(std::string_view data, std::string& out) {
  out.reserve(out.size() + (data.size() + 2) / 3 * 4);
  // Encoded through a small buffer and appended: one pass over the output, no zero fill first.
  char buf[4096];
  auto src = reinterpret_cast<const unsigned char*>(data.data());
  size_t full = data.size() / 3;
  while (full > 0) {
    size_t groups = std::min(full, sizeof buf / 4);
    char* dst = buf;
    for (size_t i = 0; i < groups; ++i, src += 3, dst += 4) {
      uint32_t v = (uint32_t{src[0]} << 16) | (uint32_t{src[1]} << 8) | src[2];
      std::memcpy(dst, &kPairs.chars[2 * (v >> 12)], 2);
      std::memcpy(dst + 2, &kPairs.chars[2 * (v & 4095)], 2);
    }
    out.append(buf, groups * 4);
    full -= groups;
  }
  size_t rest = data.size() % 3;
  if (rest != 0) {
    uint32_t v = uint32_t{src[0]} << 16;
    if (rest == 2) v |= uint32_t{src[1]} << 8;
    char tail[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], rest == 2 ? kAlphabet[(v >> 6) & 63] : '=', '='};
    out.append(tail, 4);
  }
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  Base64Append(data, out);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error("base64: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    if (i + 4 == text.size()) pad = text[i + 3] != '=' ? 0 : text[i + 2] != '=' ? 1 : 2;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int8_t d = k < 4 - pad ? kDecode[static_cast<unsigned char>(text[i + k])] : 0;
      if (d < 0) return Error("base64: invalid character");
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

}  // namespace tarn
