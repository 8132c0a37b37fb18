// The memory store: appending and applying, replay, the chain and id rules,
// quotas, poisoning, the directory and file checks and the lock.
#include "security/memory/store.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "security/ledger_fixture.h"
#include "security/memory/memory_fixture.h"
#include "security/memory/working_memory.h"

namespace security {
namespace {

using testing::embeddingPayload;
using testing::kZeros;
using testing::messagePayload;
using testing::readFile;
using testing::ScriptedOps;
using testing::splitLines;
using testing::TempDir;
using testing::writeFile;

class MemoryStoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  testing::MemoryKeys k;
  std::string dir = tmp.file("events");

  std::unique_ptr<MemoryStore> open(const MemoryStoreOptions& options = {}) {
    return OpenMemoryStore(dir, k.binding, k.pins, k.key, options);
  }
  std::string openCode(const MemoryStoreOptions& options = {}) {
    return CodeOf([&] { open(options); });
  }
  std::string log() const { return readFile(dir + "/" + kMemoryLog); }

  // An event of `author` sealed outside any store.
  Signed event(const std::string& author, uint64_t sequence, const std::string& previous, const std::string& id,
               const std::string& text = "x") {
    const Signer* signer = author == "alpha" ? static_cast<const Signer*>(&k.alpha) : &k.beta;
    return SealMemory(k.header(author, sequence, previous, id), messagePayload(text), k.key, signer);
  }

  // The node's own path, which takes every part.
  Signed add(MemoryStore& s, const std::string& author, const std::string& conversation, const std::string& id,
             const MemoryPayload& p) {
    const Signer* signer = author == "alpha" ? static_cast<const Signer*>(&k.alpha) : &k.beta;
    std::lock_guard<std::mutex> g(s.mutex());
    return s.appendLocked(author, conversation, id, p, signer);
  }

