/*
 * Turns 16-byte identifiers into text and back, reads the fields packed in them, and checks a
 * record's identifier against a zone's. Parse picks the text layout by length alone and decodes
 * digit pairs through HexByte. FromBytes, ToUUID and 16-byte ScanBytes input all end in
 * UnmarshalBinary, which rejects other lengths. A UUID being filled changes only once its whole
 * input is accepted.
 */
#include "support/uuid.h"

#include "support/format.h"
#include "utils/uuid.pb.h"

namespace tarn {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes `out` only when both digits are valid; '1' and 'b' give 1 << 4 | 11, which is 0x1b.
bool HexByte(char hi, char lo, uint8_t* out) {
  int h = HexValue(hi), l = HexValue(lo);
  if (h < 0 || l < 0) return false;
  *out = static_cast<uint8_t>(h << 4 | l);
  return true;
}

Error InvalidByte(unsigned char c) {
  // As Go's %#U prints the byte read as a code point: the character follows when printable.
  std::string text = Sprintf("encoding/hex: invalid byte: U+%04X", static_cast<unsigned>(c));
  if (c >= 0x20 && c < 0x7f) {
    text += std::string(" '") + static_cast<char>(c) + "'";
  } else if (c >= 0xa1 && c != 0xad) {
    // Characters above ASCII need two UTF-8 bytes: 0xe9 becomes 0xc3 0xa9. The soft hyphen 0xad is
    // left out because it is not printable.
    text += std::string(" '") + static_cast<char>(0xc0 | c >> 6) + static_cast<char>(0x80 | (c & 0x3f)) + "'";
  }
  return Error(text);
}

Error InvalidFormat() { return Error("invalid UUID format"); }

Error InvalidLength(size_t n) { return Errorf("invalid UUID (got %d bytes)", n); }

// The first byte is the most significant, so 0x12 0x34 gives 0x1234; beyond 8 bytes the high ones
// would be shifted out.
uint64_t BigEndian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

Result<std::string> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    if (HexValue(text[i]) < 0) return InvalidByte(text[i]);
    if (HexValue(text[i + 1]) < 0) return InvalidByte(text[i + 1]);
    out.push_back(static_cast<char>(HexValue(text[i]) << 4 | HexValue(text[i + 1])));
  }
  // A bad last digit is reported before the odd length: "abg" names the byte g, "abc" the length.
  if (text.size() % 2 == 1) {
    if (HexValue(text.back()) < 0) return InvalidByte(text.back());
    return Error("encoding/hex: odd length hex string");
  }
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<UUID> UUID::Parse(std::string_view s) {
  Bytes b{};
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9: {
      std::string_view prefix = s.substr(0, 9);
      std::string lower;
      for (char c : prefix) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      if (lower != "urn:uuid:") return Errorf("invalid urn prefix: %q", prefix);
      s.remove_prefix(9);
      break;
    }
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return InvalidFormat();
      s = s.substr(1, 36);
      break;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        if (!HexByte(s[2 * i], s[2 * i + 1], &b[i])) return InvalidFormat();
      }
      return UUID(b);
    default:
      return Errorf("invalid UUID length: %d", s.size());
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return InvalidFormat();
  // Offsets of the digit pairs, stepping over the hyphens checked above: byte 3 is read at 6 and
  // byte 4 at 9.
  static constexpr int kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 16; ++i) {
    if (!HexByte(s[kPos[i]], s[kPos[i] + 1], &b[i])) return InvalidFormat();
  }
  return UUID(b);
}

Result<UUID> UUID::FromBytes(std::string_view raw) {
  UUID id;
  if (auto err = id.UnmarshalBinary(raw); !err.ok()) return err;
  return id;
}

