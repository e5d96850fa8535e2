/*
 * Carries service calls over a pair of raw DDS topics by putting the client's guid and a sequence
 * number in front of each serialized message. A call registers a slot under its sequence number,
 * writes the request and sleeps on the slot until the reply reader's listener fills it; replies
 * that no call waits for queue up and raise a guard condition. The server side takes requests from
 * its reader, remembers each request's writer by client guid, and uses that to hold a reply back
 * until the caller's reader is matched. In both classes mu_ guards this bookkeeping, and a count
 * of running writes makes Close wait before it deletes what they use.
 */
#include "rcl/service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "rcl/internal/dds_util.h"
#include "rcl/internal/serdata.h"
#include "rcl/names.h"
#include "support/format.h"
#include "support/mutex.h"

namespace tarn::rcl {

namespace {

// Writes header + message as one payload on `writer`.
Error WriteWithHeader(dds_entity_t writer, const ddsi_sertype* sertype, const MessageMembers* members,
                      const internal::RequestHeader& header, const void* msg) {
  // The limit covers encapsulation, request header and body together, and is checked before
  // anything is allocated.
  const size_t body = internal::kRequestHeaderSize + SerializedBodySize(members, msg);
  if (kEncapsulationSize + body > UINT32_MAX) return Error("message too large");
  ddsi_serdata* d = NewRawSerdata(sertype, kEncapsulationSize + body);
  if (d == nullptr) return Error("out of memory");
  uint8_t* out = SerdataBytes(d);
  WriteEncapsulation(out);
  internal::WriteRequestHeader(out + kEncapsulationSize, header);
  // The header size is passed again as the position at which the body starts. ReadReply and
  // TakeRequest pass the same value when they deserialize, and the two sides have to agree.
  SerializeBody(members, msg, out + kEncapsulationSize + internal::kRequestHeaderSize, internal::kRequestHeaderSize);
  // dds_writecdr consumes the serdata's reference.
  if (dds_return_t rc = dds_writecdr(writer, d); rc < 0) return internal::DdsError("write", rc);
  return Error();
}

// How long a reply waits for its client's reply reader to be matched.
constexpr auto kReplyReaderWait = std::chrono::seconds(2);

// An id, unique among clients, that the client's request writer and reply reader carry in
// their user data, so a service can tell when it has matched the reader of a caller.
std::string NewClientId(dds_entity_t participant) {
  // Shared by the whole process, so two clients on one participant still differ: the first id ends
  // in ".1", the next in ".2".
  static std::atomic<uint64_t> counter{0};
  dds_guid_t guid{};
  dds_get_guid(participant, &guid);
  std::string id;
  // The first 12 bytes of a DDS GUID are the prefix that identifies the participant; the last four
  // name an entity within it and are left out.
  for (size_t i = 0; i < 12; ++i) id += Sprintf("%02x", guid.v[i]);
  return id + Sprintf(".%d", counter.fetch_add(1) + 1);
}

}  // namespace

Error internal::ServiceTopics::Open(std::shared_ptr<Node> n, const rosidl_service_type_support_t* type_support,
                                    std::string_view service_name, const char* what) {
  if (!n) return Errorf("create %s: no node", what);
  auto members = ServiceMembersOf(type_support);
  if (!members.ok()) return members.error().Wrap(Sprintf("create %s for %q", what, service_name));
  auto resolved = n->ResolveName(service_name);
  if (!resolved.ok()) return resolved.error().Wrap(Sprintf("create %s", what));
  // From here on n is empty. participant() reads node, so this has to come before the topics are
  // created.
  node = std::move(n);
  ts = type_support;
  name = *resolved;
  request_members = (*members)->request_members_;
  response_members = (*members)->response_members_;
  auto rq = CreateRawTopic(participant(), DdsRequestTopicName(name), DdsTypeName(request_members), &request_sertype);
  if (!rq.ok()) return rq.error();
  // Stored before the reply topic is tried, so that the owner's Close can delete it if the second
  // creation fails.
  request_topic = *rq;
  auto rr = CreateRawTopic(participant(), DdsReplyTopicName(name), DdsTypeName(response_members), &reply_sertype);
  if (!rr.ok()) return rr.error();
  reply_topic = *rr;
  return Error();
}

// Skipping handles that are not positive also keeps node from being dereferenced when Open failed
// before setting it.
void internal::ServiceTopics::WithdrawEndpoints(dds_entity_t reader, dds_entity_t writer) const {
  for (dds_entity_t e : {reader, writer}) {
    if (e > 0) node->WithdrawEndpoint(e);
  }
}

// Comes last in the owner's Close, after the readers and writers on these topics. The name stays,
// as later errors still quote it.
void internal::ServiceTopics::Close() {
  DeleteEntity(&request_topic);
  DeleteEntity(&reply_topic);
}

// ---- Client -----------------------------------------------------------------------------

Result<std::unique_ptr<Client>> Client::Create(std::shared_ptr<Node> node, const rosidl_service_type_support_t* ts,
                                               std::string_view service_name, const QoS& qos) {
  // The unique_ptr owns the half-built client, so an early return below runs ~Client, which cleans
  // up whatever the fields hold by then. Each handle is therefore stored as soon as it is known to
  // be valid.
  std::unique_ptr<Client> c(new Client());
  if (Error err = c->topics_.Open(std::move(node), ts, service_name, "client"); !err.ok()) return err;
  const dds_entity_t participant = c->topics_.participant();

  // Created before the reader, because the listener's thread may use ready_guard_ once the reader
  // exists.
  c->ready_guard_ = dds_create_guardcondition(DDS_CYCLONEDDS_HANDLE);
  if (c->ready_guard_ < 0) return internal::DdsError("create client guard condition", c->ready_guard_);

  dds_qos_t* q = internal::ToDdsQos(qos);
  const std::string user_data = "clientid=" + NewClientId(participant) + ";";
  // The writer and the reader are both created from q and so carry the same clientid, which is
  // what Service::CheckClient compares to pair them.
  dds_qset_userdata(q, user_data.data(), user_data.size());
  const dds_entity_t w = dds_create_writer(participant, c->topics_.request_topic, q, nullptr);
  if (w < 0) {
    dds_delete_qos(q);
    return internal::DdsError(Sprintf("create request writer for %q", c->topics_.name), w);
  }
  c->writer_ = w;
  dds_instance_handle_t ih = 0;
  if (dds_return_t rc = dds_get_instance_handle(w, &ih); rc < 0) {
    dds_delete_qos(q);
    return internal::DdsError("client guid", rc);
  }
  // Has to be set before the reader exists: TakeReplies compares guid_ on the listener's thread
  // without a lock.
  c->guid_ = ih;

  // The listener keeps a plain pointer to the client. It stays valid because returning the
  // unique_ptr does not move the object, and Close deletes the reader before the object goes away.
  dds_listener_t* l = dds_create_listener(c.get());
  dds_lset_data_available(l, &Client::OnReplies);
  const dds_entity_t r = dds_create_reader(participant, c->topics_.reply_topic, q, l);
  dds_delete_listener(l);
  dds_delete_qos(q);
  if (r < 0) return internal::DdsError(Sprintf("create reply reader for %q", c->topics_.name), r);
  c->reader_ = r;
  for (auto [entity, is_reader] : {std::pair{w, false}, std::pair{r, true}}) {
    if (Error err = c->topics_.node->AnnounceEndpoint(entity, is_reader); !err.ok()) return err;
  }
  return c;
}

// The guard condition outlives Close, which still lowers it and after which wait_entity still
// returns it.
Client::~Client() {
  Close();
  internal::DeleteEntity(&ready_guard_);
}

// Works in three steps. Under mu_ it marks the client closed, wakes the waiters and lets running
// writes finish. It then deletes the entities without mu_, because deleting the reader waits for a
// listener that may itself need mu_. Last it takes mu_ again to drop the slots that are left.
void Client::Close() {
  {
    MutexLock lock(&mu_);
    closed_ = true;
    for (auto& [seq, slot] : slots_) slot->cv.SignalAll();
    // A request being written keeps the writer and its type: deleting them under it would fail
    // the write with the writer's error instead of this client's own.
    while (writing_ > 0) written_.Wait(&mu_);
  }
  // Deleting the reader waits for a running listener, so none runs after this.
  dds_entity_t r = reader_.exchange(0);
  // The exchange gives each handle to one Close only; a second call gets 0 and has nothing to
  // withdraw.
  dds_entity_t w = writer_.exchange(0);
  topics_.WithdrawEndpoints(r, w);
  internal::DeleteEntity(&r);
  internal::DeleteEntity(&w);
  topics_.Close();
  MutexLock lock(&mu_);
  // Slots that a TakeResponse still waits on are dropped by that waiter.
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->second->waited) {
      ++it;
      continue;
    }
    // Only a slot that is done holds a serdata reference.
    if (it->second->done) ddsi_serdata_unref(it->second->reply.data);
    it = slots_.erase(it);
  }
  // With the queue empty the guard condition goes down, so a closed client does not keep waking a
  // wait set.
  arrived_.clear();
  UpdateReadyLocked();
}

