#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/context.h"
#include "tunnel/err.h"

namespace tarn::tunnel {

inline constexpr uint64_t kMaxMessageSize = 4294967295u;  // largest `size` of MessageData
inline constexpr size_t kMaxChunkSize = 16384;
inline constexpr uint32_t kInitialWindowSize = 65536;

// Status 8 "flow control window exceeded".
const Err& FlowControlError();
// Status 8 for a serialised message above kMaxMessageSize.
Err MessageTooLargeError(uint64_t size);

// One request data frame as the read loop hands it to a stream.
struct DataFrame {
  bool envelope = false;  // request_message; else more_request_data
  uint32_t size = 0;      // the envelope's total size
  std::string data;
};

// Sends one chunk of a message: (chunk, the message's whole length, first chunk?, does
// another chunk of it follow at once, without waiting for window?, last chunk?).
using ChunkFunc = std::function<Err(std::string_view chunk, uint32_t total, bool first, bool more, bool last)>;

// A serialised message as the pieces it is kept in, which chunks are cut from without copying
// it whole.
using MessageParts = std::span<const std::string_view>;

// Cuts serialised messages into chunk frames.
class Sender {
 public:
  virtual ~Sender() = default;
  // Sends one whole message; chunks of two messages never interleave.
  virtual Err Send(MessageParts message) = 0;
  Err Send(std::string_view data) { return Send(MessageParts(&data, 1)); }
  // The peer accepts n more bytes (runs on the read thread; never waits for a sender). A
  // message waiting for window goes on from here.
  virtual void UpdateWindow(uint32_t n) = 0;
  // Whether `bytes` could go out now without waiting for window.
  virtual bool HasWindow(size_t bytes = 1) const = 0;
};

// Queues request data frames from the read loop until the handler takes them.
class Receiver {
 public:
  enum class Take { kFrame, kNone, kEnded };

  virtual ~Receiver() = default;
  virtual Err Accept(DataFrame frame) = 0;
  // The next frame without waiting: kNone while none is queued, kEnded once closed and
  // drained, or cancelled. The frame's window stays taken until Release.
  virtual Take TryDequeue(DataFrame* out) = 0;
  // The handler took n bytes of dequeued frames: they go back to the window and to the peer.
  virtual void Release(uint32_t n) = 0;
  // The request side ended: what is queued is still delivered.
  virtual void Close() = 0;
  // The call ended: nothing more is delivered.
  virtual void Cancel() = 0;
};

// Sender under a send window that starts at initial_window; the end of ctx ends a wait for window.
// A window update sends the chunks it lets go on its own thread, unless may_send_on_update()
// says no: then the waiting Send goes on. Chunks are never sent by two threads at once.
std::unique_ptr<Sender> NewFlowControlSender(Context ctx, uint32_t initial_window, ChunkFunc send_chunk,
                                             std::function<bool()> may_send_on_update = nullptr);
std::unique_ptr<Sender> NewNoFlowControlSender(ChunkFunc send_chunk);

// Receiver with a receive window; update_window(n) announces n bytes taken by the handler.
std::unique_ptr<Receiver> NewFlowControlReceiver(uint32_t window, std::function<void(uint32_t)> update_window);
// Receiver without a window: a frame beyond the one queued holds the tunnel's reads
// (hold_reads(true)) until that one is dequeued (hold_reads(false)).
std::unique_ptr<Receiver> NewNoFlowControlReceiver(std::function<void(bool hold)> hold_reads);

}  // namespace tarn::tunnel
