/*
 * Exercises the owner queries over the socket of an admitted dispatch, then through direct calls
 * of dispatchOwnerRead, and tests the source and white space helpers by themselves. projectIntent
 * and promptQuery build an intent and a query that agree, so a refusal case can change a detail
 * and expect the code of the check it meets. Tests that call dispatchOwnerRead directly take the
 * server mutex first, as the dispatch handler does for the socket tests.
 */
#include "security/broker/owner_queries.h"

#include <gtest/gtest.h>

#include "security/broker/conversation_source.h"
#include "security/broker/reply.h"
#include "security/broker/socket_fixture.h"
#include "security/broker/wire.h"
#include "security/memory/reader_fixture.h"
#include "security/memory/store.h"

namespace security {
namespace {

using testing::LineClient;
using testing::ServedNode;

const ConversationSource kSource{"codex", "proj-1", "thread-1"};
// Already in trimmed form, so its hash is the one the queries must carry.
const std::string kText = "build it";
const std::string kTask = "task-1";

// A run intent of the served node's project and thread; its text carries
// white space that the queries trim.
Intent projectIntent(const std::string& id) {
  Intent i = testing::runIntent(id);
  i.projectID = kSource.project;
  i.nativeThreadID = kSource.thread;
  i.text = " \t" + kText + "\n";
  return i;
}

// A valid prompt query for projectIntent: the value is the hash of the trimmed text although the
// intent holds the untrimmed one. A plain read must leave the query argument empty; a shared read
// must pass kText.
Wire promptQuery(const std::string& op, const std::string& query = "") {
  Wire owner;
  owner.op = op;
  owner.network = "net-1";
  owner.source = kSource;
  owner.key = kTask;
  owner.value = Hash(kText);
  owner.query = query;
  Wire w;
  w.op = "dispatch.owner";
  w.owner = owner;
  return w;
}

// Throws on a line that does not parse, so that a broken reply is not taken for one that lacks
// members.
json::Value parsedReply(const std::string& line) {
  json::Value v;
  if (!json::ParseLoose(line, v)) throw std::runtime_error("reply is not JSON: " + line);
  return v;
}

// The result refers into `v` or to the static empty value. With a temporary as `v` it may be used
// only within the same statement, or copied as ask does.
const json::Value& memberOrNone(const json::Value& v, const std::string& key) {
  static const json::Value none;
  for (const auto& m : v.members) {
    if (m.key == key) return m.value;
  }
  return none;
}

// Empty when the reply has no code, which the tests below take as success.
std::string replyCode(const Reply& r) {
  auto it = r.find("code");
  return it == r.end() ? "" : it->second.text;
}

// The node's memory of "net-1" with one account note of this device.
class OwnerQueries : public ::testing::Test {
 protected:
  ServedNode served;
  std::string agent;
  // Borrowed. SetUp drops its own handle on return, so the pointer relies on the server keeping
  // the store open.
  MemoryStore* store = nullptr;

  void SetUp() override {
    // The lock ends with SetUp, so that the dispatch of a test can take the mutex.
    std::lock_guard<std::mutex> lock(served.server->mu);
    Server& s = *served.server;
    s.initializeMemory("net-1");
    Server::OpenedMemory opened = s.openMemory("net-1");
    agent = opened.config.agent;
    store = opened.store.get();
    // The note is appended under "dev-1" and signed with the node's own device key. The decoded
    // key has a name because the signer is built from a view of it.
    SecretBytes key(Decode(served.node.credentials().device, 64));
    Ed25519Signer device(key.view());
    opened.store->Append("dev-1", "notes", "note-1", testing::workingMemory("the build uses ninja"), &device);
  }

