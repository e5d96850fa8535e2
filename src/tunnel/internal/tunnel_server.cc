/*
 * Serves calls that arrive as frames on one bidirectional gRPC stream and sends their headers,
 * messages and outcomes back as frames. The completion thread parses a frame and looks up its
 * stream id: a new-stream frame starts a call, other frames go to the stream already in the table.
 * A stream passes request data through its receiver, rebuilds whole messages and pumps them to its
 * sink, while responses go through its sender into the write queue that all streams share. The
 * next read is asked for once a frame is handled, unless a stream holds the reads back. The end of
 * the reads cancels the tunnel's context and with it the context of each call. The carrying stream
 * must be open before Serve, and WaitTasks comes after Serve and before the tunnel is destroyed.
 */
#include "tunnel/internal/tunnel_server.h"

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/slice.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "support/log.h"
#include "tunnel/internal/test_hook.h"
#include "tunnel/reverse_tunnel_server.h"

namespace tarn::tunnel {

namespace {

Err ProtocolError(const std::string& text) { return Err::Status(grpc::StatusCode::INVALID_ARGUMENT, text); }

ServerToClient CloseFrame(int64_t id, const Err& outcome, const Metadata* trailers) {
  ServerToClient f;
  f.set_stream_id(id);
  auto* close = f.mutable_close_stream();
  // An OK outcome leaves the status unset. Trailers are null for a stream that was refused before
  // it existed.
  if (!outcome.ok()) outcome.ToStatusProto(close->mutable_status());
  if (trailers != nullptr) ToProto(*trailers, close->mutable_response_trailers());
  return f;
}

// A buffer whose slices own the given parts, without copying them.
grpc::ByteBuffer MessageBuffer(std::vector<std::string> parts) {
  std::vector<grpc::Slice> slices;
  slices.reserve(parts.size());
  for (std::string& part : parts) {
    // The string moves to the heap before data() is read, because a short string keeps its bytes
    // inside the object and a later move would change their address. gRPC runs the deleter once
    // the last reference to the slice is gone.
    auto* owned = new std::string(std::move(part));
    slices.emplace_back(
        owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

ServerToClient HeadersFrame(int64_t id, const Metadata& headers) {
  ServerToClient f;
  f.set_stream_id(id);
  ToProto(headers, f.mutable_response_headers());
  return f;
}

}  // namespace

// --- TunnelStream ---

TunnelStream::TunnelStream() {
  loop_ = std::thread([this] {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      TakeOver(tag);
      // The tag is the heap function that Tag made. Owning it here frees it after its single run,
      // also when that run throws.
      std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(tag));
      try {
        (*done)(ok);
      } catch (const std::exception& e) {
        log::Errorf("tunnel completion failed: %s", e.what());
      } catch (...) {
        log::Errorf("tunnel completion failed");
      }
    }
  });
}

TunnelStream::~TunnelStream() {
  // After the shutdown Next still hands out the completions that are due and then returns false,
  // which ends the loop and lets the join return.
  cq_.Shutdown();
  loop_.join();
}

void TunnelStream::Open(std::unique_ptr<Raw> raw) {
  raw_ = std::move(raw);
  // The start must complete before the first write, which reuses its operations.
  BoundedQueue<bool> done(2);
  // Both callbacks refer to the local queue, so Open must not return before it has popped both
  // results. The results themselves are ignored, since a failed start shows up in the reads.
  raw_->StartCall(Tag([&done](bool ok) { done.TryPush(ok); }));
  raw_->ReadInitialMetadata(Tag([&done](bool ok) { done.TryPush(ok); }));
  done.Pop(Context::Background());
  done.Pop(Context::Background());
}

Err TunnelStream::SendIf(const ServerToClient& frame, const std::function<bool()>& still_wanted, bool more) {
  return Queue(frame, still_wanted, more, nullptr);
}

Err TunnelStream::SendData(const ServerToClient& frame, bool more, const Context& ctx) {
  return Queue(frame, nullptr, more, OnCompletionThread() ? nullptr : &ctx);
}

Err TunnelStream::Queue(const ServerToClient& frame, const std::function<bool()>& still_wanted, bool more,
                        const Context* wait_ctx) {
  Queued q;
  bool own = false;
  // Serialised before the lock is taken, so a large frame does not hold up other senders. The room
  // in the queue is counted in these bytes.
  if (!grpc::SerializationTraits<ServerToClient>::Serialize(frame, &q.bytes, &own).ok()) {
    return Err::Plain("cannot serialise a frame");
  }
  q.more = more;
  MutexLock lock(&send_mu_);
  if (wait_ctx != nullptr) {
    // The limit is tested before the frame is added, so one frame may carry the queue past it:
    // with exactly 1048576 bytes queued the next frame still goes in, and the one after it waits.
    while (!closed_ && !broken_ && queued_bytes_ > kMaxQueuedBytes) {
      if (wait_ctx->Done()) return Err::FromContext(*wait_ctx);
      room_.Wait(&send_mu_);
    }
  }
  // Looked at after the wait, because the stream may have closed or failed meanwhile.
  if (closed_ || broken_) return Err::Eof();
  // Runs with send_mu_ held, so the callback must not send or take that lock itself.
  if (still_wanted && !still_wanted()) return Err();
  queued_bytes_ += q.bytes.Length();
  queue_.push_back(std::move(q));
  NextWriteLocked();
  return Err();
}

void TunnelStream::WakeSenders() {
  // Taking the lock means that a sender which has just looked at its context is already waiting
  // when the signal comes, and cannot miss it.
  MutexLock lock(&send_mu_);
  room_.SignalAll();
}

bool TunnelStream::HasRoom() {
  MutexLock lock(&send_mu_);
  // The same test as in Queue, but only a snapshot: another sender may fill the queue right after.
  return queued_bytes_ <= kMaxQueuedBytes;
}

void TunnelStream::NextWriteLocked() {
  // gRPC allows one outstanding write, so each completion calls this again to start the next step.
  // Queued frames go first, then WritesDone, then Finish.
  if (writing_ || !raw_) return;
  if (!queue_.empty()) {
    writing_ = true;
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    grpc::WriteOptions opts;
    if (q.more) opts.set_buffer_hint();
    // Read now, since q is gone by the time the write completes. The bytes stay in queued_bytes_
    // until then.
    const size_t bytes = q.bytes.Length();
    raw_->Write(q.bytes, opts, Tag([this, bytes](bool ok) { Written(ok, bytes); }));
    return;
  }
  if (writes_done_wanted_ && !broken_) {
    writes_done_wanted_ = false;
    writing_ = true;
    raw_->WritesDone(Tag([this](bool ok) { Written(ok, 0); }));
    return;
  }
  if (finishing_ && !finish_status_) {
    // This completion leaves writing_ set, so no operation can start after Finish.
    writing_ = true;
    raw_->Finish(&status_, Tag([this](bool) {
      MutexLock lock(&send_mu_);
      finish_status_ = status_;
      finished_.SignalAll();
    }));
  }
}

void TunnelStream::Written(bool ok, size_t bytes) {
  MutexLock lock(&send_mu_);
  writing_ = false;
  queued_bytes_ -= bytes;
  if (!ok && !broken_) {
    broken_ = true;
    // The frames that will never be written leave the count too: with 1000 bytes in the failed
    // write and 2000 in the queue, it drops to 2000 above and to 0 here.
    for (const Queued& q : queue_) queued_bytes_ -= q.bytes.Length();
    queue_.clear();
  }
  // Waiting senders go on once half the queue is written.
  if (broken_ || queued_bytes_ <= kMaxQueuedBytes / 2) room_.SignalAll();
  NextWriteLocked();
}

Err TunnelStream::CloseSend() {
  MutexLock lock(&send_mu_);
  // Also true after Finish, in which case no WritesDone is asked for any more.
  if (closed_) return Err();
  closed_ = true;
  writes_done_wanted_ = true;
  room_.SignalAll();
  NextWriteLocked();
  return Err();
}

void TunnelStream::Recv(std::function<void(RecvResult, ClientToServer&)> done) {
  // The buffer is a member because gRPC fills it after this method has returned; a second read
  // before the completion would share it.
  raw_->Read(&read_buffer_, Tag([this, done = std::move(done)](bool ok) {
    ClientToServer frame;
    if (!ok) return done(RecvResult::kEnd, frame);
    const bool parsed = grpc::SerializationTraits<ClientToServer>::Deserialize(&read_buffer_, &frame).ok();
    done(parsed ? RecvResult::kFrame : RecvResult::kUnparsable, frame);
  }));
}

grpc::Status TunnelStream::Finish() {
  // Frames already queued are still written before the status is asked for. A repeated call
  // returns the stored status.
  MutexLock lock(&send_mu_);
  closed_ = true;
  finishing_ = true;
  room_.SignalAll();
  NextWriteLocked();
  while (!finish_status_) finished_.Wait(&send_mu_);
  return *finish_status_;
}

// --- ServerStream ---

ServerStream::ServerStream(TunnelServer* svr, Context ctx, int64_t stream_id, std::string method,
                           const MethodInfo& flags, grpctunnel::v1::ProtocolRevision revision,
                           uint32_t initial_send_window, Metadata request_headers)
    : svr_(svr),
      ctx_(std::move(ctx)),
      stream_id_(stream_id),
      method_(std::move(method)),
      is_client_stream_(flags.is_client_stream),
      is_server_stream_(flags.is_server_stream),
      request_headers_(std::move(request_headers)) {
  auto send_chunk = [this](std::string_view chunk, uint32_t total, bool first, bool more, bool last) {
    return SendChunk(chunk, total, first, more, last);
  };
  // CreateStream has refused all revisions but zero and one, so the other branch is revision zero.
  if (revision == grpctunnel::v1::REVISION_ONE) {
    // A window update sends on the completion thread, which never waits for room.
    sender_ = NewFlowControlSender(ctx_, initial_send_window, send_chunk, [svr] { return svr->HasRoom(); });
    receiver_ = NewFlowControlReceiver(kInitialWindowSize, [this](uint32_t n) { SendWindowUpdate(n); });
  } else {
    // Without windows the only brake on a client is to stop reading the tunnel, which holds up its
    // other streams as well.
    sender_ = NewNoFlowControlSender(send_chunk);
    receiver_ = NewNoFlowControlReceiver([svr](bool hold) { hold ? svr->HoldReads() : svr->ReleaseReads(); });
  }
}

void ServerStream::SendWindowUpdate(uint32_t n) {
  ServerToClient f;
  f.set_stream_id(stream_id_);
  f.set_window_update(n);
  // Checked under the send lock: no update follows the half-close or the closing frames.
  svr_->SendIf(f, [this] { return !half_closed(); });
}

void ServerStream::Attach(std::shared_ptr<RequestSink> sink) {
  {
    // The sink is in place before the callback is registered, so a pump started by the callback
    // finds it.
    MutexLock lock(&read_mu_);
    sink_ = std::move(sink);
  }
  // The end of the call ends the requests; the sink hears of it. A deadline runs this on the
  // timer thread, maybe while the tunnel ends: the tunnel waits for it as for a task, until it
  // has run or been dropped, so that it never reaches a tunnel that is gone.
  stop_reading_ = ctx_.OnDone([weak = weak_from_this(), held = std::make_shared<TaskHold>(*svr_)] {
    // The stream owns this registration, so the callback keeps only a weak reference; a strong one
    // could keep the stream alive through its own member.
    if (auto self = weak.lock()) {
      RunTestHook(TestHookPoint::kCallEndHoldsStream);
      self->receiver_->Cancel();
      // A sender waiting for room in the queue looks at its context only when woken.
      self->svr_->WakeSenders();
      self->Pump();
    }
  });
  Pump();
}

Err ServerStream::SendChunk(std::string_view chunk, uint32_t total, bool first, bool more, bool last) {
  ServerToClient f;
  f.set_stream_id(stream_id_);
  // Only the first chunk carries the size of the whole message. Ten bytes sent as 6 and 4 go out
  // as an envelope with size 10 and 6 bytes, then as 4 bytes of further data.
  if (first) {
    auto* m = f.mutable_response_message();
    m->set_size(total);
    m->set_data(chunk.data(), chunk.size());
  } else {
    f.set_more_response_data(chunk.data(), chunk.size());
  }
  // Without server streaming the close follows the last chunk at once: that chunk waits for it.
  // The chunks before go out, since the sender may wait for window after any of them.
  const bool close_follows = !is_server_stream_ && last;
  return svr_->SendData(f, more || close_follows, ctx_);
}

void ServerStream::AcceptClientFrame(ClientToServer& frame) {
  switch (frame.frame_case()) {
    case ClientToServer::kHalfClose:
      HalfClose(Err::Eof());
      return;
    case ClientToServer::kCancel:
      Finish(Err::Canceled());
      return;
    case ClientToServer::kWindowUpdate:
      sender_->UpdateWindow(frame.window_update());
      return;
    case ClientToServer::kRequestMessage: {
      DataFrame df;
      df.envelope = true;
      df.size = frame.request_message().size();
      df.data = std::move(*frame.mutable_request_message()->mutable_data());
      // A receiver's error finishes this stream alone; the tunnel and its other calls go on.
      if (Err err = receiver_->Accept(std::move(df)); !err.ok()) return Finish(err);
      Pump();
      return;
    }
    case ClientToServer::kMoreRequestData: {
      DataFrame df;
      df.data = std::move(*frame.mutable_more_request_data());
      if (Err err = receiver_->Accept(std::move(df)); !err.ok()) return Finish(err);
      Pump();
      return;
    }
    default:
      Finish(Err::Plain("protocol error: unrecognized frame type"));
      return;
  }
}

void ServerStream::HalfClose(Err err) {
  // A call that finished with OK arrives here without an error. The request side still needs a
  // reason for its end, so it becomes the end of stream.
  if (!err) err = Err::Eof();
  {
    MutexLock lock(&half_mu_);
    if (half_closed_flag_.load()) return;
    // The first reason stays. It is stored before the receiver is closed, so a pump that sees the
    // end of the frames finds the reason set.
    half_closed_err_ = std::move(err);
    half_closed_flag_.store(true);
  }
  receiver_->Close();
  Pump();
}

Err ServerStream::HalfClosedErr() {
  MutexLock lock(&half_mu_);
  return half_closed_err_;
}

void ServerStream::MessageTaken() {
  {
    MutexLock lock(&read_mu_);
    waiting_ = false;
  }
  Pump();
}

void ServerStream::Pump() {
  {
    MutexLock lock(&read_mu_);
    // Also met when the sink calls MessageTaken from within OnRequest: the outer loop then
    // delivers the next message, without recursion and in order.
    if (pumping_) {
      pump_again_ = true;
      return;
    }
    pumping_ = true;
  }
  // The sink may drop the last other reference to this stream.
  const auto self = shared_from_this();
  for (;;) {
    std::optional<Delivery> next;
    std::shared_ptr<RequestSink> sink;
    {
      MutexLock lock(&read_mu_);
      next = NextLocked();
      if (!next) {
        // pumping_ is cleared under the same lock that found nothing ready. A thread that comes
        // later starts its own pump, and one that came earlier has set pump_again_.
        if (!pump_again_) {
          pumping_ = false;
          return;
        }
        pump_again_ = false;
        continue;
      }
      sink = sink_;
    }
    if (next->end) {
      sink->OnRequestsEnd(next->err, next->protocol_error);
    } else {
      sink->OnRequest(std::move(next->message));
    }
  }
}

std::optional<ServerStream::Delivery> ServerStream::NextLocked() {
  // Takes frames until a message is whole, the requests end or no frame is left. A partial message
  // stays in the members, and the next pump goes on from there.
  if (!sink_ || ended_ || waiting_) return std::nullopt;
  auto end = [this](Err err, bool protocol_error) ABSL_EXCLUSIVE_LOCKS_REQUIRED(read_mu_) {
    ended_ = true;
    return Delivery{grpc::ByteBuffer(), true, std::move(err), protocol_error};
  };
  for (;;) {
    DataFrame f;
    const Receiver::Take take = receiver_->TryDequeue(&f);
    if (take == Receiver::Take::kNone) return std::nullopt;
    if (take == Receiver::Take::kEnded) {
      // The reason of the half-close comes first, then that of the context; the plain cancel
      // covers an end that has neither.
      Err err = HalfClosedErr();
      if (!err) err = Err::FromContext(ctx_);
      if (!err) err = Err::Canceled();
      // The held request is delivered only after a proper half-close, and no separate end follows
      // it. With another reason it is dropped and the sink hears of the error instead.
      if (single_ && err.is_eof()) {
        ended_ = true;
        return Delivery{std::move(*single_), false, Err(), false};
      }
      return end(std::move(err), false);
    }
    // Taken before the data is moved away below.
    const auto taken = static_cast<uint32_t>(f.data.size());
    if (f.envelope) {
      if (in_message_) {
        return end(ProtocolError("received request message envelope before previous message finished (" +
                                 std::to_string(received_) + "/" + std::to_string(expected_) + ")"),
                   true);
      }
      // Judged by the announced size, before any of the message is stored.
      if (f.size > static_cast<uint32_t>(kMaxReceiveMessageSize)) {
        return end(Err::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (" +
                                                                         std::to_string(f.size) + " vs. " +
                                                                         std::to_string(kMaxReceiveMessageSize) + ")"),
                   true);
      }
      in_message_ = true;
      expected_ = f.size;
      received_ = 0;
      parts_.clear();
    } else if (!in_message_) {
      return end(ProtocolError("never received envelope for request message"), true);
    }
    // received_ has 64 bits, so the sum cannot wrap. With 8 of 10 bytes received a frame of 3
    // gives 11 and fails, while one of 2 completes the message.
    if (received_ + f.data.size() > expected_) {
      return end(ProtocolError("received more data than indicated by request message envelope"), true);
    }
    received_ += f.data.size();
    AddPartLocked(std::move(f.data));
    // Frames are taken once the handler has read the message before: their window goes back.
    // A call without client streaming has nothing more to send once its message is whole.
    if (is_client_stream_ || received_ < expected_) receiver_->Release(taken);
    if (received_ < expected_) continue;
    in_message_ = false;
    grpc::ByteBuffer message = MessageBuffer(std::exchange(parts_, {}));
    if (is_client_stream_) {
      // Set before the message leaves the lock, so further frames stay in the receiver until
      // MessageTaken.
      waiting_ = true;
      return Delivery{std::move(message), false, Err(), false};
    }
    // Without client streaming the request counts only once the client has half-closed.
    if (single_) return end(ProtocolError("Already received request for non-client-stream method " + method_), true);
    single_ = std::move(message);
  }
}

void ServerStream::AddPartLocked(std::string data) {
  // Small frames join the part before, so that a message sent in tiny chunks does not cost a
  // slice per chunk.
  constexpr size_t kOwnPart = 4096, kJoinedPart = 65536;
  if (data.empty()) return;
  // Frames of 100 bytes pile up in one part until it holds 65536 or more, so a joined part ends at
  // 69630 bytes at most (65535 + 4095). A frame of 4096 bytes or more gets its own part.
  if (data.size() < kOwnPart && !parts_.empty() && parts_.back().size() < kJoinedPart) {
    parts_.back().append(data);
  } else {
    parts_.push_back(std::move(data));
  }
}

Err ServerStream::SendMsg(MessageParts message) {
  // Held during the whole send, even while it waits for window, so the chunks of two messages
  // never mix and the closing frames cannot cut in.
  MutexLock lock(&write_mu_);
  if (closed_) {
    Err err = Err::FromContext(ctx_);
    return err ? err : Err::Eof();
  }
  if (!sent_headers_) {
    // The first chunk follows at once when the window lets it.
    if (Err err = SendHeadersLocked(sender_->HasWindow(1)); !err.ok()) return err;
  }
  if (!is_server_stream_ && num_sent_ > 0) {
    return Err::Status(grpc::StatusCode::INTERNAL, "Already sent response for non-server-stream method " + method_);
  }
  // Counted before the send, so a failed response also uses up the single one of a method without
  // server streaming.
  ++num_sent_;
  return sender_->Send(message);
}

Err ServerStream::SendHeadersLocked(bool more) {
  Err err = svr_->Send(HeadersFrame(stream_id_, headers_), more);
  // Set even when the send failed: headers are tried once, and later changes to them are refused.
  sent_headers_ = true;
  headers_.clear();
  return err;
}

Err ServerStream::SetHeaderImpl(const Metadata* md, bool send_now) {
  MutexLock lock(&write_mu_);
  if (sent_headers_) return Err::Plain("already sent headers");
  if (md != nullptr) Merge(headers_, *md);
  if (send_now) return SendHeadersLocked(false);
  return Err();
}

Err ServerStream::SetTrailer(const Metadata& md) {
  MutexLock lock(&write_mu_);
  if (closed_) return Err::Plain("already finished");
  Merge(trailers_, md);
  return Err();
}

void ServerStream::Finish(const Err& first_try) {
  // The cancel below wakes the handler, whose own finish must not overtake this one's cause.
  Err err;
  {
    MutexLock lock(&finish_mu_);
    // If the client's cancel comes first and the handler then finishes with OK, both calls go on
    // with the cancel, and that is what the peer is told.
    if (!finish_err_) finish_err_ = first_try;
    err = *finish_err_;
  }
  // Must come before write_mu_ is taken below: a SendMsg may hold that lock while it waits, and
  // the end of the context is what makes it give up.
  ctx_.Cancel();
  svr_->RemoveStream(stream_id_, this);
  HalfClose(err);
  std::vector<ServerToClient> frames;
  {
    MutexLock lock(&write_mu_);
    // Of several finishing threads the first one here sends the closing frames, and the others
    // leave.
    if (closed_) return;
    if (!sent_headers_) frames.push_back(HeadersFrame(stream_id_, headers_));
    frames.push_back(CloseFrame(stream_id_, err, &trailers_));
    sent_headers_ = true;
    closed_ = true;
    headers_.clear();
    trailers_.clear();
  }
  // Sent without the lock, yet no response can follow, since closed_ already turns SendMsg away.
  // Headers not sent before go out ahead of the close and may wait in the buffer for it.
  for (size_t i = 0; i < frames.size(); ++i) svr_->Send(frames[i], i + 1 < frames.size());
}

// --- TunnelServer ---

TunnelServer::TunnelServer(Config config)
    : cfg_(std::move(config)), tunnel_ctx_(Context::Background().WithCancel()), generic_stub_(cfg_.channel) {}

TunnelServer::~TunnelServer() = default;

void TunnelServer::RemoveStream(int64_t id, const ServerStream* stream) {
  MutexLock lock(&mu_);
  auto it = streams_.find(id);
  // The id may already name a newer stream.
  if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
}

TunnelServer::Created TunnelServer::CreateStream(int64_t id, const grpctunnel::v1::NewStream& ns) {
  if (cfg_.is_closing && cfg_.is_closing()) {
    return {true, Err::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down"), nullptr};
  }
  // A proto3 enum field can hold numbers the schema does not name, so the value is compared as a
  // plain integer.
  const int revision = static_cast<int>(ns.protocol_revision());
  if (revision != grpctunnel::v1::REVISION_ZERO && revision != grpctunnel::v1::REVISION_ONE) {
    return {true,
            Err::Status(grpc::StatusCode::UNAVAILABLE,
                        "server does not support protocol revision " + std::to_string(revision)),
            nullptr};
  }
  MutexLock lock(&mu_);
  if (streams_.count(id) != 0) {
    return {false, Err::Plain("cannot create stream ID " + std::to_string(id) + ": already exists"), nullptr};
  }
  // The new stream is not in the table yet, so a limit of 2 admits a second stream and refuses a
  // third; a limit of 0 refuses all.
  if (streams_.size() >= cfg_.max_streams) {
    return {true,
            Err::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "too many concurrent streams (limit " + std::to_string(cfg_.max_streams) + ")"),
            nullptr};
  }
  std::string name = ns.method_name();
  // The leading slash is optional: "/pkg.Svc/Do" becomes "pkg.Svc/Do", split at index 7 into
  // "pkg.Svc" and "Do".
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  const size_t slash = name.find('/');
  if (slash == std::string::npos) {
    return {true, Err::Status(grpc::StatusCode::INVALID_ARGUMENT, name + " is not a well-formed method name"), nullptr};
  }
  auto method =
      cfg_.services->FindMethod(std::string_view(name).substr(0, slash), std::string_view(name).substr(slash + 1));
  if (!method) return {true, Err::Status(grpc::StatusCode::UNIMPLEMENTED, name + " not implemented"), nullptr};

  Metadata headers;
  if (ns.has_request_headers()) headers = FromProto(ns.request_headers());
  // Read before the headers move into the stream. Either context below derives from the tunnel's,
  // so a call ends with the tunnel even if its own deadline is later.
  const auto timeout = TimeoutFromHeaders(headers);
  Context ctx = timeout ? tunnel_ctx_.WithDeadline(Context::Clock::now() +
                                                   std::chrono::duration_cast<Context::Clock::duration>(*timeout))
                        : tunnel_ctx_.WithCancel();
  auto stream = std::make_shared<ServerStream>(this, ctx, id, name, *method, ns.protocol_revision(),
                                               ns.initial_window_size(), std::move(headers));
  streams_.emplace(id, stream);
  return {true, Err(), std::move(stream)};
}

Err TunnelServer::HandleFrame(ClientToServer& frame) {
  if (frame.has_new_stream()) {
    Created created = CreateStream(frame.stream_id(), frame.new_stream());
    if (!created.err) {
      // Started after CreateStream has released mu_, because a call that ends at once takes that
      // lock in RemoveStream.
      StartCall(created.stream, *this);
      return Err();
    }
    if (!created.accepted) return created.err;
    Send(CloseFrame(frame.stream_id(), created.err, nullptr));
    return Err();
  }
  std::shared_ptr<ServerStream> stream;
  {
    MutexLock lock(&mu_);
    auto it = streams_.find(frame.stream_id());
    if (it != streams_.end()) stream = it->second;
  }
  // The lock is released by now, since a frame may finish the stream and so remove it from the
  // table; the copied pointer keeps it alive meanwhile. Frames for an unknown id are dropped, as
  // they may still arrive after a call has ended.
  if (stream) stream->AcceptClientFrame(frame);
  return Err();
}

void TunnelServer::OnFrame(TunnelStream::RecvResult received, ClientToServer& frame) {
  if (received == TunnelStream::RecvResult::kEnd) return EndReads(Err(), false);
  {
    MutexLock lock(&reads_mu_);
    frames_received_ = true;
  }
  if (received == TunnelStream::RecvResult::kUnparsable) {
    // The cloud's stream goes on, but its frames can no longer be trusted.
    return EndReads(Err::Status(grpc::StatusCode::INTERNAL, "grpc: failed to unmarshal the received message"), true);
  }
  Err err;
  try {
    err = HandleFrame(frame);
  } catch (const std::exception& e) {
    // The tunnel cannot go on, but its calls still end in order.
    err = Err::Plain(std::string("tunnel read loop failed: ") + e.what());
  }
  if (err) return EndReads(std::move(err), true);
  // Reached only after the frame is fully handled, so the frames of a stream are taken in the
  // order they came.
  ContinueReads();
}

void TunnelServer::ReadLocked() {
  cfg_.stream->Recv([this](TunnelStream::RecvResult received, ClientToServer& frame) { OnFrame(received, frame); });
}

void TunnelServer::ContinueReads() {
  MutexLock lock(&reads_mu_);
  if (ended_) return;
  if (holds_ > 0) {
    // Leaves the read to ReleaseReads, so that one read is started and not two.
    read_held_ = true;
    return;
  }
  ReadLocked();
}

void TunnelServer::HoldReads() {
  MutexLock lock(&reads_mu_);
  ++holds_;
}

void TunnelServer::ReleaseReads() {
  MutexLock lock(&reads_mu_);
  // With two holds and a read due, the first release leaves 1 and returns, and the second starts
  // the read. If no read is due, the frame in progress will ask for the next one itself.
  if (--holds_ > 0 || !read_held_ || ended_) return;
  read_held_ = false;
  ReadLocked();
}

void TunnelServer::EndReads(Err err, bool by_protocol) {
  {
    MutexLock lock(&reads_mu_);
    // Set before the cancel, so that a hold released by an ending call does not start another
    // read.
    ended_ = true;
    ended_by_protocol_ = by_protocol;
    end_err_ = std::move(err);
  }
  // Called without reads_mu_, because ending calls may release their holds, which takes that lock.
  tunnel_ctx_.Cancel();
  MutexLock lock(&reads_mu_);
  calls_cancelled_ = true;
  reads_ended_.SignalAll();
}

void TunnelServer::WaitTasks() {
  // tunnel_ctx_ ended with the reads: this wait returns at once, telling whether tasks are left.
  if (test_hook.load(std::memory_order_acquire) != nullptr && !tasks_.Wait(tunnel_ctx_)) {
    RunTestHook(TestHookPoint::kWaitingForTasks);
  }
  tasks_.Wait();
}

Err TunnelServer::Serve(bool* ended_by_protocol) {
  if (cfg_.client_accepts_settings) {
    ServerToClient settings;
    // The settings belong to the tunnel and not to a call, so they carry -1 as their id. They are
    // queued before the first read, ahead of any answer to a call.
    settings.set_stream_id(-1);
    auto* s = settings.mutable_settings();
    s->add_supported_protocol_revisions(grpctunnel::v1::REVISION_ZERO);
    if (!cfg_.disable_flow_control) s->add_supported_protocol_revisions(grpctunnel::v1::REVISION_ONE);
    s->set_initial_window_size(kInitialWindowSize);
    Send(settings);
  }
  MutexLock lock(&reads_mu_);
  // A completion may come at once on the other thread; it blocks on reads_mu_ until the wait below
  // lets go. The wait is for the cancel and not just for ended_, so the calls' contexts have ended
  // when Serve returns.
  ReadLocked();
  while (!calls_cancelled_) reads_ended_.Wait(&reads_mu_);
  *ended_by_protocol = ended_by_protocol_;
  return end_err_;
}

}  // namespace tarn::tunnel
