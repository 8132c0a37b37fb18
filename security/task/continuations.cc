#include "security/task/continuations.h"

#include <algorithm>
#include <mutex>

#include "security/encoding.h"
#include "security/lease_evidence.h"
#include "security/receipt.h"
#include "security/rejected.h"
#include "security/stored_request.h"
#include "security/task/admission.h"
#include "security/task/effect_records.h"
#include "security/task/held_back.h"
#include "security/task/invocation.h"
#include "security/task/task_runs.h"
#include "security/task/task_text.h"
#include "security/task/workspace.h"
#include "security/task_fence.h"
#include "security/writer.h"

namespace security {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool containsAll(const std::vector<std::string>& list, const std::vector<std::string>& values) {
  return std::all_of(values.begin(), values.end(), [&](const std::string& v) { return contains(list, v); });
}

template <class T>
bool strictAs(std::string_view text, T& out) {
  try {
    Strict(text, out);
    return true;
  } catch (const Rejected&) {
    return false;
  }
}

bool continuationKind(const std::string& kind) {
  return kind == "task_continuation_fragment" || kind == "task_continuation_commit";
}

std::string framingStage(const std::string& stage) { return "continuation_" + stage; }

const std::string& authorPin(const MemoryStore& store, const std::string& author) {
  auto pin = store.pins().find(author);
  require(pin != store.pins().end(), "untrusted_memory_author");
  return pin->second;
}

// The hash of the last complete user message of `task` that the source
// names, or empty when the view holds none.
std::string goalHashOf(const TaskConversation& view, const taskSource& source, const std::string& task) {
  std::string goal;
  for (const TaskMessage& m : view.messages) {
    if (m.complete && m.role == "user" && m.id == source.goalMessage && m.taskID == task &&
        m.author == source.author) {
      goal = m.textHash;
    }
  }
  return goal;
}

// The text of a completed "text_proposed" receipt, checked against the
// request the effect carried.
std::string proposedText(const ContinuationRecord& record, const TaskFence& fence, const Outcome& o) {
  TaskEffectEnvelope envelope = Strict<TaskEffectEnvelope>(record.payload);
  TaskTextRequest request = Strict<TaskTextRequest>(envelope.input);
  TaskTextProposal proposal;
  require(strictAs(o.payload, proposal) && proposal.reference == request && !proposal.executionAuthorized &&
              proposal.fenceHash == taskFenceHash(fence) && isHashID(proposal.contextHash) &&
              !proposal.text.empty() && proposal.text.size() <= 4096 &&
              proposal.text.find('\0') == std::string::npos,
          "continuation_proposal_mismatch");
  return proposal.text;
}

// A fresh state for a verified intent committed by the event `h` under
// `hash`.
ContinuationState openState(const MemoryHeader& h, const ContinuationRecord& record, const std::string& hash,
                            const Command& effect) {
  ContinuationState s;
  s.record = record;
  ContinuationView& v = s.view;
  v.task = record.task;
  v.conversation = h.conversation;
  v.author = h.author;
  v.target = effect.target;
  v.id = record.id;
  v.action = effect.action;
  v.intentHash = hash;
  v.requestHash = requestHash(record.original);
  v.payloadHash = effect.payloadHash;
  v.state = "unknown";
  v.needsReceiverCheck = true;
  return s;
}

// The verified outcome a result adds to a state: "continuation_result_conflict"
// when the state already holds another one.
void settleContinuation(ContinuationState& s, const ContinuationResult& result) {
  const Outcome& o = result.receipt.outcome;
  std::string payloadHash = Hash(o.payload);
  if (s.view.receiptVerified) {
    require(s.view.state == o.state && s.view.code == o.code && s.outcomeHash == payloadHash,
            "continuation_result_conflict");
  }
  s.view.receiptVerified = true;
  s.view.state = o.state;
  s.view.code = o.code;
  s.view.resultHash = payloadHash;
  s.view.needsReceiverCheck = o.state == "unknown";
  s.view.text = result.text;
  s.outcomeHash = payloadHash;
}

// Whether a result record, whose intent form hashes to `intentHash`, repeats
// the intent of `state` exactly.
bool resultOfState(const ContinuationRecord& record, const std::string& intentHash, const ContinuationState* state) {
  return state != nullptr && record.via && record.receipt && record.intentHash == state->view.intentHash &&
         intentHash == state->view.intentHash;
}

// The key of a record's proofs: Hash of [root, author, conversation,
// record hash].
std::string proofKey(std::string_view root, const std::string& author, const std::string& conversation,
                     const std::string& recordHash) {
  return Hash(Canonical(
      List<std::string>(std::vector<std::string>{std::string(root), author, conversation, recordHash})));
}

// The record that the commit `c` of the event `h` closes, joined and decoded
// at most once per fragment group: the parts must be held and earlier than
// the commit on every replay, while a group whose parts come from the same
// events as before is known to join to the commit's hash and decode to the
// remembered record. Throws the framing codes as decodeFramed does.
const ContinuationProofs::Decoded& decodedRecord(ContinuationReplay& out, const MemoryHeader& h,
                                                 const EffectCommit& c) {
  std::string key = effectBlobKey(h.author, h.conversation, c.task, c.id, c.stage, c.hash);
  std::vector<uint64_t> sequences;
  auto blob = out.blobs.find(key);
  if (blob != out.blobs.end() && int64_t(blob->second.pieces.size()) >= blob->second.parts) {
    for (int64_t part = 0; part < blob->second.parts; ++part) {
      auto piece = blob->second.pieces.find(part);
      if (piece == blob->second.pieces.end() || piece->second.seq >= h.sequence) {
        sequences.clear();
        break;
      }
      sequences.push_back(piece->second.seq);
    }
  }
  if (sequences.empty()) {
    // Parts missing, late or none at all: the join refuses the group.
    (void)decodeFramed<ContinuationRecord>(out.blobs, h, c, kContinuationFraming);
    throw Rejected(kContinuationFraming.context);
  }
  auto known = out.proofs->decoded.find(key);
  if (known != out.proofs->decoded.end() && known->second.sequences == sequences) return known->second;
  ContinuationProofs::Decoded d;
  d.record = decodeFramed<ContinuationRecord>(out.blobs, h, c, kContinuationFraming);
  d.hash = continuationHash(d.record);
  d.intentHash = continuationHash(asContinuationIntent(d.record));
  d.sequences = std::move(sequences);
  return out.proofs->decoded.insert_or_assign(key, std::move(d)).first->second;
}

}  // namespace

