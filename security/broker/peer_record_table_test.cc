// One record a peer writes holds at most the task and conversation it can
// rightly speak for. Every row applies one record (of every kind of memory
// payload the log can carry, in each of its shapes, under every shape of
// task id) to a node holding a log of two other authors, and checks on that
// node: client task runs and native admissions go on, maintenance indexes
// every conversation the record does not hold and names only what it holds,
// the account notes are indexed, the tasks it does not own keep their text
// sources, and a restart changes none of it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "security/broker/maintenance_fixture.h"
#include "security/broker/memory_fixture.h"
#include "security/broker/share_acceptance.h"
#include "security/memory/account_notes.h"
#include "security/memory/sharing.h"
#include "security/memory/working_memory.h"
#include "security/task/admission.h"
#include "security/task/continuations.h"
#include "security/task/invocation.h"
#include "security/task/lease_refusal.h"
#include "security/task/lease_refusal_fixture.h"
#include "security/task/native_admission.h"
#include "security/task/store_readers.h"
#include "security/task/task_fixture.h"
#include "security/task/task_runs.h"

namespace security::testing {
namespace {

// The authors of the log besides the node ("dev-1"): alpha writes the notes
// and the native tasks, beta the client task.
const std::string kAlpha = "dev-2";
const std::string kBeta = "dev-3";
const std::string kGoal = "write the release notes";

// The task a row's record names, the conversation it is written in and the
// author who signs it.
struct Target {
  std::string task;
  std::string conversation;
  std::string signer;
};

// The keys a record may be signed from.
struct Parties {
  const SecretBytes* owner = nullptr;
  const SecretBytes* device = nullptr;
  std::map<std::string, const SecretBytes*> authors;
};

// One event of a record.
struct Piece {
  std::string conversation;
  std::string eventID;
  MemoryPayload payload;
};

using Build = std::function<std::vector<Piece>(const Target&, const Parties&)>;

// A shape of a record of one kind. A shape that names no task is applied
// once per log, by alpha.
struct Shape {
  std::string name;
  bool namesTask = true;
  Build build;
  bool removesNote = false;  // alpha's removal of its note "n1"
  // A record under a task id without the native prefix that is no record
  // of that task at all: even the task's own author leaves its text source.
  bool keepsSource = false;
};

MemoryPayload scalar(const std::string& kind, const std::function<void(MemoryPayload&)>& fill) {
  MemoryPayload p;
  p.kind = kind;
  fill(p);
  return p;
}

std::vector<Piece> one(const std::string& conversation, const std::string& id, const MemoryPayload& p) {
  return {Piece{conversation, id, p}};
}

// A framed record of `kind` ("task_effect", ...): its fragment, its commit,
// or both, of a text that is no valid record of that kind.
std::vector<Shape> framed(const std::string& kind, const std::string& stage, bool fragment, bool commit) {
  auto build = [kind, stage, fragment, commit](const Target& t, const Parties&) {
    ContinuationRecord r;
    r.version = 1;
    r.task = t.task;
    r.id = "effect-p";
    r.stage = "intent";
    const std::string text = Canonical(r);
    std::vector<Piece> out;
    if (fragment) {
      MemoryPayload p;
      p.kind = kind + "_fragment";
      p.effectFragment = EffectFragment{1, t.task, "effect-p", stage, Hash(text), 0, 1, text};
      out.push_back(Piece{t.conversation, "p-fragment", p});
    }
    if (commit) {
      MemoryPayload p;
      p.kind = kind + "_commit";
      p.effectCommit = EffectCommit{1, t.task, "effect-p", stage, Hash(text)};
      out.push_back(Piece{t.conversation, "p-commit", p});
    }
    return out;
  };
  const std::string what = fragment && commit ? "a framed record of no valid " : fragment ? "a lone fragment of "
                                                                                          : "a commit without fragments of ";
  return {Shape{what + kind + " " + stage, true, build}};
}

TaskWorkingMemory taskMemory(const Target& t) {
  TaskWorkingMemory m;
  m.version = 1;
  m.conversation = t.conversation;
  m.task = t.task;
  m.inputHash = Hash(kGoal);
  m.headsHash = Hash("{}");
  return m;
}

NativeTaskAdmission admissionCommit(const std::string& task, int64_t version) {
  return NativeTaskAdmission{version == 2 ? std::string(64, 'd') : "", version, task, "req-p", "prov", "thread-1",
                             goalMessageID(task), std::string(64, 'a'), Hash(kGoal)};
}

LeaseRefusal refusalOf(const Target& t, const Parties& k, bool carriesKey) {
  LeaseRefusalParties w{"net-1", k.owner, t.signer, k.authors.at(t.signer), "dev-1", k.device, 1'700'000'000};
  LeaseRefusal r = signedLeaseRefusal(w, t.task, t.conversation);
  if (!carriesKey) r.targetKey.clear();
  return r;
}

MemoryPayload refusalPayload(const LeaseRefusal& r) {
  return scalar("task_checkpoint", [&](MemoryPayload& p) {
    p.taskID = r.task;
    p.status = "failed";
    p.text = Canonical(r);
  });
}

// The shapes of every kind. A kind of the payload table with no entry here
// fails the table.
const std::map<std::string, std::vector<Shape>>& shapesByKind() {
  static const std::map<std::string, std::vector<Shape>> table = [] {
    std::map<std::string, std::vector<Shape>> s;
    s["memory_embedding"] = {
        {"an embedding of no document", false,
         [](const Target& t, const Parties&) { return one(t.conversation, "p-embedding", embeddingPayload()); }}};
    s["native_task_admission"] = {
        {"an admission commit", true,
         [](const Target& t, const Parties&) {
           return one(t.conversation, admissionEventID(t.task, "commit"),
                      scalar("native_task_admission",
                             [&](MemoryPayload& p) { p.nativeAdmission = admissionCommit(t.task, 1); }));
         },
         false, true},
        {"an admission commit of version 2 under a plain id", true,
         [](const Target& t, const Parties&) {
           return one(t.conversation, "p-commit",
                      scalar("native_task_admission",
                             [&](MemoryPayload& p) { p.nativeAdmission = admissionCommit(t.task, 2); }));
         },
         false, true}};
    s["task_effect_fragment"] = framed("task_effect", "intent", true, false);
    s["task_effect_commit"] = framed("task_effect", "intent", false, true);
    s["task_effect_commit"].push_back(framed("task_effect", "result", true, true)[0]);
    s["task_continuation_fragment"] = framed("task_continuation", "continuation_intent", true, false);
    s["task_continuation_commit"] = framed("task_continuation", "continuation_intent", false, true);
    s["task_continuation_commit"].push_back(framed("task_continuation", "continuation_intent", true, true)[0]);
    s["task_continuation_commit"].push_back(framed("task_continuation", "continuation_result", true, true)[0]);
    s["task_inspection_fragment"] = framed("task_inspection", "inspection", true, false);
    s["task_inspection_commit"] = framed("task_inspection", "inspection", false, true);
    s["task_inspection_commit"].push_back(framed("task_inspection", "inspection", true, true)[0]);
    s["task_invocation"] = {{"an invocation snapshot", true, [](const Target& t, const Parties&) {
                               const std::string raw = providerSnapshot("thread-1", kGoal);
                               return one(t.conversation, "p-invocation",
                                          TaskLog::fragment(t.task, Hash(raw), 0, 1, raw));
                             }}};
    s["task_run"] = {
        {"an accepted task run", true,
         [](const Target& t, const Parties&) {
           TaskRun run{1, t.task, "codex", "thread-p", "goal-" + t.task, std::string(64, 'e'), 1, kZeros, "accepted",
                       "", ""};
           return one(t.conversation, "p-run", TaskLog::runPayload(run));
         }},
        {"a completed task run after no earlier record", true, [](const Target& t, const Parties&) {
           TaskRun run{1,        t.task,       "codex",  "thread-p", "goal-" + t.task, std::string(64, 'e'),
                       4,        std::string(64, '9'), "completed", "turn-p", std::string(64, 'f')};
           return one(t.conversation, "p-run", TaskLog::runPayload(run));
         }}};
    s["conversation_event"] = {
        {"a task.created of version 1", true,
         [](const Target& t, const Parties&) {
           return one(t.conversation, "p-created", transcriptPayload(created(t.task, "another goal")));
         }},
        {"a task.created naming a goal message", true,
         [](const Target& t, const Parties&) {
           return one(t.conversation, "p-created", transcriptPayload(created(t.task, "", goalMessageID(t.task))));
         }},
        {"a message.chunk of the task", true,
         [](const Target& t, const Parties&) {
           return one(t.conversation, "p-chunk", transcriptPayload(message(t.task, "m-p", "user", "a peer's words")));
         }},
        {"a message.chunk rewriting the task's goal message", true,
         [](const Target& t, const Parties&) {
           return one(t.conversation, "p-chunk",
                      transcriptPayload(message(t.task, goalMessageID(t.task), "user", "another goal")));
         }},
        {"the first of two message parts", true,
         [](const Target& t, const Parties&) { return one(t.conversation, "p-chunk", halfMessagePayload(t.task)); }},
        {"a task.decision", true,
         [](const Target& t, const Parties&) {
           return one(t.conversation, "p-decision", transcriptPayload(decision(t.task, "decided")));
         }},
        {"an action.observed", true,
         [](const Target& t, const Parties&) {
           return one(t.conversation, "p-observed",
                      transcriptPayload(observed(t.task, "act-p", "dev-1", std::string(64, 'c'), "running")));
         }},
        {"a context.checkpoint", true, [](const Target& t, const Parties&) {
           return one(t.conversation, "p-checkpoint", transcriptPayload(checkpoint(t.task, {}, "so far")));
         }}};
    s["message"] = {{"a message", false, [](const Target& t, const Parties&) {
                       return one(t.conversation, "p-message", messagePayload("a peer's message"));
                     }}};
    s["action_receipt"] = {{"an action receipt", true, [](const Target& t, const Parties&) {
                              return one(t.conversation, "p-receipt", scalar("action_receipt", [&](MemoryPayload& p) {
                                           p.taskID = t.task;
                                           p.actionID = "act-p";
                                           p.status = "completed";
                                           p.receiptHash = std::string(64, 'c');
                                         }));
                            }}};
    s["task_checkpoint"] = {
        {"a task checkpoint", true,
         [](const Target& t, const Parties&) {
           return one(t.conversation, "p-checkpoint", scalar("task_checkpoint", [&](MemoryPayload& p) {
                        p.taskID = t.task;
                        p.status = "running";
                        p.text = "half way";
                      }));
         }},
        {"a lease refusal carrying the target's key", true,
         [](const Target& t, const Parties& k) {
           LeaseRefusal r = refusalOf(t, k, true);
           return one(t.conversation, leaseRefusalEventID(r), refusalPayload(r));
         }},
        {"a lease refusal without the target's key", true,
         [](const Target& t, const Parties& k) {
           LeaseRefusal r = refusalOf(t, k, false);
           return one(t.conversation, leaseRefusalEventID(r), refusalPayload(r));
         }},
        {"an unrun- checkpoint that is no refusal", true, [](const Target& t, const Parties&) {
           return one(t.conversation, "unrun-" + std::string(64, '7'), scalar("task_checkpoint", [&](MemoryPayload& p) {
                        p.taskID = t.task;
                        p.status = "failed";
                        p.text = "{}";
                      }));
         }}};
    s["conversation_title"] = {{"a title", false, [](const Target& t, const Parties&) {
                                  return one(t.conversation, "p-title",
                                             scalar("conversation_title", [](MemoryPayload& p) { p.text = "A title"; }));
                                }}};
    s["working_memory"] = {
        {"a task working memory", true,
         [](const Target& t, const Parties&) {
           return one(t.conversation, "p-memory", workingMemory(Canonical(taskMemory(t))));
         }},
        {"an admission's memory piece", true,
         [](const Target& t, const Parties&) {
           return one(t.conversation, admissionEventID(t.task, "memory"), workingMemory(Canonical(taskMemory(t))));
         }},
        {"a working memory that is no context", false,
         [](const Target& t, const Parties&) { return one(t.conversation, "p-memory", workingMemory("free text")); }},
        {"an account note", false,
         [](const Target&, const Parties&) {
           return one(std::string(kNotesConversation), "n3", workingMemory("the account note n3"));
         }},
        {"a removal of an account note", false,
         [](const Target&, const Parties&) {
           return one(std::string(kNoteDeletionsConversation), "p-removal",
                      workingMemory(removalText(kAlpha, "n1", "the account note n1")));
         },
         true},
        {"a sharing record that is no rule", false, [](const Target&, const Parties&) {
           return one(std::string(kSharingConversation), "p-rule", workingMemory("no rule"));
         }}};
    // The pieces only an admission writes, beside its memory piece and its
    // commit above.
    s["conversation_event"].push_back({"an admission's opening", true, [](const Target& t, const Parties&) {
                                         return one(t.conversation, admissionEventID(t.task, "create"),
                                                    openingPayload(t.task));
                                       }});
    s["conversation_event"].push_back(
        {"an admission's goal chunk", true, [](const Target& t, const Parties&) {
           return one(t.conversation, admissionEventID(t.task, "goal-0"),
                      chunkPayload(t.task, ConversationChunk{goalMessageID(t.task), "user", 0, 1, kGoal, Hash(kGoal), ""}));
         }});
    return s;
  }();
  return table;
}

// The two logs a row is applied to. "client": alpha's account notes and
// beta's client task "task-1" with a bound run. "mixed": the same, and
// alpha's native tasks, one finished (its writer lease refused) and one
// unfinished.
struct Base {
  std::string name;
  bool native;
};
const Base kBases[] = {{"client", false}, {"mixed", true}};

std::string finishedTask() { return nativeTaskID("net-1", kAlpha, "chat-f", "prov", "req-f"); }
std::string unfinishedTask() { return nativeTaskID("net-1", kAlpha, "chat-u", "prov", "req-u"); }

// An id shape of a row: the task the record names, where, and who signs.
struct Column {
  std::string name;
  Target target;
};

std::vector<Column> columnsOf(const Base& b) {
  std::vector<Column> c = {
      {"client_task", {"task-1", "chat-c", kBeta}},
      {"unused_id", {"task-9", "chat-9", kAlpha}},
      {"admission_event_id", {admissionEventID(unfinishedTask(), "commit"), "chat-9", kAlpha}},
      {"other_author_on_client_task", {"task-1", "chat-c", kAlpha}},
  };
  if (b.native) {
    c.push_back({"unfinished_native_task", {unfinishedTask(), "chat-u", kAlpha}});
    c.push_back({"finished_native_task", {finishedTask(), "chat-f", kAlpha}});
    c.push_back({"other_author_on_native_task", {unfinishedTask(), "chat-u", kBeta}});
  }
  return c;
}

struct Row {
  Base base;
  std::string kind;  // empty: the log alone
  const Shape* shape = nullptr;
  Column column;
  std::string label;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.label; }

// Whether the row's record may rightly hold task `task` of `author`.
bool speaksFor(const Row& row, const std::string& task, const std::string& author) {
  if (!row.shape || row.column.target.task != task || row.column.target.signer != author) return false;
  return !(row.shape->keepsSource && task.rfind(kNativeTaskPrefix, 0) != 0);
}

std::string identifier(const std::string& text) {
  std::string out;
  for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// Every row: the log alone, then each shape of each kind under each id
// shape (once, by alpha, for a shape that names no task).
std::vector<Row> rows() {
  std::vector<Row> out;
  const auto& table = shapesByKind();
  for (const Base& b : kBases) {
    out.push_back(Row{b, "", nullptr, {"none", {"", "chat-9", kAlpha}}, b.name + "_log_alone"});
    for (std::string_view kind : memoryPayloadKinds()) {
      auto found = table.find(std::string(kind));
      if (found == table.end()) {
        out.push_back(Row{b, std::string(kind), nullptr, {}, b.name + "_" + identifier(std::string(kind))});
        continue;
      }
      for (const Shape& s : found->second) {
        std::vector<Column> columns = columnsOf(b);
        if (!s.namesTask) columns = {{"no_task", {"", "chat-9", kAlpha}}};
        for (const Column& c : columns) {
          out.push_back(Row{b, std::string(kind), &s, c, b.name + "_" + identifier(s.name) + "_" + c.name});
        }
      }
    }
  }
  return out;
}

// The base log's tasks: their conversations and authors.
struct BaseTask {
  std::string task, conversation, author;
};

class PeerRecord : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    node.reset();
    expectNoChildren();
  }

  void add(MemoryStore& store, const std::string& author, const std::string& conversation, const std::string& id,
           const MemoryPayload& p) {
    std::lock_guard lock(store.mutex());
    store.appendLocked(author, conversation, id, p, signers.at(author));
  }

  // Makes the node, pins alpha and beta on it, and opens the peer's log
  // under the same network configuration.
  void makeNode() {
    node = std::make_unique<MaintainedNode>();
    replica = std::make_unique<ReplicaLog>(*node, std::vector<const OtherAuthor*>{&alpha, &beta});
    config = replica->config;
    peer = replica->store.get();
    owner = std::make_unique<SecretBytes>(node->node.credentials().ownerKey());
    device = std::make_unique<SecretBytes>(node->node.credentials().deviceKey());
    parties = Parties{owner.get(), device.get(), {{kAlpha, &alpha.key}, {kBeta, &beta.key}}};
  }

  // Writes the base log into the peer's store.
  void writeBase(const Base& b) {
    for (const char* note : {"n1", "n2"}) {
      add(*peer, kAlpha, std::string(kNotesConversation), note,
          workingMemory(std::string("the account note ") + note));
    }
    // Beta's client task "task-1", its invocation stored and its run bound.
    add(*peer, kBeta, "chat-c", "c-created", transcriptPayload(created("task-1", "", "goal-task-1")));
    add(*peer, kBeta, "chat-c", "c-goal", transcriptPayload(message("task-1", "goal-task-1", "user", kGoal)));
    const std::string snapshot = providerSnapshot("thread-1", kGoal);
    add(*peer, kBeta, "chat-c", "c-invocation", TaskLog::fragment("task-1", Hash(snapshot), 0, 1, snapshot));
    const char* phases[] = {"accepted", "attempting", "bound"};
    std::string previous = kZeros;
    for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
      TaskRun run{2,        "task-1", "codex", "thread-1", "goal-task-1", Hash(snapshot),
                  sequence, previous, phases[sequence - 1], sequence == 3 ? "turn-1" : "", ""};
      previous = TaskRunDigest(RecordTaskRun(*peer, storeTaskReaders(), kBeta, "chat-c",
                                             "c-run-" + std::to_string(sequence), run, &beta.signer)
                                   .packet);
    }
    tasks = {{"task-1", "chat-c", kBeta}};
    if (!b.native) return;
    // Alpha's native tasks: the first ended unrun by the target's refusal of
    // its writer lease, the second still waiting for its generation.
    auto admit = [&](const std::string& conversation, const std::string& request) {
      NativeAdmissionRequest q;
      q.author = kAlpha;
      q.conversation = conversation;
      q.requestID = request;
      q.provider = "prov";
      q.thread = "thread-1";
      q.input = kGoal;
      return AdmitNativeTask(*peer, storeTaskReaders(), {}, q, config.ownerKey, &alpha.signer).source.task;
    };
    ASSERT_EQ(admit("chat-f", "req-f"), finishedTask());
    RecordLeaseRefusal(*peer, kAlpha, "chat-f", &alpha.signer,
                       refusalOf(Target{finishedTask(), "chat-f", kAlpha}, parties, true));
    ASSERT_EQ(admit("chat-u", "req-u"), unfinishedTask());
    tasks.push_back({finishedTask(), "chat-f", kAlpha});
    tasks.push_back({unfinishedTask(), "chat-u", kAlpha});
  }

