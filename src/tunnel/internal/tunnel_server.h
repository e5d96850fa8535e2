#pragma once

// The engine of one tunnel: the carrying stream, the read loop with its stream table, and the
// tunnelled streams. Used by ReverseTunnelServer; not an interface of its own.
//
// Lock order, where locks nest: a stream's write_mu_, then its sender's lock, then the
// tunnel's send_mu_. A stream's read_mu_, then its receiver's lock, half_mu_ or updates_mu_
// (the last then the task pool's lock). TunnelServer::mu_ (the stream table), finish_mu_ and
// the contexts' locks are taken alone. No lock is held while a request goes to its call.

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "grpctunnel/v1/tunnel.pb.h"
#include "support/context.h"
#include "support/mutex.h"
#include "tunnel/err.h"
#include "tunnel/internal/flow_control.h"
#include "tunnel/internal/metadata.h"
#include "tunnel/internal/tasks.h"
#include "tunnel/registry.h"

namespace tarn::tunnel {

using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;

// The robot's end of OpenReverseTunnel, safe for many senders and one reader. Frames arrive
// as bytes and are parsed here, so that a frame that does not parse is told from the end.
class TunnelStream {
 public:
  using Raw = grpc::ClientReaderWriterInterface<ServerToClient, grpc::ByteBuffer>;
  enum class RecvResult { kFrame, kEnd, kUnparsable };
  explicit TunnelStream(std::unique_ptr<Raw> raw) : raw_(std::move(raw)) {}

  // Fails with the end-of-stream error once the sending side is closed. A frame sent with
  // `more` may wait in gRPC's buffers for the next frame: only for frames whose sender is
  // sure to send another one promptly.
  Err Send(const ServerToClient& frame, bool more = false) { return SendIf(frame, nullptr, more); }
  // Sends only while still_wanted() holds, asked under the send lock; a frame no longer
  // wanted counts as sent.
  Err SendIf(const ServerToClient& frame, const std::function<bool()>& still_wanted, bool more = false);
  Err CloseSend();
  RecvResult Recv(ClientToServer* frame);
  // Ends the use of the stream; later sends fail. Returns the stream's status.
  grpc::Status Finish();

 private:
  std::unique_ptr<Raw> raw_;
  Mutex send_mu_;  // around every send and CloseSend
  bool closed_ ABSL_GUARDED_BY(send_mu_) = false;
  Mutex recv_mu_;  // around every receive
};

class TunnelServer;

// Where a stream's request messages go: the call that runs its handler. Called without any
// lock of the stream held, one call at a time.
class RequestSink {
 public:
  virtual ~RequestSink() = default;
  // One whole request message. For a client-streaming call the next one follows only once
  // the handler took this one (ServerStream::MessageTaken); otherwise this is the only one,
  // given once the client half-closed.
  virtual void OnRequest(std::string message) = 0;
  // No more requests: the end of stream, the end of the call, or a protocol error in the
  // request data (protocol_error: the stream is finished with err).
  virtual void OnRequestsEnd(const Err& err, bool protocol_error) = 0;
};

// One tunnelled call.
class ServerStream : public std::enable_shared_from_this<ServerStream> {
 public:
  ServerStream(TunnelServer* svr, Context ctx, int64_t stream_id, std::string method, const MethodInfo& flags,
               grpctunnel::v1::ProtocolRevision revision, uint32_t initial_send_window, Metadata request_headers);
  ~ServerStream() { stop_reading_.Reset(); }

  // A frame from the read loop.
  void AcceptClientFrame(ClientToServer& frame);
  // Starts handing request messages to sink; once, before any frame of the stream.
  void Attach(std::shared_ptr<RequestSink> sink);
  // The handler took the last message of a client-streaming call: the next one may follow.
  void MessageTaken();

