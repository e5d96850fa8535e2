/*
 * Covers what decides where a node talks and under which name: the DDS domain, topic and node
 * names, and the command-line arguments that remap them. The lease tests take real domains and
 * change process-wide environment variables, so the order of their steps matters. The parsing
 * tests are mostly tables of input and expected result. The last test joins the parts by creating
 * nodes in a context that carries remap arguments.
 */
#include "rcl/names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rcl/arguments.h"
#include "rcl/dds_test_env.h"
#include "rcl/loopback.h"
#include "rcl/node.h"

namespace tarn::rcl {
namespace {

// Two runs of the suite on one machine, each with a temporary directory of its own, never
// share a domain; a domain is free again once its holder lets it go.
TEST(DomainLease, HoldersWithTheirOwnTemporaryDirectoriesNeverShareADomain) {
  auto first = DomainLease::Acquire();
  ASSERT_TRUE(first.ok()) << first.error().message();
  const char* before = std::getenv("TMPDIR");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  const std::string saved = before ? before : "";
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
  std::string other = std::filesystem::temp_directory_path() / "domain-lease-XXXXXX";
  ASSERT_NE(::mkdtemp(other.data()), nullptr);
  ::setenv("TMPDIR", other.c_str(), 1);
  auto second = DomainLease::Acquire();
  // Restored before the result is checked: an ASSERT that returned earlier would leave later tests
  // with a TMPDIR that is about to be deleted. A variable that was not set before is removed, not
  // set to empty.
  before ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  std::filesystem::remove_all(other);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_NE(first->id(), second->id());

  const uint32_t id = first->id();
  // With both ends of the range equal, Acquire can only return this domain or fail.
  EXPECT_FALSE(DomainLease::Acquire(id, id).ok()) << "domain " << id << " is held";
  // The assignment drops the lease on the old domain and takes over the second one, so id becomes
  // free while first still holds a lease.
  first = std::move(second);
  EXPECT_TRUE(DomainLease::Acquire(id, id).ok()) << "domain " << id << " was let go";
}

// A domain used by a process without a lease (an orphan of a killed test, another run's older
// code) is passed over: here a participant of ours, made in a domain without taking its lease.
TEST(DomainLease, PassesOverADomainInUseWithoutALease) {
  auto probe = DomainLease::Acquire();
  ASSERT_TRUE(probe.ok()) << probe.error().message();
  // Wrapped in an optional so that the lease can be given up in the middle of the test, before the
  // end of its scope.
  std::optional<DomainLease> held(std::move(*probe));
  const uint32_t id = held->id();
  // The loopback configuration is what gives a participant an index, and so a known port.
  ::setenv("CYCLONEDDS_URI", LoopbackDdsConfig().c_str(), 1);
  ContextOptions options;
  options.domain_id = id;
  auto participant = RosContext::Create(options);
  ASSERT_TRUE(participant.ok()) << participant.error().message();
  // The domain is let go only once the participant is in it: no other run takes it between.
  held.reset();
  // The search starts at the domain just released, so it would be the first choice if only leases
  // counted. The participant is still alive here and keeps that domain in use.
  auto lease = DomainLease::Acquire(id, 232);
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  EXPECT_NE(lease->id(), id);
}

// Text that is not made up of digits alone counts as 0, including signs and spaces. Numbers above
// 255 become 255, and the 20-digit case shows that this holds even beyond 64 bits. Leading zeros
// do not switch to octal.
TEST(DomainId, ReadsAnUnsignedEightBitDecimalNumber) {
  struct Case {
    const char* text;
    uint32_t want;
  };
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"abc", 0},
                                         {"-1", 0},
                                         {" 5", 0},
                                         {"5 ", 0},
                                         {"+5", 0},
                                         {"0x10", 0},
                                         {"7", 7},
                                         {"007", 7},
                                         {"255", 255},
                                         {"256", 255},
                                         {"300", 255},
                                         {"99999999999999999999", 255}}) {
    EXPECT_EQ(ParseDomainId(c.text), c.want) << "ROS_DOMAIN_ID=\"" << c.text << "\"";
  }
}