  // Everything a reader can see of a store.
  static std::string state(MemoryStore& s) {
    std::string out;
    for (const Signed& e : s.Events()) out += Canonical(e) + "\n";
    for (const auto& [author, head] : s.Heads()) out += author + "=" + Canonical(head) + "\n";
    out += std::to_string(s.TaskSourceRevision());
    return out;
  }
};

TEST_F(MemoryStoreTest, TwoAuthorsAppendApplyAndReplay) {
  auto s = open();
  EXPECT_TRUE(s->Events().empty());
  Signed a1 = s->Append("alpha", "chat-1", "a1", messagePayload("one"), &k.alpha);
  Signed b1 = event("beta", 1, kZeros, "b1");
  EXPECT_TRUE(s->Apply(b1));
  Signed a2 = s->Append("alpha", "chat-2", "a2", messagePayload("two"), &k.alpha);
  Signed b2 = add(*s, "beta", "chat-1", "b2", embeddingPayload());
  EXPECT_EQ(s->Events(), (std::vector<Signed>{a1, b1, a2, b2}));
  MemoryHeads heads = s->Heads();
  EXPECT_EQ(heads["alpha"], (MemoryHead{2, memoryDigest(a2)}));
  EXPECT_EQ(heads["beta"], (MemoryHead{2, memoryDigest(b2)}));
  EXPECT_EQ(OpenMemory(a2, k.binding, k.pins, k.key).header.previous, memoryDigest(a1));
  // The embedding-only event does not move the task revision.
  EXPECT_EQ(s->TaskSourceRevision(), 3u);
  std::string before = state(*s);
  EXPECT_EQ(splitLines(log()).size(), 4u);
  s->Close();
  EXPECT_EQ(state(*open()), before);
}

TEST_F(MemoryStoreTest, SameEventTwiceIsNotAddedAgain) {
  auto s = open();
  Signed e = event("alpha", 1, kZeros, "e1");
  EXPECT_TRUE(s->Apply(e));
  std::string bytes = log();
  EXPECT_FALSE(s->Apply(e));
  EXPECT_EQ(log(), bytes);
  // The append path returns the stored event for the same request.
  Signed a = s->Append("alpha", "chat-1", "a2", messagePayload("y"), &k.alpha);
  EXPECT_EQ(s->Append("alpha", "chat-1", "a2", messagePayload("y"), &k.alpha), a);
  EXPECT_EQ(s->Events().size(), 2u);
}

TEST_F(MemoryStoreTest, RefusalsWriteNothing) {
  auto s = open();
  Signed a1 = event("alpha", 1, kZeros, "a1");
  ASSERT_TRUE(s->Apply(a1));
  Signed a2 = event("alpha", 2, memoryDigest(a1), "a2");
  ASSERT_TRUE(s->Apply(a2));
  std::string bytes = log();
  std::string before = state(*s);

  k.pins["gamma"] = Encode(k.alpha.publicKey());
  Signed unpinned = SealMemory(k.header("gamma", 1, kZeros, "g1"), messagePayload("x"), k.key, &k.alpha);
  struct {
    const char* name;
    std::function<void()> call;
    const char* code;
  } cases[] = {
      {"gap", [&] { s->Apply(event("alpha", 4, memoryDigest(a2), "a4")); }, "memory_chain_gap_or_fork"},
      {"fork", [&] { s->Apply(event("alpha", 2, memoryDigest(a1), "a2x", "other")); }, "memory_chain_gap_or_fork"},
      {"first event again", [&] { s->Apply(event("beta", 2, memoryDigest(a1), "b2")); }, "memory_chain_gap_or_fork"},
      {"reused id of the author", [&] { s->Apply(event("alpha", 3, memoryDigest(a2), "a1")); },
       "memory_event_conflict"},
      {"unpinned author", [&] { s->Apply(unpinned); }, "untrusted_memory_author"},
      {"append unpinned", [&] { s->Append("gamma", "chat-1", "g2", messagePayload("x"), &k.alpha); },
       "untrusted_memory_author"},
      {"signer not the pin", [&] { s->Append("alpha", "chat-1", "a3", messagePayload("x"), &k.beta); },
       "bad_signature"},
      {"append other payload", [&] { s->Append("alpha", "chat-1", "a1", messagePayload("y"), &k.alpha); },
       "memory_event_conflict"},
      {"append other conversation", [&] { s->Append("alpha", "chat-9", "a1", messagePayload("x"), &k.alpha); },
       "memory_event_conflict"},
      {"invalid id", [&] { s->Append("alpha", "chat-1", "a b", messagePayload("x"), &k.alpha); },
       "invalid_memory_event"},
      {"invalid payload", [&] { s->Append("alpha", "chat-1", "a5", messagePayload(""), &k.alpha); },
       "invalid_memory_event"},
      {"embedding on the client path", [&] { s->Append("alpha", "chat-1", "a6", embeddingPayload(), &k.alpha); },
       "native_task_operation_required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf(c.call), c.code) << c.name;
    EXPECT_EQ(log(), bytes) << c.name;
    EXPECT_EQ(state(*s), before) << c.name;
  }
}

// An event is known by its author and its id: another author's event under
// an id is another event, on every path in and after a reopen, and each
// author's lookup finds its own; the same author's other content under the
// id is still refused, and the same event again is not added.
TEST_F(MemoryStoreTest, AnEventIsKnownByItsAuthorAndItsID) {
  // The working memory of an admission of "native-1" as `heads` saw it,
  // under the one id every author's admission of that task would take.
  const std::string id = admissionEventID("native-1", "memory");
  auto memory = [&](char heads) {
    TaskWorkingMemory m;
    m.version = 1;
    m.conversation = "chat-1";
    m.task = "native-1";
    m.inputHash = Hash("input");
    m.headsHash = std::string(64, heads);
    m.contextOnly = true;
    MemoryPayload p;
    p.kind = "working_memory";
    p.text = Canonical(m);
    return p;
  };
  const MemoryPayload alphas = memory('a'), betas = memory('b');
  auto s = open();
  const Signed a1 = add(*s, "alpha", "chat-1", id, alphas);
  const Signed b1 = SealMemory(k.header("beta", 1, kZeros, id), betas, k.key, &k.beta);
  ASSERT_EQ(CodeOf([&] { EXPECT_TRUE(s->Apply(b1)); }), "");
  // Both client paths too.
  Signed b2, a2;
  ASSERT_EQ(CodeOf([&] { b2 = s->Append("beta", "chat-1", "m1", messagePayload("beta's"), &k.beta); }), "");
  ASSERT_EQ(CodeOf([&] { a2 = s->Append("alpha", "chat-2", "m1", messagePayload("alpha's"), &k.alpha); }), "");
  const Signed b3 = event("beta", 3, memoryDigest(b2), "a-peer");
  const Signed a3 = SealMemory(k.header("alpha", 3, memoryDigest(a2), "a-peer"), messagePayload("y"), k.key, &k.alpha);
  ASSERT_EQ(CodeOf([&] { EXPECT_EQ(s->ApplyAll({b3, a3}), 2u); }), "");
  const std::string bytes = log();
  const std::string before = state(*s);

  struct {
    const char* name;
    std::function<void()> call;
  } refused[] = {
      {"apply, the author's id with other content",
       [&] { s->Apply(SealMemory(k.header("alpha", 4, memoryDigest(a3), id), betas, k.key, &k.alpha)); }},
      {"append, the author's id with another payload",
       [&] { s->Append("beta", "chat-1", "m1", messagePayload("other"), &k.beta); }},
      {"append, the author's id in another conversation",
       [&] { s->Append("alpha", "chat-1", "m1", messagePayload("alpha's"), &k.alpha); }},
      {"node path, the author's id with another payload", [&] { add(*s, "beta", "chat-1", id, alphas); }},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(CodeOf(c.call), "memory_event_conflict") << c.name;
    EXPECT_TRUE(log() == bytes) << c.name;
    EXPECT_TRUE(state(*s) == before) << c.name;
  }
  // In a list, the author's id taken earlier in the list; the event before
  // it is new and kept.
  const Signed b4 = event("beta", 4, memoryDigest(b3), "b4");
  EXPECT_EQ(CodeOf([&] { s->ApplyAll({b4, event("beta", 5, memoryDigest(b4), "b4", "z")}); }),
            "memory_event_conflict");
  EXPECT_EQ(s->Events().back(), b4);
  const std::string kept = log();
  const std::string keptState = state(*s);
  // The same events again are stored already.
  EXPECT_FALSE(s->Apply(a1));
  EXPECT_FALSE(s->Apply(b1));
  EXPECT_EQ(s->ApplyAll({a3, b3}), 0u);
  EXPECT_EQ(s->Append("beta", "chat-1", "m1", messagePayload("beta's"), &k.beta), b2);
  EXPECT_EQ(add(*s, "alpha", "chat-1", id, alphas), a1);
  EXPECT_EQ(log(), kept);

  // The store, the store reopened and a read snapshot of it agree on whose
  // event is whose.
  auto lookups = [&](MemoryStore& store, bool ids) {
    std::lock_guard<std::mutex> g(store.mutex());
    EXPECT_EQ(store.storedWorkingMemoryLocked("alpha", "chat-1", "native-1", Hash("input"), Hash(alphas.text)),
              alphas.text);
    EXPECT_EQ(store.storedWorkingMemoryLocked("beta", "chat-1", "native-1", Hash("input"), Hash(betas.text)),
              betas.text);
    EXPECT_EQ(store.storedWorkingMemoryLocked("gamma", "chat-1", "native-1", Hash("input"), ""), "");
    if (!ids) return;  // a snapshot has no id lookup
    const std::pair<std::pair<const char*, std::string>, Signed> owned[] = {
        {{"alpha", id}, a1}, {{"beta", id}, b1}, {{"beta", "m1"}, b2}, {{"alpha", "m1"}, a2},
        {{"beta", "a-peer"}, b3}, {{"alpha", "a-peer"}, a3}};
    for (const auto& [key, packet] : owned) {
      std::optional<Signed> found = store.eventPacketLocked(key.first, key.second);
      EXPECT_EQ(found, std::optional<Signed>(packet)) << key.first << " " << key.second;
    }
    EXPECT_FALSE(store.eventPacketLocked("gamma", id).has_value());
  };
  {
    SCOPED_TRACE("store");
    lookups(*s, true);
  }
  {
    SCOPED_TRACE("snapshot");
    lookups(*s->readSnapshot(), false);
  }
  s->Close();
  s = open();
  EXPECT_EQ(state(*s), keptState);
  {
    SCOPED_TRACE("reopened");
    lookups(*s, true);
  }
  EXPECT_FALSE(s->Apply(b1));
}

TEST_F(MemoryStoreTest, AppendLockedTakesTheReservedParts) {
  auto s = open();
  std::lock_guard<std::mutex> g(s->mutex());
  Signed e = s->appendLocked("alpha", "chat-1", "emb-1", embeddingPayload(), &k.alpha);
  EXPECT_EQ(s->openLocked(e).payload, embeddingPayload());
}

TEST_F(MemoryStoreTest, EventQuota) {
  MemoryStoreOptions options;
  options.maxEvents = 3;
  auto s = open(options);
  for (int i = 0; i < 3; ++i) s->Append("alpha", "chat-1", "e" + std::to_string(i), messagePayload("x"), &k.alpha);
  std::string bytes = log();
  EXPECT_EQ(CodeOf([&] { s->Append("alpha", "chat-1", "e3", messagePayload("x"), &k.alpha); }), "memory_quota");
  EXPECT_EQ(log(), bytes);
  // A log that holds more events than the limit does not open.
  s->Close();
  options.maxEvents = 2;
  EXPECT_EQ(openCode(options), "memory_quota");
}

TEST_F(MemoryStoreTest, ByteQuota) {
  auto s = open();
  Signed first = s->Append("alpha", "chat-1", "e0", messagePayload("x"), &k.alpha);
  size_t line = Canonical(first).size() + 1;
  s->Close();
  MemoryStoreOptions options;
  options.maxBytes = 2 * line + 10;  // room for a second line, not a third
  s = open(options);
  s->Append("alpha", "chat-1", "e1", messagePayload("y"), &k.alpha);
  EXPECT_EQ(CodeOf([&] { s->Append("alpha", "chat-1", "e2", messagePayload("z"), &k.alpha); }), "memory_quota");
  s->Close();
  // A log over 256 MiB is refused at open, before any line is read.
  ASSERT_EQ(::truncate((dir + "/" + kMemoryLog).c_str(), off_t(kMaxMemoryLogBytes) + 1), 0);
  EXPECT_EQ(openCode(), "memory_quota");
}

TEST_F(MemoryStoreTest, OversizeLineIsAQuotaRefusal) {
  auto s = open();
  // 16000 bytes of "<" escape to six bytes each in the payload; the sealed
  // and twice base64-encoded line stays under 64 KiB, so the payload limit
  // is the one that refuses.
  EXPECT_EQ(CodeOf([&] { s->Append("alpha", "chat-1", "big", messagePayload(std::string(2700, '<')), &k.alpha); }),
            "invalid_memory_event");
  Signed big = s->Append("alpha", "chat-1", "big", messagePayload(std::string(15900, 'a')), &k.alpha);
  EXPECT_LE(Canonical(big).size() + 1, kMaxMemoryLine);
}

TEST_F(MemoryStoreTest, FailedWritePoisonsUntilReopen) {
  for (auto mode : {ScriptedOps::fail, ScriptedOps::shortWrite, ScriptedOps::syncFails}) {
    std::filesystem::remove_all(dir);
    ScriptedOps ops;
    MemoryStoreOptions options;
    options.files = &ops;
    auto s = open(options);
    s->Append("alpha", "chat-1", "e0", messagePayload("x"), &k.alpha);
    std::string bytes = log();
    ops.mode = mode;
    EXPECT_EQ(CodeOf([&] { s->Append("alpha", "chat-1", "e1", messagePayload("y"), &k.alpha); }), "internal_error");
    // The failed line is cut back; the store refuses everything after.
    EXPECT_EQ(log(), bytes) << mode;
    ops.mode = ScriptedOps::pass;
    EXPECT_EQ(CodeOf([&] { s->Append("alpha", "chat-1", "e2", messagePayload("y"), &k.alpha); }),
              "memory_unavailable");
    EXPECT_EQ(CodeOf([&] { s->Events(); }), "memory_unavailable");
    EXPECT_EQ(CodeOf([&] { s->Heads(); }), "memory_unavailable");
    EXPECT_EQ(CodeOf([&] { s->CheckHeads({}); }), "memory_unavailable");
    s.reset();
    s = open(options);
    EXPECT_EQ(s->Events().size(), 1u);
    s->Append("alpha", "chat-1", "e1", messagePayload("y"), &k.alpha);
    EXPECT_EQ(s->Events().size(), 2u);
  }
}

TEST_F(MemoryStoreTest, OneHolderAtATime) {
  auto s = open();
  EXPECT_EQ(openCode(), "memory_in_use");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(openCode() == "memory_in_use" ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  s->Close();
  EXPECT_EQ(openCode(), "");
}

TEST_F(MemoryStoreTest, CloseAndPrinting) {
  auto s = open();
  s->Append("alpha", "chat-1", "e0", messagePayload("secret words"), &k.alpha);
  std::ostringstream printed;
  printed << *s;
  EXPECT_EQ(printed.str(), "<encrypted-memory>");
  EXPECT_EQ(s->String(), "<encrypted-memory>");
  s->Close();
  EXPECT_NO_THROW(s->Close());
  EXPECT_EQ(CodeOf([&] { s->Apply(event("beta", 1, kZeros, "b1")); }), "memory_unavailable");
  EXPECT_EQ(CodeOf([&] { s->Events(); }), "memory_unavailable");
  EXPECT_EQ(CodeOf([&] { s->TaskSourceRevision(); }), "memory_unavailable");
  // The client path refuses the reserved parts before anything else.
  EXPECT_EQ(CodeOf([&] { s->Append("alpha", "chat-1", "e9", embeddingPayload(), &k.alpha); }),
            "native_task_operation_required");
  EXPECT_EQ(CodeOf([&] { s->Append("alpha", "chat-1", "e9", messagePayload("x"), &k.alpha); }),
            "memory_unavailable");
}

TEST_F(MemoryStoreTest, CheckHeads) {
  auto s = open();
  Signed a1 = s->Append("alpha", "chat-1", "a1", messagePayload("x"), &k.alpha);
  Signed a2 = s->Append("alpha", "chat-1", "a2", messagePayload("x"), &k.alpha);
  struct {
    MemoryHeads minimum;
    bool ok;
  } cases[] = {
      {{}, true},
      {{{"alpha", {1, memoryDigest(a1)}}}, true},
      {{{"alpha", {2, memoryDigest(a2)}}}, true},
      {{{"alpha", {2, memoryDigest(a1)}}}, false},
      {{{"alpha", {3, memoryDigest(a2)}}}, false},
      {{{"alpha", {0, memoryDigest(a1)}}}, false},
      {{{"alpha", {1, "ABC"}}}, false},
      {{{"beta", {1, memoryDigest(a1)}}}, false},
      {{{"gamma", {1, memoryDigest(a1)}}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { s->CheckHeads(c.minimum); }), c.ok ? "" : "memory_anchor_missing_or_forked")
        << Canonical(Map<MemoryHead>(c.minimum.begin(), c.minimum.end()));
    std::lock_guard<std::mutex> g(s->mutex());
    EXPECT_EQ(CodeOf([&] { s->checkTaskAnchorsLocked(c.minimum); }), c.ok ? "" : "memory_anchor_missing_or_forked");
  }
}

// The ids of a store's events in log order.
std::vector<std::string> idsOf(MemoryStore& s) {
  std::vector<std::string> ids;
  std::lock_guard<std::mutex> g(s.mutex());
  for (const auto& e : s.eventsLocked()) ids.push_back(s.openLocked(*e).header.eventID);
  return ids;
}

std::vector<MemoryStore::BatchedEvent> batchOf(const std::vector<std::pair<std::string, std::string>>& idText) {
  std::vector<MemoryStore::BatchedEvent> out;
  for (const auto& [id, text] : idText) out.push_back({id, messagePayload(text)});
  return out;
}

TEST_F(MemoryStoreTest, BatchedAppendWritesItsNewEventsOnceAndInOrder) {
  ScriptedOps ops;
  MemoryStoreOptions options;
  options.files = &ops;
  auto s = open(options);
  Signed stored = s->Append("alpha", "chat-1", "e0", messagePayload("x"), &k.alpha);
  const std::string before = log();
  ops.writes = ops.syncs = 0;
  // A stored event and an id repeated inside the batch with the same
  // content are returned, not written again.
  std::vector<Signed> out;
  {
    std::lock_guard<std::mutex> g(s->mutex());
    out = s->appendBatchLocked("alpha", "chat-1", batchOf({{"b1", "one"}, {"e0", "x"}, {"b2", "two"}, {"b1", "one"}}),
                               &k.alpha);
  }
  EXPECT_EQ(ops.writes, 1);
  EXPECT_EQ(ops.syncs, 1);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1], stored);
  EXPECT_EQ(out[3], out[0]);
  EXPECT_EQ(idsOf(*s), (std::vector<std::string>{"e0", "b1", "b2"}));
  // The new events chain to the stored head and to each other, and the log
  // holds exactly their lines after the old ones.
  EXPECT_EQ(log(), before + Canonical(out[0]) + "\n" + Canonical(out[2]) + "\n");
  {
    std::lock_guard<std::mutex> g(s->mutex());
    EXPECT_EQ(s->openLocked(out[0]).header.sequence, 2u);
    EXPECT_EQ(s->openLocked(out[0]).header.previous, memoryDigest(stored));
    EXPECT_EQ(s->openLocked(out[2]).header.previous, memoryDigest(out[0]));
  }
  EXPECT_EQ(s->Heads().at("alpha").hash, memoryDigest(out[2]));
  // The same batch again writes nothing.
  const std::string after = state(*s);
  {
    std::lock_guard<std::mutex> g(s->mutex());
    EXPECT_EQ(s->appendBatchLocked("alpha", "chat-1", batchOf({{"b1", "one"}, {"b2", "two"}}), &k.alpha),
              (std::vector<Signed>{out[0], out[2]}));
  }
  EXPECT_EQ(ops.writes, 1);
  s->Close();
  s = open();
  EXPECT_EQ(state(*s), after);
}

TEST_F(MemoryStoreTest, AnAppendHandsOutTheCanonicalFormOfEachEventItReturns) {
  auto s = open();
  // A new event's form is the line the log gained; a repeated append gives
  // the stored event's form again.
  std::string first;
  const std::string before = log();
  Signed e0 = s->Append("alpha", "chat-1", "e0", messagePayload("x"), &k.alpha, &first);
  EXPECT_EQ(log(), before + first + "\n");
  EXPECT_EQ(first, Canonical(e0));
  std::string again = "left over";
  EXPECT_EQ(s->Append("alpha", "chat-1", "e0", messagePayload("x"), &k.alpha, &again), e0);
  EXPECT_EQ(again, first);
  // A refusal leaves nothing behind as the event's form.
  std::string refused;
  EXPECT_EQ(CodeOf([&] { s->Append("alpha", "chat-1", "e0", messagePayload("other"), &k.alpha, &refused); }),
            "memory_event_conflict");
  EXPECT_TRUE(refused.empty());
  // In a batch: new, stored and repeated-in-batch events, in order.
  std::vector<Signed> out;
  std::vector<std::string> forms;
  const std::string mid = log();
  {
    std::lock_guard<std::mutex> g(s->mutex());
    out = s->appendBatchLocked("alpha", "chat-1", batchOf({{"b1", "one"}, {"e0", "x"}, {"b2", "two"}, {"b1", "one"}}),
                               &k.alpha, &forms);
  }
  ASSERT_EQ(out.size(), 4u);
  ASSERT_EQ(forms.size(), 4u);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(forms[i], Canonical(out[i])) << i;
  EXPECT_EQ(forms[1], first);
  EXPECT_EQ(log(), mid + forms[0] + "\n" + forms[2] + "\n");
}

TEST_F(MemoryStoreTest, AnAppendVerifiesEachNewSignatureOnce) {
  auto s = open();
  s->Append("alpha", "chat-1", "e0", messagePayload("x"), &k.alpha);
  const uint64_t before = ed25519ThreadVerifications();
  {
    std::lock_guard<std::mutex> g(s->mutex());
    s->appendBatchLocked("alpha", "chat-1", batchOf({{"b1", "one"}, {"b2", "two"}}), &k.alpha);
  }
  // The check after signing and the open under the author's pin are one
  // verification of the same bytes.
  EXPECT_EQ(ed25519ThreadVerifications() - before, 2u);
  // A signer that is not the author's pin is still refused by the open.
  EXPECT_EQ(CodeOf([&] { s->Append("alpha", "chat-1", "b3", messagePayload("x"), &k.beta); }), "bad_signature");
}

TEST_F(MemoryStoreTest, BatchedAppendRefusalKeepsTheEventsBeforeIt) {
  // Each batch: a good event, the refused one, another good one. The log
  // then holds what appendLocked calls in a row would have left: the first.
  struct {
    const char* name;
    std::vector<MemoryStore::BatchedEvent> batch;
    const Signer* signer;
    uint64_t maxEvents;
    const char* code;
  } cases[] = {
      {"invalid payload", batchOf({{"b1", "one"}, {"b2", ""}, {"b3", "three"}}), &k.alpha, 100,
       "invalid_memory_event"},
      {"invalid id", batchOf({{"b1", "one"}, {"b 2", "two"}, {"b3", "three"}}), &k.alpha, 100, "invalid_memory_event"},
      {"stored id, other payload", batchOf({{"b1", "one"}, {"e0", "other"}, {"b3", "three"}}), &k.alpha, 100,
       "memory_event_conflict"},
      {"id of this batch, other payload", batchOf({{"b1", "one"}, {"b1", "other"}, {"b3", "three"}}), &k.alpha, 100,
       "memory_event_conflict"},
      {"quota", batchOf({{"b1", "one"}, {"b2", "two"}, {"b3", "three"}}), &k.alpha, 2, "memory_quota"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir);
    MemoryStoreOptions options;
    options.maxEvents = c.maxEvents;
    auto s = open(options);
    s->Append("alpha", "chat-1", "e0", messagePayload("x"), &k.alpha);
    std::string code = CodeOf([&] {
      std::lock_guard<std::mutex> g(s->mutex());
      s->appendBatchLocked("alpha", "chat-1", c.batch, c.signer);
    });
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(idsOf(*s), (std::vector<std::string>{"e0", "b1"})) << c.name;
    const std::string kept = state(*s);
    s->Close();
    s = open(options);
    EXPECT_EQ(state(*s), kept) << c.name;
  }
  // A refused first event writes nothing at all.
  std::filesystem::remove_all(dir);
  auto s = open();
  const std::string empty = log();
  EXPECT_EQ(CodeOf([&] {
              std::lock_guard<std::mutex> g(s->mutex());
              s->appendBatchLocked("alpha", "chat-1", batchOf({{"b1", "one"}, {"b2", "two"}}), &k.beta);
            }),
            "bad_signature");
  EXPECT_EQ(log(), empty);
  EXPECT_TRUE(s->Events().empty());
}

// Events signed elsewhere, taken in together: one write and one flush for
// the new ones, those already stored or repeated in the list passed over,
// the log exactly as Apply calls in a row would leave it.
TEST_F(MemoryStoreTest, ApplyingAListWritesItsNewEventsOnce) {
  ScriptedOps ops;
  MemoryStoreOptions options;
  options.files = &ops;
  auto s = open(options);
  const Signed a1 = event("alpha", 1, kZeros, "a1");
  ASSERT_TRUE(s->Apply(a1));
  const Signed b1 = event("beta", 1, kZeros, "b1");
  const Signed a2 = event("alpha", 2, memoryDigest(a1), "a2");
  const Signed b2 = event("beta", 2, memoryDigest(b1), "b2");
  const std::string before = log();
  ops.writes = ops.syncs = 0;
  EXPECT_EQ(s->ApplyAll({b1, a1, a2, b1, b2}), 3u);
  EXPECT_EQ(ops.writes, 1);
  EXPECT_EQ(ops.syncs, 1);
  EXPECT_EQ(s->Events(), (std::vector<Signed>{a1, b1, a2, b2}));
  EXPECT_EQ(log(), before + Canonical(b1) + "\n" + Canonical(a2) + "\n" + Canonical(b2) + "\n");
  EXPECT_EQ(s->Heads().at("beta"), (MemoryHead{2, memoryDigest(b2)}));
  // All of them again: nothing new, nothing written.
  EXPECT_EQ(s->ApplyAll({a1, b1, a2, b2}), 0u);
  EXPECT_EQ(ops.writes, 1);
  const std::string after = state(*s);
  s->Close();
  s = open();
  EXPECT_EQ(state(*s), after);
}

// A list with a refused event in the middle: the events before it are
// written and kept (across a reopen), the refusal is thrown, nothing after
// it is taken.
TEST_F(MemoryStoreTest, ApplyingAListKeepsTheEventsBeforeARefusal) {
  const Signed a1 = event("alpha", 1, kZeros, "a1");
  const Signed b1 = event("beta", 1, kZeros, "b1");
  const Signed b2 = event("beta", 2, memoryDigest(b1), "b2");
  struct {
    const char* name;
    Signed refused;
    uint64_t maxEvents;
    const char* code;
  } cases[] = {
      {"gap", event("beta", 3, memoryDigest(b1), "b3"), 100, "memory_chain_gap_or_fork"},
      {"fork of an event of the list", event("beta", 1, kZeros, "b1x", "other"), 100, "memory_chain_gap_or_fork"},
      {"stored id, other event", event("alpha", 2, memoryDigest(a1), "a1"), 100, "memory_event_conflict"},
      {"id of the list, other event", event("beta", 2, memoryDigest(b1), "b1"), 100, "memory_event_conflict"},
      {"unpinned author", SealMemory(k.header("gamma", 1, kZeros, "g1"), messagePayload("x"), k.key, &k.alpha), 100,
       "untrusted_memory_author"},
      {"bad signature", SealMemory(k.header("alpha", 2, memoryDigest(a1), "a2"), messagePayload("x"), k.key, &k.beta),
       100, "bad_signature"},
      {"quota", b2, 2, "memory_quota"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir);
    MemoryStoreOptions options;
    options.maxEvents = c.maxEvents;
    auto s = open(options);
    ASSERT_TRUE(s->Apply(a1)) << c.name;
    EXPECT_EQ(CodeOf([&] { s->ApplyAll({b1, c.refused, b2}); }), c.code) << c.name;
    EXPECT_EQ(idsOf(*s), (std::vector<std::string>{"a1", "b1"})) << c.name;
    const std::string kept = state(*s);
    s->Close();
    s = open(options);
    EXPECT_EQ(state(*s), kept) << c.name;
  }
}

TEST_F(MemoryStoreTest, FailedBatchWriteTakesBackTheWholeBatch) {
  for (auto mode : {ScriptedOps::fail, ScriptedOps::shortWrite, ScriptedOps::syncFails}) {
    std::filesystem::remove_all(dir);
    ScriptedOps ops;
    MemoryStoreOptions options;
    options.files = &ops;
    auto s = open(options);
    s->Append("alpha", "chat-1", "e0", messagePayload("x"), &k.alpha);
    const std::string bytes = log();
    ops.mode = mode;
    EXPECT_EQ(CodeOf([&] {
                std::lock_guard<std::mutex> g(s->mutex());
                s->appendBatchLocked("alpha", "chat-1", batchOf({{"b1", "one"}, {"b2", "two"}}), &k.alpha);
              }),
              "internal_error")
        << mode;
    EXPECT_EQ(log(), bytes) << mode;
    ops.mode = ScriptedOps::pass;
    EXPECT_EQ(CodeOf([&] { s->Events(); }), "memory_unavailable") << mode;
    s.reset();
    s = open(options);
    EXPECT_EQ(idsOf(*s), std::vector<std::string>{"e0"}) << mode;
  }
}

TEST_F(MemoryStoreTest, BatchCutAnywhereOpensToAPrefixOfIt) {
  auto s = open();
  s->Append("alpha", "chat-1", "e0", messagePayload("x"), &k.alpha);
  const std::string good = log();
  {
    std::lock_guard<std::mutex> g(s->mutex());
    s->appendBatchLocked("alpha", "chat-1",
                         batchOf({{"b1", std::string(300, 'a')}, {"b2", "two"}, {"b3", std::string(900, 'c')}}),
                         &k.alpha);
  }
  s->Close();
  const std::string whole = log();
  const std::vector<std::string> ids{"e0", "b1", "b2", "b3"};
  // Lengths a write of the batch can have reached: every one next to a line
  // end and a spread of others. The log opens with the batch's whole lines
  // before the cut and the torn rest cut off, also where the cut leaves a
  // whole line without its newline.
  std::set<size_t> cuts;
  for (size_t at = good.size(); at <= whole.size(); at += 53) cuts.insert(at);
  for (size_t nl = whole.find('\n', good.size() - 1); nl != std::string::npos; nl = whole.find('\n', nl + 1)) {
    for (size_t d = 0; d < 3; ++d) {
      if (nl + 1 >= d && nl + 1 - d >= good.size()) cuts.insert(nl + 1 - d);
    }
  }
  for (size_t cut : cuts) {
    const std::string bytes = whole.substr(0, cut);
    writeFile(dir + "/" + kMemoryLog, bytes);
    const size_t lines = size_t(std::count(bytes.begin(), bytes.end(), '\n'));
    s = open();
    ASSERT_EQ(idsOf(*s), std::vector<std::string>(ids.begin(), ids.begin() + lines)) << cut;
    EXPECT_EQ(log(), whole.substr(0, bytes.rfind('\n') + 1)) << cut;
    s->Close();
  }
}

// A torn last line, also one torn just before its newline, was never
// acknowledged and is cut; a whole line whose newline was damaged may have
// been acknowledged: the log is refused and left as it is.
TEST_F(MemoryStoreTest, TornLastLineIsCutAtOpen) {
  auto s = open();
  s->Append("alpha", "chat-1", "e0", messagePayload("x"), &k.alpha);
  s->Close();
  const std::string good = log();
  const std::string whole = Canonical(event("alpha", 2, memoryDigest(event("alpha", 1, kZeros, "e0")), "e1"));
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
  } cases[] = {
      {"torn line", good + whole.substr(0, 40), ""},
      {"torn line without its closing brace", good + whole.substr(0, whole.size() - 1), ""},
      {"whole line without its newline", good + whole, ""},
      {"damaged newline", good + whole + "x", "memory_recovery_required"},
      {"damaged newline of the earlier line", good.substr(0, good.size() - 1) + "x", "memory_recovery_required"},
      {"damaged newline, then a torn line", good.substr(0, good.size() - 1) + "x" + whole.substr(0, 40),
       "memory_recovery_required"},
  };
  for (const auto& c : cases) {
    writeFile(dir + "/" + kMemoryLog, c.bytes);
    if (*c.code != '\0') {
      EXPECT_EQ(CodeOf([&] { open(); }), c.code) << c.name;
      EXPECT_EQ(log(), c.bytes) << c.name;
      continue;
    }
    s = open();
    EXPECT_EQ(log(), good) << c.name;
    EXPECT_EQ(idsOf(*s), std::vector<std::string>{"e0"}) << c.name;
    // The log goes on from its last whole line, and opens again.
    s->Append("alpha", "chat-1", "e1", messagePayload("y"), &k.alpha);
    s->Close();
    s = open();
    EXPECT_EQ(idsOf(*s), (std::vector<std::string>{"e0", "e1"})) << c.name;
    s->Close();
  }
  // The only line, whole without its newline, is cut to an empty log.
  writeFile(dir + "/" + kMemoryLog, good.substr(0, good.size() - 1));
  s = open();
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(s->Events().empty());
}

