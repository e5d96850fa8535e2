#pragma once

// The intent record of an install into a map directory: its text in every format the store has
// written, and how the store tells a file at its hidden names for its own.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace tarn::mapstore::internal {

// What an install is about to do, as its intent record says it.
struct Intent {
  // From format 4 on, every kept copy is whole or absent: one cut short is an earlier binary's.
  int format = 4;
  std::string version, token;
  std::vector<std::string> renamed;  // new files, in the order they are put in place
  std::vector<ino_t> inodes;         // theirs while staged, from format 2 on
  // From format 3 on, each new file's size and MD5, which alone tell it at a put-back: a file
  // system may give it another number at each mount (vfat, exFAT), or its freed one to another file.
  std::vector<off_t> sizes;
  std::vector<std::string> sums;
  std::vector<std::string> drop;  // own names that leave with the previous version
};

// What stands at the intent's or the mark's name.
enum class Own { kAbsent, kWhole, kCutShort, kForeign };

inline bool AllOf(std::string_view s, const char* chars) {
  return s.find_first_not_of(chars) == std::string_view::npos;
}

std::string IntentText(const Intent& in);

Result<Own> ReadRegular(int dir_fd, const char* name, const std::string& path, size_t cap, std::string* text);

Result<Own> ReadIntent(const std::string& path, Intent* in, std::string* text);

// Whether `text`, which is no whole intent, begins as one of a known format does: its head and a
// line end, or the start of a head. Its lines are damaged, cut short or written over by another
// format's; anything else has a head this binary does not know.
bool KnownHead(std::string_view text);

}  // namespace tarn::mapstore::internal
