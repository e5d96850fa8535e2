/*
 * Sets message fields from text and prints them back as text, walking the introspection member
 * tables instead of knowing the message type. SetField goes through SetPath, which follows one
 * dotted path down to a scalar, an element or a whole array; FieldsText goes through AppendFields,
 * which visits the members depth first. Both find array data through Elements and Stride, so
 * inline arrays and heap sequences look alike to them. SetScalar and ScalarText are a pair over
 * the same type ids, and a type added to one needs its counterpart in the other.
 */
#include "rcl/fields.h"

#include <rosidl_runtime_c/string.h>
#include <rosidl_runtime_c/string_functions.h>
#include <rosidl_typesupport_introspection_c/field_types.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "rcl/cdr.h"
#include "support/format.h"

namespace tarn::rcl {

namespace {

using Member = rosidl_typesupport_introspection_c__MessageMember;

// Stands in for whichever generated sequence struct a field holds: rosidl C sequences are a typed
// data pointer, then size and capacity, so one cast serves to read them. Another order or type
// here would make Elements misread them.
struct SequenceView {
  void* data;
  size_t size;
  size_t capacity;
};

// Only for members of message type: members_ is then the type support handle of the nested
// message, and its data is taken to be introspection tables.
const MessageMembers* Nested(const Member& m) { return static_cast<const MessageMembers*>(m.members_->data); }

// array_size_ is a length or a bound. int32[3] has 3 without the bound flag, so it lies inline;
// int32[<=3] has 3 with the flag and int32[] has 0, so both are sequences.
bool IsFixedArray(const Member& m) { return m.is_array_ && !m.is_upper_bound_ && m.array_size_ > 0; }

// Gives 0 for strings, messages and types not listed. SetWhole and AppendFields compare the result
// with 1 to decide on the hex: form.
size_t PrimitiveSize(uint8_t t) {
  switch (t) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR:
    case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN:
    case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT8:
      return 1;
    case rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT16:
      return 2;
    case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT32:
      return 4;
    case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT64:
      return 8;
    default:
      return 0;
  }
}

// Bytes from one element to the next, so element k starts at data + k * Stride(m). A type that
// ends up with 0 is refused by SetScalar and printed as "?" by ScalarText, neither of which
// touches the memory.
size_t Stride(const Member& m) {
  switch (m.type_id_) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_STRING:
      return sizeof(rosidl_runtime_c__String);
    case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE:
      return Nested(m)->size_of_;
    default:
      return PrimitiveSize(m.type_id_);
  }
}

// Hands out a pointer into the message itself, not a copy. Resizing a sequence replaces its
// buffer, so call this after ResizeSequence, not before.
void Elements(const Member& m, uint8_t* field, uint8_t** data, size_t* count) {
  if (IsFixedArray(m)) {
    *data = field;
    *count = m.array_size_;
  } else {
    // A sequence without a buffer counts as empty, which keeps the callers' loops off a null
    // pointer.
    auto* seq = reinterpret_cast<SequenceView*>(field);
    *data = static_cast<uint8_t*>(seq->data);
    *count = seq->data ? seq->size : 0;
  }
}

// Comma, percent and blank are not plain: a comma would split a list: value, a percent would start
// an escape, and a blank would look like the gap between two fields. NUL is tested separately
// because strchr also finds its string's terminator.
bool IsPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("-_.~/:", c));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The string serves as a byte buffer and may hold zeros: "0a00ff" gives the bytes 10, 0 and 255.
// Empty input gives an empty buffer.
Result<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Errorf("odd number of hex digits in %q", hex);
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return Errorf("bad hex digits in %q", hex);
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// A string value: "text:..." or "hex:...".
Result<std::string> StringValue(std::string_view v) {
  if (v.starts_with("text:")) return UnescapeText(v.substr(5));
  if (v.starts_with("hex:")) return FromHex(v.substr(4));
  return Errorf("string value %q needs a text: or hex: prefix", v);
}

