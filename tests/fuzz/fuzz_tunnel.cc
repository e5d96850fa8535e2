// The tunnel engine serving the cloud's frames decoded from the input (new streams with good
// and bad methods, revisions and headers, request data, half-close, cancel, window updates,
// empty and unparsable frames) to a small echo service in the in-process server, over a
// stand-in for gRPC's stream without TLS or sockets. The reads end with the input, or earlier
// on a frame that ends the tunnel; then every stream they took gets exactly one close frame.
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/alarm.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/mutex.h"
#include "tunnel/in_process_host.h"
#include "tunnel/internal/tasks.h"
#include "tunnel/internal/tunnel_server.h"
#include "tunnel/registry.h"
#include "tunneltest/test_service.grpc.pb.h"

namespace {

using tarn::tunnel::ClientToServer;
using tarn::tunnel::ServerToClient;
using tunneltest::Reply;
using tunneltest::Script;

// Echoes payloads; a script may pick the status, a throw, a few responses and the headers
// it came with.
class EchoService final : public tunneltest::TestService::Service {
 public:
  grpc::Status Unary(grpc::ServerContext* ctx, const Script* req, Reply* resp) override {
    Fill(ctx, *req, resp);
    return Outcome(*req);
  }
  grpc::Status ServerStream(grpc::ServerContext* ctx, const Script* req, grpc::ServerWriter<Reply>* w) override {
    for (int i = 0; i <= req->response_count() % 4; ++i) {
      Reply r;
      Fill(ctx, *req, &r);
      r.set_index(i);
      if (!w->Write(r)) break;
    }
    return Outcome(*req);
  }
  grpc::Status ClientStream(grpc::ServerContext*, grpc::ServerReader<Script>* reader, Reply* resp) override {
    Script s;
    while (reader->Read(&s)) resp->set_requests(resp->requests() + 1);
    return Outcome(s);
  }
  grpc::Status Bidi(grpc::ServerContext* ctx, grpc::ServerReaderWriter<Reply, Script>* stream) override {
    Script s;
    while (stream->Read(&s)) {
      Reply r;
      Fill(ctx, s, &r);
      if (!stream->Write(r)) break;
    }
    return Outcome(s);
  }

 private:
  static void Fill(grpc::ServerContext* ctx, const Script& s, Reply* r) {
    r->set_payload(s.payload());
    if (!s.report_metadata()) return;
    for (const auto& [k, v] : ctx->client_metadata()) (*r->mutable_metadata())[std::string(k.data(), k.size())] = {};
  }
  static grpc::Status Outcome(const Script& s) {
    if (s.throw_exception()) throw std::runtime_error("handler threw");
    return grpc::Status(static_cast<grpc::StatusCode>(s.fail_code() % 17), s.fail_message());
  }
};

EchoService* service;
tarn::tunnel::InProcessHost* host;
tarn::tunnel::ServiceRegistry* registry;
tarn::tunnel::TaskPool* pool;

// One step of the cloud: a frame's bytes, or a wait for the close of a stream.
struct Step {
  std::string bytes;
  std::optional<int64_t> await_close;
};

// The cloud's end, a stand-in for gRPC's stream: hands the steps' frames to the robot's reads
// from a thread of its own and counts the close frames the robot wrote per stream. Every
// operation completes on the tunnel's completion queue.
class FrameFeed final : public tarn::tunnel::TunnelStream::Raw {
 public:
  FrameFeed(std::vector<Step> steps, grpc::CompletionQueue* cq) : steps_(std::move(steps)), cq_(cq) {
    feeder_ = std::thread([this] { Feed(); });
  }
  ~FrameFeed() override {
    {
      tarn::MutexLock lock(&mu_);
      stopping_ = true;
      changed_.SignalAll();
    }
    feeder_.join();
  }

  void StartCall(void* tag) override { Complete(tag, true); }
  void ReadInitialMetadata(void* tag) override { Complete(tag, true); }
  void Finish(grpc::Status* status, void* tag) override {
    *status = grpc::Status::OK;
    Complete(tag, true);
  }
  void WritesDone(void* tag) override { Complete(tag, true); }
  void Write(const grpc::ByteBuffer& msg, void* tag) override { Write(msg, grpc::WriteOptions(), tag); }
  void Write(const grpc::ByteBuffer& msg, grpc::WriteOptions, void* tag) override {
    grpc::ByteBuffer copy(msg);
    ServerToClient frame;
    if (!grpc::SerializationTraits<ServerToClient>::Deserialize(&copy, &frame).ok()) abort();
    {
      tarn::MutexLock lock(&mu_);
      if (frame.has_close_stream()) {
        ++closes_[frame.stream_id()];
        changed_.SignalAll();
      }
    }
    Complete(tag, true);
  }
  void Read(grpc::ByteBuffer* msg, void* tag) override {
    tarn::MutexLock lock(&mu_);
    read_into_ = msg;
    read_tag_ = tag;
    changed_.SignalAll();
  }

