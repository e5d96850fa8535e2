// DDS round trips through our ROS client layer against plain Cyclone DDS, in one run.
//
//   rcl_bench [benchmark flags]
//
// The binary starts a copy of itself ("--echo") in a child process that answers over real
// DDS on loopback: service requests are replied to (the payload echoed), and occupancy
// grids are taken and published back. Each case is measured twice with the same QoS and
// transport: through the layer (rcl::Client::Call; rcl::Publisher/Subscription with the
// generated C structs and our CDR) and through plain Cyclone DDS with types compiled by its
// own idlc (dds_write/dds_take). The ratio layer/raw is the layer's cost.

#include <benchmark/benchmark.h>
#include <dds/dds.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvelin_protocol/srv/task_center_srv.h"
#include "nav_msgs/msg/occupancy_grid.h"
#include "raw_types.h"
#include "rcl/rcl.h"
#include "support/context.h"

// One binary plays two parts, picked in main by the first argument. The measuring process leases a
// DDS domain, starts the echo process with a pipe as its standard input, and Setup blocks until
// both the layer's and the plain endpoints have found their partners. The benchmarks reach those
// endpoints through the global fx and keep one message under way: each iteration sends, then waits
// for the echo before the next send. Closing the pipe is the signal that ends the echo process, so
// the fixture goes first, then the pipe, then the wait for the child.
extern char** environ;

namespace tarn::rcl {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPayload = 64;       // bytes of a service request's payload
constexpr uint32_t kGridSide = 2048;  // 2048 x 2048 cells: 4 MiB
constexpr const char* kService = "/bench_task";
constexpr const char* kMap = "/bench_map";
constexpr const char* kMapEcho = "/bench_map_echo";

const rosidl_service_type_support_t* TaskTs() {
  return ROSIDL_GET_SRV_TYPE_SUPPORT(korvelin_protocol, srv, TaskCenterSrv);
}
const rosidl_message_type_support_t* GridTs() { return ROSIDL_GET_MSG_TYPE_SUPPORT(nav_msgs, msg, OccupancyGrid); }

// std::exit does not unwind the stack, so destructors of locals are skipped. In the measuring
// process its end also closes the pipe, which lets the echo process finish.
[[noreturn]] void Die(const std::string& what) {
  std::cerr << "rcl_bench: " << what << "\n";
  std::exit(1);
}

// Takes the result by value so that a move-only value can be moved out of it. A failure ends the
// process, so callers need no error path.
template <class T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) Die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

// The caller owns the returned QoS and must delete it. Keep-last lets a newer sample push out an
// unread one once `depth` are held. Volatile means a reader gets nothing written before it
// matched, which is why Setup waits for matches before the first write.
dds_qos_t* RawQos(int32_t depth) {
  dds_qos_t* q = dds_create_qos();
  dds_qset_history(q, DDS_HISTORY_KEEP_LAST, depth);
  dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
  return q;
}

// Plain Cyclone DDS endpoints on topics of their own.
struct RawEndpoints {
  dds_entity_t participant, request_w, request_r, reply_w, reply_r, map_w, map_r, echo_w, echo_r;

  // Each process creates the mirror image of the other's half: where one writes a topic, the other
  // reads it. Requests and replies keep 10 samples, maps keep 1.
  explicit RawEndpoints(bool echo_side) {
    participant = dds_create_participant(DomainIdFromEnvironment(), nullptr, nullptr);
    // Cyclone returns a negative number in place of a handle on failure.
    if (participant < 0) Die("raw participant");
    dds_qos_t* q10 = RawQos(10);
    dds_qos_t* q1 = RawQos(1);
    auto topic = [&](const dds_topic_descriptor_t* desc, const char* name) {
      dds_entity_t t = dds_create_topic(participant, desc, name, nullptr, nullptr);
      if (t < 0) Die(std::string("raw topic ") + name);
      return t;
    };
    const dds_entity_t rq = topic(&rclbench_Request_desc, "raw_bench_request");
    const dds_entity_t rr = topic(&rclbench_Reply_desc, "raw_bench_reply");
    const dds_entity_t mp = topic(&rclbench_OccupancyGrid_desc, "raw_bench_map");
    const dds_entity_t me = topic(&rclbench_OccupancyGrid_desc, "raw_bench_map_echo");
    // Each side fills four of these handles below; the other four stay 0.
    request_w = request_r = reply_w = reply_r = map_w = map_r = echo_w = echo_r = 0;
    if (echo_side) {
      request_r = dds_create_reader(participant, rq, q10, nullptr);
      reply_w = dds_create_writer(participant, rr, q10, nullptr);
      map_r = dds_create_reader(participant, mp, q1, nullptr);
      echo_w = dds_create_writer(participant, me, q1, nullptr);
    } else {
      request_w = dds_create_writer(participant, rq, q10, nullptr);
      reply_r = dds_create_reader(participant, rr, q10, nullptr);
      map_w = dds_create_writer(participant, mp, q1, nullptr);
      echo_r = dds_create_reader(participant, me, q1, nullptr);
    }
    // The readers and writers took copies of the QoS when they were created, so it can go now.
    dds_delete_qos(q10);
    dds_delete_qos(q1);
  }
  // Deleting a participant deletes everything created under it: topics, readers, writers, and also
  // the wait sets and read conditions that other functions create on it.
  ~RawEndpoints() { dds_delete(participant); }
};

