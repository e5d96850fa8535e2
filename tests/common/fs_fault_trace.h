#pragma once

// The fault preload's trace (fs_fault_preload.c) read back, and the preload's settings that end a
// process right before one of the calls a trace shows.

#include <fnmatch.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace tarn::testutil {

// One line of the trace: "<op> <path>[ <second path>]".
struct FsCall {
  std::string op, a, b;
};

inline std::vector<FsCall> ReadTrace(const std::string& file) {
  std::vector<FsCall> calls;
  std::istringstream in(ReadAll(file));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    FsCall call;
    words >> call.op >> call.a >> call.b;
    calls.push_back(call);
  }
  return calls;
}

// The fault that picks `calls[i]` in another run of the same steps: its op, its path (a temporary
// name's number, which differs in each process, left open) and which call of that path it is.
struct CallFault {
  std::string op, path;
  int at = 0;
};

inline CallFault FaultAt(const std::vector<FsCall>& calls, size_t i) {
  CallFault f{calls[i].op, std::regex_replace(calls[i].a, std::regex("\\.tmp[0-9]+-[0-9]+$"), ".tmp*")};
  for (size_t j = 0; j <= i; ++j) {
    const FsCall& c = calls[j];
    const bool match = ::fnmatch(f.path.c_str(), c.a.c_str(), 0) == 0 ||
                       (!c.b.empty() && ::fnmatch(f.path.c_str(), c.b.c_str(), 0) == 0);
    if (c.op == f.op && match) ++f.at;
  }
  return f;
}

// The preload's settings that end the process before `calls[i]`.
inline std::map<std::string, std::string> EndBefore(const std::vector<FsCall>& calls, size_t i) {
  const CallFault f = FaultAt(calls, i);
  return {{"TARNWICK_FAULT_OP", f.op},
          {"TARNWICK_FAULT_PATH", f.path},
          {"TARNWICK_FAULT_AT", std::to_string(f.at)},
          {"TARNWICK_FAULT", "exit"}};
}

}  // namespace tarn::testutil
