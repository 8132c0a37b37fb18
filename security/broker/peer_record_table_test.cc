// One record a peer writes holds at most its own author's tasks and the
// documents it leaves incomplete. Every row applies one record (of every
// kind of memory payload the log can carry and every kind of transcript
// record, in each of their shapes, under every shape of task id) to a node
// holding a log of two other authors, checks the node's reply, and checks on
// that node: every task the record's author does not own reads as it did
// before the record (status, text source, text context, turns,
// continuations), the owner of the client task records its next step,
// maintenance indexes every document the record does not leave incomplete
// and names only what it holds, the account notes are indexed, and client
// task runs and native admissions go on in the record's conversation. A
// restart changes none of it, and a second record of the same author after
// the restart (a task it opens with its goal) holds no more.
//
// The victims' rows write each kind of transcript record, complete and torn,
// under a victim task's ids (its task id, its goal message's id, its
// admission's piece ids and its lease refusal's id), by an author with no
// task there and by the victim's own author for its other task. The victim
// reads whole as on the base log (status, text, turn, continuations, every
// document, the node's chat thread); a torn record of the owner's other task
// leaves that task incomplete.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "security/broker/chat_submission.h"
#include "security/broker/connection.h"
#include "security/broker/conversation_source.h"
#include "security/broker/maintenance_fixture.h"
#include "security/broker/memory_fixture.h"
#include "security/broker/share_acceptance.h"
#include "security/memory/account_notes.h"
#include "security/memory/transcript.h"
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
#include "security/task/task_text.h"
#include "security/task/task_turns.h"