// ---- the echo side (child process) -----------------------------------------------------

void RunLayerEcho(const Context& stop) {
  // One thread answers both the service and the map through a single wait set, so a map being
  // echoed holds up a request that arrives meanwhile.
  auto ctx = Must(RosContext::Create(), "context");
  auto node = Must(Node::Create(ctx, "bench_echo"), "node");
  auto service = Must(Service::Create(node, TaskTs(), kService), "service");
  auto map_in = Must(Subscription::Create(node, GridTs(), kMap, QoS::KeepLast(1)), "map subscription");
  auto map_out = Must(Publisher::Create(node, GridTs(), kMapEcho, QoS::KeepLast(1)), "map publisher");
  auto ws = Must(WaitSet::Create(), "wait set");
  ws->Add(*service);
  ws->Add(*map_in);
  // The messages live across callbacks and are overwritten by each take, so they are initialised
  // once here and released once after Spin returns.
  korvelin_protocol__srv__TaskCenterSrv_Request req;
  korvelin_protocol__srv__TaskCenterSrv_Response resp;
  korvelin_protocol__srv__TaskCenterSrv_Request__init(&req);
  korvelin_protocol__srv__TaskCenterSrv_Response__init(&resp);
  nav_msgs__msg__OccupancyGrid grid;
  nav_msgs__msg__OccupancyGrid__init(&grid);
  ws->Spin(stop, [&](const WaitResult& ready) {
    ServiceInfo info;
    // `ready` does not change inside the loop, so the condition only decides whether to enter it.
    // The break ends it, once a take fails or finds nothing, so several queued requests are
    // answered in one wake-up.
    while (!ready.services.empty()) {
      auto got = service->TakeRequest(&req, &info);
      if (!got.ok() || !*got) break;
      // Initialising the sequence allocates a new buffer and forgets the old pointer, so the
      // previous reply's buffer must be released first. The new size is the request's: a 64-byte
      // payload gives a 64-byte rsp_data, and the copy fits exactly.
      rosidl_runtime_c__uint8__Sequence__fini(&resp.rsp_data);
      rosidl_runtime_c__uint8__Sequence__init(&resp.rsp_data, req.biz_data.size);
      std::memcpy(resp.rsp_data.data, req.biz_data.data, req.biz_data.size);
      // The id filled in by TakeRequest ties this reply to its request.
      service->SendResponse(info.request_id, &resp);
    }
    while (!ready.subscriptions.empty()) {
      auto got = map_in->Take(&grid);
      if (!got.ok() || !*got) break;
      map_out->Publish(&grid);
    }
  });
  korvelin_protocol__srv__TaskCenterSrv_Request__fini(&req);
  korvelin_protocol__srv__TaskCenterSrv_Response__fini(&resp);
  nav_msgs__msg__OccupancyGrid__fini(&grid);
}