  // New streams the robot read, per id; without the last frame read when that frame ended the
  // tunnel.
  std::map<int64_t, int> NewStreams(bool last_ended_tunnel) {
    tarn::MutexLock lock(&mu_);
    std::map<int64_t, int> out;
    for (size_t i = 0; i < read_.size(); ++i) {
      if (last_ended_tunnel && i + 1 == read_.size()) break;
      ClientToServer f;
      if (f.ParseFromString(steps_[read_[i]].bytes) && f.has_new_stream()) ++out[f.stream_id()];
    }
    return out;
  }
  std::map<int64_t, int> Closes() {
    tarn::MutexLock lock(&mu_);
    return closes_;
  }

 private:
  // Completes an operation with ok, through an alarm on the queue: at once, or never (ok false,
  // by cancelling it).
  void Complete(void* tag, bool ok) {
    auto alarm = std::make_unique<grpc::Alarm>();
    if (ok) {
      alarm->Set(cq_, gpr_time_0(GPR_CLOCK_MONOTONIC), tag);
    } else {
      alarm->Set(cq_, gpr_inf_future(GPR_CLOCK_MONOTONIC), tag);
      alarm->Cancel();
    }
    tarn::MutexLock lock(&alarms_mu_);
    alarms_.push_back(std::move(alarm));
  }

  // Answers each read with the next frame, after letting calls run to their end before more
  // frames come where a step says so; the end of the steps ends the reads.
  void Feed() {
    tarn::MutexLock lock(&mu_);
    for (;;) {
      while (read_tag_ == nullptr && !stopping_) changed_.Wait(&mu_);
      if (stopping_) return;
      for (; next_ < steps_.size() && steps_[next_].await_close; ++next_) {
        const int64_t id = *steps_[next_].await_close;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        while (closes_.count(id) == 0 && changed_.WaitUntil(&mu_, until)) {
        }
      }
      void* tag = std::exchange(read_tag_, nullptr);
      if (next_ == steps_.size()) {
        Complete(tag, false);
        return;
      }
      grpc::Slice slice(steps_[next_].bytes);
      *read_into_ = grpc::ByteBuffer(&slice, 1);
      read_.push_back(next_++);
      Complete(tag, true);
    }
  }

  const std::vector<Step> steps_;
  grpc::CompletionQueue* const cq_;
  std::thread feeder_;
  tarn::Mutex alarms_mu_;
  std::vector<std::unique_ptr<grpc::Alarm>> alarms_ ABSL_GUARDED_BY(alarms_mu_);  // kept until the queue goes
  tarn::Mutex mu_;
  tarn::CondVar changed_;  // a read, a close frame, or the end
  size_t next_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<size_t> read_ ABSL_GUARDED_BY(mu_);  // indexes of the frames handed out
  grpc::ByteBuffer* read_into_ ABSL_GUARDED_BY(mu_) = nullptr;
  void* read_tag_ ABSL_GUARDED_BY(mu_) = nullptr;  // of the read waiting for a frame
  std::map<int64_t, int> closes_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
};

// The input read from the front, so that seeds can be written by hand; past its end every
// read gives zeros.
//   input:   flags (bit 0 settings accepted, bit 1 flow control off, bits 2-3 max streams - 1), step*
//   step:    op id ...   op % 9: 0 new_stream method revision window headers, 1 request_message
//            flag (0: size of data, else u32 size) split data, 2 more_request_data data,
//            3 half_close, 4 cancel, 5 window_update u32, 6 raw frame bytes, 7 no frame,
//            8 wait for the close of id
//   id:      byte < 0xf0: byte % 5 - 1; else i64
//   method:  byte < 7: a known name; else text
//   headers: count (% 4) of: name (byte < 8: a known name; else text), count (% 3) of text
//   text, data: length byte, bytes
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  uint8_t Byte() { return p_ == end_ ? 0 : *p_++; }
  uint64_t Le(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{Byte()} << (8 * i);
    return v;
  }
  std::string Text() {
    const size_t n = std::min<size_t>(Byte(), end_ - p_);
    std::string out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return out;
  }
  std::string Pick(const std::vector<std::string>& known) {
    const uint8_t i = Byte();
    return i < known.size() ? known[i] : Text();
  }