// The task runs (kept and left out), the admission set, the conversation
// views and the input hashes of invocation snapshots, each read at most
// once per replay.
struct ContinuationReads {
  ContinuationReads(MemoryStore& s, const TaskReaders& r) : store(s), readers(r), conversations(s, r) {}
  MemoryStore& store;
  const TaskReaders& readers;
  ConversationViews conversations;
  std::optional<std::map<std::string, TaskRunView>> runs;
  std::optional<std::map<std::string, LeftOutTaskRun>> leftOutRuns;
  std::shared_ptr<const NativeAdmissions> admissions;
  std::map<std::string, std::string> inputHashes;

  void readTasks() {
    if (!runs) runs = taskRunsLocked(store, readers);
    if (!leftOutRuns) leftOutRuns = taskRunsLeftOutLocked(store, readers);
    if (!admissions) admissions = keptNativeAdmissionsLocked(store, readers);
  }
  taskSource source(const std::string& conversation, const std::string& task, const std::string& anchor) {
    readTasks();
    return textTaskSourceIn(store, *runs, *leftOutRuns, *admissions, conversation, task, anchor);
  }
  // The task's own author (taskOwnerIn).
  std::string owner(const std::string& task) {
    readTasks();
    return taskOwnerIn(*admissions, *runs, *leftOutRuns, task);
  }
  const std::string& inputHash(const taskSource& s, const std::string& task) {
    std::string key = Canonical(List<std::string>(std::vector<std::string>{s.author, s.conversation, task, s.requestHash}));
    auto it = inputHashes.find(key);
    if (it == inputHashes.end()) {
      invocationSnapshot snapshot = invocationLocked(store, s.author, s.conversation, task, s.requestHash, 0);
      it = inputHashes.emplace(key, Hash(invocationInputText(snapshot))).first;
    }
    return it->second;
  }
};

