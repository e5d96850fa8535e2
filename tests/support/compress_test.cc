/*
 * Checks that Compress writes gzip data which both Decompress and the gzip tool restore, that it
 * passes on a read error, and that Decompress refuses damaged or foreign input.
 */
#include "support/compress.h"

#include <gtest/gtest.h>

#include <random>

#include "common/test_util.h"

namespace tarn {
namespace {

using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteFile;

// Gives one byte and then fails, so the error comes after some input has already been taken.
class FailingReader : public Reader {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    if (calls_++ == 0) {
      buf[0] = 'x';
      return size_t{1};
    }
    return Error("connection reset");
  }

 private:
  int calls_ = 0;
};

std::string RandomBytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Compress, RoundTripsAsGzip) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"empty", ""},
      {"image", "P5\n4 4\n255\n" + std::string(16, '\xfe')},
      {"compressible, larger than one buffer", std::string(300000, '\x00') + "end"},
      {"incompressible", RandomBytes(200000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gz = Compress(c.data);
    ASSERT_TRUE(gz.ok()) << gz.error().message();
    // A gzip header of 10 bytes and a trailer of 8 make 18 the least possible size, even for empty
    // input.
    ASSERT_GE(gz->size(), 18u);
    EXPECT_EQ(gz->substr(0, 3), std::string("\x1f\x8b\x08")) << "gzip magic and deflate method";
    EXPECT_EQ(*Decompress(*gz), c.data);

    // The system's gzip tool reads it too.
    WriteFile(tmp / "data.gz", *gz);
    // The tool replaces data.gz with data; -f lets it overwrite the data file left by the previous
    // case.
    ASSERT_EQ(testutil::Run({"gzip", "-d", "-f", tmp / "data.gz"}, tmp / "gzip.log"), 0) << ReadAll(tmp / "gzip.log");
    EXPECT_EQ(ReadAll(tmp / "data"), c.data);
  }
}

TEST(Compress, ReadFailureIsReturned) {
  FailingReader reader;
  auto gz = Compress(reader);
  ASSERT_FALSE(gz.ok());
  EXPECT_EQ(gz.error().message(), "connection reset");
}

TEST(Decompress, RefusesBrokenStreams) {
  auto gz = *Compress(std::string("hello hello hello"));
  // Cuts into the 8-byte trailer, leaving 2 bytes of it.
  EXPECT_FALSE(Decompress(gz.substr(0, gz.size() - 6)).ok());
  EXPECT_FALSE(Decompress("not gzip at all").ok());
}

}  // namespace
}  // namespace tarn
