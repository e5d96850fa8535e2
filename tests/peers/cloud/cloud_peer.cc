/*
 * Plays the cloud end of a reverse tunnel for tests: a gRPC server on loopback that checks the
 * robot's frames as they arrive. Completions from one queue reach a TunnelCall, which hands parsed
 * frames to its PeerTunnel; that one routes them by stream id to a PeerStream, and a broken rule
 * becomes a gtest failure. Outgoing frames wait in the tunnel's queue, which keeps one write in
 * flight. A tunnel and its streams share the tunnel's mutex, and the waiting methods watch state
 * under it. Either the peer's own thread serves the completion queue or, with caller_drives, the
 * waiting threads do.
 */
#include "cloud_peer.h"

#include <grpcpp/alarm.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace tarn::peers {

namespace {

// Holds both ways: StartCall cuts requests into pieces of this size, and a larger piece from the
// robot is reported.
constexpr size_t kMaxChunk = 16384;
constexpr size_t kMaxReserve = size_t{64} << 20;  // what a message's announced size reserves at most
constexpr int64_t kRobotWindow = 65536;           // the robot's receive window of each new stream

PeerMetadata FromProto(const grpctunnel::v1::Metadata& md) {
  PeerMetadata out;
  for (const auto& [k, v] : md.md()) out[k].assign(v.val().begin(), v.val().end());
  return out;
}

// Appends to what out already holds; a key without values still gets an entry.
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
  // The values index tags_, so both have to keep the same order.
  enum Op { kAccept, kSendMetadata, kRead, kWrite, kFinish, kDone, kLifetimeOver };

  explicit TunnelCall(CloudPeer* peer) : peer_(peer) {}

