#include "cloud_peer.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace tarn::peers {

namespace {

constexpr size_t kMaxChunk = 16384;

PeerMetadata FromProto(const grpctunnel::v1::Metadata& md) {
  PeerMetadata out;
  for (const auto& [k, v] : md.md()) out[k].assign(v.val().begin(), v.val().end());
  return out;
}

void ToProto(const PeerMetadata& md, grpctunnel::v1::Metadata* out) {
  for (const auto& [k, vals] : md) {
    auto* v = (*out->mutable_md())[k].mutable_val();
    for (const auto& s : vals) v->Add(std::string(s));
  }
}

}  // namespace

// --- one OpenReverseTunnel call, driven by the peer's completion queue ---

class TunnelCall {
 public:
  enum Op { kAccept, kSendMetadata, kRead, kWrite, kFinish, kDone };

  explicit TunnelCall(CloudPeer* peer) : peer_(peer) {}

  // Asks for the next call; the call deletes itself once it is over.
  void Request() {
    ctx_.AsyncNotifyWhenDone(&tags_[kDone]);
    peer_->service_->RequestOpenReverseTunnel(&ctx_, &stream_, peer_->cq_.get(), peer_->cq_.get(), &tags_[kAccept]);
  }

  // A completion of the queue.
  static void Dispatch(void* tag, bool ok) {
    auto* t = static_cast<Tag*>(tag);
    t->call->Proceed(t->op, ok);
  }

  // For the tunnel, under its lock; one write at a time.
  void StartWrite(const PeerTunnel::Outgoing& frame, grpc::WriteOptions opts) {
    ++pending_;
    out_.Clear();
    if (frame.raw) {
      grpc::Slice slice(*frame.raw);
      out_ = grpc::ByteBuffer(&slice, 1);
    } else {
      bool own = false;
      grpc::SerializationTraits<ClientToServer>::Serialize(frame.frame, &out_, &own);
    }
    stream_.Write(out_, opts, &tags_[kWrite]);
  }
  void Finish(const grpc::Status& status) {
    ++pending_;
    stream_.Finish(status, &tags_[kFinish]);
  }

 private:
  struct Tag {
    TunnelCall* call;
    Op op;
  };

  void Proceed(Op op, bool ok) {
    switch (op) {
      case kAccept:
        if (!ok) {
          delete this;  // the server shuts down; the call never started
          return;
        }
        Accept();
        break;
      case kRead:
        if (!ok) {
          tunnel_->OnRobotClosed();
          break;
        }
        {
          ServerToClient frame;
          if (!grpc::SerializationTraits<ServerToClient>::Deserialize(&in_, &frame).ok()) {
            std::lock_guard<std::mutex> lock(tunnel_->mu_);
            tunnel_->FailLocked("a frame that does not parse");
          } else {
            tunnel_->OnFrame(frame);
          }
          in_.Clear();
        }
        {
          // A read never follows the finish.
          std::lock_guard<std::mutex> lock(tunnel_->mu_);
          if (!tunnel_->finished_) StartRead();
        }
        break;
      case kWrite:
        tunnel_->OnWriteDone(ok);
        break;
      case kDone:
        if (ctx_.IsCancelled()) tunnel_->OnCancel();
        tunnel_->OnDone();
        break;
      case kSendMetadata:
      case kFinish:
        break;
    }
    if (--pending_ == 0) delete this;
  }

  void Accept() {
    ++pending_;  // the done tag, due now that the call started
    tunnel_.reset(new PeerTunnel(peer_->opts_.end_when_robot_closes));
    for (const auto& [k, v] : ctx_.client_metadata()) {
      tunnel_->client_metadata_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    if (peer_->opts_.negotiate) ctx_.AddInitialMetadata("grpctunnel-negotiate", *peer_->opts_.negotiate);
    {
      std::lock_guard<std::mutex> lock(tunnel_->mu_);
      tunnel_->call_ = this;
      ++pending_;
      stream_.SendInitialMetadata(&tags_[kSendMetadata]);
      StartRead();
    }
    {
      std::lock_guard<std::mutex> lock(peer_->mu_);
      peer_->accepted_.push_back(tunnel_);
      peer_->all_.push_back(tunnel_);
    }
    peer_->cv_.notify_all();
    (new TunnelCall(peer_))->Request();
  }

  void StartRead() {
    ++pending_;
    stream_.Read(&in_, &tags_[kRead]);
  }

  CloudPeer* const peer_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer> stream_{&ctx_};
  Tag tags_[6] = {{this, kAccept}, {this, kSendMetadata}, {this, kRead},
                  {this, kWrite},  {this, kFinish},       {this, kDone}};
  std::atomic<int> pending_{1};  // operations not yet completed, the request included
  std::shared_ptr<PeerTunnel> tunnel_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;  // the frame being written
};

// --- CloudPeer ---

std::unique_ptr<CloudPeer> CloudPeer::Start(const TestCa& ca, CloudPeerOptions opts) {
  std::unique_ptr<CloudPeer> peer(new CloudPeer());
  peer->ca_ = ca;
  peer->opts_ = std::move(opts);
  peer->service_ = std::make_unique<CloudPeer::Service>();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", ca.ServerCredentials(), &peer->port_);
  builder.RegisterService(peer->service_.get());
  peer->cq_ = builder.AddCompletionQueue();
  peer->server_ = builder.BuildAndStart();
  if (!peer->server_ || peer->port_ == 0) return nullptr;
  (new TunnelCall(peer.get()))->Request();
  peer->poller_ = std::thread([cq = peer->cq_.get()] {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) TunnelCall::Dispatch(tag, ok);
  });
  return peer;
}

