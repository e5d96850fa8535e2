#pragma once

// Keeps this test process's DDS traffic on loopback, in a ROS domain of its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "rcl/loopback.h"

namespace tarn::rcl::testutil {

// Reserves a domain and points CYCLONEDDS_URI and ROS_DOMAIN_ID at it, once per process,
// before the first context; returns the domain id. Child processes inherit both.
inline uint32_t UseTestDomain() {
  static const uint32_t id = [] {
    static std::optional<DomainLease> lease;
    auto acquired = DomainLease::Acquire();
    if (!acquired.ok()) {
      ADD_FAILURE() << acquired.error().message();
      return 0u;
    }
    lease.emplace(std::move(*acquired));
    UseLoopbackDds(lease->id());
    return lease->id();
  }();
  return id;
}

}  // namespace tarn::rcl::testutil
