/*
 * Converts ROS messages between their C structs and CDR bytes, guided by introspection tables
 * instead of generated code. The type support handle is first resolved to its member table; one
 * recursive walk then measures the body, a second writes it, and a third reads it back. The
 * measuring and writing walks must make the same choices on padding, counts and terminators,
 * because SerializeMessage allocates exactly the measured size and the writer checks no bounds.
 * The reader checks lengths against the remaining input before it copies or allocates, and reports
 * the path of the field that failed. Alignment counts from the start of the body, after the
 * encapsulation header.
 */
#include "rcl/cdr.h"

#include <rosidl_runtime_c/string.h>
#include <rosidl_runtime_c/string_functions.h>
#include <rosidl_runtime_c/u16string.h>
#include <rosidl_runtime_c/u16string_functions.h>
#include <rosidl_typesupport_introspection_c/field_types.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "support/format.h"

namespace tarn::rcl {

namespace {

// Writer copies numbers straight from memory and WriteEncapsulation declares them little-endian;
// the reader's swap flag rests on the same assumption.
static_assert(std::endian::native == std::endian::little, "the CDR writer assumes a little-endian host");

using Member = rosidl_typesupport_introspection_c__MessageMember;

constexpr const char* kIntrospectionId = "rosidl_typesupport_introspection_c";

// Every rosidl sequence (primitive, string or message) has this layout.
struct SequenceView {
  // Null means no elements, whatever size says; see Elements.
  void* data;
  size_t size;
  size_t capacity;
};

enum TypeId : uint8_t {
  kFloat = rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT,
  kDouble = rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE,
  kLongDouble = rosidl_typesupport_introspection_c__ROS_TYPE_LONG_DOUBLE,
  kChar = rosidl_typesupport_introspection_c__ROS_TYPE_CHAR,
  kWchar = rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR,
  kBool = rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN,
  kOctet = rosidl_typesupport_introspection_c__ROS_TYPE_OCTET,
  kUint8 = rosidl_typesupport_introspection_c__ROS_TYPE_UINT8,
  kInt8 = rosidl_typesupport_introspection_c__ROS_TYPE_INT8,
  kUint16 = rosidl_typesupport_introspection_c__ROS_TYPE_UINT16,
  kInt16 = rosidl_typesupport_introspection_c__ROS_TYPE_INT16,
  kUint32 = rosidl_typesupport_introspection_c__ROS_TYPE_UINT32,
  kInt32 = rosidl_typesupport_introspection_c__ROS_TYPE_INT32,
  kUint64 = rosidl_typesupport_introspection_c__ROS_TYPE_UINT64,
  kInt64 = rosidl_typesupport_introspection_c__ROS_TYPE_INT64,
  kString = rosidl_typesupport_introspection_c__ROS_TYPE_STRING,
  kWstring = rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING,
  kMessage = rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE,
};

// Wire size of a primitive (its alignment too); 0 for strings, messages and long double.
constexpr size_t PrimitiveSize(uint8_t type) {
  switch (type) {
    case kChar:
    case kBool:
    case kOctet:
    case kUint8:
    case kInt8:
      return 1;
    case kWchar:
    case kUint16:
    case kInt16:
      return 2;
    case kFloat:
    case kUint32:
    case kInt32:
      return 4;
    case kDouble:
    case kUint64:
    case kInt64:
      return 8;
    default:
      return 0;
  }
}

// Rounds off up to a multiple of a, which must be a power of two for the mask to work: AlignUp(5,
// 4) is 8 and AlignUp(8, 4) stays 8.
constexpr size_t AlignUp(size_t off, size_t a) { return (off + a - 1) & ~(a - 1); }

// Valid for kMessage members, whose members_ handle leads to the nested type's table.
const MessageMembers* Nested(const Member& m) { return static_cast<const MessageMembers*>(m.members_->data); }

// Size of one element in the C struct's memory.
size_t ElementStride(const Member& m) {
  switch (m.type_id_) {
    case kString:
      return sizeof(rosidl_runtime_c__String);
    case kWstring:
      return sizeof(rosidl_runtime_c__U16String);
    case kMessage:
      return Nested(m)->size_of_;
    default:
      return PrimitiveSize(m.type_id_);
  }
}

// A bounded sequence also has a non-zero array_size_, its bound, so the upper-bound flag has to be
// tested as well. Taking one for a fixed array would read the sequence header as elements.
bool IsFixedArray(const Member& m) { return m.is_array_ && !m.is_upper_bound_ && m.array_size_ > 0; }

// Where the elements of an array or sequence member are, and how many.
void Elements(const Member& m, const uint8_t* field, const uint8_t** data, size_t* count) {
  if (IsFixedArray(m)) {
    *data = field;
    *count = m.array_size_;
  } else {
    const auto* seq = reinterpret_cast<const SequenceView*>(field);
    *data = static_cast<const uint8_t*>(seq->data);
    *count = seq->data ? seq->size : 0;
  }
}

// ---- sizing -------------------------------------------------------------------------

size_t SizeMessage(const MessageMembers* mm, const uint8_t* msg, size_t off);

// Returns the offset after the element, not its size, because the padding depends on where the
// element starts. The string "abc" at offset 5 aligns to 8, then takes 4 bytes of length, 3
// characters and a NUL, and ends at 16.
size_t SizeElement(const Member& m, const uint8_t* elem, size_t off) {
  switch (m.type_id_) {
    case kString: {
      const auto* s = reinterpret_cast<const rosidl_runtime_c__String*>(elem);
      return AlignUp(off, 4) + 4 + (s->data ? s->size : 0) + 1;
    }
    case kWstring: {
      const auto* s = reinterpret_cast<const rosidl_runtime_c__U16String*>(elem);
      // The length counts 16-bit units and no terminator follows, unlike a plain string.
      return AlignUp(off, 4) + 4 + 2 * (s->data ? s->size : 0);
    }
    case kMessage:
      return SizeMessage(Nested(m), elem, off);
    default: {
      const size_t n = PrimitiveSize(m.type_id_);
      return AlignUp(off, n) + n;
    }
  }
}

// Carries the running offset through nested messages, which have no alignment or header of their
// own on the wire. Any change to the layout here needs the same change in WriteMessage.
size_t SizeMessage(const MessageMembers* mm, const uint8_t* msg, size_t off) {
  for (uint32_t i = 0; i < mm->member_count_; ++i) {
    const Member& m = mm->members_[i];
    const uint8_t* field = msg + m.offset_;
    if (!m.is_array_) {
      off = SizeElement(m, field, off);
      continue;
    }
    const uint8_t* data;
    size_t count;
    Elements(m, field, &data, &count);
    // Sequences carry a 4-byte count; fixed arrays have none, as both sides know their length.
    if (!IsFixedArray(m)) off = AlignUp(off, 4) + 4;
    // An empty sequence ends right after its count, without padding towards the element type.
    if (count == 0) continue;
    if (const size_t p = PrimitiveSize(m.type_id_); p != 0) {
      // Once the first element is aligned the rest follow without gaps. Three doubles in a
      // sequence at offset 0 take the count to 4, padding to 8 and 24 bytes of data, ending at 32.
      off = AlignUp(off, p) + count * p;
      continue;
    }
    const size_t stride = ElementStride(m);
    for (size_t k = 0; k < count; ++k) off = SizeElement(m, data + k * stride, off);
  }
  return off;
}

// ---- writing ------------------------------------------------------------------------

// Writes at base[pos - origin]; pos counts body bytes for alignment.
struct Writer {
  uint8_t* base;
  // Body offset that base stands for. Keeping it apart from pos lets a body start part-way through
  // a payload and still align as if counted from the payload's body start.
  size_t origin;
  size_t pos;

