#include "support/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "support/mutex.h"

namespace tarn {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  explicit ContextState(bool can_end) : cancellable(can_end) {}
  ~ContextState();

  // Ends the context once: records why, wakes waiters, then runs the callbacks one by one.
  void Finish(const Error& why);
  Context::Registration Register(std::function<void()> fn, const std::shared_ptr<ContextState>& self);
  void Unregister(uint64_t id);

  const bool cancellable;                      // false only for the background context
  std::optional<Context::TimePoint> deadline;  // fixed before the state is shared
  std::shared_ptr<ContextState> parent;        // kept alive: its end, deadline included, ends this
  Context::Registration parent_link;           // set once right after construction
  bool own_timer = false;                      // fixed before the state is shared

  std::atomic<bool> done{false};
  Mutex mu;
  CondVar cv;  // signalled on ending and after each callback returns
  Error err ABSL_GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks ABSL_GUARDED_BY(mu);  // pending ones only
  uint64_t next_id ABSL_GUARDED_BY(mu) = 1;
  uint64_t running_id ABSL_GUARDED_BY(mu) = 0;  // callback now running
  std::thread::id running_thread ABSL_GUARDED_BY(mu);

  // Position in the deadline timer; guarded by the timer's mutex (the analysis cannot name it).
  bool in_timer = false;
  std::multimap<Context::TimePoint, ContextState*>::iterator timer_pos;
};

}  // namespace detail

namespace {

using detail::ContextState;

// One process-wide thread ends contexts whose deadline has passed. Never destroyed, so
// contexts released during static destruction still find it.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  void Add(const std::shared_ptr<ContextState>& s) {
    MutexLock lock(&mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    s->timer_pos = queue_.emplace(*s->deadline, s.get());
    s->in_timer = true;
    if (s->timer_pos == queue_.begin()) cv_.Signal();
  }

  void Remove(ContextState* s) {
    MutexLock lock(&mu_);
    if (!s->in_timer) return;
    queue_.erase(s->timer_pos);
    s->in_timer = false;
  }

 private:
  void Run() {
    MutexLock lock(&mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(&mu_);
        continue;
      }
      auto now = Context::Clock::now();
      if (auto next = queue_.begin()->first; next > now) {
        // A copy: the entry may be erased while this waits.
        cv_.WaitUntil(&mu_, next);
        continue;
      }
      std::vector<std::shared_ptr<ContextState>> expired;
      while (!queue_.empty() && queue_.begin()->first <= now) {
        // A state being destroyed waits in Remove() for mu_, so the pointer is still valid.
        ContextState* s = queue_.begin()->second;
        s->in_timer = false;
        queue_.erase(queue_.begin());
        if (auto alive = s->weak_from_this().lock()) expired.push_back(std::move(alive));
      }
      lock.Unlock();
      for (auto& s : expired) s->Finish(ContextDeadlineExceeded());
      expired.clear();  // a last reference may go here, and its destructor takes mu_
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;  // the earliest deadline changed
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  std::multimap<Context::TimePoint, ContextState*> queue_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

namespace detail {

ContextState::~ContextState() {
  if (own_timer) DeadlineTimer::Get().Remove(this);
}

void ContextState::Finish(const Error& why) {
  MutexLock lock(&mu);
  if (done.load() || !cancellable) return;
  err = why;
  done.store(true);
  cv.SignalAll();
  // Callbacks stay in the map until they run, so a registration dropped meanwhile
  // removes its callback instead of racing with it.
  while (!callbacks.empty()) {
    auto node = callbacks.extract(callbacks.begin());
    running_id = node.key();
    running_thread = std::this_thread::get_id();
    lock.Unlock();
    node.mapped()();
    lock.Lock();
    running_id = 0;
    cv.SignalAll();
  }
  lock.Unlock();
  if (own_timer) DeadlineTimer::Get().Remove(this);
}

Context::Registration ContextState::Register(std::function<void()> fn, const std::shared_ptr<ContextState>& self) {
  {
    MutexLock lock(&mu);
    if (!done.load()) {
      uint64_t id = next_id++;
      callbacks.emplace(id, std::move(fn));
      return Context::Registration(self, id);
    }
  }
  fn();
  return {};
}

void ContextState::Unregister(uint64_t id) {
  MutexLock lock(&mu);
  if (callbacks.erase(id) > 0) return;
  while (running_id == id && running_thread != std::this_thread::get_id()) cv.Wait(&mu);
}

}  // namespace detail

// gRPC's codes CANCELLED and DEADLINE_EXCEEDED, so a call ended by its caller answers as gRPC would.
Error ContextCanceled() { return Error("context canceled", {1, "context canceled"}); }
Error ContextDeadlineExceeded() { return Error("context deadline exceeded", {4, "context deadline exceeded"}); }

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context::Context() {
  static const std::shared_ptr<ContextState> background = std::make_shared<ContextState>(false);
  state_ = background;
}

Context Context::Derive(std::optional<TimePoint> deadline) const {
  auto child = std::make_shared<ContextState>(true);
  // A deadline no earlier than the parent's is the parent's: the child then ends only
  // through the parent, with the parent's reason.
  bool own_deadline = deadline && (!state_->deadline || *deadline < *state_->deadline);
  child->deadline = own_deadline ? deadline : state_->deadline;
  child->own_timer = own_deadline;
  if (state_->cancellable) {
    child->parent = state_;
    std::weak_ptr<ContextState> weak = child;
    ContextState* parent = state_.get();  // alive while it runs its callbacks
    child->parent_link = state_->Register(
        [weak, parent] {
          Error why;
          {
            MutexLock lock(&parent->mu);
            why = parent->err;
          }
          if (auto c = weak.lock()) c->Finish(why);
        },
        state_);
  }
  if (own_deadline && !child->done.load()) {
    if (*deadline <= Clock::now()) {
      child->Finish(ContextDeadlineExceeded());
    } else {
      DeadlineTimer::Get().Add(child);
    }
  }
  return Context(std::move(child));
}

Context Context::WithCancel() const { return Derive(std::nullopt); }

Context Context::WithDeadline(TimePoint deadline) const { return Derive(deadline); }

void Context::Cancel() const { state_->Finish(ContextCanceled()); }

bool Context::Done() const { return state_->done.load(); }

Error Context::Err() const {
  if (!state_->done.load()) return {};
  MutexLock lock(&state_->mu);
  return state_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const { return state_->deadline; }

void Context::Wait() const {
  MutexLock lock(&state_->mu);
  while (!state_->done.load()) state_->cv.Wait(&state_->mu);
}

bool Context::Wait(TimePoint until) const {
  MutexLock lock(&state_->mu);
  while (!state_->done.load()) {
    if (!state_->cv.WaitUntil(&state_->mu, until)) return state_->done.load();
  }
  return true;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_->cancellable) return {};
  return state_->Register(std::move(fn), state_);
}

}  // namespace tarn
