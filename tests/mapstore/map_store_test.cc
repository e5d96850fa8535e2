#include "mapstore/map_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "cloud/operate_edit_layout.pb.h"
#include "cloud/operate_zone.pb.h"
#include "common/test_util.h"
#include "mapstore/internal/store_dirs.h"
#include "mapstore/map_store_fixture.h"
#include "paint/pnm.h"
#include "s3rver.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/uuid.h"

namespace tarn::mapstore {
namespace {

using namespace store_test;

TEST(UpdateMapYamlTest, PatchesTheImageLine) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"three lines", "image: x.pgm\nresolution: 0.05\norigin: [0, 0, 0]",
       "image: map.pgm\nresolution: 0.05\norigin: [0, 0, 0]\n"},
      {"CRLF becomes LF", "image: x.pgm\r\nnegate: 0\r\n", "image: map.pgm\nnegate: 0\n"},
      {"empty file", "", "\n"},
      {"indented image line kept", "  image: x.pgm\nimage:y\n", "  image: x.pgm\nimage: map.pgm\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir / "map.yaml", c.in);
    ASSERT_TRUE(UpdateMapYaml(dir.path()).ok()) << c.name;
    EXPECT_EQ(ReadAll(dir / "map.yaml"), c.out) << c.name;
  }
  const std::string long_line = "image: x\n" + std::string(65536, 'a') + "\n";
  WriteFile(dir / "map.yaml", long_line);
  EXPECT_FALSE(UpdateMapYaml(dir.path()).ok());
  EXPECT_EQ(ReadAll(dir / "map.yaml"), long_line);
  EXPECT_FALSE(UpdateMapYaml(dir / "absent").ok());
}

// A link, a fifo or a folder at the name a staging write takes (the patched map.yaml's temporary,
// a copy's destination) is neither written through nor into: the write fails naming the path, and
// what stands there stays. A reader holds the fifo, so that a write into it would not wait.
TEST(StagingWrites, GoNeitherThroughALinkNorIntoAFifo) {
  const struct {
    const char* name;
    std::function<void(const std::string& at, const std::string& outside)> make;
    const char* error;
  } kinds[] = {
      {"link", [](const std::string& at, const std::string& outside) { fs::create_symlink(outside, at); },
       " is a link: not followed"},
      {"fifo", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       " is not a regular file: not written"},
      {"folder", [](const std::string& at, const std::string&) { fs::create_directory(at); },
       " is not a regular file: not written"},
  };
  const struct {
    const char* name;
    const char* at;  // the name written
    std::function<Error(const std::string& dir)> write;
  } writes[] = {
      {"patched map.yaml", "map.yaml.tmp", [](const std::string& dir) { return UpdateMapYaml(dir); }},
      {"copy", "usemap.pgm",
       [](const std::string& dir) { return internal::CopyFile(dir + "/source", dir + "/usemap.pgm"); }},
  };
  for (const auto& w : writes) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(w.name) + " at a " + k.name);
      TempDir dir;
      WriteFile(dir / "outside", "the user's file");
      WriteFile(dir / "map.yaml", "image: x.pgm\n");
      WriteFile(dir / "source", "the copy's bytes");
      const std::string at = dir / w.at;
      k.make(at, dir / "outside");
      Fd reader(std::string(k.name) == "fifo" ? ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
      EXPECT_EQ(w.write(dir.path()).message(), at + k.error);
      EXPECT_EQ(fs::symlink_status(at).type(), std::string(k.name) == "link"   ? fs::file_type::symlink
                                               : std::string(k.name) == "fifo" ? fs::file_type::fifo
                                                                               : fs::file_type::directory);
      EXPECT_EQ(ReadAll(dir / "outside"), "the user's file");
      EXPECT_EQ(ReadAll(dir / "map.yaml"), "image: x.pgm\n");
      char byte;
      if (reader.get() >= 0) {
        EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "written into the fifo";
      }
    }
  }
}

TEST_F(MapStoreTest, FreshInstallThroughStaging) {
  ASSERT_TRUE(store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone()).ok());
  EXPECT_EQ(ReadAll(Zone() + "/usemap.pgm"), usemap_);
  EXPECT_EQ(ReadAll(Zone() + "/map.pbstream"), pbstream_);
  // The image is made from the new map (no layouts stored: unpainted), with its layout file.
  EXPECT_EQ(ReadAll(Zone() + "/map.pgm"), usemap_);
  EXPECT_EQ(ReadAll(Zone() + "/editlayout.yaml"), "editlayout: []\n");
  EXPECT_EQ(ReadAll(Zone() + "/thumbnail.pgm"), "thumb");
  EXPECT_EQ(ReadAll(Zone() + "/map.yaml"), "image: map.pgm\nresolution: 0.05\n");
  // Nothing else is left behind: no temporaries, no marker, no staging directory.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Map(""))) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kZone, "downloading"}));
  EXPECT_TRUE(fs::is_empty(Map("downloading")));
  EXPECT_EQ(std::distance(fs::directory_iterator(Zone()), fs::directory_iterator()), 6);
  // An installed directory is taken as complete: no request is made.
  for (const std::string& k : {keys_.inuse, keys_.original, keys_.thumbnail, keys_.pbstream, keys_.yaml}) {
    ASSERT_TRUE(s3_->Delete(k).ok());
  }
  EXPECT_TRUE(store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone()).ok());
}

TEST_F(MapStoreTest, MissingObjectIsTriedThreeTimesAndLeavesNothing) {
  ASSERT_TRUE(s3_->Delete(keys_.thumbnail).ok());
  testutil::LogCapture logs;
  Error err = store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, "");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("NoSuchKey"), std::string::npos) << err.message();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(logs.text().find(Sprintf("Download thumbnail.pgm err:%s ,source_path is ", err.message())),
              std::string::npos);
    EXPECT_NE(logs.text().find(Sprintf("download times: %d", i)), std::string::npos) << i;
  }
  EXPECT_FALSE(fs::exists(Zone()));
  EXPECT_TRUE(fs::is_empty(Map("downloading")));
  EXPECT_EQ(std::distance(fs::directory_iterator(Map("")), fs::directory_iterator()), 1);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A sum is the lower-case hexadecimal text, compared exactly. A download that does not match
// fails, logged once, leaves no directory and forgets the stored sums.
TEST_F(MapStoreTest, SumsCompareExactly) {
  auto upper = [](std::string sum) {
    for (char& c : sum) c = static_cast<char>(std::toupper(c));
    return sum;
  };
  const std::string usemap_error = "usemap.pgm is different from source file, maybe download error";
  const std::string pbstream_error = "map.pbstream is different from source file, maybe download error";
  struct Case {
    const char* name;
    MapSums sums;
    std::string error;  // empty: installs
  };
  const Case cases[] = {
      {"lower-case sums", sums_, ""},
      {"no sums", {}, ""},
      {"upper-case usemap sum", {upper(sums_.usemap_pgm), sums_.map_pbstream}, usemap_error},
      {"upper-case pbstream sum", {sums_.usemap_pgm, upper(sums_.map_pbstream)}, pbstream_error},
      {"wrong usemap sum", {std::string(32, '0'), sums_.map_pbstream}, usemap_error},
  };
  const std::string stored = Map(std::string("zone_verification/") + kInfo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Zone());
    fs::create_directories(Map("zone_verification"));
    WriteFile(stored, "record");
    testutil::LogCapture logs;
    Error err = store_->InstallZoneFiles(kZone, kInfo, keys_, c.sums, Zone());
    if (c.error.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(ReadAll(Zone() + "/usemap.pgm"), usemap_);
      EXPECT_TRUE(fs::exists(stored));
      continue;
    }
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(Count(logs.text(), c.error), 1u) << logs.text();
    EXPECT_EQ(Count(logs.text(), "download map files error"), 0u) << logs.text();
    EXPECT_FALSE(fs::exists(Zone()));
    EXPECT_FALSE(fs::exists(stored));
  }
}

