// Conversion rules that the all-types tests do not reach: empty lists become null C
// sequences even in a struct that held data, a C sequence of size 0 leaves a record's list
// alone, C strings are read by size alone, and nested poses default to w = 1.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "geometry_msgs/msg/Quaternion.h"
#include "korvelin_mapping_ros_msgs/msg/LandmarkEntry.h"
#include "korvelin_mapping_ros_msgs/msg/SubmapEntry.h"
#include "korvelin_mapping_ros_msgs/msg/SubmapTexture.h"
#include "korvelin_mapping_ros_msgs/srv/GetMap.h"
#include "korvelin_mapping_ros_msgs/srv/StartTrajectory.h"
#include "korvelin_protocol/msg/ArmTaskDecisionContext.h"
#include "korvelin_protocol/msg/CoveredPoints.h"
#include "korvelin_protocol/msg/RemoteArmControlPose.h"
#include "korvelin_protocol/msg/arm_task_decision_context.h"
#include "korvelin_protocol/msg/covered_points.h"
#include "korvelin_protocol/srv/LiftControlSrv.h"
#include "korvelin_protocol/srv/TaskCenterSrv.h"
#include "korvelin_protocol/srv/lift_control_srv.h"
#include "korvelin_protocol/srv/task_center_srv.h"

namespace tarn::ros_test {
namespace {

namespace kp = korvelin_protocol;
namespace km = korvelin_mapping_ros_msgs;

// A C struct of type C from PrepareMemory, released by ReleaseMemory.
template <class C>
class TypedCStruct {
 public:
  // C must be the struct that ts describes, since the cast does not check it. The same ts is kept
  // for the release.
  explicit TypedCStruct(const rosidl::MessageTypeSupport& ts) : ts_(ts), data_(static_cast<C*>(ts.PrepareMemory())) {}
  ~TypedCStruct() { ts_.ReleaseMemory(data_); }
  // A copy would own the same memory and release it a second time.
  TypedCStruct(const TypedCStruct&) = delete;
  TypedCStruct& operator=(const TypedCStruct&) = delete;
  C* operator->() const { return data_; }
  C* get() const { return data_; }

