/*
 * Blocks one thread until any of several DDS entities is ready or a context ends. Each added
 * object is remembered next to its DDS handle, and that handle doubles as the attach value, so
 * Wait can turn what DDS reports back into typed object pointers. A private guard condition,
 * attached at creation, lets the end of a context interrupt a blocked wait. Spin repeats Wait and
 * passes the results on.
 */
#include "rcl/wait.h"

#include <algorithm>

#include "rcl/internal/dds_util.h"
#include "support/format.h"

namespace tarn::rcl {

// ---- GuardCondition ---------------------------------------------------------------------

Result<std::unique_ptr<GuardCondition>> GuardCondition::Create() {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<GuardCondition> g(new GuardCondition());
  g->guard_ = dds_create_guardcondition(DDS_CYCLONEDDS_HANDLE);
  if (g->guard_ < 0) return internal::DdsError("create guard condition", g->guard_);
  return g;
}

GuardCondition::~GuardCondition() { internal::DeleteEntity(&guard_); }

// Triggers do not add up: two calls before a wait leave the guard set once and so wake one wait.
Error GuardCondition::Trigger() {
  if (dds_return_t rc = dds_set_guardcondition(guard_, true); rc < 0) {
    return internal::DdsError("trigger guard condition", rc);
  }
  return Error();
}

// ---- WaitSet ----------------------------------------------------------------------------

namespace {
// Attach value of the internal cancel guard; entries use their entity handles (> 0).
constexpr dds_attach_t kCancelTag = 0;
}  // namespace

Result<std::unique_ptr<WaitSet>> WaitSet::Create() {
  std::unique_ptr<WaitSet> ws(new WaitSet());
  // Owned by the library, not a participant, so entities of any context can be attached.
  ws->waitset_ = dds_create_waitset(DDS_CYCLONEDDS_HANDLE);
  if (ws->waitset_ < 0) return internal::DdsError("create wait set", ws->waitset_);
  ws->cancel_ = dds_create_guardcondition(DDS_CYCLONEDDS_HANDLE);
  if (ws->cancel_ < 0) return internal::DdsError("create wait set guard condition", ws->cancel_);
  // Attached for the whole life of the wait set, since Wait relies on it to notice a context
  // ending.
  if (dds_return_t rc = dds_waitset_attach(ws->waitset_, ws->cancel_, kCancelTag); rc < 0) {
    return internal::DdsError("attach wait set guard condition", rc);
  }
  return ws;
}

WaitSet::~WaitSet() {
  // The wait set goes first, while the guard attached to it still exists.
  internal::DeleteEntity(&waitset_);
  internal::DeleteEntity(&cancel_);
}

Error WaitSet::Attach(Kind kind, void* object, dds_entity_t entity) {
  // Refusing zero as well as negative handles keeps kCancelTag unique to the cancel guard.
  if (entity <= 0) return Error("wait set: entity is closed");
  for (const auto& e : entries_) {
    // Adding an object twice succeeds and changes nothing; identity is the object's address.
    if (e.object == object) return Error();
  }
  // Recorded before attaching and taken back on failure, so entries_ and the DDS attachments
  // agree.
  entries_.push_back(Entry{kind, object, entity});
  // The attach value is the entity handle itself (never 0, the cancel guard's value).
  if (dds_return_t rc = dds_waitset_attach(waitset_, entity, static_cast<dds_attach_t>(entity)); rc < 0) {
    entries_.pop_back();
    return internal::DdsError("wait set attach", rc);
  }
  return Error();
}

Error WaitSet::Detach(void* object) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.object == object; });
  if (it == entries_.end()) return Error("wait set: not attached");
  // Copied because erase invalidates the iterator.
  const dds_entity_t entity = it->entity;
  entries_.erase(it);
  if (dds_return_t rc = dds_waitset_detach(waitset_, entity); rc < 0) return internal::DdsError("wait set detach", rc);
  return Error();
}