  void Pad(size_t a) {
    const size_t to = AlignUp(pos, a);
    // Zeroes the gap so that padding never carries leftover buffer contents.
    if (to != pos) std::memset(base + (pos - origin), 0, to - pos);
    pos = to;
  }
  void Put(const void* src, size_t n) {
    // An empty string may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n != 0) std::memcpy(base + (pos - origin), src, n);
    pos += n;
  }
  void PutU32(uint32_t v) {
    Pad(4);
    Put(&v, 4);
  }
};

void WriteMessage(Writer& w, const MessageMembers* mm, const uint8_t* msg);

void WriteElement(Writer& w, const Member& m, const uint8_t* elem) {
  switch (m.type_id_) {
    case kString: {
      const auto* s = reinterpret_cast<const rosidl_runtime_c__String*>(elem);
      const size_t n = s->data ? s->size : 0;
      // The length on the wire includes the NUL written below, so an empty string has length 1 and
      // takes five bytes.
      w.PutU32(static_cast<uint32_t>(n + 1));
      w.Put(s->data, n);
      const uint8_t nul = 0;
      w.Put(&nul, 1);
      return;
    }
    case kWstring: {
      const auto* s = reinterpret_cast<const rosidl_runtime_c__U16String*>(elem);
      const size_t n = s->data ? s->size : 0;
      w.PutU32(static_cast<uint32_t>(n));
      w.Put(s->data, 2 * n);
      return;
    }
    case kMessage:
      WriteMessage(w, Nested(m), elem);
      return;
    case kBool: {
      // Normalised so that the wire carries exactly 0 or 1.
      const uint8_t b = *reinterpret_cast<const bool*>(elem) ? 1 : 0;
      w.Put(&b, 1);
      return;
    }
    default: {
      const size_t n = PrimitiveSize(m.type_id_);
      w.Pad(n);
      w.Put(elem, n);
      return;
    }
  }
}

void WriteMessage(Writer& w, const MessageMembers* mm, const uint8_t* msg) {
  for (uint32_t i = 0; i < mm->member_count_; ++i) {
    const Member& m = mm->members_[i];
    const uint8_t* field = msg + m.offset_;
    if (!m.is_array_) {
      WriteElement(w, m, field);
      continue;
    }
    const uint8_t* data;
    size_t count;
    Elements(m, field, &data, &count);
    if (!IsFixedArray(m)) w.PutU32(static_cast<uint32_t>(count));
    if (count == 0) continue;
    // Booleans skip the block copy below so that each passes through the normalisation in
    // WriteElement. The size is the same as the one measured, one byte each.
    if (m.type_id_ == kBool) {
      for (size_t k = 0; k < count; ++k) WriteElement(w, m, data + k);
      continue;
    }
    if (const size_t p = PrimitiveSize(m.type_id_); p != 0) {
      w.Pad(p);
      w.Put(data, count * p);
      continue;
    }
    const size_t stride = ElementStride(m);
    for (size_t k = 0; k < count; ++k) WriteElement(w, m, data + k * stride);
  }
}

// ---- reading ------------------------------------------------------------------------

// Lower bound of the wire size of one element, to refuse counts the input cannot hold.
size_t MinWireSize(const Member& m);

// Leaves padding out and counts sequences as empty, so the sum can fall below the real size but
// not above it. That matters because ReadArray rejects counts on the strength of it.
size_t MinMessageSize(const MessageMembers* mm) {
  size_t total = 0;
  for (uint32_t i = 0; i < mm->member_count_; ++i) {
    const Member& m = mm->members_[i];
    if (!m.is_array_) {
      total += MinWireSize(m);
    } else if (IsFixedArray(m)) {
      total += m.array_size_ * MinWireSize(m);
    } else {
      total += 4;
    }
  }
  return total;
}

size_t MinWireSize(const Member& m) {
  switch (m.type_id_) {
    case kString:
    case kWstring:
      // Just the length field, since the reader accepts a string of length 0 with no NUL.
      return 4;
    case kMessage:
      return MinMessageSize(Nested(m));
    default:
      return PrimitiveSize(m.type_id_);
  }
}

struct Reader {
  const uint8_t* data = nullptr;  // the body
  size_t size = 0;                // body bytes
  size_t pos = 0;
  bool swap = false;
  std::string error;              // set on the first failure
  std::vector<const char*> path;  // field names from the failing field outwards