namespace {

// The task's text source, and its goal in the conversation as the log holds
// it now, which must be the fence's.
taskSource goalSource(ContinuationReads& r, const std::string& conversation, const ContinuationRecord& record,
                      const TaskFence& fence) {
  taskSource source = r.source(conversation, record.task, fence.checkpointHash);
  std::string goal = goalHashOf(r.conversations.get(conversation, source.author, record.task), source, record.task);
  require(!goal.empty() && goal == fence.goalHash, "continuation_goal_changed");
  return source;
}

// A text generation must name this task, conversation, checkpoint and the
// input of the task's invocation.
void textReference(ContinuationReads& r, const taskSource& source, const std::string& conversation,
                   const ContinuationRecord& record, const ContinuationBasis& basis) {
  if (basis.effect.action != "agent.text.generate") return;
  const std::string& inputHash = r.inputHash(source, record.task);
  TaskTextRequest text;
  require(strictAs(basis.input, text) && text.version == 1 && text.task == record.task &&
              text.conversation == conversation && text.sourceEventHash == basis.fence.checkpointHash &&
              text.inputHash == inputHash,
          "continuation_text_reference_mismatch");
}

ContinuationBasis verifyProven(MemoryStore& store, const TaskReaders& readers, const std::string& author,
                               const std::string& conversation, std::string_view root,
                               const ContinuationRecord& record, ContinuationReads& r, ContinuationProofs* proofs,
                               const std::string& key, const std::string& intentKey,
                               const LeaseEvidenceProof* proven);

void replayCommit(MemoryStore& store, const TaskReaders& readers, std::string_view root, ContinuationReplay* out,
                  ContinuationReads& reads, const MemoryHeader& h, const EffectCommit& c, const std::string& key);

// Whether every event the store took after those a replay covers is a
// continuation event. The log's reads that a replay takes for each record
// (task runs, admissions, conversations, invocations) never look at
// continuation events, so the records the replay covers read as they did.
bool onlyContinuationsSince(const MemoryStore& store, const ContinuationReplay& replay) {
  const size_t now = store.eventsLocked().size();
  if (now < replay.events) return false;
  size_t added = 0;
  const auto& tasks = store.taskEventsLocked();
  for (auto it = tasks.lower_bound(replay.events); it != tasks.end(); ++it, ++added) {
    if (!continuationKind(it->second->opened.payload.kind)) return false;
  }
  return added == now - replay.events;
}

// The replay of every continuation event, or, from `from` (a replay under
// the same root after which only continuation events were added), the
// replay of the events after it on top of its states. With `take`, nobody
// else holds `from` any more: its states, fragment groups and owners are
// moved into the new replay instead of copied.
std::shared_ptr<ContinuationReplay> replayLocked(MemoryStore& store, const TaskReaders& readers,
                                                 std::string_view root, std::shared_ptr<ContinuationProofs> proofs,
                                                 const ContinuationReplay* from, bool take) {
  auto out = std::make_shared<ContinuationReplay>();
  out->root = std::string(root);
  out->proofs = proofs ? std::move(proofs) : std::make_shared<ContinuationProofs>();
  if (from && take) {
    // Every replay is made here, never const, and only shared as const.
    auto& old = const_cast<ContinuationReplay&>(*from);
    out->states = std::move(old.states);
    out->leftOut = std::move(old.leftOut);
    out->blobs = std::move(old.blobs);
    out->owners = std::move(old.owners);
  } else if (from) {
    out->states = from->states;
    out->leftOut = from->leftOut;
    out->blobs = from->blobs;
    out->owners = from->owners;
  }
  out->events = store.eventsLocked().size();
  ContinuationReads reads(store, readers);
  // The store keeps every continuation event, opened, among its task events.
  const auto& tasks = store.taskEventsLocked();
  for (auto it = from ? tasks.lower_bound(from->events) : tasks.begin(); it != tasks.end(); ++it) {
    const auto& stored = it->second;
    const MemoryHeader& h = stored->opened.header;
    const MemoryPayload& p = stored->opened.payload;
    if (!continuationKind(p.kind)) continue;
    // The records a check reads may come from any peer, and the log never
    // drops one: a continuation with a part or commit that fails a check is
    // left out, the others stay. Left out, it stays out: nothing later of
    // it can verify against the state it never reached.
    // A continuation whose intent verified is left out where it lives.
    // Either way it holds back that task and conversation only when its
    // author is the task's own (heldBack); otherwise it keeps only its own
    // key, so that its author's later records of it are refused.
    auto leaveOut = [&](const std::string& key, const std::string& task, const Rejected& e) {
      std::string named = task;
      std::string conversation = h.conversation;
      if (auto state = out->states.find(key); state != out->states.end()) {
        named = state->second.view.task;
        conversation = state->second.view.conversation;
        out->states.erase(state);
      }
      HeldBack held = heldBack(h.author, named, conversation, reads.owner(named));
      out->leftOut.emplace(key, LeftOutContinuation{std::move(held.task), std::move(held.conversation), e.code()});
    };
    if (p.effectFragment) {
      try {
        collectFragment(out->blobs, h, *p.effectFragment, kContinuationFraming);
      } catch (const Rejected& e) {
        leaveOut(h.author + ":" + p.effectFragment->id, p.effectFragment->task, e);
      }
      continue;
    }
    if (!p.effectCommit) continue;
    const EffectCommit& c = *p.effectCommit;
    const std::string key = h.author + ":" + c.id;
    if (out->leftOut.count(key)) continue;
    try {
      replayCommit(store, readers, root, out.get(), reads, h, c, key);
    } catch (const Rejected& e) {
      leaveOut(key, c.task, e);
    }
  }
  return out;
}

// One commit of a replay, on top of its states: throws the code of the
// first check it fails, before changing any state.
void replayCommit(MemoryStore& store, const TaskReaders& readers, std::string_view root, ContinuationReplay* out,
                  ContinuationReads& reads, const MemoryHeader& h, const EffectCommit& c, const std::string& key) {
  std::map<std::string, std::string>& owners = out->owners;
  const ContinuationProofs::Decoded& decoded = decodedRecord(*out, h, c);
  const ContinuationRecord& record = decoded.record;
  require(record.task == c.task && record.id == c.id && c.stage == framingStage(record.stage),
          kContinuationFraming.context);
  std::string proof = proofKey(root, h.author, h.conversation, decoded.hash);
  const std::string intentProof =
      record.stage == "result" ? proofKey(root, h.author, h.conversation, decoded.intentHash) : std::string();
  ContinuationBasis basis = verifyProven(store, readers, h.author, h.conversation, root, record, reads,
                                         out->proofs.get(), proof, intentProof, nullptr);
  auto state = out->states.find(key);
  if (record.stage == "intent") {
    require(record.intentHash.empty() && !record.via && !record.receipt && state == out->states.end(),
            "continuation_intent_conflict");
    auto owner = owners.find(record.task + ":" + record.id);
    require(owner == owners.end() || owner->second == key, "continuation_logical_effect_conflict");
    owners.emplace(record.task + ":" + record.id, key);
    out->states.emplace(key, openState(h, record, c.hash, basis.effect));
    return;
  }
  ContinuationState* s = state == out->states.end() ? nullptr : &state->second;
  require(resultOfState(record, decoded.intentHash, s) && s->view.conversation == h.conversation,
          "continuation_result_without_intent");
  // A verified result depends only on the record's bytes and the pins.
  auto known = out->proofs->results.find(proof);
  if (known == out->proofs->results.end()) {
    known = out->proofs->results.emplace(proof, continuationResult(store, h.author, root, record, basis)).first;
  }
  ContinuationState settled = *s;
  settleContinuation(settled, known->second);
  *s = std::move(settled);
}

}  // namespace