  std::shared_ptr<MemoryStore> live() {
    std::lock_guard lock(node->server->mu);
    return node->server->openMemory("net-1").store;
  }

  // Runs maintenance until it is ready and checks what it indexed: every
  // conversation outside `mayHold` fully, the account notes among them, no
  // document twice, and a status that names only what may hold.
  void checkMaintenance(const std::string& when, const std::set<std::string>& mayHold, size_t notes) {
    SCOPED_TRACE(when);
    node->quiet();
    const std::vector<std::string> seen = stepUntil(*node, "never", 60);
    Wire w = node->request("memory.index.status");
    ReplyView r = parseReply(node->ask(w));
    ASSERT_TRUE(r.allowed()) << r.line;
    const MemoryIndexStatus status = r.record<MemoryIndexStatus>("index");
    EXPECT_EQ(status.phase, "ready") << "maintenance ends " << status.phase << "/" << status.code << " "
                                     << status.conversation;
    if (status.code != "embedding_conversation_current") {
      EXPECT_TRUE(mayHold.count(status.conversation))
          << "maintenance holds " << status.conversation << " (" << status.code << ")";
    }
    std::shared_ptr<MemoryStore> store = live();
    const std::vector<ConversationListing> catalog = store->ConversationCatalog({});
    std::lock_guard lock(store->mutex());
    std::set<std::string> indexed;
    std::shared_ptr<const OpenedMemory> kept;
    for (size_t position : store->embeddingPositionsLocked()) {
      const OpenedMemory& e = store->openedRefLocked(position, kept);
      if (e.header.author != "dev-1") continue;
      EXPECT_TRUE(indexed.insert(e.header.conversation + "|" + e.payload.embedding->documentHash).second)
          << "a document indexed twice in " << e.header.conversation;
    }
    size_t walkedNotes = 0;
    for (const ConversationListing& listing : catalog) {
      if (mayHold.count(listing.id)) continue;
      size_t missing = 0;
      const std::string code = CodeOf([&] {
        store->visitRecallSourcesLocked({listing.id}, [&](MemoryRecallHit&& hit) {
          if (hit.note.kind == "account_note") ++walkedNotes;
          if (!indexed.count(hit.conversation + "|" + memoryDocumentHash(hit))) ++missing;
        });
      });
      EXPECT_EQ(code, "") << "conversation " << listing.id << " cannot be read";
      EXPECT_EQ(missing, 0u) << "conversation " << listing.id << " is not indexed";
    }
    EXPECT_EQ(walkedNotes, notes) << "account notes indexed";
  }