template <class T>
Error ParseInt(std::string_view v, void* dst) {
  // from_chars skips no blanks, takes no plus sign and checks the range of T, so "300" for a
  // uint8_t is an error and does not wrap to 44. Comparing p with the end rejects leftovers such
  // as "12x".
  T x{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (ec != std::errc() || p != v.data() + v.size()) return Errorf("bad integer %q", v);
  // Reached only after a full parse, so a bad value leaves the old one in place.
  std::memcpy(dst, &x, sizeof x);
  return Error();
}

template <class T>
Error ParseFloat(std::string_view v, void* dst) {
  // Same whole-text rule as ParseInt. from_chars ignores the locale, so the decimal separator is a
  // dot on any system.
  T x{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (ec != std::errc() || p != v.data() + v.size()) return Errorf("bad number %q", v);
  std::memcpy(dst, &x, sizeof x);
  return Error();
}

// Writes one value at `dst`, which must be storage of the C type that belongs to `type`; a string
// there must already be initialised, since assigning reuses its buffer.
Error SetScalar(uint8_t type, void* dst, std::string_view v) {
  switch (type) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN:
      if (v == "true" || v == "1") {
        *static_cast<bool*>(dst) = true;
      } else if (v == "false" || v == "0") {
        *static_cast<bool*>(dst) = false;
      } else {
        return Errorf("bad bool %q", v);
      }
      return Error();
    case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT:
      return ParseFloat<float>(v, dst);
    case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
      return ParseFloat<double>(v, dst);
    // Characters are given as numbers: "65", not "A".
    case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT8:
      return ParseInt<int8_t>(v, dst);
    case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8:
      return ParseInt<uint8_t>(v, dst);
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT16:
      return ParseInt<int16_t>(v, dst);
    case rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16:
      return ParseInt<uint16_t>(v, dst);
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT32:
      return ParseInt<int32_t>(v, dst);
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32:
      return ParseInt<uint32_t>(v, dst);
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT64:
      return ParseInt<int64_t>(v, dst);
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64:
      return ParseInt<uint64_t>(v, dst);
    case rosidl_typesupport_introspection_c__ROS_TYPE_STRING: {
      auto s = StringValue(v);
      if (!s.ok()) return s.error();
      // Assigning by length keeps NUL bytes that "hex:" or "%00" put into the value.
      if (!rosidl_runtime_c__String__assignn(static_cast<rosidl_runtime_c__String*>(dst), s->data(), s->size())) {
        return Error("out of memory");
      }
      return Error();
    }
    default:
      return Error("field type not supported");
  }
}

std::string ScalarText(uint8_t type, const void* p) {
  switch (type) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN:
      return *static_cast<const bool*>(p) ? "true" : "false";
    case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT:
      return Sprintf("%v", *static_cast<const float*>(p));
    case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
      return Sprintf("%v", *static_cast<const double*>(p));
    case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR:
    // to_string promotes the int8_t to int, so 10 prints as "10" and not as a control character.
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT8:
      return std::to_string(*static_cast<const int8_t*>(p));
    case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8:
      return std::to_string(*static_cast<const uint8_t*>(p));
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT16:
      return std::to_string(*static_cast<const int16_t*>(p));
    case rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16:
      return std::to_string(*static_cast<const uint16_t*>(p));
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT32:
      return std::to_string(*static_cast<const int32_t*>(p));
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32:
      return std::to_string(*static_cast<const uint32_t*>(p));
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT64:
      return std::to_string(*static_cast<const int64_t*>(p));
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64:
      return std::to_string(*static_cast<const uint64_t*>(p));
    case rosidl_typesupport_introspection_c__ROS_TYPE_STRING: {
      const auto* s = static_cast<const rosidl_runtime_c__String*>(p);
      // The size is used only together with a buffer; a string without one prints as "text:".
      return "text:" + EscapeText(std::string_view(s->data ? s->data : "", s->data ? s->size : 0));
    }
    default:
      return "?";
  }
}

// Makes room for n elements. A fixed array cannot change, so for it this only checks that n is its
// exact length.
Error ResizeSequence(const Member& m, uint8_t* field, size_t n) {
  if (IsFixedArray(m)) {
    if (n != m.array_size_) return Errorf("array %s holds exactly %d elements", m.name_, m.array_size_);
    return Error();
  }
  if (m.is_upper_bound_ && n > m.array_size_)
    return Errorf("sequence %s holds at most %d elements", m.name_, m.array_size_);
  // The generated function drops the old elements, even when n equals the present size. The bound
  // is checked first, so a refused n leaves the sequence as it was.
  if (!m.resize_function || !m.resize_function(field, n)) return Errorf("cannot resize %s", m.name_);
  return Error();
}

