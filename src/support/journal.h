#pragma once

// Sink that hands log entries to the systemd journal in its native datagram protocol.

#include <map>
#include <string>

#include "support/error.h"
#include "support/log.h"

namespace tarn::journal {

inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// Journal priority of a log level (panic 0, fatal 2, error 3, warning 4, info 6, debug/trace 7).
int Priority(log::Level level);

// Field name as the journal accepts it: A-Z, 0-9 and '_', one leading '_' dropped.
std::string StringifyKey(const std::string& key);

// True when a datagram socket connects to the journal socket.
bool Available(const std::string& socket_path = kJournalSocket);

// Sends one entry: PRIORITY, MESSAGE and the given fields. Entries too large for a datagram
// travel as a sealed memory file passed over the socket.
Error Send(const std::string& socket_path, int priority, const std::string& message,
           const std::map<std::string, std::string>& fields);

class JournalHook : public log::Hook {
 public:
  explicit JournalHook(std::string socket_path = kJournalSocket) : socket_path_(std::move(socket_path)) {}
  Error Fire(const log::Entry& entry) override;

 private:
  std::string socket_path_;
};

// Journal mode for a logger: attach the hook and silence the console, or, when the journal
// is unavailable, warn and stay in console mode.
void Setup(log::Logger& logger, const std::string& socket_path = kJournalSocket);

}  // namespace tarn::journal
