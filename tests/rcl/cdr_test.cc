/*
 * Checks the CDR reader and writer on C message structs in two ways. The broad test walks a
 * registry of generated types, fills a message through introspection data, and sends it through
 * SerializeMessage and DeserializeMessage and back. The narrow tests compare single messages with
 * payloads written out byte by byte, because a writer and reader that share the same mistake would
 * still round-trip. The malformed cases then feed broken payloads to the reader and check which
 * error comes back. The last test covers the type names used on DDS and in ROS.
 */
#include "rcl/cdr.h"

#include <gtest/gtest.h>
#include <rosidl_runtime_c/string_functions.h>
#include <rosidl_typesupport_introspection_c/field_types.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "humble_c_types.h"
#include "korvelin_mapping_ros_msgs/msg/status_code.h"
#include "korvelin_protocol/msg/covered_points.h"
#include "korvelin_protocol/msg/point2_d.h"
#include "korvelin_protocol/msg/slam_localization_tracking.h"
#include "korvelin_protocol/srv/task_center_srv.h"
#include "std_msgs/msg/string.h"

namespace tarn::rcl {
namespace {

using humble::CMessage;
using humble::HumbleMessageType;
using Member = rosidl_typesupport_introspection_c__MessageMember;

// Throws because ASSERT macros can only return from void functions, and this one hands back a
// reference. GoogleTest reports the exception as a failure of the running test.
const HumbleMessageType& Type(const char* name) {
  const HumbleMessageType* t = humble::FindHumbleMessageType(name);
  if (t == nullptr) throw std::runtime_error(std::string("no type ") + name);
  return *t;
}

// Gives every primitive a value of its own (so a swapped or skipped field shows), every
// string bytes with a NUL inside, and every sequence 2 to 4 elements.
class DistinctFiller {
 public:
  // Walks the introspection members of mm and writes each field at its offset in msg, going back
  // into itself through FillOne for nested messages. msg must already be initialised, since the
  // resize and string functions work on the old contents. A failed ASSERT leaves only this call,
  // not the test that made it.
  void Fill(const MessageMembers* mm, uint8_t* msg) {
    for (uint32_t i = 0; i < mm->member_count_; ++i) {
      const Member& m = mm->members_[i];
      uint8_t* field = msg + m.offset_;
      if (!m.is_array_) {
        FillOne(m, field);
        continue;
      }
      size_t n;
      uint8_t* data;
      // A fixed array has a size without being an upper bound, and its elements lie inside the
      // struct itself. For a sequence array_size_ is either its bound or 0 for unbounded, and the
      // elements are on the heap.
      if (!m.is_upper_bound_ && m.array_size_ > 0) {
        n = m.array_size_;
        data = field;
      } else {
        // Gives 2, 3 or 4 elements depending on what was filled before; a counter_ of 7 gives 2 +
        // 1 = 3. At least two elements are needed for a wrong stride to show.
        n = 2 + counter_ % 3;
        // A bounded sequence may hold fewer elements than the count just picked, so the count is
        // cut to the bound.
        if (m.is_upper_bound_ && n > m.array_size_) n = m.array_size_;
        ASSERT_TRUE(m.resize_function(field, n));
        // Generated C sequences start with their data pointer, so the first word of the field is
        // the buffer. It has to be read after the resize, which may allocate or move that buffer.
        data = *reinterpret_cast<uint8_t**>(field);
      }
      // Distance between elements in memory, not on the wire: the whole struct for a message, the
      // string struct rather than its text for a string, and the plain width for primitives.
      const size_t stride = m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE
                                ? static_cast<const MessageMembers*>(m.members_->data)->size_of_
                            : m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_STRING
                                ? sizeof(rosidl_runtime_c__String)
                                : PrimitiveSize(m.type_id_);
      for (size_t k = 0; k < n; ++k) FillOne(m, data + k * stride);
    }
  }

 private:
  static size_t PrimitiveSize(uint8_t t) {
    switch (t) {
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
      // Covers the one-byte types: bool, char, octet, int8 and uint8. A type unknown to FillOne
      // also lands here, but FillOne fails on it before writing anything.
      default:
        return 1;
    }
  }

  template <class T>
  void Put(uint8_t* p, T v) {
    // Copies exactly sizeof(T) bytes, so callers name T explicitly; otherwise the type of the
    // expression would decide how much of the struct is overwritten.
    std::memcpy(p, &v, sizeof v);
  }

