// A memory log for the effect and inspection tests: the task log of the task
// ledger tests, reopened with the receiving device "device-1" pinned beside
// the authors "alpha" and "beta"; an owner key that grants both authors
// "files.write" and the two recovery actions on "repo" at "device-1"; and
// builders that write intents, results and inspections as framed evidence
// the way an outside author must.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "security/ledger_fixture.h"
#include "security/recovery.h"
#include "security/task/effects.h"
#include "security/task/inspections.h"
#include "security/task/task_fixture.h"
#include "security/task/task_runs.h"

namespace security::testing {

inline Outcome makeOutcome(const std::string& state, const std::string& code, const std::string& payload = "") {
  Outcome o;
  o.state = state;
  o.code = code;
  o.payload = Bytes(payload);
  return o;
}

// One effect as its author sent it.
struct SentEffect {
  std::string author;
  std::string conversation;
  std::string task;
  std::string id;
  Request original;
  Command command;
  std::string intentHash;  // the commit hash of its intent record
};

class EffectLog {
 public:
  TaskLog log;
  SecretBytes owner = GenerateEd25519Key();
  SecretBytes device = GenerateEd25519Key();
  std::string root = Keys::publicOf(owner);
  std::string devicePin = Keys::publicOf(device);
  // Fragment size of the framed texts.
  size_t piece = 900;
  int events = 0;

  EffectLog() {
    std::map<std::string, std::string> pins = log.k.pins;
    pins["device-1"] = devicePin;
    log.store->Close();
    log.store = OpenMemoryStore(log.tmp.file("effects"), log.k.binding, pins, log.k.key);
  }

  MemoryStore& store() { return *log.store; }
  const SecretBytes& authorKey(const std::string& author) const {
    return author == "beta" ? log.k.betaKey : log.k.alphaKey;
  }
  std::string pin(const std::string& author) const { return log.k.pins.at(author); }

  // The owner's grant to an author.
  Grant grant(const std::string& subject) const {
    Grant g;
    g.version = 1;
    g.kind = "grant";
    g.network = "net-1";
    g.id = "grant-" + subject;
    g.revision = 1;
    g.subject = subject;
    g.subjectKey = pin(subject);
    g.target = "device-1";
    g.actions = {"files.write", std::string(kResultRead), std::string(kResultInspect)};
    g.resources = {"repo"};
    g.notBefore = kNow - 3600;
    g.expires = kNow + 3600;
    return g;
  }
  Command command(const std::string& subject, const std::string& id, const std::string& action = "files.write",
                  const std::string& payload = "write payload") const {
    Command c;
    c.version = 1;
    c.kind = "command";
    c.network = "net-1";
    c.id = id;
    c.subject = subject;
    c.target = "device-1";
    c.grantID = "grant-" + subject;
    c.grantRevision = 1;
    c.action = action;
    c.resource = "repo";
    c.epoch = 2;
    c.issued = kNow - 10;
    c.expires = kNow + 30;
    c.payloadHash = Hash(payload);
    return c;
  }
  Request request(const Grant& g, const Command& c) const {
    return Request{Sign(g, owner.view()), Sign(c, authorKey(c.subject).view())};
  }
  // A receipt for the request, signed by `signer` (the device unless given).
  Signed receipt(const Request& r, const Command& c, const Outcome& o, const SecretBytes* signer = nullptr) const {
    Receipt rc;
    rc.version = 1;
    rc.kind = "receipt";
    rc.network = c.network;
    rc.device = c.target;
    rc.subject = c.subject;
    rc.id = c.id;
    rc.requestHash = requestHash(r);
    rc.policyRevision = 5;
    rc.outcome = o;
    return Sign(rc, (signer ? *signer : device).view());
  }
  // The payload of a recovery read or inspect query about `original`.
  static std::string queryPayload(const Request& original) {
    RecoveryQuery q;
    q.version = 1;
    q.original = original;
    return Canonical(q);
  }
  // A recovery read of the effect by its author.
  std::pair<Request, Command> recoveryRead(const SentEffect& e, const std::string& id) const {
    Command c = command(e.author, id, std::string(kResultRead), queryPayload(e.original));
    return {request(grant(e.author), c), c};
  }

  // Writes accepted, attempting and bound runs of a task with its goal.
  std::string runDigest;
  void bindTask(const std::string& author, const std::string& task, const std::string& conversation = "chat-1") {
    log.message(author, conversation, task, "goal-" + task, "do " + task);
    runDigest = kZeros;
    const char* phases[] = {"accepted", "attempting", "bound"};
    for (uint64_t i = 0; i < 3; ++i) runStep(author, task, phases[i], i + 1, conversation);
  }
  void runStep(const std::string& author, const std::string& task, const std::string& phase, uint64_t sequence,
               const std::string& conversation = "chat-1") {
    bool final = sequence == 4;
    TaskRun run{1,        task,      "codex", "thread-" + task, "goal-" + task, std::string(64, 'e'),
                sequence, runDigest, phase,   sequence >= 3 ? "turn-" + task : "",
                final ? std::string(64, 'f') : ""};
    runDigest = TaskRunDigest(
        RecordTaskRun(store(), log.readers, author, conversation, "run-" + std::to_string(events++), run,
                      log.signer(author))
            .packet);
  }

