// The point-cloud text in a process whose heap is set up as the proxy's: huge-page advice for
// the text never lands on the main heap, where it would outlast the text.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ros/map_encoding.h"
#include "sensor_msgs/msg/PointCloud2.h"
#include "support/memory.h"

namespace tarn::ros {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// The sanitizers bring allocators of their own: no block of theirs comes from the main heap.
bool GlibcHeap() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return false;
#endif
#endif
  return true;
}

// The kernel's huge-page policy ("always", "madvise" or "never"); none without huge pages.
std::optional<std::string> HugePagePolicy() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const size_t open = line.find('['), close = line.find(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

// One range of /proc/self/smaps: advised for huge pages (VmFlags "hg"), and eligible for them.
struct Range {
  uintptr_t begin = 0, end = 0;
  std::string name;
  bool advised = false;
  bool eligible = false;
};

std::vector<Range> Ranges() {
  std::ifstream in("/proc/self/smaps");
  std::vector<Range> out;
  for (std::string line; std::getline(in, line);) {
    // A range's first line: "BEGIN-END PERMS OFFSET DEV INODE [NAME]"; its fields' names end in ':'.
    std::istringstream words(line);
    std::string span, perms, offset, dev, inode, name;
    words >> span >> perms >> offset >> dev >> inode;
    unsigned long long begin = 0, end = 0;
    if (!span.ends_with(':') && std::sscanf(span.c_str(), "%llx-%llx", &begin, &end) == 2) {
      std::getline(words >> std::ws, name);
      out.push_back({begin, end, name});
      continue;
    }
    if (out.empty()) continue;
    if (line.starts_with("THPeligible:")) out.back().eligible = line.find('1') != std::string::npos;
    if (line.starts_with("VmFlags:")) out.back().advised = (line + " ").find(" hg ") != std::string::npos;
  }
  return out;
}

const Range* RangeOf(const std::vector<Range>& ranges, const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  for (const Range& r : ranges) {
    if (r.begin <= a && a < r.end) return &r;
  }
  return nullptr;
}

// x, y, z, intensity as FLOAT32: about 4.7 text bytes a data byte.
sensor_msgs::PointCloud2 Cloud(uint32_t points) {
  sensor_msgs::PointCloud2 cloud;
  const char* names[] = {"x", "y", "z", "intensity"};
  for (uint32_t i = 0; i < 4; ++i) {
    sensor_msgs::PointField f;
    f.Name = names[i];
    f.Offset = 4 * i;
    f.Datatype = sensor_msgs::PointField::FLOAT32;
    f.Count = 1;
    cloud.Fields.push_back(f);
  }
  cloud.Height = 1;
  cloud.Width = points;
  cloud.PointStep = 16;
  cloud.RowStep = 16 * points;
  cloud.Data.resize(size_t{16} * points);
  for (size_t i = 0; i < cloud.Data.size(); ++i) cloud.Data[i] = static_cast<uint8_t>(i * 7 % 61);
  return cloud;
}

// Leaves a free block of `bytes` inside the heap, not at its end: blocks below the mapping
// threshold, one after another, and a small one after them that stays.
void FreeBlockInTheHeap(size_t bytes) {
  std::vector<void*> blocks;
  for (size_t got = 0; got < bytes; got += 16 * kMiB) blocks.push_back(std::malloc(16 * kMiB));
  static void* const guard = std::malloc(64);
  (void)guard;
  for (void* p : blocks) std::free(p);
}

// A child's status: 0 when nothing failed in it; its failures print there.
template <class Body>
int InChild(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    ::_exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A cloud whose text passes the mapping threshold (32 MiB), encoded where a free block of the
// heap can hold the text, and where none can. Either way no range of the heap is advised for
// huge pages afterwards (nor, where only advice makes them so, eligible); a text of its own
// mapping still is.
TEST(PointCloudText, HugePagesOnlyForATextOfItsOwnMapping) {
  if (!GlibcHeap()) GTEST_SKIP() << "not glibc's allocator: no block comes from the main heap";
  const auto policy = HugePagePolicy();
  if (!policy) GTEST_SKIP() << "no transparent huge pages in this kernel: there is no advice to take";
  struct Case {
    const char* name;
    bool free_block;  // the heap holds a free block the text fits in
  };
  const Case cases[] = {{"free block in the heap", true}, {"no free block big enough", false}};
  // Each in a fresh child of this process, all before any check here: a child takes this
  // process's failures with it.
  std::vector<int> statuses;
  for (const Case& c : cases) {
    statuses.push_back(InChild([&] {
      SCOPED_TRACE(c.name);
      const auto cloud = Cloud(700'000);
      if (c.free_block) FreeBlockInTheHeap(96 * kMiB);
      {
        auto pcd = EncodeMapPCD(cloud);
        ASSERT_TRUE(pcd.ok()) << pcd.error().message();
        const std::string& text = pcd->map();
        ASSERT_GE(text.capacity(), 40 * kMiB);
        const auto ranges = Ranges();
        const Range* holds = RangeOf(ranges, text.data());
        ASSERT_NE(holds, nullptr);
        ASSERT_EQ(holds->name == "[heap]", c.free_block) << "the text lies in " << holds->name;
        if (!c.free_block) {
          // Advice is taken in whole huge pages: from the first boundary inside the text on.
          const uintptr_t huge = 2 * kMiB;
          const auto* first =
              reinterpret_cast<const char*>((reinterpret_cast<uintptr_t>(text.data()) + huge - 1) & ~(huge - 1));
          const Range* advised = RangeOf(ranges, first);
          ASSERT_NE(advised, nullptr);
          EXPECT_TRUE(advised->advised) << "a text of its own mapping went without huge pages";
        }
      }
      for (const Range& r : Ranges()) {
        if (r.name != "[heap]") continue;
        std::ostringstream where;
        where << std::hex << r.begin << "-" << r.end;
        EXPECT_FALSE(r.advised) << "heap range " << where.str() << " is advised for huge pages";
        // Under "always" every range is eligible, under "never" none: only advice tells.
        if (*policy == "madvise") {
          EXPECT_FALSE(r.eligible) << "heap range " << where.str() << " takes huge pages";
        }
      }
    }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(statuses[i], 0) << cases[i].name << ": the child's failures are above";
  }
}

}  // namespace
}  // namespace tarn::ros

int main(int argc, char** argv) {
  // As the proxy does: before any thread.
  tarn::memory::SetUpHeap();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
