// The same calls through the reverse tunnel and directly over HTTP/2, both with TLS on
// loopback: the tunnel's cost in latency (small unary calls) and in throughput (one large
// message under the tunnel's flow control). The paired cases alternate both paths in one
// loop; their ratios are printed again at the end.

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud_peer.h"
#include "test_ca.h"
#include "test_service.h"
#include "tunnel/reverse_tunnel_server.h"
#include "tunneltest/test_service.grpc.pb.h"

namespace tarn::tunnel {
namespace {

using peers::PeerStreamOptions;
using tunneltest::Reply;
using tunneltest::Script;

// Both paths, set up once for the whole run.
class Paths {
 public:
  static Paths& Get() {
    static Paths* paths = new Paths();
    return *paths;
  }

  // One unary call through the tunnel; false on any failure.
  bool TunnelCall(const std::string& request, int revision, size_t* response_bytes) {
    PeerStreamOptions o;
    o.revision = revision;
    auto stream = tunnel_->StartCall(next_id_++, "/tunneltest.TestService/Unary", request, o);
    auto close = stream->WaitClose();
    if (!close || close->has_status()) return false;
    auto m = stream->WaitMessage(std::chrono::milliseconds(0));
    if (!m) return false;
    *response_bytes = m->size();
    return true;
  }

  // The tunnel's own hop: a call into the in-process server that runs the handlers.
  bool InProcessCall(const Script& request, size_t* response_bytes) {
    grpc::ClientContext ctx;
    Reply reply;
    if (!in_process_stub_->Unary(&ctx, request, &reply).ok()) return false;
    *response_bytes = reply.ByteSizeLong();
    return true;
  }

  bool DirectCall(const Script& request, size_t* response_bytes) {
    grpc::ClientContext ctx;
    Reply reply;
    if (!stub_->Unary(&ctx, request, &reply).ok()) return false;
    *response_bytes = reply.ByteSizeLong();
    return true;
  }

 private:
  Paths() {
    auto ca = peers::TestCa::Generate();
    if (!ca.ok()) std::abort();
    ca_ = *ca;
    auto host = InProcessHost::Start({&tunnelled_});
    if (!host.ok()) std::abort();
    host_ = std::move(*host);
    in_process_stub_ = tunneltest::TestService::NewStub(host_->channel());
    // The caller runs the peer's completions: the ratio is the robot's side, not the peer's.
    peer_ = peers::CloudPeer::Start(ca_, {.caller_drives = true});
    robot_ = std::make_unique<ReverseTunnelServer>(peer_->Dial(), *host_);
    robot_->RegisterService(DescribeService<tunneltest::TestService>(), &tunnelled_);
    serving_ = std::async(std::launch::async, [this] {
      grpc::ClientContext ctx;
      return robot_->Serve(&ctx);
    });
    tunnel_ = peer_->AcceptTunnel();
    if (!tunnel_ || !tunnel_->WaitSettings()) std::abort();

    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", ca_.ServerCredentials(), &port);
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterService(&direct_);
    direct_server_ = builder.BuildAndStart();
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    stub_ = tunneltest::TestService::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), ca_.ChannelCredentials(), args));
  }

  peers::TestCa ca_;
  peers::TestService tunnelled_;
  peers::TestService direct_;
  std::unique_ptr<InProcessHost> host_;
  std::unique_ptr<peers::CloudPeer> peer_;
  std::unique_ptr<ReverseTunnelServer> robot_;
  std::future<ReverseTunnelServer::ServeResult> serving_;
  std::shared_ptr<peers::PeerTunnel> tunnel_;
  std::atomic<int64_t> next_id_{1};
  std::unique_ptr<grpc::Server> direct_server_;
  std::unique_ptr<tunneltest::TestService::Stub> stub_;
  std::unique_ptr<tunneltest::TestService::Stub> in_process_stub_;
};

Script SmallRequest() {
  Script s;
  s.set_payload(std::string(100, 'p'));
  return s;
}

Script LargeResponse(int64_t bytes) {
  Script s;
  s.set_response_size(bytes);
  return s;
}

