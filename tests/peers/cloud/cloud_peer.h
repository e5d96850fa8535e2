#pragma once

// The cloud's end of the reverse tunnel for tests: a grpctunnel.v1.TunnelService server on
// loopback with TLS that accepts the robot's OpenReverseTunnel and opens streams through it
// the way the cloud does, frame by frame. Every frame the robot sends is checked as it
// arrives; a frame out of order or beyond a window fails the running test.

#include <grpcpp/server.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "support/mutex.h"
#include "test_ca.h"

namespace tarn::peers {

using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;
using PeerMetadata = std::map<std::string, std::vector<std::string>>;

// Bounds a hang, not a speed: a 20 MiB exchange under ASan on a busy two-core machine takes
// over 20 s.
inline constexpr std::chrono::milliseconds kPeerWait{60000};

class CloudPeer;
class PeerStream;
class TunnelCall;

struct PeerStreamOptions {
  int revision = 1;                 // protocol_revision of new_stream (any number)
  uint32_t initial_window = 65536;  // initial_window_size of new_stream
  PeerMetadata headers;             // request_headers; absent when empty and !send_empty_headers
  bool send_empty_headers = false;
  // Grant the robot's response bytes back as they arrive: what a message still in progress
  // took at once, whole messages in updates of at least half the window.
  bool auto_window = true;
  // False: the bytes of a message in progress too go back only in updates of at least half the
  // window, as a client that waits for whole messages does.
  bool grant_in_progress = true;
};

// One reverse tunnel the robot opened.
class PeerTunnel {
 public:
  PeerTunnel(const PeerTunnel&) = delete;
  PeerTunnel& operator=(const PeerTunnel&) = delete;

  // When the robot's call arrived, and when it was over.
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  std::optional<std::chrono::steady_clock::time_point> ended_at() const;

  // The metadata the robot opened the tunnel with.
  std::multimap<std::string, std::string> client_metadata() const { return client_metadata_; }
  // The first value of a metadata key, or "".
  std::string Metadata(const std::string& key) const;

  // The settings frame, once it arrived.
  std::optional<grpctunnel::v1::Settings> WaitSettings(std::chrono::milliseconds timeout = kPeerWait);
  int settings_frames() const;

  // Sends new_stream and starts checking the stream's frames.
  std::shared_ptr<PeerStream> NewStream(int64_t id, const std::string& method, const PeerStreamOptions& opts = {});
  // A whole call at once, as a client whose transport gathers frames would send it:
  // new_stream, the request (when the robot's window takes it whole) and half_close.
  std::shared_ptr<PeerStream> StartCall(int64_t id, const std::string& method, const std::string& request,
                                        const PeerStreamOptions& opts = {});
  // Sends any frame as it stands.
  bool Send(const ClientToServer& frame);
  // Sends bytes as one message of the tunnel stream, whether they parse or not.
  bool SendRaw(std::string bytes);

  // Ends the tunnel RPC with status (once all queued frames are written; when callers drive
  // the peer, waits for them).
  void End(const grpc::Status& status = grpc::Status::OK);
  // The robot closed its sending side (or the RPC broke).
  bool WaitRobotClosed(std::chrono::milliseconds timeout = kPeerWait);
  // The RPC is over.
  bool WaitDone(std::chrono::milliseconds timeout = kPeerWait);
  bool cancelled() const;
  // Frames for stream ids this tunnel never opened.
  int stray_frames() const;
  // Every check that failed, in order.
  std::vector<std::string> violations() const;

 private:
  friend class PeerStream;
  friend class TunnelCall;
  friend class CloudPeer;
  PeerTunnel(bool end_when_robot_closes, CloudPeer* driver)
      : end_when_robot_closes_(end_when_robot_closes), driver_(driver) {}

  // From the call.
  void OnFrame(const ServerToClient& f);
  void OnRobotClosed();
  void OnWriteDone(bool ok);
  void OnDone();
  void OnCancel();