  // Asks for the next call; the call deletes itself once it is over.
  void Request() {
    // gRPC wants the done notice asked for before the call starts. Its tag comes back only for a
    // call that did start, so pending_ leaves it out until Accept().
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
    // Counted before the write starts, since its completion may be handled on another thread at
    // once.
    ++pending_;
    out_.Clear();
    // Raw bytes go out as they are, past protobuf, so they need not form a valid frame.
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
  // The queue gives back only a pointer, so each operation's tag carries its call and its kind.
  struct Tag {
    TunnelCall* call;
    Op op;
  };

  // Each completion takes one count off pending_ at the end, after any new operation it started
  // has been counted. The count thus reaches zero only when nothing more is due, and then the call
  // may be deleted.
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
        // A failed read means that no more frames come, so no further read is started.
        if (!ok) {
          tunnel_->OnRobotClosed();
          break;
        }
        {
          ServerToClient frame;
          if (!grpc::SerializationTraits<ServerToClient>::Deserialize(&in_, &frame).ok()) {
            MutexLock lock(&tunnel_->mu_);
            tunnel_->FailLocked("a frame that does not parse");
          } else {
            tunnel_->OnFrame(frame);
          }
          in_.Clear();
        }
        {
          // A read never follows the finish.
          MutexLock lock(&tunnel_->mu_);
          // finished_ changes under the same lock, so a finish from another thread cannot slip in
          // between this check and the read.
          if (!tunnel_->finished_) StartRead();
        }
        break;
      case kWrite:
        tunnel_->OnWriteDone(ok);
        break;
      case kDone:
        // IsCancelled() may be asked only once the done tag is here. OnCancel() goes first because
        // it still needs call_, which OnDone() clears.
        if (ctx_.IsCancelled()) tunnel_->OnCancel();
        tunnel_->OnDone();
        // A cancelled alarm completes with ok false, which ends nothing. Left running, it would
        // keep this object alive until its time came.
        lifetime_.Cancel();  // its completion, if still due, is the last
        break;
      case kLifetimeOver:
        if (ok) EndTunnel();
        break;
      case kSendMetadata:
      case kFinish:
        break;
    }
    if (--pending_ == 0) delete this;
  }

  // Sets up the tunnel of a call that has started. At the end it requests the next call, so
  // several tunnels can be open at once.
  void Accept() {
    ++pending_;  // the done tag, due now that the call started
    // With a driver the tunnel's waits run the queue themselves; with null they sleep until woken.
    tunnel_.reset(new PeerTunnel(peer_->opts_.end_when_robot_closes, peer_->opts_.caller_drives ? peer_ : nullptr));
    for (const auto& [k, v] : ctx_.client_metadata()) {
      // Copied, because the context's strings go away with this call while a test may still hold
      // the tunnel.
      tunnel_->client_metadata_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    // Has to come before SendInitialMetadata(), which sends what has been added so far.
    if (peer_->opts_.negotiate) ctx_.AddInitialMetadata("grpctunnel-negotiate", *peer_->opts_.negotiate);
    {
      MutexLock lock(&tunnel_->mu_);
      // From here on the tunnel accepts frames; SendingLocked() refuses them while call_ is null.
      tunnel_->call_ = this;
      ++pending_;
      stream_.SendInitialMetadata(&tags_[kSendMetadata]);
      StartRead();
    }
    std::optional<std::chrono::milliseconds> lifetime;
    {
      MutexLock lock(&peer_->mu_);
      const auto& lifetimes = peer_->opts_.tunnel_lifetimes;
      // The last lifetime serves all further tunnels. With {0 ms, 500 ms}, opened_ 0 picks 0 ms,
      // and 1, 2 and so on pick 500 ms.
      if (!lifetimes.empty()) lifetime = lifetimes[std::min(peer_->opened_, lifetimes.size() - 1)];
      ++peer_->opened_;
    }
    if (lifetime && *lifetime <= std::chrono::milliseconds(0)) {
      EndTunnel();
    } else if (lifetime) {
      ++pending_;
      lifetime_.Set(peer_->cq_.get(), std::chrono::system_clock::now() + *lifetime, &tags_[kLifetimeOver]);
    }
    {
      // AcceptTunnel() empties accepted_, while all_ keeps the tunnels for the destructor to end.
      MutexLock lock(&peer_->mu_);
      peer_->accepted_.push_back(tunnel_);
      peer_->all_.push_back(tunnel_);
    }
    peer_->accepted_cv_.SignalAll();
    (new TunnelCall(peer_))->Request();
  }

  void StartRead() {
    ++pending_;
    stream_.Read(&in_, &tags_[kRead]);
  }

  // The peer's own clean end of the tunnel, after its frames queued before.
  void EndTunnel() {
    MutexLock lock(&tunnel_->mu_);
    tunnel_->FinishLocked(grpc::Status::OK);
    tunnel_->StartNextLocked();
  }

  CloudPeer* const peer_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer> stream_{&ctx_};
  Tag tags_[7] = {{this, kAccept}, {this, kSendMetadata}, {this, kRead},        {this, kWrite},
                  {this, kFinish}, {this, kDone},         {this, kLifetimeOver}};
  std::atomic<int> pending_{1};  // operations not yet completed, the request included
  // Shared with tests and may outlive this call; OnDone() clears its pointer back to here first.
  std::shared_ptr<PeerTunnel> tunnel_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;  // the frame being written
  grpc::Alarm lifetime_;  // set when the peer ends the tunnel itself after a while
};

// --- CloudPeer ---

std::unique_ptr<CloudPeer> CloudPeer::Start(const TestCa& ca, CloudPeerOptions opts) {
  std::unique_ptr<CloudPeer> peer(new CloudPeer());
  peer->ca_ = ca;
  peer->opts_ = std::move(opts);
  peer->service_ = std::make_unique<CloudPeer::Service>();
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose. BuildAndStart() fills in port_, which stays 0 if the binding
  // failed, so it is checked only after that.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(peer->opts_.port), ca.ServerCredentials(), &peer->port_);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  if (peer->opts_.ping_limit) {
    // Here gRPC's default number of ping strikes stays in force, so a robot that keeps pinging
    // faster than the limit loses its connection.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                               static_cast<int>(peer->opts_.ping_limit->count()));
  } else {
    // The robot pings every 10 s also while the tunnel carries nothing, which the cloud lets it;
    // gRPC's own policy would end such a tunnel with "too many pings" within a minute.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
    // Zero means that no number of early pings ends the connection.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  }
  builder.RegisterService(peer->service_.get());
  peer->cq_ = builder.AddCompletionQueue();
  peer->server_ = builder.BuildAndStart();
  if (!peer->server_ || peer->port_ == 0) return nullptr;
  (new TunnelCall(peer.get()))->Request();
  // The thread uses the bare pointer; the destructor joins it before the members go away.
  if (!peer->opts_.caller_drives) peer->poller_ = std::thread([p = peer.get()] { p->Poll(); });
  return peer;
}