TEST_F(MemoryStoreTest, DamagedLogsAreRefused) {
  auto s = open();
  std::vector<Signed> events;
  for (int i = 0; i < 3; ++i) {
    events.push_back(s->Append("alpha", "chat-1", "e" + std::to_string(i), messagePayload("x"), &k.alpha));
  }
  s->Close();
  const std::string good = log();
  std::vector<std::string> lines = splitLines(good);
  ASSERT_EQ(lines.size(), 3u);

  testing::MemoryKeys other;
  Signed foreign = SealMemory(other.header("alpha", 1, kZeros, "f1"), messagePayload("x"), other.key, &other.alpha);
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x01;
  std::string flippedSignature = good;
  size_t sig = good.find("\"signature\":\"") + 14;
  flippedSignature[sig] = flippedSignature[sig] == 'A' ? 'B' : 'A';
  struct {
    const char* name;
    std::string content;
    const char* code;
  } cases[] = {
      {"middle line removed", lines[0] + lines[2], "memory_chain_gap_or_fork"},
      {"lines swapped", lines[1] + lines[0] + lines[2], "memory_chain_gap_or_fork"},
      {"flipped signature", flippedSignature, "bad_signature"},
      {"other network", Canonical(foreign) + "\n" + good, "memory_binding_mismatch"},
      {"not an envelope", "{\"body\":1}\n" + good, "memory_recovery_required"},
      {"blank line", lines[0] + "\n" + lines[1], "memory_recovery_required"},
      {"overlong line", std::string(kMaxMemoryLine + 10, ' ') + "\n", "memory_recovery_required"},
  };
  for (const auto& c : cases) {
    writeFile(dir + "/" + kMemoryLog, c.content);
    EXPECT_EQ(openCode(), c.code) << c.name;
    // The damaged log is left as it was for repair.
    EXPECT_EQ(log(), c.content) << c.name;
  }
  writeFile(dir + "/" + kMemoryLog, flipped);
  EXPECT_NE(openCode(), "") << "a flipped byte";

  // Without an author's pin the log no longer opens.
  writeFile(dir + "/" + kMemoryLog, good);
  k.pins.erase("alpha");
  EXPECT_EQ(openCode(), "untrusted_memory_author");
}

