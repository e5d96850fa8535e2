/*
 * Checks Base64Encode, Base64Append and Base64Decode against fixed pairs, against each other on
 * random bytes, and on text that the decoder must refuse.
 */
#include "support/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarn {
namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string plain, encoded;
  };
  // The last pair gives its length explicitly, since its data ends in a NUL byte that a plain
  // literal would lose.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {"fooba", "Zm9vYmE="},
                                         {"foobar", "Zm9vYmFy"},
                                         {std::string("\xff\xfe\x00", 3), "//4A"}}) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto back = Base64Decode(c.encoded);
    ASSERT_TRUE(back.ok()) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  std::string out = "x";
  // Appending keeps what the string already holds, so the "x" stays in front.
  Base64Append("fo", out);
  EXPECT_EQ(out, "xZm8=");
}

// Inputs long enough for the wide paths of the encoder, with every tail length and across its
// internal buffer, decoded back by the plain decoder.
TEST(Base64, LongInputsRoundTrip) {
  std::mt19937 rng(5);
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 100; ++n) sizes.push_back(n);
  for (size_t n : {3071, 3072, 3073, 3078, 3080, 100000}) sizes.push_back(n);
  for (size_t n : sizes) {
    std::string plain(n, '\0');
    for (char& c : plain) c = static_cast<char>(rng());
    std::string encoded = Base64Encode(plain);
    // Each started group of three bytes becomes four characters: n = 4 gives (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(encoded.size(), (n + 2) / 3 * 4);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, plain) << n;
  }
}

TEST(Base64, DecodeRefusesMalformedText) {
  // Missing padding, line breaks, excess padding, padding inside a group and a character outside
  // the alphabet.
  for (const char* bad : {"Zg=", "Zg\n=", "Z===", "Zm9v\nYg==", "Zm=v", "Zm9*"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tarn
