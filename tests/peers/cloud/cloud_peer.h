#pragma once

// The cloud's end of the reverse tunnel for tests: a grpctunnel.v1.TunnelService server on
// loopback with TLS that accepts the robot's OpenReverseTunnel and opens streams through it
// the way the cloud does, frame by frame. Every frame the robot sends is checked as it
// arrives; a frame out of order or beyond a window fails the running test.

#include <grpcpp/server.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "test_ca.h"

namespace tarn::peers {

using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;
using PeerMetadata = std::map<std::string, std::vector<std::string>>;

inline constexpr std::chrono::milliseconds kPeerWait{20000};

class PeerTunnel;
class TunnelCall;

struct PeerStreamOptions {
  int revision = 1;                 // protocol_revision of new_stream (any number)
  uint32_t initial_window = 65536;  // initial_window_size of new_stream
  PeerMetadata headers;             // request_headers; absent when empty and !send_empty_headers
  bool send_empty_headers = false;
  bool auto_window = true;  // grant the robot's response bytes back as they arrive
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
  PeerStream(PeerTunnel* tunnel, int64_t id, const PeerStreamOptions& opts, uint32_t robot_window)
      : tunnel_(tunnel),
        id_(id),
        revision_(opts.revision),
        auto_window_(opts.auto_window),
        send_window_(opts.initial_window),
        robot_window_(robot_window) {}
  // Checks and files one frame of the robot; returns the window to grant back, if any. Under
  // the tunnel's lock.
  uint32_t OnFrameLocked(const ServerToClient& f);
  void FailLocked(const std::string& what);

  PeerTunnel* const tunnel_;
  const int64_t id_;
  const int revision_;
  // All below guarded by the tunnel's mu_.
  bool auto_window_;
  int64_t send_window_;   // what the robot may still send us
  int64_t robot_window_;  // what we may still send the robot
  uint64_t request_bytes_sent_ = 0;
  uint64_t window_granted_ = 0;
  uint64_t response_bytes_ = 0;
  std::optional<PeerMetadata> headers_;
  bool headers_taken_ = false;
  bool in_message_ = false;
  uint32_t expected_ = 0;
  std::string partial_;
  std::deque<std::string> messages_;
  std::optional<grpctunnel::v1::CloseStream> close_;
  std::vector<size_t> chunk_sizes_;
  int frames_after_close_ = 0;
};

// One reverse tunnel the robot opened.
class PeerTunnel {
 public:
  PeerTunnel(const PeerTunnel&) = delete;
  PeerTunnel& operator=(const PeerTunnel&) = delete;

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

  // Ends the tunnel RPC with status (once all queued frames are written).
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
  explicit PeerTunnel(bool end_when_robot_closes) : end_when_robot_closes_(end_when_robot_closes) {}

  // From the call.
  void OnFrame(const ServerToClient& f);
  void OnRobotClosed();
  void OnWriteDone(bool ok);
  void OnDone();
  void OnCancel();

  bool SendLocked(std::unique_lock<std::mutex>& lock, ClientToServer frame);
  // Queues frames to go out together.
  bool SendAllLocked(std::unique_lock<std::mutex>& lock, std::vector<ClientToServer> frames);
  ClientToServer NewStreamFrame(int64_t id, const std::string& method, const PeerStreamOptions& opts) const;
  std::shared_ptr<PeerStream> TrackLocked(int64_t id, const PeerStreamOptions& opts);
  void StartNextLocked(std::unique_lock<std::mutex>& lock);
  void FailLocked(const std::string& what);
  template <class Pred>
  bool WaitFor(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }

  // A frame to write: raw bytes when set, else the frame.
  struct Outgoing {
    ClientToServer frame;
    std::optional<std::string> raw;
  };

  const bool end_when_robot_closes_;
  std::multimap<std::string, std::string> client_metadata_;  // set before the tunnel is shared

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;                      // any change below
  TunnelCall* call_ = nullptr;                              // guarded by mu_; null once done
  std::deque<Outgoing> queue_;                              // guarded by mu_; frames to write, the front in flight
  bool writing_ = false;                                    // guarded by mu_
  bool finish_pending_ = false;                             // guarded by mu_
  bool finished_ = false;                                   // guarded by mu_; Finish called
  grpc::Status end_status_;                                 // guarded by mu_
  bool robot_closed_ = false;                               // guarded by mu_
  bool done_ = false;                                       // guarded by mu_
  bool cancelled_ = false;                                  // guarded by mu_
  std::optional<grpctunnel::v1::Settings> settings_;        // guarded by mu_
  int settings_frames_ = 0;                                 // guarded by mu_
  int stray_frames_ = 0;                                    // guarded by mu_
  uint32_t robot_initial_window_ = 65536;                   // guarded by mu_
  std::map<int64_t, std::shared_ptr<PeerStream>> streams_;  // guarded by mu_
  std::vector<std::string> violations_;                     // guarded by mu_
};

struct CloudPeerOptions {
  // The value of "grpctunnel-negotiate" in the response headers; none: no such header.
  std::optional<std::string> negotiate = "on";
  // Ends the tunnel when the robot closes its sending side, as the cloud does.
  bool end_when_robot_closes = true;
};

class CloudPeer {
 public:
  friend class TunnelCall;
  // Listens on 127.0.0.1, a port of the system's choice.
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

  TestCa ca_;
  CloudPeerOptions opts_;
  // OpenReverseTunnel as raw bytes, so that tests can send frames that do not parse.
  using Service = grpctunnel::v1::TunnelService::WithAsyncMethod_OpenTunnel<
      grpctunnel::v1::TunnelService::WithRawMethod_OpenReverseTunnel<grpctunnel::v1::TunnelService::Service>>;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  std::thread poller_;  // drives every call on cq_
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<PeerTunnel>> accepted_;  // guarded by mu_
  std::vector<std::shared_ptr<PeerTunnel>> all_;      // guarded by mu_
};

}  // namespace tarn::peers
