// A memory log for the task ledger tests: a real store with two pinned
// authors, builders for the events of task runs, invocation snapshots and
// native admissions, and stand-ins for the store's conversation reader and
// working memory lookup that follow their stated rules for the records these
// tests write.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "security/encoding.h"
#include "security/ledger_fixture.h"
#include "security/memory/memory_fixture.h"
#include "security/memory/store.h"
#include "security/rejected.h"
#include "security/task/admission.h"
#include "security/task/invocation.h"
#include "security/task/readers.h"

namespace security::testing {

// The stand-in working memory record: the conversation, task and input it
// belongs to, and a note.
struct TestWorkingMemory {
  std::string conversation;
  std::string task;
  std::string inputHash;
  std::string note;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("conversation", &TestWorkingMemory::conversation),
                      field("task", &TestWorkingMemory::task), field("input_hash", &TestWorkingMemory::inputHash),
                      field("note", &TestWorkingMemory::note)};
  }
};

inline std::string workingMemoryText(const std::string& conversation, const std::string& task,
                                     const std::string& inputHash) {
  return Canonical(TestWorkingMemory{conversation, task, inputHash, "context only"});
}

// Folds the "message.chunk" transcripts of a conversation, but those whose
// ids are in `leaveOut` and, with `author`, those of other authors, into
// messages; the view is complete unless a chunk disagrees with its message
// or a message lacks parts or does not match its hash. With `task`, judged
// for it as the store's reader does: when none of the faults is the task's
// own, the messages of the tasks at fault are left out.
inline TaskConversation foldConversation(MemoryStore& store, const std::string& conversation,
                                         const std::set<std::string>& leaveOut = {},
                                         const std::string& author = "", const std::string& task = "") {
  struct Building {
    TaskMessage message;
    int64_t parts = 0;
    std::map<int64_t, std::string> texts;
  };
  std::map<std::string, Building> byID;
  std::vector<std::string> order;
  bool complete = true;
  std::set<std::string> troubled;
  for (size_t pos : store.transcriptPositionsLocked()) {
    const Signed& packet = *store.eventsLocked()[pos];
    // The form the store kept when the event entered it, as the store's own
    // conversation reader uses: each read does not decrypt the log again.
    std::shared_ptr<const OpenedMemory> held;
    const OpenedMemory& e = store.openedRefLocked(pos, held);
    if (e.header.conversation != conversation || e.payload.transcript->kind != "message.chunk" ||
        leaveOut.count(e.header.eventID) || (!author.empty() && e.header.author != author)) {
      continue;
    }
    const ConversationChunk& c = *e.payload.transcript->message;
    auto [it, added] = byID.try_emplace(c.id);
    Building& b = it->second;
    if (added) {
      order.push_back(c.id);
      b.message = TaskMessage{c.id, e.payload.transcript->taskID, e.header.author, c.role, c.textHash, c.after,
                              false, {}};
      b.parts = c.parts;
    } else if (b.message.taskID != e.payload.transcript->taskID || b.message.author != e.header.author ||
               b.message.role != c.role || b.message.textHash != c.textHash || b.parts != c.parts) {
      complete = false;
      troubled.insert(b.message.taskID);
      troubled.insert(e.payload.transcript->taskID);
      continue;
    }
    b.texts[c.part] = c.text;
    b.message.events.push_back(EventReference{e.header.author, e.header.eventID, e.header.sequence,
                                              memoryDigest(packet)});
  }
  TaskConversation view;
  for (const std::string& id : order) {
    Building& b = byID[id];
    std::string joined;
    for (const auto& [part, text] : b.texts) joined += text;
    b.message.complete = int64_t(b.texts.size()) == b.parts && Hash(joined) == b.message.textHash;
    complete = complete && b.message.complete;
    if (!b.message.complete) troubled.insert(b.message.taskID);
    view.messages.push_back(b.message);
  }
  view.complete = complete;
  view.troubled = troubled;
  if (!complete && !task.empty() && !troubled.count(task)) {
    std::erase_if(view.messages, [&](const TaskMessage& m) { return troubled.count(m.taskID) > 0; });
    view.complete = true;
  }
  return view;
}