// The guard condition mirrors whether arrived_ holds anything, so this has to follow every change
// to arrived_.
void Client::UpdateReadyLocked() {
  if (ready_guard_ > 0) dds_set_guardcondition(ready_guard_, !arrived_.empty());
}

// The closed_ check, the new slot and the raised writing_ share one locked section, so Close
// either sees this write and waits for it or has already made the check fail. The write itself
// runs without mu_, which the listener needs to store a reply that comes back meanwhile.
Result<int64_t> Client::SendRequest(const void* request) {
  dds_entity_t w;
  int64_t seq;
  {
    MutexLock lock(&mu_);
    w = writer_.load();
    if (closed_ || w <= 0) return Errorf("call %q: client closed", topics_.name);
    // The first request gets 1, the next 2. A failed send does not give its number back.
    seq = next_sequence_++;
    // Registered before the request goes out: its reply may come back at once.
    slots_.emplace(seq, std::make_shared<Slot>());
    ++writing_;
  }
  Error err = WriteWithHeader(w, topics_.request_sertype, topics_.request_members, {guid_, seq}, request);
  MutexLock lock(&mu_);
  // Lowered on failure too, or Close would wait forever.
  if (--writing_ == 0) written_.SignalAll();
  if (!err.ok()) {
    slots_.erase(seq);
    return err.Wrap(Sprintf("send request to %q", topics_.name));
  }
  return seq;
}