  // As a server stream, for the handler.
  Err SetHeader(const Metadata& md) { return SetHeaderImpl(&md, false); }
  Err SendHeader(const Metadata* md) { return SetHeaderImpl(md, true); }
  // Fails with "already finished" after the finish.
  Err SetTrailer(const Metadata& md);
  // Sends one serialised response; fails once the stream is finished.
  Err SendMsg(std::string_view data);
  // Whether a response of this size would go out without waiting for the client's window.
  bool CanSendNow(size_t bytes) const { return sender_->HasWindow(bytes); }
  // Ends the call once and tells the peer its outcome. With send_inline the closing frames go
  // out on this thread; else on a task (for the read loop's thread).
  void Finish(const Err& err, bool send_inline);

  const Context& ctx() const { return ctx_; }
  const std::string& method() const { return method_; }
  int64_t stream_id() const { return stream_id_; }
  bool is_client_stream() const { return is_client_stream_; }
  bool is_server_stream() const { return is_server_stream_; }
  const Metadata& request_headers() const { return request_headers_; }

 private:
  // What the request side hands to the sink next.
  struct Delivery {
    std::string message;
    bool end = false;  // no message: the requests ended with err
    Err err;
    bool protocol_error = false;
  };
  // Hands what is ready to the sink, on whichever thread made it ready; one thread at a time.
  void Pump();
  std::optional<Delivery> NextLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(read_mu_);
  // Sends a window update of n bytes from a task, in order with the others.
  void QueueWindowUpdate(uint32_t n);
  void HalfClose(Err err);
  bool half_closed() const { return half_closed_flag_.load(); }
  Err HalfClosedErr();
  Err SetHeaderImpl(const Metadata* md, bool send_now);
  Err SendHeadersLocked(bool more) ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mu_);
  Err SendChunk(std::string_view chunk, uint32_t total, bool first, bool more);

  TunnelServer* const svr_;
  const Context ctx_;
  const int64_t stream_id_;
  const std::string method_;
  const bool is_client_stream_;
  const bool is_server_stream_;
  const Metadata request_headers_;
  std::unique_ptr<Sender> sender_;
  std::shared_ptr<Receiver> receiver_;
  Context::Registration stop_reading_;  // the end of the call ends reads

  Mutex updates_mu_;
  std::vector<uint32_t> updates_ ABSL_GUARDED_BY(updates_mu_);  // window updates not sent yet

  Mutex finish_mu_;
  std::optional<Err> finish_err_ ABSL_GUARDED_BY(finish_mu_);  // the first finish's error decides

  Mutex half_mu_;
  std::atomic<bool> half_closed_flag_{false};
  Err half_closed_err_ ABSL_GUARDED_BY(half_mu_);  // set once, with half_closed_flag_

  // The reassembly of request messages and their hand-over to the sink.
  Mutex read_mu_;
  std::shared_ptr<RequestSink> sink_ ABSL_GUARDED_BY(read_mu_);
  bool pumping_ ABSL_GUARDED_BY(read_mu_) = false;     // a thread is in Pump
  bool pump_again_ ABSL_GUARDED_BY(read_mu_) = false;  // something became ready meanwhile
  bool waiting_ ABSL_GUARDED_BY(read_mu_) = false;     // a message handed over and not taken yet
  bool ended_ ABSL_GUARDED_BY(read_mu_) = false;       // the sink was told the requests ended
  bool in_message_ ABSL_GUARDED_BY(read_mu_) = false;
  uint32_t expected_ ABSL_GUARDED_BY(read_mu_) = 0;
  std::string data_ ABSL_GUARDED_BY(read_mu_);
  std::optional<std::string> single_ ABSL_GUARDED_BY(read_mu_);  // the request of a call without client streaming

