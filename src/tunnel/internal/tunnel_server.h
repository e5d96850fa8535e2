#pragma once

// The engine of one tunnel: the carrying stream, the read loop with its stream table, and the
// tunnelled streams. Used by ReverseTunnelServer; not an interface of its own.
//
// Lock order, where locks nest: a stream's write_mu_, then its sender's lock, then the
// tunnel's send_mu_. A stream's read_mu_, then its receiver's lock, half_mu_ or the tunnel's
// send_mu_; the receiver's lock, then the tunnel's reads_mu_. TunnelServer::mu_ (the stream
// table), finish_mu_ and the contexts' locks are taken alone. No lock is held while a request
// goes to its call. Only message data waits for room in the send queue, and never on the
// completion thread, which empties it.

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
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

// The robot's end of OpenReverseTunnel and the tunnel's one completion thread, which runs
// every completion of the tunnel: its reads and writes and the calls into the in-process
// server. Frames go out through a queue, one write at a time, from any thread; they arrive
// as bytes and are parsed here, so that a frame that does not parse is told from the end.
class TunnelStream {
 public:
  // gRPC's stream, or a stand-in that completes its operations on completions().
  using Raw = grpc::ClientAsyncReaderWriterInterface<grpc::ByteBuffer, grpc::ByteBuffer>;
  enum class RecvResult { kFrame, kEnd, kUnparsable };
  TunnelStream();
  // After Finish, on another thread than the completion thread.
  ~TunnelStream();
  TunnelStream(const TunnelStream&) = delete;
  TunnelStream& operator=(const TunnelStream&) = delete;

  // Starts the stream, made on completions() and not started yet, and waits for the cloud's
  // headers; a stream that failed to open fails its reads, and Finish tells why.
  void Open(std::unique_ptr<Raw> raw);

  // Queues a frame; fails with the end-of-stream error once the sending side is closed or a
  // write failed. Never waits. A frame sent with `more` may wait in gRPC's buffers for the
  // next frame: only for frames whose sender is sure to send another one promptly.
  Err Send(const ServerToClient& frame, bool more = false) { return SendIf(frame, nullptr, more); }
  // Queues only while still_wanted() holds, asked under the send lock; a frame no longer
  // wanted counts as sent.
  Err SendIf(const ServerToClient& frame, const std::function<bool()>& still_wanted, bool more = false);
  // As Send, for message data: off the completion thread it first waits while the queue is
  // long, until ctx ends (WakeSenders makes the waiters look).
  Err SendData(const ServerToClient& frame, bool more, const Context& ctx);
  void WakeSenders();
  // Whether message data would go in without waiting for room.
  bool HasRoom();
  // The sending side ends once the queue is written.
  Err CloseSend();
  // Reads one frame; done runs on the completion thread. One read at a time.
  void Recv(std::function<void(RecvResult, ClientToServer&)> done);
  // Ends the use of the stream once the queue is written; later sends fail. Returns the
  // stream's status. Not on the completion thread, and with no read pending.
  grpc::Status Finish();

  grpc::CompletionQueue* completions() { return &cq_; }
  bool OnCompletionThread() const { return std::this_thread::get_id() == loop_.get_id(); }
  // A tag of completions() that runs `done` once, with whether the operation succeeded.
  static void* Tag(std::function<void(bool ok)> done) {
    void* tag = new std::function<void(bool)>(std::move(done));
    HandOver(tag);
    return tag;
  }

 private:
  // Queued bytes beyond which message data waits.
  static constexpr size_t kMaxQueuedBytes = 1 << 20;
  struct Queued {
    grpc::ByteBuffer bytes;
    bool more = false;
  };
  Err Queue(const ServerToClient& frame, const std::function<bool()>& still_wanted, bool more, const Context* wait_ctx);
  // Starts the next write, WritesDone or Finish when none runs.
  void NextWriteLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(send_mu_);
  void Written(bool ok, size_t bytes);

  grpc::CompletionQueue cq_;
  std::thread loop_;
  std::unique_ptr<Raw> raw_;
  grpc::ByteBuffer read_buffer_;  // of the pending read