std::string continuationHash(const ContinuationRecord& record) { return Hash(Canonical(record)); }

ContinuationRecord asContinuationIntent(ContinuationRecord record) {
  record.stage = "intent";
  record.intentHash.clear();
  record.via.reset();
  record.receipt.reset();
  return record;
}

std::string continuationEventID(const std::string& author, const std::string& conversation,
                                const std::string& task, const std::string& id, const std::string& stage,
                                const std::string& hash, const std::string& part) {
  return "continue-" + Hash(Canonical(List<std::string>(
                           std::vector<std::string>{author, conversation, task, id, stage, hash, part})));
}

namespace {

// verifyContinuation with the replay's reads, and with its memo under the
// record's proof key when `proofs` is given. For a result, `intentKey` is
// the proof key of its intent form (continuationHash(asContinuationIntent)),
// else empty.
ContinuationBasis verifyProven(MemoryStore& store, const TaskReaders&, const std::string& author,
                               const std::string& conversation, std::string_view root,
                               const ContinuationRecord& record, ContinuationReads& r, ContinuationProofs* proofs,
                               const std::string& key, const std::string& intentKey,
                               const LeaseEvidenceProof* proven) {
  if (proofs) {
    auto known = proofs->bases.find(key);
    // The steps below read of a record only what a result repeats of its
    // intent (everything but the stage, the intent hash, the via and the
    // receipt; a result's stage passes the stage check as the intent's
    // does), so a result whose intent form is a record that passed them
    // passes them with the same basis.
    const bool fromIntent = known == proofs->bases.end() && !intentKey.empty() && record.stage == "result";
    if (fromIntent) known = proofs->bases.find(intentKey);
    if (known != proofs->bases.end()) {
      // Every step of the record's own bytes passed before; only the reads
      // of the log are taken again, in their order.
      taskSource source = goalSource(r, conversation, record, known->second.fence);
      textReference(r, source, conversation, record, known->second);
      if (fromIntent) return proofs->bases.emplace(key, known->second).first->second;
      return known->second;
    }
  }
  require(record.version == 1 && isID(record.task) && isID(record.id) &&
              (record.stage == "intent" || record.stage == "result"),
          "continuation_record_invalid");
  const std::string& network = store.binding().network;
  const std::string& authorKey = authorPin(store, author);

  // The lease: the author's acquisition of the target's writer for the task.
  // A proof of the same evidence under the same keys answers for it.
  if (proven && !(proven->root == root && proven->network == network && proven->author == author &&
                  proven->authorKey == authorKey && proven->request == record.leaseRequest &&
                  proven->payload == std::string_view(record.leasePayload) && proven->via == record.leaseVia &&
                  proven->receipt == record.leaseReceipt)) {
    proven = nullptr;
  }
  Command lease =
      proven ? proven->acquisition : historicalEffectCommand(record.leaseRequest, root, network, author, authorKey);
  auto targetPin = store.pins().find(lease.target);
  std::string ignored;
  require(targetPin != store.pins().end() && decodeCanonical(targetPin->second, 32, ignored),
          "continuation_receiver_not_pinned");
  const std::string& pin = targetPin->second;
  WriterChange change;
  require(lease.action == "security.writer.acquire" && Hash(record.leasePayload) == lease.payloadHash &&
              strictAs(record.leasePayload, change) && change.version == 2 && change.task &&
              taskFenceOK(*change.task) && change.ttl >= 5 && change.ttl <= 60 && writerOK(change.expected),
          "continuation_lease_invalid");
  const TaskFence& fence = *change.task;
  require(fence.task == record.task && fence.conversation == conversation && contains(fence.resources, lease.resource),
          "continuation_scope_mismatch");

  Receipt leaseReceipt = proven && proven->pin == pin
                             ? proven->answer
                             : verifyLeaseEvidence(record.leaseRequest, record.leasePayload, record.leaseVia,
                                                   record.leaseReceipt, pin, root, network, author, authorKey);
  const Outcome& committed = leaseReceipt.outcome;
  TaskWriterCommit commit;
  require(leaseReceipt.policyRevision <= uint64_t(kMaxSafeInteger) && committed.state == "completed" &&
              committed.code == "writer_committed" && strictAs(committed.payload, commit) &&
              writerOK(commit.writer) && commit.writer.subject == author && commit.writer.epoch == lease.epoch &&
              taskFenceHash(commit.task) == taskFenceHash(fence) &&
              commit.writer.expires >= lease.issued + change.ttl && commit.writer.expires < lease.expires + change.ttl,
          "continuation_lease_receipt_invalid");
  const Writer& writer = commit.writer;
  Grant leaseGrant;
  openSigned(record.leaseRequest.grant, root, leaseGrant);
  require(containsAll(leaseGrant.actions, fence.actions) && containsAll(leaseGrant.resources, fence.resources),
          "continuation_scope_not_granted");

  taskSource source = goalSource(r, conversation, record, fence);

  // The effect: the author's command within the lease and the fence.
  Command effect = historicalEffectCommand(record.original, root, network, author, authorKey);
  TaskEffectEnvelope envelope;
  require(record.payload.size() <= kMaxPayload && effect.id == record.id && effect.target == lease.target &&
              effect.epoch == writer.epoch && effect.issued >= lease.issued && effect.expires <= writer.expires &&
              contains(fence.actions, effect.action) && contains(fence.resources, effect.resource) &&
              Hash(record.payload) == effect.payloadHash && strictAs(record.payload, envelope) &&
              envelope.version == 1 && !envelope.input.empty() && envelope.input.size() <= kMaxTaskEffectInput &&
              envelope.fenceHash == taskFenceHash(fence),
          "continuation_effect_mismatch");
  Grant effectGrant;
  openSigned(record.original.grant, root, effectGrant);
  require(containsAll(effectGrant.actions, fence.actions) && containsAll(effectGrant.resources, fence.resources),
          "continuation_effect_scope_not_granted");

  ContinuationBasis basis{std::move(effect), fence, envelope.input};
  textReference(r, source, conversation, record, basis);
  if (proofs) proofs->bases.emplace(key, basis);
  return basis;
}

// verifyContinuation for a record whose continuationHash the caller holds
// already (needed only with `proofs`, which are keyed by it).
// With `intentHash` (a result's continuationHash(asContinuationIntent)) the
// proof of its intent serves for it.
ContinuationBasis verifyHashed(MemoryStore& store, const TaskReaders& readers, const std::string& author,
                               const std::string& conversation, std::string_view root, const ContinuationRecord& record,
                               const std::string& recordHash, ContinuationReads* reads, ContinuationProofs* proofs,
                               const std::string& intentHash = std::string(),
                               const LeaseEvidenceProof* lease = nullptr) {
  ContinuationReads own(store, readers);
  std::string key = proofs ? proofKey(root, author, conversation, recordHash) : std::string();
  std::string intentKey =
      proofs && !intentHash.empty() ? proofKey(root, author, conversation, intentHash) : std::string();
  return verifyProven(store, readers, author, conversation, root, record, reads ? *reads : own, proofs, key,
                      intentKey, lease);
}

}  // namespace