  // Writes one element, whether it stands alone or in an array. The counter moves on for each
  // call, nested messages included, so numbering runs on through the whole message instead of
  // restarting in each substruct.
  void FillOne(const Member& m, uint8_t* p) {
    const uint64_t c = ++counter_;
    // Odd counts give negative values and even counts positive ones, which exercises sign handling
    // in the signed types.
    const int64_t sign = (c % 2) ? -1 : 1;
    switch (m.type_id_) {
      case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE:
        Fill(static_cast<const MessageMembers*>(m.members_->data), p);
        return;
      case rosidl_typesupport_introspection_c__ROS_TYPE_STRING: {
        // The NUL is built with an explicit length, because a plain "\0" literal would be read as
        // an empty string. For c = 5 the result is four bytes: s, 5, NUL, z.
        std::string s = "s" + std::to_string(c) + std::string("\0", 1) + "z";
        ASSERT_TRUE(
            rosidl_runtime_c__String__assignn(reinterpret_cast<rosidl_runtime_c__String*>(p), s.data(), s.size()));
        return;
      }
      case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN:
        // Only two values exist, so neighbouring counts alternate instead of being unique.
        Put<bool>(p, c % 2 == 1);
        return;
      case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT:
        // A quarter is exact in binary, so equality after the round trip needs no tolerance. For c
        // = 3 this is -3.25.
        Put<float>(p, static_cast<float>(sign * (static_cast<double>(c) + 0.25)));
        return;
      case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
        Put<double>(p, sign * (static_cast<double>(c) * 1000.0 + 0.125));
        return;
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT8:
      case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR:
        // The magnitude stays within 1 to 120 and so fits int8 with either sign; c = 119 gives
        // -120, and c = 120 starts again at 1.
        Put<int8_t>(p, static_cast<int8_t>(sign * static_cast<int64_t>(c % 120 + 1)));
        return;
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8:
      case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET:
        // Stays within 3 to 252, so it fits a byte and is never the default zero.
        Put<uint8_t>(p, static_cast<uint8_t>(c % 250 + 3));
        return;
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT16:
        // Starting above 300 puts something in the second byte, so a lost or swapped byte changes
        // the value. For c = 1 this is -307.
        Put<int16_t>(p, static_cast<int16_t>(sign * static_cast<int64_t>(c * 7 + 300)));
        return;
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16:
      case rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR:
        Put<uint16_t>(p, static_cast<uint16_t>(c * 7 + 300));
        return;
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT32:
        // The first value, -170003, already needs more than 16 bits, so a field handled as a
        // 16-bit one would not survive.
        Put<int32_t>(p, static_cast<int32_t>(sign * static_cast<int64_t>(c * 100003 + 70000)));
        return;
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32:
        Put<uint32_t>(p, static_cast<uint32_t>(c * 100003 + 70000));
        return;
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT64:
        // The first magnitude, 15000000019, is above the 32-bit range, so both halves of the field
        // carry data.
        Put<int64_t>(p, sign * static_cast<int64_t>(c * 10000000019ULL + 5000000000ULL));
        return;
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64:
        Put<uint64_t>(p, c * 10000000019ULL + 5000000000ULL);
        return;
      default:
        // A new field type must be added to this switch and, if wider than one byte, to
        // PrimitiveSize as well.
        FAIL() << "field " << m.name_ << " has a type the filler does not know";
    }
  }

