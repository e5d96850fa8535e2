#include "rcl/loopback.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

// Whether a process that holds no lease has a participant in the domain: an orphan of a killed
// test, or a run of other code. Its discovery port is bound, at the default port mapping
// (7400 + 250 * domain + 10 + 2 * participant index) for any of the indices the loopback
// configuration hands out.
bool DomainInUse(uint32_t id) {
  for (uint32_t index = 0; index <= 30; ++index) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(7410 + 250 * id + 2 * index));
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    ::close(fd);
    if (taken) return true;
  }
  return false;
}

}  // namespace

Result<DomainLease> DomainLease::Acquire(uint32_t first, uint32_t last) {
  if (last > 232) last = 232;
  for (uint32_t id = first; id <= last; ++id) {
    // Under /tmp whatever TMPDIR says: every process on the machine shares loopback's domains.
    const std::string path = Sprintf("/tmp/tarnwick-ros-domain-%d.lock", id);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && !DomainInUse(id)) return DomainLease(id, fd);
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