// The zone's own map files, when they do not verify (an older version of the map), are fetched
// anew and replaced by the download once that verified; until then the zone keeps them. Its other
// files stay as they are; the image and layout file are made from the new map, never kept from
// the old one.
TEST_F(MapStoreTest, StaleZoneFilesAreReplacedByAVerifiedDownload) {
  const std::map<std::string, std::string> old_files = {
      {"usemap.pgm", "old usemap"}, {"map.pbstream", "old pbstream"},   {"map.yaml", "image: map.pgm\n"},
      {"map.pgm", "old painted"},   {"editlayout.yaml", "old layouts"}, {"notes.txt", "the zone's own"}};
  MapKeys missing = keys_;
  missing.original = "absent/orig.pgm";
  struct Case {
    const char* name;
    MapKeys keys;
    MapSums sums;
    std::string error;  // a part of it; empty: installs the new files
  };
  const Case cases[] = {
      {"verified download", keys_, sums_, ""},
      {"download fails", missing, sums_, "NoSuchKey"},
      {"the download does not verify either",
       keys_,
       {std::string(32, '0'), sums_.map_pbstream},
       "usemap.pgm is different from source file, maybe download error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Map(""));
    fs::create_directories(Zone());
    for (const auto& [name, content] : old_files) WriteFile(Zone() + "/" + name, content);
    Error err = store_->InstallZoneFiles(kZone, kInfo, c.keys, c.sums, Zone());
    if (c.error.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(ReadAll(Zone() + "/usemap.pgm"), usemap_);
      EXPECT_EQ(ReadAll(Zone() + "/map.pbstream"), pbstream_);
      EXPECT_EQ(ReadAll(Zone() + "/map.pgm"), usemap_);
      EXPECT_EQ(ReadAll(Zone() + "/editlayout.yaml"), "editlayout: []\n");
      EXPECT_EQ(ReadAll(Zone() + "/thumbnail.pgm"), "thumb");
      EXPECT_EQ(ReadAll(Zone() + "/notes.txt"), "the zone's own");
      EXPECT_EQ(Snapshot(Zone()).size(), 7u);
    } else {
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
      EXPECT_EQ(Snapshot(Zone()), old_files);
    }
    // Neither the staging directory nor the old files are left behind.
    for (const auto& e : fs::directory_iterator(Map(""))) {
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
    EXPECT_TRUE(fs::is_empty(Map("downloading")));
  }
}

// Each entry point that puts new map files into a zone's directory makes the image and layout
// file from them (with the zone's stored edit layouts, here none), and keeps the zone's other
// files; none leaves the older version's beside the new map. A single-file save goes in with the
// rest of the directory, and needs it in place.
TEST_F(MapStoreTest, EveryEntryPointInstallsOneVersion) {
  const std::map<std::string, std::string> old_files = {
      {"usemap.pgm", "old usemap"}, {"map.pbstream", "old pbstream"},   {"map.yaml", "image: map.pgm\n"},
      {"map.pgm", "old painted"},   {"editlayout.yaml", "old layouts"}, {"notes.txt", "the zone's own"}};
  const std::map<std::string, std::function<Error()>> entry_points = {
      {"download", [&] { return store_->DownloadMapFiles(keys_, Zone(), kZone, kInfo, sums_, true); }},
      {"copy", [&] { return store_->CopyFilesFromSourceTransactionality(Map("shared"), Zone(), sums_); }},
      {"install", [&] { return store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone()); }},
  };
  for (const auto& [name, install] : entry_points) {
    SCOPED_TRACE(name);
    fs::remove_all(Map(""));
    fs::create_directories(Zone());
    for (const auto& [file, content] : old_files) WriteFile(Zone() + "/" + file, content);
    fs::create_directories(Map("shared"));
    WriteFile(Map("shared/usemap.pgm"), usemap_);
    WriteFile(Map("shared/map.pbstream"), pbstream_);
    WriteFile(Map("shared/map.yaml"), "image: map.pgm\n");
    ASSERT_TRUE(install().ok());
    auto files = Snapshot(Zone());
    EXPECT_EQ(files["usemap.pgm"], usemap_);
    EXPECT_EQ(files["map.pgm"], usemap_);
    EXPECT_EQ(files["editlayout.yaml"], "editlayout: []\n");
    EXPECT_EQ(files["notes.txt"], "the zone's own");
  }
  std::vector<paint::Layout> none;
  ASSERT_TRUE(store_->SaveEditLatoutYaml(kZone, none).ok());
  EXPECT_EQ(ReadAll(Zone() + "/notes.txt"), "the zone's own");
  EXPECT_EQ(ReadAll(Zone() + "/map.pgm"), usemap_);
  fs::remove_all(Zone());
  EXPECT_FALSE(store_->SaveEditLatoutYaml(kZone, none).ok());
  EXPECT_FALSE(fs::exists(Zone()));
  for (const auto& e : fs::directory_iterator(Map(""))) {
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
}

// A source we did not make is never removed, even when its sums are wrong; nor replaced, nor
// changed in any way: the zone installs from its own directory when that verifies, else
// downloads into it, and only the map files of its own directory are replaced.
TEST_F(MapStoreTest, SourceOfAnotherIsNeverChanged) {
  const std::map<std::string, std::string> shared = {
      {"usemap.pgm", "another map"},      {"map.pbstream", "another stream"},       {"map.yaml", "image: map.pgm\n"},
      {"map.pgm", "another painted map"}, {"editlayout.yaml", "another's layouts"}, {"notes.txt", "another's file"}};
  MapKeys missing = keys_;
  missing.original = "absent/orig.pgm";
  struct Case {
    const char* name;
    const char* own;  // the zone's own directory before: "", "verified" or "stale"
    MapKeys keys;
    std::string error;  // a part of it; empty: installs
  };
  const Case cases[] = {
      {"no directory of its own: downloaded into it", "", keys_, ""},
      {"its own directory verifies: nothing downloaded", "verified", missing, ""},
      {"its own directory is stale: replaced by the download", "stale", keys_, ""},
      {"the download fails", "stale", missing, "NoSuchKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Map(""));
    fs::create_directories(Map("downloading"));
    fs::create_directories(Map("shared"));
    if (*c.own) fs::create_directories(Zone());
    for (const auto& [name, content] : shared) WriteFile(Map("shared/" + name), content);
    if (std::string(c.own) == "verified") {
      WriteFile(Zone() + "/usemap.pgm", usemap_);
      WriteFile(Zone() + "/map.pbstream", pbstream_);
      WriteFile(Zone() + "/map.yaml", "image: map.pgm\n");
    } else if (std::string(c.own) == "stale") {
      WriteFile(Zone() + "/usemap.pgm", "stale");
      WriteFile(Zone() + "/map.pbstream", "stale");
    }
    testutil::LogCapture logs;
    Error err = store_->InstallZoneFiles(kZone, kInfo, c.keys, sums_, Map("shared"));
    EXPECT_EQ(Snapshot(Map("shared")), shared);
    EXPECT_NE(logs.text().find(fs::weakly_canonical(Map("shared")).string()), std::string::npos) << logs.text();
    if (c.error.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(ReadAll(Zone() + "/usemap.pgm"), usemap_);
      EXPECT_EQ(ReadAll(Zone() + "/map.pbstream"), pbstream_);
    } else {
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
      EXPECT_EQ(ReadAll(Zone() + "/usemap.pgm"), "stale");
    }
    for (const auto& e : fs::directory_iterator(Map(""))) {
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
  }
}

// A download under way answers at once another install that names its directory.
TEST_F(MapStoreTest, DownloadUnderWayAnswersAtOnce) {
  // An object store that takes connections and never answers, until the test lets go.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  WriteFile(
      dir_ / "settings.json",
      Sprintf(R"({"AccessKey":"S3RVER","SecretKey":"S3RVER","Endpoint":"http://127.0.0.1:%d"})", ntohs(addr.sin_port)));
  Error first;
  std::thread download([&] { first = store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone()); });
  // The first request has arrived: the download is under way.
  pollfd ready{listener, POLLIN, 0};
  const bool arrived = ::poll(&ready, 1, 60000) == 1;
  const int conn = arrived ? ::accept(listener, nullptr, nullptr) : -1;
  if (arrived) {
    testutil::LogCapture logs;
    Error second = store_->InstallZoneFiles("other-zone", "other-info", keys_, sums_, Zone());
    EXPECT_EQ(second.message(), "downloading map files, please wait seconds");
    EXPECT_NE(logs.text().find("downloading files, zone id is other-zone"), std::string::npos) << logs.text();
  }
  ::close(conn);
  ::close(listener);
  download.join();
  ASSERT_TRUE(arrived);
  EXPECT_FALSE(first.ok());
  EXPECT_FALSE(fs::exists(Zone()));
}

TEST_F(MapStoreTest, CloudPathsStayInsideTheStore) {
  fs::create_directories(dir_ / "outside");
  fs::create_symlink(dir_ / "outside", Map("link"));
  const std::string zone = fs::weakly_canonical(Zone()).string();
  struct Case {
    std::string source, want;
  };
  const Case cases[] = {
      {"/", zone},
      {"", zone},
      {"../x", zone},
      {dir_ / "outside", zone},
      {Map("link/m"), zone},
      {Map("zone/abc"), zone},
      {Map("downloading"), zone},
      {Map("") + "/other//", fs::weakly_canonical(Map("other")).string()},
      {Map("a/../b"), fs::weakly_canonical(Map("b")).string()},
  };
  for (const Case& c : cases) {
    auto dir = store_->ResolveSourceDir(c.source, kZone);
    ASSERT_TRUE(dir.ok()) << c.source << ": " << dir.error().message();
    EXPECT_EQ(*dir, c.want) << c.source;
  }
}

// A source with a hidden name anywhere, or inside another zone's directory, is refused; the
// zone's own directory and what lies inside it, and another zone's directory itself, are not.
TEST_F(MapStoreTest, SourcesInsideAnotherZoneOrHiddenAreRefused) {
  constexpr char kOther[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  fs::create_directories(Map("named-zone"));
  fs::create_directories(Map("zone"));
  WriteFile(Map("zone/named-zone"), "record");
  fs::create_directories(Map(kOther));
  fs::create_symlink(Map(kOther), Map("alias"));
  struct Case {
    std::string source;
    std::string error;  // empty: allowed
  };
  const Case cases[] = {
      {Map(std::string(kOther) + "/sub"), "lies inside the directory of another zone"},
      {Map(std::string("{") + kOther + "}/sub"), "lies inside the directory of another zone"},
      {Map("named-zone/v1"), "lies inside the directory of another zone"},
      {Map("alias/v1"), "lies inside the directory of another zone"},
      {Map("shared/.v1"), "has a hidden component"},
      {Map(".shared/v1"), "has a hidden component"},
      {Map(std::string(".") + kZone + ".old"), "has a hidden component"},
      {"/opt/.hidden/map", "has a hidden component"},
      {Map(kOther), ""},
      {Map(std::string(kZone) + "/sub"), ""},
      {Map("shared/v1"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    testutil::LogCapture logs;
    auto dir = store_->ResolveSourceDir(c.source, kZone);
    if (c.error.empty()) {
      EXPECT_TRUE(dir.ok()) << dir.error().message();
      continue;
    }
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), "source zone file path " + c.source + " " + c.error + ": refused");
    EXPECT_NE(logs.text().find(dir.error().message()), std::string::npos) << logs.text();
    // The switch fails with it, and nothing is made.
    const std::set<std::string> before = {"alias", "named-zone", "zone", kOther};
    EXPECT_EQ(store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, c.source).message(), dir.error().message());
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Map(""))) names.insert(e.path().filename());
    EXPECT_EQ(names, before);
    EXPECT_TRUE(fs::is_empty(Map(kOther)));
  }
}

TEST_F(MapStoreTest, ExistingSourceIsCopiedAndChecked) {
  fs::create_directories(Map("shared"));
  WriteFile(Map("shared/usemap.pgm"), usemap_);
  WriteFile(Map("shared/map.pbstream"), pbstream_);
  WriteFile(Map("shared/map.yaml"), "image: map.pgm\n");
  WriteFile(Map("shared/usemapbak.pgm"), "left by a crash");
  ASSERT_TRUE(store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Map("shared")).ok());
  EXPECT_EQ(ReadAll(Zone() + "/map.pbstream"), pbstream_);
  EXPECT_EQ(ReadAll(Zone() + "/map.yaml"), "image: map.pgm\n");
  EXPECT_FALSE(fs::exists(Zone() + "/usemapbak.pgm"));

  // The zone's own directory under another spelling is not copied onto itself.
  fs::create_symlink(Zone(), Map("alias"));
  ASSERT_TRUE(store_->CopyFilesFromSourceTransactionality(Map("alias"), Zone(), sums_).ok());
  ASSERT_TRUE(store_->CopyFilesFromSourceTransactionality(Zone() + "//", Zone(), sums_).ok());
  EXPECT_EQ(ReadAll(Zone() + "/map.pbstream"), pbstream_);
}

// A source directory of the cloud's that does not exist yet, nested or not, is where the files
// download; the zone gets its copy. Start-up also clears what ended installs left beside it.
TEST_F(MapStoreTest, MissingSourceElsewhereIsDownloadedThenCopied) {
  for (const std::string& source : {Map("shared"), Map("versions/v1")}) {
    SCOPED_TRACE(source);
    fs::remove_all(Map(""));
    ASSERT_TRUE(store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, source).ok());
    for (const std::string& dir : {source, Zone()}) {
      EXPECT_EQ(ReadAll(dir + "/usemap.pgm"), usemap_) << dir;
      EXPECT_EQ(ReadAll(dir + "/map.pbstream"), pbstream_) << dir;
    }
    EXPECT_EQ(ReadAll(source + "/thumbnail.pgm"), "thumb");
  }
  fs::create_directories(Map("versions/.v2.staging"));
  WriteFile(Map("versions/.v2.staging/usemapbak.pgm"), "part");
  fs::create_directories(Map("versions/.v1.old"));
  SeedVerification(kInfo, Map("versions/v1"), sums_);
  SeedVerification("1b4e28ba-2fa1-11d2-883f-0016d3cca428", Map("versions/v2"), sums_);
  store_->Recover();
  EXPECT_FALSE(fs::exists(Map("versions/.v2.staging")));
  EXPECT_FALSE(fs::exists(Map("versions/.v1.old")));
  EXPECT_EQ(ReadAll(Map("versions/v1/map.pbstream")), pbstream_);
}