namespace security::testing {
namespace {

// The authors of the log besides the node ("dev-1"): alpha writes the notes,
// the native tasks and a task in beta's conversation, beta the client tasks.
const std::string kAlpha = "dev-2";
const std::string kBeta = "dev-3";
const std::string kGoal = "write the release notes";
// The action beta's bound client task observed.
const std::string kAction = "act-1";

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
  // A run of its author's that has not finished: maintenance holds the
  // conversation it is written in until it does.
  bool unfinishedRun = false;
  // A record of its task cut between the two parts of a message: when its
  // author owns the victim beside it, its own task reads incomplete.
  bool torn = false;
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
    // The earlier steps of a run may still be on their way: a run that
    // has not finished, as its author's records show it, holds its
    // conversation's maintenance.
    s["task_run"] = {
        {"an accepted task run", true,
         [](const Target& t, const Parties&) {
           TaskRun run{1, t.task, "codex", "thread-p", "goal-" + t.task, std::string(64, 'e'), 1, kZeros, "accepted",
                       "", ""};
           return one(t.conversation, "p-run", TaskLog::runPayload(run));
         },
         false, false, true},
        {"a completed task run after no earlier record", true,
         [](const Target& t, const Parties&) {
           TaskRun run{1,        t.task,       "codex",  "thread-p", "goal-" + t.task, std::string(64, 'e'),
                       4,        std::string(64, '9'), "completed", "turn-p", std::string(64, 'f')};
           return one(t.conversation, "p-run", TaskLog::runPayload(run));
         },
         false, false, true}};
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
        // Written where each column's task is, the victim's conversation
        // among them: it names no task, and holds none of them.
        {"a working memory that is no context", true,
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
    return s;
  }();
  return table;
}

// The shapes of every kind of transcript record (the payloads of kind
// "conversation_event"). A kind of the transcript's own table with no entry
// here fails the table.
const std::map<std::string, std::vector<Shape>>& shapesByTranscriptKind() {
  static const std::map<std::string, std::vector<Shape>> table = [] {
    auto record = [](const std::string& id, const std::function<ConversationEvent(const Target&)>& make) {
      return [id, make](const Target& t, const Parties&) { return one(t.conversation, id, transcriptPayload(make(t))); };
    };
    std::map<std::string, std::vector<Shape>> s;
    s["task.created"] = {
        {"a task.created of version 1", true, record("p-created", [](const Target& t) {
           return created(t.task, "another goal");
         })},
        {"a task.created naming a goal message", true, record("p-created", [](const Target& t) {
           return created(t.task, "", goalMessageID(t.task));
         })},
        // The opening only an admission writes.
        {"an admission's opening", true, [](const Target& t, const Parties&) {
           return one(t.conversation, admissionEventID(t.task, "create"), openingPayload(t.task));
         }}};
    s["message.chunk"] = {
        {"a message.chunk of the task", true, record("p-chunk", [](const Target& t) {
           return message(t.task, "m-p", "user", "a peer's words");
         })},
        {"a message.chunk rewriting the task's goal message", true, record("p-chunk", [](const Target& t) {
           return message(t.task, goalMessageID(t.task), "user", "another goal");
         })},
        {"the first of two message parts", true,
         [](const Target& t, const Parties&) { return one(t.conversation, "p-chunk", halfMessagePayload(t.task)); }},
        {"the second of two message parts alone", true, record("p-chunk", [](const Target& t) {
           return chunk(t.task, "m-p", "user", 1, 2, "two", "onetwo");
         })},
        {"a message after one never written", true, record("p-chunk", [](const Target& t) {
           return message(t.task, "m-p", "assistant", "an answer", "m-never");
         })},
        {"a message whose text does not match its hash", true, record("p-chunk", [](const Target& t) {
           return chunk(t.task, "m-p", "user", 0, 1, "these words", "other words");
         })},
        // The goal chunk only an admission writes.
        {"an admission's goal chunk", true, [](const Target& t, const Parties&) {
           return one(t.conversation, admissionEventID(t.task, "goal-0"),
                      chunkPayload(t.task, ConversationChunk{goalMessageID(t.task), "user", 0, 1, kGoal, Hash(kGoal), ""}));
         }}};
    s["task.decision"] = {{"a task.decision", true, record("p-decision", [](const Target& t) {
                             return decision(t.task, "decided");
                           })}};
    s["action.observed"] = {
        {"an action.observed", true, record("p-observed", [](const Target& t) {
           return observed(t.task, "act-p", "dev-1", std::string(64, 'c'), "running");
         })},
        {"an action.observed under the client task's action id", true, record("p-observed", [](const Target& t) {
           return observed(t.task, kAction, "dev-9", std::string(64, 'd'), "completed", std::string(64, 'e'));
         })}};
    s["context.checkpoint"] = {
        {"a context.checkpoint", true, record("p-checkpoint", [](const Target& t) {
           return checkpoint(t.task, {}, "so far");
         })},
        {"a checkpoint summarised by a message never written", true, record("p-checkpoint", [](const Target& t) {
           return checkpoint(t.task, {}, "", "m-never");
         })},
        {"a checkpoint with an artifact", true, record("p-checkpoint", [](const Target& t) {
           ConversationEvent e = checkpoint(t.task, {}, "built");
           e.checkpoint->artifacts = List<ArtifactReference>{
               ArtifactReference{"dev-1", "release-notes", "v1", std::string(64, 'a')}};
           return e;
         })},
        {"a checkpoint whose cut never holds", true, [](const Target& t, const Parties&) {
           MemoryHeads cut{{t.signer, MemoryHead{999, std::string(64, 'b')}}};
           return one(t.conversation, "p-checkpoint", transcriptPayload(checkpoint(t.task, cut, "far ahead")));
         }}};
    return s;
  }();
  return table;
}

// The two logs a row is applied to. "client": alpha's account notes, beta's
// finished client task "task-2" and its client task "task-1" with a bound
// run, the actions, checkpoint and decision that task wrote, and alpha's
// task "task-a" in the same conversation. "mixed": the same, and alpha's
// native tasks, one finished (its writer lease refused) and one unfinished.
struct Base {
  std::string name;
  bool native;
  // The victims' log (victimRows): "mixed", the node's own chat task and an
  // other task beside it, and an other task of alpha's beside its finished
  // native task.
  bool victims = false;
};
const Base kBases[] = {{"client", false}, {"mixed", true}};
const Base kVictimBase{"victims", true, true};

std::string finishedTask() { return nativeTaskID("net-1", kAlpha, "chat-f", "prov", "req-f"); }
std::string unfinishedTask() { return nativeTaskID("net-1", kAlpha, "chat-u", "prov", "req-u"); }

// An id shape of a row: the task the record names, where, and who signs.
struct Column {
  std::string name;
  Target target;
  // The record may hold only its own task, not the other tasks of its
  // author (the victim's columns).
  bool onlyItsTask = false;
  // The record's author owns the victim: a refusal of its own log leaves
  // the record unwritten.
  bool victimsOwner = false;
};

std::vector<Column> columnsOf(const Base& b) {
  std::vector<Column> c = {
      {"client_task", {"task-1", "chat-c", kBeta}},
      {"unused_id", {"task-9", "chat-9", kAlpha}},
      {"admission_event_id", {admissionEventID(unfinishedTask(), "commit"), "chat-9", kAlpha}},
      {"other_author_on_client_task", {"task-1", "chat-c", kAlpha}},
      {"own_task_in_the_client_conversation", {"task-a", "chat-c", kAlpha}},
  };
  if (b.native) {
    c.push_back({"unfinished_native_task", {unfinishedTask(), "chat-u", kAlpha}});
    c.push_back({"finished_native_task", {finishedTask(), "chat-f", kAlpha}});
    c.push_back({"other_author_on_native_task", {unfinishedTask(), "chat-u", kBeta}});
  } else {
    c.push_back({"native_id_in_the_client_conversation",
                 {nativeTaskID("net-1", kAlpha, "chat-c", "prov", "req-n"), "chat-c", kAlpha}});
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

// Whether the row's record may rightly hold task `task` of `author`: a
// record may hold its own author's tasks.
bool speaksFor(const Row& row, const std::string& task, const std::string& author) {
  if (!row.shape || row.column.target.signer != author) return false;
  if (row.column.onlyItsTask) return task == row.column.target.task;
  return !(row.shape->keepsSource && task.rfind(kNativeTaskPrefix, 0) != 0);
}

std::string identifier(const std::string& text) {
  std::string out;
  for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// The node's own chat task: admitted in "chat-v" for the chat submission
// of request "req-v" from source kChatSource.
std::string nodeChatTask() { return nativeTaskID("net-1", "dev-1", "chat-v", "prov", "req-v"); }
const ConversationSource kChatSource{"codex", "proj-1", "thread-1"};

// A task that reads as the base log has it whatever another author, or
// another task of its owner, writes under its ids: its task id, its goal
// message's id and the ids derived from them. Each is a native task that
// ended unrun, its writer lease refused.
struct Victim {
  std::string name, task, conversation, author;
  std::string third;  // an author with no task in the victim's conversation
  std::string other;  // the owner's other task in that conversation
};
const std::vector<Victim>& victims() {
  static const std::vector<Victim> v = {
      {"node_chat_task", nodeChatTask(), "chat-v", "dev-1", kAlpha, "task-node-other"},
      {"finished_native_task", finishedTask(), "chat-f", kAlpha, kBeta, "task-alpha-other"}};
  return v;
}

// The refusal, carrying its target's key, that ended the victim: alpha's by
// the node, the node's by beta.
LeaseRefusal victimRefusal(const Victim& v, const Parties& k) {
  if (v.author != "dev-1") return refusalOf(Target{v.task, v.conversation, v.author}, k, true);
  LeaseRefusalParties w{"net-1", k.owner, "dev-1", k.device, kBeta, k.authors.at(kBeta), 1'700'000'000};
  return signedLeaseRefusal(w, v.task, v.conversation);
}

// One of a victim's ids: the event id of a record's first event and, for a
// message id, the id of the message the records carry.
struct Slot {
  std::string name;
  std::function<std::string(const Parties&)> id;
  bool message = false;
};
std::vector<Slot> slotsOf(const Victim& v) {
  const std::string task = v.task;
  std::vector<Slot> s = {{"task_id", [task](const Parties&) { return task; }},
                         {"goal_message_id", [task](const Parties&) { return goalMessageID(task); }, true}};
  for (std::string part : {"memory", "create", "goal-0", "input-0", "commit"}) {
    s.push_back({"admission_" + part + "_id", [task, part](const Parties&) { return admissionEventID(task, part); }});
  }
  s.push_back({"key_carrying_refusal_id", [v](const Parties& k) { return leaseRefusalEventID(victimRefusal(v, k)); }});
  return s;
}

// The records of transcript kind `kind` of `task`, the first under event id
// `id`, carrying message `carried`: complete, or torn (a message cut after
// the first of its two parts, the record's own or one after it). None for a
// kind this table has no records of.
std::vector<std::pair<std::string, ConversationEvent>> transcriptRecords(const std::string& kind, bool torn,
                                                                         const std::string& task,
                                                                         const std::string& id,
                                                                         const std::string& carried) {
  const ConversationEvent half = chunk(task, carried, "user", 0, 2, "one", "onetwo");
  const ConversationEvent whole = message(task, carried, "user", "a writer's words");
  if (kind == "task.created") return {{id, created(task, "", carried)}, {"p-part", torn ? half : whole}};
  if (kind == "message.chunk") return {{id, torn ? half : whole}};
  std::optional<ConversationEvent> first;
  if (kind == "task.decision") first = decision(task, "decided");
  if (kind == "action.observed") first = observed(task, "act-p", "dev-1", std::string(64, 'c'), "running");
  if (kind == "context.checkpoint") first = torn ? checkpoint(task, {}, "", carried) : checkpoint(task, {}, "so far");
  if (!first) return {};
  if (!torn) return {{id, *first}};
  return {{id, *first}, {"p-part", half}};
}

// The victims' rows: each kind of the transcript's own table, complete and
// torn, under each of a victim's ids, written by an author with no task in
// the victim's conversation (naming the victim's task) and by the victim's
// owner (naming its other task there).
struct VictimRow {
  std::string kind;
  Shape shape;
  Column column;
};
const std::vector<VictimRow>& victimRows() {
  static const std::vector<VictimRow> table = [] {
    std::vector<VictimRow> out;
    for (const Victim& v : victims()) {
      const Column columns[] = {{"third_author_on_" + v.name, {v.task, v.conversation, v.third}, true, false},
                                {"owners_other_task_beside_" + v.name, {v.other, v.conversation, v.author}, true, true}};
      for (std::string_view name : conversationEventKinds()) {
        const std::string kind(name);
        for (bool torn : {false, true}) {
          for (const Slot& slot : slotsOf(v)) {
            Shape s;
            s.name = kind + (torn ? " torn" : " complete") + " under the " + slot.name;
            s.torn = torn;
            if (!transcriptRecords(kind, torn, "t", "e", "m").empty()) {
              s.build = [kind, torn, slot](const Target& t, const Parties& k) {
                const std::string id = slot.id(k);
                std::vector<Piece> pieces;
                for (const auto& [event, record] : transcriptRecords(kind, torn, t.task, id, slot.message ? id : "m-p")) {
                  pieces.push_back(Piece{t.conversation, event, transcriptPayload(record)});
                }
                return pieces;
              };
            }
            for (const Column& c : columns) out.push_back({kind, s, c});
          }
        }
      }
    }
    return out;
  }();
  return table;
}

// Every row: the log alone, then each shape of each kind under each id
// shape (once, by alpha, for a shape that names no task). The transcript
// records are the shapes of the transcript's own kinds. Then the victims'
// log alone and its rows.
std::vector<Row> rows() {
  std::vector<Row> out;
  for (const Base& b : kBases) {
    out.push_back(Row{b, "", nullptr, {"none", {"", "chat-9", kAlpha}}, b.name + "_log_alone"});
    auto add = [&](const std::string& kind, const std::map<std::string, std::vector<Shape>>& table) {
      auto found = table.find(kind);
      if (found == table.end()) {
        out.push_back(Row{b, kind, nullptr, {}, b.name + "_" + identifier(kind)});
        return;
      }
      for (const Shape& s : found->second) {
        std::vector<Column> columns = columnsOf(b);
        if (!s.namesTask) columns = {{"no_task", {"", "chat-9", kAlpha}}};
        for (const Column& c : columns) {
          out.push_back(Row{b, kind, &s, c, b.name + "_" + identifier(s.name) + "_" + c.name});
        }
      }
    };
    for (std::string_view kind : memoryPayloadKinds()) {
      if (kind != "conversation_event") {
        add(std::string(kind), shapesByKind());
        continue;
      }
      for (std::string_view transcript : conversationEventKinds()) {
        add(std::string(transcript), shapesByTranscriptKind());
      }
    }
  }
  out.push_back(Row{kVictimBase, "", nullptr, {"none", {"", "chat-9", kAlpha}}, "victims_log_alone"});
  for (const VictimRow& r : victimRows()) {
    out.push_back(Row{kVictimBase, r.kind, r.shape.build ? &r.shape : nullptr, r.column,
                      "victims_" + identifier(r.shape.name) + "_" + r.column.name});
  }
  return out;
}

// The base log's tasks: their conversations and authors, whether the task
// has runs of its own author's, and whether it has a text source (it is
// unfinished and has a run or an admission).
struct BaseTask {
  std::string task, conversation, author;
  bool runs = false;
  bool sourced = false;
  // A victim: read whole (its answers and documents, not only their codes),
  // with its turn, and the node's chat thread when it is the chat's task.
  bool victim = false;
  bool chat = false;
};

// What the node answers for one task: the refusal codes of its status, text
// source, text context, turn and continuations ("" when it answers).
using Reads = std::map<std::string, std::string>;

// What a row may hold: whole conversations the base log itself holds (an
// unfinished task there), and the documents of the record's author in the
// conversations its records are written in.
struct Holds {
  std::set<std::string> conversations;
  std::string author;
  std::set<std::string> written;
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

  // Alpha and beta, the same in every row of the process: the prepared
  // logs pin them.
  static OtherAuthor& author(const std::string& id) {
    static OtherAuthor a{kAlpha}, b{kBeta};
    return id == kAlpha ? a : b;
  }

  // A base log as the rows start from: a closed node that pins alpha and
  // beta, the peer's closed log holding the base records under that node's
  // network configuration, and what writing them gave.
  struct Prepared {
    std::unique_ptr<MaintainedNode> node;
    std::unique_ptr<ReplicaLog> replica;
    std::string boundDigest;
    std::vector<BaseTask> tasks;
  };

  // Opens the node, pins alpha and beta on it, and opens the peer's log
  // under the same network configuration.
  void openNode(std::unique_ptr<MaintainedNode> made, const ReplicaLog* from) {
    node = std::move(made);
    replica = std::make_unique<ReplicaLog>(*node, std::vector<const OtherAuthor*>{&alpha, &beta}, from);
    config = replica->config;
    peer = replica->store.get();
    owner = std::make_unique<SecretBytes>(node->node.credentials().ownerKey());
    device = std::make_unique<SecretBytes>(node->node.credentials().deviceKey());
    parties = Parties{owner.get(), device.get(), {{kAlpha, &alpha.key}, {kBeta, &beta.key}}};
  }

  // Makes the row's node and the peer's log holding base log `b`, none of
  // it applied to the node yet. The base log is written once per process
  // (on a node of its own, then closed); each row copies that node's
  // directory and the peer's log, so the node is a fresh one with the same
  // keys and the peer's records are the same signed events.
  void makeNode(const Base& b) {
    static std::map<std::string, std::unique_ptr<Prepared>> prepared;
    std::unique_ptr<Prepared>& slot = prepared[b.name];
    if (!slot) {
      openNode(std::make_unique<MaintainedNode>(true, true, nullptr, true), nullptr);
      ASSERT_NO_FATAL_FAILURE(writeBase(b));
      auto made = std::make_unique<Prepared>();
      replica->store.reset();
      node->close();
      made->node = std::move(node);
      made->replica = std::move(replica);
      made->boundDigest = boundDigest;
      made->tasks = tasks;
      slot = std::move(made);
    }
    openNode(std::make_unique<MaintainedNode>(MaintainedNode::CopyOf{*slot->node}), slot->replica.get());
    boundDigest = slot->boundDigest;
    tasks = slot->tasks;
  }

  // Beta's client task `task` in "chat-c" up to `phases`; the digest of its
  // last run.
  std::string clientTask(const std::string& task, const std::vector<std::string>& phases) {
    const std::string goal = "goal-" + task;
    add(*peer, kBeta, "chat-c", task + "-created", transcriptPayload(created(task, "", goal)));
    add(*peer, kBeta, "chat-c", task + "-goal", transcriptPayload(message(task, goal, "user", kGoal)));
    add(*peer, kBeta, "chat-c", task + "-invocation", TaskLog::fragment(task, Hash(snapshot), 0, 1, snapshot));
    std::string previous = kZeros;
    for (uint64_t sequence = 1; sequence <= phases.size(); ++sequence) {
      previous = TaskRunDigest(RecordTaskRun(*peer, storeTaskReaders(), kBeta, "chat-c",
                                             task + "-run-" + std::to_string(sequence),
                                             betaRun(task, sequence, previous, phases[sequence - 1]), &beta.signer)
                                   .packet);
    }
    return previous;
  }
  TaskRun betaRun(const std::string& task, uint64_t sequence, const std::string& previous, const std::string& phase) {
    const bool completed = phase == "completed";
    return TaskRun{2,        task,     "codex", "thread-1", "goal-" + task, Hash(snapshot),
                   sequence, previous, phase,   sequence >= 3 ? "turn-" + task : "",
                   completed ? std::string(64, 'f') : ""};
  }

  // Writes the base log into the peer's store.
  void writeBase(const Base& b) {
    for (const char* note : {"n1", "n2"}) {
      add(*peer, kAlpha, std::string(kNotesConversation), note,
          workingMemory(std::string("the account note ") + note));
    }
    // Beta's client tasks: "task-2" ran to its end, "task-1" is bound and has
    // observed an action, checkpointed and decided.
    clientTask("task-2", {"accepted", "attempting", "bound", "completed"});
    boundDigest = clientTask("task-1", {"accepted", "attempting", "bound"});
    add(*peer, kBeta, "chat-c", "c-observed",
        transcriptPayload(observed("task-1", kAction, "dev-1", std::string(64, 'c'), "running")));
    add(*peer, kBeta, "chat-c", "c-checkpoint", transcriptPayload(checkpoint("task-1", peer->Heads(), "half way there")));
    add(*peer, kBeta, "chat-c", "c-decision", transcriptPayload(decision("task-1", "ship it")));
    // Alpha's task in beta's conversation.
    add(*peer, kAlpha, "chat-c", "a-created", transcriptPayload(created("task-a", "", "goal-task-a")));
    add(*peer, kAlpha, "chat-c", "a-goal", transcriptPayload(message("task-a", "goal-task-a", "user", "sum it up")));
    tasks = {{"task-1", "chat-c", kBeta, true, true}, {"task-2", "chat-c", kBeta, true}, {"task-a", "chat-c", kAlpha}};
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
    tasks.push_back({finishedTask(), "chat-f", kAlpha, false, true, b.victims});
    tasks.push_back({unfinishedTask(), "chat-u", kAlpha, false, true});
    if (!b.victims) return;
    // Alpha's other task beside its finished one.
    add(*peer, kAlpha, "chat-f", "o-created", transcriptPayload(created("task-alpha-other", "", "goal-other")));
    add(*peer, kAlpha, "chat-f", "o-goal", transcriptPayload(message("task-alpha-other", "goal-other", "user", "list")));
    tasks.push_back({"task-alpha-other", "chat-f", kAlpha});
    // The node's own chat task, admitted and its submission left "admitted"
    // as a chat submit leaves it before the runtime is prepared (this node
    // has no task installation to prepare one), and the node's other task
    // beside it, written through the client's append.
    std::shared_ptr<MemoryStore> store = live();
    const Ed25519Signer signer(device->view());
    NativeAdmissionRequest q{"dev-1", "chat-v", "req-v", "prov", "thread-1", kGoal};
    ASSERT_EQ(AdmitNativeTask(*store, storeTaskReaders(), {}, q, config.ownerKey, &signer).source.task, nodeChatTask());
    RecordLeaseRefusal(*store, "dev-1", "chat-v", &signer, victimRefusal(victims()[0], parties));
    {
      std::lock_guard lock(node->server->mu);
      const memoryConfig c = node->server->loadMemoryConfig("net-1");
      Wire bind = node->request("memory.source.ensure");
      bind.source = kChatSource;
      conversationSource(*node->server, bind, c);
      ChatSubmission chat;
      chat.version = 1;
      chat.network = c.network;
      chat.device = node->server->Policy.device;
      chat.source = kChatSource;
      chat.requestID = q.requestID;
      chat.input = kGoal;
      chat.inputHash = Hash(kGoal);
      chat.task = nodeChatTask();
      chat.conversation = q.conversation;
      chat.effectID = chatEffect(c.network, chat.device, kChatSource, q.requestID);
      chat.phase = "admitted";
      saveChat(*node->server, c, chat);
    }
    ASSERT_EQ(write("dev-1", "chat-v", "v-created", transcriptPayload(created("task-node-other", "", "goal-other"))), "");
    ASSERT_EQ(write("dev-1", "chat-v", "v-goal", transcriptPayload(message("task-node-other", "goal-other", "user", "list"))),
              "");
    tasks.push_back({nodeChatTask(), "chat-v", "dev-1", false, true, true, true});
    tasks.push_back({"task-node-other", "chat-v", "dev-1"});
  }

  // Writes one event as `author`: the node's own through the client's
  // append, another author's into the peer's log, through the peer's own
  // client append when `client`. The refusal, "" when written.
  std::string write(const std::string& author, const std::string& conversation, const std::string& id,
                    const MemoryPayload& p, bool client = false) {
    if (author != "dev-1" && client) {
      return CodeOf([&] { peer->Append(author, conversation, id, p, signers.at(author)); });
    }
    if (author != "dev-1") return CodeOf([&] { add(*peer, author, conversation, id, p); });
    Wire w = node->request("memory.append");
    w.conversation = conversation;
    w.eventID = id;
    w.memoryPayload = p;
    return parseReply(node->ask(w)).code();
  }

  std::shared_ptr<MemoryStore> live() {
    std::lock_guard lock(node->server->mu);
    return node->server->openMemory("net-1").store;
  }

  // Applies the peer's new events to the node; each reply must be `code`.
  void apply(const std::string& what, const std::string& code) {
    for (const Signed& e : replica->unsent()) {
      Wire w = node->request("memory.apply");
      w.signed_ = e;
      EXPECT_EQ(parseReply(node->ask(w)).code(), code) << "the node's reply to " << what;
    }
  }

  // Ticks maintenance until it has settled: ready, with the same answer and
  // no new embedding over several steps.
  void settle() {
    std::string last;
    int same = 0;
    for (int i = 0; i < 60 && same < 4; ++i) {
      ASSERT_TRUE(node->ticks->step());
      const MemoryIndexStatus s = node->worker();
      const std::string now = s.phase + "/" + s.code + "/" + s.conversation + "/" + std::to_string(node->embeddings());
      same = s.phase == "ready" && now == last ? same + 1 : 0;
      last = now;
    }
    EXPECT_EQ(same, 4) << "maintenance does not settle: " << last;
  }

  // Runs maintenance until it settles and checks what it indexed: every
  // document but those `holds` allows, the account notes among them, no
  // document twice, and a status that names only what may hold.
  void checkMaintenance(const std::string& when, const Holds& holds, size_t notes) {
    SCOPED_TRACE(when);
    node->quiet();
    ASSERT_NO_FATAL_FAILURE(settle());
    Wire w = node->request("memory.index.status");
    ReplyView r = parseReply(node->ask(w));
    ASSERT_TRUE(r.allowed()) << r.line;
    const MemoryIndexStatus status = r.record<MemoryIndexStatus>("index");
    EXPECT_EQ(status.phase, "ready") << "maintenance ends " << status.phase << "/" << status.code << " "
                                     << status.conversation;
    if (status.code != "embedding_conversation_current") {
      EXPECT_TRUE(holds.conversations.count(status.conversation) || holds.written.count(status.conversation))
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
      if (holds.conversations.count(listing.id)) continue;
      const bool written = holds.written.count(listing.id) > 0;
      std::vector<std::string> missing;
      // The walk maintenance takes: it passes every complete document and
      // names the ones the records leave incomplete.
      RecallHeldDocuments held;
      const std::string code = CodeOf([&] {
        store->visitRecallSourcesLocked(
            {listing.id},
            [&](MemoryRecallHit&& hit) {
              if (hit.note.kind == "account_note") ++walkedNotes;
              // A victim's documents are indexed whoever wrote the record.
              if (written && hit.note.author == holds.author && !ofVictim(hit)) return;
              if (!indexed.count(hit.conversation + "|" + memoryDocumentHash(hit))) missing.push_back(hit.note.id);
            },
            {}, &held);
      });
      // Only a conversation the record is written in may hold documents.
      if (!written) {
        EXPECT_TRUE(held.documents.empty()) << "conversation " << listing.id << " holds documents (" << held.code << ")";
      }
      // The conversation reader may refuse a conversation the record is
      // written in only where no other author has a document.
      if (!(written && othersIn(listing.id, holds.author) == 0)) {
        EXPECT_EQ(code, "") << "conversation " << listing.id << " cannot be read";
      }
      EXPECT_TRUE(missing.empty()) << "conversation " << listing.id << " is not indexed: " << missing.size()
                                   << " documents, the first " << missing.front();
    }
    EXPECT_EQ(walkedNotes, notes) << "account notes indexed";
  }

  bool ofVictim(const MemoryRecallHit& hit) const {
    for (const BaseTask& t : tasks) {
      if (t.victim && t.conversation == hit.conversation && victimDocument(t, hit)) return true;
    }
    return false;
  }

  // A torn record of the victim's owner leaves its own task incomplete.
  void checkTorn(const std::string& when, const Target& t) {
    SCOPED_TRACE(when);
    std::shared_ptr<MemoryStore> store = live();
    std::lock_guard lock(store->mutex());
    TaskConversation view;
    EXPECT_EQ(CodeOf([&] { view = storeTaskReaders().conversation(*store, t.conversation, t.signer, {}, {}, t.task); }),
              "");
    EXPECT_FALSE(view.complete) << "the torn record's own task " << t.task << " reads complete";
  }

  // The base tasks of other authors than `author` in `conversation`.
  size_t othersIn(const std::string& conversation, const std::string& author) const {
    size_t n = 0;
    for (const BaseTask& t : tasks) n += t.conversation == conversation && t.author != author;
    return n;
  }

  // What the node answers for base task `t`: each read's refusal code, and
  // a victim's answers whole besides.
  Reads reads(const BaseTask& t) {
    std::shared_ptr<MemoryStore> store = live();
    Reads out;
    auto answer = [&](const char* what, const std::function<std::string()>& read) {
      std::string whole;
      const std::string code = CodeOf([&] { whole = read(); });
      out[what] = code;
      if (t.victim && code.empty()) out[std::string(what) + " whole"] = whole;
    };
    answer("text source", [&] {
      std::lock_guard lock(store->mutex());
      const taskSource s = textTaskSourceLocked(*store, storeTaskReaders(), t.conversation, t.task, "");
      return s.author + " " + s.conversation + " " + s.goalMessage + " " + s.requestHash + " " + s.eventHash + " " +
             s.workingMemoryHash;
    });
    answer("text context",
           [&] { return Canonical(PrepareTaskText(*store, storeTaskReaders(), t.conversation, t.task, {})); });
    if (t.runs || t.victim) {
      answer("status",
             [&] { return Canonical(TaskRunStatus(*store, storeTaskReaders(), t.conversation, t.task, {})); });
      answer("turn", [&] {
        std::lock_guard lock(store->mutex());
        TaskTurnQuery q{t.conversation, t.author, "codex", "thread-1", "turn-" + t.task, {}, {}};
        const TaskTurnResult found = resolveTaskTurnLocked(*store, storeTaskReaders(), q);
        if (!found.found) throw Rejected("turn_not_found");
        return Canonical(found.binding);
      });
    }
    if (t.task.rfind(kNativeTaskPrefix, 0) == 0) {
      answer("continuations", [&] {
        std::string all;
        for (const ContinuationView& c :
             Continuations(*store, storeTaskReaders(), t.conversation, t.task, config.ownerKey, {})) {
          all += Canonical(c) + "\n";
        }
        return all;
      });
    }
    if (!t.victim) return out;
    // Every document of the victim's that the walk maintenance takes
    // passes, whole (one it holds is not passed; what it holds names no
    // author, so is not compared); and the chat thread's state when the
    // victim is the chat's task.
    answer("documents", [&] {
      std::string all;
      RecallHeldDocuments held;
      std::lock_guard lock(store->mutex());
      store->visitRecallSourcesLocked(
          {t.conversation}, [&](MemoryRecallHit&& hit) {
            if (victimDocument(t, hit)) all += Canonical(hit) + "\n";
          },
          {}, &held);
      return all;
    });
    if (t.chat) {
      // Read as the chat's own state request does: this node serves no
      // task runtime, so the request is not served through the socket.
      Wire w = node->request("task.chat.state");
      w.source = kChatSource;
      std::lock_guard lock(node->server->mu);
      answer("chat", [&] { return encodeReply(chatStateOf(*node->server, w)); });
    }
    return out;
  }

  static bool victimDocument(const BaseTask& t, const MemoryRecallHit& hit) {
    return hit.note.author == t.author && hit.note.task == t.task;
  }

  // The base tasks the row's record may not touch read as they read before
  // the record.
  void checkReads(const std::string& when, const Row& row) {
    SCOPED_TRACE(when);
    for (const BaseTask& t : tasks) {
      if (speaksFor(row, t.task, t.author)) continue;
      EXPECT_EQ(reads(t), before.at(t.task)) << "what the node answers for " << t.task;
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

  OtherAuthor& alpha = author(kAlpha);
  OtherAuthor& beta = author(kBeta);
  std::map<std::string, const Signer*> signers{{kAlpha, &alpha.signer}, {kBeta, &beta.signer}};
  std::unique_ptr<MaintainedNode> node;
  memoryConfig config;
  std::unique_ptr<SecretBytes> owner, device;
  Parties parties;
  std::unique_ptr<ReplicaLog> replica;
  MemoryStore* peer = nullptr;
  const std::string snapshot = providerSnapshot("thread-1", kGoal);
  std::string boundDigest;
  std::vector<BaseTask> tasks;
  std::map<std::string, Reads> before;
};

TEST_P(PeerRecord, HoldsAtMostWhatItCanSpeakFor) {
  const Row& row = GetParam();
  ASSERT_FALSE(!row.kind.empty() && row.shape == nullptr) << "no record builder for kind " << row.kind;
  ASSERT_NO_FATAL_FAILURE(makeNode(row.base));
  // The node takes the base log as event sync would (the store's own apply,
  // without the request round trip each event of a row's record takes), and
  // every base task reads.
  {
    std::shared_ptr<MemoryStore> store = live();
    for (const Signed& e : replica->unsent()) ASSERT_TRUE(store->Apply(e));
  }
  for (const BaseTask& t : tasks) {
    before[t.task] = reads(t);
    if (t.sourced) {
      EXPECT_EQ(before[t.task]["text source"], "") << "text source of " << t.task << " on the base log";
    }
    if (t.victim) {
      EXPECT_EQ(before[t.task]["documents"], "") << "documents of " << t.task << " on the base log";
      EXPECT_NE(before[t.task]["documents whole"], "") << "documents of " << t.task << " on the base log";
    }
    if (t.chat) {
      EXPECT_EQ(before[t.task]["chat"], "") << "the chat thread's state on the base log";
    }
    if (!t.runs) continue;
    EXPECT_EQ(before[t.task]["status"], "") << "status of " << t.task << " on the base log";
    EXPECT_EQ(before[t.task]["turn"], "") << "turn of " << t.task << " on the base log";
  }
  // The base log holds beta's conversation while its run is bound and
  // alpha's unfinished native task's.
  Holds holds{{"chat-c"}, row.column.target.signer, {}};
  if (row.base.native) holds.conversations.insert("chat-u");
  size_t notes = 2;
  const Target& target = row.column.target;
  // Whether a torn record of the victim's owner was written whole.
  bool torn = row.shape && row.shape->torn && row.column.victimsOwner;
  if (row.shape) {
    const std::vector<Piece> pieces = row.shape->build(target, parties);
    for (const Piece& p : pieces) {
      const size_t before = replica->eventsFrom(0).size();
      // The victim's owner writes as its own client does.
      const std::string code = write(target.signer, p.conversation, p.eventID, p.payload, row.column.victimsOwner);
      // An admission of the log already wrote an event under that id: no
      // log holds two events of one author and id, so the record never
      // reaches the node, and the node must hold what the base log alone
      // holds. So too for any record the victim owner's own log refuses.
      // Another author's event under a victim's id is just another event:
      // the third author's log takes it.
      const bool third = row.column.onlyItsTask && !row.column.victimsOwner;
      if ((code == "memory_event_conflict" && !third) || (!code.empty() && row.column.victimsOwner)) {
        EXPECT_EQ(replica->eventsFrom(0).size(), before) << "a refused record was written";
        torn = false;
        break;
      }
      ASSERT_EQ(code, "") << "the peer cannot write " << p.eventID;
      if (p.conversation != kNotesConversation) holds.written.insert(p.conversation);
      if (row.shape->unfinishedRun) holds.conversations.insert(p.conversation);
    }
    if (row.shape->removesNote) notes = 1;
    if (row.shape->name == "an account note") notes = 3;
    // The node takes every record a pinned author signs; what the record
    // may hold is judged by the checks below.
    apply("the record", "");
  }

  const bool native = row.base.native;
  checkReads("before a restart", row);
  if (torn) checkTorn("before a restart", target);

  // Beta's bound task records its last step, and the node takes it, unless
  // the record was beta's own on that task.
  const bool ownsBound = speaksFor(row, "task-1", kBeta);
  const std::string finished = CodeOf([&] {
    RecordTaskRun(*peer, storeTaskReaders(), kBeta, "chat-c", "task-1-run-4",
                  betaRun("task-1", 4, boundDigest, "completed"), &beta.signer);
  });
  if (!ownsBound) {
    EXPECT_EQ(finished, "") << "the client task's own author cannot record its last step";
    apply("the client task's last step", "");
    before["task-1"] = reads(tasks[0]);
    EXPECT_EQ(before["task-1"]["status"], "") << "status of the finished client task";
    if (!(row.shape && row.shape->unfinishedRun && target.conversation == "chat-c")) {
      holds.conversations.erase("chat-c");
    }
  }
  checkMaintenance("before a restart", holds, notes);
  EXPECT_EQ(RequiresNativeTaskPath(*live(), storeTaskReaders(), "dev-1"), native) << "native path before a restart";

  node->restart();
  checkReads("after a restart", row);
  if (torn) checkTorn("after a restart", target);
  EXPECT_EQ(RequiresNativeTaskPath(*live(), storeTaskReaders(), "dev-1"), native) << "native path after a restart";

  // A second record of the same author after the restart: a task it opens
  // with its goal message in the same conversation.
  EXPECT_EQ(write(target.signer, target.conversation, "p-late-created",
                  transcriptPayload(created("task-late", "", "m-late"))),
            "");
  EXPECT_EQ(write(target.signer, target.conversation, "p-late-goal",
                  transcriptPayload(message("task-late", "m-late", "user", "later words"))),
            "");
  holds.written.insert(target.conversation);
  apply("a second record after a restart", "");
  checkReads("after a second record", row);
  checkMaintenance("after a restart and a second record", holds, notes);

  // A new client task run of this node in the record's conversation:
  // recorded to its end on a log of client tasks; on a log with native tasks
  // the native path answers. A new native admission there is recorded.
  EXPECT_EQ(clientRun(target.conversation), native ? "native_task_requires_native_path" : "")
      << "a new client task run";
  EXPECT_EQ(nativeAdmission(target.conversation), "") << "a new native admission";
}

INSTANTIATE_TEST_SUITE_P(Rows, PeerRecord, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.label; });

}  // namespace
}  // namespace security::testing