CloudPeer::~CloudPeer() {
  std::vector<std::shared_ptr<PeerTunnel>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all = all_;
  }
  for (auto& t : all) t->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "cloud peer stopped"));
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  cq_->Shutdown();
  poller_.join();
}

std::shared_ptr<grpc::Channel> CloudPeer::Dial() const {
  grpc::ChannelArguments args;
  return grpc::CreateCustomChannel(address(), ca_.ChannelCredentials(), args);
}

std::shared_ptr<PeerTunnel> CloudPeer::AcceptTunnel(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !accepted_.empty(); })) return nullptr;
  auto t = accepted_.front();
  accepted_.pop_front();
  return t;
}

// --- PeerTunnel ---

std::string PeerTunnel::Metadata(const std::string& key) const {
  auto it = client_metadata_.find(key);
  return it == client_metadata_.end() ? "" : it->second;
}

std::optional<grpctunnel::v1::Settings> PeerTunnel::WaitSettings(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return settings_.has_value() || done_; });
  return settings_;
}

int PeerTunnel::settings_frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_frames_;
}

ClientToServer PeerTunnel::NewStreamFrame(int64_t id, const std::string& method, const PeerStreamOptions& opts) const {
  ClientToServer f;
  f.set_stream_id(id);
  auto* ns = f.mutable_new_stream();
  ns->set_method_name(method);
  ns->set_protocol_revision(static_cast<grpctunnel::v1::ProtocolRevision>(opts.revision));
  ns->set_initial_window_size(opts.initial_window);
  if (!opts.headers.empty() || opts.send_empty_headers) ToProto(opts.headers, ns->mutable_request_headers());
  return f;
}

std::shared_ptr<PeerStream> PeerTunnel::TrackLocked(int64_t id, const PeerStreamOptions& opts) {
  auto it = streams_.find(id);
  // A second new_stream for a live id: the live stream keeps its checks.
  if (it != streams_.end() && !it->second->close_) return it->second;
  std::shared_ptr<PeerStream> stream(new PeerStream(this, id, opts, robot_initial_window_));
  streams_[id] = stream;
  return stream;
}

std::shared_ptr<PeerStream> PeerTunnel::NewStream(int64_t id, const std::string& method,
                                                  const PeerStreamOptions& opts) {
  std::unique_lock<std::mutex> lock(mu_);
  auto stream = TrackLocked(id, opts);
  SendLocked(lock, NewStreamFrame(id, method, opts));
  return stream;
}

std::shared_ptr<PeerStream> PeerTunnel::StartCall(int64_t id, const std::string& method, const std::string& request,
                                                  const PeerStreamOptions& opts) {
  std::unique_lock<std::mutex> lock(mu_);
  auto stream = TrackLocked(id, opts);
  std::vector<ClientToServer> frames{NewStreamFrame(id, method, opts)};
  const bool whole = opts.revision != 1 || static_cast<int64_t>(request.size()) <= stream->robot_window_;
  if (whole) {
    for (size_t off = 0; off == 0 || off < request.size(); off += kMaxChunk) {
      ClientToServer f;
      f.set_stream_id(id);
      const std::string chunk = request.substr(off, kMaxChunk);
      if (off == 0) {
        f.mutable_request_message()->set_size(static_cast<uint32_t>(request.size()));
        f.mutable_request_message()->set_data(chunk);
      } else {
        f.set_more_request_data(chunk);
      }
      frames.push_back(std::move(f));
    }
    stream->robot_window_ -= static_cast<int64_t>(request.size());
    stream->request_bytes_sent_ += request.size();
    ClientToServer half_close;
    half_close.set_stream_id(id);
    half_close.mutable_half_close();
    frames.push_back(std::move(half_close));
  }
  SendAllLocked(lock, std::move(frames));
  if (!whole) {
    lock.unlock();
    stream->SendMessage(request);
    stream->HalfClose();
  }
  return stream;
}

