/*
 * Exercises the waiting and hand-over primitives under real threads: a counter to wait on, two
 * kinds of task group and a bounded queue. A Context carries the order to stop into blocked calls
 * and tasks, so the tests mostly start a blocked party, end its context or close what it waits on,
 * and check the outcome. Promises and atomics fix the order where the result depends on it;
 * elsewhere the expected result is the same whichever thread runs first.
 */
#include "support/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/format.h"
#include "support/mutex.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitsForAllDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Counted here and not in the thread: otherwise Wait could find zero before a thread had
    // started and return with finished below 8.
    wg.Add();
    threads.emplace_back([&] {
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 8);
  for (auto& t : threads) t.join();
  wg.Wait();  // at zero: returns at once
}

TEST(WaitGroup, WaitGivesUpWhenContextEnds) {
  WaitGroup wg;
  wg.Add(1);
  Context ctx = Context::Background().WithCancel();
  // Whether the waiter blocks first or finds the context already ended, the count is still 1, so
  // Wait reports false either way.
  auto waiter = std::async(std::launch::async, [&] { return wg.Wait(ctx); });
  ctx.Cancel();
  EXPECT_FALSE(waiter.get());
  wg.Done();
  EXPECT_TRUE(wg.Wait(Context::Background().WithTimeout(1h)));
}

TEST(TaskGroup, FirstErrorWinsAndCancelsTheRest) {
  TaskGroup group;
  std::promise<void> others_waiting;
  std::atomic<int> waiting{0};
  for (int i = 0; i < 3; ++i) {
    group.Go([&](const Context& ctx) {
      // Just one of the three increments yields 3, so the promise is set once; a second set_value
      // would throw.
      if (++waiting == 3) others_waiting.set_value();
      ctx.Wait();
      return Errorf("stopped: %s", ctx.Err().message());
    });
  }
  group.Go([&](const Context&) {
    // Holds the failure back until all three others are running, so their later "stopped" errors
    // must lose to this one.
    others_waiting.get_future().wait();
    return Error("stream broken");
  });
  EXPECT_EQ(group.Wait().message(), "stream broken");
  EXPECT_EQ(group.context().Err().message(), "context canceled");
}

TEST(TaskGroup, SuccessAndExceptions) {
  {
    TaskGroup group;
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i)
      group.Go([&](const Context&) {
        ++ran;
        return Error();
      });
    EXPECT_TRUE(group.Wait().ok());
    EXPECT_EQ(ran.load(), 5);
    EXPECT_TRUE(group.context().Done()) << "Wait ends the group's context";
  }
  {
    TaskGroup group;
    // The return type is spelled out because a body that only throws would deduce void.
    group.Go([](const Context&) -> Error { throw std::runtime_error("bad frame"); });
    EXPECT_EQ(group.Wait().message(), "task failed: bad frame");
  }
  {
    TaskGroup empty;
    EXPECT_TRUE(empty.Wait().ok());
  }
}

TEST(TaskGroup, ParentEndsTasksAndDestructorJoins) {
  Context parent = Context::Background().WithCancel();
  std::atomic<int> stopped{0};
  {
    TaskGroup group(parent);
    for (int i = 0; i < 3; ++i) {
      group.Go([&](const Context& ctx) {
        ctx.Wait();
        ++stopped;
        return Error();
      });
    }
    parent.Cancel();
    EXPECT_TRUE(group.Wait().ok()) << "ending by the parent is no task's failure";
  }
  EXPECT_EQ(stopped.load(), 3);
  {
    // Wait is not called here. The task blocks until its context ends, so a destructor that joined
    // without cancelling first would hang; the count goes from 3 to 4 once the block is left.
    TaskGroup abandoned;
    abandoned.Go([&](const Context& ctx) {
      ctx.Wait();
      ++stopped;
      return Error();
    });
  }  // destructor cancels and joins
  EXPECT_EQ(stopped.load(), 4);
}

// Go returns while its task runs on; destruction ends the tasks' context and waits for all,
// those that end on their own and those that throw included.
TEST(BackgroundTasks, RunOnAfterGoAndAreAwaitedOnDestruction) {
  std::atomic<int> ended{0};
  const Context release = Context::Background().WithCancel();
  {
    BackgroundTasks tasks;
    std::promise<void> started;
    tasks.Go([&](const Context&) {
      started.set_value();
      release.Wait();
      ++ended;
    });
    started.get_future().wait();
    EXPECT_EQ(ended.load(), 0);
    for (int i = 0; i < 3; ++i) {
      tasks.Go([&](const Context& ctx) {
        ctx.Wait();
        ++ended;
      });
    }
    tasks.Go([](const Context&) { throw std::runtime_error("boom"); });
    // The first task waits on release and ignores its own context, so without this the destructor
    // would wait forever. The expected 4 is that task plus the three that wait on ctx; the
    // throwing one adds nothing.
    release.Cancel();
  }
  EXPECT_EQ(ended.load(), 4);
}

