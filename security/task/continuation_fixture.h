// Continuation records for the tests: the effect log (device "device-1"
// pinned beside the authors "alpha" and "beta"), a native task of alpha
// admitted in "chat-1", and a builder that signs a whole continuation (the
// writer-lease acquisition and the target's receipt for it, the effect
// request and, for a result, the target's receipt) from parts a test may
// change first.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "security/task/continuations.h"
#include "security/task/effect_fixture.h"
#include "security/task/lease_refusal.h"
#include "security/task/task_text.h"
#include "security/task_fence.h"
#include "security/writer.h"

namespace security::testing {

// Everything a continuation record is signed from.
struct ContinuationParts {
  std::string author = "alpha";
  std::string conversation = "chat-1";
  std::string id = "effect-1";
  TaskFence fence;
  WriterChange change;
  Grant leaseGrant;
  Command lease;
  Writer committed;
  std::optional<TaskFence> committedFence;  // the fence unless set
  std::string leaseCode = "writer_committed";
  const SecretBytes* leaseSigner = nullptr;  // the device unless set
  Grant effectGrant;
  Command effect;
  TaskTextRequest text;
  std::string workspaceInput;  // the envelope's input when not a text generation
  std::string envelopeFence;   // the fence hash the envelope names; the fence's when empty
  bool keepPayloadHash = false;  // leave effect.payloadHash as set
  // The result.
  Outcome outcome;
  bool viaRecovery = false;
};

class ContinuationLog : public EffectLog {
 public:
  std::string input = "plan the release notes";
  std::string task;
  std::string checkpoint;  // the event hash of the admission's commit

  ContinuationLog() {
    task = log.admit("alpha", "chat-1", "request-1", input);
    std::lock_guard<std::mutex> g(store().mutex());
    checkpoint = memoryDigest(*store().eventPacketLocked("alpha", admissionEventID(task, "commit")));
  }

  // The parts of a valid text generation of the admitted task.
  ContinuationParts parts(const std::string& id = "effect-1", const std::string& author = "alpha") const {
    ContinuationParts p;
    p.author = author;
    p.id = id;
    p.fence.version = 1;
    p.fence.task = task;
    p.fence.conversation = "chat-1";
    p.fence.goalHash = Hash(input);
    p.fence.attempt = "attempt-1";
    p.fence.provider = "prov";
    p.fence.runtimeHash = std::string(64, 'a');
    p.fence.checkpointHash = checkpoint;
    p.fence.actions = {"agent.text.generate", "workspace.file.create"};
    p.fence.resources = {"repo"};
    p.change.version = 2;
    p.change.ttl = 60;
    p.leaseGrant = grant(author);
    p.leaseGrant.id = "grant-lease";
    p.leaseGrant.actions = {"agent.text.generate", "security.result.read", "security.writer.acquire",
                            "workspace.file.create"};
    p.leaseGrant.resources = {"docs", "repo"};
    p.lease = command(author, "lease-" + id, "security.writer.acquire");
    p.lease.grantID = "grant-lease";
    p.lease.epoch = 7;
    p.committed = Writer{author, 7, p.lease.issued + 65};
    p.effectGrant = p.leaseGrant;
    p.effectGrant.id = "grant-effect";
    p.effect = command(author, id, "agent.text.generate");
    p.effect.grantID = "grant-effect";
    p.effect.epoch = 7;
    p.effect.issued = p.lease.issued + 1;
    p.effect.expires = p.lease.issued + 40;
    p.text = TaskTextRequest{1, task, "chat-1", checkpoint, Hash(input)};
    p.outcome = makeOutcome("completed", "text_proposed", proposal(p, "Draft the notes."));
    return p;
  }

  // Another native task of alpha, admitted in `conversation`.
  struct Admitted {
    std::string task, conversation, checkpoint, input;
  };
  Admitted admitAnother(const std::string& conversation, const std::string& request, const std::string& text) {
    Admitted a{log.admit("alpha", conversation, request, text), conversation, "", text};
    std::lock_guard<std::mutex> g(store().mutex());
    a.checkpoint = memoryDigest(*store().eventPacketLocked("alpha", admissionEventID(a.task, "commit")));
    return a;
  }

