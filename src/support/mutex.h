#pragma once

// The mutex of the whole tree: std::mutex and std::condition_variable under clang's
// thread-safety annotations, with the call shapes of absl::Mutex. Fields a mutex guards say so
// and CI checks every access (scripts/check-thread-safety.sh):
//
//   Mutex mu_;
//   CondVar drained_;                            // count_ reached zero
//   int count_ ABSL_GUARDED_BY(mu_) = 0;
//   void DropLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
//
//   MutexLock lock(&mu_);
//   while (count_ != 0) drained_.Wait(&mu_);
//
// Not absl::Mutex: Debian's abseil is built without ThreadSanitizer, so TSan cannot see its
// locking and takes every guarded access for a race. TSan sees pthread mutexes.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "absl/base/thread_annotations.h"

#if defined(__SANITIZE_THREAD__)
#define TARN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARN_TSAN 1
#endif
#endif
#if defined(TARN_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace tarn {

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  // Tells the analysis that the caller holds the lock where it cannot see so.
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` for its scope. Like std::unique_lock it may let go and take it again within
// the scope; it unlocks at the end only what it holds then.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() ABSL_UNLOCK_FUNCTION() {
    mu_->Unlock();
    held_ = false;
  }
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// Waits for a change under a Mutex. Wakes may be spurious: wait in a loop on the condition.
class CondVar {
 public:
  void Wait(Mutex* mu) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False once `deadline` has passed.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex* mu, const std::chrono::time_point<Clock, Duration>& deadline)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock lock(mu->mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool WaitFor(Mutex* mu, const std::chrono::duration<Rep, Period>& timeout) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Marks a hand-over through a library that ThreadSanitizer cannot see into (gRPC's completion
// queue): what one thread did before HandOver(p) happens before what another does after
// TakeOver(p). No-ops in other builds.
#if defined(TARN_TSAN)
inline void HandOver(void* p) { __tsan_release(p); }
inline void TakeOver(void* p) { __tsan_acquire(p); }
#else
inline void HandOver(void*) {}
inline void TakeOver(void*) {}
#endif

}  // namespace tarn