// A copy reaches the destination whole or not at all: a failed one leaves an absent directory
// absent and an existing one as it was; a good one keeps the destination's other files.
TEST_F(MapStoreTest, CopyReplacesTheThreeFilesTogether) {
  fs::create_directories(Map("src"));
  WriteFile(Map("src/map.pbstream"), pbstream_);
  WriteFile(Map("src/map.yaml"), "y\n");
  EXPECT_FALSE(store_->CopyFilesFromSourceTransactionality(Map("src"), Map("made"), {}).ok());
  EXPECT_FALSE(fs::exists(Map("made")));
  fs::create_directories(Map("kept"));
  WriteFile(Map("kept/map.pbstream"), "old");
  WriteFile(Map("kept/map.pgm"), "painted");
  EXPECT_FALSE(store_->CopyFilesFromSourceTransactionality(Map("src"), Map("kept"), {}).ok());
  EXPECT_EQ(Snapshot(Map("kept")),
            (std::map<std::string, std::string>{{"map.pbstream", "old"}, {"map.pgm", "painted"}}));
  // A copy that does not verify changes nothing either.
  WriteFile(Map("src/usemap.pgm"), "not the map");
  EXPECT_FALSE(store_->CopyFilesFromSourceTransactionality(Map("src"), Map("kept"), sums_).ok());
  EXPECT_EQ(ReadAll(Map("kept/map.pbstream")), "old");

  WriteFile(Map("src/usemap.pgm"), usemap_);
  // The image painted from the old map does not stay beside the new one.
  ASSERT_TRUE(store_->CopyFilesFromSourceTransactionality(Map("src"), Map("kept"), sums_).ok());
  EXPECT_EQ(Snapshot(Map("kept")), (std::map<std::string, std::string>{
                                       {"map.pbstream", pbstream_}, {"usemap.pgm", usemap_}, {"map.yaml", "y\n"}}));
  for (const auto& e : fs::directory_iterator(Map(""))) {
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
}

// What an install of the earlier design, which swapped whole directories, left beside a zone's
// directory when it ended at any step: the directory being built or the old one at
// ".<zone>.staging", the old one renamed aside to ".<zone>.old". A missing zone directory gets its
// old files back from aside, at start-up and before an install. The start removes the rest where
// only map files are in it; an install neither uses nor refuses on those names (here with the
// object store unreachable), and leaves them as they are.
TEST_F(MapStoreTest, LegacyLeftoversLeaveEachZoneWhole) {
  const std::map<std::string, std::string> old_files = {
      {"usemap.pgm", "old usemap"}, {"map.pbstream", "old pbstream"}, {"map.yaml", "image: map.pgm\n"}};
  const std::map<std::string, std::string> new_files = {
      {"usemap.pgm", usemap_}, {"map.pbstream", pbstream_}, {"map.yaml", "image: map.pgm\n"}};
  const std::map<std::string, std::string> partial = {{"usemapbak.pgm", "part"}};
  const std::map<std::string, std::string> lacking = {{"usemap.pgm", usemap_}, {"map.yaml", "image: map.pgm\n"}};
  const std::map<std::string, std::string> empty_file = {
      {"usemap.pgm", usemap_}, {"map.pbstream", ""}, {"map.yaml", "x\n"}};
  using Files = std::optional<std::map<std::string, std::string>>;
  struct Case {
    const char* name;
    Files zone, staging, aside;
    Files after;  // the zone's directory afterwards, either way
  };
  const Case cases[] = {
      {"ended before the exchange", old_files, new_files, std::nullopt, old_files},
      {"ended after the exchange", new_files, old_files, std::nullopt, new_files},
      {"ended with the old files aside", std::nullopt, new_files, old_files, old_files},
      {"ended with the new files in place", new_files, std::nullopt, old_files, new_files},
      {"ended in a first download", std::nullopt, partial, std::nullopt, std::nullopt},
      // Map files are never a user's: nothing is lost with them, whatever the zone holds.
      {"a directory in place without one of the map files", lacking, std::nullopt, old_files, lacking},
      {"a directory in place with an empty map file", empty_file, std::nullopt, old_files, empty_file},
  };
  const std::string staging = Map(std::string(".") + kZone + ".staging"),
                    aside = Map(std::string(".") + kZone + ".old");
  for (bool at_start : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (at_start ? ", at start-up" : ", by the next install"));
      fs::remove_all(Map(""));
      for (const auto& [dir, files] : {std::pair{Zone(), c.zone}, {staging, c.staging}, {aside, c.aside}}) {
        if (!files) continue;
        fs::create_directories(dir);
        for (const auto& [name, content] : *files) WriteFile(dir + "/" + name, content);
      }
      fs::create_directories(Map("downloading"));
      WriteFile(Map(std::string("downloading/") + kInfo), "");
      SeedVerification(kInfo, Zone(), sums_);
      // What the install leaves beside the zone: all but an old copy it put back.
      std::map<std::string, Files> left;
      if (at_start) {
        store_->Recover();
        EXPECT_TRUE(fs::is_empty(Map("downloading")));
      } else {
        WriteFile(dir_ / "settings.json",
                  R"({"AccessKey":"S3RVER","SecretKey":"S3RVER","Endpoint":"http://127.0.0.1:1"})");
        Error err = store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone());
        EXPECT_EQ(err.ok(), c.after == new_files) << err.message();
        if (c.staging) left[staging] = c.staging;
        if (c.aside && c.zone) left[aside] = c.aside;
      }
      if (c.after) {
        // An install that kept the files made its image and layout file beside them.
        auto files = Snapshot(Zone());
        if (!at_start && c.after == new_files) {
          EXPECT_EQ(files["map.pgm"], usemap_);
          files.erase("map.pgm");
          files.erase("editlayout.yaml");
        }
        EXPECT_TRUE(files == *c.after) << "the zone's files differ";
      } else {
        EXPECT_FALSE(fs::exists(Zone()));
      }
      for (const auto& [dir, files] : left) EXPECT_TRUE(Snapshot(dir) == *files) << dir << " changed";
      for (const auto& e : fs::directory_iterator(Map(""))) {
        EXPECT_TRUE(e.path().filename().string()[0] != '.' || left.count(e.path()) > 0) << e.path();
      }
    }
  }
}

