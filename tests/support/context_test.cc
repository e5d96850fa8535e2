#include "support/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Wait(Clock::now()));
  bool called = false;
  auto reg = bg.OnDone([&] { called = true; });
  EXPECT_FALSE(called);
}

TEST(Context, CancelReachesDescendantsOnly) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  Context sibling = root.WithCancel();

  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  // Copies are the same context; a second cancel changes nothing.
  Context copy = sibling;
  copy.Cancel();
  EXPECT_EQ(sibling.Err().message(), "context canceled");

  // A child of an ended context starts ended.
  EXPECT_TRUE(root.WithCancel().Done());
  EXPECT_EQ(root.WithTimeout(1h).Err().message(), "context canceled");
}

TEST(Context, DeadlineEndsContextAndChildren) {
  Context parent = Context::Background().WithTimeout(50ms);
  Context child = parent.WithCancel();
  Context later = parent.WithTimeout(1h);
  ASSERT_TRUE(later.Deadline().has_value());
  EXPECT_EQ(*later.Deadline(), *parent.Deadline()) << "the earlier deadline wins";
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());

  child.Wait();
  EXPECT_EQ(child.Err().message(), "context deadline exceeded");
  EXPECT_EQ(parent.Err().message(), "context deadline exceeded");
  later.Wait();
  EXPECT_EQ(later.Err().message(), "context deadline exceeded");
  EXPECT_GE(Clock::now(), *parent.Deadline());

  Context past = Context::Background().WithDeadline(Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err().message(), "context deadline exceeded");
}

TEST(Context, WaitUntilReportsWhetherEnded) {
  Context ctx = Context::Background().WithCancel();
  EXPECT_FALSE(ctx.Wait(Clock::now() + 10ms));
  EXPECT_FALSE(ctx.WaitFor(1ms));
  std::thread canceller([&] { ctx.Cancel(); });
  EXPECT_TRUE(ctx.Wait(Clock::now() + 1h));
  canceller.join();
}

TEST(Context, OnDoneRunsOnceOrNotAtAll) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> calls{0}, dropped{0};
  auto reg = ctx.OnDone([&] { ++calls; });
  auto gone = ctx.OnDone([&] { ++dropped; });
  gone.Reset();
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(dropped.load(), 0);

  // Registered after the end: runs at once, on this thread.
  std::thread::id ran_on;
  auto late = ctx.OnDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // A callback may drop its own registration without deadlock.
  Context other = Context::Background().WithCancel();
  Context::Registration self;
  self = other.OnDone([&] { self.Reset(); });
  other.Cancel();
}

// Dropping a registration while its callback runs elsewhere waits for the callback, so
// what the callback uses may be freed right after.
TEST(Context, ResetWaitsForRunningCallback) {
  Context ctx = Context::Background().WithCancel();
  std::promise<void> started, release;
  auto release_f = release.get_future().share();
  std::atomic<bool> finished{false};
  auto reg = ctx.OnDone([&] {
    started.set_value();
    release_f.wait();
    finished = true;
  });
  std::thread canceller([&] { ctx.Cancel(); });
  started.get_future().wait();
  std::atomic<bool> reset_done{false};
  std::thread dropper([&] {
    reg.Reset();
    reset_done = true;
    EXPECT_TRUE(finished.load()) << "Reset returned while the callback ran";
  });
  EXPECT_FALSE(reset_done.load());
  release.set_value();
  dropper.join();
  canceller.join();
}

// Cancel, deadline and child creation race from several threads; each context ends once,
// with one reason that every observer sees, and its children with the same reason. Rounds stop
// kRaceFor after the first, once each deadline had kLeastEach: under ThreadSanitizer on a busy
// runner, the six threads of a round take many times as long as alone.
TEST(Context, CancelDeadlineRace) {
  constexpr int kRounds = 300;
  constexpr int kDeadlines = 7;  // 0 to 300 us
  constexpr int kLeastEach = 3;
  constexpr auto kRaceFor = 30s;
  const auto stop = Clock::now() + kRaceFor;
  for (int round = 0; round < kRounds && (round < kDeadlines * kLeastEach || Clock::now() < stop); ++round) {
    Context ctx = Context::Background().WithTimeout(std::chrono::microseconds(round % kDeadlines * 50));
    std::atomic<int> callbacks{0};
    auto reg = ctx.OnDone([&] { ++callbacks; });
    std::vector<Context> children(4);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { ctx.Cancel(); });
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        children[i] = ctx.WithCancel();
        children[i].Wait();
      });
    }
    threads.emplace_back([&] { ctx.Cancel(); });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(ctx.Done());
    const std::string why = ctx.Err().message();
    ASSERT_TRUE(why == "context canceled" || why == "context deadline exceeded") << why;
    EXPECT_EQ(callbacks.load(), 1);
    for (const auto& c : children) EXPECT_EQ(c.Err().message(), why);
  }
}

// Many short-lived contexts with deadlines come and go while others expire.
TEST(Context, ManyDeadlinesFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> expired{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Context c = Context::Background().WithTimeout(std::chrono::microseconds((i + t) % 5 * 100));
        if (i % 2 == 0) {
          c.Wait();
          if (c.Err().message() == "context deadline exceeded") ++expired;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(expired.load(), 8 * 100);
}

}  // namespace
}  // namespace tarn