  bool SendLocked(ClientToServer frame) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Queues frames to go out together.
  bool SendAllLocked(std::vector<ClientToServer> frames) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool SendingLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Adds a window update to one of the stream's still queued, or queues a new one.
  void GrantLocked(int64_t id, uint32_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  ClientToServer NewStreamFrame(int64_t id, const std::string& method, const PeerStreamOptions& opts) const;
  std::shared_ptr<PeerStream> TrackLocked(int64_t id, const PeerStreamOptions& opts) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void StartNextLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void FinishLocked(const grpc::Status& status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void FailLocked(const std::string& what) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Waits until `done` holds or `timeout` passes; whether it holds. A waiter is woken only once
  // its condition holds, not on every frame.
  bool AwaitLocked(std::chrono::milliseconds timeout, const std::function<bool()>& done) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Wakes the waiters whose condition now holds.
  void WakeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // A frame to write: raw bytes when set, else the frame.
  struct Outgoing {
    ClientToServer frame;
    std::optional<std::string> raw;
  };

  const bool end_when_robot_closes_;
  CloudPeer* const driver_;  // set when waits run the peer's completions
  const std::chrono::steady_clock::time_point opened_at_ = std::chrono::steady_clock::now();
  std::multimap<std::string, std::string> client_metadata_;  // set before the tunnel is shared

  struct Waiter {
    const std::function<bool()>* done;
    CondVar cv;
  };

  mutable Mutex mu_;
  mutable std::vector<Waiter*> waiters_ ABSL_GUARDED_BY(mu_);  // threads in AwaitLocked
  TunnelCall* call_ ABSL_GUARDED_BY(mu_) = nullptr;            // null once done
  std::deque<Outgoing> queue_ ABSL_GUARDED_BY(mu_);            // frames to write, the front in flight
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool finish_pending_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;  // Finish called
  grpc::Status end_status_ ABSL_GUARDED_BY(mu_);
  bool robot_closed_ ABSL_GUARDED_BY(mu_) = false;
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<std::chrono::steady_clock::time_point> ended_at_ ABSL_GUARDED_BY(mu_);  // set with done_
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<grpctunnel::v1::Settings> settings_ ABSL_GUARDED_BY(mu_);
  int settings_frames_ ABSL_GUARDED_BY(mu_) = 0;
  int stray_frames_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<int64_t, std::shared_ptr<PeerStream>> streams_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> violations_ ABSL_GUARDED_BY(mu_);
};

// One tunnelled stream as the cloud sees it. The robot's frames are reassembled into headers,
// messages and the close.
class PeerStream {
 public:
  int64_t id() const { return id_; }

  // Sends a whole request message in chunks, waiting for the robot's receive window under
  // REVISION_ONE. False when the tunnel no longer takes frames or the window never opened.
  bool SendMessage(const std::string& data, size_t chunk = 16384);
  // Raw frames, sent as they stand, windows or not.
  bool SendEnvelope(uint32_t size, const std::string& data);
  bool SendMore(const std::string& data);
  bool HalfClose();
  bool Cancel();
  bool WindowUpdate(uint32_t n);
  // A frame with only the stream id.
  bool SendEmptyFrame();
  // A frame with a kind this schema lacks (field 9).
  bool SendUnknownKind();

  std::optional<PeerMetadata> WaitHeaders(std::chrono::milliseconds timeout = kPeerWait);
  // The next whole response message.
  std::optional<std::string> WaitMessage(std::chrono::milliseconds timeout = kPeerWait);
  std::optional<grpctunnel::v1::CloseStream> WaitClose(std::chrono::milliseconds timeout = kPeerWait);
  // Waits until the robot has granted at least n request bytes back in window updates.
  bool WaitWindowUpdates(uint64_t n, std::chrono::milliseconds timeout = kPeerWait);
  // Waits until the robot has sent at least n response data bytes.
  bool WaitResponseBytes(uint64_t n, std::chrono::milliseconds timeout = kPeerWait);

  bool closed() const;
  // The data sizes of every response data frame, in order.
  std::vector<size_t> chunk_sizes() const;
  uint64_t window_granted() const;  // sum of the robot's window updates
  int frames_after_close() const;
  void set_auto_window(bool on);

 private:
  friend class PeerTunnel;
  PeerStream(PeerTunnel* tunnel, int64_t id, const PeerStreamOptions& opts);
  // Checks and files one frame of the robot; returns the window to grant back, if any.
  uint32_t OnFrameLocked(const ServerToClient& f) ABSL_EXCLUSIVE_LOCKS_REQUIRED(tunnel_->mu_);
  // Files n response data bytes as taken, after the frame's message state; returns the grant
  // due now.
  uint32_t TakeLocked(size_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(tunnel_->mu_);
  // A request data frame that counts against the robot's window.
  ClientToServer DataFrameLocked(bool first, uint32_t size, std::string data)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(tunnel_->mu_);
  void FailLocked(const std::string& what) ABSL_EXCLUSIVE_LOCKS_REQUIRED(tunnel_->mu_);
  template <class Pred>
  bool AwaitLocked(std::chrono::milliseconds timeout, Pred done) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(tunnel_->mu_) {
    return tunnel_->AwaitLocked(timeout, [&] {
      tunnel_->mu_.AssertHeld();  // the tunnel's wait and wakes hold it
      return done();
    });
  }

  PeerTunnel* const tunnel_;
  const int64_t id_;
  const int revision_;
  const uint32_t grant_at_;  // the least update auto_window_ sends
  const bool grant_in_progress_;
  bool auto_window_ ABSL_GUARDED_BY(tunnel_->mu_);
  int64_t send_window_ ABSL_GUARDED_BY(tunnel_->mu_);     // what the robot may still send us
  int64_t robot_window_ ABSL_GUARDED_BY(tunnel_->mu_);    // what we may still send the robot
  uint64_t ungranted_ ABSL_GUARDED_BY(tunnel_->mu_) = 0;  // response bytes taken, not yet granted back
  uint64_t request_bytes_sent_ ABSL_GUARDED_BY(tunnel_->mu_) = 0;
  uint64_t window_granted_ ABSL_GUARDED_BY(tunnel_->mu_) = 0;
  uint64_t response_bytes_ ABSL_GUARDED_BY(tunnel_->mu_) = 0;
  std::optional<PeerMetadata> headers_ ABSL_GUARDED_BY(tunnel_->mu_);
  bool in_message_ ABSL_GUARDED_BY(tunnel_->mu_) = false;
  uint32_t expected_ ABSL_GUARDED_BY(tunnel_->mu_) = 0;
  std::string partial_ ABSL_GUARDED_BY(tunnel_->mu_);
  std::deque<std::string> messages_ ABSL_GUARDED_BY(tunnel_->mu_);
  std::optional<grpctunnel::v1::CloseStream> close_ ABSL_GUARDED_BY(tunnel_->mu_);
  std::vector<size_t> chunk_sizes_ ABSL_GUARDED_BY(tunnel_->mu_);
  int frames_after_close_ ABSL_GUARDED_BY(tunnel_->mu_) = 0;
};

struct CloudPeerOptions {
  // The value of "grpctunnel-negotiate" in the response headers; none: no such header.
  std::optional<std::string> negotiate = "on";
  // Ends the tunnel when the robot closes its sending side, as the cloud does.
  bool end_when_robot_closes = true;
  // No thread of its own: the peer's completions run on the thread of a caller waiting on the
  // peer (AcceptTunnel, a tunnel's or stream's waits), which saves a hand-over per frame, as a
  // benchmark's caller wants. Frames queued behind the first and frames the robot sends are
  // handled only while someone waits.
  bool caller_drives = false;
  // Pings closer together than this while no data flows are strikes, and after gRPC's default
  // number of strikes the cloud sends GOAWAY "too_many_pings" and drops the connection, as a
  // cloud on gRPC's server defaults does. None: the robot pings as often as it likes.
  std::optional<std::chrono::milliseconds> ping_limit = std::nullopt;
  // The port on 127.0.0.1, so that a restarted cloud is found where it was; 0: one of the
  // system's choice.
  int port = 0;
  // The peer ends its nth tunnel cleanly this long after it opened, the last entry standing for
  // every later tunnel; zero ends it at once, as a cloud that turns the robot away does. Empty:
  // only tests end tunnels.
  std::vector<std::chrono::milliseconds> tunnel_lifetimes = {};
};

class CloudPeer {
 public:
  friend class PeerTunnel;
  friend class TunnelCall;
  // Listens on 127.0.0.1, at the port of `opts`.
  static std::unique_ptr<CloudPeer> Start(const TestCa& ca, CloudPeerOptions opts = {});
  ~CloudPeer();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // A TLS channel to this peer that trusts the test CA: the robot's side.
  std::shared_ptr<grpc::Channel> Dial() const;
  // The next tunnel the robot opened.
  std::shared_ptr<PeerTunnel> AcceptTunnel(std::chrono::milliseconds timeout = kPeerWait);

 private:
  CloudPeer() = default;
  // Runs every completion of cq_ until it shuts down.
  void Poll();
  // Runs at most one completion, waiting for it until `deadline` at most.
  void Drive(std::chrono::steady_clock::time_point deadline);

  TestCa ca_;
  CloudPeerOptions opts_;
  // OpenReverseTunnel as raw bytes, so that tests can send frames that do not parse.
  using Service = grpctunnel::v1::TunnelService::WithAsyncMethod_OpenTunnel<
      grpctunnel::v1::TunnelService::WithRawMethod_OpenReverseTunnel<grpctunnel::v1::TunnelService::Service>>;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  std::thread poller_;  // drives every call on cq_, unless callers do
  int port_ = 0;
  Mutex mu_;
  CondVar accepted_cv_;
  std::deque<std::shared_ptr<PeerTunnel>> accepted_ ABSL_GUARDED_BY(mu_);
  size_t opened_ ABSL_GUARDED_BY(mu_) = 0;  // tunnels so far
  std::vector<std::shared_ptr<PeerTunnel>> all_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarn::peers