ContinuationBasis verifyContinuation(MemoryStore& store, const TaskReaders& readers, const std::string& author,
                                     const std::string& conversation, std::string_view root,
                                     const ContinuationRecord& record, ContinuationReads* reads,
                                     ContinuationProofs* proofs) {
  return verifyHashed(store, readers, author, conversation, root, record,
                      proofs ? continuationHash(record) : std::string(), reads, proofs);
}

ContinuationResult continuationResult(const MemoryStore& store, const std::string& author, std::string_view root,
                                      const ContinuationRecord& record, const ContinuationBasis& basis) {
  require(record.via && record.receipt, "continuation_result_without_receipt");
  auto receiver = store.pins().find(basis.effect.target);
  require(receiver != store.pins().end(), "continuation_receiver_not_pinned");

  // The effect seen as effect evidence: an intent of the original request
  // to the target's pinned key, and this result of it.
  EffectState prior;
  prior.author = author;
  prior.intent.version = 1;
  prior.intent.task = record.task;
  prior.intent.id = record.id;
  prior.intent.stage = "intent";
  prior.intent.intent = EffectIntent{record.original, receiver->second};
  prior.hash = effectRecordHash(prior.intent);
  prior.command = basis.effect;
  EffectRecord result;
  result.version = 1;
  result.task = record.task;
  result.id = record.id;
  result.stage = "result";
  result.result = EffectResult{prior.hash, *record.via, *record.receipt};

  ContinuationResult out;
  out.receipt = verifyEffectResult(result, prior, root, store.binding().network, authorPin(store, author));
  const Outcome& o = out.receipt.outcome;
  if (basis.effect.action == "workspace.file.create") {
    out.text = workspaceResultText(o.state, o.code, o.payload);
  } else if (basis.effect.action == "agent.text.generate" && o.state == "completed" && o.code == "text_proposed") {
    out.text = proposedText(record, basis.fence, o);
  }
  return out;
}

