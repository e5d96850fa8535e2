#include "tunnel/internal/flow_control.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "support/mutex.h"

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

// Reads a message's parts in order; a chunk that spans two parts is copied into one.
class PartReader {
 public:
  explicit PartReader(MessageParts parts) : parts_(parts) {
    for (std::string_view p : parts) left_ += p.size();
  }
  uint64_t left() const { return left_; }
  // The next n bytes (n <= left()), valid until the next call.
  std::string_view Take(size_t n) {
    left_ -= n;
    while (index_ < parts_.size() && offset_ == parts_[index_].size()) Next();
    if (index_ == parts_.size() || parts_[index_].size() - offset_ >= n) {
      std::string_view out = n == 0 ? std::string_view() : parts_[index_].substr(offset_, n);
      offset_ += n;
      return out;
    }
    joined_.clear();
    while (joined_.size() < n) {
      const std::string_view piece = parts_[index_].substr(offset_, n - joined_.size());
      joined_.append(piece);
      offset_ += piece.size();
      if (offset_ == parts_[index_].size()) Next();
    }
    return joined_;
  }

 private:
  void Next() {
    ++index_;
    offset_ = 0;
  }

  const MessageParts parts_;
  size_t index_ = 0;
  size_t offset_ = 0;
  uint64_t left_ = 0;
  std::string joined_;
};

class FlowControlSender : public Sender {
 public:
  FlowControlSender(Context ctx, uint32_t window, ChunkFunc send_chunk, std::function<bool()> may_send_on_update)
      : ctx_(std::move(ctx)),
        send_chunk_(std::move(send_chunk)),
        may_send_on_update_(std::move(may_send_on_update)),
        window_(window) {}

  Err Send(MessageParts parts) override {
    MutexLock send_lock(&send_mu_);
    PartReader reader(parts);
    if (reader.left() > kMaxMessageSize) return MessageTooLargeError(reader.left());
    {
      MutexLock lock(&mu_);
      message_.emplace(std::move(reader));
      sending_ = true;
    }
    auto wake = ctx_.OnDone([this] {
      MutexLock lock(&mu_);
      waiter_.SignalAll();
    });
    SendWhileWindow();
    // Window updates send the rest on their own thread; this one wakes for the outcome, for
    // window left to it, or for the end of the call.
    MutexLock lock(&mu_);
    for (;;) {
      if (message_->outcome) return *std::exchange(message_, std::nullopt)->outcome;
      if (!sending_ && window_ > 0) {
        sending_ = true;
        lock.Unlock();
        SendWhileWindow();
        lock.Lock();
        continue;
      }
      if (!sending_ && ctx_.Done()) {
        message_.reset();
        lock.Unlock();
        return Err::FromContext(ctx_);
      }
      waiter_.Wait(&mu_);
    }
  }

  void UpdateWindow(uint32_t n) override {
    if (n == 0) return;
    {
      MutexLock lock(&mu_);
      // A window past the 32-bit range stays at its largest value.
      window_ = window_ > UINT32_MAX - n ? UINT32_MAX : window_ + n;
      if (!message_ || message_->outcome || sending_) return;
      if (may_send_on_update_ && !may_send_on_update_()) {
        // The sender goes on itself, waiting where it must.
        waiter_.SignalAll();
        return;
      }
      sending_ = true;
    }
    SendWhileWindow();
  }

  bool HasWindow(size_t bytes) const override {
    MutexLock lock(&mu_);
    return window_ >= bytes;
  }

 private:
  struct Message {
    explicit Message(PartReader r) : rest(std::move(r)), total(static_cast<uint32_t>(rest.left())) {}
    PartReader rest;
    const uint32_t total;
    bool first = true;
    std::optional<Err> outcome;  // set once the message is sent or a chunk failed
  };

  // Sends chunks of the message while the window lets them; the caller holds the right to send
  // (sending_), which this gives up when done.
  void SendWhileWindow() {
    for (;;) {
      std::string_view chunk;
      uint32_t total;
      bool first, more, last;
      {
        MutexLock lock(&mu_);
        if (message_->outcome || window_ == 0) {
          sending_ = false;
          // Whoever waits for the message may go on: the outcome, the rest of the window or
          // the end of the call is there.
          if (message_->outcome || window_ > 0 || ctx_.Done()) waiter_.SignalAll();
          return;
        }
        Message& m = *message_;
        const auto n = static_cast<uint32_t>(std::min<uint64_t>({m.rest.left(), window_, kMaxChunkSize}));
        window_ -= n;
        chunk = m.rest.Take(n);
        total = m.total;
        first = std::exchange(m.first, false);
        last = m.rest.left() == 0;
        more = !last && window_ > 0;
      }
      Err err = send_chunk_(chunk, total, first, more, last);
      if (!err.ok() || last) {
        MutexLock lock(&mu_);
        message_->outcome = std::move(err);
      }
    }
  }

  const Context ctx_;
  const ChunkFunc send_chunk_;
  const std::function<bool()> may_send_on_update_;
  Mutex send_mu_;  // held for the whole of Send: one message at a time
  mutable Mutex mu_;
  CondVar waiter_;  // Send may go on
  uint32_t window_ ABSL_GUARDED_BY(mu_);
  std::optional<Message> message_ ABSL_GUARDED_BY(mu_);  // the message Send is sending
  bool sending_ ABSL_GUARDED_BY(mu_) = false;            // a thread sends chunks of message_
};

class NoFlowControlSender : public Sender {
 public:
  explicit NoFlowControlSender(ChunkFunc send_chunk) : send_chunk_(std::move(send_chunk)) {}

  Err Send(MessageParts parts) override {
    MutexLock lock(&mu_);
    PartReader rest(parts);
    if (rest.left() > kMaxMessageSize) return MessageTooLargeError(rest.left());
    const auto total = static_cast<uint32_t>(rest.left());
    bool first = true;
    do {
      const std::string_view chunk = rest.Take(std::min<uint64_t>(rest.left(), kMaxChunkSize));
      const bool last = rest.left() == 0;
      if (Err err = send_chunk_(chunk, total, first, !last, last); !err.ok()) return err;
      first = false;
    } while (rest.left() > 0);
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

std::unique_ptr<Sender> NewFlowControlSender(Context ctx, uint32_t initial_window, ChunkFunc send_chunk,
                                             std::function<bool()> may_send_on_update) {
  return std::make_unique<FlowControlSender>(std::move(ctx), initial_window, std::move(send_chunk),
                                             std::move(may_send_on_update));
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