// Uses up the reply: its serdata is released whether or not it could be read, and info is written
// only on success. It needs no lock, since the callers have already taken the reply out of slots_.
Error Client::ReadReply(Reply& reply, void* response, ServiceInfo* info) {
  Error err = DeserializeWithMembers(topics_.response_members, SerdataPayload(reply.data), response,
                                     internal::kRequestHeaderSize);
  ddsi_serdata_unref(reply.data);
  reply.data = nullptr;
  if (!err.ok()) return err.Wrap(Sprintf("reply of %q", topics_.name));
  if (info != nullptr) *info = reply.info;
  return Error();
}

Error Client::TakeResponse(const Context& ctx, int64_t sequence, void* response, ServiceInfo* info) {
  std::shared_ptr<Slot> slot;
  {
    MutexLock lock(&mu_);
    if (closed_) return Errorf("call %q: client closed", topics_.name);
    auto it = slots_.find(sequence);
    // Refuses a number that was never sent, was already taken or given up, or has another waiter.
    if (it == slots_.end() || it->second->waited) {
      return Errorf("take response of %q: no request %d waits for one", topics_.name, sequence);
    }
    // This shared reference keeps the slot and its cv alive after the erase below; the callback
    // holds one as well.
    slot = it->second;
    // From now on TakeReplies signals the slot and does not queue it, Close leaves it in place,
    // and the form without a sequence passes over it.
    slot->waited = true;
  }
  // The callback takes mu_ so that its signal cannot fall between the waiter's check of ctx.Done()
  // and its going to sleep, where it would be lost.
  Context::Registration wake = ctx.OnDone([this, slot] {
    MutexLock lock(&mu_);
    slot->cv.SignalAll();
  });
  Reply reply;
  // A context that had ended before the wait gets its error even when the reply was quick.
  const bool ended_before = ctx.Done();
  {
    MutexLock lock(&mu_);
    while (!slot->done && !closed_ && !ctx.Done()) slot->cv.Wait(&mu_);
    // Erased whatever ended the wait. A reply that comes later finds no slot, and TakeReplies
    // drops it.
    slots_.erase(sequence);
    // A reply that is in by now wins over a close or a context that ended during the wait; only
    // ended_before overrides it.
    if (slot->done) {
      // It no longer waits for a TakeResponse without sequence.
      if (auto a = std::find(arrived_.begin(), arrived_.end(), sequence); a != arrived_.end()) {
        arrived_.erase(a);
        UpdateReadyLocked();
      }
      if (ended_before) {
        // The slot has left slots_, so nothing else would release this reference.
        ddsi_serdata_unref(slot->reply.data);
      } else {
        reply = slot->reply;
      }
    }
  }
  // Not under mu_: dropping the registration waits for a callback that takes mu_.
  wake.Reset();
  // If the context ended and the client closed as well, the context's error is the one reported.
  if (reply.data == nullptr) {
    if (ctx.Done()) return ctx.Err();
    return Errorf("call %q: client closed", topics_.name);
  }
  return ReadReply(reply, response, info);
}