// Next() returns false only once the queue is shut down and drained, which ends the thread.
void CloudPeer::Poll() {
  void* tag = nullptr;
  bool ok = false;
  while (cq_->Next(&tag, &ok)) TunnelCall::Dispatch(tag, ok);
}

// Handles at most one completion and waits no longer than 10 ms: a deadline 3 ms away gives 3 ms,
// one in the past a single look without waiting. Call it without the peer's or a tunnel's lock,
// since the dispatched work takes them.
void CloudPeer::Drive(std::chrono::steady_clock::time_point deadline) {
  // In slices: another waiting thread may take the completion that ends this wait.
  const auto slice = std::clamp<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), {},
                                                                     std::chrono::milliseconds(10));
  void* tag = nullptr;
  bool ok = false;
  if (cq_->AsyncNext(&tag, &ok, std::chrono::system_clock::now() + slice) == grpc::CompletionQueue::GOT_EVENT) {
    TunnelCall::Dispatch(tag, ok);
  }
}

CloudPeer::~CloudPeer() {
  // Ending the tunnels takes their completions.
  if (!poller_.joinable()) poller_ = std::thread([this] { Poll(); });
  std::vector<std::shared_ptr<PeerTunnel>> all;
  {
    // The list is copied because End() may wait for completions, and an Accept() among those needs
    // mu_.
    MutexLock lock(&mu_);
    all = all_;
  }
  for (auto& t : all) t->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "cloud peer stopped"));
  // Calls still open after these 5 seconds are cancelled. The queue has to outlast the server, so
  // it is shut down next, and the join then waits until its last completions are handled.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  cq_->Shutdown();
  poller_.join();
}

std::shared_ptr<grpc::Channel> CloudPeer::Dial() const {
  grpc::ChannelArguments args;
  return grpc::CreateCustomChannel(address(), ca_.ChannelCredentials(), args);
}

// Hands out tunnels in the order they were accepted, each once, or null when the time is up.
std::shared_ptr<PeerTunnel> CloudPeer::AcceptTunnel(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mu_);
  while (accepted_.empty()) {
    if (opts_.caller_drives) {
      if (std::chrono::steady_clock::now() >= deadline) return nullptr;
      // Drive() may run Accept(), which takes this lock to add the tunnel.
      lock.Unlock();
      Drive(deadline);
      lock.Lock();
    } else if (!accepted_cv_.WaitUntil(&mu_, deadline) && accepted_.empty()) {
      return nullptr;
    }
  }
  auto t = accepted_.front();
  accepted_.pop_front();
  return t;
}

// --- PeerTunnel ---

std::string PeerTunnel::Metadata(const std::string& key) const {
  // Needs no lock: the map is filled before the tunnel is handed out and not changed here
  // afterwards. A missing key reads like an empty value.
  auto it = client_metadata_.find(key);
  return it == client_metadata_.end() ? "" : it->second;
}

// Also returns once the tunnel is over; the result is then empty if no settings came.
std::optional<grpctunnel::v1::Settings> PeerTunnel::WaitSettings(std::chrono::milliseconds timeout) {
  MutexLock lock(&mu_);
  AwaitLocked(timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return settings_.has_value() || done_; });
  return settings_;
}

int PeerTunnel::settings_frames() const {
  MutexLock lock(&mu_);
  return settings_frames_;
}

ClientToServer PeerTunnel::NewStreamFrame(int64_t id, const std::string& method, const PeerStreamOptions& opts) const {
  ClientToServer f;
  f.set_stream_id(id);
  auto* ns = f.mutable_new_stream();
  ns->set_method_name(method);
  ns->set_protocol_revision(static_cast<grpctunnel::v1::ProtocolRevision>(opts.revision));
  ns->set_initial_window_size(opts.initial_window);
  // Touching the field makes it present, so empty headers can be sent either as a present but
  // empty field or not at all.
  if (!opts.headers.empty() || opts.send_empty_headers) ToProto(opts.headers, ns->mutable_request_headers());
  return f;
}