inline TaskReaders testReaders() {
  TaskReaders r;
  r.conversation = [](MemoryStore& store, const std::string& conversation, const std::string& author,
                       const MemoryHeads&, const std::set<std::string>& leaveOut, const std::string& task) {
    return foldConversation(store, conversation, leaveOut, author, task);
  };
  r.workingMemoryOK = [](std::string_view text, const std::string& conversation, const std::string& task,
                         const std::string& inputHash) {
    TestWorkingMemory m;
    if (CodeOf([&] { Strict(text, m); }) != "") return false;
    return m.conversation == conversation && m.task == task && m.inputHash == inputHash;
  };
  r.workingMemoryTask = [](std::string_view text) {
    TestWorkingMemory m;
    if (CodeOf([&] { Strict(text, m); }) != "") return std::string();
    return m.task;
  };
  r.storedWorkingMemory = [check = r.workingMemoryOK](MemoryStore& store, const std::string& author,
                                                      const std::string& conversation, const std::string& task,
                                                      const std::string& inputHash, const std::string& expected) {
    std::string id = admissionEventID(task, "memory");
    for (const auto& packet : store.eventsLocked()) {
      OpenedMemory e = store.openLocked(*packet);
      if (e.header.author != author || e.header.conversation != conversation || e.header.eventID != id) continue;
      if (e.payload.kind != "working_memory" || !check(e.payload.text, conversation, task, inputHash) ||
          (!expected.empty() && Hash(e.payload.text) != expected)) {
        throw Rejected("working_memory_binding");
      }
      return e.payload.text;
    }
    return std::string();
  };
  // A working memory that names the recall it was built from.
  r.workingMemoryWithSelection = [](MemoryStore&, const std::string& conversation, const std::string&,
                                    const std::string& task, const std::string& inputHash,
                                    const MemoryRecallResult* selection, const std::vector<std::string>&) {
    std::string note = selection ? "recalled at " + selection->headsHash : "context only";
    return Canonical(TestWorkingMemory{conversation, task, inputHash, note});
  };
  return r;
}

// One chunk of a message of a task.
inline MemoryPayload chunkPayload(const std::string& task, const ConversationChunk& chunk) {
  MemoryPayload p;
  p.kind = "conversation_event";
  ConversationEvent e;
  e.version = 1;
  e.kind = "message.chunk";
  e.taskID = task;
  e.message = chunk;
  p.transcript = e;
  return p;
}

// The first part of a message of two parts, which leaves its conversation
// incomplete.
inline MemoryPayload halfMessagePayload(const std::string& task) {
  return chunkPayload(task, ConversationChunk{"half", "user", 0, 2, "one", Hash("onetwo"), ""});
}

// The opening event of a native task.
inline MemoryPayload openingPayload(const std::string& task) {
  MemoryPayload p;
  p.kind = "conversation_event";
  ConversationEvent e;
  e.version = 2;
  e.kind = "task.created";
  e.taskID = task;
  e.goalMessage = goalMessageID(task);
  p.transcript = e;
  return p;
}

// A store and the builders of the events the task ledger reads.
class TaskLog {
 public:
  TempDir tmp;
  MemoryKeys k;
  TaskReaders readers = testReaders();
  std::unique_ptr<MemoryStore> store = OpenMemoryStore(tmp.file("events"), k.binding, k.pins, k.key);

  const Signer* signer(const std::string& author) const {
    return author == "beta" ? static_cast<const Signer*>(&k.beta) : &k.alpha;
  }

  // Appends one event and answers its packet.
  Signed append(const std::string& author, const std::string& conversation, const std::string& eventID,
                const MemoryPayload& p) {
    std::lock_guard<std::mutex> g(store->mutex());
    return store->appendLocked(author, conversation, eventID, p, signer(author));
  }