  // The owner response of a query line on an admitted dispatch.
  json::Value ask(LineClient& c, const std::string& line) {
    // One line out, one line back: the answer must be read before the next query is sent. The
    // reply of dispatchOwnerRead travels inside an envelope, and only that inner object is
    // returned.
    c.write(line + "\n");
    json::Value message = parsedReply(c.line());
    EXPECT_EQ(memberOrNone(message, "dispatch_owner_protocol").text, "1");
    return memberOrNone(message, "owner_response");
  }
  // The notes-only prompt context of the store (which takes only the
  // store's lock, so it can be read while a dispatch holds the server's).
  TaskWorkingMemory expectedNotes(const std::string& conversation) {
    // The arguments follow the plain read in promptRead, except that the minimum heads are left
    // empty.
    return store->promptContext(conversation, "dev-1", kTask, Hash(kText), {}, true);
  }
};

// Nothing has bound the source, so both prompt reads take the store path and answer with a
// snapshot. Three queries run on one dispatch, which must still finish with its receipt.
TEST_F(OwnerQueries, StatusAndPromptSourceInsideADispatch) {
  auto client = testing::admittedOn(served.socket(), projectIntent("cmd-1"));
  LineClient& c = *client;

  json::Value status = ask(c, R"({"op":"dispatch.owner","owner":{"op":"status"}})");
  // Called without locking, because the open dispatch holds the server mutex. Locking here would
  // wait for a dispatch that is itself waiting for the next line.
  EXPECT_EQ(Canonical(status), encodeReply(served.server->ownerStatus()));

  json::Value plain = ask(c, Canonical(promptQuery("memory.prompt.source")));
  ASSERT_TRUE(memberOrNone(plain, "allowed").boolean) << Canonical(plain);
  const std::string conversation = memberOrNone(plain, "conversation").text;
  // The id is put together again from its parts, so a change to the separators, the order or the
  // cut at 40 characters in promptRead fails here.
  EXPECT_EQ(conversation, "account-" + Hash(agent + "|dev-1|" + Canonical(kSource)).substr(0, 40));
  const json::Value& snapshot = memberOrNone(plain, "snapshot");
  EXPECT_EQ(Canonical(snapshot), Canonical(expectedNotes(conversation)));
  TaskWorkingMemory memory = Strict<TaskWorkingMemory>(Canonical(snapshot));
  ASSERT_EQ(memory.notes.size(), 1u);
  EXPECT_EQ(memory.notes[0].text, "the build uses ninja");
  EXPECT_EQ(memory.task, kTask);
  EXPECT_EQ(memberOrNone(plain, "retrieval").text, "recent-checkpoint-v1");
  EXPECT_EQ(memberOrNone(plain, "agent").text, agent);
  EXPECT_EQ(memberOrNone(plain, "device").text, "dev-1");
  EXPECT_EQ(memberOrNone(plain, "network").text, "net-1");
  EXPECT_EQ(Canonical(memberOrNone(plain, "source")), Canonical(kSource));
  EXPECT_FALSE(memberOrNone(plain, "source_bound").boolean);
  EXPECT_TRUE(memberOrNone(plain, "context_only").boolean);
  EXPECT_FALSE(memberOrNone(plain, "execution_authorized").boolean);

  // Unlike the plain read, the shared one must repeat the intent's trimmed text as its query.
  json::Value shared = ask(c, Canonical(promptQuery("memory.prompt.shared.source", kText)));
  ASSERT_TRUE(memberOrNone(shared, "allowed").boolean) << Canonical(shared);
  // This id is built on sourceID, which leaves out the project, and starts with "chat-" instead of
  // "account-".
  EXPECT_EQ(memberOrNone(shared, "conversation").text,
            "chat-" + Hash(agent + "|dev-1|" + sourceID(kSource)).substr(0, 40));
  EXPECT_EQ(memberOrNone(shared, "retrieval").text, "shared-originals-v1");
  EXPECT_EQ(Strict<TaskWorkingMemory>(Canonical(memberOrNone(shared, "snapshot"))).task, kTask);

  c.write(R"({"op":"finish","state":"dispatched"})" "\n");
  json::Value receipt = parsedReply(c.line());
  EXPECT_EQ(memberOrNone(receipt, "code").text, "dispatch_receipt");
}

// Every refusal must come back as an ordinary reply on the same dispatch, and the receipt at the
// end shows that the dispatch outlived them all.
TEST_F(OwnerQueries, RefusalsDoNotEndTheDispatch) {
  auto client = testing::admittedOn(served.socket(), projectIntent("cmd-2"));
  LineClient& c = *client;

  // The query is taken by value, so each case starts from a valid one and its change stays within
  // that case. The query must have an owner, which is dereferenced.
  auto with = [](Wire w, const std::function<void(Wire&)>& change) {
    change(*w.owner);
    return Canonical(w);
  };
  const std::string plain = "memory.prompt.source";
  const std::string sharedOp = "memory.prompt.shared.source";
  // A chat state query carries the operation, network and source only; one case below adds a key
  // and is refused.
  Wire chat;
  chat.op = "task.chat.state";
  chat.network = "net-1";
  chat.source = kSource;
  Wire chatQuery;
  chatQuery.op = "dispatch.owner";
  chatQuery.owner = chat;

  // The code shows how far a query came. Those that begin with "dispatch_" are from the checks on
  // the query itself, while prompt_context_query is the store's answer to a bad key, and
  // task_runtime_not_configured comes from beyond the chat state checks.
  struct Case {
    const char* name;
    std::string line;
    const char* code;
  } cases[] = {
      {"network beside owner", R"({"op":"dispatch.owner","network":"net-1","owner":{"op":"status"}})",
       "dispatch_owner_fields"},
      {"no owner object", R"({"op":"dispatch.owner"})", "dispatch_owner_fields"},
      {"status with a field", R"({"op":"dispatch.owner","owner":{"op":"status","key":"k"}})",
       "dispatch_owner_fields"},
      {"memory.read", R"({"op":"dispatch.owner","owner":{"op":"memory.read","network":"net-1"}})",
       "dispatch_owner_operation_denied"},
      {"shared query differs", Canonical(promptQuery(sharedOp, "build it!")), "dispatch_prompt_source"},
      {"shared untrimmed query", Canonical(promptQuery(sharedOp, " \t" + kText + "\n")), "dispatch_prompt_source"},
      {"value not the trimmed hash",
       with(promptQuery(sharedOp, kText), [](Wire& o) { o.value = Hash(" \t" + kText + "\n"); }),
       "dispatch_prompt_source"},
      {"plain with a query", Canonical(promptQuery(plain, kText)), "dispatch_prompt_source"},
      {"other network", with(promptQuery(plain), [](Wire& o) { o.network = "net-2"; }), "dispatch_prompt_source"},
      {"other project", with(promptQuery(plain), [](Wire& o) { o.source->project = "proj-2"; }),
       "dispatch_prompt_source"},
      {"other thread", with(promptQuery(plain), [](Wire& o) { o.source->thread = "thread-2"; }),
       "dispatch_prompt_source"},
      {"invalid source", with(promptQuery(plain), [](Wire& o) { o.source->provider = "not an id"; }),
       "dispatch_prompt_source"},
      {"no source", with(promptQuery(plain), [](Wire& o) { o.source.reset(); }), "dispatch_prompt_source"},
      {"another field", with(promptQuery(plain), [](Wire& o) { o.peer = "dev-2"; }), "dispatch_prompt_source"},
      {"bad task id", with(promptQuery(plain), [](Wire& o) { o.key = "not an id"; }), "prompt_context_query"},
      {"chat state of another project", with(chatQuery, [](Wire& o) { o.source->project = "proj-2"; }),
       "dispatch_owner_source"},
      {"chat state of another network", with(chatQuery, [](Wire& o) { o.network = "net-2"; }),
       "dispatch_owner_source"},
      {"chat state with a key", with(chatQuery, [](Wire& o) { o.key = kTask; }), "dispatch_owner_source"},
      // A query within bounds reaches the task services (not configured).
      {"chat state", Canonical(chatQuery), "task_runtime_not_configured"},
  };
  for (const auto& q : cases) {
    json::Value r = ask(c, q.line);
    // The whole reply is compared, so a refusal that carried any further member would fail.
    EXPECT_EQ(Canonical(r), R"({"allowed":false,"code":")" + std::string(q.code) + "\"}") << q.name;
  }
  c.write(R"({"op":"finish","state":"dispatched"})" "\n");
  EXPECT_EQ(memberOrNone(parsedReply(c.line()), "code").text, "dispatch_receipt");
}

// Here the query stays the same and the intent changes, the reverse of the refusal cases above.
TEST_F(OwnerQueries, PromptReadsOnlyForARunCommand) {
  Server& s = *served.server;
  std::lock_guard<std::mutex> lock(s.mu);
  const Wire query = promptQuery("memory.prompt.source");
  // The unchanged intent has to succeed first, or the refusals below would prove nothing about the
  // changed detail.
  EXPECT_EQ(replyCode(dispatchOwnerRead(s, query, projectIntent("cmd-3"))), "");
  // The "another text" case is refused by the hash: the query still carries that of "build it",
  // while the intent now says "build that".
  struct Case {
    const char* name;
    std::function<void(Intent&)> change;
  } cases[] = {
      {"stop action", [](Intent& i) { i.action = "stop"; }},
      {"another type", [](Intent& i) { i.type = "question_answer"; }},
      {"attachments", [](Intent& i) { i.attachments = List<std::string>(std::vector<std::string>{"a.png"}); }},
      {"another text", [](Intent& i) { i.text = "build that"; }},
  };
  for (const auto& c : cases) {
    // A fresh intent for each case keeps the changes from adding up.
    Intent intent = projectIntent("cmd-3");
    c.change(intent);
    EXPECT_EQ(replyCode(dispatchOwnerRead(s, query, intent)), "dispatch_prompt_source") << c.name;
  }
  // Without a thread in the intent any thread of the project may be read.
  Intent anyThread = projectIntent("cmd-3");
  anyThread.nativeThreadID.clear();
  Wire otherThread = query;
  otherThread.owner->source->thread = "thread-9";
  EXPECT_EQ(replyCode(dispatchOwnerRead(s, otherThread, anyThread)), "");
}

// Does without the OwnerQueries fixture, whose SetUp initializes the memory. The query passes the
// scope checks, and the refusal met after them keeps its own code instead of becoming a dispatch
// one.
TEST(OwnerQueriesMemory, UninitializedMemoryPassesItsRefusal) {
  ServedNode served;
  std::lock_guard<std::mutex> lock(served.server->mu);
  Reply r = dispatchOwnerRead(*served.server, promptQuery("memory.prompt.source"), projectIntent("cmd-4"));
  EXPECT_EQ(replyCode(r), "memory_not_initialized");
}

// Memory services that record the request they are given.
class RecordingMemory : public MemoryServices {
 public:
  // The canonical request lets a test see exactly what promptRead forwarded, and the fixed
  // snapshot text marks a reply that came by way of the services.
  Reply Memory(Server&, const Wire& request) override {
    seen = Canonical(request);
    Reply r;
    r["snapshot"] = reply::text("from the memory services");
    return r;
  }
  // Holds the latest request only, as each call replaces it.
  std::string seen;
};

// The lookup is injected, so bound sources can be tested without making a binding in the store.
TEST(OwnerQueriesBound, BoundSourcesReadThroughTheMemoryServices) {
  // The test keeps this handle to read `seen` after the services have gone to the server.
  auto memory = std::make_shared<RecordingMemory>();
  Services services;
  services.memory = memory;
  ServedNode served(services);
  Server& s = *served.server;
  std::lock_guard<std::mutex> lock(s.mu);
  s.initializeMemory("net-1");

  // What a binding lookup would answer: bound to "chat-bound", optionally
  // with a runtime epoch, or for another source.
  auto bound = [](bool runtime, const ConversationSource& source, const char* conversation = "chat-bound") {
    // Captured by value, because the lookup is called after the parameters of `bound` are gone. A
    // null conversation leaves that member out of the reply.
    return [=](const Server&, const Wire&, const memoryConfig&) {
      Reply r;
      r["bound"] = reply::boolean(true);
      r["source"] = reply::record(source);
      if (conversation) r["conversation"] = reply::text(conversation);
      if (runtime) {
        r["runtime_epoch"] = reply::integer(7);
        r["runtime_current"] = reply::boolean(true);
      }
      return r;
    };
  };
  Reply r = dispatchOwnerRead(s, promptQuery("memory.prompt.shared.source", kText), projectIntent("cmd-5"),
                              bound(true, kSource));
  // The request names the conversation that the lookup found and drops the source, and its
  // operation has lost the ".source" ending.
  EXPECT_EQ(memory->seen, R"({"query":"build it","conversation":"chat-bound","key":"task-1","value":")" +
                              Hash(kText) + R"(","network":"net-1","op":"memory.prompt.shared"})");
  // The snapshot comes from the services, the runtime members and the conversation from the
  // lookup, and promptRead adds the device, the source and "allowed".
  EXPECT_EQ(encodeReply(r), R"({"allowed":true,"conversation":"chat-bound","device":"dev-1","runtime_current":true,)"
                            R"("runtime_epoch":7,"snapshot":"from the memory services","source":)" +
                                Canonical(kSource) + "}");

  r = dispatchOwnerRead(s, promptQuery("memory.prompt.source"), projectIntent("cmd-5"), bound(false, kSource));
  EXPECT_NE(memory->seen.find(R"("op":"memory.prompt.context")"), std::string::npos);
  // A plain read has an empty query, which is left out of the canonical request.
  EXPECT_EQ(memory->seen.find("query"), std::string::npos);
  // The lookup gave no runtime members, yet the reply has both, as null.
  EXPECT_TRUE(r.at("runtime_epoch").isNull());
  EXPECT_TRUE(r.at("runtime_current").isNull());

  // Three lookup answers that must not lead to a read follow: bound for another thread, bound
  // without a conversation, and empty.
  ConversationSource other = kSource;
  other.thread = "thread-2";
  EXPECT_EQ(replyCode(dispatchOwnerRead(s, promptQuery("memory.prompt.source"), projectIntent("cmd-5"),
                                     bound(false, other))),
            "dispatch_prompt_unbound");
  EXPECT_EQ(replyCode(dispatchOwnerRead(s, promptQuery("memory.prompt.source"), projectIntent("cmd-5"),
                                     bound(false, kSource, nullptr))),
            "dispatch_prompt_unbound");
  // An empty answer has no "bound" member. It must not pass for an unbound source, which needs an
  // explicit false.
  EXPECT_EQ(replyCode(dispatchOwnerRead(s, promptQuery("memory.prompt.source"), projectIntent("cmd-5"),
                                     [](const Server&, const Wire&, const memoryConfig&) { return Reply{}; })),
            "dispatch_prompt_unbound");
}