// Finds or makes the stream for an id. Callers do this before queueing new_stream, under the same
// lock, so a reply cannot meet an unknown id. A closed stream's id gets a fresh object; the old
// one stays with its holders but receives no more frames. For a live id the new options are
// ignored.
std::shared_ptr<PeerStream> PeerTunnel::TrackLocked(int64_t id, const PeerStreamOptions& opts) {
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    PeerStream& live = *it->second;
    live.tunnel_->mu_.AssertHeld();  // a stream's lock is its tunnel's
    // A second new_stream for a live id: the live stream keeps its checks.
    if (!live.close_) return it->second;
  }
  std::shared_ptr<PeerStream> stream(new PeerStream(this, id, opts));
  streams_[id] = stream;
  return stream;
}

// The frame is queued even when the id is live. The stream is returned whether or not the tunnel
// still sends.
std::shared_ptr<PeerStream> PeerTunnel::NewStream(int64_t id, const std::string& method,
                                                  const PeerStreamOptions& opts) {
  MutexLock lock(&mu_);
  auto stream = TrackLocked(id, opts);
  SendLocked(NewStreamFrame(id, method, opts));
  return stream;
}

// Opens a stream, sends one message and half-closes. If the window allows, the frames are queued
// together under one lock; otherwise only new_stream goes first and SendMessage() waits for
// window.
std::shared_ptr<PeerStream> PeerTunnel::StartCall(int64_t id, const std::string& method, const std::string& request,
                                                  const PeerStreamOptions& opts) {
  MutexLock lock(&mu_);
  auto stream = TrackLocked(id, opts);
  PeerStream& s = *stream;
  s.tunnel_->mu_.AssertHeld();
  std::vector<ClientToServer> frames{NewStreamFrame(id, method, opts)};
  // Only revision 1 has flow control. On a new stream 65536 bytes still go as a whole, 65537 do
  // not.
  const bool whole = opts.revision != 1 || static_cast<int64_t>(request.size()) <= s.robot_window_;
  if (whole) {
    const auto size = static_cast<uint32_t>(request.size());
    // The test for off == 0 gives an empty request its one frame. 40000 bytes become pieces of
    // 16384, 16384 and 7232.
    for (size_t off = 0; off == 0 || off < request.size(); off += kMaxChunk) {
      frames.push_back(s.DataFrameLocked(off == 0, size, request.substr(off, kMaxChunk)));
    }
    ClientToServer half_close;
    half_close.set_stream_id(id);
    half_close.mutable_half_close();
    frames.push_back(std::move(half_close));
  }
  SendAllLocked(std::move(frames));
  if (!whole) {
    // Both calls below take the tunnel's lock themselves.
    lock.Unlock();
    stream->SendMessage(request);
    stream->HalfClose();
    lock.Lock();
  }
  return stream;
}

// Once an end is pending no more frames are taken, so the queue runs dry and the finish gets its
// turn.
bool PeerTunnel::SendingLocked() const { return !finish_pending_ && !finished_ && !done_ && call_ != nullptr; }

// Queues all frames or none. True means queued, not yet received by the robot.
bool PeerTunnel::SendAllLocked(std::vector<ClientToServer> frames) {
  if (!SendingLocked()) return false;
  for (auto& f : frames) queue_.push_back({std::move(f), std::nullopt});
  StartNextLocked();
  return true;
}

bool PeerTunnel::SendLocked(ClientToServer frame) {
  if (!SendingLocked()) return false;
  queue_.push_back({std::move(frame), std::nullopt});
  StartNextLocked();
  return true;
}

bool PeerTunnel::Send(const ClientToServer& frame) {
  MutexLock lock(&mu_);
  return SendLocked(frame);
}

bool PeerTunnel::SendRaw(std::string bytes) {
  MutexLock lock(&mu_);
  if (!SendingLocked()) return false;
  // The empty frame only fills the place; GrantLocked() skips entries with raw bytes.
  queue_.push_back({ClientToServer(), std::move(bytes)});
  StartNextLocked();
  return true;
}

