// The stand-in robot: serves the robot's services and publishes its topics on command, over
// our ROS client layer and real DDS.
//
//   tarnwick_robot_peer [--script FILE] [--keep-running] [--node NAME]
//
// Serves "/do_task" (korvelin_protocol/srv/TaskCenterSrv), "/robot_status_query"
// (DataCenterSrv), "/lift_control" (LiftControlSrv), "/get_map"
// (korvelin_mapping_ros_msgs/srv/GetMap), "/post_process" (PostProcess) and "/gen_narrow"
// (GenNarrowCorridor). Commands come one per line from the script file, then from standard
// input; each is answered on standard output with "ok" or "error TEXT". A command may begin with
// its number N (digits): it is answered "ok N" or "error N TEXT", so that its answer cannot be
// taken for another's, and a numbered publish or wait-subscribers runs on a thread of its own:
// several may be under way, the commands after them need not wait, and "cancel N" ends it. At
// end of input the peer ends what is under way and exits, unless --keep-running (then it runs
// until SIGINT/SIGTERM).
//
//   reply SERVICE [when PATH=VALUE] PATH=VALUE...
//       Replies of SERVICE get these fields (on top of the default reply); with "when", only
//       replies to requests whose field PATH has that VALUE. The latest matching rule wins.
//   hold SERVICE N        collect N requests, then answer them all in reverse order
//   drop SERVICE          take requests and never answer them
//   default SERVICE       forget rules, hold and drop for SERVICE
//   publish TOPIC TYPE [qos=reliable|best_effort] [depth=N] [count=N] [every=MS] PATH=VALUE...
//       Publishes COUNT (1) messages of TYPE ("pkg/msg/Type") on TOPIC, one every MS (0)
//       milliseconds; answers after the last.
//   wait-subscribers TOPIC TYPE N [qos=...] [depth=N]
//       Answers once N subscriptions match the publisher of TOPIC (2 minutes at most).
//   cancel N
//       Ends numbered command N if it is under way (before its next record, or its wait); it
//       is answered with an error. Answers at once.
//   subscribe TOPIC TYPE [qos=...] [depth=N] [publishers=N]
//       Subscribes TOPIC; each message taken is printed as "message TOPIC FIELDS". With
//       publishers, answers once N publishers match (2 minutes at most).
//   quit
//
// Values are those of rcl/fields.h; "pattern:N" fills a byte sequence with N bytes i % 251.
// Default replies: status 0 and the request's payload echoed (biz_data into rsp_data,
// req_data into resp_data); a 4x3 map from "/get_map"; code 0 and "ok:FILENAME" from
// "/post_process" and "/gen_narrow".
//
// Events on standard output: "ready" once the services exist; "request SERVICE client=GUID
// seq=N FIELDS" for each request taken: the calling client's guid (rcl::Client::guid) and the
// request's sequence number, so a test can tell its own request from others', and FIELDS as
// rcl::FieldsText prints them.

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "humble_c_types.h"
#include "rcl/rcl.h"
#include "support/context.h"
#include "support/mutex.h"