// A record or map file save ended before its rename leaves its temporary file; start-up removes
// those, and nothing else.
TEST_F(MapStoreTest, RecoveryRemovesWhatEndedSavesLeft) {
  const std::string kept[] = {Map(std::string("zone/") + kZone), Map("poi/p1"), Zone() + "/map.pgm",
                              Zone() + "/editlayout.yaml", Zone() + "/usemap.pgm"};
  const std::string left[] = {Map(std::string("zone/.") + kZone + ".tmp4242-0"),
                              Map(std::string("poi/.") + kInfo + ".tmp4242-7"), Zone() + "/map.pgmbak",
                              Zone() + "/editlayout.yamlbak"};
  for (const auto& path : kept) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, "kept");
  }
  for (const auto& path : left) WriteFile(path, "partial");
  store_->Recover();
  for (const auto& path : kept) EXPECT_EQ(ReadAll(path), "kept") << path;
  for (const auto& path : left) EXPECT_FALSE(fs::exists(path)) << path;
}

void SeedZone(const std::string& map_dir, bool with_native_id);

// A zone directory that is a link is never installed through: not by download, not by copy.
// The link and what it names stay as they are, and the install fails with a clear error.
TEST_F(MapStoreTest, ZoneDirectoryThatIsALinkIsRefused) {
  constexpr char kOther[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  struct Case {
    const char* name;
    std::string target;
    bool copy;
  };
  const Case cases[] = {
      {"link to another zone, download", Map(kOther), false},
      {"link to another zone, copy", Map(kOther), true},
      {"link to the map directory, download", Map(""), false},
      {"link to the map directory, copy", Map(""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Map(""));
    fs::create_directories(Map(kOther));
    for (const char* f : {"usemap.pgm", "map.pbstream", "map.yaml", "notes.txt"}) {
      WriteFile(Map(std::string(kOther) + "/" + f), std::string("another zone's ") + f);
    }
    fs::create_directories(Map("zone"));
    WriteFile(Map(std::string("zone/") + kOther), "record");
    fs::create_directories(Map("shared"));
    WriteFile(Map("shared/usemap.pgm"), usemap_);
    WriteFile(Map("shared/map.pbstream"), pbstream_);
    WriteFile(Map("shared/map.yaml"), "image: map.pgm\n");
    fs::create_symlink(c.target, Zone());
    const auto before = Tree(Map(""));
    testutil::LogCapture logs;
    Error err = store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, c.copy ? Map("shared") : Zone());
    EXPECT_NE(err.message().find("is a link"), std::string::npos) << err.message();
    EXPECT_NE(logs.text().find("is a link: not followed, left as it is"), std::string::npos) << logs.text();
    EXPECT_TRUE(Tree(Map("")) == before) << "the store changed";  // holds a map: not printed
    // Nor is it taken for a directory that holds its files already.
    err = store_->DownloadMapFiles(keys_, Zone(), kZone, kInfo, sums_);
    EXPECT_NE(err.message().find("is a link"), std::string::npos) << err.message();
    EXPECT_TRUE(Tree(Map("")) == before) << "the store changed";
  }
}

// Recovery of the zone's own directory comes first: a source inside it that does not exist yet
// is downloaded into the zone's old directory brought back, not into a new empty one.
TEST_F(MapStoreTest, ZoneDirectoryIsRecoveredBeforeASourceInsideItIsMade) {
  const std::string aside = Map(std::string(".") + kZone + ".old");
  fs::create_directories(aside);
  for (const auto& [name, content] : std::map<std::string, std::string>{{"usemap.pgm", "old usemap"},
                                                                        {"map.pbstream", "old pbstream"},
                                                                        {"map.yaml", "image: map.pgm\n"},
                                                                        {"notes.txt", "the zone's own"}}) {
    WriteFile(aside + "/" + name, content);
  }
  ASSERT_TRUE(store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone() + "/v1").ok());
  EXPECT_EQ(ReadAll(Zone() + "/notes.txt"), "the zone's own");
  EXPECT_EQ(ReadAll(Zone() + "/map.pbstream"), pbstream_);
  EXPECT_EQ(ReadAll(Zone() + "/v1/map.pbstream"), pbstream_);
  EXPECT_FALSE(fs::exists(aside));
}

