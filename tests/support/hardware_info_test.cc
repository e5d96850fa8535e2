#include "support/hardware_info.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "build_paths.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace tarn::hardware_info {
namespace {

const std::string kStandinDir = testutil::kHardwareStandinDir;
const std::string kStandin = kStandinDir + "/" + kLibraryName;

// The stand-in library's control functions, reached through the same handle the wrapper gets.
struct Standin {
  // On a failed load the function pointers stay null, so `handle` has to be checked before any of
  // them is called. The handle is not closed here, which keeps the library and its settings loaded
  // while wrapper objects come and go.
  Standin() {
    handle = dlopen(kStandin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    // dlsym gives back an untyped address, so nothing checks these signatures: they must be kept
    // in step with the library by hand.
    set = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(handle, "tarnwick_hw_standin_set"));
    reset = reinterpret_cast<void (*)()>(dlsym(handle, "tarnwick_hw_standin_reset"));
    live = reinterpret_cast<int (*)()>(dlsym(handle, "tarnwick_hw_standin_live_objects"));
    created = reinterpret_cast<int (*)()>(dlsym(handle, "tarnwick_hw_standin_created_objects"));
  }
  void* handle = nullptr;
  void (*set)(const char*, const char*) = nullptr;
  void (*reset)() = nullptr;
  // Tests compare the two counts with a reading taken at their own start instead of assuming that
  // they begin at zero.
  int (*live)() = nullptr;
  int (*created)() = nullptr;
};

class HardwareInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(standin_.handle, nullptr) << dlerror();
    standin_.reset();
  }
  // Settings live in the library, not in the fixture object, and would otherwise carry over into
  // the next test.
  void TearDown() override { standin_.reset(); }

  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  HardwareInfo Open() {
    auto hw = NewHardwareInfo(kStandin);
    EXPECT_TRUE(hw.ok()) << hw.error().message();
    return std::move(hw).value();
  }

  Standin standin_;
};

TEST_F(HardwareInfoTest, DecodesIdentifierTexts) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: the library answers NULL
    std::string want;  // the robot id text, or the error
    bool ok;
  };
  // A valid text is 32 hexadecimal digits, two for each of 16 bytes. So 30 digits are reported as
  // 15 bytes and 34 as 17, while 31 cannot be paired at all. The dashed form has an even length of
  // 36 and fails at its first dash.
  const Case cases[] = {
      {"lower case", "1b4e28ba2fa111d2883f0016d3cca427", "1b4e28ba-2fa1-11d2-883f-0016d3cca427", true},
      {"upper case gives the same id", "1B4E28BA2FA111D2883F0016D3CCA427", "1b4e28ba-2fa1-11d2-883f-0016d3cca427",
       true},
      {"null text", nullptr, "invalid UUID (got 0 bytes)", false},
      {"empty text", "", "invalid UUID (got 0 bytes)", false},
      {"30 characters", "1b4e28ba2fa111d2883f0016d3cca4", "invalid UUID (got 15 bytes)", false},
      {"34 characters", "1b4e28ba2fa111d2883f0016d3cca42700", "invalid UUID (got 17 bytes)", false},
      {"31 characters", "1b4e28ba2fa111d2883f0016d3cca42", "encoding/hex: odd length hex string", false},
      {"not hexadecimal", "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "encoding/hex: invalid byte: U+002D '-'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.set("uuid", c.text);
    HardwareInfo hw = Open();
    auto id = hw.GetUuid();
    ASSERT_EQ(id.ok(), c.ok);
    EXPECT_EQ(c.ok ? id->ToString() : id.error().message(), c.want);

    // ReadRobotId opens the library for itself and must give the same text or the same error as
    // the separate steps above.
    auto robot_id = ReadRobotId(kStandin);
    EXPECT_EQ(c.ok ? *robot_id : robot_id.error().message(), c.want);
  }
}

