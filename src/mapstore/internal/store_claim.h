#pragma once

// The claims installs and the start-up sweep take on the directories they write or read.

#include <string>
#include <vector>

#include "mapstore/map_store.h"
#include "support/mutex.h"

namespace tarn::mapstore {

// Holds directories for its scope, all of them or none: those it writes against every other
// install, those it only copies from against installs that write them. It waits for the
// installs in its way, but fails at once (not ok()) when one of its directories is being
// downloaded into: that takes long, and the caller is told to come back.
class MapStore::Claim {
 public:
  Claim(MapStore* store, const std::vector<std::string>& writes, const std::vector<std::string>& reads = {})
      : store_(store), writes_(writes), reads_(reads) {
    MutexLock lock(&store_->mu_);
    for (;;) {
      bool wait = false;
      for (const auto& d : writes_) {
        if (!Free(d, true, &wait)) return;
      }
      for (const auto& d : reads_) {
        if (!Free(d, false, &wait)) return;
      }
      if (!wait) break;
      store_->released_.Wait(&store_->mu_);
    }
    for (const auto& d : writes_) store_->writing_.insert(d);
    for (const auto& d : reads_) ++store_->reading_[d];
    ok_ = true;
  }
  ~Claim() {
    if (!ok_) return;
    MutexLock lock(&store_->mu_);
    for (const auto& d : writes_) store_->writing_.erase(d);
    for (const auto& d : reads_) {
      if (--store_->reading_[d] == 0) store_->reading_.erase(d);
    }
    store_->released_.SignalAll();
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  bool ok() const { return ok_; }

 private:
  // False when `d` is being downloaded into; sets `wait` when another install is in the way.
  bool Free(const std::string& d, bool write, bool* wait) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(store_->mu_) {
    if (store_->writing_.count(d) == 0 && (!write || store_->reading_.count(d) == 0)) return true;
    if (store_->downloading_.count(d) > 0) return false;
    *wait = true;
    return true;
  }

  MapStore* store_;
  const std::vector<std::string> writes_, reads_;
  bool ok_ = false;
};

// Marks a claimed directory as being downloaded into, for its scope.
class MapStore::Downloading {
 public:
  Downloading(MapStore* store, const std::string& dir) : store_(store), dir_(dir) {
    MutexLock lock(&store_->mu_);
    store_->downloading_.insert(dir_);
    store_->released_.SignalAll();
  }
  ~Downloading() {
    MutexLock lock(&store_->mu_);
    store_->downloading_.erase(dir_);
  }
  Downloading(const Downloading&) = delete;
  Downloading& operator=(const Downloading&) = delete;

 private:
  MapStore* store_;
  const std::string dir_;
};

}  // namespace tarn::mapstore