// A whole array or sequence from "hex:" or "list:".
Error SetWhole(const Member& m, uint8_t* field, std::string_view v) {
  const size_t p = PrimitiveSize(m.type_id_);
  if (v.starts_with("hex:")) {
    if (p != 1) return Errorf("hex: value for %s, whose elements are not bytes", m.name_);
    auto bytes = FromHex(v.substr(4));
    if (!bytes.ok()) return bytes.error();
    // From here on the element count equals bytes->size() for arrays and sequences alike, which
    // keeps the index into the bytes in range below.
    if (auto err = ResizeSequence(m, field, bytes->size()); !err.ok()) return err;
    uint8_t* data;
    size_t count;
    Elements(m, field, &data, &count);
    for (size_t i = 0; i < count; ++i) {
      // A bool may hold only 0 or 1 in memory, so the byte is normalised: "hex:05" stores true.
      if (m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN) {
        reinterpret_cast<bool*>(data)[i] = (*bytes)[i] != 0;
      } else {
        data[i] = static_cast<uint8_t>((*bytes)[i]);
      }
    }
    return Error();
  }
  if (!v.starts_with("list:")) return Errorf("value for %s needs a hex: or list: prefix", m.name_);
  if (m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE) {
    return Errorf("%s holds messages: set their fields one by one", m.name_);
  }
  // The items are views into `v`, cut before anything is resized because the resize needs their
  // number.
  std::vector<std::string_view> items;
  std::string_view rest = v.substr(5);
  while (!rest.empty()) {
    // For "1,2" the comma is at 1, giving "1" and the rest "2"; the next find returns npos, so
    // substr takes the whole rest and the loop ends.
    const size_t comma = rest.find(',');
    items.push_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (auto err = ResizeSequence(m, field, items.size()); !err.ok()) return err;
  uint8_t* data;
  size_t count;
  Elements(m, field, &data, &count);
  const size_t stride = Stride(m);
  for (size_t i = 0; i < count; ++i) {
    std::string item(items[i]);
    // List items are written without the prefix that StringValue asks for; with it they go through
    // the same unescaping as a single string.
    if (m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_STRING) item = "text:" + item;
    // A bad item stops here with the sequence already resized and the earlier items stored.
    if (auto err = SetScalar(m.type_id_, data + i * stride, item); !err.ok()) return err.Wrap(m.name_);
  }
  return Error();
}

// Resolves the first name of `path` in `mm` and recurses for the remainder. For
// "poses.1.position.x" the name is "poses", the index "1" and the tail "position.x", which is then
// looked up in the element's own message type.
Error SetPath(const MessageMembers* mm, uint8_t* msg, std::string_view path, std::string_view value) {
  const size_t dot = path.find('.');
  const std::string_view name = path.substr(0, dot);
  const std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  for (uint32_t i = 0; i < mm->member_count_; ++i) {
    const Member& m = mm->members_[i];
    if (name != m.name_) continue;
    // `msg` is the start of the struct that `mm` describes, at any nesting depth, so offsets are
    // relative to the nested message and not to the outermost one.
    uint8_t* field = msg + m.offset_;
    if (!m.is_array_) {
      if (m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE) {
        if (rest.empty()) return Errorf("%s is a message: name one of its fields", m.name_);
        return SetPath(Nested(m), field, rest, value);
      }
      if (!rest.empty()) return Errorf("%s has no fields", m.name_);
      Error err = SetScalar(m.type_id_, field, value);
      return !err.ok() ? err.Wrap(m.name_) : err;
    }
    if (rest.empty()) return SetWhole(m, field, value);
    const size_t dot2 = rest.find('.');
    const std::string_view index = rest.substr(0, dot2);
    const std::string_view tail = dot2 == std::string_view::npos ? std::string_view() : rest.substr(dot2 + 1);
    // Tested before the index is parsed as a number, since "size" would fail there.
    if (index == "size") {
      size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size()) return Errorf("bad size %q", value);
      return ResizeSequence(m, field, n);
    }
    // Parsing into an unsigned type rejects "-1", and an empty index fails as well.
    size_t k = 0;
    auto [p, ec] = std::from_chars(index.data(), index.data() + index.size(), k);
    if (ec != std::errc() || p != index.data() + index.size()) return Errorf("bad index %q of %s", index, m.name_);
    uint8_t* data;
    size_t count;
    Elements(m, field, &data, &count);
    // Setting an element does not grow a sequence; its size has to be set first.
    if (k >= count) return Errorf("index %d past the %d elements of %s", k, count, m.name_);
    uint8_t* elem = data + k * Stride(m);
    if (m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE) {
      if (tail.empty()) return Errorf("%s.%d is a message: name one of its fields", m.name_, k);
      return SetPath(Nested(m), elem, tail, value);
    }
    if (!tail.empty()) return Errorf("%s.%d has no fields", m.name_, k);
    Error err = SetScalar(m.type_id_, elem, value);
    return !err.ok() ? err.Wrap(m.name_) : err;
  }
  return Errorf("no field %q", name);
}

