// The memory operations over the real socket of a served node: status and
// initialisation, appends and the event pages with their item and byte
// limits, apply, the write marks, the recovery and trust states, read-only
// refusals and every operation's field-set refusals.
#include "security/broker/memory_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "security/broker/memory_fixture.h"
#include "security/memory/sharing.h"
#include "security/memory/semantic_fixture.h"
#include "security/task/admission.h"
#include "security/task/continuation_fixture.h"
#include "security/task/store_readers.h"

namespace security {
namespace {

using testing::MemoryNode;
using testing::OtherAuthor;
using testing::readFile;
using testing::ReplyView;

// Working memory is the payload kind these tests append as account notes, note removals and
// sharing rules. The kind matters as well as the text: the same removal wrapped by text() is
// refused with "account_note_target".
MemoryPayload note(const std::string& text) { return testing::workingMemory(text); }

MemoryPayload text(const std::string& t) { return testing::messagePayload(t); }

TEST(MemoryOps, StatusBeforeAndAfterInitialize) {
  MemoryNode m;
  ReplyView before = m.ask("memory.status");
  ASSERT_TRUE(before.allowed()) << before.line;
  // The whole line is compared, so a key too many, such as "heads" or "count", fails the test as
  // surely as a wrong flag.
  EXPECT_EQ(before.line, R"({"allowed":true,"can_initialize":true,"initialized":false,"network":"net-1"})");
  // Asking for the status must leave the disk untouched; the directory appears with
  // "memory.initialize".
  EXPECT_FALSE(std::filesystem::exists(m.memoryDir()));

  ReplyView init = m.ask("memory.initialize");
  ASSERT_TRUE(init.allowed()) << init.line;
  memoryConfig c = m.config();
  EXPECT_TRUE(init.flag("initialized"));
  EXPECT_TRUE(init.flag("can_initialize"));
  EXPECT_EQ(init.text("network"), "net-1");
  EXPECT_EQ(init.text("agent"), c.agent);
  // The kind is checked as well as the emptiness, since a value of another kind would have no
  // members either.
  EXPECT_EQ(init.at("heads").kind, json::Value::Kind::Object);
  EXPECT_TRUE(init.at("heads").members.empty());
  EXPECT_EQ(init.number("count"), 0);
  EXPECT_EQ(init.number("note_count"), 0);
  EXPECT_EQ(init.number("note_revision"), 0);
  EXPECT_EQ(init.number("note_delete_protocol"), 1);
  EXPECT_TRUE(init.flag("memory_ready"));
  EXPECT_FALSE(init.flag("read_only"));
  // Both directory levels are private to the owner. The recovery test below shows that adding
  // group bits to the inner one makes the memory unusable.
  EXPECT_EQ(testing::modeOf(m.served.node.dir + "/memory-v1"), 0700u);
  EXPECT_EQ(testing::modeOf(m.memoryDir()), 0700u);
  EXPECT_EQ(testing::modeOf(m.memoryDir() + "/config.enc"), 0600u);

  // The sealed bytes witness that a second initialise keeps the configuration. A new content key
  // in its place would leave the events already sealed under the old one unreadable.
  const std::string sealed = readFile(m.memoryDir() + "/config.enc");
  ReplyView again = m.ask("memory.initialize");
  EXPECT_TRUE(again.flag("initialized"));
  EXPECT_EQ(readFile(m.memoryDir() + "/config.enc"), sealed);

  // Heads, counts and notes follow the log.
  Signed first = m.append("notes", "n1", note("the build uses ninja"));
  m.append("chat-1", "e1", text("hello"));
  ReplyView after = m.ask("memory.status");
  EXPECT_EQ(after.number("count"), 2);
  EXPECT_EQ(after.number("note_count"), 1);
  EXPECT_EQ(after.number("note_revision"), 1);
  // The chain belongs to the author and not to the conversation: n1 in "notes" and e1 in "chat-1"
  // are sequences 1 and 2 of dev-1, so there is one head, at 2.
  ASSERT_EQ(after.at("heads").members.size(), 1u);
  EXPECT_EQ(after.at("heads").members[0].key, "dev-1");
  EXPECT_EQ(after.record<Map<MemoryHead>>("heads").at("dev-1").sequence, 2u);
  EXPECT_EQ(readFile(m.memoryDir() + "/config.enc"), sealed);
  (void)first;
}

TEST(MemoryOps, NetworksOutsideTheOwnersReach) {
  MemoryNode m;
  LocalPolicy p = m.served.node.policy();
  NetworkPolicy foreign = p.networks.at("net-1");
  // net-2 stays a known network of the policy but is owned by a freshly generated key that this
  // node does not hold. That separates "not in the policy" from "in the policy but not ours".
  foreign.ownerKey = Encode(GenerateEd25519Key().view().substr(32));
  p.networks["net-2"] = foreign;
  m.served.node.writePolicy(p);

  // An unknown network is denied outright even for the status. For the known but foreign net-2 the
  // status answers with can_initialize false, initialise asks for the owner, and a read fails
  // because no memory exists there.
  EXPECT_EQ(m.code("memory.status", [](Wire& w) { w.network = "net-9"; }), "memory_network_denied");
  ReplyView status = m.ask("memory.status", [](Wire& w) { w.network = "net-2"; });
  EXPECT_EQ(status.line, R"({"allowed":true,"can_initialize":false,"initialized":false,"network":"net-2"})");
  EXPECT_EQ(m.code("memory.initialize", [](Wire& w) { w.network = "net-2"; }), "memory_owner_required");
  EXPECT_EQ(m.code("memory.read", [](Wire& w) { w.network = "net-2"; }), "memory_not_initialized");
}

TEST(MemoryOps, AppendedEventsOpenUnderTheConfiguration) {
  MemoryNode m;
  ASSERT_TRUE(m.ask("memory.initialize").allowed());
  memoryConfig c = m.config();
  Signed packet = m.append("chat-1", "e1", text("hello"));
  // The test opens the packet by itself, with nothing but values from the configuration: the
  // content key, the network and agent it is bound to, and the pinned author keys.
  SecretBytes key(Decode(c.contentKey, 32));
  OpenedMemory o = OpenMemory(packet, MemoryBinding{c.network, c.agent},
                              std::map<std::string, std::string>(c.pins.begin(), c.pins.end()), key.view());
  EXPECT_EQ(o.header.author, "dev-1");
  EXPECT_EQ(o.header.eventID, "e1");
  EXPECT_EQ(o.payload, text("hello"));
  // The same append again answers the stored event and writes nothing.
  EXPECT_EQ(m.append("chat-1", "e1", text("hello")), packet);
  // The repeated append was answered from the log, so the count is still one.
  EXPECT_EQ(m.ask("memory.status").number("count"), 1);
  // An event id stands for one payload. Reusing e1 with other text is a conflict and does not
  // replace the stored "hello".
  EXPECT_EQ(m.code("memory.append",
                   [](Wire& w) {
                     w.conversation = "chat-1";
                     w.eventID = "e1";
                     w.memoryPayload = text("other");
                   }),
            "memory_event_conflict");
  // One mark for the write that moved the head, none for the repeat.
  EXPECT_EQ(m.writes->taken(), std::vector<std::string>{"net-1 memory.append"});
}

TEST(MemoryOps, ReadPagesOfSixItems) {
  MemoryNode m;
  ASSERT_TRUE(m.ask("memory.initialize").allowed());
  // Eight events against a page of six give one full page and a rest of two.
  for (int i = 0; i < 8; ++i) m.append("chat-1", "e" + std::to_string(i), text("message " + std::to_string(i)));

  auto page = [&](int64_t offset) { return m.ask("memory.read", [&](Wire& w) { w.offset = offset; }); };
  ReplyView first = page(0);
  ASSERT_TRUE(first.allowed()) << first.line;
  ASSERT_EQ(first.items().size(), 6u);
  // The next offset is what the client sends back as its offset: 0 leads to 6, and 6 leads to 8.
  EXPECT_EQ(first.number("next_offset"), 6);
  EXPECT_FALSE(first.flag("done"));
  // Each item is the opened header and payload, in log order.
  for (size_t i = 0; i < 6; ++i) {
    // Wrapping a single item as a ReplyView lends it the record readers; there is no reply line of
    // its own, hence the empty string.
    ReplyView item{first.items()[i], ""};
    MemoryHeader h = item.record<MemoryHeader>("header");
    EXPECT_EQ(h.eventID, "e" + std::to_string(i));
    // Sequences count from 1 while offsets count from 0, so the item at offset i carries sequence
    // i + 1.
    EXPECT_EQ(h.sequence, i + 1);
    EXPECT_EQ(item.record<MemoryPayload>("payload"), text("message " + std::to_string(i)));
  }
  ReplyView second = page(6);
  EXPECT_EQ(second.items().size(), 2u);
  EXPECT_EQ(second.number("next_offset"), 8);
  EXPECT_TRUE(second.flag("done"));

  // An offset equal to the length is valid and gives an empty, finished page. A client can
  // therefore ask again from its last "next_offset" to look for new events without being refused.
  ReplyView end = page(8);
  EXPECT_TRUE(end.allowed());
  EXPECT_EQ(end.at("items").kind, json::Value::Kind::Array);
  EXPECT_TRUE(end.items().empty());
  EXPECT_EQ(end.number("next_offset"), 8);
  EXPECT_TRUE(end.flag("done"));

  // With eight events the valid offsets are 0 to 8, so 9 is the first one refused at the upper end
  // and -1 the first at the lower.
  for (int64_t bad : {int64_t(9), int64_t(-1), int64_t(100001)}) {
    EXPECT_EQ(page(bad).code(), "invalid_memory_offset") << bad;
  }
}

// The tree route: a record's canonical JSON read back into a value tree
// and written again.
json::Value tree(const std::string& canonical) {
  json::Value v;
  // Throwing ends the test with the offending text, where returning an empty tree would surface
  // later as a puzzling byte difference.
  if (!json::ParseLoose(canonical, v)) throw std::runtime_error("not JSON: " + canonical);
  return v;
}

// Each text stresses a place where two JSON writers can disagree: markup characters, short
// escapes, multi-byte UTF-8, control characters and the empty string.
const char* const kAwkwardTexts[] = {
    "plain",
    "<a href=\"x\">&amp;</a>",
    "tab\tnew line\nreturn\r and \\ back",
    "caf\xc3\xa9 \xe2\x9c\x93 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80",
    "control \x01\x1f end",
    "",
};

// A record carried into a reply as its own canonical JSON gives the same
// bytes as the record read back into a tree and written again.
TEST(MemoryOps, EncodedRecordsWriteAsTheirTrees) {
  for (const char* t : kAwkwardTexts) {
    MemoryRecallHit hit;
    hit.conversation = "chat-1";
    hit.note.text = t;
    hit.note.textHash = Hash(t);
    // The awkward text is placed in the nested reference too, so strings inside a list inside a
    // record are compared along with the top-level ones.
    hit.sources = List<EventReference>({EventReference{"dev-1", t, 7, std::string(64, 'a')}});
    hit.matchedTerms = 3;
    // A negative fraction brings the number format into the comparison; a writer that rounds or
    // spells it differently would change the bytes.
    hit.semanticScore = -0.123456789;
    MemoryPayload payload = text(t);
    // texts({}) supplies an empty array value whose items are then replaced. The list mixes two
    // record types, a hit and a payload, and so covers the separators between encoded records.
    json::Value encodedList = reply::texts({});
    encodedList.items = {reply::record(hit), reply::record(payload)};
    json::Value parsedList = reply::texts({});
    parsedList.items = {tree(Canonical(hit)), tree(Canonical(payload))};
    Reply encoded{{"hit", reply::record(hit)}, {"payload", reply::record(payload)}, {"list", encodedList}};
    Reply parsed{{"hit", tree(Canonical(hit))}, {"payload", tree(Canonical(payload))}, {"list", parsedList}};
    EXPECT_EQ(encodeReply(encoded), encodeReply(parsed)) << t;
  }
}

// Every page of the event, note, outbox and conversation lists reads back
// into the very bytes it was sent as: the items went out as the records'
// canonical JSON, as the tree route writes them.
TEST(MemoryOps, PagesAreTheTreeRoutesBytes) {
  MemoryNode m;
  ASSERT_TRUE(m.ask("memory.initialize").allowed());
  m.append("chat-1", "t", testing::created("t1", "goal"));
  int n = 0;
  for (const char* t : kAwkwardTexts) {
    // The number advances for the empty text as well, though nothing is appended for it. The ids
    // therefore stay tied to positions in the table.
    const std::string id = std::to_string(n++);
    // Five of the six texts are not empty, so the log ends with eleven events: the opening of t1,
    // five messages and five notes.
    if (*t) m.append("chat-1", "m" + id, testing::message("t1", "m" + id, "user", t));
    if (*t) m.append("notes", "n" + id, note(t));
  }
  struct Page {
    std::string op;
    int64_t offset;
    std::string conversation;
  };
  // The offsets are chosen inside each list, because the loop requires a page with items. For
  // example, notes at offset 3 leaves two of the five, and read at offset 5 leaves six of the
  // eleven events.
  const Page pages[] = {
      {"memory.read", 0, ""},          {"memory.read", 5, ""},      {"memory.notes", 0, ""},
      {"memory.notes", 3, ""},         {"memory.outbox", 0, ""},    {"memory.outbox", 6, ""},
      {"memory.conversations", 0, ""}, {"memory.conversation", 0, "chat-1"}, {"memory.conversation", 2, "chat-1"},
  };
  for (const Page& p : pages) {
    ReplyView r = m.ask(p.op, [&](Wire& w) {
      w.offset = p.offset;
      w.conversation = p.conversation;
    });
    ASSERT_TRUE(r.allowed()) << p.op << " " << r.line;
    // A reply without "items" carries its page under "messages".
    const json::Value& items = r.find("items") ? r.at("items") : r.at("messages");
    EXPECT_FALSE(items.items.empty()) << p.op << " " << p.offset;
    std::string again;
    json::Writer w(again);
    // r.v is the reply as parsed and r.line the bytes as received. Writing the tree again must
    // restore the line, so a difference in escaping, key order or number form shows up here.
    json::writeValue(w, r.v);
    EXPECT_EQ(again, r.line) << p.op << " " << p.offset;
  }
}

TEST(MemoryOps, OutboxPagesStopAtTheByteBudget) {
  MemoryNode m;
  OtherAuthor other;
  // The second author must be pinned in the configuration, or its events would be refused as
  // untrusted instead of being passed over by the outbox.
  memoryConfig c = m.configure([&](memoryConfig& c) { c.pins[other.id] = other.publicKey(); });
  // Another author's events only: an empty page at the end of the log.
  for (int i = 0; i < 3; ++i) {
    Signed e = other.next(c, "o" + std::to_string(i), text("theirs"));
    ASSERT_TRUE(m.ask("memory.apply", [&](Wire& w) { w.signed_ = e; }).flag("added"));
  }
  ReplyView none = m.ask("memory.outbox");
  EXPECT_TRUE(none.items().empty());
  // The offset counts places in the log and not items handed out. The page is empty, yet the scan
  // moved past three foreign events, so the client will not scan them again.
  EXPECT_EQ(none.number("next_offset"), 3);
  EXPECT_TRUE(none.flag("done"));

  // Large events of this device: four signed events fit in 131072 bytes,
  // the fifth would not.
  std::vector<Signed> mine;
  for (int i = 0; i < 7; ++i) {
    // The letters a to g make the seven payloads differ, so a page that returned the wrong event
    // would fail the comparison below.
    mine.push_back(m.append("chat-1", "big" + std::to_string(i), text(std::string(15800, 'a' + char(i)))));
  }
  // These two checks guard the arithmetic of the test. One sealed event must take between 26215
  // and 32768 bytes for four to fit in 131072 and five not; if the encoding changes size, the test
  // stops here and not at a confusing item count.
  ASSERT_GT(Canonical(mine[0]).size() * 5, 131072u);
  ASSERT_LE(Canonical(mine[0]).size() * 4, 131072u);
  ReplyView first = m.ask("memory.outbox");
  // Four is below the six items a page may hold, so it is the byte budget that ends this page.
  ASSERT_EQ(first.items().size(), 4u) << first.line.substr(0, 200);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(testing::decodedValue<Signed>(first.items()[i]), mine[i]) << i;
  EXPECT_EQ(first.number("next_offset"), 7);  // three passed over, four taken
  EXPECT_FALSE(first.flag("done"));
  // Offset 7 is the fifth large event, the one that did not fit. It must open the next page,
  // neither lost nor sent twice.
  ReplyView second = m.ask("memory.outbox", [](Wire& w) { w.offset = 7; });
  ASSERT_EQ(second.items().size(), 3u);
  EXPECT_EQ(second.number("next_offset"), 10);
  EXPECT_TRUE(second.flag("done"));

  // The read pages of the same log: items are opened events of both authors.
  ReplyView read = m.ask("memory.read", [](Wire& w) { w.offset = 1; });
  ASSERT_EQ(read.items().size(), 6u);
  auto author = [&](size_t i) { return ReplyView{read.items()[i], ""}.record<MemoryHeader>("header").author; };
  // The page starts at log offset 1, so item 0 is o1 of the other author. Item 2 is log entry 3,
  // the first event of this device.
  EXPECT_EQ(author(0), "dev-2");
  EXPECT_EQ(author(2), "dev-1");
}

TEST(MemoryOps, ApplyIsIdempotent) {
  MemoryNode m;
  OtherAuthor other;
  memoryConfig c = m.configure([&](memoryConfig& c) { c.pins[other.id] = other.publicKey(); });
  // The event is signed once and the same packet sent twice. Calling next() again would make a new
  // link of the chain and not a repeat.
  Signed e = other.next(c, "o1", text("theirs"));
  EXPECT_TRUE(m.ask("memory.apply", [&](Wire& w) { w.signed_ = e; }).flag("added"));
  EXPECT_FALSE(m.ask("memory.apply", [&](Wire& w) { w.signed_ = e; }).flag("added"));
  // Two applies leave one mark, since the second changed nothing. Taking the marks also clears
  // them, which the last check of this test relies on.
  EXPECT_EQ(m.writes->taken(), std::vector<std::string>{"net-1 memory.apply"});
  EXPECT_EQ(m.code("memory.apply"), "memory_packet_required");
  // An event of an author the configuration does not pin.
  OtherAuthor stranger;
  // The stranger signs correctly with a key of its own, so the missing pin for dev-3 is the reason
  // for the refusal.
  stranger.id = "dev-3";
  EXPECT_EQ(m.code("memory.apply", [&](Wire& w) { w.signed_ = stranger.next(c, "s1", text("x")); }),
            "untrusted_memory_author");
  // A gap in the chain.
  other.next(c, "o2", text("skipped"));
  // The event made just above is signed but not delivered. o3 therefore links to a predecessor
  // this log lacks, and accepting it would leave a hole in the chain of dev-2.
  EXPECT_EQ(m.code("memory.apply", [&](Wire& w) { w.signed_ = other.next(c, "o3", text("late")); }),
            "memory_chain_gap_or_fork");
  EXPECT_EQ(m.ask("memory.status").number("count"), 1);
  // Neither the missing packet, the stranger nor the gap left a write mark, so whoever follows the
  // marks is not told of a change that did not happen.
  EXPECT_TRUE(m.writes->taken().empty());
}

TEST(MemoryOps, NotesPageTheLiveAccountNotes) {
  MemoryNode m;
  ASSERT_TRUE(m.ask("memory.initialize").allowed());
  Signed kept = m.append("notes", "n1", note("keep me"));
  m.append("notes", "n2", note("remove me"));
  m.append("chat-1", "e1", text("not a note"));
  // A removal names the author, the event id and the text of the note it takes away.
  MemoryPayload removal = note(testing::removalText("dev-1", "n2", "remove me"));
  // The removal is an event of its own in a separate conversation. The removed note stays in the
  // log and is left out of the live list.
  m.append("note-deletions-v1", "d1", removal);

  ReplyView notes = m.ask("memory.notes");
  ASSERT_TRUE(notes.allowed()) << notes.line;
  ASSERT_EQ(notes.items().size(), 1u);
  ReplyView item{notes.items()[0], ""};
  EXPECT_EQ(item.record<MemoryHeader>("header").eventID, "n1");
  EXPECT_EQ(item.record<MemoryPayload>("payload"), note("keep me"));
  EXPECT_TRUE(notes.flag("done"));
  EXPECT_EQ(m.ask("memory.status").number("note_count"), 1);
  // The count and the revision move apart on a removal: n1, n2 and d1 bring the revision to 3,
  // while two notes less one leave a count of 1. The message e1 affects neither.
  EXPECT_EQ(m.ask("memory.status").number("note_revision"), 3);
  (void)kept;
}

TEST(MemoryOps, AppendRefusals) {
  MemoryNode m;
  ASSERT_TRUE(m.ask("memory.initialize").allowed());
  // This note gives the removal cases a real target and is the one event and the one write mark
  // expected at the end.
  m.append("notes", "n1", note("a note"));
  MemoryPayload checkpoint = testing::transcriptPayload(testing::checkpoint("t1", {}, "summary"));
  struct {
    const char* name;
    std::function<void(Wire&)> fill;
    const char* code;
  } cases[] = {
      {"no payload", [](Wire& w) { w.eventID = "x1"; }, "memory_payload_required"},
      {"removal of no note", [](Wire& w) {
         w.conversation = "note-deletions-v1";
         w.eventID = "d1";
         // The removal is well formed and of the right payload kind, but no event n9 exists for it
         // to point at.
         w.memoryPayload = note(testing::removalText("dev-1", "n9", "no such note"));
       },
       "account_note_target"},
      {"removal that is no working memory", [](Wire& w) {
         w.conversation = "note-deletions-v1";
         w.eventID = "d1";
         // Here the target n1 exists and its text matches, so the message payload is the one thing
         // wrong.
         w.memoryPayload = text(testing::removalText("dev-1", "n1", "a note"));
       },
       "account_note_target"},
      {"checkpoint", [&](Wire& w) {
         w.conversation = "chat-1";
         w.eventID = "c1";
         // Checkpoints and embeddings have operations of their own; the general append turns them
         // away by payload kind, though the conversation and event id are valid.
         w.memoryPayload = checkpoint;
       },
       "native_checkpoint_operation_required"},
      {"embedding", [](Wire& w) {
         w.conversation = "chat-1";
         w.eventID = "v1";
         w.memoryPayload = testing::embeddingPayload();
       },
       "native_task_operation_required"},
      {"invalid event id", [](Wire& w) {
         w.conversation = "chat-1";
         w.eventID = "no spaces";
         w.memoryPayload = text("x");
       },
       "invalid_memory_event"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.code("memory.append", c.fill), c.code) << c.name;
  // A refusal must come before anything is written: five refused appends leave both the count and
  // the write marks as the setup left them.
  EXPECT_EQ(m.ask("memory.status").number("count"), 1);
  EXPECT_EQ(m.writes->taken(), std::vector<std::string>{"net-1 memory.append"});
}

// The log never drops an event, and one record of "shared-scopes-v1" that is
// no sharing rule (or names heads the log lacks) fails every sharing read
// and write for good: an append there must be a rule the projection takes.
TEST(MemoryOps, SharingRecordsAppendedMustBeRules) {
  MemoryNode m;
  ASSERT_TRUE(m.ask("memory.initialize").allowed());
  Signed first = m.append("chat-1", "e1", text("hello"));
  // The head that the log really has after one event: sequence 1 with the digest of that event.
  // The refused rule further down claims sequence 7 with a made-up digest instead.
  const MemoryHeads heads{{"dev-1", MemoryHead{1, memoryDigest(first)}}};
  auto rule = [&](const std::string& mode, const MemoryHeads& h) {
    return note(Canonical(ConversationSharingRule{1, "chat-1", mode, Hash("[]"), Map<MemoryHead>(h)}));
  };
  // Reading the sharing state serves as the probe. It is asked after each refusal, because one bad
  // record in the log would make it fail from then on.
  auto sharing = [&] { return m.ask("memory.sharing.get", [](Wire& w) { w.conversation = "chat-1"; }); };
  ASSERT_TRUE(sharing().allowed()) << sharing().line;

  struct {
    const char* name;
    MemoryPayload payload;
  } refused[] = {
      {"working memory that is no rule", note("not a rule")},
      {"a message", text("not a rule either")},
      {"rule of another version",
       note(R"({"version":2,"conversation":"chat-1","mode":"private","expected":")" + Hash("[]") +
            R"(","heads":{}})")},
      {"rule of a reserved conversation",
       note(Canonical(ConversationSharingRule{1, "notes", "shared", Hash("[]"), Map<MemoryHead>(heads)}))},
      {"rule naming a head the log lacks", rule("private", {{"dev-1", MemoryHead{7, std::string(64, 'a')}}})},
  };
  for (const auto& c : refused) {
    // The event id s1 can be used for each case because a refused append does not take up the id.
    EXPECT_EQ(m.code("memory.append",
                     [&](Wire& w) {
                       w.conversation = "shared-scopes-v1";
                       w.eventID = "s1";
                       w.memoryPayload = c.payload;
                     }),
              "sharing_request")
        << c.name;
    ReplyView after = sharing();
    EXPECT_TRUE(after.allowed()) << c.name << " " << after.line;
  }
  EXPECT_EQ(m.ask("memory.status").number("count"), 1);

  // A rule the projection takes is still written through the append.
  m.append("shared-scopes-v1", "s2", rule("private", heads));
  // The read goes through the projection, so it shows that the rule took effect and not just that
  // the append was allowed.
  ReplyView after = sharing();
  ASSERT_TRUE(after.allowed()) << after.line;
  EXPECT_EQ(after.record<ConversationSharingState>("sharing").mode, "private");
}

// Configurations that refuse local writes, each with its code, checked
// before the request's payload is looked at.
TEST(MemoryOps, ReadOnlyAndAnchoredConfigurations) {
  struct {
    const char* name;
    // Each case edits the configuration before the first operation. `append` is the code that
    // writes must get, and `readable` tells whether the views that need the minimum heads still
    // answer.
    std::function<void(memoryConfig&)> edit;
    const char* append;
    bool readable;
  } cases[] = {
      {"read only", [](memoryConfig& c) { c.readOnly = true; }, "memory_read_only", true},
      {"read only without this device's pin", [](memoryConfig& c) {
         // The device's own pin is gone as well, which is a second reason to refuse a write. The
         // answer must still be the read-only code.
         c.readOnly = true;
         c.pins.clear();
         c.pins["dev-2"] = Encode(GenerateEd25519Key().view().substr(32));
       },
       "memory_read_only", true},
      {"anchor not reached", [](memoryConfig& c) { c.minimumHeads["dev-1"] = MemoryHead{3, std::string(64, 'a')}; },
       "memory_anchor_missing_or_forked", false},
  };
  for (const auto& c : cases) {
    // A fresh node for each case keeps one configuration from leaking into the next.
    MemoryNode m;
    m.configure(c.edit);
    // The request has no payload, which on a writable memory would answer
    // "memory_payload_required". Getting the configuration's code proves that it is checked first.
    EXPECT_EQ(m.code("memory.append"), c.append) << c.name;
    EXPECT_EQ(m.code("memory.task.record"), c.append) << c.name;
    EXPECT_EQ(m.code("memory.checkpoint", [](Wire& w) {
                w.conversation = "chat-1";
                w.key = "t1";
                w.eventID = "c1";
              }),
              c.append)
        << c.name;
    // The status must stay available in states that refuse writes, since it is how a client learns
    // which state it is in.
    ReplyView status = m.ask("memory.status");
    EXPECT_TRUE(status.allowed()) << c.name;
    EXPECT_EQ(status.flag("read_only"), std::string(c.append) == "memory_read_only") << c.name;
    EXPECT_EQ(status.flag("memory_ready"), c.readable) << c.name;
    // An allowed reply has the empty code. With the anchor missing, the conversation list is
    // refused because the log ends before the head it is required to reach.
    EXPECT_EQ(m.ask("memory.conversations").code(), c.readable ? "" : "memory_anchor_missing_or_forked") << c.name;
    // The raw event page answers in all three cases, including the missing anchor, where the
    // derived views do not.
    EXPECT_TRUE(m.ask("memory.read").allowed()) << c.name;
    EXPECT_EQ(status.number("count"), 0) << c.name;
  }
}

// The states derived from disk on every call, and trust changes while the
// store stays cached.
TEST(MemoryOps, RecoveryAndTrustStates) {
  struct {
    const char* name;
    std::function<void(MemoryNode&)> change;
    const char* code;
  } cases[] = {
      {"stray config.enc.new beside the configuration",
       [](MemoryNode& m) { testing::writeFile(m.memoryDir() + "/config.enc.new", "{}"); },
       "memory_recovery_required"},
      {"events without a configuration",
       [](MemoryNode& m) { ASSERT_EQ(::unlink((m.memoryDir() + "/config.enc").c_str()), 0); },
       "memory_recovery_required"},
      {"policy owner key edited",
       [](MemoryNode& m) {
         // The edited policy still lists net-1, but with an owner key other than the one the
         // memory was set up under. The memory must not silently follow the new owner.
         LocalPolicy p = m.served.node.policy();
         p.networks.at("net-1").ownerKey = Encode(GenerateEd25519Key().view().substr(32));
         m.served.node.writePolicy(p);
       },
       "memory_trust_changed"},
      {"device key edited",
       [](MemoryNode& m) {
         LocalPolicy p = m.served.node.policy();
         p.deviceKey = Encode(GenerateEd25519Key().view().substr(32));
         m.served.node.writePolicy(p);
       },
       "memory_device_changed"},
      {"network removed",
       [](MemoryNode& m) {
         LocalPolicy p = m.served.node.policy();
         // The entry is moved to net-2 and not just dropped, so the policy still holds a network
         // and net-1 alone is unknown.
         p.networks["net-2"] = p.networks.at("net-1");
         p.networks.erase("net-1");
         m.served.node.writePolicy(p);
       },
       "memory_network_denied"},
      {"group bits on the memory directory",
       [](MemoryNode& m) { ASSERT_EQ(::chmod(m.memoryDir().c_str(), 0750), 0); }, "private_memory_directory_required"},
      {"sealed configuration damaged",
       [](MemoryNode& m) {
         std::string sealed = readFile(m.memoryDir() + "/config.enc");
         // The 8 is the length of the searched text, so `at` is the first character of the data.
         // Swapping one letter for another keeps the file valid JSON, and the damage is found when
         // the seal is opened.
         size_t at = sealed.find("\"data\":\"") + 8;
         sealed[at] = sealed[at] == 'A' ? 'B' : 'A';
         testing::writeFile(m.memoryDir() + "/config.enc", sealed);
       },
       "memory_vault_corrupt"},
  };
  for (const auto& c : cases) {
    MemoryNode m;
    ASSERT_TRUE(m.ask("memory.initialize").allowed());
    // The cached store matters here: the disk and policy must be looked at on each call, or the
    // open store would hide the change made next.
    m.append("chat-1", "e1", text("cached"));  // the store is open and cached
    c.change(m);
    // Initialise is among the four because it must not paper over a broken state by creating a
    // fresh configuration beside events that the old one sealed.
    for (const char* op : {"memory.status", "memory.read", "memory.append", "memory.initialize"}) {
      EXPECT_EQ(m.code(op, [](Wire& w) {
                  w.conversation = "chat-1";
                  w.eventID = "e2";
                  // The append is complete and would succeed on a healthy memory, so the code it
                  // gets comes from the changed state alone.
                  w.memoryPayload = text("refused");
                }),
                c.code)
          << c.name << " " << op;
    }
  }
}

// Every operation that admits a fixed set of keys, with one key too many.
TEST(MemoryOps, FieldSetRefusals) {
  MemoryNode m;
  ASSERT_TRUE(m.ask("memory.initialize").allowed());
  MemoryRecallQuery query{1, {"chat-1"}, "hello", 4, 6000};
  struct {
    const char* op;
    // `admitted` fills a request that passes the field check and `extra` adds one key to it.
    // Running `admitted` alone shows that the refusal comes from that key.
    std::function<void(Wire&)> admitted;
    std::function<void(Wire&)> extra;
    const char* code;
  } cases[] = {
      {"memory.notes", [](Wire& w) { w.offset = 0; }, [](Wire& w) { w.conversation = "notes"; }, "account_note_fields"},
      {"memory.notes", [](Wire&) {}, [](Wire& w) { w.peer = "dev-2"; }, "account_note_fields"},
      {"memory.recall", [&](Wire& w) { w.recall = query; }, [](Wire& w) { w.conversation = "chat-1"; },
       "recall_fields_denied"},
      {"memory.recall", [&](Wire& w) { w.recall = query; }, [](Wire& w) { w.offset = 1; }, "recall_fields_denied"},
      {"memory.prompt.context",
       [](Wire& w) {
         w.conversation = "chat-1";
         w.key = "t1";
         w.value = Hash("input");
       },
       [](Wire& w) { w.query = "input"; }, "prompt_context_fields"},
      {"memory.task.text_source",
       [](Wire& w) {
         w.conversation = "chat-1";
         w.key = "t1";
       },
       [](Wire& w) { w.offset = 1; }, "task_text_query_fields"},
      {"memory.task.continuations",
       [](Wire& w) {
         w.conversation = "chat-1";
         w.key = "t1";
         w.offset = 0;
       },
       [](Wire& w) { w.value = "v"; }, "continuation_query_fields"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.code(c.op,
                     [&](Wire& w) {
                       // The order matters: the extra key has to land on top of an otherwise
                       // admitted request.
                       c.admitted(w);
                       c.extra(w);
                     }),
              c.code)
        << c.op;
    // Without the extra key the field check passes: the answer is another.
    EXPECT_NE(m.code(c.op, c.admitted), c.code) << c.op;
  }
  EXPECT_EQ(m.code("memory.recall"), "recall_query_required");
  // A missing query is reported before a surplus key. The conversation would be refused as
  // "recall_fields_denied" if a query were present.
  EXPECT_EQ(m.code("memory.recall", [](Wire& w) { w.conversation = "chat-1"; }), "recall_query_required");
}

TEST(MemoryOps, RecallAnswersLexically) {
  MemoryNode m;
  ASSERT_TRUE(m.ask("memory.initialize").allowed());
  m.append("chat-1", "t", testing::created("t1", "goal"));
  m.append("chat-1", "m1", testing::message("t1", "m1", "user", "the ninja build is slow"));
  m.append("chat-1", "m2", testing::message("t1", "m2", "assistant", "use ccache for speed"));
  // The word "ccache" occurs in m2 alone. The lexical recall leaves out a message that shares no
  // word with the query, so one match is expected.
  ReplyView r = m.ask("memory.recall", [](Wire& w) { w.recall = MemoryRecallQuery{1, {"chat-1"}, "ccache", 4, 6000}; });
  ASSERT_TRUE(r.allowed()) << r.line;
  EXPECT_EQ(r.text("network"), "net-1");
  EXPECT_TRUE(r.flag("context_only"));
  EXPECT_FALSE(r.flag("execution_authorized"));
  MemoryRecallResult result = r.record<MemoryRecallResult>("recall");
  EXPECT_EQ(result.indexKind, "lexical-v1");
  ASSERT_EQ(result.matches.size(), 1u);
  EXPECT_EQ(result.matches[0].note.text, "use ccache for speed");
  // A query without terms is an error and not an empty result, so a caller can tell a useless
  // question from one with no matches.
  EXPECT_EQ(m.code("memory.recall", [](Wire& w) { w.recall = MemoryRecallQuery{1, {"chat-1"}, "", 4, 6000}; }),
            "recall_query_terms");
}

// A store given a semantic configuration answers by words until vectors of
// its model are applied, then by meaning; an encoder failure is the answer.
TEST(MemoryOps, RecallTurnsHybridOnceVectorsAreApplied) {
  MemoryNode m;
  OtherAuthor other;
  memoryConfig c = m.configure([&](memoryConfig& c) { c.pins[other.id] = other.publicKey(); });
  m.append("chat-1", "t", testing::created("t1", "goal"));
  m.append("chat-1", "m1", testing::message("t1", "m1", "user", "the ninja build is slow"));
  m.append("chat-1", "m2", testing::message("t1", "m2", "assistant", "use ccache for speed"));
  auto encoder = std::make_shared<testing::TableEncoder>(testing::kModel);
  // The query text has a vector of its own in the table, pointing along the first axis. The
  // message vectors applied below are chosen against it.
  encoder->vectors["ccache"] = {1.0f, 0.0f};
  MemoryStore* store = nullptr;
  {
    std::lock_guard<std::mutex> lock(m.server().mu);
    // The plain pointer is used after this block ends, so the test relies on the server keeping
    // the store of net-1 open until the test is over.
    store = &*m.server().openMemory("net-1").store;
    store->SetLocalSemanticRecall(testing::kModel, encoder);
  }
  auto recall = [&] {
    return m.ask("memory.recall", [](Wire& w) { w.recall = MemoryRecallQuery{1, {"chat-1"}, "ccache", 4, 6000}; });
  };
  auto result = [](const ReplyView& r) { return r.record<MemoryRecallResult>("recall"); };

  // Vectors of another model only: still by words, and no encoding.
  std::map<std::string, std::string> hashes;
  {
    std::lock_guard<std::mutex> g(store->mutex());
    // Vectors are filed under the hash of the document they describe. The hashes are therefore
    // taken from the recall sources themselves, under the store's own mutex as the visit requires.
    store->visitRecallSourcesLocked({"chat-1"}, [&](MemoryRecallHit&& d) { hashes[d.note.id] = memoryDocumentHash(d); });
  }
  ASSERT_EQ(hashes.size(), 2u);
  auto apply = [&](const std::string& model, const std::string& id, std::vector<float> v) {
    // The event id is built from the author, conversation, model and document hash, so vectors of
    // two models for the same message are separate events.
    Signed e = other.next(c, embeddingEvent(other.id, "chat-1", model, hashes.at(id)),
                          testing::embeddingOf(model, hashes.at(id), std::move(v)));
    // The vectors arrive by apply, as from another device; the general append refuses an embedding
    // payload.
    ReplyView r = m.ask("memory.apply", [&](Wire& w) { w.signed_ = e; });
    ASSERT_TRUE(r.flag("added")) << r.line;
  };
  apply(testing::kOtherModel, "m1", {1.0f, 0.0f});
  ReplyView before = recall();
  ASSERT_TRUE(before.allowed()) << before.line;
  EXPECT_EQ(result(before).indexKind, "lexical-v1");
  ASSERT_EQ(result(before).matches.size(), 1u);
  // No vector of the configured model exists yet, so encoding the query would be wasted work and
  // must not be tried.
  EXPECT_EQ(encoder->calls.load(), 0);

  // With vectors of the model the wordless message ranks too, after the one
  // that is second by vector but first by words.
  apply(testing::kModel, "m1", {1.0f, 0.0f});
  apply(testing::kModel, "m2", {0.0f, 1.0f});
  ReplyView after = recall();
  ASSERT_TRUE(after.allowed()) << after.line;
  MemoryRecallResult hybrid = result(after);
  EXPECT_EQ(hybrid.indexKind, "hybrid-vector-v1");
  EXPECT_EQ(hybrid.modelHash, testing::kModel);
  EXPECT_EQ(hybrid.indexedDocuments, 2);
  ASSERT_EQ(hybrid.matches.size(), 2u);
  EXPECT_EQ(hybrid.matches[0].note.id, "m2");
  EXPECT_EQ(hybrid.matches[0].matchedTerms, 1);
  EXPECT_EQ(hybrid.matches[0].semanticScore, 0.0);
  EXPECT_EQ(hybrid.matches[1].note.id, "m1");
  EXPECT_EQ(hybrid.matches[1].matchedTerms, 0);
  EXPECT_EQ(hybrid.matches[1].semanticScore, 1.0);
  // One encoding across both recalls: none for the lexical answer and one for the query of the
  // hybrid answer. The message vectors come from the log.
  EXPECT_EQ(encoder->calls.load(), 1);

  // A failing encoder must be visible to the caller. Falling back to words here would pass off a
  // weaker recall as the usual one.
  encoder->failure = "embedding_process_unavailable";
  EXPECT_EQ(recall().code(), "embedding_process_unavailable");
}

TEST(MemoryOps, TaskViewsOfTheLedger) {
  MemoryNode m;
  ASSERT_TRUE(m.ask("memory.initialize").allowed());
  m.append("chat-1", "t", testing::created("t1", "goal"));
  auto task = [](Wire& w) {
    w.conversation = "chat-1";
    w.key = "t1";
  };
  // The task has been opened but has no run recorded, so each operation names what it lacks: the
  // recorded run, the record in the request, or the snapshot.
  EXPECT_EQ(m.code("memory.task.status", task), "task_record_not_found");
  EXPECT_EQ(m.code("memory.task.record", task), "task_record_required");
  EXPECT_EQ(m.code("memory.task.invocation", task), "invocation_snapshot_unavailable");
  // A key without a conversation is a malformed lookup, told apart from a proper lookup that finds
  // nothing.
  EXPECT_EQ(m.code("memory.task.status", [](Wire& w) { w.key = "t1"; }), "invalid_task_lookup");

  ReplyView effects = m.ask("memory.task.effects", task);
  ASSERT_TRUE(effects.allowed()) << effects.line;
  EXPECT_TRUE(effects.items().empty());
  // The view hash covers the list even when it is empty: it is then the hash of the empty JSON
  // array.
  EXPECT_EQ(effects.text("view_hash"), Hash("[]"));
  EXPECT_EQ(effects.text("task_id"), "t1");
  EXPECT_EQ(effects.text("conversation"), "chat-1");
  EXPECT_EQ(effects.text("coverage"), "registered_native_outbox_only");
  // An empty list must not be read as proof that the task had no effects, so the reply states that
  // its history is not complete.
  EXPECT_FALSE(effects.flag("effect_history_complete"));
  EXPECT_TRUE(effects.flag("done"));
  EXPECT_EQ(effects.number("next_offset"), 0);
  EXPECT_EQ(m.code("memory.task.effects",
                   [&](Wire& w) {
                     task(w);
                     // With no effects the length is 0, so offset 0 is the one valid page and 1 is
                     // already past the end.
                     w.offset = 1;
                   }),
            "invalid_effect_offset");
  ReplyView continuations = m.ask("memory.task.continuations", task);
  ASSERT_TRUE(continuations.allowed()) << continuations.line;
  EXPECT_TRUE(continuations.items().empty());
  EXPECT_TRUE(continuations.flag("done"));
}

// A record under the admission id of a task without the "native-" prefix
// is an ordinary record: the append takes it, the network does not switch
// to the native path, and a new client task run is recorded after it.
TEST(MemoryOps, ARecordUnderABorrowedAdmissionIDKeepsClientTaskRuns) {
  TaskWorkingMemory memory;
  memory.version = 1;
  memory.conversation = "chat-1";
  memory.task = "t9";
  memory.inputHash = Hash("input");
  // The hash of an empty JSON object stands for a memory built on no heads.
  memory.headsHash = Hash("{}");
  const struct {
    const char* name;
    std::string id;
    MemoryPayload payload;
  } cases[] = {
      {"an opening under its create id", admissionEventID("t9", "create"),
       testing::transcriptPayload(testing::created("t9", "a goal"))},
      {"a working memory under its memory id", admissionEventID("t9", "memory"),
       testing::workingMemory(Canonical(memory))},
  };
  for (const auto& c : cases) {
    MemoryNode m;
    ASSERT_TRUE(m.ask("memory.initialize").allowed()) << c.name;
    // An empty code means that the append was allowed.
    EXPECT_EQ(m.code("memory.append",
                     [&](Wire& w) {
                       w.conversation = "chat-1";
                       w.eventID = c.id;
                       w.memoryPayload = c.payload;
                     }),
              "")
        << c.name;
    {
      // The shared pointer keeps the store alive once the server mutex is released, and the check
      // below then runs without that mutex.
      std::shared_ptr<MemoryStore> store;
      {
        std::lock_guard lock(m.server().mu);
        store = m.server().openMemory("net-1").store;
      }
      EXPECT_FALSE(RequiresNativeTaskPath(*store, storeTaskReaders(), "dev-1")) << c.name;
    }
    // The client task names goal-t1 as its goal before that message exists; the next append
    // supplies it. Both must be in the log before the run is recorded.
    m.append("chat-1", "c1", testing::created("t1", "", "goal-t1"));
    m.append("chat-1", "g1", testing::message("t1", "goal-t1", "user", "write the notes"));
    TaskRun run{1, "t1", "codex", "thread-1", "goal-t1", std::string(64, 'e'), 1, testing::kZeros, "accepted", "", ""};
    ReplyView recorded = m.ask("memory.task.record", [&](Wire& w) {
      w.conversation = "chat-1";
      w.eventID = "r1";
      w.taskRun = run;
    });
    EXPECT_TRUE(recorded.allowed()) << c.name << " " << recorded.line;
    EXPECT_TRUE(recorded.flag("recorded")) << c.name;
    ReplyView status = m.ask("memory.task.status", [](Wire& w) {
      w.conversation = "chat-1";
      w.key = "t1";
    });
    ASSERT_TRUE(status.allowed()) << c.name << " " << status.line;
    // The run is read back through the status operation, which shows that it was stored as a
    // client task run and not just acknowledged.
    EXPECT_EQ(status.record<TaskRunView>("task").run.phase, "accepted") << c.name;
  }
}

// Continuations written in another log of the owner's network and carried
// into the node's memory by "memory.apply": the operation answers the views
// the replay verified, a page of ten at a time.
TEST(MemoryOps, ContinuationViewsOfATask) {
  MemoryNode m;
  testing::ContinuationLog l;
  // The separate log takes the node's owner key before anything is recorded. The node checks the
  // continuations under its own owner key, so records signed by another would not verify there.
  l.owner = m.served.node.credentials().ownerKey();
  l.root = testing::Keys::publicOf(l.owner);
  // Eleven entries are one more than a page of ten. The padding to two digits makes the order by
  // id match the order of writing; unpadded, "effect-10" would sort before "effect-2".
  for (int i = 0; i <= 10; ++i) {
    std::string id = std::string("effect-") + (i < 10 ? "0" : "") + std::to_string(i);
    testing::ContinuationParts p = l.parts(id);
    ASSERT_TRUE(l.record(l.intent(p)));
    // The fourth entry also gets a result, so the expected views include one with text beside
    // those that have an intent alone.
    if (i == 3) {
      ASSERT_TRUE(l.record(l.result(p)));
    }
  }
  std::vector<ContinuationView> expected = l.views();
  ASSERT_EQ(expected.size(), 11u);
  ASSERT_EQ(expected[3].text, "Draft the notes.");

  // The node must share the log's agent, content key and author pins, since the packets are sealed
  // and bound to those values and apply would otherwise refuse them.
  m.configure([&](memoryConfig& c) {
    c.agent = l.log.k.binding.agent;
    c.contentKey = Encode(l.log.k.key);
    for (const auto& [author, pin] : l.log.k.pins) c.pins[author] = pin;
    c.pins["device-1"] = l.devicePin;
  });
  std::vector<Signed> packets;
  {
    std::lock_guard<std::mutex> g(l.store().mutex());
    // The packets are copied while the store's mutex is held and applied after it is released.
    // They keep the log's order, which apply needs because it refuses a gap in an author's chain.
    for (const auto& packet : l.store().eventsLocked()) packets.push_back(*packet);
  }
  for (const Signed& packet : packets) {
    ASSERT_TRUE(m.ask("memory.apply", [&](Wire& w) { w.signed_ = packet; }).flag("added"));
  }

  struct Case {
    const char* conversation;
    std::string task;
    int64_t offset;
    // `begin` and `end` select the slice of the expected views that the page must return; `end` is
    // also the expected next offset.
    size_t begin, end;
    const char* code;
  };
  // Offset 11 equals the length and is a valid empty page, while 12 and -1 are refused. An unknown
  // conversation or task gives an empty page, but "chat 1", with its space, is an invalid name and
  // gets an error.
  const Case cases[] = {
      {"chat-1", l.task, 0, 0, 10, ""},
      {"chat-1", l.task, 10, 10, 11, ""},
      {"chat-1", l.task, 11, 11, 11, ""},
      {"chat-1", l.task, 12, 0, 0, "continuation_query_offset"},
      {"chat-1", l.task, -1, 0, 0, "continuation_query_offset"},
      {"chat-2", l.task, 0, 0, 0, ""},
      {"chat-1", "other-task", 0, 0, 0, ""},
      {"chat 1", l.task, 0, 0, 0, "continuation_query_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.conversation) + " " + c.task + " " + std::to_string(c.offset));
    ReplyView r = m.ask("memory.task.continuations", [&](Wire& w) {
      w.conversation = c.conversation;
      w.key = c.task;
      w.offset = c.offset;
    });
    ASSERT_EQ(r.code(), c.code) << r.line;
    if (*c.code) continue;
    std::vector<ContinuationView> items;
    for (const json::Value& v : r.items()) items.push_back(testing::decodedValue<ContinuationView>(v));
    EXPECT_EQ(items, std::vector<ContinuationView>(expected.begin() + ptrdiff_t(c.begin),
                                                   expected.begin() + ptrdiff_t(c.end)));
    EXPECT_EQ(r.number("next_offset"), int64_t(c.end));
    // An end of 0 stands for the empty views, which are finished at once. Otherwise the page is
    // done when it reaches 11, so the first page, ending at 10, is not.
    EXPECT_EQ(r.flag("done"), c.end == 0 || c.end == expected.size());
    EXPECT_TRUE(r.flag("context_only"));
    EXPECT_FALSE(r.flag("execution_authorized"));
    EXPECT_FALSE(r.flag("effect_history_complete"));
  }
}

TEST(MemoryOps, UnknownOperationIsNoRefusal) {
  MemoryNode m;
  Wire w;
  w.op = "memory.index.status";
  // The dispatcher is called directly and not through the socket, so the test takes the server
  // mutex that its callers must hold. A refusal would show its own code here; the plain error
  // comes out as "internal_error".
  EXPECT_EQ(CodeOf([&] {
              std::lock_guard<std::mutex> lock(m.server().mu);
              memoryOperation(m.server(), w);
            }),
            "internal_error");
}

}  // namespace
}  // namespace security