// Grants window to the robot, joined to a waiting grant if possible: 1000 queued and 500 more
// leave as one frame of 1500. If the sum would not fit in 32 bits, a separate frame is queued.
void PeerTunnel::GrantLocked(int64_t id, uint32_t n) {
  // The front is in flight; a grant still waiting behind it takes this one along.
  for (size_t i = 1; i < queue_.size(); ++i) {
    ClientToServer& queued = queue_[i].frame;
    if (!queue_[i].raw && queued.stream_id() == id && queued.has_window_update() &&
        queued.window_update() <= UINT32_MAX - n) {
      queued.set_window_update(queued.window_update() + n);
      return;
    }
  }
  ClientToServer update;
  update.set_stream_id(id);
  update.set_window_update(n);
  SendLocked(std::move(update));
}

// Starts the next write, or the finish once the queue is empty. gRPC allows one write at a time,
// so while writing_ is set this does nothing and OnWriteDone() calls it again.
void PeerTunnel::StartNextLocked() {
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

// Only notes the end, and the first status given stays. The caller follows with StartNextLocked(),
// which sends it after the queued frames.
void PeerTunnel::FinishLocked(const grpc::Status& status) {
  if (finish_pending_ || finished_) return;
  finish_pending_ = true;
  end_status_ = status;
}

void PeerTunnel::End(const grpc::Status& status) {
  MutexLock lock(&mu_);
  if (call_ == nullptr) return;
  FinishLocked(status);
  StartNextLocked();
  // Without the peer's thread, the frames before the end go out only while someone waits.
  if (driver_ != nullptr) {
    AwaitLocked(kPeerWait, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return finished_ || call_ == nullptr; });
  }
}

// Waits until done() holds, which is evaluated with mu_ held, and returns its last result. In
// driver mode the lock is let go around Drive(), because the frames it handles need it.
bool PeerTunnel::AwaitLocked(std::chrono::milliseconds timeout, const std::function<bool()>& done) const {
  if (done()) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (driver_ != nullptr) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      mu_.Unlock();
      driver_->Drive(deadline);
      mu_.Lock();
    }
    return done();
  }
  Waiter self{&done, {}};
  waiters_.push_back(&self);
  while (!done() && self.cv.WaitUntil(&mu_, deadline)) {
  }
  // The entry points into this stack frame, so it has to leave the list before the return.
  std::erase(waiters_, &self);
  return done();
}

// Each waiter has its own condition variable, so only threads whose condition now holds are woken.
// A method that changes awaited state has to call this, or a sleeping wait notices only at its
// deadline.
void PeerTunnel::WakeLocked() {
  for (Waiter* w : waiters_) {
    if ((*w->done)()) w->cv.Signal();
  }
}

bool PeerTunnel::WaitRobotClosed(std::chrono::milliseconds timeout) {
  MutexLock lock(&mu_);
  return AwaitLocked(timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return robot_closed_ || done_; });
}

bool PeerTunnel::WaitDone(std::chrono::milliseconds timeout) {
  MutexLock lock(&mu_);
  return AwaitLocked(timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return done_; });
}

std::optional<std::chrono::steady_clock::time_point> PeerTunnel::ended_at() const {
  MutexLock lock(&mu_);
  return ended_at_;
}

bool PeerTunnel::cancelled() const {
  MutexLock lock(&mu_);
  return cancelled_;
}

int PeerTunnel::stray_frames() const {
  MutexLock lock(&mu_);
  return stray_frames_;
}

std::vector<std::string> PeerTunnel::violations() const {
  MutexLock lock(&mu_);
  return violations_;
}

// Records the violation and marks the test as failed, but lets both test and tunnel go on.
void PeerTunnel::FailLocked(const std::string& what) {
  violations_.push_back(what);
  ADD_FAILURE() << "robot broke the tunnel protocol: " << what;
}

