#pragma once

// Checks a rosidl C struct against the values a DistinctValues source gives, walking the
// struct through its introspection type support (the C generator's own record of member
// order, types and offsets), independently of the generated bindings.

#include <string>

#include "humble_msgs/distinct_values.h"
#include "rosidl_runtime_c/message_type_support_struct.h"

namespace tarn::ros_test {

// Empty when every member holds the next value of `values` (in definition order, depth
// first), every string has size n, capacity n + 1 and a NUL at n, and every sequence has
// size = capacity (data null when empty); otherwise where and how the first one differs.
std::string CheckCStruct(const rosidl_message_type_support_t* type_support, const void* c_struct,
                         DistinctValues& values);

}  // namespace tarn::ros_test
