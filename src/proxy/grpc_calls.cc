/*
 * Gives each handler a context that ends together with its gRPC call. A watch registers the call
 * and its context under the mutex and wakes the poller thread, which looks for cancelled calls and
 * cancels their contexts; when the handler returns, the watch takes its entry out again. Deadlines
 * need no polling, since they are set on the context itself.
 */
#include "proxy/grpc_calls.h"

#include <chrono>
#include <vector>

#include "support/log.h"

namespace tarn::proxy {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

}  // namespace

grpc::Status GrpcCalls::Recovered(const char* what) {
  log::Errorf("Recovered from panic: %v", what);
  return grpc::Status(grpc::StatusCode::UNKNOWN, what);
}

// The thread may lock the mutex at once, so poller_ has to stay the last member declared: the
// others are then built before it starts.
GrpcCalls::GrpcCalls() : poller_([this] { Poll(); }) {}

GrpcCalls::~GrpcCalls() {
  {
    MutexLock lock(&mu_);
    // Set under the lock, so that the poller cannot miss the signal between testing stop_ and
    // starting to wait.
    stop_ = true;
  }
  cv_.SignalAll();
  poller_.join();
}

GrpcCalls::Watch::Watch(GrpcCalls& calls, grpc::ServerContext* call) : calls(calls) {
  ctx = Context::Background().WithCancel();
  const auto deadline = call->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    // gRPC gives a wall-clock time, so only the time left is carried over: a deadline 3 s ahead
    // becomes the context clock's now plus 3 s. The maximum time point means no deadline and must
    // not enter this sum.
    ctx = ctx.WithDeadline(Context::Clock::now() + (deadline - std::chrono::system_clock::now()));
  }
  MutexLock lock(&calls.mu_);
  id = calls.next_id_++;
  calls.watched_.emplace(id, std::make_pair(call, ctx));
  calls.cv_.SignalAll();
}

GrpcCalls::Watch::~Watch() {
  MutexLock lock(&calls.mu_);
  // Once the entry is gone the poller no longer touches the ServerContext, which must not be used
  // after the handler has returned.
  calls.watched_.erase(id);
}

void GrpcCalls::Poll() {
  MutexLock lock(&mu_);
  while (!stop_) {
    if (watched_.empty()) {
      // With no call to watch, the thread sleeps until it is signalled instead of waking every 50
      // ms.
      cv_.Wait(&mu_);
      continue;
    }
    std::vector<Context> cancelled;
    for (auto& [id, watched] : watched_) {
      // The contexts are copied out because a handler may finish and erase its entry while the
      // lock is released below.
      if (watched.first->IsCancelled() && !watched.second.Done()) cancelled.push_back(watched.second);
    }
    // Cancelling runs the contexts' callbacks: not under our lock.
    lock.Unlock();
    for (const Context& ctx : cancelled) ctx.Cancel();
    lock.Lock();
    cv_.WaitFor(&mu_, kPollInterval);
  }
}

}  // namespace tarn::proxy