void PeerTunnel::OnFrame(const ServerToClient& f) {
  MutexLock lock(&mu_);
  if (f.stream_id() == -1) {
    if (!f.has_settings()) {
      FailLocked("frame with stream id -1 that is no settings frame");
    } else {
      if (++settings_frames_ > 1) FailLocked("second settings frame");
      settings_ = f.settings();
    }
  } else if (f.has_settings()) {
    FailLocked("settings frame with stream id " + std::to_string(f.stream_id()));
  } else if (auto it = streams_.find(f.stream_id()); it == streams_.end()) {
    ++stray_frames_;
    FailLocked("frame for stream " + std::to_string(f.stream_id()) + " that was never opened");
  } else {
    // A closed stream stays in the map until its id is used again, so a late frame is reported as
    // coming after the close, not as a stray.
    PeerStream& s = *it->second;
    s.tunnel_->mu_.AssertHeld();
    if (uint32_t grant = s.OnFrameLocked(f); grant > 0) GrantLocked(f.stream_id(), grant);
  }
  WakeLocked();
}

void PeerTunnel::OnRobotClosed() {
  MutexLock lock(&mu_);
  robot_closed_ = true;
  // Without this option the peer's own direction stays open and can still send.
  if (end_when_robot_closes_) FinishLocked(grpc::Status::OK);
  StartNextLocked();
  WakeLocked();
}

void PeerTunnel::OnWriteDone(bool ok) {
  MutexLock lock(&mu_);
  writing_ = false;
  // The front stays queued during its write and goes only now. OnCancel() may have emptied the
  // queue meanwhile.
  if (!queue_.empty()) queue_.pop_front();
  // After a failed write the rest cannot arrive either; dropping it lets a pending finish go
  // ahead.
  if (!ok) queue_.clear();
  StartNextLocked();
}

// Drops the frames still waiting and counts the robot as closed, which also releases
// WaitRobotClosed().
void PeerTunnel::OnCancel() {
  MutexLock lock(&mu_);
  cancelled_ = true;
  robot_closed_ = true;
  queue_.clear();
  FinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "tunnel cancelled"));
  StartNextLocked();
  WakeLocked();
}

void PeerTunnel::OnDone() {
  MutexLock lock(&mu_);
  done_ = true;
  ended_at_ = std::chrono::steady_clock::now();
  robot_closed_ = true;
  // The TunnelCall may delete itself after this, while tests still hold the tunnel.
  call_ = nullptr;
  WakeLocked();
}

// --- PeerStream ---

PeerStream::PeerStream(PeerTunnel* tunnel, int64_t id, const PeerStreamOptions& opts)
    : tunnel_(tunnel),
      id_(id),
      revision_(opts.revision),
      grant_at_(std::max<uint32_t>(1, opts.initial_window / 2)),
      grant_in_progress_(opts.grant_in_progress),
      auto_window_(opts.auto_window),
      send_window_(opts.initial_window),
      robot_window_(kRobotWindow) {}

void PeerStream::FailLocked(const std::string& what) {
  tunnel_->FailLocked("stream " + std::to_string(id_) + ": " + what);
}

// Books n received bytes and returns the window to give back now, 0 for none; the caller has to
// send it. With an initial window of 65536 the threshold is 32768, so outside a message in
// progress the first chunk of 16384 returns 0 and the second 32768.
uint32_t PeerStream::TakeLocked(size_t n) {
  if (revision_ != 1 || !auto_window_) return 0;
  ungranted_ += n;
  // The rest of a message goes back at once: its sender may wait for window to finish it.
  if (ungranted_ == 0 || (!(in_message_ && grant_in_progress_) && ungranted_ < grant_at_)) return 0;
  // An update carries 32 bits at most; what exceeds that stays in ungranted_ for a later grant.
  const auto grant = static_cast<uint32_t>(std::min<uint64_t>(ungranted_, UINT32_MAX));
  ungranted_ -= grant;
  send_window_ += grant;
  return grant;
}

