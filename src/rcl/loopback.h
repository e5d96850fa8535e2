#pragma once

// DDS traffic kept on this machine, for tests and local runs.
//
//   auto lease = DomainLease::Acquire();     // a ROS domain no other process here holds
//   UseLoopbackDds(lease->id());             // before the first RosContext of the process
//
// The Cyclone DDS configuration uses the interface 127.0.0.1, no multicast, and the peer
// 127.0.0.1 for discovery. Child processes inherit it through the environment.

#include <cstdint>
#include <string>

#include "support/error.h"

namespace tarn::rcl {

// The Cyclone DDS configuration (XML, usable as CYCLONEDDS_URI) for loopback only.
std::string LoopbackDdsConfig();

// Sets CYCLONEDDS_URI to LoopbackDdsConfig() and ROS_DOMAIN_ID to `domain_id` in this
// process's environment. Takes effect for DDS domains not yet created in the process.
void UseLoopbackDds(uint32_t domain_id);

// A ROS domain id held by this process alone among those on the machine that use DomainLease:
// an exclusive lock on a file under /tmp (not TMPDIR, which two runs may set apart), released
// when the lease is destroyed (or the process ends). A domain where a process without a lease
// has a participant is passed over.
class DomainLease {
 public:
  // Tries ids from `first` to `last` (at most 232, the largest id whose ports fit).
  static Result<DomainLease> Acquire(uint32_t first = 1, uint32_t last = 200);
  DomainLease(DomainLease&& other) noexcept;
  DomainLease& operator=(DomainLease&& other) noexcept;
  DomainLease(const DomainLease&) = delete;
  DomainLease& operator=(const DomainLease&) = delete;
  ~DomainLease();

  uint32_t id() const { return id_; }

 private:
  DomainLease(uint32_t id, int fd) : id_(id), fd_(fd) {}
  uint32_t id_ = 0;
  int fd_ = -1;
};

}  // namespace tarn::rcl