  Mutex send_mu_;
  CondVar room_;      // the queue shrank, or the stream ended
  CondVar finished_;  // finish_status_ is set
  std::deque<Queued> queue_ ABSL_GUARDED_BY(send_mu_);
  size_t queued_bytes_ ABSL_GUARDED_BY(send_mu_) = 0;  // in the queue and in the write that runs
  bool writing_ ABSL_GUARDED_BY(send_mu_) = false;     // a write, WritesDone or Finish runs
  bool closed_ ABSL_GUARDED_BY(send_mu_) = false;      // no more sends
  bool broken_ ABSL_GUARDED_BY(send_mu_) = false;      // a write failed
  bool writes_done_wanted_ ABSL_GUARDED_BY(send_mu_) = false;
  bool finishing_ ABSL_GUARDED_BY(send_mu_) = false;  // Finish is wanted or runs
  std::optional<grpc::Status> finish_status_ ABSL_GUARDED_BY(send_mu_);
  grpc::Status status_;  // of the Finish that runs
};

class TunnelServer;

// Where a stream's request messages go: the call that runs its handler. Called without any
// lock of the stream held, one call at a time.
class RequestSink {
 public:
  virtual ~RequestSink() = default;
  // One whole request message. For a client-streaming call the next one follows only once
  // the handler took this one (ServerStream::MessageTaken); otherwise this is the only one,
  // given once the client half-closed. The message's slices are the frames' own data.
  virtual void OnRequest(grpc::ByteBuffer message) = 0;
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
  Err SendMsg(MessageParts message);
  Err SendMsg(std::string_view data) { return SendMsg(MessageParts(&data, 1)); }
  // Whether a response of this size would go out without waiting for the client's window;
  // an empty one too needs some.
  bool CanSendNow(size_t bytes) const { return sender_->HasWindow(std::max<size_t>(bytes, 1)); }
  // Ends the call once and tells the peer its outcome.
  void Finish(const Err& err);

  const Context& ctx() const { return ctx_; }
  const std::string& method() const { return method_; }
  int64_t stream_id() const { return stream_id_; }
  bool is_client_stream() const { return is_client_stream_; }
  bool is_server_stream() const { return is_server_stream_; }
  const Metadata& request_headers() const { return request_headers_; }

 private:
  // What the request side hands to the sink next.
  struct Delivery {
    grpc::ByteBuffer message;
    bool end = false;  // no message: the requests ended with err
    Err err;
    bool protocol_error = false;
  };
  // Hands what is ready to the sink, on whichever thread made it ready; one thread at a time.
  void Pump();
  std::optional<Delivery> NextLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(read_mu_);
  void AddPartLocked(std::string data) ABSL_EXCLUSIVE_LOCKS_REQUIRED(read_mu_);
  void SendWindowUpdate(uint32_t n);
  void HalfClose(Err err);
  bool half_closed() const { return half_closed_flag_.load(); }
  Err HalfClosedErr();
  Err SetHeaderImpl(const Metadata* md, bool send_now);
  Err SendHeadersLocked(bool more) ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mu_);
  // Runs within SendMsg, or on the completion thread for a SendMsg that waits for window.
  Err SendChunk(std::string_view chunk, uint32_t total, bool first, bool more, bool last);

  // A stream may outlive its tunnel; it reaches the tunnel only from the tunnel's tasks, which
  // its calls and the callback of its context's end are.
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
  // The message so far, kept as the frames brought it: a large request is never copied whole.
  std::vector<std::string> parts_ ABSL_GUARDED_BY(read_mu_);
  uint64_t received_ ABSL_GUARDED_BY(read_mu_) = 0;                   // bytes in parts_
  std::optional<grpc::ByteBuffer> single_ ABSL_GUARDED_BY(read_mu_);  // the request of a call without client streaming

  Mutex write_mu_;  // around sends of the handler, headers, trailers and the finish
  uint32_t num_sent_ ABSL_GUARDED_BY(write_mu_) = 0;
  Metadata headers_ ABSL_GUARDED_BY(write_mu_);
  Metadata trailers_ ABSL_GUARDED_BY(write_mu_);
  bool sent_headers_ ABSL_GUARDED_BY(write_mu_) = false;
  bool closed_ ABSL_GUARDED_BY(write_mu_) = false;
};

// One tunnel: reads the cloud's frames and runs each call on a task of its own.
class TunnelServer {
 public:
  struct Config {
    TunnelStream* stream = nullptr;  // open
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