// Applies one frame and returns the window to grant. Apart from frames after the close, which are
// dropped, a frame that breaks a rule is reported and still applied.
uint32_t PeerStream::OnFrameLocked(const ServerToClient& f) {
  if (close_) {
    ++frames_after_close_;
    FailLocked("frame after close_stream: " + f.ShortDebugString().substr(0, 200));
    return 0;
  }
  auto take_data = [&](const std::string& data) ABSL_EXCLUSIVE_LOCKS_REQUIRED(tunnel_->mu_) {
    chunk_sizes_.push_back(data.size());
    response_bytes_ += data.size();
    if (data.size() > kMaxChunk) FailLocked("chunk of " + std::to_string(data.size()) + " bytes");
    if (revision_ == 1) {
      send_window_ -= static_cast<int64_t>(data.size());
      if (send_window_ < 0) FailLocked("send window exceeded by " + std::to_string(-send_window_) + " bytes");
    }
    partial_ += data;
    if (partial_.size() > expected_) FailLocked("more data than the message's size");
    // A message of size 0 is complete with its first frame. in_message_ is cleared before
    // TakeLocked(), so the last chunk waits for the usual threshold.
    if (partial_.size() >= expected_) {
      messages_.push_back(std::move(partial_));
      partial_.clear();
      in_message_ = false;
    }
    return TakeLocked(data.size());
  };
  switch (f.frame_case()) {
    case ServerToClient::kResponseHeaders:
      if (headers_) FailLocked("second response_headers");
      // The byte count also covers messages a test has already taken out; messages_ covers empty
      // ones still waiting.
      if (response_bytes_ > 0 || in_message_ || !messages_.empty()) FailLocked("response_headers after a message");
      headers_ = FromProto(f.response_headers());
      return 0;
    case ServerToClient::kResponseMessage: {
      if (!headers_) FailLocked("response_message before response_headers");
      if (in_message_) FailLocked("response_message while a message is in progress");
      const std::string& data = f.response_message().data();
      // An empty message uses up no window, but the robot must still have some left to send it.
      if (revision_ == 1 && data.empty() && send_window_ <= 0) FailLocked("empty message sent without window");
      in_message_ = true;
      expected_ = f.response_message().size();
      partial_.clear();
      // Room for the whole message at once: growing it chunk by chunk took a third of a large
      // exchange. Capped, since the size is the robot's word.
      partial_.reserve(std::min<size_t>(expected_, kMaxReserve));
      return take_data(data);
    }
    case ServerToClient::kMoreResponseData:
      if (!in_message_) FailLocked("more_response_data without a message in progress");
      return take_data(f.more_response_data());
    case ServerToClient::kCloseStream:
      close_ = f.close_stream();
      return 0;
    case ServerToClient::kWindowUpdate:
      if (revision_ != 1) FailLocked("window_update on a stream without flow control");
      window_granted_ += f.window_update();
      robot_window_ += f.window_update();
      // Compares totals: after 1000 bytes sent, updates of 600 and 400 pass and one more byte is
      // reported.
      if (window_granted_ > request_bytes_sent_) FailLocked("window granted beyond the bytes sent");
      return 0;
    default:
      FailLocked("frame without a kind");
      return 0;
  }
}

// Charges the bytes to the robot's window while building the frame, so build only what is queued
// next. size matters for the first piece alone.
ClientToServer PeerStream::DataFrameLocked(bool first, uint32_t size, std::string data) {
  robot_window_ -= static_cast<int64_t>(data.size());
  request_bytes_sent_ += data.size();
  ClientToServer f;
  f.set_stream_id(id_);
  if (first) {
    f.mutable_request_message()->set_size(size);
    f.mutable_request_message()->set_data(std::move(data));
  } else {
    f.set_more_request_data(std::move(data));
  }
  return f;
}

// Sends a message in pieces of at most chunk bytes, which has to be above 0. False means that
// window or tunnel gave out; pieces queued before that still go.
bool PeerStream::SendMessage(const std::string& data, size_t chunk) {
  MutexLock lock(&tunnel_->mu_);
  size_t off = 0;
  do {
    size_t n = std::min(chunk, data.size() - off);
    if (revision_ == 1 && n > 0) {
      // The lock is released during the wait, so incoming window updates can be handled. A close
      // or the tunnel's end stops it early.
      if (!AwaitLocked(kPeerWait, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(tunnel_->mu_) {
            return robot_window_ > 0 || close_ || tunnel_->done_;
          })) {
        return false;
      }
      if (close_ || tunnel_->done_) return false;
      // With 5000 bytes of window left, a piece of 16384 shrinks to 5000 and the rest waits for
      // the next update.
      n = std::min<size_t>(n, static_cast<size_t>(robot_window_));
    }
    if (!tunnel_->SendLocked(DataFrameLocked(off == 0, static_cast<uint32_t>(data.size()), data.substr(off, n)))) {
      return false;
    }
    off += n;
  } while (off < data.size());
  return true;
}