namespace tarn::robot_peer {
namespace {

using humble::CMessage;
using humble::HumbleMessageType;
using humble::HumbleServiceType;

// The bound of a wait for matching endpoints: only a fault reaches it, not a slow build on a
// busy machine.
constexpr auto kMatchWait = std::chrono::minutes(2);

Mutex out_mu;  // serialises lines on standard output

void Emit(const std::string& line) {
  MutexLock lock(&out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool SplitAssign(const std::string& token, std::string* path, std::string* value) {
  const size_t eq = token.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *path = token.substr(0, eq);
  *value = token.substr(eq + 1);
  if (value->starts_with("pattern:")) {
    const size_t n = std::stoul(value->substr(8));
    static const char kDigits[] = "0123456789abcdef";
    std::string period;  // the hex of bytes 0..250
    for (unsigned b = 0; b < 251; ++b) {
      period.push_back(kDigits[b >> 4]);
      period.push_back(kDigits[b & 15]);
    }
    // Whole periods at a time: a map of megabytes byte by byte took seconds in a sanitizer build.
    std::string hex = "hex:";
    hex.reserve(4 + 2 * n);
    for (size_t done = 0; done < n; done += 251) hex.append(period, 0, 2 * std::min<size_t>(251, n - done));
    *value = std::move(hex);
  }
  return true;
}

std::map<std::string, std::string> FieldMap(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const std::string& tok : Split(text)) {
    std::string p, v;
    if (SplitAssign(tok, &p, &v)) out[p] = v;
  }
  return out;
}

struct Rule {
  std::string when_path, when_value;  // empty: every request
  std::vector<std::pair<std::string, std::string>> fields;
};

struct Held {
  rcl::RequestId id;
  std::string request_text;
};

struct ServedService {
  std::string name;
  const HumbleServiceType* type = nullptr;
  const HumbleMessageType* request = nullptr;
  const HumbleMessageType* response = nullptr;
  std::unique_ptr<rcl::Service> service;
  // The script: set by the command thread, read by the spinning one.
  Mutex mu;
  std::vector<Rule> rules ABSL_GUARDED_BY(mu);
  size_t hold ABSL_GUARDED_BY(mu) = 0;
  bool drop ABSL_GUARDED_BY(mu) = false;
  std::vector<Held> held ABSL_GUARDED_BY(mu);
};

class Peer {
 public:
  Error Start(const std::string& node_name) {
    auto ctx = rcl::RosContext::Create();
    if (!ctx.ok()) return ctx.error();
    auto node = rcl::Node::Create(*ctx, node_name);
    if (!node.ok()) return node.error();
    node_ = *node;
    const std::pair<const char*, const char*> kServices[] = {
        {"/do_task", "korvelin_protocol/srv/TaskCenterSrv"},
        {"/robot_status_query", "korvelin_protocol/srv/DataCenterSrv"},
        {"/lift_control", "korvelin_protocol/srv/LiftControlSrv"},
        {"/get_map", "korvelin_mapping_ros_msgs/srv/GetMap"},
        {"/post_process", "korvelin_mapping_ros_msgs/srv/PostProcess"},
        {"/gen_narrow", "korvelin_mapping_ros_msgs/srv/GenNarrowCorridor"},
    };
    for (const auto& [name, type] : kServices) {
      auto s = std::make_unique<ServedService>();
      s->name = name;
      s->type = humble::FindHumbleServiceType(type);
      if (s->type == nullptr) return Error(std::string("no service type ") + type);
      s->request = humble::FindHumbleMessageType(s->type->request);
      s->response = humble::FindHumbleMessageType(s->type->response);
      auto svc = rcl::Service::Create(node_, s->type->type_support(), name);
      if (!svc.ok()) return svc.error();
      s->service = std::move(*svc);
      services_.push_back(std::move(s));
    }
    auto ws = rcl::WaitSet::Create();
    if (!ws.ok()) return ws.error();
    waitset_ = std::move(*ws);
    for (auto& s : services_) {
      if (auto err = waitset_->Add(*s->service); !err.ok()) return err;
    }
    spin_ = std::thread([this] { Spin(); });
    return Error();
  }

  void Stop() {
    stop_.Cancel();
    if (spin_.joinable()) spin_.join();
    for (auto& s : subscriptions_) s->thread.join();
    MutexLock lock(&under_way_mu_);
    for (auto& c : under_way_) c.thread.join();
    under_way_.clear();
  }

  // Runs one command line, and emits its answer ("ok" or "error ...", with its number if it has
  // one), then or, for a numbered publish or wait-subscribers, once it ends on its own thread.
  void Command(const std::string& line) {
    auto words = Split(line);
    std::string number;
    if (!words.empty() && std::all_of(words[0].begin(), words[0].end(), [](char c) { return c >= '0' && c <= '9'; })) {
      number = words[0];
      words.erase(words.begin());
    }
    if (words.empty() || words[0].starts_with("#")) return;
    if (words[0] == "cancel") {
      Emit(Answer(number, [&] { return Cancel(words); }));
      return;
    }
    if (number.empty() || (words[0] != "publish" && words[0] != "wait-subscribers")) {
      Emit(Answer(number, [&] { return Run(words, stop_); }));
      return;
    }
    MutexLock lock(&under_way_mu_);
    // What ended is joined; the rest goes on.
    std::erase_if(under_way_, [](UnderWay& c) {
      if (!c.done->load()) return false;
      c.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    const Context ctx = stop_.WithCancel();
    under_way_.push_back({std::thread([this, number, words = std::move(words), done, ctx] {
                            Emit(Answer(number, [&] { return Run(words, ctx); }));
                            done->store(true);
                          }),
                          done, number, ctx});
  }

 private:
  ServedService* Find(const std::string& name) {
    for (auto& s : services_) {
      if (s->name == name) return s.get();
    }
    return nullptr;
  }

  // "cancel N": ends command N if it is under way.
  Error Cancel(const std::vector<std::string>& w) {
    if (w.size() != 2) return Error("cancel N");
    MutexLock lock(&under_way_mu_);
    for (const UnderWay& c : under_way_) {
      if (c.number == w[1]) c.ctx.Cancel();
    }
    return Error();
  }

  template <class F>
  static std::string Answer(const std::string& number, F run) {
    const std::string tag = number.empty() ? "" : " " + number;
    try {
      Error err = run();
      return !err.ok() ? "error" + tag + " " + err.message() : "ok" + tag;
    } catch (const std::exception& e) {
      return "error" + tag + " " + e.what();
    }
  }

  // Runs a command; a publish or wait-subscribers ends early when `ctx` ends.
  Error Run(const std::vector<std::string>& w, const Context& ctx) {
    const std::string& cmd = w[0];
    if (cmd == "reply" || cmd == "hold" || cmd == "drop" || cmd == "default") {
      if (w.size() < 2) return Error("which service?");
      ServedService* s = Find(w[1]);
      if (s == nullptr) return Error("no service " + w[1]);
      MutexLock lock(&s->mu);
      if (cmd == "hold") {
        if (w.size() != 3) return Error("hold SERVICE N");
        s->hold = std::stoul(w[2]);
      } else if (cmd == "drop") {
        s->drop = true;
      } else if (cmd == "default") {
        s->rules.clear();
        s->hold = 0;
        s->drop = false;
      } else {
        Rule rule;
        for (size_t i = 2; i < w.size(); ++i) {
          std::string p, v;
          if (w[i] == "when" && i + 1 < w.size()) {
            if (!SplitAssign(w[++i], &rule.when_path, &rule.when_value)) return Error("when PATH=VALUE");
            continue;
          }
          if (!SplitAssign(w[i], &p, &v)) return Error("not PATH=VALUE: " + w[i]);
          rule.fields.emplace_back(p, v);
        }
        // Check the fields against the type now rather than at the first request.
        CMessage probe(*s->response);
        for (const auto& [p, v] : rule.fields) {
          if (auto err = rcl::SetField(s->response->type_support(), probe.ptr, p, v); !err.ok()) return err;
        }
        s->rules.push_back(std::move(rule));
      }
      return Error();
    }
    if (cmd == "subscribe") return Subscribe(w);
    if (cmd == "publish" || cmd == "wait-subscribers") {
      if (w.size() < 3) return Error(cmd + " TOPIC TYPE ...");
      const HumbleMessageType* type = humble::FindHumbleMessageType(w[2]);
      if (type == nullptr) return Error("no message type " + w[2]);
      rcl::QoS qos;
      size_t count = 1, subscribers = 0, every_ms = 0;
      std::vector<std::pair<std::string, std::string>> fields;
      for (size_t i = 3; i < w.size(); ++i) {
        std::string p, v;
        if (cmd == "wait-subscribers" && i == 3 && w[i].find('=') == std::string::npos) {
          subscribers = std::stoul(w[i]);
        } else if (!SplitAssign(w[i], &p, &v)) {
          return Error("not PATH=VALUE: " + w[i]);
        } else if (p == "qos") {
          qos.reliability = v == "best_effort" ? rcl::Reliability::kBestEffort : rcl::Reliability::kReliable;
        } else if (p == "depth") {
          qos.depth = std::stoul(v);
        } else if (p == "count") {
          count = std::stoul(v);
        } else if (p == "every") {
          every_ms = std::stoul(v);
        } else {
          fields.emplace_back(p, v);
        }
      }
      auto pub = PublisherFor(w[1], *type, qos);
      if (!pub.ok()) return pub.error();
      if (cmd == "wait-subscribers") {
        return (*pub)->WaitForSubscriptions(ctx.WithTimeout(kMatchWait), subscribers);
      }
      CMessage msg(*type);
      for (const auto& [p, v] : fields) {
        if (auto err = rcl::SetField(type->type_support(), msg.ptr, p, v); !err.ok()) return err;
      }
      for (size_t i = 0; i < count; ++i) {
        if (i > 0 && every_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
        if (ctx.Done()) return ctx.Err();
        if (auto err = (*pub)->Publish(msg.ptr); !err.ok()) return err;
      }
      return Error();
    }
    return Error("unknown command " + cmd);
  }

  struct Subscribed {
    std::string topic;
    const HumbleMessageType* type = nullptr;
    std::unique_ptr<rcl::Subscription> sub;
    std::unique_ptr<rcl::WaitSet> waitset;
    std::thread thread;
  };

  // Each subscription spins on a thread and wait set of its own, so adding one never touches
  // a wait that is in progress.
  Error Subscribe(const std::vector<std::string>& w) {
    if (w.size() < 3) return Error("subscribe TOPIC TYPE [qos=...] [depth=N] [publishers=N]");
    auto s = std::make_unique<Subscribed>();
    s->topic = w[1];
    s->type = humble::FindHumbleMessageType(w[2]);
    if (s->type == nullptr) return Error("no message type " + w[2]);
    rcl::QoS qos;
    size_t publishers = 0;
    for (size_t i = 3; i < w.size(); ++i) {
      std::string p, v;
      if (!SplitAssign(w[i], &p, &v)) return Error("not PATH=VALUE: " + w[i]);
      if (p == "qos") {
        qos.reliability = v == "best_effort" ? rcl::Reliability::kBestEffort : rcl::Reliability::kReliable;
      } else if (p == "depth") {
        qos.depth = std::stoul(v);
      } else if (p == "publishers") {
        publishers = std::stoul(v);
      } else {
        return Error("unknown option " + p);
      }
    }
    auto sub = rcl::Subscription::Create(node_, s->type->type_support(), s->topic, qos);
    if (!sub.ok()) return sub.error();
    s->sub = std::move(*sub);
    auto ws = rcl::WaitSet::Create();
    if (!ws.ok()) return ws.error();
    s->waitset = std::move(*ws);
    if (Error err = s->waitset->Add(*s->sub); !err.ok()) return err;
    Subscribed* raw = s.get();
    s->thread = std::thread([this, raw] {
      Error err = raw->waitset->Spin(stop_, [raw](const rcl::WaitResult&) {
        while (true) {
          CMessage msg(*raw->type);
          auto got = raw->sub->Take(msg.ptr);
          if (!got.ok()) {
            std::cerr << "robot peer: " << got.error().message() << "\n";
            continue;
          }
          if (!*got) return;
          auto text = rcl::FieldsText(raw->type->type_support(), msg.ptr);
          Emit("message " + raw->topic + " " + (text.ok() ? *text : "error " + text.error().message()));
        }
      });
      if (!err.ok() && !stop_.Done()) std::cerr << "robot peer: spin: " << err.message() << "\n";
    });
    subscriptions_.push_back(std::move(s));
    if (publishers == 0) return Error();
    return raw->sub->WaitForPublications(Context().WithTimeout(kMatchWait), publishers);
  }

  Result<rcl::Publisher*> PublisherFor(const std::string& topic, const HumbleMessageType& type, const rcl::QoS& qos) {
    MutexLock lock(&publishers_mu_);
    const std::string key = topic + "|" + type.name + "|" + std::to_string(static_cast<int>(qos.reliability)) + "|" +
                            std::to_string(qos.depth);
    if (auto it = publishers_.find(key); it != publishers_.end()) return it->second.get();
    auto pub = rcl::Publisher::Create(node_, type.type_support(), topic, qos);
    if (!pub.ok()) return pub.error();
    rcl::Publisher* p = pub->get();
    publishers_[key] = std::move(*pub);
    return p;
  }

  void Spin() {
    Error err = waitset_->Spin(stop_, [this](const rcl::WaitResult& ready) {
      for (rcl::Service* svc : ready.services) {
        for (auto& s : services_) {
          if (s->service.get() == svc) Serve(*s);
        }
      }
    });
    if (!err.ok() && !stop_.Done()) std::cerr << "robot peer: spin: " << err.message() << "\n";
  }

  void Serve(ServedService& s) {
    while (true) {
      CMessage req(*s.request);
      rcl::ServiceInfo info;
      auto got = s.service->TakeRequest(req.ptr, &info);
      if (!got.ok()) {
        std::cerr << "robot peer: " << got.error().message() << "\n";
        continue;
      }
      if (!*got) return;
      auto text = rcl::FieldsText(s.request->type_support(), req.ptr);
      const std::string request_text = text.ok() ? *text : "";
      Emit("request " + s.name + " client=" + std::to_string(info.request_id.writer_guid) + " seq=" +
           std::to_string(info.request_id.sequence_number) + (request_text.empty() ? "" : " " + request_text));
      std::vector<Held> to_answer;
      {
        MutexLock lock(&s.mu);
        if (s.drop) continue;
        if (s.hold > 0) {
          s.held.push_back({info.request_id, request_text});
          if (s.held.size() < s.hold) continue;
          to_answer.assign(s.held.rbegin(), s.held.rend());
          s.held.clear();
        } else {
          to_answer.push_back({info.request_id, request_text});
        }
      }
      for (const Held& h : to_answer) Answer(s, h);
    }
  }

  void Answer(ServedService& s, const Held& h) {
    CMessage resp(*s.response);
    const rosidl_message_type_support_t* ts = s.response->type_support();
    const auto request = FieldMap(h.request_text);
    auto field = [&](const char* name) {
      auto it = request.find(name);
      return it == request.end() ? std::string() : it->second;
    };
    // Default replies.
    if (s.name == "/do_task" || s.name == "/robot_status_query") {
      rcl::SetField(ts, resp.ptr, "rsp_data", field("biz_data"));
    } else if (s.name == "/lift_control") {
      rcl::SetField(ts, resp.ptr, "resp_data", field("req_data"));
    } else if (s.name == "/get_map") {
      for (const auto& [p, v] :
           std::vector<std::pair<const char*, const char*>>{{"map.header.frame_id", "text:map"},
                                                            {"map.info.resolution", "0.05"},
                                                            {"map.info.width", "4"},
                                                            {"map.info.height", "3"},
                                                            {"map.info.origin.position.x", "1"},
                                                            {"map.info.origin.position.y", "2"},
                                                            {"map.data", "list:0,100,-1,0,0,100,-1,0,0,100,-1,50"}}) {
        rcl::SetField(ts, resp.ptr, p, v);
      }
    } else if (s.name == "/post_process" || s.name == "/gen_narrow") {
      std::string filename = field("filename");
      if (filename.starts_with("text:")) filename = filename.substr(5);
      rcl::SetField(ts, resp.ptr, "status.message", "text:ok:" + filename);
    }
    {
      MutexLock lock(&s.mu);
      for (auto it = s.rules.rbegin(); it != s.rules.rend(); ++it) {
        if (!it->when_path.empty() && field(it->when_path.c_str()) != it->when_value) continue;
        for (const auto& [p, v] : it->fields) rcl::SetField(ts, resp.ptr, p, v);
        break;
      }
    }
    if (auto err = s.service->SendResponse(h.id, resp.ptr); !err.ok()) {
      std::cerr << "robot peer: " << err.message() << "\n";
    }
  }

  std::shared_ptr<rcl::Node> node_;
  std::vector<std::unique_ptr<ServedService>> services_;
  std::unique_ptr<rcl::WaitSet> waitset_;
  // Kept for the life of the peer: a command under way may hold one.
  Mutex publishers_mu_;
  std::map<std::string, std::unique_ptr<rcl::Publisher>> publishers_ ABSL_GUARDED_BY(publishers_mu_);
  std::vector<std::unique_ptr<Subscribed>> subscriptions_;  // command thread only
  // Numbered publish and wait-subscribers commands, each on its thread until joined.
  struct UnderWay {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::string number;
    Context ctx;  // cancelled by "cancel N"
  };
  Mutex under_way_mu_;
  std::vector<UnderWay> under_way_ ABSL_GUARDED_BY(under_way_mu_);
  Context stop_ = Context().WithCancel();
  std::thread spin_;
};

}  // namespace
}  // namespace tarn::robot_peer

int main(int argc, char** argv) {
  using namespace tarn::robot_peer;
  std::string script, node_name = "robot_peer";
  bool keep_running = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--script" && i + 1 < argc) {
      script = argv[++i];
    } else if (a == "--node" && i + 1 < argc) {
      node_name = argv[++i];
    } else if (a == "--keep-running") {
      keep_running = true;
    } else {
      std::cerr << "usage: tarnwick_robot_peer [--script FILE] [--keep-running] [--node NAME]\n";
      return 2;
    }
  }
  // With --keep-running the peer ends on SIGINT or SIGTERM; blocked before any thread starts,
  // so every thread inherits the mask and main takes them with sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (keep_running) pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Peer peer;
  if (auto err = peer.Start(node_name); !err.ok()) {
    std::cerr << "robot peer: " << err.message() << "\n";
    return 1;
  }
  Emit("ready");
  auto run_lines = [&](std::istream& in) {
    for (std::string line; std::getline(in, line);) {
      if (line == "quit") return false;
      peer.Command(line);
    }
    return true;
  };
  bool go_on = true;
  if (!script.empty()) {
    std::ifstream in(script);
    if (!in) {
      std::cerr << "robot peer: cannot read " << script << "\n";
      return 1;
    }
    go_on = run_lines(in);
  }
  if (go_on) go_on = run_lines(std::cin);
  if (go_on && keep_running) {
    int sig = 0;
    sigwait(&stop_signals, &sig);
  }
  peer.Stop();
  return 0;
}
