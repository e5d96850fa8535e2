#include "support/base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// Eight groups (24 bytes, 12 per lane) to 32 characters per step, while 28 bytes remain
// readable for the two 16-byte loads; returns the groups done. Each group's bytes s0 s1 s2 are
// spread as the 16-bit words s0:s1 and s1:s2, the four 6-bit indices cut out of them with two
// multiplies, then turned into characters by the offset of their range of the alphabet.
__attribute__((target("avx2"))) size_t EncodeAvx2(const unsigned char* src, size_t groups, size_t readable, char* dst) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t done = 0;
  for (; done + 8 <= groups && readable >= 28; done += 8, src += 24, readable -= 24, dst += 32) {
    __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 12)), 1);
    in = _mm256_shuffle_epi8(in, spread);
    __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    __m256i idx = _mm256_or_si256(ac, bd);
    // 0..25 -> 13 ('A'), 26..51 -> 0 ('a' - 26), 52..63 -> 1..12 (digits, '+', '/').
    __m256i range = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    range =
        _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx), _mm256_set1_epi8(13)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_add_epi8(idx, _mm256_shuffle_epi8(offsets, range)));
  }
  return done;
}
#endif

}  // namespace

void Base64Append(std::string_view data, std::string& out) {
  out.reserve(out.size() + (data.size() + 2) / 3 * 4);
  // Encoded through a small buffer and appended: one pass over the output, no zero fill first.
  char buf[4096];
  auto src = reinterpret_cast<const unsigned char*>(data.data());
  const auto end = src + data.size();
  size_t full = data.size() / 3;
  while (full > 0) {
    size_t groups = std::min(full, sizeof buf / 4);
    char* dst = buf;
    size_t i = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
      i = EncodeAvx2(src, groups, static_cast<size_t>(end - src), dst);
      src += 3 * i;
      dst += 4 * i;
    }
#endif
    // Two groups from one 8-byte load while eight bytes remain: the six bytes in bits 63..16.
    for (; i + 2 <= groups && static_cast<size_t>(end - src) >= 8; i += 2, src += 6, dst += 8) {
      uint64_t v;
      std::memcpy(&v, src, 8);
      if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
      std::memcpy(dst, &kPairs.chars[2 * (v >> 52)], 2);
      std::memcpy(dst + 2, &kPairs.chars[2 * ((v >> 40) & 4095)], 2);
      std::memcpy(dst + 4, &kPairs.chars[2 * ((v >> 28) & 4095)], 2);
      std::memcpy(dst + 6, &kPairs.chars[2 * ((v >> 16) & 4095)], 2);
    }
    for (; i < groups; ++i, src += 3, dst += 4) {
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