// The default replay width follows the cores the process may run on, not
// every core of the machine: a node pinned to one core replays on one.
TEST(UsableCores, FollowTheAffinity) {
  std::thread([] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(usableCores(), unsigned(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(usableCores(), 1u);
  }).join();
}

TEST_F(MemoryStoreTest, ParallelReplayMatchesSerial) {
  {
    auto s = open();
    for (int i = 0; i < 400; ++i) {
      bool a = i % 3 != 0;
      add(*s, a ? "alpha" : "beta", "chat-" + std::to_string(i % 5), "e" + std::to_string(i),
          i % 7 == 0 ? embeddingPayload() : messagePayload("text " + std::to_string(i)));
    }
  }
  MemoryStoreOptions serial, parallel;
  serial.replayThreads = 1;
  parallel.replayThreads = 8;
  std::string expected = state(*open(serial));
  EXPECT_EQ(state(*open(parallel)), expected);

  // A damaged line late in the log and a bad line early give the same first
  // refusal either way.
  std::vector<std::string> lines = splitLines(log());
  std::string content;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 300) content += "[]\n";
    if (i == 350) continue;
    content += lines[i];
  }
  writeFile(dir + "/" + kMemoryLog, content);
  EXPECT_EQ(openCode(serial), "memory_recovery_required");
  EXPECT_EQ(openCode(parallel), "memory_recovery_required");
  std::swap(lines[10], lines[11]);
  content.clear();
  for (const auto& l : lines) content += l;
  content += "{}\n";
  writeFile(dir + "/" + kMemoryLog, content);
  EXPECT_EQ(openCode(serial), "memory_chain_gap_or_fork");
  EXPECT_EQ(openCode(parallel), "memory_chain_gap_or_fork");
}

