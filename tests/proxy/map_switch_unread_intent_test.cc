// The shipped binary killed while it put a zone's new map files in place, after some of them went
// in, and then its intent record is damaged or gone before the next start: what the previous
// folder kept is the only previous version left. The start and the switch after it never answer
// OK beside files of two versions, and where they leave the zone as it is, the answer, followed by
// hand, ends in one whole version.

#include <ostream>

#include "map_switch_fixture.h"

// A namespace of its own: test files are compiled in batches.
namespace tarn::testutil::map_switch_unread_intent {
namespace {

constexpr char kIntent[] = ".tarnwick-install.intent";
constexpr char kStaging[] = ".tarnwick-install.staging";
constexpr char kPrevious[] = ".tarnwick-install.previous";

// What happens to the intent (or beside it) after the kill.
enum class Damage {
  kCutShort,         // its second half lost
  kByteChanged,      // one byte of a line another
  kFirstFormatHead,  // an old binary's head written over the lines of this one's
  kRemoved,          // gone, as a person who followed an earlier answer moved it out
  kLaterHead,        // a head of a format this binary does not know
  kStagingGone,      // the intent and the staging folder gone, the previous folder left alone
};

// Whether the start rolls the zone back to the old version, or leaves it with an answer.
bool RolledBack(Damage d) { return d != Damage::kLaterHead && d != Damage::kStagingGone; }

struct Case {
  Damage damage;
  const char* killed_before;  // the map file whose rename into place was the kill's
  const char* rename;         // which rename into place that is
  bool no_links = false;
};

std::string DamageName(Damage d) {
  switch (d) {
    case Damage::kCutShort:
      return "CutShort";
    case Damage::kByteChanged:
      return "AByteChanged";
    case Damage::kFirstFormatHead:
      return "FirstFormatHeadOverItsLines";
    case Damage::kRemoved:
      return "Removed";
    case Damage::kLaterHead:
      return "LaterFormatHead";
    case Damage::kStagingGone:
      return "RemovedWithStaging";
  }
  return "";
}

std::string CaseName(const Case& c) {
  return DamageName(c.damage) + "_KilledBefore" + c.rename + "Rename" + (c.no_links ? "_NoLinks" : "");
}

void PrintTo(const Case& c, std::ostream* os) { *os << CaseName(c); }

std::vector<Case> Cases() {
  std::vector<Case> out;
  for (Damage d : {Damage::kCutShort, Damage::kByteChanged, Damage::kFirstFormatHead, Damage::kRemoved,
                   Damage::kLaterHead, Damage::kStagingGone}) {
    // A download puts thumbnail.pgm, map.pbstream and usemap.pgm in place first.
    out.push_back({d, "map.pgm", "4th"});
    out.push_back({d, "editlayout.yaml", "5th"});
    out.push_back({d, "map.yaml", "6th"});
    out.push_back({d, "editlayout.yaml", "5th", true});
  }
  return out;
}

// A zone's older version, every map file of it replaced by a download of the new one.
class MapSwitchUnreadIntent : public MapSwitchVersions, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    old_["thumbnail.pgm"] = "old thumb";
    MapSwitchVersions::SetUp();
  }