TEST_F(HardwareInfoTest, EachIdentifierReadsItsOwnFunction) {
  // Four different values, so that a getter wired to the wrong library function would return a
  // visibly wrong one. GetRobotUuid reads the setting called `robot_sn`.
  standin_.set("uuid", "11111111111111111111111111111111");
  standin_.set("hw_uuid", "22222222222222222222222222222222");
  standin_.set("robot_sn", "33333333333333333333333333333333");
  standin_.set("machine_id", "44444444444444444444444444444444");
  HardwareInfo hw = Open();
  EXPECT_EQ(hw.GetUuid()->ToString(), "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(hw.GetHwUuid()->ToString(), "22222222-2222-2222-2222-222222222222");
  EXPECT_EQ(hw.GetRobotUuid()->ToString(), "33333333-3333-3333-3333-333333333333");
  EXPECT_EQ(hw.GetMachineId()->ToString(), "44444444-4444-4444-4444-444444444444");
  // The text has both an odd length and a bad digit; the bad digit is the one reported. The change
  // also reaches the object that is already open.
  standin_.set("machine_id", "xyz");
  EXPECT_EQ(hw.GetMachineId().error().message(), "encoding/hex: invalid byte: U+0078 'x'");
}

TEST_F(HardwareInfoTest, TextsAndCodesPassThrough) {
  standin_.set("cpu_serial_number", "cpu-77");
  standin_.set("robot_version", "v2.3");
  standin_.set("robot_version_code", "203");
  standin_.set("board_type", "rk3588");
  standin_.set("board_type_code", "-4");
  standin_.set("robot_status", nullptr);
  standin_.set("robot_status_code", "9");
  // The part after `info.` is the key passed to GetHardwareInfo; a key that was not set reads as
  // empty text.
  standin_.set("info.lidar", "front");
  HardwareInfo hw = Open();
  EXPECT_EQ(hw.GetCpuSerialNumber(), "cpu-77");
  EXPECT_EQ(hw.GetVersionStr(), "v2.3");
  EXPECT_EQ(hw.GetVersionCode(), 203);
  EXPECT_EQ(hw.GetBoardTypeStr(), "rk3588");
  EXPECT_EQ(hw.GetBoardTypeCode(), -4);
  EXPECT_EQ(hw.GetRobotStatusStr(), "") << "a null text reads as empty";
  EXPECT_EQ(hw.GetRobotStatusCode(), 9);
  EXPECT_EQ(hw.GetHardwareInfo("lidar"), "front");
  EXPECT_EQ(hw.GetHardwareInfo("unknown"), "");
}

TEST_F(HardwareInfoTest, WritesPassArgumentsAndResults) {
  HardwareInfo hw = Open();
  EXPECT_TRUE(hw.WriteUuid("abcdefabcdefabcdefabcdefabcdefab"));
  EXPECT_TRUE(hw.WriteSerial("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(hw.WriteStatus(65535));
  // A later object reads what was written: nothing is cached on our side.
  HardwareInfo later = Open();
  // The 32 digits written without dashes come back in the dashed form, and what WriteSerial stored
  // is what GetRobotUuid reads.
  EXPECT_EQ(later.GetUuid()->ToString(), "abcdefab-cdef-abcd-efab-cdefabcdefab");
  EXPECT_EQ(later.GetRobotUuid()->ToString(), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(later.GetRobotStatusCode(), 65535);

  // The object opened earlier sees this at once, and each write must then hand the library's
  // failure on to its caller.
  standin_.set("write", "fail");
  EXPECT_FALSE(hw.WriteUuid("00"));
  EXPECT_FALSE(hw.WriteSerial("00"));
  EXPECT_FALSE(hw.WriteStatus(1));
}

TEST_F(HardwareInfoTest, ObjectDestroyedExactlyOnce) {
  const int live = standin_.live();
  const int created = standin_.created();
  {
    HardwareInfo a = Open();
    HardwareInfo b = std::move(a);
    HardwareInfo c = Open();
    // Three wrappers but two library objects: the first moves from `a` to `b` to `c`, and the one
    // `c` held is destroyed by the assignment. That leaves one alive inside the block and none
    // after it, so the emptied `a` and `b` must destroy nothing. The created count of two shows
    // that moving makes no new object.
    c = std::move(b);  // c's own object goes now
    EXPECT_EQ(standin_.live(), live + 1);
  }
  EXPECT_EQ(standin_.live(), live);
  EXPECT_EQ(standin_.created(), created + 2);
}

TEST_F(HardwareInfoTest, LibraryFailuresAreErrors) {
  standin_.set("create", "null");
  auto none = NewHardwareInfo(kStandin);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "hardware information library returned no object");
  // Creation works again from here, so the errors below can only come from loading.
  standin_.set("create", "ok");

  auto missing = NewHardwareInfo(kStandinDir + "/libkorvelin-hardware-absent.so.3");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("unable to load hardware information library: "), std::string::npos);
  EXPECT_NE(missing.error().message().find("libkorvelin-hardware-absent.so.3"), std::string::npos);

  // A real library without these functions.
  auto wrong = NewHardwareInfo("libz.so.1");
  // zlib loads without trouble, so the error must come from the search for the first needed
  // function and has to name it.
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("KorvelinHardwareInformation_create"), std::string::npos)
      << wrong.error().message();
}

TEST_F(HardwareInfoTest, ConcurrentReaders) {
  standin_.set("uuid", "1b4e28ba2fa111d2883f0016d3cca427");
  const int live = standin_.live();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Each of the 1600 reads goes through ReadRobotId by itself, so loading, creating and destroying
  // overlap between threads. The live count must be back at its starting value after the joins.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto id = ReadRobotId(kStandin);
        if (id.ok() && *id == "1b4e28ba-2fa1-11d2-883f-0016d3cca427") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8 * 200);
  EXPECT_EQ(standin_.live(), live);
}