// At start-up the zone's directory in place is kept as it is: the old map files an install of the
// earlier design left beside it go, whatever sums the records hold, or none.
TEST_F(MapStoreTest, StartUpKeepsTheDirectoryInPlace) {
  const std::map<std::string, std::string> old_files = {
      {"usemap.pgm", "old usemap"}, {"map.pbstream", "old pbstream"}, {"map.yaml", "image: map.pgm\n"}};
  const std::map<std::string, std::string> new_files = {
      {"usemap.pgm", usemap_}, {"map.pbstream", pbstream_}, {"map.yaml", "image: map.pgm\n"}};
  struct Case {
    const char* name;
    const char* records;  // "zone": the zone record and a verification naming "shared";
                          // "source": a verification naming the zone's directory; "": none
    MapSums sums;
  };
  const Case cases[] = {
      {"verified through the zone's record", "zone", sums_},
      {"no sums stored", "source", {}},
      {"not verified by the zone's record", "zone", {std::string(32, '0'), sums_.map_pbstream}},
      {"not verified by the record naming it", "source", {sums_.usemap_pgm, std::string(32, '0')}},
      {"no record names it", "", sums_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Map(""));
    for (const auto& [dir, files] : {std::pair{Zone(), new_files},
                                     {Map(std::string(".") + kZone + ".old"), old_files},
                                     {Map(std::string(".") + kZone + ".staging"), old_files}}) {
      fs::create_directories(dir);
      for (const auto& [name, content] : files) WriteFile(dir + "/" + name, content);
    }
    if (std::string(c.records) == "zone") {
      SeedZone(store_->map_dir(), true);
      SeedVerification(kInfo, Map("shared"), c.sums);
    } else if (*c.records) {
      SeedVerification(kInfo, Zone(), c.sums);
    }
    store_->Recover();
    EXPECT_EQ(Snapshot(Zone()), new_files);
    for (const auto& e : fs::directory_iterator(Map(""))) {
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
  }
}

// An old copy an install of the earlier design left beside the zone's directory goes at start-up
// only where nothing in it would be lost: each of its entries is a map file at its top, or has a
// twin at its path in the zone (the same inode, or the same type, mode, owner and bytes, or the
// same link target). Any other is kept whole, and every start names what it holds that the zone does not.
// The check before an install and the install itself leave it as it is, and refuse nothing for it.
TEST_F(MapStoreTest, AnOldCopyGoesOnlyWhereNothingInItWouldBeLost) {
  const std::string aside = Map(std::string(".") + kZone + ".old");
  auto file = [](const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, content);
  };
  using Make = std::function<void(const std::string& zone)>;
  struct Case {
    const char* name;
    Make make;               // the old copy, and what the zone holds beside its map files
    const char* holds;       // what the warning names as held by the copy only; none: removed
    bool zone_whole = true;  // else the zone's directory holds a file of the user's only
    bool as_root = false;    // only a privileged test can give a file away
  };
  const Case cases[] = {
      {"map files and ended downloads' files",
       [&](const std::string&) {
         for (const char* name : {"usemap.pgm", "map.pgm", "thumbnail.pgm", "usemapbak.pgm", "map.pgmbak"}) {
           file(aside + "/" + name, "v1");
         }
       },
       nullptr},
      {"a file linked into the zone",
       [&](const std::string& zone) {
         file(zone + "/sub/n.txt", "mine");
         fs::create_directories(aside + "/sub");
         fs::create_hard_link(zone + "/sub/n.txt", aside + "/sub/n.txt");
       },
       nullptr},
      {"a file copied into the zone, a folder and a link it has too",
       [&](const std::string& zone) {
         for (const std::string& dir : {zone, aside}) {
           file(dir + "/sub/n.txt", "mine");
           fs::create_directories(dir + "/empty");
           fs::create_symlink("sub/n.txt", dir + "/link");
         }
       },
       nullptr},
      {"a file the zone lacks", [&](const std::string&) { file(aside + "/notes.txt", "mine"); }, "notes.txt"},
      {"a file in a folder the zone lacks", [&](const std::string&) { file(aside + "/sub/n2.txt", "mine"); },
       "sub and 1 more"},
      {"a file whose copy differs, same size",
       [&](const std::string& zone) {
         file(zone + "/n.txt", "mine");
         file(aside + "/n.txt", "MINE");
       },
       "n.txt"},
      {"a file whose copy differs in mode only",
       [&](const std::string& zone) {
         file(zone + "/run.sh", "mine");
         file(aside + "/run.sh", "mine");
         fs::permissions(aside + "/run.sh", fs::perms::owner_exec, fs::perm_options::add);
       },
       "run.sh"},
      {"a file whose copy differs in owner only",
       [&](const std::string& zone) {
         file(zone + "/n.txt", "mine");
         file(aside + "/n.txt", "mine");
         ASSERT_EQ(::lchown((aside + "/n.txt").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
       },
       "n.txt", true, true},
      {"a file the zone has as a folder",
       [&](const std::string& zone) {
         fs::create_directories(zone + "/n.txt");
         file(aside + "/n.txt", "mine");
       },
       "n.txt"},
      {"a link to another target",
       [&](const std::string& zone) {
         fs::create_symlink("a", zone + "/link");
         fs::create_directories(aside);
         fs::create_symlink("b", aside + "/link");
       },
       "link"},
      {"a folder at a map file's name", [&](const std::string&) { file(aside + "/map.pgm/mine.txt", "mine"); },
       "map.pgm and 1 more"},
      {"map files only, beside a directory without them",
       [&](const std::string&) { file(aside + "/usemap.pgm", "v1"); }, nullptr, false},
      {"several entries, the user's named before the map's",
       [&](const std::string&) {
         for (const char* name : {"usemap.pgm", "z.txt", "notes.txt", "sub/n.txt"}) file(aside + "/" + name, "v1");
       },
       "notes.txt and 3 more", false},
  };
  for (const char* by : {"start", "check", "install"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", by the " + by);
      if (c.as_root && ::geteuid() != 0) continue;
      fs::remove_all(Map(""));
      fs::create_directories(Map(""));
      if (c.zone_whole) {
        file(Zone() + "/usemap.pgm", usemap_);
        file(Zone() + "/map.pbstream", pbstream_);
        file(Zone() + "/map.yaml", "image: map.pgm\n");
      } else {
        file(Zone() + "/copied.txt", "copied out");
      }
      c.make(Zone());
      const auto before = Tree(aside), zone_before = Tree(Zone());
      const std::string warning = aside + " holds " + (c.holds ? c.holds : "") + " that " + Map(kZone) +
                                  " does not: copy out any files of your own and remove it";
      testutil::LogCapture logs;
      if (std::string(by) == "start") {
        store_->Recover();
        store_->Recover();
        if (!c.holds) {
          EXPECT_FALSE(fs::exists(aside));
        } else {
          EXPECT_TRUE(fs::exists(aside) && Tree(aside) == before) << "the old copy changed or went";
          EXPECT_EQ(Count(logs.text(), warning), 2u) << logs.text();
        }
        EXPECT_TRUE(Tree(Zone()) == zone_before) << "the zone changed";
        continue;
      }
      if (std::string(by) == "check") {
        Error err = store_->CheckInstall(kZone);
        EXPECT_TRUE(err.ok()) << err.message();
      } else {
        WriteFile(dir_ / "settings.json",
                  R"({"AccessKey":"S3RVER","SecretKey":"S3RVER","Endpoint":"http://127.0.0.1:1"})");
        // A whole zone keeps its files; else the download fails on the object store alone.
        Error err = store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone());
        EXPECT_EQ(err.ok(), c.zone_whole) << err.message();
        EXPECT_EQ(err.message().find(aside), std::string::npos) << err.message();
      }
      EXPECT_TRUE(fs::exists(aside) && Tree(aside) == before) << "the old copy changed or went";
    }
  }
}

// What is written into the zone's directory while its install runs stays as it was written: the
// install changes only the map's names there. A folder put at a name the install writes fails the
// install, with the previous files in place, and refuses the next one with what to do.
TEST_F(MapStoreTest, WhatIsWrittenIntoTheZoneDuringItsInstallIsKept) {
  auto file = [](const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, content);
  };
  using Tree_ = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::function<void(const std::string& zone)> meanwhile;
    Tree_ zone_has;       // in the zone afterwards, beside its map files
    const char* refused;  // the folder that fails this install and refuses the next; none: installs
  };
  const Tree_ own = {{"notes.txt", "the zone's own"}, {"sub", "/"}, {"sub/inner.txt", "inner"}};
  auto with = [&](Tree_ more) {
    more.insert(own.begin(), own.end());
    return more;
  };
  const Case cases[] = {
      {"a new file", [&](const std::string& zone) { file(zone + "/late.txt", "late"); }, with({{"late.txt", "late"}}),
       nullptr},
      {"a new file in a folder the zone has", [&](const std::string& zone) { file(zone + "/sub/late.txt", "late"); },
       with({{"sub/late.txt", "late"}}), nullptr},
      {"a new folder with a file", [&](const std::string& zone) { file(zone + "/new/late.txt", "late"); },
       with({{"new", "/"}, {"new/late.txt", "late"}}), nullptr},
      {"a link", [&](const std::string& zone) { fs::create_symlink("notes.txt", zone + "/late"); },
       with({{"late", "-> notes.txt"}}), nullptr},
      {"an edit saved by rename, as editors save",
       [&](const std::string& zone) {
         file(zone + "/notes.txt.swp", "edited");
         fs::rename(zone + "/notes.txt.swp", zone + "/notes.txt");
       },
       with({{"notes.txt", "edited"}}), nullptr},
      {"a folder at the image's name",
       [&](const std::string& zone) {
         fs::remove(zone + "/map.pgm");
         file(zone + "/map.pgm/mine.txt", "mine");
       },
       with({{"map.pgm", "/"}, {"map.pgm/mine.txt", "mine"}}), "map.pgm"},
  };
  const Tree_ maps = {{"usemap.pgm", usemap_}, {"map.pbstream", pbstream_}, {"map.yaml", "image: map.pgm\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Map(""));
    for (const auto& [name, content] : maps) file(Map(kZone) + "/" + name, content);
    file(Map(kZone) + "/map.pgm", "old painted");
    for (const auto& [name, content] : own) {
      if (content != "/") file(Map(kZone) + "/" + name, content);
    }
    {
      MapStore::Staged staged;  // holds the zone until it goes
      ASSERT_TRUE(store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone(), staged).ok());
      // The window: the image is made while the zone is in use.
      auto complete = [&](const std::string& staging) {
        c.meanwhile(Map(kZone));
        WriteFile(staging + "/map.pgm", "new painted");
        return Error();
      };
      Error err = store_->FinishInstall(staged, complete, nullptr);
      EXPECT_EQ(err.ok(), !c.refused) << err.message();
    }
    Tree_ zone = c.zone_has;
    zone.insert(maps.begin(), maps.end());
    if (!c.refused) zone["map.pgm"] = "new painted";
    EXPECT_TRUE(Tree(Map(kZone)) == zone) << "the zone holds other files than it should";
    for (const auto& e : fs::directory_iterator(Map(""))) {
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
    Error err = store_->CheckInstall(kZone);
    if (!c.refused) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_EQ(err.message(), Map(kZone) + "/" + c.refused + " is a folder: move it out to install the zone");
    }
  }
}