  // Frames a text under "<kind>_fragment" events in the given part order
  // (all in order when empty), then a "<kind>_commit" unless told not to.
  // Answers the text's hash.
  std::string frame(const std::string& author, const std::string& conversation, const std::string& kind,
                    const std::string& stage, const std::string& task, const std::string& id,
                    const std::string& text, std::vector<int64_t> order = {}, bool commit = true) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < text.size(); at += piece) pieces.push_back(text.substr(at, piece));
    if (order.empty()) {
      for (size_t i = 0; i < pieces.size(); ++i) order.push_back(int64_t(i));
    }
    std::string hash = Hash(text);
    for (int64_t part : order) {
      MemoryPayload p;
      p.kind = kind + "_fragment";
      p.effectFragment = EffectFragment{1, task, id, stage, hash, part, int64_t(pieces.size()), pieces[size_t(part)]};
      log.append(author, conversation, "ev-" + std::to_string(events++), p);
    }
    if (commit) this->commit(author, conversation, kind, stage, task, id, hash);
    return hash;
  }
  void commit(const std::string& author, const std::string& conversation, const std::string& kind,
              const std::string& stage, const std::string& task, const std::string& id, const std::string& hash) {
    MemoryPayload p;
    p.kind = kind + "_commit";
    p.effectCommit = EffectCommit{1, task, id, stage, hash};
    log.append(author, conversation, "ev-" + std::to_string(events++), p);
  }

  static std::string intentText(const std::string& task, const std::string& id, const Request& original,
                                const std::string& receiverKey) {
    EffectRecord r;
    r.version = 1;
    r.task = task;
    r.id = id;
    r.stage = "intent";
    r.intent = EffectIntent{original, receiverKey};
    return Canonical(r);
  }
  static std::string resultText(const SentEffect& e, const Request& via, const Signed& receipt) {
    EffectRecord r;
    r.version = 1;
    r.task = e.task;
    r.id = e.id;
    r.stage = "result";
    r.result = EffectResult{e.intentHash, via, receipt};
    return Canonical(r);
  }

  // The effect `id` of `author` (not yet written).
  SentEffect effect(const std::string& author, const std::string& task, const std::string& id,
                    const std::string& conversation = "chat-1") const {
    SentEffect e{author, conversation, task, id, {}, command(author, id), ""};
    e.original = request(grant(author), e.command);
    return e;
  }
  // Writes the intent of an effect with the receiver key (the device's pin
  // unless given) and answers the effect.
  SentEffect intent(SentEffect e, std::optional<std::string> receiverKey = std::nullopt) {
    e.intentHash = frame(e.author, e.conversation, "task_effect", "intent", e.task, e.id,
                         intentText(e.task, e.id, e.original, receiverKey.value_or(devicePin)));
    return e;
  }
  SentEffect intent(const std::string& author, const std::string& task, const std::string& id) {
    return intent(effect(author, task, id));
  }
  // Writes a result of the original request with the device's receipt.
  void result(const SentEffect& e, const Outcome& o) {
    frame(e.author, e.conversation, "task_effect", "result", e.task, e.id,
          resultText(e, e.original, receipt(e.original, e.command, o)));
  }
  void result(const SentEffect& e, const Request& via, const Signed& receipt) {
    frame(e.author, e.conversation, "task_effect", "result", e.task, e.id, resultText(e, via, receipt));
  }

  // The inspection record of `inspector` about an effect, with the device's
  // answer to its query.
  TaskInspectionRecord inspection(const std::string& inspector, const SentEffect& e, const std::string& queryID,
                                  const Outcome& o, const SecretBytes* signer = nullptr) const {
    std::string payload = queryPayload(e.original);
    Command c = command(inspector, queryID, std::string(kResultInspect), payload);
    TaskInspectionRecord r;
    r.version = 1;
    r.task = e.task;
    r.id = queryID;
    r.originalAuthor = e.author;
    r.originalAction = e.id;
    r.intentHash = e.intentHash;
    r.query = request(grant(inspector), c);
    r.payload = Bytes(payload);
    r.receipt = receipt(r.query, c, o, signer);
    return r;
  }
  void publish(const std::string& author, const std::string& conversation, const TaskInspectionRecord& r) {
    frame(author, conversation, "task_inspection", "inspection", r.task, r.id, Canonical(r));
  }

  std::vector<TaskEffectView> effects(const std::string& task, const std::string& conversation = "chat-1",
                                      const MemoryHeads& minimum = {}) {
    return TaskEffects(store(), log.readers, conversation, task, root, minimum);
  }
  std::vector<TaskInspectionView> inspections(const std::string& task, const std::string& conversation = "chat-1",
                                              const MemoryHeads& minimum = {}) {
    return TaskInspections(store(), log.readers, conversation, task, root, minimum);
  }
  // The refusal of the effect and of the inspection views of a task ("" for
  // none), which one bad record must make fail alike.
  std::string effectsCode(const std::string& task = "task-1") {
    return CodeOf([&] { effects(task); });
  }
  std::string inspectionsCode(const std::string& task = "task-1") {
    return CodeOf([&] { inspections(task); });
  }
};

}  // namespace security::testing