  // Reads the tunnel's frames on its completion thread. Returns when the cloud ends the tunnel
  // (no error: the stream's status then tells) or a frame ends it (ended_by_protocol: the
  // stream is still open); every call of the tunnel is then cancelled. WaitTasks waits for them
  // and for whatever the ends of their contexts set off.
  Err Serve(bool* ended_by_protocol);
  void WaitTasks();
  // Whether Serve read any frame.
  bool frames_received() {
    MutexLock lock(&reads_mu_);
    return frames_received_;
  }

  Err Send(const ServerToClient& frame, bool more = false) { return cfg_.stream->Send(frame, more); }
  Err SendIf(const ServerToClient& frame, const std::function<bool()>& still_wanted, bool more = false) {
    return cfg_.stream->SendIf(frame, still_wanted, more);
  }
  Err SendData(const ServerToClient& frame, bool more, const Context& ctx) {
    return cfg_.stream->SendData(frame, more, ctx);
  }
  void WakeSenders() { cfg_.stream->WakeSenders(); }
  bool HasRoom() { return cfg_.stream->HasRoom(); }
  // Reading stops after the frame being read while holds are taken (a stream's backlog).
  void HoldReads();
  void ReleaseReads();
  // Runs a task of this tunnel; Serve waits for all of them.
  void Spawn(std::function<void()> task) { cfg_.pool->Run(tasks_, std::move(task)); }
  // Work that runs elsewhere (an operation of a call into the in-process server), counted as a
  // task meanwhile.
  void HoldTasks() { tasks_.Add(1); }
  void ReleaseTasks() { tasks_.Done(); }
  void RemoveStream(int64_t id, const ServerStream* stream);
  // Calls into the in-process server that hold no thread while they run; their completions
  // (tags made by Tag) run on the tunnel's completion thread. It may send frames, but leaves
  // whatever may wait for the client's window to a task.
  grpc::GenericStub& generic_stub() { return generic_stub_; }
  grpc::CompletionQueue* completions() { return cfg_.stream->completions(); }
  static void* Tag(std::function<void(bool ok)> done) { return TunnelStream::Tag(std::move(done)); }

 private:
  // Reads the next frame unless reads are held.
  void ContinueReads();
  void ReadLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(reads_mu_);
  void OnFrame(TunnelStream::RecvResult received, ClientToServer& frame);
  // Handles a frame; an error ends the tunnel.
  Err HandleFrame(ClientToServer& frame);
  void EndReads(Err err, bool by_protocol);
  struct Created {
    bool accepted = false;  // with an error: the stream alone is refused; else the tunnel ends
    Err err;
    std::shared_ptr<ServerStream> stream;  // without error: to start its call, outside the table lock
  };
  Created CreateStream(int64_t id, const grpctunnel::v1::NewStream& ns);

  const Config cfg_;
  const Context tunnel_ctx_;  // ends with the reads
  grpc::GenericStub generic_stub_;
  WaitGroup tasks_;

  Mutex reads_mu_;
  CondVar reads_ended_;  // calls_cancelled_ is set
  int holds_ ABSL_GUARDED_BY(reads_mu_) = 0;
  bool read_held_ ABSL_GUARDED_BY(reads_mu_) = false;  // a read is due once the holds go
  bool frames_received_ ABSL_GUARDED_BY(reads_mu_) = false;
  bool ended_ ABSL_GUARDED_BY(reads_mu_) = false;
  bool ended_by_protocol_ ABSL_GUARDED_BY(reads_mu_) = false;
  bool calls_cancelled_ ABSL_GUARDED_BY(reads_mu_) = false;  // after the end of the reads
  Err end_err_ ABSL_GUARDED_BY(reads_mu_);

  Mutex mu_;  // the stream table: written by CreateStream and RemoveStream, read by the read loop
  std::map<int64_t, std::shared_ptr<ServerStream>> streams_ ABSL_GUARDED_BY(mu_);
};

// Counts as a task of the tunnel while it lives: for work that another thread may run, or
// drop, after the tunnel ended.
class TaskHold {
 public:
  explicit TaskHold(TunnelServer& svr) : svr_(svr) { svr_.HoldTasks(); }
  ~TaskHold() { svr_.ReleaseTasks(); }
  TaskHold(const TaskHold&) = delete;
  TaskHold& operator=(const TaskHold&) = delete;

 private:
  TunnelServer& svr_;
};

// Starts the call of a stream in the in-process server; the call finishes the stream when it
// ends.
void StartCall(const std::shared_ptr<ServerStream>& stream, TunnelServer& svr);

}  // namespace tarn::tunnel