bool PeerTunnel::SendAllLocked(std::unique_lock<std::mutex>& lock, std::vector<ClientToServer> frames) {
  if (finish_pending_ || finished_ || done_ || call_ == nullptr) return false;
  for (auto& f : frames) queue_.push_back({std::move(f), std::nullopt});
  if (!writing_) StartNextLocked(lock);
  return true;
}

bool PeerTunnel::Send(const ClientToServer& frame) {
  std::unique_lock<std::mutex> lock(mu_);
  return SendLocked(lock, frame);
}

bool PeerTunnel::SendRaw(std::string bytes) {
  std::unique_lock<std::mutex> lock(mu_);
  if (finish_pending_ || finished_ || done_ || call_ == nullptr) return false;
  queue_.push_back({ClientToServer(), std::move(bytes)});
  if (!writing_) StartNextLocked(lock);
  return true;
}

bool PeerTunnel::SendLocked(std::unique_lock<std::mutex>& lock, ClientToServer frame) {
  if (finish_pending_ || finished_ || done_ || call_ == nullptr) return false;
  queue_.push_back({std::move(frame), std::nullopt});
  if (!writing_) StartNextLocked(lock);
  return true;
}

void PeerTunnel::StartNextLocked(std::unique_lock<std::mutex>&) {
  if (writing_ || finished_ || call_ == nullptr) return;
  if (!queue_.empty()) {
    writing_ = true;
    // Frames queued behind this one flush it; the last one goes out at once.
    grpc::WriteOptions opts;
    if (queue_.size() > 1) opts.set_buffer_hint();
    call_->StartWrite(queue_.front(), opts);
    return;
  }
  if (finish_pending_) {
    finished_ = true;
    call_->Finish(end_status_);
  }
}

void PeerTunnel::End(const grpc::Status& status) {
  std::unique_lock<std::mutex> lock(mu_);
  if (finish_pending_ || finished_ || call_ == nullptr) return;
  finish_pending_ = true;
  end_status_ = status;
  StartNextLocked(lock);
}

bool PeerTunnel::WaitRobotClosed(std::chrono::milliseconds timeout) {
  return WaitFor(timeout, [&] { return robot_closed_ || done_; });
}

bool PeerTunnel::WaitDone(std::chrono::milliseconds timeout) {
  return WaitFor(timeout, [&] { return done_; });
}

bool PeerTunnel::cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

int PeerTunnel::stray_frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stray_frames_;
}

std::vector<std::string> PeerTunnel::violations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return violations_;
}

void PeerTunnel::FailLocked(const std::string& what) {
  violations_.push_back(what);
  ADD_FAILURE() << "robot broke the tunnel protocol: " << what;
}

void PeerTunnel::OnFrame(const ServerToClient& f) {
  std::unique_lock<std::mutex> lock(mu_);
  if (f.stream_id() == -1) {
    if (!f.has_settings()) {
      FailLocked("frame with stream id -1 that is no settings frame");
    } else {
      if (++settings_frames_ > 1) FailLocked("second settings frame");
      settings_ = f.settings();
    }
  } else if (f.has_settings()) {
    FailLocked("settings frame with stream id " + std::to_string(f.stream_id()));
  } else {
    auto it = streams_.find(f.stream_id());
    if (it == streams_.end()) {
      ++stray_frames_;
      FailLocked("frame for stream " + std::to_string(f.stream_id()) + " that was never opened");
    } else if (uint32_t grant = it->second->OnFrameLocked(f); grant > 0) {
      it->second->send_window_ += grant;
      // Grants add up: one still waiting in the queue takes this one along.
      bool merged = false;
      for (size_t i = 1; i < queue_.size() && !merged; ++i) {
        ClientToServer& queued = queue_[i].frame;
        if (!queue_[i].raw && queued.stream_id() == f.stream_id() && queued.has_window_update() &&
            queued.window_update() <= UINT32_MAX - grant) {
          queued.set_window_update(queued.window_update() + grant);
          merged = true;
        }
      }
      if (!merged) {
        ClientToServer update;
        update.set_stream_id(f.stream_id());
        update.set_window_update(grant);
        SendLocked(lock, std::move(update));
      }
    }
  }
  cv_.notify_all();
}

