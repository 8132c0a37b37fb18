// Source rotation over the socket: chains of moves from a bound root, the
// rotated form of a source lookup, replays that write nothing, the checks
// of the conversation under the engine lock, and the refusals of damaged
// source and rotation books.
#include <gtest/gtest.h>

#include "security/broker/source_fixture.h"

namespace security {
namespace {

using testing::chatSource;
using testing::MemoryNode;
using testing::ReplyView;
using testing::rotation;

// The bound root and the targets of the first and second move. Provider and project come from
// chatSource's defaults, as a move may change only the thread.
const ConversationSource kRoot = chatSource("thread-0");
const ConversationSource kFirst = chatSource("thread-1");
const ConversationSource kSecond = chatSource("thread-2");

// A bound root whose conversation has task t1 with a summary message and a
// checkpoint "cp1" of this device.
struct Rotation : ::testing::Test {
  MemoryNode m;
  // Another installation pinned in the network's configuration.
  testing::OtherAuthor other;
  std::string conversation;
  void SetUp() override {
    m.configure([&](memoryConfig& c) { c.pins[other.id] = other.publicKey(); });
    ReplyView bound = m.ask("memory.source.ensure", [](Wire& w) { w.source = kRoot; });
    ASSERT_TRUE(bound.allowed()) << bound.line;
    conversation = bound.text("conversation");
    m.append(conversation, "t1", testing::created("t1", "goal"));
    m.append(conversation, "m1", testing::message("t1", "m1", "user", "hello"));
    checkpoint("t1", "cp1", "s1", "m1");
  }
  // A summary message and a checkpoint of this device naming it.
  void checkpoint(const std::string& task, const std::string& id, const std::string& summaryMessage,
                  const std::string& after) {
    // `after` is the parent of the summary message and must already exist: s1 hangs under m1, and
    // s2 later under s1. A missing parent would make the view incomplete, and each new move would
    // be refused for that instead of the reason under test.
    m.append(conversation, summaryMessage, testing::message(task, summaryMessage, "assistant", "sum", after));
    ReplyView r = m.ask("memory.checkpoint", [&](Wire& w) {
      w.conversation = conversation;
      w.eventID = id;
      w.key = task;
      w.messageRef = summaryMessage;  // the summary is that message
    });
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(r.allowed()) << r.line;
  }
  ReplyView rotate(const SourceRotation& r) {
    return m.ask("memory.source.rotate", [&](Wire& w) { w.rotation = r; });
  }
  // `op` lets a test send "memory.source.ensure" with the same source and hold both operations to
  // one answer.
  ReplyView get(const ConversationSource& s, const char* op = "memory.source.get") {
    return m.ask(op, [&](Wire& w) { w.source = s; });
  }
  std::string runtimeFile() { return m.memoryDir() + "/" + kRuntimeSourcesFile; }
  std::string bookFile() { return m.memoryDir() + "/" + kSourceBookFile; }
  // Acceptable in the state SetUp leaves: epoch 0, from the bound root, naming the latest
  // checkpoint. Tests that expect a refusal change the request or the state around it.
  SourceRotation firstMove() { return rotation("r1", conversation, 0, kRoot, kFirst, "cp1"); }
};

// Takes one conversation from epoch 0 to 2, trying replays and refusals at epoch 1, then looks up
// each thread of the finished chain.
TEST_F(Rotation, TwoMovesFormAChainThatLookupsFollow) {
  const SourceRotation first = firstMove();
  ReplyView one = rotate(first);
  ASSERT_TRUE(one.allowed()) << one.line;
  EXPECT_EQ(one.number("epoch"), 1);
  EXPECT_EQ(one.text("conversation"), conversation);
  EXPECT_EQ(one.text("network"), "net-1");
  EXPECT_EQ(one.text("device"), "dev-1");
  EXPECT_EQ(Canonical(one.record<SourceRotation>("request")), Canonical(first));
  EXPECT_TRUE(one.flag("context_only"));
  EXPECT_FALSE(one.flag("execution_authorized"));

  // The same request again answers the same and writes nothing, even while
  // an action waits for its receipt; any changed field is a conflict.
  const std::string bytes = testing::readFile(runtimeFile());
  EXPECT_EQ(rotate(first).line, one.line);
  EXPECT_EQ(testing::readFile(runtimeFile()), bytes);
  SourceRotation changed = first;
  changed.checkpoint = "cp9";
  // That no checkpoint "cp9" exists plays no part: the known request id settles the answer before
  // any checkpoint is looked at.
  EXPECT_EQ(rotate(changed).code(), "source_rotation_request_conflict");

  // The second move needs a checkpoint newer than the one the first move named; with "cp1" again
  // it would be refused as no progress, as the first row below shows.
  checkpoint("t1", "cp2", "s2", "s1");
  struct Refused {
    const char* name;
    SourceRotation request;
    const char* code;
  };
  // Each row is a valid request that fails a later check, and its code shows which check comes
  // first. Thread "thread-1b" is new, so that row gets past the target scan and fails on its
  // previous source. The next row aims at the id of thread-1, which the scan refuses before it
  // compares the previous source.
  const std::vector<Refused> refused = {
      {"same checkpoint", rotation("r2", conversation, 1, kFirst, kSecond, "cp1"), "source_rotation_no_progress"},
      {"from the root", rotation("r2", conversation, 0, kRoot, kSecond, "cp2"), "source_rotation_stale"},
      {"old epoch", rotation("r2", conversation, 0, kFirst, kSecond, "cp2"), "source_rotation_stale"},
      {"to the root", rotation("r2", conversation, 1, kFirst, kRoot, "cp2"), "source_rotation_target_used"},
      {"to a used target in another project",
       rotation("r2", conversation, 1, chatSource("thread-1", "proj-x"), chatSource("thread-1b", "proj-x"), "cp2"),
       "source_rotation_stale"},
      {"to an earlier target of another project",
       rotation("r2", conversation, 1, chatSource("thread-5", "proj-x"), chatSource("thread-1", "proj-x"), "cp2"),
       "source_rotation_target_used"},
      {"an older checkpoint", rotation("r2", conversation, 1, kFirst, kSecond, "cp0"), "source_rotation_checkpoint"},
  };
  for (const Refused& r : refused) EXPECT_EQ(rotate(r.request).code(), r.code) << r.name;
  // The refused rows share the id "r2" and leave no trace, so the accepted move below can still
  // use it.
  EXPECT_EQ(testing::readFile(runtimeFile()), bytes);

  ReplyView two = rotate(rotation("r2", conversation, 1, kFirst, kSecond, "cp2"));
  ASSERT_TRUE(two.allowed()) << two.line;
  EXPECT_EQ(two.number("epoch"), 2);

  struct Lookup {
    ConversationSource source;
    bool current;
    const char* parent;
  };
  const std::string bookBytes = testing::readFile(bookFile());
  // All three threads report epoch 2, the conversation's latest, but only the last is current. The
  // root was no move's target and has no parent message; the others have the summary message of
  // the checkpoint their move named.
  for (const Lookup& l : {Lookup{kRoot, false, ""}, Lookup{kFirst, false, "s1"}, Lookup{kSecond, true, "s2"}}) {
    for (const char* op : {"memory.source.get", "memory.source.ensure"}) {
      ReplyView r = get(l.source, op);
      ASSERT_TRUE(r.allowed()) << r.line;
      EXPECT_TRUE(r.flag("bound")) << l.source.thread;
      EXPECT_EQ(r.text("conversation"), conversation) << l.source.thread;
      EXPECT_EQ(r.number("runtime_epoch"), 2) << l.source.thread;
      EXPECT_EQ(r.flag("runtime_current"), l.current) << l.source.thread;
      EXPECT_EQ(r.text("parent_message"), l.parent) << l.source.thread;
      EXPECT_EQ(r.record<ConversationSource>("source"), l.source);
    }
  }
  // Ensuring sources of the moved conversation wrote nothing.
  EXPECT_EQ(testing::readFile(bookFile()), bookBytes);
  // A source sharing a moved source's id but not its project conflicts.
  EXPECT_EQ(get(chatSource("thread-1", "proj-x")).code(), "runtime_source_conflict");
  // This conflict comes through the source book and exists only because the conversation has
  // moved; the one above comes through a move's target.
  EXPECT_EQ(get(chatSource("thread-0", "proj-x"), "memory.source.ensure").code(), "runtime_source_conflict");
  EXPECT_FALSE(get(chatSource("thread-9")).flag("bound"));
}

TEST_F(Rotation, InvalidRequestsAndReadOnlyNetworks) {
  struct Case {
    const char* name;
    std::function<void(Wire&)> fill;
  };
  // Each row starts from a fresh acceptable move, so its edit alone causes the refusal. `edit` is
  // captured by value because the returned function outlives this call.
  auto with = [this](const std::function<void(SourceRotation&)>& edit) {
    return [this, edit](Wire& w) {
      SourceRotation r = firstMove();
      edit(r);
      w.rotation = r;
    };
  };
  // 255 is the highest expected epoch that is valid, so 256 is the first one refused. The last row
  // carries a valid rotation and fails only for the extra `key`.
  const std::vector<Case> cases = {
      {"no rotation", [](Wire&) {}},
      {"another provider", with([](SourceRotation& r) { r.next.provider = "other"; })},
      {"another project", with([](SourceRotation& r) { r.next.project = "proj-2"; })},
      {"the same thread", with([](SourceRotation& r) { r.next.thread = r.previous.thread; })},
      {"expected epoch 256", with([](SourceRotation& r) { r.expectedEpoch = 256; })},
      {"version 2", with([](SourceRotation& r) { r.version = 2; })},
      {"request id with a space", with([](SourceRotation& r) { r.requestID = "r 1"; })},
      {"empty checkpoint", with([](SourceRotation& r) { r.checkpoint.clear(); })},
      {"invalid previous", with([](SourceRotation& r) { r.previous.project.clear(); })},
      {"another request field", [this](Wire& w) {
         w.rotation = firstMove();
         w.key = "k";
       }},
  };
  for (const Case& c : cases) EXPECT_EQ(m.code("memory.source.rotate", c.fill), "invalid_source_rotation") << c.name;
  // Comes last because the setting stays for the rest of the test. The move sent next is the
  // unedited one, so only the read-only setting can refuse it.
  m.configure([](memoryConfig& c) { c.readOnly = true; });
  EXPECT_EQ(rotate(firstMove()).code(), "invalid_source_rotation");
  EXPECT_FALSE(entryExists(runtimeFile()));
}

TEST_F(Rotation, UnresolvedActionBlocksNewMovesOnly) {
  // Has to happen before the dispatch below, which would block it.
  ASSERT_TRUE(rotate(firstMove()).allowed());
  checkpoint("t1", "cp2", "s2", "s1");
  // A dispatch whose outcome stays unknown leaves its attempt unresolved.
  {
    auto c = testing::admittedOn(m.served.socket(), testing::runIntent());
    // Ends the admitted action with its outcome lost. The check for the receipt in the answer
    // shows that the server has dealt with it before the next request is sent.
    c->write(R"({"op":"finish","state":"lost"})" "\n");
    EXPECT_NE(c->rest().find("dispatch_receipt"), std::string::npos);
  }
  const std::string bytes = testing::readFile(runtimeFile());
  // The books and the checkpoint would allow this move; the refusal comes out of the engine's idle
  // check, before the conversation is read.
  EXPECT_EQ(rotate(rotation("r2", conversation, 1, kFirst, kSecond, "cp2")).code(), "metadata_unresolved_actions");
  // The replay is answered from the book before the engine is reached, so the unresolved action
  // does not matter.
  EXPECT_EQ(rotate(firstMove()).number("epoch"), 1);
  EXPECT_EQ(testing::readFile(runtimeFile()), bytes);
}

TEST_F(Rotation, ConversationMustBeCompleteSettledAndCheckpointedHere) {
  // Another installation's later checkpoint on another task is never the
  // one to name, and does not hide this device's own.
  const memoryConfig config = m.config();
  m.append(conversation, "t2", testing::created("t2", "second goal"));
  // The other author's checkpoint carries the heads as they stand after t2 was created.
  const Map<MemoryHead> cut = m.ask("memory.status").record<Map<MemoryHead>>("heads");
  const MemoryHeads heads(cut.begin(), cut.end());
  const Signed theirs = other.next(config, "cp-other",
                                   testing::transcriptPayload(testing::checkpoint("t2", heads, "their summary")));
  ReplyView applied = m.ask("memory.apply", [&](Wire& w) { w.signed_ = theirs; });
  ASSERT_TRUE(applied.allowed()) << applied.line;
  // The checkpoint is in the conversation, but latestOwnCheckpoint passes over it and yields
  // "cp1", which is not the one named. Nothing is written, so "r1" stays free for the next
  // request.
  EXPECT_EQ(rotate(rotation("r1", conversation, 0, kRoot, kFirst, "cp-other")).code(), "source_rotation_checkpoint");

  // A message whose parent is missing makes the view incomplete.
  m.append(conversation, "orphan", testing::message("t1", "orphan", "user", "x", "no-such-message"));
  // The same move succeeds in ChainWithAnotherInstallationsCheckpointStillMovesOnItsOwn, where the
  // orphan is absent, so the incomplete view is the only reason here.
  EXPECT_EQ(rotate(firstMove()).code(), "source_rotation_incomplete");
  EXPECT_FALSE(entryExists(runtimeFile()));
}

TEST_F(Rotation, AnActionAwaitingItsReceiverIsUncertain) {
  // An observation with the outcome "unknown" marks the action in the conversation itself. The
  // refusal therefore comes from requireSettled, with another code than the lost dispatch, which
  // the engine stops.
  m.append(conversation, "o1",
           testing::observed("t1", "act-1", "dev-2", std::string(64, 'a'), "unknown"));
  EXPECT_EQ(rotate(firstMove()).code(), "source_rotation_uncertain");
}

TEST_F(Rotation, ChainWithAnotherInstallationsCheckpointStillMovesOnItsOwn) {
  m.append(conversation, "t2", testing::created("t2", "second goal"));
  const Map<MemoryHead> cut = m.ask("memory.status").record<Map<MemoryHead>>("heads");
  const MemoryHeads heads(cut.begin(), cut.end());
  ASSERT_TRUE(m.ask("memory.apply", [&](Wire& w) {
                 w.signed_ = other.next(m.config(), "cp-other",
                                        testing::transcriptPayload(testing::checkpoint("t2", heads, "later")));
               }).allowed());
  ReplyView moved = rotate(firstMove());
  ASSERT_TRUE(moved.allowed()) << moved.line;
  // The parent message is that of "cp1", although the other installation's checkpoint was written
  // later.
  EXPECT_EQ(get(kFirst).text("parent_message"), "s1");
}

// ---- Damaged books: one table for both files ----

// The JSON of a runtime book for "net-1" with the given entries.
std::string runtimeJSON(MemoryNode& m, const std::vector<sourceTransition>& entries) {
  const memoryConfig c = m.config();
  // The entries are taken as given, without any chain check, which is what lets the tests build
  // broken books.
  runtimeSourceBook book{1, c.agent, "dev-1", c.ownerKey, List<sourceTransition>(entries)};
  // An empty list must be written as "[]" and not as null: the "entries null" case searches for
  // those two characters to replace them.
  book.entries.markPresent();
  return Canonical(book);
}

TEST_F(Rotation, DamagedBooksGiveTheirCodes) {
  // Gives thread-9 a conversation of its own for the last row. It is bound before `goodBook` is
  // read, so restoring the file after each row keeps the binding.
  const ConversationSource bound = chatSource("thread-9");
  ASSERT_TRUE(m.ask("memory.source.ensure", [&](Wire& w) { w.source = bound; }).allowed());
  const memoryConfig c = m.config();
  const std::string goodBook = testing::readFile(bookFile());
  std::string rootID = sourceID(kRoot);
  // Ends right after the "sources" key; each row adds the value and the closing braces.
  const std::string bookHead = R"({"version":1,"agent":")" + c.agent + R"(","device":"dev-1","owner":")" +
                               c.ownerKey + R"(","sources":)";
  // Left open inside the conversation string, so a row chooses the conversation and closes the
  // text. It begins with a quote and the 64 digits of the id, so substr(65) drops the id and keeps
  // the quote that ends the key.
  const std::string rootBinding = "\"" + rootID + R"(":{"source":{"provider":"codex","project":"proj-1","thread":"thread-0"},"conversation":")";
  const sourceTransition move{firstMove(), 1, "s1"};
  // Expected epoch 0 allows only epoch 1, so 2 breaks the rule while the request itself stays
  // valid.
  sourceTransition badEpoch = move;
  badEpoch.epoch = 2;
  sourceTransition second{rotation("r2", conversation, 1, kFirst, kSecond, "cp2"), 2, ""};
  sourceTransition secondSameID = second;
  secondSameID.request.requestID = "r1";
  // Nothing binds thread-7, so this first entry has no root to start from.
  sourceTransition fromElsewhere{rotation("r1", conversation, 0, chatSource("thread-7"), kSecond, "cp1"), 1, ""};

  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* code;
  };
  // One file is damaged per row, and all three operations must give the same code. In the two
  // rename rows a well-formed book of one kind lies under the other's name, so no byte needs to be
  // broken. The second of them puts `goodBook` back, or the missing source book would be a second
  // fault.
  const std::vector<Case> cases = {
      {"leftover sources.enc.new", [&] { writeNewFile(bookFile() + ".new", "{"); }, "source_binding_recovery_required"},
      {"sources.enc not a vault", [&] { writePrivateBytes(bookFile(), "not json"); }, "source_binding_unavailable"},
      {"sources.enc readable by the group",
       [&] { ASSERT_EQ(::chmod(bookFile().c_str(), 0640), 0); }, "source_binding_unavailable"},
      {"sources.enc bad base64",
       [&] { writePrivateBytes(bookFile(), R"({"nonce":"!!","data":"AAAA"})"); }, "source_binding_corrupt"},
      {"sources.enc sealed as another kind",
       [&] { testing::plantRuntimeSources(m, runtimeJSON(m, {})); ::rename(runtimeFile().c_str(), bookFile().c_str()); },
       "source_binding_corrupt"},
      {"sources null", [&] { testing::plantSourceBook(m, bookHead + "null}"); }, "source_binding_corrupt"},
      {"member key not its source's id",
       [&] { testing::plantSourceBook(m, bookHead + "{\"" + std::string(64, 'a') + rootBinding.substr(65) + conversation + "\"}}}"); },
       "source_binding_corrupt"},
      {"conversation not derived",
       [&] { testing::plantSourceBook(m, bookHead + "{" + rootBinding + "chat-1\"}}}"); }, "source_binding_corrupt"},
      {"another agent",
       [&] {
         std::string json = bookHead + "{}}";
         // Only the JSON names another agent; plantSourceBook seals it for the right one. The file
         // therefore opens, and the refusal comes from the check of the content.
         json.replace(json.find(c.agent), c.agent.size(), "agent-x");
         testing::plantSourceBook(m, json);
       },
       "source_binding_corrupt"},
      {"leftover runtime-sources.enc.new", [&] { writeNewFile(runtimeFile() + ".new", "{"); },
       "runtime_source_recovery_required"},
      {"runtime-sources.enc not a vault", [&] { writePrivateBytes(runtimeFile(), "[]"); }, "runtime_source_unavailable"},
      {"runtime-sources.enc under another key",
       [&] { testing::plantSourceBook(m, bookHead + "{}}"); ::rename(bookFile().c_str(), runtimeFile().c_str()); writePrivateBytes(bookFile(), goodBook); },
       "runtime_source_corrupt"},
      {"entries null",
       [&] { std::string j = runtimeJSON(m, {}); j.replace(j.find("[]"), 2, "null"); testing::plantRuntimeSources(m, j); },
       "runtime_source_corrupt"},
      {"epoch not expected plus one", [&] { testing::plantRuntimeSources(m, runtimeJSON(m, {badEpoch})); },
       "runtime_source_corrupt"},
      {"one request id twice", [&] { testing::plantRuntimeSources(m, runtimeJSON(m, {move, secondSameID})); },
       "runtime_source_corrupt"},
      {"first move not from the root", [&] { testing::plantRuntimeSources(m, runtimeJSON(m, {fromElsewhere})); },
       "runtime_source_corrupt"},
      {"second move not from the first's target",
       [&] {
         sourceTransition skip = second;
         // Request id, expected epoch 1 and target all fit; just the previous source differs from
         // thread-1, where the first move ended.
         skip.request.previous = chatSource("thread-8");
         testing::plantRuntimeSources(m, runtimeJSON(m, {move, skip}));
       },
       "runtime_source_corrupt"},
      {"target bound to another conversation",
       // thread-9 is bound to a conversation of its own.
       [&] {
         // A sound chain on its own, from the root at epoch 0. Only the source book speaks against
         // its target, hence the conflict code instead of the corrupt one.
         const sourceTransition onto{rotation("r1", conversation, 0, kRoot, bound, "cp1"), 1, ""};
         testing::plantRuntimeSources(m, runtimeJSON(m, {onto}));
       },
       "runtime_source_conflict"},
  };
  for (const Case& k : cases) {
    k.plant();
    for (const char* op : {"memory.source.get", "memory.source.ensure"}) {
      EXPECT_EQ(get(kRoot, op).code(), k.code) << k.name << " " << op;
    }
    // On good books this move would be accepted, so the code shows that the books are loaded and
    // checked first. Being refused, it writes nothing that would reach the next row.
    EXPECT_EQ(rotate(firstMove()).code(), k.code) << k.name;
    // Back to the good state.
    for (const std::string& f : {bookFile(), runtimeFile()}) {
      ::unlink((f + ".new").c_str());
    }
    ::unlink(runtimeFile().c_str());
    writePrivateBytes(bookFile(), goodBook);
    // Proves the repair; otherwise the next row's code could come from this row's damage.
    ASSERT_TRUE(get(kRoot).allowed()) << k.name;
  }
}