// Runs this test binary again, filtered to `test`, with the extra environment; returns its
// exit status.
int RunChild(const std::string& test, const std::vector<std::string>& extra_env) {
  // The two variables that steer the child are left out of the inherited part, so it sees them
  // only if the caller passes them. Without this, a library path set for the parent could let the
  // `absent` child find a library.
  std::vector<std::string> env_store = extra_env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!kv.starts_with("LD_LIBRARY_PATH=") && !kv.starts_with("TARNWICK_HW_CHILD=")) env_store.push_back(kv);
  }
  std::vector<char*> envp;
  // The pointers refer into env_store, so they are taken only after it is complete: adding to it
  // could move the strings.
  for (auto& kv : env_store) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test;
  std::string brief = "--gtest_brief=1";
  char* argv[] = {self.data(), filter.data(), brief.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  // A child ended by a signal also gives -1, so a crash cannot pass for exit status 0.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The default name is looked up by the loader, through LD_LIBRARY_PATH, which it reads at
// process start; children of this binary run the checks with and without it.
TEST(HardwareInfoDefaultLibrary, FoundThroughLibraryPath) {
  // One test plays three parts: without the variable it is the parent that starts the children,
  // and with it a child that runs one check and returns before reaching RunChild.
  const char* child = std::getenv("TARNWICK_HW_CHILD");
  if (child && std::string(child) == "present") {
    auto id = ReadRobotId();
    ASSERT_TRUE(id.ok()) << id.error().message();
    // The parent passes the digits ending in `2A`; the identifier's text form is in lower case.
    EXPECT_EQ(*id, "00000000-0000-0000-0000-00000000002a");
    return;
  }
  if (child && std::string(child) == "absent") {
    auto hw = NewHardwareInfo();
    ASSERT_FALSE(hw.ok());
    EXPECT_EQ(hw.error().message(),
              "unable to load hardware information library: libkorvelin-hardware.so.3: cannot open shared object "
              "file: No such file or directory");
    return;
  }
  // Must remain the full name of this test. With a filter that matches nothing, gtest by default
  // runs no test and still exits with 0, which RunChild would report as success.
  const std::string self = "HardwareInfoDefaultLibrary.FoundThroughLibraryPath";
  EXPECT_EQ(RunChild(self, {"TARNWICK_HW_CHILD=absent"}), 0) << "the child's output is above";
  EXPECT_EQ(RunChild(self, {"TARNWICK_HW_CHILD=present", "LD_LIBRARY_PATH=" + kStandinDir,
                            "TARNWICK_FAKE_HW_UUID=0000000000000000000000000000002A"}),
            0)
      << "the child's output is above";
}

}  // namespace
}  // namespace tarn::hardware_info
