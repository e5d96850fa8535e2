/*
 * Delivers log entries to the journal's datagram socket. JournalHook::Fire turns an entry's level
 * and field names into journal form, and Send serialises them into one payload and sends it,
 * falling back to SendAsFile when the kernel finds it too large. Each send opens its own socket,
 * so no connection is kept between entries. Setup probes the socket first, and only then moves a
 * logger from the console to the hook.
 */
#include "support/journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/fd.h"
#include "support/format.h"

namespace tarn::journal {
namespace {

// Reads errno, so it must run before another call can change it.
Error Errno(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

bool FillAddr(const std::string& path, sockaddr_un* addr, socklen_t* len) {
  // Strictly shorter than sun_path, leaving room for the final NUL. The length counts that NUL: a
  // 27-character path gives the offset of sun_path plus 28.
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// One field in the native format: "KEY=value\n", or, when the value holds a newline,
// "KEY\n" followed by the value's length as 64-bit little endian, the value and "\n".
void AppendField(std::string& out, const std::string& key, const std::string& value) {
  if (value.find('\n') == std::string::npos) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
    return;
  }
  out += key;
  out += '\n';
  uint64_t n = value.size();
  // Lowest byte first whatever the host's byte order: "a\nb" has length 3, written as 03 and seven
  // zero bytes.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  out += value;
  out += '\n';
}

// The datagram carries no payload bytes, only a descriptor for a memory file that holds them.
Error SendAsFile(int sock, const sockaddr_un& addr, socklen_t len, const std::string& payload) {
  // Without MFD_ALLOW_SEALING the seals added after writing would be refused.
  Fd mem(::memfd_create("journal-entry", MFD_ALLOW_SEALING | MFD_CLOEXEC));
  if (mem.get() < 0) return Errno("memfd_create");
  size_t off = 0;
  // A write may take only part of the data, so off tracks what is already stored.
  while (off < payload.size()) {
    ssize_t n = ::write(mem.get(), payload.data() + off, payload.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write");
    }
    off += static_cast<size_t>(n);
  }
  ::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_un*>(&addr);
  msg.msg_namelen = len;
  // The union of header and descriptor needs cmsghdr alignment, which a plain char array does not
  // promise.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  // SCM_RIGHTS gives the receiver its own reference to the file, so closing mem on return does not
  // take it away.
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  int fd = mem.get();
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  if (::sendmsg(sock, &msg, MSG_NOSIGNAL) < 0) return Errno("sendmsg");
  return {};
}

}  // namespace

int Priority(log::Level level) {
  switch (level) {
    case log::Level::Panic:
      return 0;
    case log::Level::Fatal:
      return 2;
    case log::Level::Error:
      return 3;
    case log::Level::Warning:
      return 4;
    case log::Level::Info:
      return 6;
    case log::Level::Debug:
    case log::Level::Trace:
      return 7;
  }
  return 6;
}

std::string StringifyKey(const std::string& key) {
  std::string out;
  for (size_t i = 0; i < key.size();) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    // A multi-byte UTF-8 character counts as one character.
    size_t width = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // Tests the first byte only; the rest of a multi-byte character is skipped by width. "user.id"
    // becomes "USER_ID", and a two-byte letter becomes a single '_'.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      out += static_cast<char>(c);
    } else if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += '_';
    }
    i += width;
  }
  // Drops one underscore at most: "__x" gives "_X", and "_" gives an empty name, which Send leaves
  // out.
  if (!out.empty() && out[0] == '_') out.erase(0, 1);
  return out;
}

bool Available(const std::string& socket_path) {
  sockaddr_un addr;
  socklen_t len;
  if (!FillAddr(socket_path, &addr, &len)) return false;
  Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return false;
  // Only a probe: the socket closes on return, and a later Send can still fail.
  return ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

Error Send(const std::string& socket_path, int priority, const std::string& message,
           const std::map<std::string, std::string>& fields) {
  std::string payload;
  AppendField(payload, "PRIORITY", std::to_string(priority));
  AppendField(payload, "MESSAGE", message);
  for (const auto& [k, v] : fields) {
    if (k.empty()) continue;
    AppendField(payload, k, v);
  }
  sockaddr_un addr;
  socklen_t len;
  if (!FillAddr(socket_path, &addr, &len)) return Error("journal socket path too long");
  Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return Errno("socket");
  if (::sendto(sock.get(), payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) >=
      0) {
    return {};
  }
  // These two errors lead to the file route; others are reported at once.
  if (errno != EMSGSIZE && errno != ENOBUFS) return Errno("sendto");
  return SendAsFile(sock.get(), addr, len, payload);
}

Error JournalHook::Fire(const log::Entry& entry) {
  std::map<std::string, std::string> fields;
  // Different keys can map to one name, such as "a.b" and "a-b" to "A_B"; the one visited last
  // wins.
  for (const auto& [k, v] : entry.fields) fields[StringifyKey(k)] = v;
  return Send(socket_path_, Priority(entry.level), entry.message, fields);
}

void Setup(log::Logger& logger, const std::string& socket_path) {
  if (!Available(socket_path)) {
    logger.Log({log::Level::Warning, "Journal not available but user requests we log to it. Ignoring", {}});
    return;
  }
  // The hook goes in before the console is silenced, so entries logged by other threads meanwhile
  // have somewhere to go. The closing line then reaches the journal alone.
  logger.AddHook(std::make_shared<JournalHook>(socket_path));
  logger.SetOutput(nullptr);
  logger.Log({log::Level::Info, "Journal logging enabled", {}});
}

}  // namespace tarn::journal