  // Where the file system has no second links and no renames that replace nothing, as vfat and
  // exFAT through FUSE.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> env = {}) const {
    if (!GetParam().no_links) return env;
    env.insert({{"LD_PRELOAD", kFsFaultPreload},
                {"TARNWICK_FAULT2_OP", "link"},
                {"TARNWICK_FAULT2_PATH", "*"},
                {"TARNWICK_FAULT2_AT", "1+"},
                {"TARNWICK_FAULT2", "EPERM"},
                {"TARNWICK_RENAME_NO_NOREPLACE", "1"}});
    return env;
  }

  std::string Zone(const std::string& rel) const { return Stored(kZone) + "/" + rel; }

  void DamageTheIntent() {
    const std::string path = Zone(kIntent);
    std::string text = ReadAll(path);
    ASSERT_TRUE(text.starts_with("tarnwick map install 4\n")) << text;
    const std::string lines = text.substr(text.find('\n'));
    switch (GetParam().damage) {
      case Damage::kCutShort:
        text.resize(text.size() / 2);
        break;
      case Damage::kByteChanged:
        ASSERT_NE(text.find("\nnew "), std::string::npos) << text;
        text[text.find("\nnew ") + 2] = 'f';
        break;
      case Damage::kFirstFormatHead:
        text = "tarnwick map install 1" + lines;
        break;
      case Damage::kLaterHead:
        text = "tarnwick map install 9" + lines;
        break;
      case Damage::kRemoved:
        fs::remove(path);
        return;
      case Damage::kStagingGone:
        fs::remove(path);
        fs::remove_all(Zone(kStaging));
        return;
    }
    WriteFile(path, text);
  }

  // A switch that answers OK leaves the new version whole, recorded.
  Outcome SwitchNeverOkBesideAMix() {
    Outcome r = Switch(kZone);
    if (r.code == 0) {
      EXPECT_EQ(Held(), "new") << "OK beside a mix" << proxy_->Output();
      EXPECT_TRUE(Recorded());
    } else {
      EXPECT_FALSE(Recorded()) << r.message;
    }
    return r;
  }
};

// Killed before a rename into place, the intent then damaged or gone: where the staging and
// previous folders bear one install's sign, the start puts each kept file back (the names staging
// still holds were never replaced) and the old version is whole, with nothing of the install; a
// switch then installs the new one. Where what the disk holds cannot tell what the install did,
// the start and the switch leave the zone as it is and say so, never asking to move the intent
// out; following the answer by hand leaves the old version whole, and a switch installs the new.
TEST_P(MapSwitchUnreadIntent, NeverEndsInAMix) {
  const Case& c = GetParam();
  Prepare(false);
  Start(Env({{"LD_PRELOAD", kFsFaultPreload},
             {"TARNWICK_FAULT_OP", "rename"},
             {"TARNWICK_FAULT_PATH", std::string("*/map/") + kZone + "/" + c.killed_before},
             {"TARNWICK_FAULT_AT", "1"},
             {"TARNWICK_FAULT", "exit"}}));
  const Outcome killed = Switch(kZone);
  ASSERT_EQ(proxy_->WaitExit(), 86) << killed.code << " " << killed.message << proxy_->Output();
  ASSERT_TRUE(fs::exists(Zone(kPrevious) + "/map.yaml")) << "killed before the previous files were kept";
  ASSERT_NO_FATAL_FAILURE(DamageTheIntent());

  ASSERT_NO_FATAL_FAILURE(Start(Env()));
  if (RolledBack(c.damage)) {
    EXPECT_EQ(Held(), "old") << proxy_->Output();
    EXPECT_FALSE(Recorded());
    const Outcome r = SwitchNeverOkBesideAMix();
    EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
    return;
  }

  const Outcome r = SwitchNeverOkBesideAMix();
  ASSERT_NE(r.code, 0) << proxy_->Output();
  const std::string previous = std::string(kStore) + kZone + "/" + kPrevious;
  EXPECT_NE(r.message.find("is left as it is"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find(previous + " keeps "), std::string::npos) << r.message;
  EXPECT_EQ(r.message.find("in the way"), std::string::npos) << r.message;
  EXPECT_EQ(r.message.find("move it out"), std::string::npos) << r.message;
  EXPECT_TRUE(fs::exists(Zone(kPrevious) + "/map.yaml")) << "a kept file went";

  // As the answer says: each kept file over its name, then the install's own names deleted.
  for (const auto& e : fs::directory_iterator(Zone(kPrevious))) {
    const std::string name = e.path().filename();
    if (name[0] != '.') fs::rename(e.path(), Zone(name));
  }
  for (const char* name : {kPrevious, kStaging, kIntent}) fs::remove_all(Zone(name));
  ASSERT_NO_FATAL_FAILURE(Start(Env()));
  EXPECT_EQ(Held(), "old") << proxy_->Output();
  const Outcome again = SwitchNeverOkBesideAMix();
  EXPECT_EQ(again.code, 0) << again.message << proxy_->Output();
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchUnreadIntent, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
}  // namespace tarn::testutil::map_switch_unread_intent
