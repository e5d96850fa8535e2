#include "rcl/loopback.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "support/format.h"

namespace tarn::rcl {

std::string LoopbackDdsConfig() {
  // Unicast discovery reaches the participant indices 0..MaxAutoParticipantIndex at the
  // peer; each process in a domain takes one index. Large fragments suit loopback's MTU.
  return "<CycloneDDS><Domain Id=\"any\">"
         "<General>"
         "<Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
         "<AllowMulticast>false</AllowMulticast>"
         "<MaxMessageSize>65500B</MaxMessageSize>"
         "<FragmentSize>62000B</FragmentSize>"
         "</General>"
         "<Discovery>"
         "<ParticipantIndex>auto</ParticipantIndex>"
         "<MaxAutoParticipantIndex>30</MaxAutoParticipantIndex>"
         "<Peers><Peer address=\"127.0.0.1\"/></Peers>"
         "</Discovery>"
         "<Internal><SocketReceiveBufferSize min=\"default\" max=\"4MB\"/></Internal>"
         "</Domain></CycloneDDS>";
}

void UseLoopbackDds(uint32_t domain_id) {
  ::setenv("CYCLONEDDS_URI", LoopbackDdsConfig().c_str(), 1);
  ::setenv("ROS_DOMAIN_ID", std::to_string(domain_id).c_str(), 1);
}

Result<DomainLease> DomainLease::Acquire(uint32_t first, uint32_t last) {
  if (last > 232) last = 232;
  for (uint32_t id = first; id <= last; ++id) {
    // Under /tmp whatever TMPDIR says: every process on the machine shares loopback's domains.
    const std::string path = Sprintf("/tmp/tarnwick-ros-domain-%d.lock", id);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DomainLease(id, fd);
    ::close(fd);
  }
  return Errorf("domain lease: every ROS domain from %d to %d is taken", first, last);
}

DomainLease::DomainLease(DomainLease&& other) noexcept : id_(other.id_), fd_(std::exchange(other.fd_, -1)) {}

DomainLease& DomainLease::operator=(DomainLease&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    id_ = other.id_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DomainLease::~DomainLease() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarn::rcl