void RunRawEcho(const std::atomic<bool>& stop) {
  RawEndpoints raw(true);
  const dds_entity_t ws = dds_create_waitset(raw.participant);
  const dds_entity_t rc1 = dds_create_readcondition(raw.request_r, DDS_ANY_STATE);
  const dds_entity_t rc2 = dds_create_readcondition(raw.map_r, DDS_ANY_STATE);
  dds_waitset_attach(ws, rc1, 1);
  dds_waitset_attach(ws, rc2, 2);
  while (!stop.load()) {
    // The wait's result is not needed: after a wake-up or a timeout both readers are tried, and an
    // empty one yields nothing. The 100 ms limit bounds how long a stop request goes unnoticed.
    dds_waitset_wait(ws, nullptr, 0, DDS_MSECS(100));
    // A null sample pointer asks dds_take to lend its own memory. Each loan is handed back after
    // use and the pointer set to null again, so that the next take lends afresh.
    void* samples[1] = {nullptr};
    dds_sample_info_t si[1];
    while (dds_take(raw.request_r, samples, si, 1, 1) > 0) {
      // A sample without valid data reports a state change, such as a writer going away, and has
      // no payload to echo.
      if (si[0].valid_data) {
        const auto* rq = static_cast<const rclbench_Request*>(samples[0]);
        rclbench_Reply reply{};
        reply.guid = rq->guid;
        reply.seq = rq->seq;
        reply.errmsg = const_cast<char*>("");
        // This copies the sequence's header, not its bytes: the reply points into the loaned
        // request. Hence _release is false, as the reply does not own the buffer, and the write
        // must come before the loan is returned.
        reply.rsp_data = rq->biz_data;
        reply.rsp_data._release = false;
        dds_write(raw.reply_w, &reply);
      }
      dds_return_loan(raw.request_r, samples, 1);
      samples[0] = nullptr;
    }
    while (dds_take(raw.map_r, samples, si, 1, 1) > 0) {
      // Both map topics use the same type, so the loaned sample is written back as it is, without
      // a copy.
      if (si[0].valid_data) dds_write(raw.echo_w, samples[0]);
      dds_return_loan(raw.map_r, samples, 1);
      samples[0] = nullptr;
    }
  }
}

int RunEcho() {
  Context stop = Context().WithCancel();
  std::atomic<bool> raw_stop{false};
  std::thread layer([&] { RunLayerEcho(stop); });
  std::thread raw([&] { RunRawEcho(raw_stop); });
  // Runs until the parent closes our input.
  char c;
  // Input bytes are discarded. At end of file read returns 0 and the loop ends; an error ends it
  // too.
  while (::read(0, &c, 1) > 0) {
  }
  // Both stop signals go out before either join, so the two loops wind down together. The threads
  // hold references to locals of this function and must be joined before it returns.
  stop.Cancel();
  raw_stop = true;
  layer.join();
  raw.join();
  return 0;
}

// ---- the measuring side ----------------------------------------------------------------

struct Fixture {
  // Members are destroyed in reverse order: the wait set goes before the subscription added to it,
  // and the node goes last.
  std::shared_ptr<Node> node;
  std::unique_ptr<Client> client;
  std::unique_ptr<Publisher> map_pub;
  std::unique_ptr<Subscription> map_echo;
  std::unique_ptr<WaitSet> map_ws;
  std::unique_ptr<RawEndpoints> raw;
  // These wait sets belong to raw's participant and are deleted with it.
  dds_entity_t raw_reply_ws = 0, raw_echo_ws = 0;
};

// Benchmark functions receive nothing but their State, so the fixture reaches them through this
// pointer. main sets it after Setup and clears it before the fixture is destroyed.
Fixture* fx = nullptr;

