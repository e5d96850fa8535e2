#include "tunnel/internal/tunnel_server.h"

#include <algorithm>
#include <vector>

#include "support/log.h"
#include "tunnel/reverse_tunnel_server.h"

namespace tarn::tunnel {

namespace {

Err ProtocolError(const std::string& text) { return Err::Status(grpc::StatusCode::INVALID_ARGUMENT, text); }

ServerToClient CloseFrame(int64_t id, const Err& outcome, const Metadata* trailers) {
  ServerToClient f;
  f.set_stream_id(id);
  auto* close = f.mutable_close_stream();
  if (!outcome.ok()) outcome.ToStatusProto(close->mutable_status());
  if (trailers != nullptr) ToProto(*trailers, close->mutable_response_trailers());
  return f;
}

ServerToClient HeadersFrame(int64_t id, const Metadata& headers) {
  ServerToClient f;
  f.set_stream_id(id);
  ToProto(headers, f.mutable_response_headers());
  return f;
}

}  // namespace

// --- TunnelStream ---

Err TunnelStream::SendIf(const ServerToClient& frame, const std::function<bool()>& still_wanted, bool more) {
  MutexLock lock(&send_mu_);
  if (closed_) return Err::Eof();
  if (still_wanted && !still_wanted()) return Err();
  grpc::WriteOptions opts;
  if (more) opts.set_buffer_hint();
  if (!raw_->Write(frame, opts)) return Err::Eof();
  return Err();
}

Err TunnelStream::CloseSend() {
  MutexLock lock(&send_mu_);
  if (closed_) return Err();
  closed_ = true;
  if (!raw_->WritesDone()) return Err::Eof();
  return Err();
}

TunnelStream::RecvResult TunnelStream::Recv(ClientToServer* frame) {
  MutexLock lock(&recv_mu_);
  grpc::ByteBuffer buffer;
  if (!raw_->Read(&buffer)) return RecvResult::kEnd;
  if (!grpc::SerializationTraits<ClientToServer>::Deserialize(&buffer, frame).ok()) return RecvResult::kUnparsable;
  return RecvResult::kFrame;
}

grpc::Status TunnelStream::Finish() {
  MutexLock send_lock(&send_mu_);
  MutexLock recv_lock(&recv_mu_);
  closed_ = true;
  return raw_->Finish();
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
  auto send_chunk = [this](std::string_view chunk, uint32_t total, bool first, bool more) {
    return SendChunk(chunk, total, first, more);
  };
  if (revision == grpctunnel::v1::REVISION_ONE) {
    sender_ = NewFlowControlSender(ctx_, initial_send_window, send_chunk);
    receiver_ = NewFlowControlReceiver(kInitialWindowSize, [this](uint32_t n) { QueueWindowUpdate(n); });
  } else {
    sender_ = NewNoFlowControlSender(send_chunk);
    receiver_ = NewNoFlowControlReceiver();
  }
}

void ServerStream::QueueWindowUpdate(uint32_t n) {
  {
    MutexLock lock(&updates_mu_);
    updates_.push_back(n);
    if (updates_.size() > 1) return;
  }
  // Off the read loop's path: a unary call's request is usually followed by its half-close,
  // after which no update goes out at all.
  svr_->Spawn([self = shared_from_this()] {
    for (;;) {
      std::vector<uint32_t> updates;
      {
        MutexLock lock(&self->updates_mu_);
        if (self->updates_.empty()) return;
        updates.swap(self->updates_);
      }
      for (size_t i = 0; i < updates.size(); ++i) {
        ServerToClient f;
        f.set_stream_id(self->stream_id_);
        f.set_window_update(updates[i]);
        // Checked under the send lock: no update follows the half-close or the closing frames.
        self->svr_->SendIf(
            f, [&self] { return !self->half_closed(); }, i + 1 < updates.size());
      }
    }
  });
}

void ServerStream::Attach(std::shared_ptr<RequestSink> sink) {
  {
    MutexLock lock(&read_mu_);
    sink_ = std::move(sink);
  }
  // The end of the call ends the requests; the sink hears of it.
  stop_reading_ = ctx_.OnDone([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->receiver_->Cancel();
      self->Pump();
    }
  });
  Pump();
}

Err ServerStream::SendChunk(std::string_view chunk, uint32_t total, bool first, bool more) {
  ServerToClient f;
  f.set_stream_id(stream_id_);
  if (first) {
    auto* m = f.mutable_response_message();
    m->set_size(total);
    m->set_data(chunk.data(), chunk.size());
  } else {
    f.set_more_response_data(chunk.data(), chunk.size());
  }
  write_mu_.AssertHeld();  // the sender runs within SendMsg
  if (first) response_sent_ = 0;
  response_sent_ += chunk.size();
  // Without server streaming the close follows the last chunk at once: that chunk waits for it.
  // The chunks before go out, since the sender may wait for window after any of them.
  const bool close_follows = !is_server_stream_ && response_sent_ == total;
  return svr_->Send(f, more || close_follows);
}