Error Client::Call(const Context& ctx, const void* request, void* response, ServiceInfo* info) {
  auto seq = SendRequest(request);
  // SendRequest has already removed its slot on failure, so there is nothing to give up here.
  if (!seq.ok()) return seq.error();
  return TakeResponse(ctx, *seq, response, info);
}

Result<bool> Client::TakeResponse(void* response, ServiceInfo* info) {
  Reply reply;
  {
    MutexLock lock(&mu_);
    while (reply.data == nullptr && !arrived_.empty()) {
      const int64_t seq = arrived_.front();
      arrived_.pop_front();
      auto it = slots_.find(seq);
      // A call may have claimed a slot after its reply was queued. With 4 and 6 in arrived_ and
      // slot 4 claimed that way, 4 is dropped here for its waiter to collect, and reply 6 is
      // taken.
      if (it == slots_.end() || !it->second->done || it->second->waited) continue;
      reply = it->second->reply;
      slots_.erase(it);
    }
    UpdateReadyLocked();
  }
  if (reply.data == nullptr) return false;
  if (Error err = ReadReply(reply, response, info); !err.ok()) return err;
  return true;
}

void Client::OnReplies(dds_entity_t reader, void* arg) {
  // Runs on a Cyclone DDS thread: nothing may escape into C.
  try {
    static_cast<Client*>(arg)->TakeReplies(reader);
  } catch (...) {
  }
}

// Loops until the reader is empty, because one notification may stand for several samples.
void Client::TakeReplies(dds_entity_t reader) {
  while (true) {
    ddsi_serdata* d = nullptr;
    dds_sample_info_t si;
    if (dds_takecdr(reader, &d, 1, &si, DDS_ANY_STATE) <= 0) return;
    TakeOver(d);
    internal::RequestHeader h;
    auto bytes = SerdataPayload(d);
    // All clients of a service read the same reply topic, so replies to others turn up here. A
    // client with guid 7 drops a reply headed {9, 1} even while its own request 1 is open.
    if (!si.valid_data || !internal::ReadRequestHeader(bytes.data(), bytes.size(), &h) || h.guid != guid_) {
      ddsi_serdata_unref(d);
      continue;
    }
    MutexLock lock(&mu_);
    auto it = slots_.find(h.sequence);
    if (it == slots_.end() || it->second->done) {
      // A duplicate, or the reply to a request that was given up.
      ddsi_serdata_unref(d);
      continue;
    }
    Slot& slot = *it->second;
    // The slot takes over the reference to d.
    slot.reply = Reply{d, ServiceInfo{si.source_timestamp, internal::WallClockNanos(), RequestId{h.guid, h.sequence}}};
    slot.done = true;
    // A claimed slot wakes its waiter and stays out of arrived_, so the guard condition rises only
    // for replies no call waits for.
    if (slot.waited) {
      slot.cv.SignalAll();
    } else {
      arrived_.push_back(h.sequence);
      UpdateReadyLocked();
    }
  }
}

// Both directions are checked because they are matched separately, and a request could go out
// before a reply can come back. The two counts are not tied to the same server. On a closed client
// the status queries fail and the answer is false.
bool Client::ServiceIsReady() const {
  dds_publication_matched_status_t pub;
  dds_subscription_matched_status_t sub;
  if (dds_get_publication_matched_status(writer_.load(), &pub) < 0) return false;
  if (dds_get_subscription_matched_status(reader_.load(), &sub) < 0) return false;
  return pub.current_count > 0 && sub.current_count > 0;
}

Error Client::WaitForService(const Context& ctx) const {
  return internal::PollUntil(ctx, [&]() -> Result<bool> {
    // Without this check a closed client would just look not ready, and the wait would last until
    // ctx ends.
    if (writer_.load() <= 0) return Errorf("wait for %q: client closed", topics_.name);
    return ServiceIsReady();
  });
}