void PeerTunnel::OnRobotClosed() {
  std::unique_lock<std::mutex> lock(mu_);
  robot_closed_ = true;
  if (end_when_robot_closes_ && !finish_pending_ && !finished_) {
    finish_pending_ = true;
    end_status_ = grpc::Status::OK;
    StartNextLocked(lock);
  }
  cv_.notify_all();
}

void PeerTunnel::OnWriteDone(bool ok) {
  std::unique_lock<std::mutex> lock(mu_);
  writing_ = false;
  if (!queue_.empty()) queue_.pop_front();
  if (!ok) queue_.clear();
  StartNextLocked(lock);
  cv_.notify_all();
}

void PeerTunnel::OnCancel() {
  std::unique_lock<std::mutex> lock(mu_);
  cancelled_ = true;
  robot_closed_ = true;
  queue_.clear();
  if (!finish_pending_ && !finished_) {
    finish_pending_ = true;
    end_status_ = grpc::Status(grpc::StatusCode::CANCELLED, "tunnel cancelled");
  }
  StartNextLocked(lock);
  cv_.notify_all();
}

void PeerTunnel::OnDone() {
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
  robot_closed_ = true;
  call_ = nullptr;
  cv_.notify_all();
}

// --- PeerStream ---

void PeerStream::FailLocked(const std::string& what) {
  tunnel_->FailLocked("stream " + std::to_string(id_) + ": " + what);
}

uint32_t PeerStream::OnFrameLocked(const ServerToClient& f) {
  if (close_) {
    ++frames_after_close_;
    FailLocked("frame after close_stream: " + f.ShortDebugString().substr(0, 200));
    return 0;
  }
  auto take_data = [&](const std::string& data) {
    chunk_sizes_.push_back(data.size());
    response_bytes_ += data.size();
    if (data.size() > kMaxChunk) FailLocked("chunk of " + std::to_string(data.size()) + " bytes");
    if (revision_ == 1) {
      send_window_ -= static_cast<int64_t>(data.size());
      if (send_window_ < 0) FailLocked("send window exceeded by " + std::to_string(-send_window_) + " bytes");
    }
    partial_ += data;
    if (partial_.size() > expected_) FailLocked("more data than the message's size");
    if (partial_.size() >= expected_) {
      messages_.push_back(std::move(partial_));
      partial_.clear();
      in_message_ = false;
    }
  };
  switch (f.frame_case()) {
    case ServerToClient::kResponseHeaders:
      if (headers_) FailLocked("second response_headers");
      if (response_bytes_ > 0 || in_message_ || !messages_.empty()) FailLocked("response_headers after a message");
      headers_ = FromProto(f.response_headers());
      return 0;
    case ServerToClient::kResponseMessage: {
      if (!headers_) FailLocked("response_message before response_headers");
      if (in_message_) FailLocked("response_message while a message is in progress");
      const std::string& data = f.response_message().data();
      if (revision_ == 1 && data.empty() && send_window_ <= 0) FailLocked("empty message sent without window");
      in_message_ = true;
      expected_ = f.response_message().size();
      partial_.clear();
      take_data(data);
      return revision_ == 1 && auto_window_ ? static_cast<uint32_t>(data.size()) : 0;
    }
    case ServerToClient::kMoreResponseData: {
      if (!in_message_) FailLocked("more_response_data without a message in progress");
      take_data(f.more_response_data());
      return revision_ == 1 && auto_window_ ? static_cast<uint32_t>(f.more_response_data().size()) : 0;
    }
    case ServerToClient::kCloseStream:
      close_ = f.close_stream();
      return 0;
    case ServerToClient::kWindowUpdate:
      if (revision_ != 1) FailLocked("window_update on a stream without flow control");
      window_granted_ += f.window_update();
      robot_window_ += f.window_update();
      if (window_granted_ > request_bytes_sent_) FailLocked("window granted beyond the bytes sent");
      return 0;
    default:
      FailLocked("frame without a kind");
      return 0;
  }
}