void ServerStream::AcceptClientFrame(ClientToServer& frame) {
  switch (frame.frame_case()) {
    case ClientToServer::kHalfClose:
      HalfClose(Err::Eof());
      return;
    case ClientToServer::kCancel:
      Finish(Err::Canceled(), false);
      return;
    case ClientToServer::kWindowUpdate:
      sender_->UpdateWindow(frame.window_update());
      return;
    case ClientToServer::kRequestMessage: {
      DataFrame df;
      df.envelope = true;
      df.size = frame.request_message().size();
      df.data = std::move(*frame.mutable_request_message()->mutable_data());
      if (Err err = receiver_->Accept(std::move(df)); !err.ok()) return Finish(err, false);
      Pump();
      return;
    }
    case ClientToServer::kMoreRequestData: {
      DataFrame df;
      df.data = std::move(*frame.mutable_more_request_data());
      if (Err err = receiver_->Accept(std::move(df)); !err.ok()) return Finish(err, false);
      Pump();
      return;
    }
    default:
      Finish(Err::Plain("protocol error: unrecognized frame type"), false);
      return;
  }
}

void ServerStream::HalfClose(Err err) {
  if (!err) err = Err::Eof();
  {
    MutexLock lock(&half_mu_);
    if (half_closed_flag_.load()) return;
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
  if (!sink_ || ended_ || waiting_) return std::nullopt;
  auto end = [this](Err err, bool protocol_error) ABSL_EXCLUSIVE_LOCKS_REQUIRED(read_mu_) {
    ended_ = true;
    return Delivery{"", true, std::move(err), protocol_error};
  };
  for (;;) {
    DataFrame f;
    const Receiver::Take take = receiver_->TryDequeue(&f);
    if (take == Receiver::Take::kNone) return std::nullopt;
    if (take == Receiver::Take::kEnded) {
      Err err = HalfClosedErr();
      if (!err) err = Err::FromContext(ctx_);
      if (!err) err = Err::Canceled();
      if (single_ && err.is_eof()) {
        ended_ = true;
        return Delivery{std::move(*single_), false, Err(), false};
      }
      return end(std::move(err), false);
    }
    // Frames are taken once the handler has read the message before: its window goes back.
    receiver_->Release(static_cast<uint32_t>(f.data.size()));
    if (f.envelope) {
      if (in_message_) {
        return end(ProtocolError("received request message envelope before previous message finished (" +
                                 std::to_string(data_.size()) + "/" + std::to_string(expected_) + ")"),
                   true);
      }
      if (f.size > static_cast<uint32_t>(kMaxReceiveMessageSize)) {
        return end(Err::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (" +
                                                                         std::to_string(f.size) + " vs. " +
                                                                         std::to_string(kMaxReceiveMessageSize) + ")"),
                   true);
      }
      in_message_ = true;
      expected_ = f.size;
      data_ = std::move(f.data);
      if (data_.size() < expected_) data_.reserve(std::min<size_t>(expected_, size_t{1} << 20));
    } else {
      if (!in_message_) return end(ProtocolError("never received envelope for request message"), true);
      if (data_.size() + f.data.size() > expected_) {
        return end(ProtocolError("received more data than indicated by request message envelope"), true);
      }
      data_.append(f.data);
    }
    if (data_.size() > expected_) {
      return end(ProtocolError("received more data than indicated by request message envelope"), true);
    }
    if (data_.size() < expected_) continue;
    in_message_ = false;
    std::string message = std::move(data_);
    data_.clear();
    if (is_client_stream_) {
      waiting_ = true;
      return Delivery{std::move(message), false, Err(), false};
    }
    // Without client streaming the request counts only once the client has half-closed.
    if (single_) return end(ProtocolError("Already received request for non-client-stream method " + method_), true);
    single_ = std::move(message);
  }
}

Err ServerStream::SendMsg(std::string_view data) {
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
  ++num_sent_;
  if (data.size() > kMaxMessageSize) return MessageTooLargeError(data.size());
  return sender_->Send(data);
}

Err ServerStream::SendHeadersLocked(bool more) {
  Err err = svr_->Send(HeadersFrame(stream_id_, headers_), more);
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

void ServerStream::Finish(const Err& first_try, bool send_inline) {
  // The cancel below wakes the handler, whose own finish must not overtake this one's cause.
  Err err;
  {
    MutexLock lock(&finish_mu_);
    if (!finish_err_) finish_err_ = first_try;
    err = *finish_err_;
  }
  ctx_.Cancel();
  svr_->RemoveStream(stream_id_, this);
  HalfClose(err);
  std::vector<ServerToClient> frames;
  {
    MutexLock lock(&write_mu_);
    if (closed_) return;
    if (!sent_headers_) frames.push_back(HeadersFrame(stream_id_, headers_));
    frames.push_back(CloseFrame(stream_id_, err, &trailers_));
    sent_headers_ = true;
    closed_ = true;
    headers_.clear();
    trailers_.clear();
  }
  auto send = [svr = svr_, frames = std::move(frames)] {
    for (size_t i = 0; i < frames.size(); ++i) svr->Send(frames[i], i + 1 < frames.size());
  };
  if (send_inline) {
    send();
  } else {
    svr_->Spawn(std::move(send));
  }
}

// --- TunnelServer ---

TunnelServer::TunnelServer(Config config) : cfg_(std::move(config)), generic_stub_(cfg_.channel) {
  completion_thread_ = std::thread([this] {
    void* tag = nullptr;
    bool ok = false;
    while (completions_.Next(&tag, &ok)) {
      TakeOver(tag);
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

TunnelServer::~TunnelServer() {
  completions_.Shutdown();
  completion_thread_.join();
}

void TunnelServer::RemoveStream(int64_t id, const ServerStream* stream) {
  MutexLock lock(&mu_);
  auto it = streams_.find(id);
  // The id may already name a newer stream.
  if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
}

TunnelServer::Created TunnelServer::CreateStream(const Context& tunnel_ctx, int64_t id,
                                                 const grpctunnel::v1::NewStream& ns) {
  if (cfg_.is_closing && cfg_.is_closing()) {
    return {true, Err::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down"), nullptr};
  }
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
  if (streams_.size() >= cfg_.max_streams) {
    return {true,
            Err::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "too many concurrent streams (limit " + std::to_string(cfg_.max_streams) + ")"),
            nullptr};
  }
  std::string name = ns.method_name();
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
  const auto timeout = TimeoutFromHeaders(headers);
  Context ctx = timeout ? tunnel_ctx.WithDeadline(Context::Clock::now() +
                                                  std::chrono::duration_cast<Context::Clock::duration>(*timeout))
                        : tunnel_ctx.WithCancel();
  auto stream = std::make_shared<ServerStream>(this, ctx, id, name, *method, ns.protocol_revision(),
                                               ns.initial_window_size(), std::move(headers));
  streams_.emplace(id, stream);
  return {true, Err(), std::move(stream)};
}

Err TunnelServer::ReadLoop(const Context& tunnel_ctx, bool* ended_by_protocol) {
  for (;;) {
    ClientToServer frame;
    const TunnelStream::RecvResult received = cfg_.stream->Recv(&frame);
    if (received == TunnelStream::RecvResult::kEnd) return Err();
    frames_received_ = true;
    if (received == TunnelStream::RecvResult::kUnparsable) {
      // The cloud's stream goes on, but its frames can no longer be trusted.
      *ended_by_protocol = true;
      return Err::Status(grpc::StatusCode::INTERNAL, "grpc: failed to unmarshal the received message");
    }
    if (frame.has_new_stream()) {
      Created created = CreateStream(tunnel_ctx, frame.stream_id(), frame.new_stream());
      if (!created.err) {
        StartCall(created.stream, *this);
        continue;
      }
      if (!created.accepted) {
        *ended_by_protocol = true;
        return created.err;
      }
      Spawn([this, f = CloseFrame(frame.stream_id(), created.err, nullptr)] { Send(f); });
      continue;
    }
    std::shared_ptr<ServerStream> stream;
    {
      MutexLock lock(&mu_);
      auto it = streams_.find(frame.stream_id());
      if (it != streams_.end()) stream = it->second;
    }
    if (stream) stream->AcceptClientFrame(frame);
  }
}

Err TunnelServer::Serve(bool* ended_by_protocol) {
  *ended_by_protocol = false;
  if (cfg_.client_accepts_settings) {
    ServerToClient settings;
    settings.set_stream_id(-1);
    auto* s = settings.mutable_settings();
    s->add_supported_protocol_revisions(grpctunnel::v1::REVISION_ZERO);
    if (!cfg_.disable_flow_control) s->add_supported_protocol_revisions(grpctunnel::v1::REVISION_ONE);
    s->set_initial_window_size(kInitialWindowSize);
    Spawn([this, settings] { Send(settings); });
  }
  const Context tunnel_ctx = Context::Background().WithCancel();
  Err result;
  try {
    result = ReadLoop(tunnel_ctx, ended_by_protocol);
  } catch (const std::exception& e) {
    // The tunnel cannot go on, but its calls still end in order.
    result = Err::Plain(std::string("tunnel read loop failed: ") + e.what());
    *ended_by_protocol = true;
  }
  tunnel_ctx.Cancel();
  return result;
}

}  // namespace tarn::tunnel