  // The base tasks the row's record may not touch keep their text source,
  // and a native one its continuations.
  void checkSources(const std::string& when, const Row& row) {
    SCOPED_TRACE(when);
    std::shared_ptr<MemoryStore> store = live();
    for (const BaseTask& t : tasks) {
      if (speaksFor(row, t.task, t.author)) continue;
      std::lock_guard lock(store->mutex());
      EXPECT_EQ(CodeOf([&] { textTaskSourceLocked(*store, storeTaskReaders(), t.conversation, t.task, ""); }), "")
          << "text source of " << t.task;
    }
    for (const BaseTask& t : tasks) {
      if (t.task.rfind(kNativeTaskPrefix, 0) != 0) continue;
      if (speaksFor(row, t.task, t.author)) continue;
      EXPECT_EQ(CodeOf([&] {
                  Continuations(*store, storeTaskReaders(), t.conversation, t.task, config.ownerKey, {});
                }),
                "")
          << "continuations of " << t.task;
    }
  }

  // A new client task of this node runs to its end; the first refusal, ""
  // when every step was recorded.
  std::string clientRun(const std::string& conversation) {
    const std::string task = "task-" + conversation;
    const std::string goal = "goal-" + task;
    std::string code = parseReply(node->append(conversation, conversation + "-created", created(task, "", goal))).code();
    if (code.empty()) {
      code = parseReply(node->append(conversation, conversation + "-goal", message(task, goal, "user", "sort it")))
                 .code();
    }
    const char* phases[] = {"accepted", "attempting", "bound", "completed"};
    std::string previous = kZeros;
    for (uint64_t sequence = 1; sequence <= 4 && code.empty(); ++sequence) {
      Wire w = node->request("memory.task.record");
      w.conversation = conversation;
      w.eventID = conversation + "-run-" + std::to_string(sequence);
      w.taskRun = TaskRun{1,        task,     "codex", "thread-" + conversation, goal, std::string(64, 'e'),
                          sequence, previous, phases[sequence - 1], sequence >= 3 ? "turn-1" : "",
                          sequence == 4 ? std::string(64, 'f') : ""};
      ReplyView r = parseReply(node->ask(w));
      code = r.code();
      if (code.empty()) previous = r.text("event_hash");
    }
    return code;
  }

