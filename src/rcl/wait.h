#pragma once

// Wait sets over subscriptions, clients, services and guard conditions.
//
//   auto ws = WaitSet::Create();
//   (*ws)->Add(*sub);
//   (*ws)->Add(*stop_guard);
//   Error err = (*ws)->Spin(ctx, [&](const WaitResult& ready) {
//     for (Subscription* s : ready.subscriptions) { ... s->Take(&msg) ... }
//   });                                       // returns ctx.Err() once ctx ends
//
// A wait ends when an attached entity is ready (a subscription or service with data
// waiting, a client with a kept reply, a triggered guard condition), when its context ends,
// or when its timeout passes. A triggered guard condition wakes one wait and is reset by it.
// One thread waits on a wait set at a time; Add/Remove happen between waits. Entities must
// outlive their membership (Remove them or Clear before destroying them).

#include <dds/dds.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "rcl/service.h"
#include "rcl/topic.h"
#include "support/context.h"
#include "support/error.h"

namespace tarn::rcl {

// Wakes a wait from another thread.
class GuardCondition {
 public:
  static Result<std::unique_ptr<GuardCondition>> Create();
  ~GuardCondition();
  GuardCondition(const GuardCondition&) = delete;
  GuardCondition& operator=(const GuardCondition&) = delete;

  // Safe from any thread, also from a Context::OnDone callback.
  Error Trigger();
  dds_entity_t wait_entity() const { return guard_; }

 private:
  GuardCondition() = default;
  dds_entity_t guard_ = 0;
};

struct WaitResult {
  std::vector<Subscription*> subscriptions;
  std::vector<Client*> clients;
  std::vector<Service*> services;
  std::vector<GuardCondition*> guard_conditions;
  bool timed_out = false;
};

class WaitSet {
 public:
  static Result<std::unique_ptr<WaitSet>> Create();
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  Error Add(Subscription& s);
  Error Add(Client& c);
  Error Add(Service& s);
  Error Add(GuardCondition& g);
  Error Remove(Subscription& s);
  Error Remove(Client& c);
  Error Remove(Service& s);
  Error Remove(GuardCondition& g);
  void Clear();

  // Blocks until something attached is ready (listed in the result), `timeout` passes
  // (timed_out), or `ctx` ends (ctx.Err() unchanged).
  Result<WaitResult> Wait(const Context& ctx, std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  // Waits and hands each non-empty result to `dispatch` until `ctx` ends, then returns
  // ctx.Err(); returns earlier with the error of a failed wait.
  Error Spin(const Context& ctx, const std::function<void(const WaitResult&)>& dispatch);

 private:
  enum class Kind { kSubscription, kClient, kService, kGuard };
  struct Entry {
    Kind kind;
    void* object;
    dds_entity_t entity;
  };
  WaitSet() = default;
  Error Attach(Kind kind, void* object, dds_entity_t entity);
  Error Detach(void* object);

  dds_entity_t waitset_ = 0;
  dds_entity_t cancel_ = 0;  // guard condition set when the wait's context ends
  std::vector<Entry> entries_;
};

}  // namespace tarn::rcl
