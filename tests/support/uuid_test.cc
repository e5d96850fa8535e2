/*
 * Checks the identifier type in its text, raw byte, database scan and protobuf forms, plus the hex
 * codec. One 16-byte sample and its text run through most of the tests, so conversions are
 * compared with a fixed value and not just with each other. Failing inputs are matched on the
 * exact error message, which makes those messages part of what a change must keep. Where a call
 * fills an existing object, the tests also check that failure leaves it unchanged.
 */
#include "support/uuid.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "utils/uuid.pb.h"

namespace tarn {
namespace {

const UUID::Bytes kSample = {0x1b, 0x4e, 0x28, 0xba, 0x2f, 0xa1, 0x11, 0xd2,
                             0x88, 0x3f, 0x00, 0x16, 0xd3, 0xcc, 0xa4, 0x27};
constexpr char kSampleText[] = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

TEST(UUID, ParseForms) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses to kSample
  };
  // A length that fits none of the forms fails by length, as 35 does. A text of a fitting length
  // fails by its content: 45 characters with a wrong prefix name that prefix, and 38 with
  // parentheses in place of braces are a format error.
  const Case cases[] = {
      {kSampleText, ""},
      {"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", ""},
      {"urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427", ""},
      {"URN:UUID:1b4e28ba-2fa1-11d2-883f-0016d3cca427", ""},
      {"{1b4e28ba-2fa1-11d2-883f-0016d3cca427}", ""},
      {"1b4e28ba2fa111d2883f0016d3cca427", ""},
      {"", "invalid UUID length: 0"},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca42", "invalid UUID length: 35"},
      {"urx:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427", "invalid urn prefix: \"urx:uuid:\""},
      {"1b4e28ba_2fa1-11d2-883f-0016d3cca427", "invalid UUID format"},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca42g", "invalid UUID format"},
      {"1b4e28ba2fa111d2883f0016d3cca42z", "invalid UUID format"},
      {"(1b4e28ba-2fa1-11d2-883f-0016d3cca427)", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = UUID::Parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(id.ok()) << id.error().message();
      EXPECT_EQ(id->bytes(), kSample);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().message(), c.error);
    }
  }
}

