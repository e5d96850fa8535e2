/*
 * Walks a C message struct through its introspection data and compares each value it holds with
 * the next one drawn from a DistinctValues source. CheckCStruct starts at Checker::Message, which
 * hands each member to Field; Field splits arrays and sequences into Element calls, and Element
 * compares a scalar or string, or goes back into Message for a nested type. The source is shared
 * by reference through the whole walk, so values must be drawn in the same order and with the same
 * types as when the record was filled. The first mismatch stores its path and reason and ends the
 * walk.
 */
#include "humble_msgs/c_struct_check.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string_view>

#include "rosidl_runtime_c/string.h"
#include "rosidl_runtime_c/u16string.h"
#include "rosidl_typesupport_introspection_c/field_types.h"
#include "rosidl_typesupport_introspection_c/identifier.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"

namespace tarn::ros_test {
namespace {

using Members = rosidl_typesupport_introspection_c__MessageMembers;
using Member = rosidl_typesupport_introspection_c__MessageMember;

// The C layout shared by every rosidl sequence struct.
struct AnySequence {
  // Field requires this to be null exactly when size is 0.
  void* data;
  size_t size;
  size_t capacity;
};

// Gives null for a null handle, and also when the handle's func finds no introspection variant of
// the type.
const Members* MembersOf(const rosidl_message_type_support_t* ts) {
  if (ts == nullptr) {
    return nullptr;
  }
  // Identifiers are compared by text. A handle that is already the introspection one is used as it
  // is; another one is asked for its introspection counterpart.
  if (std::strcmp(ts->typesupport_identifier, rosidl_typesupport_introspection_c__identifier) != 0) {
    ts = ts->func(ts, rosidl_typesupport_introspection_c__identifier);
  }
  return ts == nullptr ? nullptr : static_cast<const Members*>(ts->data);
}

// State of one walk: the source being consumed and the first failure, which stays empty while
// everything matches.
class Checker {
 public:
  explicit Checker(DistinctValues& values) : values_(values) {}

  // Serves the outer struct and nested ones alike: offsets count from base, the start of the
  // struct that members describes, and path grows by one ".name" per level.
  bool Message(const Members* members, const uint8_t* base, const std::string& path) {
    // A type without fields has only the C generator's placeholder, which no record has.
    if (members->member_count_ == 1 &&
        std::string_view(members->members_[0].name_) == "structure_needs_at_least_one_member") {
      // Returning before a draw keeps the source in step for the fields that follow an empty
      // nested type.
      return true;
    }
    for (uint32_t i = 0; i < members->member_count_; ++i) {
      const Member& m = members->members_[i];
      if (!Field(m, base + m.offset_, path + "." + m.name_)) {
        return false;
      }
    }
    return true;
  }

  std::string failure() const { return failure_; }

 private:
  // Handles three shapes: a single value, a fixed array stored inline, and a sequence whose
  // elements sit behind a pointer.
  bool Field(const Member& m, const uint8_t* at, const std::string& path) {
    if (!m.is_array_) {
      return Element(m, at, path);
    }
    const size_t elem_size = ElementSize(m);
    // array_size_ is a fixed length only without is_upper_bound_; otherwise it is the limit of a
    // bounded sequence, or 0 for an unbounded one. A fixed array draws no length from the source.
    if (m.array_size_ != 0 && !m.is_upper_bound_) {
      for (size_t i = 0; i < m.array_size_; ++i) {
        if (!Element(m, at + i * elem_size, path + "[" + std::to_string(i) + "]")) {
          return false;
        }
      }
      return true;
    }
    const auto* seq = reinterpret_cast<const AnySequence*>(at);
    // The length is drawn before the elements, so the filling side must do the same. With a bound
    // of 2 and a counter value of 5, Length computes 1 + 5 % 3 = 3 and returns 2.
    const size_t expected = values_.Length(m.array_size_);
    // Checked before an element is read. Length returns at least 1, so a sequence that passes has
    // data to walk.
    if (seq->size != expected || seq->capacity != seq->size || (seq->data == nullptr) != (seq->size == 0)) {
      return Fail(path, "sequence size " + std::to_string(seq->size) + " capacity " + std::to_string(seq->capacity) +
                            ", want size and capacity " + std::to_string(expected));
    }
    const auto* data = static_cast<const uint8_t*>(seq->data);
    for (size_t i = 0; i < seq->size; ++i) {
      if (!Element(m, data + i * elem_size, path + "[" + std::to_string(i) + "]")) {
        return false;
      }
    }
    return true;
  }