// The writer refuses exactly the books that the strict reader would refuse.
TEST_F(Rotation, WriterQuotaMatchesTheReader) {
  const memoryConfig c = m.config();
  struct Case {
    size_t plain;        // entries without a parent message
    size_t withParent;   // entries with one
    size_t projectBytes;
    bool readable;
  };
  // 6 values for the book, 16 per plain entry, 17 with a parent message:
  // 4096 exactly, one more, and a sealed file too large for the reader.
  const std::vector<Case> cases = {
      {7, 234, 1, true}, {6, 235, 1, false}, {20, 0, 4096, true}, {24, 0, 4096, false}};
  // The counts are 6 + 7*16 + 234*17 = 4096 and 6 + 6*16 + 235*17 = 4097, both with 241 entries,
  // so the limit of 256 entries plays no part. Each entry holds the project twice: 20 entries
  // carry 163840 bytes of it, 24 carry 196608, which fill 262144 characters of base64 before
  // anything else is added.
  for (const Case& k : cases) {
    runtimeSourceBook book{1, c.agent, "dev-1", c.ownerKey, {}};
    // Entry i leads from thread t<i> to the next and turns epoch i into i + 1. No source book
    // binds t0, which does not matter because the writer checks size and readability, not chains.
    for (size_t i = 0; i < k.plain + k.withParent; ++i) {
      const std::string project(k.projectBytes, 'p');
      SourceRotation r = rotation("r" + std::to_string(i), conversation, i, chatSource("t" + std::to_string(i), project),
                                  chatSource("t" + std::to_string(i + 1), project), "cp");
      book.entries.push_back(sourceTransition{r, i + 1, i < k.plain ? "" : "s"});
    }
    const std::string json = Canonical(book);
    runtimeSourceBook back;
    // Stands for the reader: the JSON must parse under the strict limits and its sealed form must
    // fit the file limit. Only the length of the sealed text is used, so the associated data can
    // be any string.
    const bool readable = CodeOf([&] { Strict(json, back); }).empty() &&
                          sealMemoryBook(m.server(), json, "aad").size() <= kMaxPrivateFile;
    EXPECT_EQ(readable, k.readable) << k.plain << "+" << k.withParent;
    // The writer is called directly and not over the socket, so the test itself takes the mutex
    // its callers hold.
    std::lock_guard<std::mutex> lock(m.server().mu);
    const std::string code = CodeOf([&] { writeRuntimeSources(m.server(), c, book); });
    // Equality tests both directions: the writer must not store a book that could not be read
    // back, nor refuse one that could.
    EXPECT_EQ(code.empty(), readable) << k.plain << "+" << k.withParent << " " << k.projectBytes << ": " << code;
    if (!readable) {
      EXPECT_EQ(code, "runtime_source_quota");
    }
    ::unlink(runtimeFile().c_str());
  }
}

}  // namespace
}  // namespace security