// `prefix` is the path down to this message, with its trailing dot. The recursion shares one
// `out`, so testing it for emptiness puts a blank before each field but the very first.
void AppendFields(const MessageMembers* mm, const uint8_t* msg, const std::string& prefix, std::string* out) {
  for (uint32_t i = 0; i < mm->member_count_; ++i) {
    const Member& m = mm->members_[i];
    const uint8_t* field = msg + m.offset_;
    const std::string path = prefix + m.name_;
    if (!m.is_array_) {
      if (m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE) {
        AppendFields(Nested(m), field, path + ".", out);
      } else {
        *out += (out->empty() ? "" : " ") + path + "=" + ScalarText(m.type_id_, field);
      }
      continue;
    }
    uint8_t* data;
    size_t count;
    // The const_cast only satisfies the signature: Elements reads the field, and the data is not
    // written here.
    Elements(m, const_cast<uint8_t*>(field), &data, &count);
    if (m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE) {
      *out += (out->empty() ? "" : " ") + path + ".size=" + std::to_string(count);
      // The size is printed ahead of the elements, so settings replayed in this order make room
      // before they fill it. For fixed arrays SetPath accepts the size line too, as N matches the
      // length.
      for (size_t k = 0; k < count; ++k) {
        AppendFields(Nested(m), data + k * Stride(m), path + "." + std::to_string(k) + ".", out);
      }
      continue;
    }
    std::string v;
    // Covers bools and int8 as well as bytes; an int8 of -1 prints as "ff".
    if (PrimitiveSize(m.type_id_) == 1) {
      v = "hex:" + ToHex(data, count);
    } else {
      v = "list:";
      for (size_t k = 0; k < count; ++k) {
        std::string item = ScalarText(m.type_id_, data + k * Stride(m));
        // The inverse of the prefix SetWhole adds. Commas inside a string were escaped to "%2C" by
        // EscapeText, so the separators stay unambiguous.
        if (item.starts_with("text:")) item = item.substr(5);
        v += (k ? "," : "") + item;
      }
    }
    *out += (out->empty() ? "" : " ") + path + "=" + v;
  }
}

}  // namespace

std::string EscapeText(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    if (IsPlain(c)) {
      out.push_back(c);
    } else {
      // Without the cast a byte above 127 could be negative and index outside the digits. 0xC3 is
      // 195, giving 12 and 3, hence "%C3".
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kDigits[u >> 4]);
      out.push_back(kDigits[u & 15]);
    }
  }
  return out;
}

// Hex digits of either case are accepted, and characters that EscapeText would have escaped pass
// through unchanged: "a%20b" and "a b" both give "a b".
Result<std::string> UnescapeText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "%41" i + 2 is 2 of 3 and passes, in "%4" it is 2
    // of 2 and fails.
    if (i + 2 >= text.size()) return Errorf("malformed escape in %q", text);
    const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return Errorf("malformed escape in %q", text);
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step skips the percent sign.
    i += 2;
  }
  return out;
}

// `msg` must be an initialised struct of the type behind `ts`, as its strings and sequences are
// reassigned in place.
Error SetField(const rosidl_message_type_support_t* ts, void* msg, std::string_view path, std::string_view value) {
  auto mm = MessageMembersOf(ts);
  if (!mm.ok()) return mm.error();
  if (Error err = SetPath(*mm, static_cast<uint8_t*>(msg), path, value); !err.ok()) {
    // The inner error names just the member that failed, so the full path and message type are
    // added here.
    return Errorf("set %s of %s: %s", path, RosTypeName(*mm), err.message());
  }
  return Error();
}

Result<std::string> FieldsText(const rosidl_message_type_support_t* ts, const void* msg) {
  auto mm = MessageMembersOf(ts);
  if (!mm.ok()) return mm.error();
  std::string out;
  AppendFields(*mm, static_cast<const uint8_t*>(msg), "", &out);
  return out;
}

}  // namespace tarn::rcl