TEST(Names, ExpandAndMapToDdsTopics) {
  struct Case {
    const char* name;
    const char* node;
    const char* ns;
    const char* want;  // null: invalid
  };
  // An absolute name ignores the namespace, a relative one is appended to it, and a tilde stands
  // for namespace plus node name. The root namespace must not produce a double slash, so "~" for
  // node1 in "/" gives "/node1". The tilde counts only alone or before a slash, which is why "~x"
  // is refused.
  for (const Case& c : std::vector<Case>{{"/scan_pose", "n", "/", "/scan_pose"},
                                         {"tele_keyboard_www", "n", "/", "/tele_keyboard_www"},
                                         {"scan", "n", "/robot", "/robot/scan"},
                                         {"~/state", "node1", "/robot", "/robot/node1/state"},
                                         {"~", "node1", "/", "/node1"},
                                         {"/slam/localization/tracking", "n", "/x", "/slam/localization/tracking"},
                                         {"", "n", "/", nullptr},
                                         {"/a//b", "n", "/", nullptr},
                                         {"/a/", "n", "/", nullptr},
                                         {"/9lives", "n", "/", nullptr},
                                         {"/a b", "n", "/", nullptr},
                                         {"~x", "n", "/", nullptr}}) {
    auto got = ExpandTopicName(c.name, c.node, c.ns);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.name << " was accepted as " << (got.ok() ? *got : "");
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_FALSE(ValidateNamespace("/trailing/").ok());
  EXPECT_FALSE(ValidateNamespace("relative").ok());
  EXPECT_FALSE(ValidateNodeName("9lives").ok());
  // The prefix keeps topics, requests and replies apart on DDS, and the leading slash of the ROS
  // name stays as the separator.
  EXPECT_EQ(DdsTopicName("/scan_pose"), "rt/scan_pose");
  EXPECT_EQ(DdsRequestTopicName("/do_task"), "rq/do_taskRequest");
  EXPECT_EQ(DdsReplyTopicName("/do_task"), "rr/do_taskReply");
}

TEST(Arguments, ParsesRosSectionAndRefusesWhatItDoesNotKnow) {
  // The "--" ends the ROS section, so --own-flag is handed back to the program together with the
  // program name.
  std::vector<std::string> argv{"prog", "--ros-args",          "--log-level", "DEBUG",   "-r", "__node:=renamed",
                                "-r",   "scan:=/scan_matched", "-p",          "rate:=5", "--", "--own-flag"};
  auto args = ParseArguments(argv);
  ASSERT_TRUE(args.ok()) << args.error().message();
  EXPECT_EQ(args->log_level, LogLevel::kDebug);
  EXPECT_EQ(args->parameters.at("rate"), "5");
  EXPECT_EQ(args->unparsed, (std::vector<std::string>{"prog", "--own-flag"}));
  EXPECT_EQ(args->RemapNodeName("tarnwick"), "renamed");
  // The rule says "scan" without a slash; it matches because it is expanded with the same node and
  // namespace before the comparison.
  EXPECT_EQ(args->RemapTopic("/scan", "n", "/"), "/scan_matched");
  EXPECT_EQ(args->RemapTopic("/other", "n", "/"), "/other");

  // In turn: a missing value, an unknown level, an unknown flag, a rule without ":=", and a rule
  // whose new node name is invalid.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--ros-args", "--log-level"},
                                             {"--ros-args", "--log-level", "LOUD"},
                                             {"--ros-args", "--no-such-flag"},
                                             {"--ros-args", "-r", "nonsense"},
                                             {"--ros-args", "-r", "__node:=9bad"}}) {
    EXPECT_FALSE(ParseArguments(bad).ok()) << bad.back();
  }
  // Outside the ROS section anything goes.
  EXPECT_TRUE(ParseArguments(std::vector<std::string>{"--no-such-flag"}).ok());
}

TEST(Nodes, TakeValidatedNamesAndRemapsOfTheirContext) {
  // Must come before the first context, which would otherwise join whatever domain the environment
  // names.
  testutil::UseTestDomain();
  ContextOptions options;
  // The "old:" prefix limits the rename to the node created under that name, while the namespace
  // rule has no prefix and applies to both nodes below.
  options.arguments = {"--ros-args", "-r", "old:__node:=new", "-r", "__ns:=/fleet"};
  auto ctx = RosContext::Create(options);
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  auto node = Node::Create(*ctx, "old");
  ASSERT_TRUE(node.ok()) << node.error().message();
  EXPECT_EQ((*node)->fully_qualified_name(), "/fleet/new");
  // The remapped namespace wins even over one passed explicitly.
  auto other = Node::Create(*ctx, "node1_sub", "/");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->fully_qualified_name(), "/fleet/node1_sub");
  // The tilde expands with the names after remapping, not with those passed to Create.
  EXPECT_EQ(*(*other)->ResolveName("~/x"), "/fleet/node1_sub/x");

  EXPECT_FALSE(Node::Create(*ctx, "bad-name").ok());
  // Bad arguments already fail the creation of the context, before any node exists.
  options.arguments = {"--ros-args", "--log-level", "LOUD"};
  EXPECT_FALSE(RosContext::Create(options).ok());
}

}  // namespace
}  // namespace tarn::rcl