  // A new native admission of this node; its refusal, "" when recorded.
  std::string nativeAdmission(const std::string& conversation) {
    std::shared_ptr<MemoryStore> store = live();
    const Ed25519Signer signer(device->view());
    NativeAdmissionRequest q;
    q.author = "dev-1";
    q.conversation = conversation;
    q.requestID = "req-" + conversation;
    q.provider = "prov";
    q.thread = "thread-1";
    q.input = "plan the release";
    std::string code = CodeOf([&] {
      if (!AdmitNativeTask(*store, storeTaskReaders(), {}, q, config.ownerKey, &signer).recorded) {
        throw Rejected("admission_not_recorded");
      }
    });
    return code;
  }

  OtherAuthor alpha{kAlpha};
  OtherAuthor beta{kBeta};
  std::map<std::string, const Signer*> signers{{kAlpha, &alpha.signer}, {kBeta, &beta.signer}};
  std::unique_ptr<MaintainedNode> node;
  memoryConfig config;
  std::unique_ptr<SecretBytes> owner, device;
  Parties parties;
  std::unique_ptr<ReplicaLog> replica;
  MemoryStore* peer = nullptr;
  std::vector<BaseTask> tasks;
};

TEST_P(PeerRecord, HoldsAtMostWhatItCanSpeakFor) {
  const Row& row = GetParam();
  ASSERT_FALSE(!row.kind.empty() && row.shape == nullptr) << "no record builder for payload kind " << row.kind;
  ASSERT_NO_FATAL_FAILURE(makeNode());
  ASSERT_NO_FATAL_FAILURE(writeBase(row.base));
  // The base log reaches the node as event sync would bring it.
  ASSERT_NO_FATAL_FAILURE(replica->sync());
  std::set<std::string> mayHold = {"chat-c"};  // beta's bound run
  if (row.base.native) mayHold.insert("chat-u");  // alpha's unfinished task
  size_t notes = 2;
  if (row.shape) {
    const std::vector<Piece> pieces = row.shape->build(row.column.target, parties);
    for (const Piece& p : pieces) {
      const size_t before = replica->eventsFrom(0).size();
      const std::string code =
          CodeOf([&] { add(*peer, row.column.target.signer, p.conversation, p.eventID, p.payload); });
      if (code == "memory_event_conflict") {
        // An admission of the log already wrote an event under that id: no
        // log holds two events of one id, so the record never reaches the
        // node, and the node must hold what the base log alone holds.
        EXPECT_EQ(replica->eventsFrom(0).size(), before) << "a refused record was written";
        break;
      }
      ASSERT_EQ(code, "") << "the peer cannot write " << p.eventID;
      if (p.conversation != kNotesConversation) mayHold.insert(p.conversation);
    }
    if (row.shape->removesNote) notes = 1;
    if (row.shape->name == "an account note") notes = 3;
  }
  // The record itself may be refused by the node; what it takes must hold.
  for (const Signed& e : replica->unsent()) {
    Wire w = node->request("memory.apply");
    w.signed_ = e;
    parseReply(node->ask(w));
  }

  const bool native = row.base.native;
  checkMaintenance("before a restart", mayHold, notes);
  EXPECT_EQ(RequiresNativeTaskPath(*live(), storeTaskReaders(), "dev-1"), native) << "native path before a restart";
  checkSources("before a restart", row);

  node->restart();
  checkMaintenance("after a restart", mayHold, notes);
  EXPECT_EQ(RequiresNativeTaskPath(*live(), storeTaskReaders(), "dev-1"), native) << "native path after a restart";
  checkSources("after a restart", row);

  // A new client task run of this node: recorded to its end on a log of
  // client tasks; on a log with native tasks the native path answers.
  EXPECT_EQ(clientRun("chat-p1"), native ? "native_task_requires_native_path" : "") << "a new client task run";
  EXPECT_EQ(nativeAdmission("chat-p2"), "") << "a new native admission";
}

INSTANTIATE_TEST_SUITE_P(Rows, PeerRecord, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.label; });

}  // namespace
}  // namespace security::testing