TEST(BoundedQueue, FifoWithinCapacity) {
  BoundedQueue<std::string> q(2);
  EXPECT_EQ(q.capacity(), 2u);
  EXPECT_TRUE(q.TryPush("a"));
  EXPECT_TRUE(q.Push(Context::Background(), "b"));
  EXPECT_FALSE(q.TryPush("c")) << "full";
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(*q.TryPop(), "a");
  EXPECT_EQ(*q.Pop(Context::Background()), "b");
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(BoundedQueue, WaitersGiveUpWhenContextEnds) {
  struct Case {
    const char* name;
    bool fill;      // waiter pushes into a full queue, else pops from an empty one
    bool deadline;  // the context ends by deadline, else by cancel from another thread
  };
  for (auto c : {Case{"full, cancel", true, false}, Case{"full, deadline", true, true},
                 Case{"empty, cancel", false, false}, Case{"empty, deadline", false, true}}) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(1);
    if (c.fill) {
      ASSERT_TRUE(q.TryPush(1));
    }
    Context ctx = c.deadline ? Context::Background().WithTimeout(20ms) : Context::Background().WithCancel();
    auto waiter = std::async(std::launch::async, [&] { return c.fill ? q.Push(ctx, 2) : q.Pop(ctx).has_value(); });
    if (!c.deadline) ctx.Cancel();
    EXPECT_FALSE(waiter.get());
    EXPECT_EQ(q.size(), c.fill ? 1u : 0u) << "nothing was added or taken";
  }
}

TEST(BoundedQueue, BlockedProducerProceedsWhenConsumerTakes) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  Context ctx = Context::Background().WithCancel();
  auto producer = std::async(std::launch::async, [&] { return q.Push(ctx, 2); });
  EXPECT_EQ(*q.Pop(ctx), 1);
  EXPECT_TRUE(producer.get());
  EXPECT_EQ(*q.Pop(ctx), 2);
}

TEST(BoundedQueue, CloseFailsPushesAndDrainsPops) {
  BoundedQueue<int> q(4);
  q.TryPush(1);
  q.Close();
  // Three slots are free, so this fails because of the close and not for lack of room.
  EXPECT_FALSE(q.TryPush(2));
  EXPECT_FALSE(q.Push(Context::Background(), 3));
  EXPECT_EQ(*q.Pop(Context::Background()), 1);
  // Background has no end of its own, so it is the close that makes Pop on the drained queue
  // return empty instead of blocking.
  EXPECT_FALSE(q.Pop(Context::Background()).has_value());

  BoundedQueue<int> waiting(1);
  auto popper = std::async(std::launch::async, [&] { return waiting.Pop(Context::Background()); });
  waiting.Close();
  EXPECT_FALSE(popper.get().has_value());
}

// Several producers and consumers: every item arrives exactly once, and the queue never
// holds more than its capacity.
TEST(BoundedQueue, ManyProducersAndConsumers) {
  BoundedQueue<int> q(10);
  Context ctx = Context::Background().WithCancel();
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  std::vector<std::thread> producers, consumers;
  struct {
    Mutex mu;
    std::multiset<int> items ABSL_GUARDED_BY(mu);
  } got;
  std::atomic<size_t> max_size{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Values do not overlap between producers: producer 1 pushes 2000 to 3999, and all four
      // together 0 to 7999.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(ctx, p * kPerProducer + i));
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto v = q.Pop(ctx)) {
        size_t s = q.size();
        size_t m = max_size.load();
        // Raises the shared maximum: a failed exchange reloads m, and the loop ends once s is
        // stored or another consumer has recorded at least as much.
        while (s > m && !max_size.compare_exchange_weak(m, s)) {
        }
        MutexLock lock(&got.mu);
        got.items.insert(*v);
        // The queue is not closed, so consumers would block in Pop once it is empty; whoever
        // stores item 8000 ends the context and with it the consumers' loops.
        if (got.items.size() == kProducers * kPerProducer) ctx.Cancel();
      }
    });
  }
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();
  // The threads are joined, but items is declared guarded by mu, so the reads still take it.
  MutexLock lock(&got.mu);
  ASSERT_EQ(got.items.size(), static_cast<size_t>(kProducers * kPerProducer));
  EXPECT_EQ(std::set<int>(got.items.begin(), got.items.end()).size(), got.items.size()) << "an item arrived twice";
  EXPECT_LE(max_size.load(), 10u);
}

}  // namespace
}  // namespace tarn
