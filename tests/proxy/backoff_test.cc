/*
 * Checks two pieces of the proxy's server code: the waits a Backoff hands out call after call, and
 * the JSON text made from a map of service versions.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "proxy/servers.h"

namespace tarn::proxy {
namespace {

TEST(Backoff, DoublesFromOneSecondToThirtyWithJitterAndResets) {
  using std::chrono::milliseconds;
  const int64_t base[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  Backoff backoff;
  // The second round passes only if Reset takes the waits back to the first step: after one near
  // 30000 the next may be 1200 at most.
  for (int round = 0; round < 2; ++round) {
    for (int64_t b : base) {
      milliseconds wait = backoff.Next();
      // Jitter of a fifth either way, never outside one to thirty seconds.
      EXPECT_GE(wait.count(), std::max<int64_t>(b - b / 5, 1000)) << b;
      EXPECT_LE(wait.count(), std::min<int64_t>(b + b / 5, 30000)) << b;
    }
    backoff.Reset();
  }
}

TEST(ServiceVersions, EncodedWithoutWhiteSpaceAndSorted) {
  std::map<std::string, std::string> versions;
  RegisterRobotProxyService(versions);
  EXPECT_EQ(EncodeServiceVersions(versions), R"({"tarnwick.RobotProxy":"20260512100000"})");
  versions["a.First"] = "1";
  EXPECT_EQ(EncodeServiceVersions(versions), R"({"a.First":"1","tarnwick.RobotProxy":"20260512100000"})");
}

}  // namespace
}  // namespace tarn::proxy
