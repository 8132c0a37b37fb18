// The broker request record `Wire` and every record nested in it. A request
// line is decoded strictly into a Wire, so its field list is the whole
// vocabulary of the socket: a key it does not declare is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "security/broker/intent.h"
#include "security/broker/pairing.h"
#include "security/broker/services.h"
#include "security/desktop.h"
#include "security/memory/event.h"
#include "security/memory/recall.h"
#include "security/memory/task_payloads.h"
#include "security/memory/transcript.h"
#include "security/policy.h"
#include "security/protocol.h"
#include "security/record.h"
#include "security/session_proof.h"
#include "security/wake/amt.h"
#include "security/wake/wol.h"

namespace security {

// An optional record held through a pointer, for a record that nests
// itself. Copies are deep; absent until set.
template <class T>
class Box {
 public:
  Box() = default;
  Box(const T& v) : p_(std::make_unique<T>(v)) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  T& emplace() { return *(p_ = std::make_unique<T>()); }
  void reset() { p_.reset(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

namespace json {

// A boxed record is decoded and written like an optional one.
template <class T>
struct Codec<Box<T>> {
  static bool decode(Value& v, Box<T>& out, Failure& f) {
    if (v.isNull()) return f.fail("null for an optional value");
    return decodeValue(v, out.emplace(), f);
  }
  static void encode(Writer& w, const Box<T>& x) {
    if (!x) return w.null();
    encodeValue(w, *x);
  }
  static bool empty(const Box<T>& x) { return !x; }
};

// Any JSON value, kept as read and written back compactly (object members
// in the order they hold).
void writeValue(Writer& w, const Value& v);

template <>
struct Codec<Value> {
  static bool decode(Value& v, Value& out, Failure&) {
    out = std::move(v);
    return true;
  }
  static void encode(Writer& w, const Value& v) { writeValue(w, v); }
  static bool empty(const Value& v) { return v.isNull(); }
};

}  // namespace json

// A conversation of an outside provider: {provider, project, thread}.
struct ConversationSource {
  std::string provider;
  std::string project;
  std::string thread;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("provider", &ConversationSource::provider),
                      field("project", &ConversationSource::project),
                      field("thread", &ConversationSource::thread)};
  }
  bool operator==(const ConversationSource&) const = default;
};

// A request to move a conversation to another thread of its provider.
struct SourceRotation {
  int64_t version = 0;
  std::string requestID;
  std::string conversation;
  uint64_t expectedEpoch = 0;
  ConversationSource previous;
  ConversationSource next;
  std::string checkpoint;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &SourceRotation::version),
                      field("request_id", &SourceRotation::requestID),
                      field("conversation", &SourceRotation::conversation),
                      field("expected_epoch", &SourceRotation::expectedEpoch),
                      field("previous", &SourceRotation::previous),
                      field("next", &SourceRotation::next),
                      field("checkpoint", &SourceRotation::checkpoint)};
  }
};

// A recall request is MemoryRecallQuery of the memory store's recall.

// A chat message submitted for a conversation source.
struct TaskSubmission {
  std::string requestID;
  ConversationSource source;
  std::string input;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("request_id", &TaskSubmission::requestID), field("source", &TaskSubmission::source),
                      field("input", &TaskSubmission::input)};
  }
};

// The task, conversation and effect id of a task runtime request.
struct TaskRuntimeRequest {
  std::string task;
  std::string conversation;
  std::string id;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("task", &TaskRuntimeRequest::task),
                      field("conversation", &TaskRuntimeRequest::conversation),
                      field("id", &TaskRuntimeRequest::id)};
  }
};