  // Gives the stride between array elements. For strings that is the size of the struct holding
  // the pointer, not of the text.
  size_t ElementSize(const Member& m) const {
    switch (m.type_id_) {
      case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT:
        return sizeof(float);
      case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
        return sizeof(double);
      case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN:
        return sizeof(bool);
      case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR:
      case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET:
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8:
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT8:
        return 1;
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16:
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT16:
      case rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR:
        return 2;
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32:
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT32:
        return 4;
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64:
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT64:
        return 8;
      case rosidl_typesupport_introspection_c__ROS_TYPE_STRING:
        return sizeof(rosidl_runtime_c__String);
      case rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING:
        return sizeof(rosidl_runtime_c__U16String);
      case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE:
        // The nested struct's full size, padding included, is the distance to the next element.
        return MembersOf(m.members_)->size_of_;
      // A stride of 0 keeps the address at the start of the array; Element rejects such a type
      // before reading from it.
      default:
        return 0;
    }
  }

  template <class T>
  bool Scalar(const uint8_t* at, const std::string& path) {
    T got;
    // Copying the bytes avoids reading through a cast pointer of another type. Floats can then be
    // compared exactly, since conversion should only move them.
    std::memcpy(&got, at, sizeof(T));
    const T want = values_.Get<T>();
    if (got == want) {
      return true;
    }
    std::ostringstream text;
    // Unary plus promotes one-byte integers to int, so 0x81 prints as 129 and not as a character.
    text << "holds " << +got << ", want " << +want;
    return Fail(path, text.str());
  }

  template <class CString, class Str>
  bool String(const uint8_t* at, const std::string& path) {
    const auto* s = reinterpret_cast<const CString*>(at);
    const Str want = values_.Get<Str>();
    using Unit = typename Str::value_type;
    // The order matters: size and null are settled before memcmp and the terminator read touch
    // data. Sizes count units while memcmp counts bytes, so a u16string of 3 units needs capacity
    // 4 and compares 6 bytes. Comparing by length also covers the NUL inside the test strings.
    if (s->size != want.size() || s->capacity != want.size() + 1 || s->data == nullptr ||
        std::memcmp(s->data, want.data(), want.size() * sizeof(Unit)) != 0 || s->data[s->size] != 0) {
      return Fail(path, "string of size " + std::to_string(s->size) + " capacity " + std::to_string(s->capacity) +
                            " differs from the " + std::to_string(want.size()) + " units expected");
    }
    return true;
  }

  bool Element(const Member& m, const uint8_t* at, const std::string& path) {
    switch (m.type_id_) {
      case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT:
        return Scalar<float>(at, path);
      case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
        return Scalar<double>(at, path);
      case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN:
        return Scalar<bool>(at, path);
      // These share uint8_t draws, so the expected bytes lie between 0x80 and 0xff.
      case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR:
      case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET:
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8:
        return Scalar<uint8_t>(at, path);
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT8:
        return Scalar<int8_t>(at, path);
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16:
        return Scalar<uint16_t>(at, path);
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT16:
        return Scalar<int16_t>(at, path);
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32:
        return Scalar<uint32_t>(at, path);
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT32:
        return Scalar<int32_t>(at, path);
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64:
        return Scalar<uint64_t>(at, path);
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT64:
        return Scalar<int64_t>(at, path);
      case rosidl_typesupport_introspection_c__ROS_TYPE_STRING:
        return String<rosidl_runtime_c__String, std::string>(at, path);
      case rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING:
        return String<rosidl_runtime_c__U16String, std::u16string>(at, path);
      case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE:
        return Message(MembersOf(m.members_), at, path);
      default:
        return Fail(path, "has unsupported type id " + std::to_string(m.type_id_));
    }
  }

  // Returns false so that a check can record its failure and stop the walk in one return
  // statement.
  bool Fail(const std::string& path, const std::string& what) {
    failure_ = path + " " + what;
    return false;
  }

  DistinctValues& values_;
  std::string failure_;
};

}  // namespace

std::string CheckCStruct(const rosidl_message_type_support_t* type_support, const void* c_struct,
                         DistinctValues& values) {
  const Members* members = MembersOf(type_support);
  if (members == nullptr) {
    return "no introspection type support";
  }
  Checker checker(values);
  // The result can be dropped because failure() is empty exactly when the walk succeeds. The root
  // path joins namespace and name, as in "korvelin_protocol__msg::CoveredPoints".
  checker.Message(members, static_cast<const uint8_t*>(c_struct),
                  std::string(members->message_namespace_) + "::" + members->message_name_);
  return checker.failure();
}

}  // namespace tarn::ros_test