// ---- Service ----------------------------------------------------------------------------

Result<std::unique_ptr<Service>> Service::Create(std::shared_ptr<Node> node, const rosidl_service_type_support_t* ts,
                                                 std::string_view service_name, const QoS& qos) {
  std::unique_ptr<Service> s(new Service());
  if (Error err = s->topics_.Open(std::move(node), ts, service_name, "service"); !err.ok()) return err;
  const dds_entity_t participant = s->topics_.participant();

  dds_qos_t* q = internal::ToDdsQos(qos);
  const dds_entity_t r = dds_create_reader(participant, s->topics_.request_topic, q, nullptr);
  // If the reader failed, w takes over its error code and no writer is tried, so q can be freed
  // once for all outcomes.
  const dds_entity_t w = r < 0 ? r : dds_create_writer(participant, s->topics_.reply_topic, q, nullptr);
  dds_delete_qos(q);
  if (r < 0) return internal::DdsError(Sprintf("create request reader for %q", s->topics_.name), r);
  // Stored before w is checked, so that ~Service deletes the reader if the writer failed.
  s->reader_ = r;
  if (w < 0) return internal::DdsError(Sprintf("create reply writer for %q", s->topics_.name), w);
  s->writer_ = w;
  // Any state also matches samples without data, so a wait set may wake with no request to take;
  // TakeRequest then skips them and returns false.
  const dds_entity_t rc = dds_create_readcondition(r, DDS_ANY_STATE);
  if (rc < 0) return internal::DdsError(Sprintf("create read condition for %q", s->topics_.name), rc);
  s->read_condition_ = rc;
  for (auto [entity, is_reader] : {std::pair{r, true}, std::pair{w, false}}) {
    if (Error err = s->topics_.node->AnnounceEndpoint(entity, is_reader); !err.ok()) return err;
  }
  return s;
}

Service::~Service() { Close(); }

// Setting closed_ first ends the polling in SendResponse, which lets writing_ reach 0. The
// entities then go from dependent to owner: read condition, reader and writer, topics.
void Service::Close() {
  {
    MutexLock lock(&mu_);
    closed_ = true;
    // A reply being written keeps the writer and its type: deleting them under it would fail the
    // write with the writer's error instead of this service's own, or write with a freed type.
    while (writing_ > 0) written_.Wait(&mu_);
  }
  dds_entity_t rc = read_condition_.exchange(0);
  internal::DeleteEntity(&rc);
  dds_entity_t r = reader_.exchange(0);
  dds_entity_t w = writer_.exchange(0);
  topics_.WithdrawEndpoints(r, w);
  internal::DeleteEntity(&r);
  internal::DeleteEntity(&w);
  topics_.Close();
}

Result<bool> Service::TakeRequest(void* request, ServiceInfo* info) {
  const dds_entity_t r = reader_.load();
  if (r <= 0) return Errorf("take request on %q: service closed", topics_.name);
  while (true) {
    ddsi_serdata* d = nullptr;
    dds_sample_info_t si;
    const dds_return_t n = dds_takecdr(r, &d, 1, &si, DDS_ANY_STATE);
    if (n < 0) return internal::DdsError(Sprintf("take request on %q", topics_.name), n);
    if (n == 0) return false;
    TakeOver(d);
    // A sample without data reports a change such as a writer going away. Skipping it keeps it
    // from hiding a request behind it.
    if (!si.valid_data) {
      ddsi_serdata_unref(d);
      continue;
    }
    auto bytes = SerdataPayload(d);
    internal::RequestHeader h;
    if (!internal::ReadRequestHeader(bytes.data(), bytes.size(), &h)) {
      ddsi_serdata_unref(d);
      return Errorf("take request on %q: payload without request header", topics_.name);
    }
    Error err = DeserializeWithMembers(topics_.request_members, bytes, request, internal::kRequestHeaderSize);
    ddsi_serdata_unref(d);
    if (!err.ok()) return err.Wrap(Sprintf("take request on %q", topics_.name));
    if (info != nullptr) {
      *info = ServiceInfo{si.source_timestamp, internal::WallClockNanos(), RequestId{h.guid, h.sequence}};
    }
    MutexLock lock(&mu_);
    // Translates the guid in the header, which is the client's own handle for its writer, into the
    // handle this reader knows the writer by. SendResponse needs the latter to look the client up.
    request_writers_[h.guid] = si.publication_handle;
    return true;
  }
}