  // Shared by all nested Fill calls of one filler. A new filler starts from 0 again, so the same
  // type gets the same contents on each run.
  uint64_t counter_ = 0;
};

// Takes ints and keeps the low byte of each, so character literals and hex constants can stand
// side by side in a payload.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// ---- every generated type --------------------------------------------------------------

TEST(CdrAllTypes, DistinctValuesRoundTripAndEveryTruncationIsRefused) {
  // With an empty registry the loop below would pass without checking a single type.
  ASSERT_GT(humble::HumbleMessageTypes().size(), 0u);
  for (const HumbleMessageType& t : humble::HumbleMessageTypes()) {
    SCOPED_TRACE(t.name);
    const rosidl_message_type_support_t* ts = t.type_support();
    auto members = MessageMembersOf(ts);
    ASSERT_TRUE(members.ok()) << members.error().message();

    CMessage filled(t), copy(t), defaults(t);
    DistinctFiller().Fill(*members, static_cast<uint8_t*>(filled.ptr));
    // If the filler wrote nothing, a reader that also wrote nothing would pass the comparison
    // below.
    ASSERT_FALSE(t.are_equal(filled.ptr, defaults.ptr)) << "filler left the message at its defaults";

    auto cdr = SerializeMessage(ts, filled.ptr);
    ASSERT_TRUE(cdr.ok()) << cdr.error().message();
    Error err = DeserializeMessage(ts, *cdr, copy.ptr);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(t.are_equal(filled.ptr, copy.ptr));
    auto again = SerializeMessage(ts, copy.ptr);
    ASSERT_TRUE(again.ok());
    // Comparing bytes as well as structs does not depend on are_equal alone to notice a
    // difference.
    EXPECT_EQ(*cdr, *again);

    // Reading defaults over a filled struct resets every field: nothing of before survives.
    auto empty = SerializeMessage(ts, defaults.ptr);
    ASSERT_TRUE(empty.ok());
    ASSERT_TRUE(DeserializeMessage(ts, *empty, copy.ptr).ok());
    EXPECT_TRUE(t.are_equal(defaults.ptr, copy.ptr));

    // Tries each shorter length, from no bytes at all to one byte short, so cuts fall in the
    // header, in counts, in padding and inside values. copy is reused after each refusal, so a
    // failed read must leave the struct fit for another read and for cleanup.
    for (size_t k = 0; k < cdr->size(); ++k) {
      std::vector<uint8_t> prefix(cdr->begin(), cdr->begin() + static_cast<ptrdiff_t>(k));
      if (DeserializeMessage(ts, prefix, copy.ptr).ok()) {
        ADD_FAILURE() << "a payload cut to " << k << " of " << cdr->size() << " bytes was accepted";
        // One report per type is enough; the break leaves only the prefix loop, and the next type
        // is still tested.
        break;
      }
    }
  }
}

// ---- the encoding itself ---------------------------------------------------------------

TEST(CdrEncoding, MatchesHandWrittenPayloads) {
  const auto& tracking = Type("korvelin_protocol/msg/SlamLocalizationTracking");
  CMessage m(tracking);
  auto* s = static_cast<korvelin_protocol__msg__SlamLocalizationTracking*>(m.ptr);
  s->header.stamp.sec = 1;
  s->header.stamp.nanosec = 2;
  // The body reaches 15 bytes here: 8 of stamp, 4 of length and 3 of text with its NUL. The double
  // that follows therefore needs one byte of padding to start at 16.
  rosidl_runtime_c__String__assign(&s->header.frame_id, "ab");
  s->trakcing_localization_score = 0.5;
  s->stage = -1;
  s->action = 2;
  auto cdr = SerializeMessage(tracking.type_support(), m.ptr);
  ASSERT_TRUE(cdr.ok());
  // The double is aligned to 8 counted from the end of the encapsulation header.
  EXPECT_EQ(*cdr, Bytes({0x00, 0x01, 0x00, 0x00,                             //
                         1,    0,    0,    0,    2,   0,   0,    0,          // stamp
                         3,    0,    0,    0,    'a', 'b', 0,    /*pad*/ 0,  // frame_id
                         0,    0,    0,    0,    0,   0,   0xe0, 0x3f,       // 0.5
                         0xff, 0x02}));                                      // stage, action

  const auto& covered = Type("korvelin_protocol/msg/CoveredPoints");
  CMessage c(covered);
  auto* cp = static_cast<korvelin_protocol__msg__CoveredPoints*>(c.ptr);
  cp->action_id = 7;
  // The init call overwrites the sequence without releasing old elements, so it may only be used
  // while the sequence is empty.
  ASSERT_TRUE(korvelin_protocol__msg__Point2D__Sequence__init(&cp->covered_points, 1));
  cp->covered_points.data[0] = {1.0f, 2.0f, 3.0f};
  // The id, the count and one point take 4 + 4 + 12 = 20 bytes, so four bytes of padding bring
  // this double to offset 24.
  cp->remaining_area = 2.0;
  cp->remaining_time = 9;
  cdr = SerializeMessage(covered.type_support(), c.ptr);
  ASSERT_TRUE(cdr.ok());
  EXPECT_EQ(*cdr, Bytes({0x00, 0x01, 0x00, 0x00,                                   //
                         7,    0,    0,    0,    1, 0, 0, 0,                       // action_id, count
                         0,    0,    0x80, 0x3f, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40,  // x y yaw
                         0,    0,    0,    0,                                      // pad to 8
                         0,    0,    0,    0,    0, 0, 0, 0x40,                    // 2.0
                         9,    0,    0,    0}));

  // An empty sequence is its count alone: no padding for elements that are not there.
  korvelin_protocol__msg__Point2D__Sequence__fini(&cp->covered_points);
  // Must follow the fini above, which frees the single point. With no elements the body is 8 bytes
  // long, and remaining_area follows the count directly.
  korvelin_protocol__msg__Point2D__Sequence__init(&cp->covered_points, 0);
  cdr = SerializeMessage(covered.type_support(), c.ptr);
  ASSERT_TRUE(cdr.ok());
  EXPECT_EQ(*cdr, Bytes({0x00, 0x01, 0x00, 0x00, 7, 0, 0, 0,    0, 0, 0, 0,  //
                         0,    0,    0,    0,    0, 0, 0, 0x40, 9, 0, 0, 0}));
}

TEST(CdrEncoding, StringsKeepNulBytesAndEmptyTypesCarryOneByte) {
  const auto& str = Type("std_msgs/msg/String");
  CMessage m(str), back(str);
  auto* s = static_cast<std_msgs__msg__String*>(m.ptr);
  const char kBytes[] = {'a', 0, 'b'};
  // The length is passed explicitly because rosidl_runtime_c__String__assign would stop at the NUL
  // in the middle.
  ASSERT_TRUE(rosidl_runtime_c__String__assignn(&s->data, kBytes, 3));
  auto cdr = SerializeMessage(str.type_support(), m.ptr);
  ASSERT_TRUE(cdr.ok());
  EXPECT_EQ(*cdr, Bytes({0, 1, 0, 0, 4, 0, 0, 0, 'a', 0, 'b', 0}));
  ASSERT_TRUE(DeserializeMessage(str.type_support(), *cdr, back.ptr).ok());
  auto* b = static_cast<std_msgs__msg__String*>(back.ptr);
  // The length on the wire is 4 because it counts the terminator, while the size in the struct
  // leaves it out.
  ASSERT_EQ(b->data.size, 3u);
  EXPECT_EQ(std::memcmp(b->data.data, kBytes, 3), 0);
  EXPECT_EQ(b->data.data[3], 0);  // the C string stays terminated

  // A type without fields is its one placeholder byte on the wire.
  for (const char* name :
       {"korvelin_mapping_ros_msgs/msg/StatusCode", "korvelin_mapping_ros_msgs/srv/GetMap_Request"}) {
    SCOPED_TRACE(name);
    const auto& t = Type(name);
    CMessage e(t), e2(t);
    auto ecdr = SerializeMessage(t.type_support(), e.ptr);
    ASSERT_TRUE(ecdr.ok());
    EXPECT_EQ(*ecdr, Bytes({0, 1, 0, 0, 0}));
    EXPECT_TRUE(DeserializeMessage(t.type_support(), *ecdr, e2.ptr).ok());
  }
}

TEST(CdrEncoding, ReadsBigEndianAndZeroLengthStrings) {
  const auto& covered = Type("korvelin_protocol/msg/CoveredPoints");
  CMessage c(covered);
  // Holds the same values as the one-point payload above with the bytes of each number reversed.
  // Offsets and padding do not depend on byte order.
  const auto be = Bytes({0x00, 0x00, 0x00, 0x00,                                   // plain CDR, big-endian
                         0,    0,    0,    7,    0,    0, 0, 1,                    //
                         0x3f, 0x80, 0,    0,    0x40, 0, 0, 0, 0x40, 0x40, 0, 0,  //
                         0,    0,    0,    0,                                      //
                         0x40, 0,    0,    0,    0,    0, 0, 0,                    //
                         0,    0,    0,    9});
  ASSERT_TRUE(DeserializeMessage(covered.type_support(), be, c.ptr).ok());
  auto* cp = static_cast<korvelin_protocol__msg__CoveredPoints*>(c.ptr);
  EXPECT_EQ(cp->action_id, 7);
  ASSERT_EQ(cp->covered_points.size, 1u);
  EXPECT_EQ(cp->covered_points.data[0].x, 1.0f);
  EXPECT_EQ(cp->covered_points.data[0].yaw, 3.0f);
  EXPECT_EQ(cp->remaining_area, 2.0);
  EXPECT_EQ(cp->remaining_time, 9);

  // Some writers send the empty string as length 0 without a terminator.
  const auto& str = Type("std_msgs/msg/String");
  CMessage s(str);
  // Puts old text in the field first, so that a size of 0 afterwards proves the reader cleared it.
  rosidl_runtime_c__String__assign(&static_cast<std_msgs__msg__String*>(s.ptr)->data, "old");
  ASSERT_TRUE(DeserializeMessage(str.type_support(), Bytes({0, 1, 0, 0, 0, 0, 0, 0}), s.ptr).ok());
  EXPECT_EQ(static_cast<std_msgs__msg__String*>(s.ptr)->data.size, 0u);
}

// ---- malformed input -------------------------------------------------------------------

struct MalformedCase {
  // Shown on failure and also turned into the test's name, so it must stay unique once punctuation
  // and spaces become underscores.
  const char* what;
  const char* type;
  std::vector<uint8_t> payload;
  const char* expect;  // a piece of the error text
};

// Parameterised so that each payload runs as a test of its own and one failure does not hide the
// rest.
class CdrMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(CdrMalformed, IsRefusedWithAnError) {
  const MalformedCase& c = GetParam();
  const auto& t = Type(c.type);
  CMessage m(t);
  Error err = DeserializeMessage(t.type_support(), c.payload, m.ptr);
  ASSERT_FALSE(err.ok()) << c.what << " was accepted";
  // Matches only a fragment, so the wording around it can change, but a payload refused for some
  // other reason still fails.
  EXPECT_NE(err.message().find(c.expect), std::string::npos) << err.message();
}

// The numbers aim at specific checks. The string length 0xfffffff0 would wrap a 32-bit offset if
// it were added before being compared. The byte sequence claims 0x7fffffff elements with three
// bytes left, and the point sequence claims 1000 with four bytes left. The unterminated string has
// length 2 and both bytes present, so only its last byte is wrong. The nested case ends after two
// of the four bytes of nanosec and expects the full field path in the error.
INSTANTIATE_TEST_SUITE_P(
    Payloads, CdrMalformed,
    ::testing::Values(
        MalformedCase{"no header", "std_msgs/msg/String", Bytes({0, 1}), "encapsulation header"},
        MalformedCase{"XCDR2", "std_msgs/msg/String", Bytes({0, 7, 0, 0, 1, 0, 0, 0, 0}), "unsupported encapsulation"},
        MalformedCase{"parameter list", "std_msgs/msg/String", Bytes({0, 3, 0, 0, 1, 0, 0, 0, 0}),
                      "unsupported encapsulation"},
        MalformedCase{"string length past the end", "std_msgs/msg/String",
                      Bytes({0, 1, 0, 0, 0xf0, 0xff, 0xff, 0xff, 'a', 0}), "past the end"},
        MalformedCase{"string without terminator", "std_msgs/msg/String", Bytes({0, 1, 0, 0, 2, 0, 0, 0, 'a', 'b'}),
                      "terminating NUL"},
        MalformedCase{"byte sequence count past the end", "korvelin_protocol/srv/TaskCenterSrv_Request",
                      Bytes({0, 1, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f, 1, 2, 3}), "biz_data"},
        MalformedCase{"message sequence count past the end", "korvelin_protocol/msg/CoveredPoints",
                      Bytes({0, 1, 0, 0, 7, 0, 0, 0, 0xe8, 0x03, 0, 0, 0, 0, 0x80, 0x3f}), "covered_points"},
        MalformedCase{"nested field cut short", "korvelin_protocol/msg/SlamLocalizationTracking",
                      Bytes({0, 1, 0, 0, 1, 0, 0, 0, 2, 0}), "header.stamp.nanosec"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        // GoogleTest accepts only letters, digits and underscores here, so "string length past the
        // end" becomes string_length_past_the_end. The cast matters because isalnum is undefined
        // for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// DDS endpoints match only if their type names agree, so the added dds_ namespace and the trailing
// underscore must be exact to reach other ROS 2 programs.
TEST(CdrNames, DdsTypeNamesFollowTheRosConvention) {
  auto msg = MessageMembersOf(Type("nav_msgs/msg/OccupancyGrid").type_support());
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(DdsTypeName(*msg), "nav_msgs::msg::dds_::OccupancyGrid_");
  EXPECT_EQ(RosTypeName(*msg), "nav_msgs/msg/OccupancyGrid");
  auto srv = ServiceMembersOf(humble::FindHumbleServiceType("korvelin_protocol/srv/TaskCenterSrv")->type_support());
  ASSERT_TRUE(srv.ok());
  // A service has no DDS type of its own: its request and response are separate messages, each
  // with its own name.
  EXPECT_EQ(DdsTypeName((*srv)->request_members_), "korvelin_protocol::srv::dds_::TaskCenterSrv_Request_");
  EXPECT_EQ(DdsTypeName((*srv)->response_members_), "korvelin_protocol::srv::dds_::TaskCenterSrv_Response_");
  // A null type support comes back as an error and is not dereferenced.
  EXPECT_FALSE(MessageMembersOf(nullptr).ok());
}

}  // namespace
}  // namespace tarn::rcl