std::shared_ptr<const ContinuationReplay> continuationStatesLocked(MemoryStore& store, const TaskReaders& readers,
                                                                   std::string_view root) {
  require(store.availableLocked(), "memory_unavailable");
  (void)Decode(root, 32);
  bool current = false;
  std::shared_ptr<const ContinuationReplay> cached = store.continuationCacheLocked(current);
  bool sameRoot = cached && cached->root == root;
  if (current && sameRoot) return cached;
  const ContinuationReplay* from = sameRoot && onlyContinuationsSince(store, *cached) ? cached.get() : nullptr;
  std::shared_ptr<ContinuationProofs> proofs = sameRoot ? cached->proofs : nullptr;
  // The replay before is copied only while someone else holds it: a reader
  // of the store keeps a replay only under the store's lock, which is held
  // here, so with the store's cache and `cached` its only holders, the
  // cache is dropped and its states move on into the new replay. A replay
  // that fails then leaves no cache, and the next read replays the whole
  // log, which gives what the replay from `from` gives.
  const bool take = from != nullptr && cached.use_count() == 2;
  if (take) store.setContinuationCacheLocked(nullptr);
  std::shared_ptr<const ContinuationReplay> replay = replayLocked(store, readers, root, std::move(proofs), from, take);
  store.setContinuationCacheLocked(replay);
  return replay;
}