// A staging directory the start finds beside the zone is what an install of the earlier design
// built, or, once that exchanged it for the zone's directory, the old one: the start removes it
// where it holds only map files and entries of the zone's own, else keeps it where it is and names
// what it holds, as it does an old copy. The check before an install leaves it as it is.
TEST_F(MapStoreTest, AStagingBesideTheZoneIsJudgedAsItsOldCopy) {
  const std::string staging = Map(std::string(".") + kZone + ".staging"),
                    aside = Map(std::string(".") + kZone + ".old");
  auto file = [](const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, content);
  };
  struct Case {
    const char* name;
    std::function<void()> make;  // the staging directory (and the aside one)
    // What the start names as held by each copy only, by the copy; a copy left out is removed.
    std::map<std::string, std::string> holds;
  };
  const Case cases[] = {
      {"an unfinished build: map files and links of the zone's own",
       [&] {
         file(staging + "/usemap.pgm", "new map");
         file(staging + "/usemapbak.pgm", "part");
         fs::create_directories(staging + "/sub");
         fs::create_hard_link(Map(kZone) + "/sub/inner.txt", staging + "/sub/inner.txt");
         fs::create_hard_link(Map(kZone) + "/notes.txt", staging + "/notes.txt");
       },
       {}},
      {"the old directory, with a file written during the install",
       [&] {
         file(staging + "/usemap.pgm", "old map");
         fs::create_hard_link(Map(kZone) + "/notes.txt", staging + "/notes.txt");
         file(staging + "/late.txt", "late");
       },
       {{staging, "late.txt"}}},
      {"the same, beside an old copy",
       [&] {
         file(staging + "/late.txt", "late");
         file(aside + "/other.txt", "other");
       },
       {{staging, "late.txt"}, {aside, "other.txt"}}},
  };
  for (bool at_start : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (at_start ? ", at start-up" : ", by the check"));
      fs::remove_all(Map(""));
      file(Map(kZone) + "/usemap.pgm", usemap_);
      file(Map(kZone) + "/map.pbstream", pbstream_);
      file(Map(kZone) + "/map.yaml", "image: map.pgm\n");
      file(Map(kZone) + "/notes.txt", "the zone's own");
      file(Map(kZone) + "/sub/inner.txt", "inner");
      c.make();
      std::map<std::string, std::map<std::string, std::string>> before;
      for (const std::string& copy : {staging, aside}) {
        if (fs::exists(copy)) before[copy] = Tree(copy);
      }
      testutil::LogCapture logs;
      if (at_start) {
        store_->Recover();
      } else {
        Error err = store_->CheckInstall(kZone);
        EXPECT_TRUE(err.ok()) << err.message();
      }
      for (const auto& [copy, tree] : before) {
        if (at_start && c.holds.count(copy) == 0) {
          EXPECT_FALSE(fs::exists(copy)) << copy;
          continue;
        }
        EXPECT_TRUE(fs::exists(copy) && Tree(copy) == tree) << copy << " changed or went";
        if (!at_start) continue;
        EXPECT_NE(logs.text().find(copy + " holds " + c.holds.at(copy) + " that " + Map(kZone) +
                                   " does not: copy out any files of your own and remove it"),
                  std::string::npos)
            << logs.text();
      }
      EXPECT_EQ(ReadAll(Map(kZone) + "/notes.txt"), "the zone's own");
    }
  }
}

// A folder at a name an install writes or removes in the zone's directory, the map files' or
// their temporary ones', is someone's, and the store neither replaces nor moves one: the install
// is refused before anything is fetched, and the folder keeps its files.
TEST_F(MapStoreTest, AFolderAtANameTheInstallWritesIsRefused) {
  WriteFile(dir_ / "settings.json", R"({"AccessKey":"S3RVER","SecretKey":"S3RVER","Endpoint":"http://127.0.0.1:1"})");
  for (const char* name : {"map.pgm", "usemap.pgm", "map.pbstream", "editlayout.yaml", "thumbnail.pgm", "map.yaml",
                           "usemapbak.pgm", "mapbak.pbstream", "map.pgmbak", "editlayout.yamlbak"}) {
    SCOPED_TRACE(name);
    fs::remove_all(Map(""));
    fs::create_directories(Map(kZone) + "/" + name);
    WriteFile(Map(kZone) + "/" + name + "/mine.txt", "mine");
    const std::string want = Map(kZone) + "/" + name + " is a folder: move it out to install the zone";
    EXPECT_EQ(store_->CheckInstall(kZone).message(), want);
    testutil::LogCapture logs;
    EXPECT_EQ(store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone()).message(), want);
    EXPECT_EQ(logs.text().find("Download "), std::string::npos) << logs.text();
    EXPECT_EQ(Tree(Map(kZone)),
              (std::map<std::string, std::string>{{name, "/"}, {std::string(name) + "/mine.txt", "mine"}}));
  }
}