 private:
  const rosidl::MessageTypeSupport& ts_;
  C* data_;
};

// A template because each generated sequence type is a separate struct that happens to have the
// same three fields.
template <class Seq>
void ExpectNullSequence(const Seq& seq) {
  EXPECT_EQ(seq.data, nullptr);
  EXPECT_EQ(seq.size, 0u);
  EXPECT_EQ(seq.capacity, 0u);
}

// Only the second point differs from the defaults, so a list that was reordered or reset no longer
// compares equal. Tests call this again to get the expected value.
kp::CoveredPoints TwoPoints() {
  kp::CoveredPoints record;
  record.CoveredPoints_.resize(2);
  record.CoveredPoints_[1].Yaw = 1.5f;
  return record;
}

// Fills the string list only and leaves the record's other list, SpotInfo, empty.
kp::ArmTaskDecisionContext TwoNames() {
  kp::ArmTaskDecisionContext record;
  record.SpotInfoTaskName = {"sink", "toilet"};
  return record;
}

// Byte, string and message lists alike. The struct held elements from an earlier
// conversion; they are released (the sanitizer build reports a leak).
TEST(Sequences, EmptyListGivesNullSequenceEvenOverHeldElements) {
  TypedCStruct<korvelin_protocol__srv__TaskCenterSrv_Request> task(kp::TaskCenterSrv_RequestTypeSupport);
  kp::TaskCenterSrv_Request bytes;
  bytes.BizData = {1, 2, 3};
  // The first conversion leaves three bytes in the struct; the second, from a new record with an
  // empty list, has to release them and reset all three sequence fields.
  ASSERT_TRUE(kp::TaskCenterSrv_RequestTypeSupport.AsCStruct(task.get(), bytes).ok());
  ASSERT_TRUE(kp::TaskCenterSrv_RequestTypeSupport.AsCStruct(task.get(), kp::NewTaskCenterSrv_Request()).ok());
  ExpectNullSequence(task->biz_data);

  TypedCStruct<korvelin_protocol__msg__ArmTaskDecisionContext> names(kp::ArmTaskDecisionContextTypeSupport);
  ASSERT_TRUE(kp::ArmTaskDecisionContextTypeSupport.AsCStruct(names.get(), TwoNames()).ok());
  ASSERT_TRUE(kp::ArmTaskDecisionContextTypeSupport.AsCStruct(names.get(), kp::NewArmTaskDecisionContext()).ok());
  ExpectNullSequence(names->spot_info_task_name);
  // This list was empty in both conversions, so it covers the case where nothing had to be
  // released.
  ExpectNullSequence(names->spot_info);

  TypedCStruct<korvelin_protocol__msg__CoveredPoints> points(kp::CoveredPointsTypeSupport);
  ASSERT_TRUE(kp::CoveredPointsTypeSupport.AsCStruct(points.get(), TwoPoints()).ok());
  ASSERT_TRUE(kp::CoveredPointsTypeSupport.AsCStruct(points.get(), kp::NewCoveredPoints()).ok());
  ExpectNullSequence(points->covered_points);
}

TEST(Sequences, CSequenceOfSizeZeroLeavesTheListInPlace) {
  TypedCStruct<korvelin_protocol__srv__TaskCenterSrv_Response> task(kp::TaskCenterSrv_ResponseTypeSupport);
  kp::TaskCenterSrv_Response bytes;
  bytes.RspData = {9, 8};
  // A freshly prepared struct has sequences of size 0. The record goes in with {9, 8} and must
  // keep them, so a caller who wants an empty list has to start from a new record.
  ASSERT_TRUE(kp::TaskCenterSrv_ResponseTypeSupport.FromCStruct(bytes, task.get()).ok());
  EXPECT_EQ(bytes.RspData, (std::vector<uint8_t>{9, 8}));

  TypedCStruct<korvelin_protocol__msg__ArmTaskDecisionContext> names(kp::ArmTaskDecisionContextTypeSupport);
  auto two_names = TwoNames();
  ASSERT_TRUE(kp::ArmTaskDecisionContextTypeSupport.FromCStruct(two_names, names.get()).ok());
  EXPECT_EQ(two_names.SpotInfoTaskName, TwoNames().SpotInfoTaskName);

  TypedCStruct<korvelin_protocol__msg__CoveredPoints> points(kp::CoveredPointsTypeSupport);
  auto two_points = TwoPoints();
  ASSERT_TRUE(kp::CoveredPointsTypeSupport.FromCStruct(two_points, points.get()).ok());
  EXPECT_EQ(two_points, TwoPoints());
  // The same empty struct read into a record from New gives an empty list, because there was
  // nothing to keep.
  auto fresh = kp::CoveredPointsTypeSupport.New();
  ASSERT_TRUE(kp::CoveredPointsTypeSupport.FromCStruct(*fresh, points.get()).ok());
  EXPECT_TRUE(dynamic_cast<kp::CoveredPoints&>(*fresh).CoveredPoints_.empty());
}

TEST(Strings, BytesPassWholeAndCStringsAreReadBySizeAlone) {
  TypedCStruct<korvelin_protocol__srv__LiftControlSrv_Request> lift(kp::LiftControlSrv_RequestTypeSupport);
  kp::LiftControlSrv_Request request;
  // The explicit length of 5 is needed: built from the literal alone, the string would end at the
  // first NUL and hold one byte.
  request.ReqData = std::string("\x0a\x00\x12\x00\xff", 5);
  ASSERT_TRUE(kp::LiftControlSrv_RequestTypeSupport.AsCStruct(lift.get(), request).ok());
  // Fatal, because the checks below read data up to index 5 on the strength of this size.
  ASSERT_EQ(lift->req_data.size, 5u);
  EXPECT_EQ(lift->req_data.capacity, 6u);
  EXPECT_EQ(std::memcmp(lift->req_data.data, request.ReqData.data(), 5), 0);
  EXPECT_EQ(lift->req_data.data[5], '\0');

  // Size 4 with a NUL second; the capacity and the bytes past the size do not count.
  char buffer[] = {'a', '\0', 'b', 'c', 'X', 'Y', '\0'};
  // Keeps the struct's own string while the field borrows a stack buffer for the next conversion.
  rosidl_runtime_c__String held = lift->lift_id;
  // Size 4 against a capacity of 7: reading up to the first NUL would give "a", and reading by
  // capacity would take in X and Y.
  lift->lift_id = rosidl_runtime_c__String{buffer, 4, sizeof(buffer)};
  kp::LiftControlSrv_Request back;
  ASSERT_TRUE(kp::LiftControlSrv_RequestTypeSupport.FromCStruct(back, lift.get()).ok());
  // Put back so that ReleaseMemory frees the struct's own string and not the stack buffer.
  lift->lift_id = held;
  EXPECT_EQ(back.LiftId, std::string("a\0bc", 4));
  // Still held from the first conversion, so this checks the round trip of a string with NULs and
  // a byte above 0x7f.
  EXPECT_EQ(back.ReqData, request.ReqData);
}

// One record type with a nested pose; the type text only labels failures.
struct PoseDefaultCase {
  const char* type;
  // The nested orientation of a record from New, or of a filled record after SetDefaults.
  std::function<geometry_msgs::Quaternion(bool reset)> orientation;
};

// Without reset the record is simply constructed. With reset it is spoiled first, so SetDefaults
// has to restore the value: for W = 0 the test passes only if W returns to 1.
template <class Record>
Record Made(bool reset, const std::function<void(Record&)>& spoil) {
  Record record;
  if (reset) {
    spoil(record);
    record.SetDefaults();
  }
  return record;
}

TEST(Defaults, NestedPoseOrientationIsWOne) {
  // The spoiled component varies between W, X and Z, so a reset that restores W alone would fail
  // for LandmarkEntry, where X is 2, and for SubmapTexture, where Z is 1.
  const PoseDefaultCase cases[] = {
      {"GetMap_Response",
       [](bool reset) {
         return Made<km::GetMap_Response>(reset, [](auto& r) { r.Map.Info.Origin.Orientation.W = 0; })
             .Map.Info.Origin.Orientation;
       }},
      {"StartTrajectory_Request",
       [](bool reset) {
         return Made<km::StartTrajectory_Request>(reset, [](auto& r) { r.InitialPose.Orientation.W = 0; })
             .InitialPose.Orientation;
       }},
      {"LandmarkEntry",
       [](bool reset) {
         return Made<km::LandmarkEntry>(reset, [](auto& r) { r.TrackingFromLandmarkTransform.Orientation.X = 2; })
             .TrackingFromLandmarkTransform.Orientation;
       }},
      {"SubmapEntry",
       [](bool reset) {
         return Made<km::SubmapEntry>(reset, [](auto& r) { r.Pose.Orientation.W = -1; }).Pose.Orientation;
       }},
      {"SubmapTexture",
       [](bool reset) {
         return Made<km::SubmapTexture>(reset, [](auto& r) { r.SlicePose.Orientation.Z = 1; }).SlicePose.Orientation;
       }},
      {"RemoteArmControlPose",
       [](bool reset) {
         return Made<kp::RemoteArmControlPose>(reset, [](auto& r) { r.Pose.Orientation.W = 0; }).Pose.Orientation;
       }},
  };
  for (const auto& c : cases) {
    for (bool reset : {false, true}) {
      SCOPED_TRACE(std::string(c.type) + (reset ? " after SetDefaults" : " new"));
      // Expects (0, 0, 0, 1), the identity rotation. Plain zero initialisation would give a
      // quaternion of length 0, which is no rotation.
      const geometry_msgs::Quaternion q = c.orientation(reset);
      // Exact comparison is fine here, as the defaults are assigned constants and not computed.
      EXPECT_EQ(q.X, 0.0);
      EXPECT_EQ(q.Y, 0.0);
      EXPECT_EQ(q.Z, 0.0);
      EXPECT_EQ(q.W, 1.0);
    }
  }
}

}  // namespace
}  // namespace tarn::ros_test