TEST_F(MemoryStoreTest, PipelinedReplayRefusesAsSerialAcrossBatches) {
  {
    auto s = open();
    for (int i = 0; i < 100; ++i) {
      add(*s, i % 4 != 1 ? "alpha" : "beta", "chat-" + std::to_string(i % 3), "e" + std::to_string(i),
          messagePayload("text " + std::to_string(i)));
    }
  }
  const std::vector<std::string> lines = splitLines(log());
  // Batches of 8 lines: line 7 ends the first, 8 starts the second, 99 is
  // the last. Each damage applies at one line.
  enum Damage { none, garbage, dropped, swapped, torn };
  struct Case {
    const char* name;
    Damage damage;
    size_t at;
    const char* code;
  } cases[] = {
      {"whole log", none, 0, ""},
      {"garbage in the first batch", garbage, 3, "memory_recovery_required"},
      {"garbage ending a batch", garbage, 7, "memory_recovery_required"},
      {"garbage starting a batch", garbage, 8, "memory_recovery_required"},
      {"garbage as the last line", garbage, 99, "memory_recovery_required"},
      {"line dropped at a batch start", dropped, 16, "memory_chain_gap_or_fork"},
      {"lines swapped across batches", swapped, 23, "memory_chain_gap_or_fork"},
      {"blank line after a batch", torn, 32, "memory_recovery_required"},
  };
  MemoryStoreOptions serial, pipelined, oneLine;
  serial.replayThreads = 1;
  serial.replayBatchLines = 8;
  pipelined.replayThreads = 4;
  pipelined.replayBatchLines = 8;
  oneLine.replayThreads = 3;
  oneLine.replayBatchLines = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> l = lines;
    if (c.damage == garbage) l[c.at] = "[]\n";
    if (c.damage == dropped) l.erase(l.begin() + long(c.at));
    if (c.damage == swapped) std::swap(l[c.at], l[c.at + 1]);
    if (c.damage == torn) l.insert(l.begin() + long(c.at), "\n");
    std::string content;
    for (const auto& line : l) content += line;
    writeFile(dir + "/" + kMemoryLog, content);
    EXPECT_EQ(openCode(serial), c.code);
    EXPECT_EQ(openCode(pipelined), c.code);
    EXPECT_EQ(openCode(oneLine), c.code);
    if (c.damage == none) {
      std::string expected = state(*open(serial));
      EXPECT_EQ(state(*open(pipelined)), expected);
      EXPECT_EQ(state(*open(oneLine)), expected);
      EXPECT_EQ(open(pipelined)->Events().size(), 100u);
    }
  }

  // Two damages in batches that are verified at the same time: the one
  // earlier in the log refuses, whichever batch its verification ends first.
  struct Pair {
    const char* name;
    size_t dropped, garbage;  // line numbers in the undamaged log
    const char* code;
  } pairs[] = {
      {"gap two batches before garbage", 17, 40, "memory_chain_gap_or_fork"},
      {"garbage two batches before a gap", 41, 18, "memory_recovery_required"},
      {"gap in the batch after garbage", 30, 22, "memory_recovery_required"},
  };
  for (const auto& c : pairs) {
    SCOPED_TRACE(c.name);
    std::string content;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == c.dropped) continue;
      content += i == c.garbage ? std::string("[]\n") : lines[i];
    }
    writeFile(dir + "/" + kMemoryLog, content);
    EXPECT_EQ(openCode(serial), c.code);
    EXPECT_EQ(openCode(pipelined), c.code);
    EXPECT_EQ(openCode(oneLine), c.code);
  }
}

