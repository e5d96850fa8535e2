/*
 * Sends and receives single ROS messages as CDR payloads on a raw DDS topic. Both Create functions
 * check the type support and resolve the name before they touch DDS, then make the topic and the
 * endpoint and announce the endpoint to the node. A publish fills a serdata and hands it to the
 * writer, while both take forms go through TakeOne, which passes them a serdata they have to
 * release. Close swaps the atomic handles for 0, and later publishes and takes recognise a closed
 * object by that.
 */
#include "rcl/topic.h"

#include <algorithm>

#include "rcl/internal/dds_util.h"
#include "rcl/internal/serdata.h"
#include "rcl/names.h"
#include "support/format.h"
#include "support/mutex.h"

namespace tarn::rcl {

// ---- Publisher --------------------------------------------------------------------------

Result<std::unique_ptr<Publisher>> Publisher::Create(std::shared_ptr<Node> node,
                                                     const rosidl_message_type_support_t* ts, std::string_view topic,
                                                     const QoS& qos) {
  if (!node) return Error("create publisher: no node");
  auto members = MessageMembersOf(ts);
  if (!members.ok()) return members.error().Wrap(Sprintf("create publisher on %q", topic));
  auto name = node->ResolveName(topic);
  if (!name.ok()) return name.error().Wrap("create publisher");
  std::unique_ptr<Publisher> pub(new Publisher());
  // node is empty after this, so the lines below go through pub->node_. From here on a failed step
  // returns through ~Publisher, whose Close deletes the handles stored so far.
  pub->node_ = std::move(node);
  pub->ts_ = ts;
  pub->members_ = *members;
  pub->topic_name_ = *name;
  const dds_entity_t participant = pub->node_->context()->participant();
  // Also fills sertype_, which both publish functions need to build a serdata.
  auto t = internal::CreateRawTopic(participant, DdsTopicName(*name), DdsTypeName(*members), &pub->sertype_);
  if (!t.ok()) return t.error();
  pub->topic_ = *t;
  dds_qos_t* q = internal::ToDdsQos(qos);
  const dds_entity_t w = dds_create_writer(participant, pub->topic_, q, nullptr);
  // The writer keeps its own copy of the settings, so q can be freed before the result is checked.
  dds_delete_qos(q);
  if (w < 0) return internal::DdsError(Sprintf("create writer for %q", *name), w);
  pub->writer_ = w;
  if (Error err = pub->node_->AnnounceEndpoint(w, /*is_reader=*/false); !err.ok()) return err;
  return pub;
}

Publisher::~Publisher() { Close(); }

// The writer is withdrawn from the node while it still exists, then deleted, and its topic after
// it. On a second call the exchange yields 0 and the withdrawal is skipped.
void Publisher::Close() {
  dds_entity_t w = writer_.exchange(0);
  if (w > 0) node_->WithdrawEndpoint(w);
  internal::DeleteEntity(&w);
  internal::DeleteEntity(&topic_);
}

Error Publisher::Publish(const void* ros_message) {
  const dds_entity_t w = writer_.load();
  if (w <= 0) return Errorf("publish on %q: publisher closed", topic_name_);
  // The buffer is made exactly this large, so the message must not change between this line and
  // SerializeBody.
  const size_t body = SerializedBodySize(members_, ros_message);
  if (kEncapsulationSize + body > UINT32_MAX) return Errorf("publish on %q: message too large", topic_name_);
  ddsi_serdata* d = NewRawSerdata(sertype_, kEncapsulationSize + body);
  if (d == nullptr) return Errorf("publish on %q: out of memory", topic_name_);
  uint8_t* out = SerdataBytes(d);
  WriteEncapsulation(out);
  // Takes no start position, unlike the service payloads: here the message follows the
  // encapsulation directly.
  SerializeBody(members_, ros_message, out + kEncapsulationSize);
  // dds_writecdr consumes the serdata's reference.
  if (dds_return_t rc = dds_writecdr(w, d); rc < 0)
    return internal::DdsError(Sprintf("publish on %q", topic_name_), rc);
  return Error();
}

// The bytes go out as they are, so cdr has to begin with the encapsulation that Publish would
// write itself. Nothing checks them against the topic's type. They are copied, and the caller may
// reuse the buffer on return.
Error Publisher::PublishSerialized(std::span<const uint8_t> cdr) {
  const dds_entity_t w = writer_.load();
  if (w <= 0) return Errorf("publish on %q: publisher closed", topic_name_);
  ddsi_serdata* d = NewRawSerdata(sertype_, cdr.size());
  if (d == nullptr) return Errorf("publish on %q: out of memory", topic_name_);
  std::copy(cdr.begin(), cdr.end(), SerdataBytes(d));
  if (dds_return_t rc = dds_writecdr(w, d); rc < 0)
    return internal::DdsError(Sprintf("publish on %q", topic_name_), rc);
  return Error();
}

// Counts the subscriptions matched now, not all that ever were. On a closed publisher the query
// fails, which gives an error and not 0.
Result<size_t> Publisher::MatchedSubscriptionCount() const {
  dds_publication_matched_status_t st;
  if (dds_return_t rc = dds_get_publication_matched_status(writer_.load(), &st); rc < 0) {
    return internal::DdsError(Sprintf("matched subscriptions of %q", topic_name_), rc);
  }
  return static_cast<size_t>(st.current_count);
}

Error Publisher::WaitForSubscriptions(const Context& ctx, size_t count) const {
  return internal::PollUntil(ctx, [&]() -> Result<bool> {
    auto n = MatchedSubscriptionCount();
    // An error ends the wait, which is how closing the publisher meanwhile stops it. A count of 0
    // is met at the first successful poll.
    if (!n.ok()) return n.error();
    return *n >= count;
  });
}

// ---- Subscription -----------------------------------------------------------------------

Result<std::unique_ptr<Subscription>> Subscription::Create(std::shared_ptr<Node> node,
                                                           const rosidl_message_type_support_t* ts,
                                                           std::string_view topic, const QoS& qos) {
  if (!node) return Error("create subscription: no node");
  auto members = MessageMembersOf(ts);
  if (!members.ok()) return members.error().Wrap(Sprintf("create subscription on %q", topic));
  auto name = node->ResolveName(topic);
  if (!name.ok()) return name.error().Wrap("create subscription");
  std::unique_ptr<Subscription> sub(new Subscription());
  sub->node_ = std::move(node);
  sub->ts_ = ts;
  sub->members_ = *members;
  sub->topic_name_ = *name;
  const dds_entity_t participant = sub->node_->context()->participant();
  // Not kept in the subscription, because taking never builds a serdata.
  const ddsi_sertype* sertype = nullptr;
  auto t = internal::CreateRawTopic(participant, DdsTopicName(*name), DdsTypeName(*members), &sertype);
  if (!t.ok()) return t.error();
  sub->topic_ = *t;
  dds_qos_t* q = internal::ToDdsQos(qos);
  const dds_entity_t r = dds_create_reader(participant, sub->topic_, q, nullptr);
  dds_delete_qos(q);
  if (r < 0) return internal::DdsError(Sprintf("create reader for %q", *name), r);
  sub->reader_ = r;
  if (Error err = sub->node_->AnnounceEndpoint(r, /*is_reader=*/true); !err.ok()) return err;
  // Matches samples without data too, so a wait set may wake when there is no message; Take then
  // returns false. If this fails, ~Subscription withdraws the reader announced above.
  const dds_entity_t rc = dds_create_readcondition(r, DDS_ANY_STATE);
  if (rc < 0) return internal::DdsError(Sprintf("create read condition for %q", *name), rc);
  sub->read_condition_ = rc;
  return sub;
}

Subscription::~Subscription() { Close(); }

// The read condition belongs to the reader and goes first, then the reader once it is withdrawn,
// then the topic.
void Subscription::Close() {
  dds_entity_t rc = read_condition_.exchange(0);
  internal::DeleteEntity(&rc);
  dds_entity_t r = reader_.exchange(0);
  if (r > 0) node_->WithdrawEndpoint(r);
  internal::DeleteEntity(&r);
  internal::DeleteEntity(&topic_);
}

// Has three outcomes: an error, null when nothing waits, or a serdata whose one reference passes
// to the caller. Samples without data are released and skipped, so they do not end the search.
Result<ddsi_serdata*> Subscription::TakeOne(MessageInfo* info) {
  const dds_entity_t r = reader_.load();
  if (r <= 0) return Errorf("take on %q: subscription closed", topic_name_);
  while (true) {
    ddsi_serdata* d = nullptr;
    dds_sample_info_t si;
    const dds_return_t n = dds_takecdr(r, &d, 1, &si, DDS_ANY_STATE);
    if (n < 0) return internal::DdsError(Sprintf("take on %q", topic_name_), n);
    if (n == 0) return static_cast<ddsi_serdata*>(nullptr);
    TakeOver(d);
    if (!si.valid_data) {  // a lifecycle notice, not a message
      ddsi_serdata_unref(d);
      continue;
    }
    // Filled only for a real message. The received time is read here, so it tells when the message
    // was taken and not when it reached the reader.
    if (info != nullptr) {
      info->source_timestamp_ns = si.source_timestamp;
      info->received_timestamp_ns = internal::WallClockNanos();
      info->publisher_handle = si.publication_handle;
    }
    return d;
  }
}

Result<bool> Subscription::Take(void* ros_message, MessageInfo* info) {
  auto d = TakeOne(info);
  if (!d.ok()) return d.error();
  if (*d == nullptr) return false;
  Error err = DeserializeWithMembers(members_, SerdataPayload(*d), ros_message);
  // Released before the error is looked at, so both paths free it. A message that cannot be read
  // is used up all the same, and the next Take moves on to the one after it.
  ddsi_serdata_unref(*d);
  if (!err.ok()) return err.Wrap(Sprintf("take on %q", topic_name_));
  return true;
}

Result<bool> Subscription::TakeSerialized(std::vector<uint8_t>* cdr, MessageInfo* info) {
  auto d = TakeOne(info);
  if (!d.ok()) return d.error();
  if (*d == nullptr) return false;
  auto bytes = SerdataPayload(*d);
  // Replaces what the vector held. The copy is needed because the payload belongs to the serdata
  // released next. When there is no message or the take fails, cdr is left as it was.
  cdr->assign(bytes.begin(), bytes.end());
  ddsi_serdata_unref(*d);
  return true;
}

// The counterpart of MatchedSubscriptionCount: the current number of publishers, or an error once
// the reader is closed.
Result<size_t> Subscription::MatchedPublicationCount() const {
  dds_subscription_matched_status_t st;
  if (dds_return_t rc = dds_get_subscription_matched_status(reader_.load(), &st); rc < 0) {
    return internal::DdsError(Sprintf("matched publications of %q", topic_name_), rc);
  }
  return static_cast<size_t>(st.current_count);
}

Error Subscription::WaitForPublications(const Context& ctx, size_t count) const {
  return internal::PollUntil(ctx, [&]() -> Result<bool> {
    auto n = MatchedPublicationCount();
    // Closing the subscription makes the count fail, and that ends the wait before ctx does.
    if (!n.ok()) return n.error();
    return *n >= count;
  });
}

}  // namespace tarn::rcl