// Takes the clientid from the request writer's user data and looks for a reader with the same id
// among those matched to the reply writer. kGone means that the service is closed or the request
// writer is no longer matched; kMaybe means that the client is there but its reader is not matched
// yet.
Service::ClientPresence Service::CheckClient(dds_instance_handle_t request_writer) const {
  const dds_entity_t r = reader_.load();
  const dds_entity_t w = writer_.load();
  if (r <= 0 || w <= 0) return ClientPresence::kGone;
  dds_builtintopic_endpoint_t* writer_data = dds_get_matched_publication_data(r, request_writer);
  if (writer_data == nullptr) return ClientPresence::kGone;
  const auto client_id = internal::UserDataValue(writer_data->qos, "clientid");
  dds_builtintopic_free_endpoint(writer_data);
  // A client that names no id cannot be told apart: assume it is there.
  if (!client_id) return ClientPresence::kYes;
  std::vector<dds_instance_handle_t> readers(16);
  dds_return_t n = dds_get_matched_subscriptions(w, readers.data(), readers.size());
  // The call returns the number of matches even when the array is too small. With 20 readers the
  // first call returns 20 for 16 places, and the second fills a vector of 20.
  if (n > static_cast<dds_return_t>(readers.size())) {
    readers.resize(static_cast<size_t>(n));
    n = dds_get_matched_subscriptions(w, readers.data(), readers.size());
  }
  // More readers may match between the two calls: if the second returns 21 for 20 places, the loop
  // stops at 20. A negative n, an error, runs no round at all.
  for (dds_return_t i = 0; i < std::min<dds_return_t>(n, static_cast<dds_return_t>(readers.size())); ++i) {
    dds_builtintopic_endpoint_t* reader_data = dds_get_matched_subscription_data(w, readers[static_cast<size_t>(i)]);
    // The reader may have gone since the list was made.
    if (reader_data == nullptr) continue;
    const bool same = internal::UserDataValue(reader_data->qos, "clientid") == client_id;
    dds_builtintopic_free_endpoint(reader_data);
    if (same) return ClientPresence::kYes;
  }
  return ClientPresence::kMaybe;
}

// Takes mu_ itself, so it must not be called with mu_ held.
bool Service::Closed() {
  MutexLock lock(&mu_);
  return closed_;
}

Error Service::SendResponse(const RequestId& id, const void* response) {
  dds_entity_t w;
  std::optional<dds_instance_handle_t> request_writer;
  {
    MutexLock lock(&mu_);
    w = writer_.load();
    if (closed_ || w <= 0) return Errorf("reply on %q: service closed", topics_.name);
    // Copied out because the polling below runs without mu_. With no entry for the guid, presence
    // stays kYes and the reply goes out at once.
    if (auto it = request_writers_.find(id.writer_guid); it != request_writers_.end()) request_writer = it->second;
    ++writing_;
  }
  ClientPresence presence = ClientPresence::kYes;
  if (request_writer) {
    presence = ClientPresence::kMaybe;
    // A close ends the wait: Close waits for this reply.
    (void)internal::PollUntil(Context().WithTimeout(kReplyReaderWait), [&]() -> Result<bool> {
      // The wait ends on kYes, kGone, a close or after two seconds. The poll's own result is not
      // needed, since presence keeps the last answer.
      presence = CheckClient(*request_writer);
      return presence != ClientPresence::kMaybe || Closed();
    });
  }
  const bool closed = Closed();
  Error err;
  // Only a close holds the reply back. It is still written when the wait ran out at kMaybe or
  // ended at kGone.
  if (!closed) {
    err = WriteWithHeader(w, topics_.reply_sertype, topics_.response_members, {id.writer_guid, id.sequence_number},
                          response);
  }
  MutexLock lock(&mu_);
  // Close cannot go on before this function releases mu_, so the members used below are still
  // there.
  if (--writing_ == 0) written_.SignalAll();
  // Forgets a departed client, so that its entry does not stay in the map.
  if (presence == ClientPresence::kGone) request_writers_.erase(id.writer_guid);
  if (closed) return Errorf("reply on %q: service closed", topics_.name);
  return !err.ok() ? err.Wrap(Sprintf("reply on %q", topics_.name)) : Error();
}

}  // namespace tarn::rcl