// The handle is read once, here; the entry keeps this value until it is removed.
Error WaitSet::Add(Subscription& s) { return Attach(Kind::kSubscription, &s, s.wait_entity()); }
Error WaitSet::Add(Client& c) { return Attach(Kind::kClient, &c, c.wait_entity()); }
Error WaitSet::Add(Service& s) { return Attach(Kind::kService, &s, s.wait_entity()); }
Error WaitSet::Add(GuardCondition& g) { return Attach(Kind::kGuard, &g, g.wait_entity()); }
Error WaitSet::Remove(Subscription& s) { return Detach(&s); }
Error WaitSet::Remove(Client& c) { return Detach(&c); }
Error WaitSet::Remove(Service& s) { return Detach(&s); }
Error WaitSet::Remove(GuardCondition& g) { return Detach(&g); }

void WaitSet::Clear() {
  // The cancel guard has no entry, so it stays attached and the wait set remains usable.
  for (const auto& e : entries_) dds_waitset_detach(waitset_, e.entity);
  entries_.clear();
}

Result<WaitResult> WaitSet::Wait(const Context& ctx, std::optional<std::chrono::nanoseconds> timeout) {
  if (ctx.Done()) return ctx.Err();
  // Runs when the context ends and makes the blocked dds_waitset_wait below return.
  Context::Registration wake = ctx.OnDone([this] { dds_set_guardcondition(cancel_, true); });
  // No timeout waits forever; a negative one, say -5 ns, becomes 0 and only polls.
  const dds_duration_t reltime =
      timeout ? std::max<dds_duration_t>(0, static_cast<dds_duration_t>(timeout->count())) : DDS_INFINITY;
  // One slot per entry plus one for the cancel guard: three entries need four.
  std::vector<dds_attach_t> xs(entries_.size() + 1);
  const dds_return_t n = dds_waitset_wait(waitset_, xs.data(), xs.size(), reltime);
  wake.Reset();
  if (n < 0) return internal::DdsError("wait", n);
  // A context end wins over ready entities. Attached guards are not taken on this path, so they
  // stay triggered for the next wait. The cancel guard is reset, or that wait would wake at once.
  if (ctx.Done()) {
    dds_set_guardcondition(cancel_, false);
    return ctx.Err();
  }
  WaitResult out;
  if (n == 0) {
    out.timed_out = true;
    return out;
  }
  // DDS returns how many entities triggered, which may exceed the array size, so the loop is
  // bounded by the array.
  const size_t count = std::min<size_t>(static_cast<size_t>(n), xs.size());
  for (size_t i = 0; i < count; ++i) {
    if (xs[i] == kCancelTag) {
      // A cancel left over from an earlier context: clear it.
      dds_set_guardcondition(cancel_, false);
      continue;
    }
    const auto entity = static_cast<dds_entity_t>(xs[i]);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.entity == entity; });
    if (it == entries_.end()) continue;
    switch (it->kind) {
      case Kind::kSubscription:
        out.subscriptions.push_back(static_cast<Subscription*>(it->object));
        break;
      case Kind::kClient:
        out.clients.push_back(static_cast<Client*>(it->object));
        break;
      case Kind::kService:
        out.services.push_back(static_cast<Service*>(it->object));
        break;
      case Kind::kGuard: {
        bool was = false;
        // Reads and resets the guard in one step; left set, it would end the next wait
        // immediately.
        dds_take_guardcondition(entity, &was);
        out.guard_conditions.push_back(static_cast<GuardCondition*>(it->object));
        break;
      }
    }
  }
  return out;
}

Error WaitSet::Spin(const Context& ctx, const std::function<void(const WaitResult&)>& dispatch) {
  while (true) {
    // Without a timeout, only an error leaves the loop, the context's own included. Dispatch runs
    // on this thread between waits, so it may add or remove entities; a message it leaves untaken
    // makes the next Wait return at once.
    auto r = Wait(ctx);
    if (!r.ok()) return r.error();
    if (!r->timed_out) dispatch(*r);
  }
}

}  // namespace tarn::rcl