// Start-up removes only names the store makes: beside zone directories and beside the source
// directories records name, temporaries in record directories and directly in zone directories.
// A user's hidden directories and files of those names elsewhere stay.
TEST_F(MapStoreTest, StartUpSweepsOnlyTheStoresOwnNames) {
  SeedVerification(kInfo, Map("versions/v1"), sums_);
  SeedVerification("1b4e28ba-2fa1-11d2-883f-0016d3cca428", Map("shared/.v1.old"), sums_);
  const std::string ours[] = {
      Map(std::string(".") + kZone + ".staging/usemapbak.pgm"),
      Map("versions/.v1.staging/usemapbak.pgm"),
      Map("versions/.v1.old/map.pbstream"),
      Zone() + "/map.pgmbak",
      Map(std::string("zone_verification/.") + kInfo + ".tmp42-1"),
  };
  const std::string users[] = {
      Zone() + "/.cache.staging/data", Zone() + "/.backup.old/data",     Zone() + "/sub/.x.staging/data",
      Zone() + "/sub/map.pgmbak",      Zone() + "/.tmp.tmp1-1",          Map("shared/.v1.old/map.pbstream"),
      Map("shared/.v2.staging/data"),  Map("versions/.v3.staging/data"), Map("other/map.pgmbak"),
      Map("other/editlayout.yamlbak"),
  };
  std::vector<std::string> all(std::begin(ours), std::end(ours));
  all.insert(all.end(), std::begin(users), std::end(users));
  for (const std::string& path : all) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, "data");
  }
  for (const std::string& dir : {Zone(), Map("versions/v1")}) {
    fs::create_directories(dir);
    WriteFile(dir + "/usemap.pgm", usemap_);
    WriteFile(dir + "/map.pbstream", pbstream_);
    WriteFile(dir + "/map.yaml", "image: map.pgm\n");
  }
  store_->Recover();
  for (const std::string& path : ours) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& path : users) EXPECT_EQ(ReadAll(path), "data") << path;
  EXPECT_FALSE(fs::exists(Map("versions/.v1.old")));
  EXPECT_EQ(ReadAll(Map("versions/v1/map.pbstream")), pbstream_);
  EXPECT_FALSE(fs::exists(Map("shared/v1")));
}

// The sweep follows no link: linked record directories, download markers, zone directories and
// leftovers, and sources reached through a link, are left as they are, with a warning.
TEST_F(MapStoreTest, StartUpFollowsNoLink) {
  fs::create_directories(dir_ / "elsewhere/.v1.staging");
  WriteFile(dir_ / "elsewhere/marker", "");
  WriteFile(dir_ / (std::string("elsewhere/.") + kInfo + ".tmp4242-7"), "");
  WriteFile(dir_ / "elsewhere/map.pgmbak", "");
  WriteFile(dir_ / "elsewhere/.v1.staging/usemapbak.pgm", "");
  fs::create_directories(dir_ / "old");
  WriteFile(dir_ / "old/map.pbstream", "");
  constexpr char kOther[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  for (const char* link : {"downloading", "poi", "link"}) fs::create_directory_symlink(dir_ / "elsewhere", Map(link));
  fs::create_directory_symlink(dir_ / "elsewhere", Zone());
  fs::create_directory_symlink(dir_ / "old", Map(std::string(".") + kOther + ".old"));
  fs::create_directory_symlink(dir_ / "old", Map(std::string(".") + kZone + ".staging"));
  SeedVerification(kInfo, Map("link/v1"), sums_);
  const auto outside = Tree(dir_ / "elsewhere"), old = Tree(dir_ / "old");
  const auto before = Tree(Map(""));
  testutil::LogCapture logs;
  store_->Recover();
  EXPECT_EQ(Tree(dir_ / "elsewhere"), outside);
  EXPECT_EQ(Tree(dir_ / "old"), old);
  EXPECT_EQ(Tree(Map("")), before);
  for (const std::string& link : {Map("downloading"), Map("poi"), Zone()}) {
    EXPECT_NE(logs.text().find(fs::path(link).lexically_normal().string() + " is a link: not followed"),
              std::string::npos)
        << link << "\n"
        << logs.text();
  }
}

// Drops, for the calling thread only, a root user's right to read any directory.
void DropDirectoryOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

// A record directory the sweep cannot read is logged, and the sweep goes on with the rest. A zone
// directory is not walked: one that cannot be read holds the sweep up no more.
TEST_F(MapStoreTest, StartUpSweepGoesOnPastUnreadableDirectories) {
  constexpr char kOther[] = "0a9e6679-7425-40de-944b-e07fc1f90ae7";  // swept before kZone
  const std::string logged[] = {Map("zone_verification"), Map("poi")};
  std::vector<std::string> unreadable(std::begin(logged), std::end(logged));
  unreadable.push_back(Map(kOther));
  for (const std::string& dir : unreadable) {
    fs::create_directories(dir);
    WriteFile(dir + "/.x.tmp1-1", "");
    fs::permissions(dir, fs::perms::none);
  }
  const std::string left[] = {Map(std::string(".") + kZone + ".staging/usemapbak.pgm"),
                              Map(std::string("downloading/") + kInfo), Map(std::string("edit/.") + kInfo + ".tmp42-1"),
                              Zone() + "/map.pgmbak"};
  for (const std::string& path : left) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, "");
  }
  testutil::LogCapture logs;
  std::thread([&] {
    DropDirectoryOverride();
    store_->Recover();
  }).join();
  for (const std::string& dir : unreadable) fs::permissions(dir, fs::perms::owner_all);
  for (const std::string& dir : logged) {
    EXPECT_NE(logs.text().find("sweep: cannot read " + fs::path(dir).lexically_normal().string()), std::string::npos)
        << dir << "\n"
        << logs.text();
  }
  for (const std::string& path : left) EXPECT_FALSE(fs::exists(path)) << path;
}

// Zones that copy from one verified source at the same moment both install: copying only reads
// it. The files are large enough that the copies overlap.
TEST_F(MapStoreTest, ConcurrentCopiesFromOneSourceBothInstall) {
  const std::string big(64 << 20, 'b');
  fs::create_directories(Map("shared"));
  WriteFile(Map("shared/usemap.pgm"), usemap_);
  WriteFile(Map("shared/map.pbstream"), big);
  WriteFile(Map("shared/map.yaml"), "image: map.pgm\n");
  const MapSums sums = {Md5(usemap_), Md5(big)};
  const std::string zones[] = {"7c9e6679-7425-40de-944b-e07fc1f90ae1", "7c9e6679-7425-40de-944b-e07fc1f90ae2",
                               "7c9e6679-7425-40de-944b-e07fc1f90ae3"};
  std::atomic<int> ready{0};
  std::vector<Error> results(std::size(zones));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(zones); ++i) {
    threads.emplace_back([&, i] {
      for (++ready; ready < static_cast<int>(std::size(zones));) std::this_thread::yield();
      results[i] = store_->InstallZoneFiles(zones[i], "info-" + std::to_string(i), keys_, sums, Map("shared"));
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(zones); ++i) {
    EXPECT_TRUE(results[i].ok()) << zones[i] << ": " << results[i].message();
    EXPECT_TRUE(ReadAll(store_->ZoneDir(zones[i]) + "/map.pbstream") == big) << zones[i];
  }
}

// Stores the zone records the image read-back goes through.
void SeedZone(const std::string& map_dir, bool with_native_id) {
  manage_task_map::ZoneData zone;
  if (with_native_id) *zone.mutable_zonenativeid() = FromUUID(*UUID::Parse(kInfo));
  ASSERT_TRUE(SaveAsPb(map_dir + "zone", kZone, zone).ok());
  ASSERT_TRUE(SaveAsPb(map_dir + "zone_info", kInfo, manage_task_map::ZoneInfo()).ok());
}

TEST_F(MapStoreTest, ImageReadBack) {
  SeedZone(store_->map_dir(), true);
  fs::create_directories(Zone());
  EXPECT_NE(store_->GetMapPGM(kZone).error().message().find("map.pgm"), std::string::npos);
  WriteFile(Zone() + "/map.pgm", "painted");
  EXPECT_EQ(*store_->GetMapPGM(kZone), "painted");
  WriteFile(Zone() + "/usemap.pgm", "plain");
  EXPECT_EQ(*store_->GetMapPGM(kZone), "plain");
  SeedZone(store_->map_dir(), false);
  EXPECT_EQ(store_->GetMapPGM(kZone).error().message(), "pbUuid is nil");
}

// A record at "zone/<zone id>" whose Id names another zone is damaged: each reader of the zone's
// record goes on as with none there. The image read-back fails; a source inside the zone's
// directory is no source of the zone's to the start, which leaves what an earlier version left
// beside it; an install paints none of the record's layouts. The zone's own record changes each.
TEST_F(MapStoreTest, AZoneRecordNamingAnotherZoneCountsAsNone) {
  constexpr char kOther[] = "0f3c2a1e-1111-4222-8333-777777777777";
  constexpr char kLayout[] = "ab000002-0000-4000-8000-000000000002";
  const struct {
    const char* name;
    std::function<void()> arrange;  // all but the zone's record
    std::function<std::string()> observe;
  } readers[] = {
      {"the image read-back",
       [&] {
         ASSERT_TRUE(SaveAsPb(store_->map_dir() + "zone_info", kInfo, manage_task_map::ZoneInfo()).ok());
         fs::create_directories(Zone());
         WriteFile(Zone() + "/usemap.pgm", "plain");
       },
       [&] {
         auto image = store_->GetMapPGM(kZone);
         return image.ok() ? *image : "no image";
       }},
      {"the start, beside a source inside the zone's directory",
       [&] {
         SeedVerification(kInfo, Zone() + "/v1", sums_);
         fs::create_directories(Zone() + "/v1");
         WriteFile(Zone() + "/v1/usemap.pgm", usemap_);
         WriteFile(Zone() + "/v1/map.pbstream", pbstream_);
         WriteFile(Zone() + "/v1/map.yaml", "image: map.pgm\n");
         fs::create_directories(Zone() + "/.v1.staging");
         WriteFile(Zone() + "/.v1.staging/usemapbak.pgm", "part");
       },
       [&] {
         store_->Recover();
         return fs::exists(Zone() + "/.v1.staging") ? "left beside" : "removed";
       }},
      {"the layouts an install paints",
       [&] {
         manage_task_map::EditLayouts layout;
         *layout.mutable_id() = FromUUID(*UUID::Parse(kLayout));
         layout.set_desc_type(manage_task_map::virtualWall);
         ASSERT_TRUE(SaveAsPb(store_->map_dir() + "edit", kLayout, layout).ok());
       },
       [&] {
         Error err = store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone());
         return err.ok() ? ReadAll(Zone() + "/editlayout.yaml") : err.message();
       }},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    std::map<std::string, std::string> seen;  // by the zone the record names; "" for no record
    for (const std::string& id : {std::string(), std::string(kZone), std::string(kOther)}) {
      fs::remove_all(Map(""));
      ASSERT_NO_FATAL_FAILURE(r.arrange());
      if (!id.empty()) {
        manage_task_map::ZoneData zone;
        *zone.mutable_id() = FromUUID(*UUID::Parse(id));
        *zone.mutable_zonenativeid() = FromUUID(*UUID::Parse(kInfo));
        *zone.mutable_editlayoutids()->add_uuids() = FromUUID(*UUID::Parse(kLayout));
        ASSERT_TRUE(SaveAsPb(store_->map_dir() + "zone", kZone, zone).ok());
      }
      seen[id] = r.observe();
    }
    EXPECT_NE(seen[kZone], seen[""]) << "the zone's own record changes nothing here";
    EXPECT_EQ(seen[kOther], seen[""]);
  }
}