  // The parts of a valid text generation of another admitted task.
  ContinuationParts partsOf(const Admitted& a, const std::string& id) const {
    ContinuationParts p = parts(id);
    p.conversation = a.conversation;
    p.fence.task = a.task;
    p.fence.conversation = a.conversation;
    p.fence.goalHash = Hash(a.input);
    p.fence.checkpointHash = a.checkpoint;
    p.text = TaskTextRequest{1, a.task, a.conversation, a.checkpoint, Hash(a.input)};
    p.outcome = makeOutcome("completed", "text_proposed", proposal(p, "Sorted."));
    return p;
  }

  // A text proposal that answers the parts' request.
  std::string proposal(const ContinuationParts& p, const std::string& text, bool authorized = false) const {
    return Canonical(TaskTextProposal{p.text, taskFenceHash(p.fence), text, authorized, std::string(64, 'c')});
  }

  // The effect payload of the parts.
  static std::string payloadOf(const ContinuationParts& p) {
    TaskEffectEnvelope e;
    e.version = 1;
    e.fenceHash = p.envelopeFence.empty() ? taskFenceHash(p.fence) : p.envelopeFence;
    e.input = Bytes(p.workspaceInput.empty() ? Canonical(p.text) : p.workspaceInput);
    return Canonical(e);
  }

  // The signed intent record of the parts.
  ContinuationRecord intent(ContinuationParts p) const {
    ContinuationRecord r;
    r.version = 1;
    r.task = p.fence.task;
    r.id = p.id;
    r.stage = "intent";
    p.change.task = p.fence;
    r.leasePayload = Bytes(Canonical(p.change));
    p.lease.payloadHash = Hash(r.leasePayload);
    r.leaseRequest = request(p.leaseGrant, p.lease);
    r.leaseReceipt = receipt(r.leaseRequest, p.lease,
                             makeOutcome("completed", p.leaseCode,
                                         Canonical(TaskWriterCommit{p.committed, p.committedFence.value_or(p.fence)})),
                             p.leaseSigner);
    r.payload = Bytes(payloadOf(p));
    if (!p.keepPayloadHash) p.effect.payloadHash = Hash(r.payload);
    r.original = request(p.effectGrant, p.effect);
    return r;
  }

  // The signed result record of the parts: the target's receipt for the
  // effect itself, or for a recovery read of it.
  ContinuationRecord result(const ContinuationParts& p) const {
    ContinuationRecord r = intent(p);
    r.intentHash = continuationHash(r);
    r.stage = "result";
    Command effect = p.effect;
    effect.payloadHash = Hash(r.payload);
    if (p.viaRecovery) {
      Command read = command(p.author, "recover-" + p.id, std::string(kResultRead), queryPayload(r.original));
      read.grantID = "grant-effect";
      read.epoch = 7;
      r.via = request(p.effectGrant, read);
      r.receipt = receipt(*r.via, read, p.outcome);
    } else {
      r.via = r.original;
      r.receipt = receipt(r.original, effect, p.outcome);
    }
    return r;
  }

  // The target's refusal of the parts' writer lease as the task runtime
  // records it: the acquisition and the target's receipt for it with
  // `answer`, signed by `signer` (the device unless given), carrying
  // `targetKey` (the device's pin unless given; "" carries none).
  LeaseRefusal refusal(const ContinuationParts& parts, const Outcome& answer, const SecretBytes* signer = nullptr,
                       std::optional<std::string> targetKey = std::nullopt) const {
    const ContinuationRecord r = intent(parts);
    Command lease = parts.lease;
    lease.payloadHash = Hash(r.leasePayload);
    return LeaseRefusal{1, task, r.leaseRequest, r.leasePayload, std::nullopt,
                        receipt(r.leaseRequest, lease, answer, signer), targetKey.value_or(devicePin), ""};
  }

  bool record(const ContinuationRecord& r, const std::string& author = "alpha",
              const std::string& conversation = "chat-1") {
    return RecordContinuation(store(), log.readers, author, conversation, root, log.signer(author), r);
  }
  std::vector<ContinuationView> views(const std::string& conversation = "chat-1", const MemoryHeads& minimum = {}) {
    return Continuations(store(), log.readers, conversation, task, root, minimum);
  }
  // Writes a record's text as framed evidence the way another installation
  // might, bypassing the writer's checks.
  void publish(const ContinuationRecord& r, const std::string& author = "alpha",
               const std::string& conversation = "chat-1") {
    frame(author, conversation, "task_continuation", "continuation_" + r.stage, r.task, r.id, Canonical(r));
  }
  size_t eventCount() {
    std::lock_guard<std::mutex> g(store().mutex());
    return store().eventsLocked().size();
  }
};

}  // namespace security::testing