TEST(UUID, TextForms) {
  UUID id(kSample);
  EXPECT_EQ(id.ToString(), kSampleText);
  EXPECT_EQ(id.URN(), std::string("urn:uuid:") + kSampleText);
  EXPECT_EQ(UUID().ToString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(UUID::Nil().IsNil());
  EXPECT_FALSE(id.IsNil());
  EXPECT_EQ(id.Binary(), std::string(reinterpret_cast<const char*>(kSample.data()), 16));
  // Text form and parse are inverse for every byte value.
  UUID::Bytes all;
  // Gives 0xf0, 0xe9, 0xf2 and so on, with 0xf7 for i = 15. All have the top bit set, so a
  // sign-extending conversion to hex would show.
  for (int i = 0; i < 16; ++i) all[i] = static_cast<uint8_t>(0xf0 + i - 8 * (i % 2));
  EXPECT_EQ(UUID::Parse(UUID(all).ToString())->bytes(), all);
}

TEST(UUID, Rfc4122Fields) {
  UUID id(kSample);  // a version 1 identifier of the RFC's own example family
  EXPECT_EQ(id.Version(), 1);
  EXPECT_EQ(id.GetVariant(), UUID::Variant::kRfc4122);
  EXPECT_EQ(id.ClockSequence(), 0x083f);
  EXPECT_EQ(id.NodeID(), (std::array<uint8_t, 6>{0x00, 0x16, 0xd3, 0xcc, 0xa4, 0x27}));
  // The timestamp is joined high part first: 0x11d2 without its version digit gives 0x1d2, then
  // come 0x2fa1 and 0x1b4e28ba.
  EXPECT_EQ(id.Time(), 0x1d22fa11b4e28ba);

  // Version 7: 48 bits of Unix milliseconds, reported in 100 ns units since 1582.
  auto v7 = UUID::Parse("01890a5d-ac96-774b-bcce-b302099a8057");
  ASSERT_TRUE(v7.ok());
  EXPECT_EQ(v7->Version(), 7);
  // A millisecond is 10000 units of 100 ns; the added constant is the span from the 1582 epoch to
  // 1970 in those units.
  EXPECT_EQ(v7->Time(), int64_t{0x01890a5dac96} * 10000 + 122192928000000000);

  struct VariantCase {
    uint8_t byte8;
    UUID::Variant want;
  };
  // The variant is read from the leading bits of byte 8: 0 is reserved, 10 RFC 4122, 110
  // Microsoft, 111 future. 0xbf and 0xc0 are neighbours on either side of one such border.
  for (auto c : {VariantCase{0x00, UUID::Variant::kReserved}, VariantCase{0xbf, UUID::Variant::kRfc4122},
                 VariantCase{0xc0, UUID::Variant::kMicrosoft}, VariantCase{0xe0, UUID::Variant::kFuture}}) {
    UUID::Bytes b{};
    b[8] = c.byte8;
    EXPECT_EQ(UUID(b).GetVariant(), c.want) << int(c.byte8);
  }
}

TEST(UUID, ComparesAndHashes) {
  UUID a(kSample);
  UUID b = *UUID::Parse(kSampleText);
  EXPECT_EQ(a, b);
  EXPECT_LT(UUID(), a);
  std::unordered_set<UUID> set{a, b, UUID()};
  EXPECT_EQ(set.size(), 2u);
}

TEST(UUID, BinaryAndScan) {
  const std::string raw(reinterpret_cast<const char*>(kSample.data()), 16);

  UUID id;
  EXPECT_EQ(id.UnmarshalBinary(raw.substr(0, 15)).message(), "invalid UUID (got 15 bytes)");
  EXPECT_TRUE(id.IsNil()) << "a failed unmarshal leaves the value";
  EXPECT_TRUE(id.UnmarshalBinary(raw).ok());
  EXPECT_EQ(id.bytes(), kSample);

  EXPECT_EQ(UUID::kColumnType, "binary(16)");

  struct Case {
    const char* name;
    bool bytes;  // ScanBytes, else ScanText
    std::string value;
    std::string error;
    bool changes;
  };
  // Sixteen bytes are taken as the raw value and other lengths as text, which is why 17 bytes fail
  // with the text parser's length message. Empty input is no error and leaves the target as it
  // was.
  const Case cases[] = {
      {"raw 16 bytes", true, raw, "", true},
      {"bytes holding text", true, kSampleText, "", true},
      {"empty bytes", true, "", "", false},
      {"text", false, kSampleText, "", true},
      {"empty text", false, "", "", false},
      {"bad text", false, "nope", "Scan: invalid UUID length: 4", false},
      {"bad bytes", true, std::string(17, 'x'), "Scan: invalid UUID length: 17", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UUID target;
    Error err = c.bytes ? target.ScanBytes(c.value) : target.ScanText(c.value);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(target.bytes() == kSample, c.changes);
    // Differing from kSample would also be true of a half-written target, so the unchanged cases
    // must still be nil.
    if (!c.changes) {
      EXPECT_TRUE(target.IsNil());
    }
  }
  EXPECT_EQ(UUID::ScanUnsupported("int64").message(), "Scan: unable to scan type int64 into UUID");
}

TEST(UUID, ToUUIDAndBack) {
  EXPECT_EQ(ToUUID(nullptr).error().message(), "pbUuid is nil");

  struct Case {
    size_t len;
    bool ok;
  };
  for (auto c : {Case{0, false}, Case{15, false}, Case{16, true}, Case{17, false}}) {
    SCOPED_TRACE(c.len);
    ::utils::UUID record;
    // Lengths up to 16 take that many sample bytes, and 17 appends one more. The conditional keeps
    // c.len - 16 from wrapping to a huge count when len is below 16.
    record.set_uuid(std::string(reinterpret_cast<const char*>(kSample.data()), std::min<size_t>(c.len, 16)) +
                    std::string(c.len > 16 ? c.len - 16 : 0, '\x01'));
    auto id = ToUUID(&record);
    ASSERT_EQ(id.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(id->bytes(), kSample);
    } else {
      EXPECT_EQ(id.error().message(), "invalid UUID (got " + std::to_string(c.len) + " bytes)");
    }
  }

  // The nil identifier travels as 16 zero bytes, not as an empty field.
  ::utils::UUID nil = FromUUID(UUID());
  EXPECT_EQ(nil.uuid(), std::string(16, '\0'));
  ::utils::UUID sample = FromUUID(UUID(kSample));
  EXPECT_EQ(ToUUID(&sample)->bytes(), kSample);
}

TEST(Hex, DecodeAndEncode) {
  struct Case {
    std::string text;
    std::string want;
    std::string error;
  };
  // A bad digit is reported ahead of an odd length: "00g" names the g, while "abc" has valid
  // digits and fails on length. A byte above 0x7f is named as the code point of the same number,
  // so 0xe9 appears as U+00E9 with its two-byte UTF-8 character.
  const Case cases[] = {
      {"", "", ""},
      {"00ff7Fa0", std::string("\x00\xff\x7f\xa0", 4), ""},
      {"abc", "", "encoding/hex: odd length hex string"},
      {"zz", "", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00g", "", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0 ", "", "encoding/hex: invalid byte: U+0020 ' '"},
      {std::string("0\x01", 2), "", "encoding/hex: invalid byte: U+0001"},
      {"0\xe9", "", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeHex(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
      // Compares bytes and not text, since encoding gives lower case: "00ff7Fa0" comes back as
      // "00ff7fa0".
      EXPECT_EQ(*DecodeHex(EncodeHex(*got)), *got);
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_EQ(EncodeHex(std::string("\x00\xab\xff", 3)), "00abff");
}

}  // namespace
}  // namespace tarn