TEST(ConversationSources, IdentityValidityAndLookup) {
  // The identity is the provider and thread only.
  EXPECT_EQ(sourceID(kSource), Hash(R"({"provider":"codex","thread":"thread-1"})"));
  ConversationSource otherProject = kSource;
  otherProject.project = "elsewhere";
  EXPECT_EQ(sourceID(otherProject), sourceID(kSource));

  // Limits are tried on both sides: 100 and 101 characters for a thread, 4096 and 4097 bytes for a
  // project. A project may hold spaces, slashes and characters beyond ASCII, while a space in the
  // provider is refused.
  struct Case {
    const char* name;
    std::optional<ConversationSource> source;
    bool valid;
  } cases[] = {
      {"valid", kSource, true},
      {"absent", std::nullopt, false},
      {"empty provider", ConversationSource{"", "p", "t"}, false},
      {"provider with a space", ConversationSource{"a b", "p", "t"}, false},
      {"101-character thread", ConversationSource{"p", "p", std::string(101, 't')}, false},
      {"100-character thread", ConversationSource{"p", "p", std::string(100, 't')}, true},
      {"empty project", ConversationSource{"p", "", "t"}, false},
      {"4096-byte project", ConversationSource{"p", std::string(4096, 'x'), "t"}, true},
      {"4097-byte project", ConversationSource{"p", std::string(4097, 'x'), "t"}, false},
      {"project with any text", ConversationSource{"p", "/home/o/my project ☃", "t"}, true},
      {"project not UTF-8", ConversationSource{"p", "\xff", "t"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validSource(c.source), c.valid) << c.name;

  testing::Node node;
  auto s = node.open();
  s->initializeMemory("net-1");
  const memoryConfig config = s->loadMemoryConfig("net-1");
  Wire get;
  get.op = "memory.source.get";
  get.network = "net-1";
  get.source = kSource;
  // A source without a binding yields the explicit "bound":false that promptRead looks for, and no
  // conversation member.
  EXPECT_EQ(encodeReply(conversationSource(*s, get, config)),
            R"({"bound":false,"context_only":true,"device":"dev-1","execution_authorized":false,)"
            R"("network":"net-1","source":)" + Canonical(kSource) + R"(,"source_id":")" + sourceID(kSource) + "\"}");
  // The lookup takes no conversation beside the source; it refuses one with the same code as an
  // invalid source.
  Wire withConversation = get;
  withConversation.conversation = "chat-1";
  Wire invalid = get;
  invalid.source->thread = "";
  EXPECT_EQ(CodeOf([&] { conversationSource(*s, withConversation, config); }), "invalid_conversation_source");
  EXPECT_EQ(CodeOf([&] { conversationSource(*s, invalid, config); }), "invalid_conversation_source");
}

// U+200B and U+2010 share their first two bytes with white space characters and differ in the
// third, so they show that a match needs the whole sequence. The input of white space alone covers
// the case where nothing is left.
TEST(TrimmedText, UnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                       // U+00A0, U+3000
      {"\xE2\x80\x8Ax\xE2\x80\xA9\xC2\x85", "x"},           // U+200A, U+2029, U+0085
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                   // U+200B is no white space
      {"x\xE2\x80\x90", "x\xE2\x80\x90"},                   // U+2010 is kept whole
      {"\xE1\x9A\x80\xE2\x81\x9Fx y\xE2\x80\xAF", "x y"},  // U+1680, U+205F, U+202F
  };
  for (const auto& c : cases) EXPECT_EQ(trimmedText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace security