 private:
  const uint8_t* p_;
  const uint8_t* const end_;
};

void AddHeaders(Input& in, grpctunnel::v1::Metadata* md) {
  static const std::vector<std::string> kNames = {"grpc-timeout", "x-name",       "X-Mixed-Case", "bad name",
                                                  "x-data-bin",   "content-type", "te",           ""};
  for (int n = in.Byte() % 4; n > 0; --n) {
    auto* values = (*md->mutable_md())[in.Pick(kNames)].mutable_val();
    for (int k = in.Byte() % 3; k > 0; --k) *values->Add() = in.Text();
  }
}

std::vector<Step> DecodeSteps(Input& in) {
  static const std::vector<std::string> kMethods = {"tunneltest.TestService/Unary",
                                                    "/tunneltest.TestService/ServerStream",
                                                    "tunneltest.TestService/ClientStream",
                                                    "tunneltest.TestService/Bidi",
                                                    "tunneltest.TestService/Nothing",
                                                    "tunneltest.Missing/Unary",
                                                    "no-slash"};
  std::vector<Step> steps;
  while (!in.empty() && steps.size() < 64) {
    const uint8_t op = in.Byte() % 9;
    ClientToServer f;
    const uint8_t id = in.Byte();
    f.set_stream_id(id < 0xf0 ? id % 5 - 1 : static_cast<int64_t>(in.Le(8)));
    switch (op) {
      case 0: {
        auto* ns = f.mutable_new_stream();
        ns->set_method_name(in.Pick(kMethods));
        ns->set_protocol_revision(static_cast<grpctunnel::v1::ProtocolRevision>(in.Byte() % 3));
        ns->set_initial_window_size(static_cast<uint32_t>(in.Le(4)));
        AddHeaders(in, ns->mutable_request_headers());
        break;
      }
      case 1: {
        // A whole message, or its first part with the rest in a second frame.
        const bool any_size = in.Byte() != 0;
        const uint32_t size = static_cast<uint32_t>(in.Le(4));
        const uint8_t split = in.Byte();
        const std::string data = in.Text();
        auto* m = f.mutable_request_message();
        m->set_size(any_size ? size : static_cast<uint32_t>(data.size()));
        m->set_data(data.substr(0, split));
        if (split < data.size()) {
          steps.push_back({f.SerializeAsString(), std::nullopt});
          f.set_more_request_data(data.substr(split));
        }
        break;
      }
      case 2:
        f.set_more_request_data(in.Text());
        break;
      case 3:
        f.mutable_half_close();
        break;
      case 4:
        f.mutable_cancel();
        break;
      case 5:
        f.set_window_update(static_cast<uint32_t>(in.Le(4)));
        break;
      case 6:
        steps.push_back({in.Text(), std::nullopt});
        continue;
      case 7:
        break;  // no frame at all
      case 8:
        steps.push_back({"", f.stream_id()});
        continue;
    }
    steps.push_back({f.SerializeAsString(), std::nullopt});
  }
  return steps;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Frames with bad UTF-8 in text fields are meant; their parse errors need no log line each.
  google::protobuf::SetLogHandler(nullptr);
  service = new EchoService;
  auto started = tarn::tunnel::InProcessHost::Start({service});
  if (!started.ok()) abort();
  host = started->release();
  registry = new tarn::tunnel::ServiceRegistry;
  if (!registry->Register(tarn::tunnel::DescribeService<tunneltest::TestService>(), service).ok()) abort();
  pool = new tarn::tunnel::TaskPool;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t flags = in.Byte();
  const bool accepts_settings = flags & 1;
  const bool disable_flow_control = flags & 2;
  const size_t max_streams = 1 + (flags >> 2) % 4;
  tarn::tunnel::TunnelStream stream;
  auto feed = std::make_unique<FrameFeed>(DecodeSteps(in), stream.completions());
  FrameFeed& cloud = *feed;
  stream.Open(std::move(feed));
  tarn::tunnel::TunnelServer tunnel({.stream = &stream,
                                     .services = registry,
                                     .channel = host->channel(),
                                     .client_accepts_settings = accepts_settings,
                                     .disable_flow_control = disable_flow_control,
                                     .max_streams = max_streams,
                                     .is_closing = [] { return false; },
                                     .pool = pool});
  bool by_protocol = false;
  (void)tunnel.Serve(&by_protocol);
  tunnel.WaitTasks();
  stream.Finish();  // after the queue is written
  if (cloud.Closes() != cloud.NewStreams(by_protocol)) abort();
  return 0;
}