TEST_F(MemoryStoreTest, OpeningRules) {
  auto code = [&](const MemoryBinding& b, const std::map<std::string, std::string>& pins, const std::string& key) {
    return CodeOf([&] { OpenMemoryStore(dir, b, pins, key); });
  };
  EXPECT_EQ(code({"net 1", "agent-1"}, k.pins, k.key), "invalid_memory_binding");
  EXPECT_EQ(code({"net-1", ""}, k.pins, k.key), "invalid_memory_binding");
  EXPECT_EQ(code(k.binding, k.pins, k.key.substr(1)), "invalid_memory_binding");
  EXPECT_EQ(code(k.binding, {}, k.key), "invalid_memory_binding");
  EXPECT_EQ(code(k.binding, {{"bad author", k.pins["alpha"]}}, k.key), "invalid_memory_pin");
  EXPECT_EQ(code(k.binding, {{"alpha", Encode("short")}}, k.key), "invalid_encoding");
  EXPECT_FALSE(std::filesystem::exists(dir));

  // The directory and its parents are created private.
  dir = tmp.file("a/b/events");
  open()->Close();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/" + kMemoryLog).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string link = tmp.file("link");
  std::filesystem::create_directory_symlink(dir, link);
  std::string real = dir;
  dir = link;
  EXPECT_EQ(openCode(), "unsafe_memory_directory");
  dir = real;

  ::chmod(dir.c_str(), 0750);
  EXPECT_EQ(openCode(), "nonprivate_journal");
  ::chmod(dir.c_str(), 0700);

  std::string logPath = dir + "/" + kMemoryLog;
  ::chmod(logPath.c_str(), 0640);
  EXPECT_EQ(openCode(), "nonprivate_journal");
  ::chmod(logPath.c_str(), 0600);
  ASSERT_EQ(::link(logPath.c_str(), tmp.file("second-name").c_str()), 0);
  EXPECT_EQ(openCode(), "unsafe_journal_path");
  ::unlink(tmp.file("second-name").c_str());
  std::filesystem::remove(dir + "/" + kMemoryLock);
  std::filesystem::create_symlink(logPath, dir + "/" + kMemoryLock);
  EXPECT_EQ(openCode(), "unsafe_journal_path");
  std::filesystem::remove(dir + "/" + kMemoryLock);
  EXPECT_EQ(openCode(), "");
}

}  // namespace
}  // namespace security