  Mutex write_mu_;  // around sends of the handler, headers, trailers and the finish
  uint32_t num_sent_ ABSL_GUARDED_BY(write_mu_) = 0;
  uint64_t response_sent_ ABSL_GUARDED_BY(write_mu_) = 0;  // bytes of the response in progress
  Metadata headers_ ABSL_GUARDED_BY(write_mu_);
  Metadata trailers_ ABSL_GUARDED_BY(write_mu_);
  bool sent_headers_ ABSL_GUARDED_BY(write_mu_) = false;
  bool closed_ ABSL_GUARDED_BY(write_mu_) = false;
};

// One tunnel: reads the cloud's frames and runs each call on a task of its own.
class TunnelServer {
 public:
  struct Config {
    TunnelStream* stream = nullptr;
    const ServiceRegistry* services = nullptr;
    std::shared_ptr<grpc::Channel> channel;  // to the in-process server
    bool client_accepts_settings = false;
    bool disable_flow_control = false;
    size_t max_streams = 0;  // live streams at most; more are refused
    std::function<bool()> is_closing;
    TaskPool* pool = nullptr;
  };
  explicit TunnelServer(Config config);
  // After WaitTasks.
  ~TunnelServer();

  // The read loop. Returns when the cloud ends the tunnel (no error: the stream's status then
  // tells) or a frame ends it (ended_by_protocol: the stream is still open); every call of the
  // tunnel is then cancelled. WaitTasks waits for them.
  Err Serve(bool* ended_by_protocol);
  void WaitTasks() { tasks_.Wait(); }
  // Whether Serve read any frame.
  bool frames_received() const { return frames_received_; }

  Err Send(const ServerToClient& frame, bool more = false) { return cfg_.stream->Send(frame, more); }
  Err SendIf(const ServerToClient& frame, const std::function<bool()>& still_wanted, bool more = false) {
    return cfg_.stream->SendIf(frame, still_wanted, more);
  }
  // Runs a task of this tunnel; Serve waits for all of them.
  void Spawn(std::function<void()> task) { cfg_.pool->Run(tasks_, std::move(task)); }
  // Work that runs elsewhere and then spawns a task, counted as a task meanwhile.
  void HoldTasks() { tasks_.Add(1); }
  void ReleaseTasks() { tasks_.Done(); }
  void RemoveStream(int64_t id, const ServerStream* stream);
  const std::shared_ptr<grpc::Channel>& channel() const { return cfg_.channel; }
  // Calls into the in-process server that hold no thread while they run; their completions
  // (tags made by Tag) run on the tunnel's completion thread. It may send frames, but leaves
  // whatever may wait for the client's window to a task.
  grpc::GenericStub& generic_stub() { return generic_stub_; }
  grpc::CompletionQueue* completions() { return &completions_; }
  // A tag of completions() that runs `done` once, with whether the operation succeeded.
  static void* Tag(std::function<void(bool ok)> done) {
    void* tag = new std::function<void(bool)>(std::move(done));
    HandOver(tag);
    return tag;
  }

 private:
  Err ReadLoop(const Context& tunnel_ctx, bool* ended_by_protocol);
  struct Created {
    bool accepted = false;  // with an error: the stream alone is refused; else the tunnel ends
    Err err;
    std::shared_ptr<ServerStream> stream;  // without error: to start its call, outside the table lock
  };
  Created CreateStream(const Context& tunnel_ctx, int64_t id, const grpctunnel::v1::NewStream& ns);

  const Config cfg_;
  grpc::GenericStub generic_stub_;
  grpc::CompletionQueue completions_;
  std::thread completion_thread_;
  WaitGroup tasks_;
  bool frames_received_ = false;  // read loop only
  Mutex mu_;                      // the stream table: written by CreateStream and RemoveStream, read by the read loop
  std::map<int64_t, std::shared_ptr<ServerStream>> streams_ ABSL_GUARDED_BY(mu_);
};

// Starts the call of a stream in the in-process server; the call finishes the stream when it
// ends.
void StartCall(const std::shared_ptr<ServerStream>& stream, TunnelServer& svr);

}  // namespace tarn::tunnel