// The image and the records it is found through are read only from regular files at their names:
// a fifo there is not waited on, and a link not followed; each is named in the error. An image that
// cannot be read this way gives way to the painted one, as a missing one does.
TEST_F(MapStoreTest, ImageReadBackOpensOnlyRegularFiles) {
  const std::string record = Map(std::string("zone/") + kZone), info = Map(std::string("zone_info/") + kInfo);
  const struct {
    const char* name;
    std::vector<std::string> fifos;
    std::string link;  // made a link to a file outside the store
    std::string want;  // the image, or the error
  } cases[] = {
      {"a fifo at the unedited image", {Zone() + "/usemap.pgm"}, "", "painted"},
      {"a link at the unedited image", {}, Zone() + "/usemap.pgm", "painted"},
      {"fifos at both images",
       {Zone() + "/usemap.pgm", Zone() + "/map.pgm"},
       "",
       Zone() + "/map.pgm is not a regular file: not read"},
      {"a link at the painted one too",
       {Zone() + "/usemap.pgm"},
       Zone() + "/map.pgm",
       Zone() + "/map.pgm is a link: not followed"},
      {"a fifo at the zone's record", {record}, "", record + " is not a regular file: not read"},
      {"a fifo at its zone info", {info}, "", info + " is not a regular file: not read"},
      {"a link at the zone's record", {}, record, record + " is a link: not followed"},
  };
  WriteFile(dir_ / "outside", "not the store's");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Map(""));
    SeedZone(store_->map_dir(), true);
    fs::create_directories(Zone());
    WriteFile(Zone() + "/usemap.pgm", "plain");
    WriteFile(Zone() + "/map.pgm", "painted");
    for (const std::string& at : c.fifos) {
      fs::remove(at);
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    }
    if (!c.link.empty()) {
      fs::remove(c.link);
      fs::create_symlink(dir_ / "outside", c.link);
    }
    auto image = store_->GetMapPGM(kZone);
    EXPECT_EQ(image.ok() ? *image : image.error().message(), c.want);
  }
}

TEST_F(MapStoreTest, EditLayoutOutputs) {
  manage_task_map::EditLayouts record;
  *record.mutable_id() = FromUUID(*UUID::Parse(kInfo));
  record.set_desc_type(manage_task_map::virtualWall);
  record.mutable_start_point()->set_x(1);
  record.mutable_start_point()->set_y(50);
  record.mutable_end_point()->set_x(3);
  record.mutable_end_point()->set_y(50);
  // Without the zone's directory nothing is saved, and no directory made.
  std::vector<paint::Layout> layouts = {LayoutFromRecord(record)};
  EXPECT_FALSE(store_->SaveEditLatoutYaml(kZone, layouts).ok());
  EXPECT_FALSE(fs::exists(Zone()));
  // Zone records missing: the image step fails and the file keeps the cloud's Y.
  fs::create_directories(Zone());
  EXPECT_FALSE(store_->SaveEditLatoutPGM(kZone, layouts).ok());
  ASSERT_TRUE(store_->SaveEditLatoutYaml(kZone, layouts).ok());
  EXPECT_NE(ReadAll(Zone() + "/editlayout.yaml").find("y: 50\n"), std::string::npos);

  // With an image 200 high, Y 50 is written as 150 and row 150 is painted.
  SeedZone(store_->map_dir(), true);
  WriteFile(Zone() + "/usemap.pgm", paint::EncodeP5(paint::GreyImage{5, 200, std::string(1000, 0)}));
  layouts = {LayoutFromRecord(record)};
  ASSERT_TRUE(store_->SaveEditLatoutPGM(kZone, layouts).ok());
  ASSERT_TRUE(store_->SaveEditLatoutYaml(kZone, layouts).ok());
  EXPECT_NE(ReadAll(Zone() + "/editlayout.yaml").find("y: 150\n"), std::string::npos);
  auto painted = paint::DecodeGreyPnm(ReadAll(Zone() + "/map.pgm"));
  ASSERT_TRUE(painted.ok());
  EXPECT_EQ(painted->pixels.substr(150 * 5, 5), std::string("\0\xff\xff\xff\0", 5));
  EXPECT_FALSE(fs::exists(Zone() + "/map.pgmbak"));

  // No id: the layout file stays as it was, the image is still painted.
  const std::string before = ReadAll(Zone() + "/editlayout.yaml");
  record.clear_id();
  layouts = {LayoutFromRecord(record)};
  ASSERT_TRUE(store_->SaveEditLatoutPGM(kZone, layouts).ok());
  EXPECT_EQ(store_->SaveEditLatoutYaml(kZone, layouts).message(), "pbUuid is nil");
  EXPECT_EQ(ReadAll(Zone() + "/editlayout.yaml"), before);

  // A fusion that fails leaves a painted image alone, and makes one from the plain image
  // when there is none.
  record.mutable_end_point()->set_x(std::nan(""));
  layouts = {LayoutFromRecord(record)};
  const std::string painted_before = ReadAll(Zone() + "/map.pgm");
  ASSERT_TRUE(store_->SaveEditLatoutPGM(kZone, layouts).ok());
  EXPECT_EQ(ReadAll(Zone() + "/map.pgm"), painted_before);
  fs::remove(Zone() + "/map.pgm");
  layouts = {LayoutFromRecord(record)};
  ASSERT_TRUE(store_->SaveEditLatoutPGM(kZone, layouts).ok());
  EXPECT_EQ(ReadAll(Zone() + "/map.pgm"), ReadAll(Zone() + "/usemap.pgm"));
}

}  // namespace
}  // namespace tarn::mapstore