std::string UUID::ToString() const {
  std::string hex = EncodeHex(std::string_view(reinterpret_cast<const char*>(b_.data()), b_.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string UUID::URN() const { return "urn:uuid:" + ToString(); }

// The top bits of byte 8 decide: 10 is kRfc4122, 110 kMicrosoft, 111 kFuture, and a clear top bit
// falls through to kReserved. For example, 0x88 & 0xc0 is 0x80, so 0x88 is kRfc4122.
UUID::Variant UUID::GetVariant() const {
  if ((b_[8] & 0xc0) == 0x80) return Variant::kRfc4122;
  if ((b_[8] & 0xe0) == 0xc0) return Variant::kMicrosoft;
  if ((b_[8] & 0xe0) == 0xe0) return Variant::kFuture;
  return Variant::kReserved;
}

int64_t UUID::Time() const {
  // 100 ns intervals between 1582-10-15 and 1970-01-01.
  constexpr int64_t kGregorianToUnix = 122192928000000000;
  switch (Version()) {
    case 6:
      // Version 6 stores the most significant part first: 32, 16 and then 12 bits, with the mask
      // dropping the version nibble.
      return static_cast<int64_t>(BigEndian(&b_[0], 4) << 28 | BigEndian(&b_[4], 2) << 12 |
                                  (BigEndian(&b_[6], 2) & 0x0fff));
    case 7:
      // Version 7 holds Unix milliseconds in 48 bits; one millisecond is 10000 units of 100 ns.
      return static_cast<int64_t>(BigEndian(&b_[0], 6)) * 10000 + kGregorianToUnix;
    default:
      // The low 32 bits come first here, so the later fields are shifted above them, by 32 and by
      // 48.
      return static_cast<int64_t>(BigEndian(&b_[0], 4) | BigEndian(&b_[4], 2) << 32 |
                                  (BigEndian(&b_[6], 2) & 0x0fff) << 48);
  }
}

std::array<uint8_t, 6> UUID::NodeID() const {
  std::array<uint8_t, 6> node;
  for (int i = 0; i < 6; ++i) node[i] = b_[10 + i];
  return node;
}

Error UUID::ScanText(std::string_view text) {
  if (text.empty()) return {};
  auto parsed = Parse(text);
  if (!parsed.ok()) return parsed.error().Wrap("Scan");
  *this = *parsed;
  return {};
}

Error UUID::ScanBytes(std::string_view raw) {
  // No text form Parse accepts is 16 characters long, so this length cannot be mistaken for text.
  if (raw.size() == b_.size()) return UnmarshalBinary(raw);
  return ScanText(raw);
}

Error UUID::ScanUnsupported(std::string_view type_name) {
  return Errorf("Scan: unable to scan type %s into UUID", type_name);
}

Error UUID::UnmarshalBinary(std::string_view raw) {
  if (raw.size() != b_.size()) return InvalidLength(raw.size());
  for (size_t i = 0; i < b_.size(); ++i) b_[i] = static_cast<uint8_t>(raw[i]);
  return {};
}

Result<UUID> ToUUID(const ::utils::UUID* record) {
  if (record == nullptr) return Error("pbUuid is nil");
  return UUID::FromBytes(record->uuid());
}

Error CheckNamesZone(const ::utils::UUID* id, std::string_view zone_id, std::string_view what) {
  if (id == nullptr) return {};
  auto named = ToUUID(id);
  // "it" stands for a record the caller names: "its Id", not "it's".
  if (!named.ok())
    return Errorf("%s Id: %v", what == "it" ? std::string("its") : std::string(what) + "'s", named.error());
  // A `zone_id` that does not parse counts as a mismatch. Parsed values are compared, so letter
  // case, braces or a urn prefix make no difference.
  auto zone = UUID::Parse(zone_id);
  if (!zone.ok() || *named != *zone) return Errorf("%s names zone %s", what, named->ToString());
  return {};
}

::utils::UUID FromUUID(const UUID& id) {
  ::utils::UUID record;
  record.set_uuid(id.Binary());
  return record;
}

}  // namespace tarn
