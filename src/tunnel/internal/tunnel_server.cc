#include "tunnel/internal/tunnel_server.h"

#include <algorithm>
#include <vector>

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
  absl::MutexLock lock(&send_mu_);
  if (closed_) return Err::Eof();
  if (still_wanted && !still_wanted()) return Err();
  grpc::WriteOptions opts;
  if (more) opts.set_buffer_hint();
  if (!raw_->Write(frame, opts)) return Err::Eof();
  return Err();
}

Err TunnelStream::CloseSend() {
  absl::MutexLock lock(&send_mu_);
  if (closed_) return Err();
  closed_ = true;
  if (!raw_->WritesDone()) return Err::Eof();
  return Err();
}

TunnelStream::RecvResult TunnelStream::Recv(ClientToServer* frame) {
  absl::MutexLock lock(&recv_mu_);
  grpc::ByteBuffer buffer;
  if (!raw_->Read(&buffer)) return RecvResult::kEnd;
  if (!grpc::SerializationTraits<ClientToServer>::Deserialize(&buffer, frame).ok()) return RecvResult::kUnparsable;
  return RecvResult::kFrame;
}

grpc::Status TunnelStream::Finish() {
  absl::MutexLock send_lock(&send_mu_);
  absl::MutexLock recv_lock(&recv_mu_);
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
    receiver_ = NewFlowControlReceiver(kInitialWindowSize, [this](uint32_t n) {
      ServerToClient f;
      f.set_stream_id(stream_id_);
      f.set_window_update(n);
      // Checked under the send lock: no update follows the closing frames.
      svr_->SendIf(f, [this] { return !half_closed(); });
    });
  } else {
    sender_ = NewNoFlowControlSender(send_chunk);
    receiver_ = NewNoFlowControlReceiver();
  }
  stop_reading_ = ctx_.OnDone([r = receiver_.get()] { r->Cancel(); });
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
  // Without server streaming the close follows the one response at once.
  return svr_->Send(f, more || !is_server_stream_);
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
      if (Err err = receiver_->Accept(std::move(df)); !err.ok()) Finish(err, false);
      return;
    }
    case ClientToServer::kMoreRequestData: {
      DataFrame df;
      df.data = std::move(*frame.mutable_more_request_data());
      if (Err err = receiver_->Accept(std::move(df)); !err.ok()) Finish(err, false);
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
    absl::MutexLock lock(&half_mu_);
    if (half_closed_flag_.load()) return;
    half_closed_err_ = std::move(err);
    half_closed_flag_.store(true);
  }
  receiver_->Close();
}

Err ServerStream::HalfClosedErr() {
  absl::MutexLock lock(&half_mu_);
  return half_closed_err_;
}

Err ServerStream::RecvMsg(std::string* out) {
  ReadResult r = ReadMsg();
  if (r.err) {
    if (!r.ok) Finish(r.err, true);
    return r.err;
  }
  *out = std::move(r.data);
  return Err();
}

ServerStream::ReadResult ServerStream::ReadMsg() {
  absl::MutexLock lock(&read_mu_);
  ReadResult first = ReadMsgLocked();
  if (first.err || is_client_stream_) return first;
  // Without client streaming the request counts only once the client has half-closed.
  ReadResult second = ReadMsgLocked();
  if (!second.err) {
    Err err = ProtocolError("Already received request for non-client-stream method " + method_);
    read_err_ = err;
    return {"", false, err};
  }
  if (!second.err.is_eof() || !second.ok) return second;
  return first;
}

ServerStream::ReadResult ServerStream::ReadMsgLocked() {
  if (read_err_) return {"", true, *read_err_};
  auto fail = [this](Err err, bool ok) ABSL_EXCLUSIVE_LOCKS_REQUIRED(read_mu_) {
    read_err_ = err;
    return ReadResult{"", ok, std::move(err)};
  };
  std::string data;
  bool in_progress = false;
  uint32_t expected = 0;
  for (;;) {
    if (ctx_.Done()) return fail(Err::FromContext(ctx_), true);
    std::optional<DataFrame> f = receiver_->Dequeue();
    if (!f) {
      Err err = HalfClosedErr();
      if (!err) err = Err::FromContext(ctx_);
      if (!err) err = Err::Canceled();
      return fail(err, true);
    }
    if (f->envelope) {
      if (in_progress) {
        return fail(ProtocolError("received request message envelope before previous message finished (" +
                                  std::to_string(data.size()) + "/" + std::to_string(expected) + ")"),
                    false);
      }
      if (f->size > static_cast<uint32_t>(kMaxReceiveMessageSize)) {
        return fail(Err::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (" +
                                                                          std::to_string(f->size) + " vs. " +
                                                                          std::to_string(kMaxReceiveMessageSize) + ")"),
                    false);
      }
      in_progress = true;
      expected = f->size;
      data = std::move(f->data);
      if (data.size() < expected) data.reserve(std::min<size_t>(expected, size_t{1} << 20));
    } else {
      if (!in_progress) return fail(ProtocolError("never received envelope for request message"), false);
      if (data.size() + f->data.size() > expected) {
        return fail(ProtocolError("received more data than indicated by request message envelope"), false);
      }
      data.append(f->data);
    }
    if (data.size() > expected) {
      return fail(ProtocolError("received more data than indicated by request message envelope"), false);
    }
    if (data.size() == expected) return {std::move(data), true, Err()};
  }
}