void BM_UnaryDirect(benchmark::State& state) {
  Paths& p = Paths::Get();
  const Script req = SmallRequest();
  size_t n = 0;
  for (auto _ : state) {
    if (!p.DirectCall(req, &n)) state.SkipWithError("direct call failed");
  }
}

void BM_UnaryInProcess(benchmark::State& state) {
  Paths& p = Paths::Get();
  const Script req = SmallRequest();
  size_t n = 0;
  for (auto _ : state) {
    if (!p.InProcessCall(req, &n)) state.SkipWithError("in-process call failed");
  }
}

void BM_UnaryTunnel(benchmark::State& state) {
  Paths& p = Paths::Get();
  const std::string req = SmallRequest().SerializeAsString();
  size_t n = 0;
  for (auto _ : state) {
    if (!p.TunnelCall(req, static_cast<int>(state.range(0)), &n)) state.SkipWithError("tunnel call failed");
  }
}

// Both paths in turn within each iteration, so that a change of load on the machine hits
// both alike. The counters give the mean time of each in seconds and their ratio.
template <class Direct, class Tunnel>
void Paired(benchmark::State& state, Direct direct, Tunnel tunnel) {
  double direct_s = 0, tunnel_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!direct()) state.SkipWithError("direct call failed");
    auto t1 = std::chrono::steady_clock::now();
    if (!tunnel()) state.SkipWithError("tunnel call failed");
    auto t2 = std::chrono::steady_clock::now();
    direct_s += std::chrono::duration<double>(t1 - t0).count();
    tunnel_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["direct"] = direct_s / iterations;
  state.counters["tunnel"] = tunnel_s / iterations;
  state.counters["ratio"] = direct_s > 0 ? tunnel_s / direct_s : 0;
}

// The same script through both paths, the tunnel under the given revision.
void PairedScript(benchmark::State& state, const Script& script, int64_t revision) {
  Paths& p = Paths::Get();
  const std::string bytes = script.SerializeAsString();
  size_t n = 0;
  Paired(
      state, [&] { return p.DirectCall(script, &n); },
      [&] { return p.TunnelCall(bytes, static_cast<int>(revision), &n); });
}

void BM_UnaryPaired(benchmark::State& state) { PairedScript(state, SmallRequest(), state.range(0)); }

void BM_LargeResponsePaired(benchmark::State& state) {
  PairedScript(state, LargeResponse(state.range(0)), state.range(1));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_LargeRequestPaired(benchmark::State& state) {
  Script req;
  req.set_payload(std::string(static_cast<size_t>(state.range(0)), 'u'));
  req.set_response_size(1);
  PairedScript(state, req, state.range(1));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

constexpr int64_t kLarge = 32 << 20;
// A large call takes a fraction of a second and swings by a third between calls on a shared
// machine: the ratio is taken over enough of them to settle.
constexpr double kLargeMinTime = 8;

BENCHMARK(BM_UnaryDirect)->UseRealTime();
BENCHMARK(BM_UnaryInProcess)->UseRealTime();
BENCHMARK(BM_UnaryTunnel)->ArgName("revision")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_UnaryPaired)->ArgName("revision")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_LargeResponsePaired)
    ->ArgNames({"bytes", "revision"})
    ->Args({kLarge, 0})
    ->Args({kLarge, 1})
    ->MinTime(kLargeMinTime)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeRequestPaired)
    ->ArgNames({"bytes", "revision"})
    ->Args({kLarge, 0})
    ->Args({kLarge, 1})
    ->MinTime(kLargeMinTime)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The console's table, then the ratios of the paired runs on their own.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the library's own reporter does.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("ratio");
      if (it == run.counters.end() || run.error_occurred) continue;
      ratios_.emplace_back(run.run_name.function_name + "/" + run.run_name.args, it->second.value);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (ratios_.empty()) return;
    GetOutputStream() << "\nTunnel time / direct time, alternating in one loop:\n";
    for (const auto& [name, ratio] : ratios_) GetOutputStream() << "  " << name << ": " << ratio << "\n";
  }

 private:
  std::vector<std::pair<std::string, double>> ratios_;
};

}  // namespace
}  // namespace tarn::tunnel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarn::tunnel::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
