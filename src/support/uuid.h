#pragma once

// The 16-byte identifier value of every robot, map, task and cloud record, and its
// conversions to and from the schema's `utils.UUID` record.
//
//   Result<UUID> id = UUID::Parse("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
//   id->ToString();                   // "1b4e28ba-2fa1-11d2-883f-0016d3cca427"
//   Result<UUID> same = ToUUID(&record);
//   ::utils::UUID pb = FromUUID(*id);

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace utils {
class UUID;
}

namespace tarn {

// 16 bytes in the byte order of the RFC 4122 text form. The all-zero value is the nil
// identifier; it is also what a default-constructed UUID holds.
class UUID {
 public:
  using Bytes = std::array<uint8_t, 16>;

  enum class Variant { kReserved, kRfc4122, kMicrosoft, kFuture };

  constexpr UUID() = default;
  constexpr explicit UUID(const Bytes& bytes) : b_(bytes) {}

  static constexpr UUID Nil() { return UUID(); }

  // Accepts the 36-character form, the same with "urn:uuid:" before it or in braces, and 32
  // hexadecimal digits without hyphens; digits in either case.
  static Result<UUID> Parse(std::string_view text);
  // Exactly 16 raw bytes, else "invalid UUID (got %d bytes)".
  static Result<UUID> FromBytes(std::string_view raw);

  const Bytes& bytes() const { return b_; }
  // The 16 raw bytes as a byte string.
  std::string Binary() const { return std::string(reinterpret_cast<const char*>(b_.data()), b_.size()); }
  bool IsNil() const { return *this == UUID(); }

  // 36 lower-case hexadecimal characters in groups 8-4-4-4-12.
  std::string ToString() const;
  // "urn:uuid:" followed by ToString().
  std::string URN() const;

  // RFC 4122 fields.
  int Version() const { return b_[6] >> 4; }
  Variant GetVariant() const;
  // The timestamp of a time-based identifier in 100 ns units since 1582-10-15, read as
  // version 6 or 7 lay it out for those versions and as version 1 does for all others.
  int64_t Time() const;
  int ClockSequence() const { return ((b_[8] & 0x3f) << 8) | b_[9]; }
  std::array<uint8_t, 6> NodeID() const;

  // Database column mapping of the cloud records.
  static constexpr std::string_view kColumnType = "binary(16)";  // GormDataType
  // Reads a stored value back. Text: an empty text leaves the value unchanged, otherwise it
  // is parsed ("Scan: <parse error>" on failure).
  Error ScanText(std::string_view text);
  // Bytes: 16 bytes are taken as they are, an empty value leaves the value unchanged, any
  // other length is parsed as text.
  Error ScanBytes(std::string_view raw);
  // A value of a kind the column cannot hold: "Scan: unable to scan type <type> into UUID".
  static Error ScanUnsupported(std::string_view type_name);

  // Exactly 16 bytes replace the value; anything else fails with
  // "invalid UUID (got %d bytes)" and leaves it unchanged.
  Error UnmarshalBinary(std::string_view raw);

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  Bytes b_{};
};

// The identifier held by a `utils.UUID` record. A null record fails with "pbUuid is nil", a
// record whose `uuid` is not 16 bytes long with "invalid UUID (got %d bytes)".
Result<UUID> ToUUID(const ::utils::UUID* record);
// Whether a zone's record (or a cloud answer saved as one), whose `Id` is `id` (null: it has none),
// is the zone `zone_id`'s: its Id converts and names that zone, as parsed ids compare; one without
// an Id is. Another zone's record at the zone's name would stand for files it does not name. The
// error, "<what> names zone W" or "<what>'s Id: <why>" ("its Id" where `what` is "it"), says why
// not.
Error CheckNamesZone(const ::utils::UUID* id, std::string_view zone_id, std::string_view what);
// A new record holding a copy of the 16 bytes, the nil identifier's included.
::utils::UUID FromUUID(const UUID& id);

// Decodes hexadecimal text, two digits a byte in either case. Errors as Go's encoding/hex
// words them: "encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length hex string".
Result<std::string> DecodeHex(std::string_view text);
// Lower-case hexadecimal text of the bytes.
std::string EncodeHex(std::string_view bytes);

}  // namespace tarn

template <>
struct std::hash<tarn::UUID> {
  size_t operator()(const tarn::UUID& id) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
  }
};