// One broker request: the first line of every connection, the owner query
// nested in a dispatch's "dispatch.owner" line and the lines of the durable
// dispatch exchange. Every key is optional; when encoded, "op" is always
// written and every other key only when it is not empty.
struct Wire {
  std::string query;
  std::optional<SourceRotation> rotation;
  Box<Wire> owner;
  std::optional<MemoryRecallQuery> recall;
  std::optional<TaskSubmission> taskSubmission;
  std::optional<TaskRuntimeRequest> taskRuntime;
  List<std::string> messageIDs;
  std::optional<wake::WOLConfig> wol;
  std::optional<Signed> wakeOffer;
  int64_t wakePolicyGeneration = 0;
  int64_t wakePolicyUntil = 0;
  std::string wakeConfiguration;
  List<std::string> wakePeers;
  std::optional<wake::AMTConfig> amt;
  std::optional<TaskRun> taskRun;
  std::optional<ConversationSource> source;
  std::string messageRef;
  List<ArtifactReference> artifacts;
  std::optional<MemoryRuntimeConfig> runtime;
  std::optional<Invitation> invitation;
  std::optional<MemoryPayload> memoryPayload;
  std::string conversation;
  std::string eventID;
  int64_t offset = 0;
  std::optional<Signed> signed_;
  Map<json::Value> resourceResult;
  std::optional<DesktopIntent> desktop;
  std::string key;
  std::string value;
  std::optional<RememberedContext> remembered;
  std::string network;
  std::string peer;
  std::optional<PairPacket> pair;
  std::string op;
  std::optional<Intent> intent;
  std::optional<Envelope> envelope;
  std::string state;
  std::optional<SessionContext> session;

  Wire() = default;
  Wire(const Wire&) = default;
  Wire(Wire&&) = default;
  Wire& operator=(const Wire&) = default;
  Wire& operator=(Wire&&) = default;
  // The value of a vault write is a secret: it is wiped with the request.
  ~Wire() { Wipe(value); }

  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("query", &Wire::query, omitEmpty),
                      field("rotation", &Wire::rotation, omitEmpty),
                      field("owner", &Wire::owner, omitEmpty),
                      field("recall", &Wire::recall, omitEmpty),
                      field("task_submission", &Wire::taskSubmission, omitEmpty),
                      field("task_runtime", &Wire::taskRuntime, omitEmpty),
                      field("message_ids", &Wire::messageIDs, omitEmpty),
                      field("wol", &Wire::wol, omitEmpty),
                      field("wake_offer", &Wire::wakeOffer, omitEmpty),
                      field("wake_policy_generation", &Wire::wakePolicyGeneration, omitEmpty),
                      field("wake_policy_until", &Wire::wakePolicyUntil, omitEmpty),
                      field("wake_configuration", &Wire::wakeConfiguration, omitEmpty),
                      field("wake_peers", &Wire::wakePeers, omitEmpty),
                      field("amt", &Wire::amt, omitEmpty),
                      field("task_run", &Wire::taskRun, omitEmpty),
                      field("source", &Wire::source, omitEmpty),
                      field("message_ref", &Wire::messageRef, omitEmpty),
                      field("artifacts", &Wire::artifacts, omitEmpty),
                      field("runtime", &Wire::runtime, omitEmpty),
                      field("invitation", &Wire::invitation, omitEmpty),
                      field("memory_payload", &Wire::memoryPayload, omitEmpty),
                      field("conversation", &Wire::conversation, omitEmpty),
                      field("event_id", &Wire::eventID, omitEmpty),
                      field("offset", &Wire::offset, omitEmpty),
                      field("signed", &Wire::signed_, omitEmpty),
                      field("resource_result", &Wire::resourceResult, omitEmpty),
                      field("desktop", &Wire::desktop, omitEmpty),
                      field("key", &Wire::key, omitEmpty),
                      field("value", &Wire::value, omitEmpty),
                      field("remembered", &Wire::remembered, omitEmpty),
                      field("network", &Wire::network, omitEmpty),
                      field("peer", &Wire::peer, omitEmpty),
                      field("pair", &Wire::pair, omitEmpty),
                      field("op", &Wire::op),
                      field("intent", &Wire::intent, omitEmpty),
                      field("envelope", &Wire::envelope, omitEmpty),
                      field("state", &Wire::state, omitEmpty),
                      field("session", &Wire::session, omitEmpty)};
  }
};

// Whether every field of w is empty, so that it encodes exactly as an empty
// Wire. Callers clear the fields they accept first and refuse any other.
bool emptyOwnerWire(const Wire& w);

}  // namespace security