  // Relies on pos never passing size; each step that moves pos checks this first, otherwise the
  // subtraction would wrap.
  size_t remaining() const { return size - pos; }

  bool Fail(std::string what) {
    // Later failures do not replace the first message, and returning false lets callers report and
    // leave in one statement.
    if (error.empty()) error = Sprintf("%s at body offset %d", what, pos);
    return false;
  }
  bool Align(size_t a) {
    const size_t to = AlignUp(pos, a);
    // Padding must lie inside the input too, even when nothing is read after it.
    if (to > size) return Fail("truncated payload");
    pos = to;
    return true;
  }
  bool Need(size_t n) { return n <= remaining() ? true : Fail("truncated payload"); }
  bool Get(void* dst, size_t n) {
    if (!Need(n)) return false;
    std::memcpy(dst, data + pos, n);
    // Reverses the bytes of one value, so a multi-byte array from a big-endian sender must be
    // fetched element by element.
    if (swap && n > 1) std::reverse(static_cast<uint8_t*>(dst), static_cast<uint8_t*>(dst) + n);
    pos += n;
    return true;
  }
  bool GetU32(uint32_t* v) { return Align(4) && Get(v, 4); }
};

bool ReadMessage(Reader& r, const MessageMembers* mm, uint8_t* msg);

bool ReadElement(Reader& r, const Member& m, uint8_t* elem) {
  switch (m.type_id_) {
    case kString: {
      uint32_t len;
      if (!r.GetU32(&len)) return false;
      // Must come before the NUL check, which indexes the last of the len bytes.
      if (len > r.remaining()) return r.Fail(Sprintf("string length %d past the end", len));
      // A length counts the terminating NUL; 0 is taken as the empty string.
      size_t n = 0;
      if (len > 0) {
        if (r.data[r.pos + len - 1] != 0) return r.Fail("string without terminating NUL");
        n = len - 1;
      }
      // A bound of 0 means unbounded. The bound applies to characters without the NUL: "abc"
      // arrives with length 4 and is compared as 3.
      if (m.string_upper_bound_ != 0 && n > m.string_upper_bound_) {
        return r.Fail(Sprintf("string of %d bytes over its bound %d", n, m.string_upper_bound_));
      }
      auto* s = reinterpret_cast<rosidl_runtime_c__String*>(elem);
      // Copies into the string already in the struct, so the message must have been initialised
      // before it is read into.
      if (!rosidl_runtime_c__String__assignn(s, reinterpret_cast<const char*>(r.data + r.pos), n)) {
        return r.Fail("out of memory for a string");
      }
      // Skips len rather than n, which consumes the NUL as well.
      r.pos += len;
      return true;
    }
    case kWstring: {
      uint32_t n;
      if (!r.GetU32(&n)) return false;
      // Dividing the remainder avoids overflow in doubling n. After this check the vector's size
      // is bounded by the input, and the Get calls below cannot fail.
      if (n > r.remaining() / 2) return r.Fail(Sprintf("wstring length %d past the end", n));
      std::vector<uint16_t> units(n);
      for (uint32_t k = 0; k < n; ++k) r.Get(&units[k], 2);
      auto* s = reinterpret_cast<rosidl_runtime_c__U16String*>(elem);
      if (!rosidl_runtime_c__U16String__assignn(s, units.data(), n)) return r.Fail("out of memory for a wstring");
      return true;
    }
    case kMessage:
      return ReadMessage(r, Nested(m), elem);
    case kBool: {
      uint8_t b;
      if (!r.Get(&b, 1)) return false;
      *reinterpret_cast<bool*>(elem) = b != 0;
      return true;
    }
    case kLongDouble:
      // PrimitiveSize has no wire size for this type, so it is refused before the default case
      // could use 0 as an alignment.
      return r.Fail("long double fields are not supported");
    default: {
      const size_t n = PrimitiveSize(m.type_id_);
      return r.Align(n) && r.Get(elem, n);
    }
  }
}

bool ReadArray(Reader& r, const Member& m, uint8_t* field) {
  uint8_t* data;
  size_t count;
  if (IsFixedArray(m)) {
    data = field;
    count = m.array_size_;
  } else {
    uint32_t n;
    if (!r.GetU32(&n)) return false;
    if (m.is_upper_bound_ && n > m.array_size_) {
      return r.Fail(Sprintf("sequence of %d elements over its bound %d", n, m.array_size_));
    }
    const size_t min = MinWireSize(m);
    // Refuses an impossible count before memory is reserved for it. For strings min is 4, so with
    // 40 bytes left a count of 10 passes and 11 fails. A min of 0 gives nothing to divide by.
    if (min != 0 && n > r.remaining() / min) return r.Fail(Sprintf("sequence count %d past the end", n));
    if (!m.resize_function) return r.Fail("sequence without resize function");
    if (!m.resize_function(field, n)) return r.Fail("out of memory for a sequence");
    auto* seq = reinterpret_cast<SequenceView*>(field);
    // Read after the resize, which may have moved the storage.
    data = static_cast<uint8_t*>(seq->data);
    count = n;
  }
  if (count == 0) return true;
  // Booleans go through ReadElement below, which turns each byte into a valid bool.
  if (const size_t p = PrimitiveSize(m.type_id_); p != 0 && m.type_id_ != kBool) {
    if (!r.Align(p)) return false;
    if (count > r.remaining() / p) return r.Fail("truncated array");
    if (!r.swap || p == 1) {
      std::memcpy(data, r.data + r.pos, count * p);
      r.pos += count * p;
      return true;
    }
    // Get's result can be ignored because the whole array was checked against the remaining input
    // above.
    for (size_t k = 0; k < count; ++k) r.Get(data + k * p, p);
    return true;
  }
  const size_t stride = ElementStride(m);
  for (size_t k = 0; k < count; ++k) {
    if (!ReadElement(r, m, data + k * stride)) return false;
  }
  return true;
}

bool ReadMessage(Reader& r, const MessageMembers* mm, uint8_t* msg) {
  for (uint32_t i = 0; i < mm->member_count_; ++i) {
    const Member& m = mm->members_[i];
    uint8_t* field = msg + m.offset_;
    const bool ok = m.is_array_ ? ReadArray(r, m, field) : ReadElement(r, m, field);
    if (!ok) {
      // Each level adds its name while the recursion unwinds, so the innermost field comes first
      // and DeserializeWithMembers reads the list backwards.
      r.path.push_back(m.name_);
      return false;
    }
  }
  return true;
}

}  // namespace

Result<const MessageMembers*> MessageMembersOf(const rosidl_message_type_support_t* ts) {
  if (ts == nullptr) return Error("no message type support");
  const rosidl_message_type_support_t* h = ts;
  // Compares the text, not the pointer, since separate libraries can hold their own copies of the
  // identifier. A handle of another kind is asked through func for its introspection counterpart.
  if (h->typesupport_identifier == nullptr || std::strcmp(h->typesupport_identifier, kIntrospectionId) != 0) {
    h = h->func ? h->func(h, kIntrospectionId) : nullptr;
  }
  if (h == nullptr || h->data == nullptr) return Error("message type support carries no introspection data");
  return static_cast<const MessageMembers*>(h->data);
}

Result<const ServiceMembers*> ServiceMembersOf(const rosidl_service_type_support_t* ts) {
  if (ts == nullptr) return Error("no service type support");
  const rosidl_service_type_support_t* h = ts;
  if (h->typesupport_identifier == nullptr || std::strcmp(h->typesupport_identifier, kIntrospectionId) != 0) {
    h = h->func ? h->func(h, kIntrospectionId) : nullptr;
  }
  if (h == nullptr || h->data == nullptr) return Error("service type support carries no introspection data");
  const auto* sm = static_cast<const ServiceMembers*>(h->data);
  // Both halves are checked here so that callers can use either without a null test.
  if (sm->request_members_ == nullptr || sm->response_members_ == nullptr) {
    return Error("service type support has no request or response members");
  }
  return sm;
}

// Namespace "std_msgs__msg" with name "String" gives "std_msgs::msg::dds_::String_". Single
// underscores are kept.
std::string DdsTypeName(const MessageMembers* members) {
  // "pkg__msg" → "pkg::msg"
  std::string ns = members->message_namespace_;
  std::string out;
  for (size_t i = 0; i < ns.size(); ++i) {
    if (ns.compare(i, 2, "__") == 0) {
      out += "::";
      ++i;
    } else {
      out += ns[i];
    }
  }
  return out + "::dds_::" + members->message_name_ + "_";
}

// The same walk with slashes: "std_msgs__msg" and "String" give "std_msgs/msg/String".
std::string RosTypeName(const MessageMembers* members) {
  std::string ns = members->message_namespace_;
  std::string out;
  for (size_t i = 0; i < ns.size(); ++i) {
    if (ns.compare(i, 2, "__") == 0) {
      out += "/";
      ++i;
    } else {
      out += ns[i];
    }
  }
  return out + "/" + members->message_name_;
}

// Measured from body offset 0; a body placed at another offset can need different padding and so a
// different size.
size_t SerializedBodySize(const MessageMembers* members, const void* msg) {
  return SizeMessage(members, static_cast<const uint8_t*>(msg), 0);
}

// out points at the byte for body_offset, not at the start of the body, and must have room for the
// result. With body_offset 4, a lone double gets 4 bytes of padding and 8 of data, and 12 is
// returned.
size_t SerializeBody(const MessageMembers* members, const void* msg, uint8_t* out, size_t body_offset) {
  Writer w{out, body_offset, body_offset};
  WriteMessage(w, members, static_cast<const uint8_t*>(msg));
  return w.pos - body_offset;
}

// Marks the payload as plain little-endian CDR, with the two option bytes zero.
void WriteEncapsulation(uint8_t* out) {
  out[0] = 0x00;
  out[1] = 0x01;
  out[2] = 0x00;
  out[3] = 0x00;
}

Result<std::vector<uint8_t>> SerializeMessage(const rosidl_message_type_support_t* ts, const void* msg) {
  auto members = MessageMembersOf(ts);
  if (!members.ok()) return members.error();
  const size_t body = SerializedBodySize(*members, msg);
  std::vector<uint8_t> out(kEncapsulationSize + body);
  WriteEncapsulation(out.data());
  SerializeBody(*members, msg, out.data() + kEncapsulationSize);
  return out;
}

Result<bool> PayloadIsLittleEndian(std::span<const uint8_t> cdr) {
  if (cdr.size() < kEncapsulationSize)
    return Error(Sprintf("payload of %d bytes has no encapsulation header", cdr.size()));
  // Accepts plain CDR in either byte order, 00 00 for big-endian and 00 01 for little-endian;
  // other representations are laid out differently and are refused.
  if (cdr[0] != 0x00 || (cdr[1] != 0x00 && cdr[1] != 0x01)) {
    return Error(Sprintf("unsupported encapsulation 0x%02x%02x", cdr[0], cdr[1]));
  }
  return cdr[1] == 0x01;
}

// body_offset skips bytes ahead of the message while alignment still counts from the body's start.
// On an error msg may be partly filled, as fields are stored while they are read.
Error DeserializeWithMembers(const MessageMembers* members, std::span<const uint8_t> cdr, void* msg,
                             size_t body_offset) {
  auto little = PayloadIsLittleEndian(cdr);
  if (!little.ok()) return little.error();
  Reader r;
  r.data = cdr.data() + kEncapsulationSize;
  r.size = cdr.size() - kEncapsulationSize;
  r.swap = !*little;
  // Establishes pos <= size, on which the Reader's arithmetic depends.
  if (body_offset > r.size) return Error("truncated payload: no request header");
  r.pos = body_offset;
  if (!ReadMessage(r, members, static_cast<uint8_t*>(msg))) {
    std::string field;
    // Joins the names from the outermost inwards: "sec", "stamp", "header" in the list becomes
    // "header.stamp.sec".
    for (auto it = r.path.rbegin(); it != r.path.rend(); ++it) field += (field.empty() ? "" : ".") + std::string(*it);
    return Error(Sprintf("malformed %s: field %s: %s", RosTypeName(members), field, r.error));
  }
  return Error();
}

Error DeserializeMessage(const rosidl_message_type_support_t* ts, std::span<const uint8_t> cdr, void* msg) {
  auto members = MessageMembersOf(ts);
  if (!members.ok()) return members.error();
  return DeserializeWithMembers(*members, cdr, msg);
}

}  // namespace tarn::rcl