void BM_ServiceRoundTrip_Layer(benchmark::State& state) {
  korvelin_protocol__srv__TaskCenterSrv_Request req;
  korvelin_protocol__srv__TaskCenterSrv_Response resp;
  korvelin_protocol__srv__TaskCenterSrv_Request__init(&req);
  korvelin_protocol__srv__TaskCenterSrv_Response__init(&resp);
  req.model_id = 4;
  req.cmd = 2003;
  rosidl_runtime_c__uint8__Sequence__init(&req.biz_data, kPayload);
  const Context background;
  for (auto _ : state) {
    // The timeout context is made anew for each call, so 10 s bounds one round trip and not the
    // whole run. On failure the loop is left with break, so that the messages below are still
    // released.
    if (Error err = fx->client->Call(background.WithTimeout(10s), &req, &resp); !err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  korvelin_protocol__srv__TaskCenterSrv_Request__fini(&req);
  korvelin_protocol__srv__TaskCenterSrv_Response__fini(&resp);
}

void BM_ServiceRoundTrip_RawCyclone(benchmark::State& state) {
  std::vector<uint8_t> payload(kPayload);
  rclbench_Request req{};
  req.guid = 1;
  req.model_id = 4;
  req.cmd = 2003;
  // The request borrows the vector's memory. Its _release flag stays false from the zero
  // initialisation, so the vector remains the owner.
  req.biz_data._buffer = payload.data();
  req.biz_data._length = req.biz_data._maximum = kPayload;
  int64_t seq = 0;
  for (auto _ : state) {
    req.seq = ++seq;
    dds_write(fx->raw->request_w, &req);
    bool done = false;
    // A wake-up alone does not finish the round trip: only a reply with the current seq does.
    // While seq is 5, a late reply numbered 4 is taken and dropped, and the wait goes on.
    while (!done) {
      // The result is 0 on a timeout and negative on an error; both end the benchmark.
      if (dds_waitset_wait(fx->raw_reply_ws, nullptr, 0, DDS_SECS(10)) <= 0) {
        state.SkipWithError("raw reply timed out");
        return;
      }
      void* samples[1] = {nullptr};
      dds_sample_info_t si[1];
      while (dds_take(fx->raw->reply_r, samples, si, 1, 1) > 0) {
        if (si[0].valid_data && static_cast<rclbench_Reply*>(samples[0])->seq == seq) done = true;
        dds_return_loan(fx->raw->reply_r, samples, 1);
        samples[0] = nullptr;
      }
    }
  }
}

void BM_Map4MiB_Layer(benchmark::State& state) {
  nav_msgs__msg__OccupancyGrid out, in;
  nav_msgs__msg__OccupancyGrid__init(&out);
  nav_msgs__msg__OccupancyGrid__init(&in);
  out.info.width = out.info.height = kGridSide;
  rosidl_runtime_c__int8__Sequence__init(&out.data, size_t{kGridSide} * kGridSide);
  const Context background;
  for (auto _ : state) {
    fx->map_pub->Publish(&out);
    bool got = false;
    while (!got) {
      auto r = fx->map_ws->Wait(background, 10s);
      if (!r.ok() || r->timed_out) {
        state.SkipWithError("layer map echo timed out");
        // This break leaves the inner loop only; the check of `got` after it leaves the benchmark
        // loop, so both grids are still released.
        break;
      }
      auto t = fx->map_echo->Take(&in);
      got = t.ok() && *t;
    }
    if (!got) break;
  }
  // Each iteration moves the grid out and back: 2048 x 2048 x 2 = 8388608 bytes. The 64-bit
  // operand comes first because the product passes 32 bits after 512 iterations.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGridSide * kGridSide * 2);
  nav_msgs__msg__OccupancyGrid__fini(&out);
  nav_msgs__msg__OccupancyGrid__fini(&in);
}

void BM_Map4MiB_RawCyclone(benchmark::State& state) {
  std::vector<uint8_t> cells(size_t{kGridSide} * kGridSide);
  rclbench_OccupancyGrid out{};
  out.header.frame_id = const_cast<char*>("");
  out.info.width = out.info.height = kGridSide;
  out.data._buffer = cells.data();
  out.data._length = out.data._maximum = static_cast<uint32_t>(cells.size());
  for (auto _ : state) {
    dds_write(fx->raw->map_w, &out);
    bool got = false;
    while (!got) {
      if (dds_waitset_wait(fx->raw_echo_ws, nullptr, 0, DDS_SECS(10)) <= 0) {
        state.SkipWithError("raw map echo timed out");
        return;
      }
      void* samples[1] = {nullptr};
      dds_sample_info_t si[1];
      while (dds_take(fx->raw->echo_r, samples, si, 1, 1) > 0) {
        // Keeps an earlier valid sample counted when a later one in the same drain carries no
        // data.
        got = got || si[0].valid_data;
        dds_return_loan(fx->raw->echo_r, samples, 1);
        samples[0] = nullptr;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGridSide * kGridSide * 2);
}

void Setup(Fixture& f) {
  // One 60 s budget covers all the waits below, for the layer and the plain endpoints together,
  // not 60 s for each.
  const Context deadline = Context().WithTimeout(60s);
  auto ctx = Must(RosContext::Create(), "context");
  f.node = Must(Node::Create(ctx, "bench"), "node");
  f.client = Must(Client::Create(f.node, TaskTs(), kService), "client");
  f.map_pub = Must(Publisher::Create(f.node, GridTs(), kMap, QoS::KeepLast(1)), "map publisher");
  f.map_echo = Must(Subscription::Create(f.node, GridTs(), kMapEcho, QoS::KeepLast(1)), "map echo");
  f.map_ws = Must(WaitSet::Create(), "wait set");
  f.map_ws->Add(*f.map_echo);
  if (Error err = f.client->WaitForService(deadline); !err.ok()) Die("echo service: " + err.message());
  if (Error err = f.map_pub->WaitForSubscriptions(deadline); !err.ok()) Die("echo map: " + err.message());
  if (Error err = f.map_echo->WaitForPublications(deadline); !err.ok()) Die("echo map: " + err.message());

  f.raw = std::make_unique<RawEndpoints>(false);
  f.raw_reply_ws = dds_create_waitset(f.raw->participant);
  // The condition holds as long as the reader has any sample, so the benchmarks take until the
  // reader is empty; otherwise the next wait would return at once.
  dds_waitset_attach(f.raw_reply_ws, dds_create_readcondition(f.raw->reply_r, DDS_ANY_STATE), 1);
  f.raw_echo_ws = dds_create_waitset(f.raw->participant);
  dds_waitset_attach(f.raw_echo_ws, dds_create_readcondition(f.raw->echo_r, DDS_ANY_STATE), 1);
  // Takes our writer and our reader of one exchange, which are on different topics. Each must see
  // a partner, and those partners are in the echo process. Polls every 5 ms until both do or the
  // deadline passes.
  auto matched = [&](dds_entity_t writer, dds_entity_t reader) {
    while (true) {
      dds_publication_matched_status_t p;
      dds_subscription_matched_status_t s;
      dds_get_publication_matched_status(writer, &p);
      dds_get_subscription_matched_status(reader, &s);
      if (p.current_count > 0 && s.current_count > 0) return true;
      if (deadline.WaitFor(5ms)) return false;
    }
  };
  if (!matched(f.raw->request_w, f.raw->reply_r) || !matched(f.raw->map_w, f.raw->echo_r)) {
    Die("raw echo endpoints did not match");
  }
}

}  // namespace
}  // namespace tarn::rcl

int main(int argc, char** argv) {
  using namespace tarn::rcl;
  // The echo process branches off before the lease: it works in the domain its parent has leased.
  if (argc > 1 && std::string(argv[1]) == "--echo") return RunEcho();

  auto lease = DomainLease::Acquire();
  if (!lease.ok()) Die(lease.error().message());
  // Must precede the spawn and the first participant: RawEndpoints takes its domain from the
  // environment, and the child receives `environ` as it stands at the spawn.
  UseLoopbackDds(lease->id());

  int in[2];
  if (pipe(in) != 0) Die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // Without this the child would hold a write end of its own input pipe, never see end of file,
  // and leave the parent stuck in waitpid.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  char echo_flag[] = "--echo";
  char* child_argv[] = {argv[0], echo_flag, nullptr};
  pid_t child = 0;
  // /proc/self/exe starts this same binary, whatever argv[0] or the working directory is.
  if (posix_spawn(&child, "/proc/self/exe", &fa, nullptr, child_argv, environ) != 0)
    Die("cannot start the echo process");
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);

  int rc = 0;
  {
    Fixture f;
    Setup(f);
    fx = &f;
    benchmark::RegisterBenchmark("ServiceRoundTrip/layer", BM_ServiceRoundTrip_Layer)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ServiceRoundTrip/raw_cyclone", BM_ServiceRoundTrip_RawCyclone)
        ->Unit(benchmark::kMicrosecond);
    // The map cases spend much of their time blocked while the other process works, so iterations
    // and throughput are based on wall time rather than this thread's CPU time.
    benchmark::RegisterBenchmark("OccupancyGrid4MiB_RoundTrip/layer", BM_Map4MiB_Layer)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("OccupancyGrid4MiB_RoundTrip/raw_cyclone", BM_Map4MiB_RawCyclone)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // Initialize removes the flags it knows from argv. Anything left over skips the run, yet
    // control still passes through the clean-up below, so the child is ended and collected.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) rc = 1;
    if (rc == 0) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fx = nullptr;
  }
  // Has to come before waitpid: the child runs until its input closes, so the two processes would
  // otherwise wait for each other.
  close(in[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return rc;
}
