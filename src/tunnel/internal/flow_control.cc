#include "tunnel/internal/flow_control.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>

#include "support/mutex.h"
#include "support/sync.h"

namespace tarn::tunnel {

const Err& FlowControlError() {
  static const Err err = Err::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "flow control window exceeded");
  return err;
}

Err MessageTooLargeError(uint64_t size) {
  return Err::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "serialized message is too large: " + std::to_string(size) +
                                                               " bytes > maximum " + std::to_string(kMaxMessageSize) +
                                                               " bytes");
}

namespace {

class FlowControlSender : public Sender {
 public:
  FlowControlSender(Context ctx, uint32_t window, ChunkFunc send_chunk)
      : ctx_(std::move(ctx)), send_chunk_(std::move(send_chunk)), window_(window) {}

  Err Send(std::string_view data) override {
    MutexLock lock(&mu_);
    if (data.size() > kMaxMessageSize) return MessageTooLargeError(data.size());
    const auto total = static_cast<uint32_t>(data.size());
    std::string_view rest = data;
    bool first = true;
    for (;;) {
      uint32_t window = window_.load();
      if (window == 0) {
        if (!window_updates_.Pop(ctx_)) return Err::FromContext(ctx_);
        continue;
      }
      const auto chunk =
          static_cast<uint32_t>(std::min<size_t>({rest.size(), static_cast<size_t>(window), kMaxChunkSize}));
      if (!window_.compare_exchange_strong(window, window - chunk)) continue;
      // The window only shrinks here, so what is left of it now is there for the next chunk.
      const bool more = chunk < rest.size() && window - chunk > 0;
      if (Err err = send_chunk_(rest.substr(0, chunk), total, first, more); !err.ok()) return err;
      if (chunk == rest.size()) return Err();
      rest.remove_prefix(chunk);
      first = false;
    }
  }

  void UpdateWindow(uint32_t n) override {
    if (n == 0) return;
    uint32_t before = window_.load();
    uint32_t after;
    do {
      // A window past the 32-bit range stays at its largest value.
      after = before > UINT32_MAX - n ? UINT32_MAX : before + n;
    } while (!window_.compare_exchange_weak(before, after));
    // A wake-up already pending takes this one along.
    if (before == 0) window_updates_.TryPush(true);
  }

  bool HasWindow(size_t bytes) const override { return window_.load() >= bytes; }

 private:
  const Context ctx_;
  ChunkFunc send_chunk_;
  std::atomic<uint32_t> window_;
  BoundedQueue<bool> window_updates_{1};  // at most one pending wake-up of a waiting Send
  Mutex mu_;                              // held for the whole of Send
};

class NoFlowControlSender : public Sender {
 public:
  explicit NoFlowControlSender(ChunkFunc send_chunk) : send_chunk_(std::move(send_chunk)) {}

  Err Send(std::string_view data) override {
    MutexLock lock(&mu_);
    if (data.size() > kMaxMessageSize) return MessageTooLargeError(data.size());
    const auto total = static_cast<uint32_t>(data.size());
    std::string_view rest = data;
    bool first = true;
    do {
      const size_t chunk = std::min(rest.size(), kMaxChunkSize);
      if (Err err = send_chunk_(rest.substr(0, chunk), total, first, chunk < rest.size()); !err.ok()) return err;
      rest.remove_prefix(chunk);
      first = false;
    } while (!rest.empty());
    return Err();
  }
  void UpdateWindow(uint32_t) override {}
  bool HasWindow(size_t) const override { return true; }

 private:
  ChunkFunc send_chunk_;
  Mutex mu_;  // held for the whole of Send
};

uint32_t Measure(const DataFrame& frame) { return static_cast<uint32_t>(frame.data.size()); }

class FlowControlReceiver : public Receiver {
 public:
  FlowControlReceiver(uint32_t window, std::function<void(uint32_t)> update_window)
      : update_window_(std::move(update_window)), window_(window) {}