  // The chunks of a user message of a task, each under
  // "<author>-<message>-<part>"
  // unless ids are given.
  void message(const std::string& author, const std::string& conversation, const std::string& task,
               const std::string& id, const std::string& text, std::vector<std::string> eventIDs = {},
               const std::string& after = "", const std::string& role = "user") {
    std::vector<std::string> pieces = chunkText(text);
    for (size_t i = 0; i < pieces.size(); ++i) {
      MemoryPayload p = chunkPayload(
          task, ConversationChunk{id, role, int64_t(i), int64_t(pieces.size()), pieces[i], Hash(text), after});
      append(author, conversation, i < eventIDs.size() ? eventIDs[i] : author + "-" + id + "-" + std::to_string(i),
             p);
    }
  }

  static MemoryPayload fragment(const std::string& task, const std::string& hash, int64_t part, int64_t parts,
                                const std::string& text) {
    MemoryPayload p;
    p.kind = "task_invocation";
    p.invocation = InvocationFragment{1, task, hash, part, parts, text};
    return p;
  }

  // Stores a snapshot text in pieces of `piece` bytes, in the given part
  // order (all parts in order when empty), each under "<prefix>-<part>".
  void invocation(const std::string& author, const std::string& conversation, const std::string& task,
                  const std::string& raw, size_t piece = 8000, std::vector<int64_t> order = {},
                  const std::string& prefix = "") {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < raw.size(); at += piece) pieces.push_back(raw.substr(at, piece));
    if (order.empty()) {
      for (size_t i = 0; i < pieces.size(); ++i) order.push_back(int64_t(i));
    }
    std::string base = prefix.empty() ? "inv-" + task : prefix;
    for (int64_t part : order) {
      append(author, conversation, base + "-" + std::to_string(part),
             fragment(task, Hash(raw), part, int64_t(pieces.size()), pieces[size_t(part)]));
    }
  }

  // Writes the admission series of a native task the way the admission
  // does, and answers the task id. Version 2 stores a working memory first,
  // or after the commit when `lateMemory` is set.
  std::string admit(const std::string& author, const std::string& conversation, const std::string& request,
                    const std::string& input, int64_t version = 1, bool lateMemory = false) {
    std::string task = nativeTaskID(k.binding.network, author, conversation, "prov", request);
    std::string memory = workingMemoryText(conversation, task, Hash(input));
    auto writeMemory = [&] {
      MemoryPayload m;
      m.kind = "working_memory";
      m.text = memory;
      append(author, conversation, admissionEventID(task, "memory"), m);
    };
    if (version == 2 && !lateMemory) writeMemory();
    append(author, conversation, admissionEventID(task, "create"), openingPayload(task));
    std::vector<std::string> goalIDs;
    for (size_t i = 0; i < chunkText(input).size(); ++i) {
      goalIDs.push_back(admissionEventID(task, "goal-" + std::to_string(i)));
    }
    message(author, conversation, task, goalMessageID(task), input, goalIDs);
    std::string canonical = canonicalInvocationText("prov", "thread-1", input);
    std::vector<std::string> pieces = chunkText(canonical);
    for (size_t i = 0; i < pieces.size(); ++i) {
      append(author, conversation, admissionEventID(task, "input-" + std::to_string(i)),
             fragment(task, Hash(canonical), int64_t(i), int64_t(pieces.size()), pieces[i]));
    }
    MemoryPayload commit;
    commit.kind = "native_task_admission";
    commit.nativeAdmission = NativeTaskAdmission{version == 2 ? Hash(memory) : "", version, task, request, "prov",
                                                 "thread-1", goalMessageID(task), Hash(canonical), Hash(input)};
    append(author, conversation, admissionEventID(task, "commit"), commit);
    if (version == 2 && lateMemory) writeMemory();
    return task;
  }

  static MemoryPayload runPayload(const TaskRun& run) {
    MemoryPayload p;
    p.kind = "task_run";
    p.taskRun = run;
    return p;
  }
};

// A provider-form snapshot of a thread with one input.
inline std::string providerSnapshot(const std::string& thread, const std::string& input) {
  return R"({"threadId":")" + thread + R"(","input":[{"type":"text","text":")" + input +
         R"("}],"cwd":"/work","approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"}})";
}

}  // namespace security::testing