Err ServerStream::SendMsg(std::string_view data) {
  absl::MutexLock lock(&write_mu_);
  if (closed_) {
    Err err = Err::FromContext(ctx_);
    return err ? err : Err::Eof();
  }
  if (!sent_headers_) {
    // The first chunk follows at once when the window lets it.
    if (Err err = SendHeadersLocked(sender_->HasWindow()); !err.ok()) return err;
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
  absl::MutexLock lock(&write_mu_);
  if (sent_headers_) return Err::Plain("already sent headers");
  if (md != nullptr) Merge(headers_, *md);
  if (send_now) return SendHeadersLocked(false);
  return Err();
}

Err ServerStream::SetTrailer(const Metadata& md) {
  absl::MutexLock lock(&write_mu_);
  if (closed_) return Err::Plain("already finished");
  Merge(trailers_, md);
  return Err();
}

void ServerStream::Finish(const Err& first_try, bool send_inline) {
  // The cancel below wakes the handler, whose own finish must not overtake this one's cause.
  Err err;
  {
    absl::MutexLock lock(&finish_mu_);
    if (!finish_err_) finish_err_ = first_try;
    err = *finish_err_;
  }
  ctx_.Cancel();
  svr_->RemoveStream(stream_id_, this);
  HalfClose(err);
  std::vector<ServerToClient> frames;
  {
    absl::MutexLock lock(&write_mu_);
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

void TunnelServer::RemoveStream(int64_t id, const ServerStream* stream) {
  absl::MutexLock lock(&mu_);
  auto it = streams_.find(id);
  // The id may already name a newer stream.
  if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
}

std::pair<bool, Err> TunnelServer::CreateStream(const Context& tunnel_ctx, int64_t id,
                                                const grpctunnel::v1::NewStream& ns) {
  if (cfg_.is_closing && cfg_.is_closing()) {
    return {true, Err::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down")};
  }
  const int revision = static_cast<int>(ns.protocol_revision());
  if (revision != grpctunnel::v1::REVISION_ZERO && revision != grpctunnel::v1::REVISION_ONE) {
    return {true, Err::Status(grpc::StatusCode::UNAVAILABLE,
                              "server does not support protocol revision " + std::to_string(revision))};
  }
  absl::MutexLock lock(&mu_);
  if (streams_.count(id) != 0) {
    return {false, Err::Plain("cannot create stream ID " + std::to_string(id) + ": already exists")};
  }
  if (streams_.size() >= cfg_.max_streams) {
    return {true, Err::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              "too many concurrent streams (limit " + std::to_string(cfg_.max_streams) + ")")};
  }
  std::string name = ns.method_name();
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  const size_t slash = name.find('/');
  if (slash == std::string::npos) {
    return {true, Err::Status(grpc::StatusCode::INVALID_ARGUMENT, name + " is not a well-formed method name")};
  }
  auto method =
      cfg_.services->FindMethod(std::string_view(name).substr(0, slash), std::string_view(name).substr(slash + 1));
  if (!method) return {true, Err::Status(grpc::StatusCode::UNIMPLEMENTED, name + " not implemented")};

  Metadata headers;
  if (ns.has_request_headers()) headers = FromProto(ns.request_headers());
  const auto timeout = TimeoutFromHeaders(headers);
  Context ctx = timeout ? tunnel_ctx.WithDeadline(Context::Clock::now() +
                                                  std::chrono::duration_cast<Context::Clock::duration>(*timeout))
                        : tunnel_ctx.WithCancel();
  auto stream = std::make_shared<ServerStream>(this, ctx, id, name, *method, ns.protocol_revision(),
                                               ns.initial_window_size(), std::move(headers));
  streams_.emplace(id, stream);
  Spawn([this, stream] { ServeStream(stream, *this); });
  return {true, Err()};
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
      auto [accepted, err] = CreateStream(tunnel_ctx, frame.stream_id(), frame.new_stream());
      if (!err) continue;
      if (!accepted) {
        *ended_by_protocol = true;
        return err;
      }
      Spawn([this, f = CloseFrame(frame.stream_id(), err, nullptr)] { Send(f); });
      continue;
    }
    std::shared_ptr<ServerStream> stream;
    {
      absl::ReaderMutexLock lock(&mu_);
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