  Err Accept(DataFrame frame) override {
    const uint32_t n = Measure(frame);
    MutexLock lock(&mu_);
    if (closed_) return Err();
    if (window_ < n) return FlowControlError();
    window_ -= n;
    items_.push_back(std::move(frame));
    return Err();
  }

  Take TryDequeue(DataFrame* out) override {
    MutexLock lock(&mu_);
    if (cancelled_) return Take::kEnded;
    if (items_.empty()) return closed_ ? Take::kEnded : Take::kNone;
    *out = std::move(items_.front());
    items_.pop_front();
    return Take::kFrame;
  }

  void Release(uint32_t n) override {
    if (n == 0) return;
    {
      MutexLock lock(&mu_);
      window_ += n;
    }
    update_window_(n);
  }

  void Close() override {
    MutexLock lock(&mu_);
    closed_ = true;
  }

  void Cancel() override {
    std::deque<DataFrame> dropped;
    MutexLock lock(&mu_);
    if (cancelled_) return;
    cancelled_ = true;
    dropped.swap(items_);
  }

 private:
  std::function<void(uint32_t)> update_window_;
  Mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  std::deque<DataFrame> items_ ABSL_GUARDED_BY(mu_);
  uint32_t window_ ABSL_GUARDED_BY(mu_);
};

class NoFlowControlReceiver : public Receiver {
 public:
  explicit NoFlowControlReceiver(std::function<void(bool)> hold_reads) : hold_reads_(std::move(hold_reads)) {}

  // The frame after the one queued stops the tunnel's reads until the handler takes that one.
  Err Accept(DataFrame frame) override {
    {
      MutexLock lock(&mu_);
      if (closed_) return Err();
      items_.push_back(std::move(frame));
      if (holding_ || items_.size() < 2) return Err();
      holding_ = true;
    }
    hold_reads_(true);
    return Err();
  }

  Take TryDequeue(DataFrame* out) override {
    {
      MutexLock lock(&mu_);
      if (items_.empty()) return closed_ ? Take::kEnded : Take::kNone;
      *out = std::move(items_.front());
      items_.pop_front();
      if (!holding_ || items_.size() > 1) return Take::kFrame;
      holding_ = false;
    }
    hold_reads_(false);
    return Take::kFrame;
  }
  void Release(uint32_t) override {}

  // What is queued is still delivered; the reads go on.
  void Close() override {
    {
      MutexLock lock(&mu_);
      closed_ = true;
      if (!holding_) return;
      holding_ = false;
    }
    hold_reads_(false);
  }
  void Cancel() override {
    std::deque<DataFrame> dropped;
    {
      MutexLock lock(&mu_);
      closed_ = true;
      dropped.swap(items_);
      if (!holding_) return;
      holding_ = false;
    }
    hold_reads_(false);
  }

 private:
  const std::function<void(bool)> hold_reads_;
  Mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;   // raised once
  bool holding_ ABSL_GUARDED_BY(mu_) = false;  // the tunnel's reads are held
  std::deque<DataFrame> items_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Sender> NewFlowControlSender(Context ctx, uint32_t initial_window, ChunkFunc send_chunk) {
  return std::make_unique<FlowControlSender>(std::move(ctx), initial_window, std::move(send_chunk));
}

std::unique_ptr<Sender> NewNoFlowControlSender(ChunkFunc send_chunk) {
  return std::make_unique<NoFlowControlSender>(std::move(send_chunk));
}

std::unique_ptr<Receiver> NewFlowControlReceiver(uint32_t window, std::function<void(uint32_t)> update_window) {
  return std::make_unique<FlowControlReceiver>(window, std::move(update_window));
}

std::unique_ptr<Receiver> NewNoFlowControlReceiver(std::function<void(bool)> hold_reads) {
  return std::make_unique<NoFlowControlReceiver>(std::move(hold_reads));
}

}  // namespace tarn::tunnel