std::vector<ContinuationView> Continuations(MemoryStore& store, const TaskReaders& readers,
                                            const std::string& conversation, const std::string& task,
                                            std::string_view root, const MemoryHeads& minimum) {
  std::lock_guard<std::mutex> g(store.mutex());
  require(isID(conversation) && isID(task), "continuation_query_invalid");
  store.checkTaskAnchorsLocked(minimum);
  std::shared_ptr<const ContinuationReplay> replay = continuationStatesLocked(store, readers, root);
  for (const auto& [key, out] : replay->leftOut) {
    if (out.task == task && out.conversation == conversation) throw Rejected(out.code);
  }
  std::vector<ContinuationView> views;
  for (const auto& [key, state] : replay->states) {
    if (state.view.task == task && state.view.conversation == conversation) views.push_back(state.view);
  }
  std::stable_sort(views.begin(), views.end(),
                   [](const ContinuationView& a, const ContinuationView& b) { return a.id < b.id; });
  return views;
}

bool RecordContinuation(MemoryStore& store, const TaskReaders& readers, const std::string& author,
                        const std::string& conversation, std::string_view root, const Signer* signer,
                        const ContinuationRecord& given, const LeaseEvidenceProof* lease) {
  std::lock_guard<std::mutex> g(store.mutex());
  std::string encoding;
  try {
    encoding = Canonical(given);
  } catch (const Rejected&) {
    throw Rejected("continuation_evidence_oversize");
  }
  require(encoding.size() <= kMaxFramedRecord, "continuation_evidence_oversize");
  // Where the record layer proves that the strict read of the encoding
  // gives the record back, the record is that reading, and its own hash
  // is the encoding's; otherwise the encoding is read back and the reading
  // hashed as it is.
  ContinuationRecord record;
  const bool proven = json::ProvenRoundTrip(given, encoding);
  if (proven) {
    record = given;
  } else {
    require(strictAs(encoding, record), "continuation_record_invalid");
  }
  const std::string hash = Hash(encoding);
  const std::string recordHash = proven ? hash : continuationHash(record);
  const std::string stage = framingStage(record.stage);

  // The record's own checks go into the proofs of the states last read
  // under this owner key, which the next replay shares: the record written
  // here is not verified again when the log is read back.
  bool current = false;
  std::shared_ptr<const ContinuationReplay> cached = store.continuationCacheLocked(current);
  const std::shared_ptr<ContinuationProofs> shared = cached && cached->root == root ? cached->proofs : nullptr;
  // The replay below need not copy the one read here.
  cached.reset();
  ContinuationProofs* proofs = shared.get();
  const std::string intentHash =
      record.stage == "result" ? continuationHash(asContinuationIntent(record)) : std::string();
  ContinuationBasis basis =
      verifyHashed(store, readers, author, conversation, root, record, recordHash, nullptr, proofs, intentHash, lease);
  std::shared_ptr<const ContinuationReplay> replay = continuationStatesLocked(store, readers, root);
  // A continuation the replay left out takes nothing more.
  if (auto out = replay->leftOut.find(author + ":" + record.id); out != replay->leftOut.end()) {
    throw Rejected(out->second.code);
  }

  // Fragments of this author, id and stage, committed or not, must belong to
  // this record's conversation and task, and an intent's to this intent.
  for (const auto& [key, blob] : replay->blobs) {
    if (blob.author != author || blob.pieces.empty()) continue;
    const EffectFragment& f = blob.pieces.begin()->second.fragment;
    if (f.id != record.id || f.stage != stage) continue;
    require(blob.conversation == conversation && f.task == record.task &&
                (record.stage != "intent" || f.hash == hash),
            "continuation_identity_conflict");
  }
  auto state = replay->states.find(author + ":" + record.id);
  if (record.stage == "intent") {
    require(record.intentHash.empty() && !record.via && !record.receipt, "continuation_intent_conflict");
    for (const auto& [key, s] : replay->states) {
      require(s.record.task != record.task || s.record.id != record.id ||
                  (s.view.author == author && s.view.intentHash == hash),
              "continuation_logical_effect_conflict");
    }
  } else {
    require(resultOfState(record, intentHash, state == replay->states.end() ? nullptr : &state->second),
            "continuation_result_without_intent");
    ContinuationState settled = state->second;
    ContinuationResult result = continuationResult(store, author, root, record, basis);
    settleContinuation(settled, result);
    if (proofs) proofs->results.emplace(proofKey(root, author, conversation, recordHash), result);
  }

  MemoryPayload commit;
  commit.kind = "task_continuation_commit";
  commit.effectCommit = EffectCommit{1, record.task, record.id, stage, hash};
  std::string commitID = continuationEventID(author, conversation, record.task, record.id, stage, hash, "commit");
  if (store.eventPacketLocked(author, commitID)) {
    store.appendLocked(author, conversation, commitID, commit, signer);
    return false;
  }
  // The pieces and the commit go to the log in one write and one flush. A
  // piece stored by an interrupted call is returned, not written again; a
  // refused piece leaves the pieces before it in the log and no commit.
  std::vector<std::string> pieces = chunkText(encoding, kAdmissionChunkBytes);
  std::vector<MemoryStore::BatchedEvent> batch;
  batch.reserve(pieces.size() + 1);
  for (size_t i = 0; i < pieces.size(); ++i) {
    MemoryPayload fragment;
    fragment.kind = "task_continuation_fragment";
    fragment.effectFragment =
        EffectFragment{1, record.task, record.id, stage, hash, int64_t(i), int64_t(pieces.size()), pieces[i]};
    batch.push_back({continuationEventID(author, conversation, record.task, record.id, stage, hash, std::to_string(i)),
                     std::move(fragment)});
  }
  batch.push_back({commitID, std::move(commit)});
  store.appendBatchLocked(author, conversation, batch, signer);
  return true;
}

}  // namespace security