bool PeerStream::SendMessage(const std::string& data, size_t chunk) {
  std::unique_lock<std::mutex> lock(tunnel_->mu_);
  size_t off = 0;
  bool first = true;
  do {
    size_t n = std::min(chunk, data.size() - off);
    if (revision_ == 1 && n > 0) {
      if (!tunnel_->cv_.wait_for(lock, kPeerWait, [&] { return robot_window_ > 0 || close_ || tunnel_->done_; })) {
        return false;
      }
      if (close_ || tunnel_->done_) return false;
      n = std::min<size_t>(n, static_cast<size_t>(robot_window_));
    }
    ClientToServer f;
    f.set_stream_id(id_);
    if (first) {
      f.mutable_request_message()->set_size(static_cast<uint32_t>(data.size()));
      f.mutable_request_message()->set_data(data.substr(off, n));
    } else {
      f.set_more_request_data(data.substr(off, n));
    }
    robot_window_ -= static_cast<int64_t>(n);
    request_bytes_sent_ += n;
    if (!tunnel_->SendLocked(lock, std::move(f))) return false;
    off += n;
    first = false;
  } while (off < data.size());
  return true;
}

bool PeerStream::SendEnvelope(uint32_t size, const std::string& data) {
  ClientToServer f;
  f.set_stream_id(id_);
  f.mutable_request_message()->set_size(size);
  f.mutable_request_message()->set_data(data);
  std::unique_lock<std::mutex> lock(tunnel_->mu_);
  robot_window_ -= static_cast<int64_t>(data.size());
  request_bytes_sent_ += data.size();
  return tunnel_->SendLocked(lock, std::move(f));
}

bool PeerStream::SendMore(const std::string& data) {
  ClientToServer f;
  f.set_stream_id(id_);
  f.set_more_request_data(data);
  std::unique_lock<std::mutex> lock(tunnel_->mu_);
  robot_window_ -= static_cast<int64_t>(data.size());
  request_bytes_sent_ += data.size();
  return tunnel_->SendLocked(lock, std::move(f));
}

bool PeerStream::HalfClose() {
  ClientToServer f;
  f.set_stream_id(id_);
  f.mutable_half_close();
  return tunnel_->Send(f);
}

bool PeerStream::Cancel() {
  ClientToServer f;
  f.set_stream_id(id_);
  f.mutable_cancel();
  return tunnel_->Send(f);
}

bool PeerStream::WindowUpdate(uint32_t n) {
  ClientToServer f;
  f.set_stream_id(id_);
  f.set_window_update(n);
  std::unique_lock<std::mutex> lock(tunnel_->mu_);
  send_window_ += n;
  return tunnel_->SendLocked(lock, std::move(f));
}

bool PeerStream::SendEmptyFrame() {
  ClientToServer f;
  f.set_stream_id(id_);
  return tunnel_->Send(f);
}

bool PeerStream::SendUnknownKind() {
  ClientToServer f;
  f.set_stream_id(id_);
  f.GetReflection()->MutableUnknownFields(&f)->AddVarint(9, 1);
  return tunnel_->Send(f);
}

std::optional<PeerMetadata> PeerStream::WaitHeaders(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(tunnel_->mu_);
  tunnel_->cv_.wait_for(lock, timeout, [&] { return headers_.has_value() || close_ || tunnel_->done_; });
  return headers_;
}

std::optional<std::string> PeerStream::WaitMessage(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(tunnel_->mu_);
  tunnel_->cv_.wait_for(lock, timeout, [&] { return !messages_.empty() || close_ || tunnel_->done_; });
  if (messages_.empty()) return std::nullopt;
  std::string m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

std::optional<grpctunnel::v1::CloseStream> PeerStream::WaitClose(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(tunnel_->mu_);
  tunnel_->cv_.wait_for(lock, timeout, [&] { return close_.has_value() || tunnel_->done_; });
  return close_;
}

bool PeerStream::WaitWindowUpdates(uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(tunnel_->mu_);
  return tunnel_->cv_.wait_for(lock, timeout, [&] { return window_granted_ >= n; });
}

bool PeerStream::WaitResponseBytes(uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(tunnel_->mu_);
  return tunnel_->cv_.wait_for(lock, timeout, [&] { return response_bytes_ >= n; });
}

bool PeerStream::closed() const {
  std::lock_guard<std::mutex> lock(tunnel_->mu_);
  return close_.has_value();
}

std::vector<size_t> PeerStream::chunk_sizes() const {
  std::lock_guard<std::mutex> lock(tunnel_->mu_);
  return chunk_sizes_;
}

uint64_t PeerStream::window_granted() const {
  std::lock_guard<std::mutex> lock(tunnel_->mu_);
  return window_granted_;
}

int PeerStream::frames_after_close() const {
  std::lock_guard<std::mutex> lock(tunnel_->mu_);
  return frames_after_close_;
}

void PeerStream::set_auto_window(bool on) {
  std::lock_guard<std::mutex> lock(tunnel_->mu_);
  auto_window_ = on;
}

}  // namespace tarn::peers