// Sends size as given, even if data has another length, and does not wait for window, so
// robot_window_ may fall below zero.
bool PeerStream::SendEnvelope(uint32_t size, const std::string& data) {
  MutexLock lock(&tunnel_->mu_);
  return tunnel_->SendLocked(DataFrameLocked(true, size, data));
}

bool PeerStream::SendMore(const std::string& data) {
  MutexLock lock(&tunnel_->mu_);
  return tunnel_->SendLocked(DataFrameLocked(false, 0, data));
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
  MutexLock lock(&tunnel_->mu_);
  // Raised under the lock that also queues the frame, so data the robot sends in answer is checked
  // against the new window.
  send_window_ += n;
  return tunnel_->SendLocked(std::move(f));
}

bool PeerStream::SendEmptyFrame() {
  ClientToServer f;
  f.set_stream_id(id_);
  return tunnel_->Send(f);
}

bool PeerStream::SendUnknownKind() {
  ClientToServer f;
  f.set_stream_id(id_);
  // Field 9 goes out through the unknown-field set, so a receiver that does not know it sees a
  // frame without a kind.
  f.GetReflection()->MutableUnknownFields(&f)->AddVarint(9, 1);
  return tunnel_->Send(f);
}

std::optional<PeerMetadata> PeerStream::WaitHeaders(std::chrono::milliseconds timeout) {
  MutexLock lock(&tunnel_->mu_);
  AwaitLocked(timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(tunnel_->mu_) {
    return headers_.has_value() || close_ || tunnel_->done_;
  });
  return headers_;
}

// Messages that came before a close are still handed out, one per call. Empty means that none was
// left at the close, the tunnel's end or the timeout.
std::optional<std::string> PeerStream::WaitMessage(std::chrono::milliseconds timeout) {
  MutexLock lock(&tunnel_->mu_);
  AwaitLocked(timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(tunnel_->mu_) {
    return !messages_.empty() || close_ || tunnel_->done_;
  });
  if (messages_.empty()) return std::nullopt;
  std::string m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

std::optional<grpctunnel::v1::CloseStream> PeerStream::WaitClose(std::chrono::milliseconds timeout) {
  MutexLock lock(&tunnel_->mu_);
  AwaitLocked(timeout,
              [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(tunnel_->mu_) { return close_.has_value() || tunnel_->done_; });
  return close_;
}

// n is the total of bytes granted since the stream began, not a number of updates. A close does
// not end this wait early.
bool PeerStream::WaitWindowUpdates(uint64_t n, std::chrono::milliseconds timeout) {
  MutexLock lock(&tunnel_->mu_);
  return AwaitLocked(timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(tunnel_->mu_) { return window_granted_ >= n; });
}

// Counts bytes of unfinished messages and of those already taken, too.
bool PeerStream::WaitResponseBytes(uint64_t n, std::chrono::milliseconds timeout) {
  MutexLock lock(&tunnel_->mu_);
  return AwaitLocked(timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(tunnel_->mu_) { return response_bytes_ >= n; });
}

bool PeerStream::closed() const {
  MutexLock lock(&tunnel_->mu_);
  return close_.has_value();
}

std::vector<size_t> PeerStream::chunk_sizes() const {
  MutexLock lock(&tunnel_->mu_);
  return chunk_sizes_;
}

uint64_t PeerStream::window_granted() const {
  MutexLock lock(&tunnel_->mu_);
  return window_granted_;
}

int PeerStream::frames_after_close() const {
  MutexLock lock(&tunnel_->mu_);
  return frames_after_close_;
}

// Bytes that arrive while this is off are not noted for a later grant; their window comes back
// only through WindowUpdate().
void PeerStream::set_auto_window(bool on) {
  MutexLock lock(&tunnel_->mu_);
  auto_window_ = on;
}

}  // namespace tarn::peers
