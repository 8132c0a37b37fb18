/*
 * Drives a real outbox on disk against a peer engine in the same process and checks what reaches
 * the log, the peer and the caller. One fixture holds the directory, the key and the peer, so a
 * test can close an outbox, open the same log again and see what survived. Two shared counters
 * carry the evidence: the exchanges the outbox announced and the calls that reached the peer's
 * handler. Damage comes from rewriting or forging log lines, failing writes from scripted file
 * calls, and crashes from an exception or a killed child at the exchange seam. An outbox has to be
 * closed or destroyed before the next open of its directory, or the lock refuses it.
 */
#include "security/peer/outbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "security/ledger_fixture.h"
#include "security/receipt.h"
#include "security/peer/session_fixture.h"

namespace security {
namespace {

using testing::Pair;
using testing::TempDir;

// Fixed key material of 32 bytes per direction for the one channel that a test builds by hand, in
// the killed child. The two differ, so the directions never share a key.
const std::string kOutboxUp(32, 'u'), kOutboxDown(32, 'd');

using Link = testing::EngineLink;

// The client device "device-2" with its outbox to the server "device-1",
// whose engine runs "files.write" and answers recovery reads.
struct Fixture {
  // The member order matters: dir is initialized from tmp, so tmp has to be declared first. The
  // seam stored in options points back at this object, so a fixture must stay where it was built
  // and outlive the outboxes it opened.
  Pair pair;
  TempDir tmp;
  std::string dir = tmp.file("outbox");
  // Drawn once per fixture and reused by each open(), because a log can only be read back under
  // the key that sealed it.
  std::string key = RandomBytes(32);
  std::vector<std::string> ops;  // every exchange the outboxes began
  OutboxOptions options;

  Fixture() {
    // Replaces the peer's local grant so that it also allows the recovery read. Without that
    // action an entry that has left "prepared" could not be resolved, since the peer would refuse
    // the question about it.
    pair.server.policy.networks["net-1"].grants["grant-1"].actions = {"files.write", "files.read",
                                                                       "security.result.read"};
    ++pair.server.policy.revision;
    options.beforeExchange = [this](const std::string& op, const OutboxEntry&) { ops.push_back(op); };
  }

  // Passes the options as they are at the time of the call, so a change to them takes effect at
  // the next open and not in an outbox that is already open.
  std::unique_ptr<Outbox> open() { return OpenOutbox(dir, key, pair.clientBinding(), options); }

  // Each call makes a new session, but all of them lead to the same engine, so the peer remembers
  // over a new link what it executed or cancelled over an earlier one.
  std::unique_ptr<Link> link(const std::string& keyID = std::string(64, 'a')) {
    return std::make_unique<Link>(pair.clientBinding(), pair.serverBinding(), pair.engine.get(), keyID);
  }

  // A request of the client to the server with command id `id`.
  Request request(const std::string& id, const std::string& payload, const std::string& action = "files.write",
                  const std::string& resource = "repo") const {
    Grant g = testing::sampleGrant(pair.server.keys);
    g.subject = "device-2";
    // The grant is wider than the default command needs. It includes the recovery read because
    // authorizer() sends the original's grant along again, and the resource "other" so that a
    // recovery aimed there is refused by the outbox's own rule and not for lack of a grant.
    g.actions = {"files.write", "files.read", "security.result.read", "security.result.inspect"};
    g.resources = {"repo", "other"};
    Command c = testing::sampleCommand(payload, id);
    c.subject = "device-2";
    c.action = action;
    c.resource = resource;
    return testing::signRequest(pair.server.keys, g, c);
  }

  // The task services' authorizer: a result read of the original's command
  // under id "recover-" and 32 hex digits of the query's hash, signed by
  // this device, valid from now for 30 seconds.
  RecoveryAuthorizer authorizer() const {
    // The returned function reads the clock and the keys through the fixture each time it is
    // called, so the 30 seconds start at the recovery and not when the authorizer was made.
    return [this](const RecoveryQuery& q) {
      Command c = testing::commandOf(q.original);
      if (c.target != "device-1" || c.network != "net-1" || c.subject != "device-2") {
        throw Rejected("runtime_bootstrap_recovery_scope");
      }
      // The same text gives both the id and the payload hash. The id is therefore fixed by the
      // original request: asking again about one entry gives the same 40 characters, 8 of
      // "recover-" and 32 of the hash. The payload hash has to be that of this exact text, or the
      // pair check refuses the request with "channel_command_binding".
      const std::string json = Canonical(q);
      const int64_t now = pair.server.clock.load();
      c.id = "recover-" + Hash(json).substr(0, 32);
      c.action = "security.result.read";
      c.issued = now;
      c.expires = now + 30;
      c.payloadHash = Hash(json);
      // Only the command is new. The grant is taken over unchanged from the original, and the
      // command is signed with the client's key because the client is its subject.
      return Request{q.original.grant, Sign(c, pair.clientKey().view())};
    };
  }

  // Counts the identity line too: a fresh outbox has 1 line, and each record adds one. Tests
  // compare this number before and after a call to prove that a refusal or a repeat wrote nothing.
  size_t lines() const { return testing::splitLines(testing::readFile(dir + "/" + kOutboxLog)).size(); }
};

// Gives an empty string when the call does not throw, which is why tables below use "" as the
// expected code of a row that must succeed.
std::string codeOf(const std::function<void()>& f) { return testing::codeOfRejection(f); }

// ---------------------------------------------------------------------------
// Opening

TEST(Outbox, OpensPrivatelyWithItsLabelAndWritesTheIdentity) {
  Fixture f;
  auto o = f.open();
  EXPECT_EQ(o->String(), "<encrypted-outbox>");
  std::ostringstream os;
  os << *o;
  EXPECT_EQ(os.str(), "<encrypted-outbox>");
  EXPECT_TRUE(isID(kOutboxScopeLabel));
  EXPECT_EQ(o->Binding().keyID, kOutboxScopeLabel);
  // The expected binding is the client's own with only the key id exchanged for the label. The
  // scope is the hash of its canonical text, so it stays the same whatever key id a session
  // brings.
  ChannelBinding expected = f.pair.clientBinding();
  expected.keyID = std::string(kOutboxScopeLabel);
  EXPECT_EQ(o->Binding(), expected);
  EXPECT_EQ(o->scope(), Hash(Canonical(expected)));
  EXPECT_EQ(f.lines(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(f.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {kOutboxLog, kOutboxLock}) {
    ASSERT_EQ(::stat((f.dir + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // A second opener, here or elsewhere, is kept out while it is open.
  EXPECT_EQ(codeOf([&] { f.open(); }), "outbox_in_use");
  o->Close();
  // The second Close must be harmless. After it the object still answers, but with "outbox_held"
  // instead of touching the closed log.
  o->Close();
  EXPECT_EQ(codeOf([&] { o->Entry("x"); }), "outbox_held");
  // A reopen finds the identity and writes nothing more.
  f.open();
  EXPECT_EQ(f.lines(), 1u);
}

TEST(Outbox, OpenRefusesBadKeysBindingsAndUnsafeFiles) {
  Fixture f;
  // Each row starts from a valid binding and spoils one field, so the code it expects can have
  // only one cause.
  auto binding = [&](auto change) {
    ChannelBinding b = f.pair.clientBinding();
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    std::string key;
    ChannelBinding b;
    const char* code;
  } cases[] = {
      {"short key", std::string(31, 'k'), f.pair.clientBinding(), "invalid_outbox_key"},
      {"same devices", f.key, binding([](ChannelBinding& b) { b.peer = b.local; }), "invalid_outbox_binding"},
      {"bad network", f.key, binding([](ChannelBinding& b) { b.network = "net 1"; }), "invalid_outbox_binding"},
      {"bad local pin", f.key, binding([](ChannelBinding& b) { b.localSigningKey = "AAAA"; }), "invalid_encoding"},
      {"bad peer pin", f.key, binding([](ChannelBinding& b) { b.peerSigningKey += "="; }), "invalid_encoding"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf([&] { OpenOutbox(f.dir, c.key, c.b); }), c.code) << c.name;
  }
  // The caller's key id is ignored.
  EXPECT_NO_THROW(OpenOutbox(f.dir, f.key, binding([](ChannelBinding& b) { b.keyID = "anything at all"; })));

  // The directory: reached through a link, or open to the group.
  const std::string link = f.tmp.file("via-link");
  // The directory and its log exist by now because the open just above, the first one that
  // succeeds, created them. The checks from here on spoil one property of that good outbox at a
  // time and restore the mode before the next.
  std::filesystem::create_directory_symlink(f.dir, link);
  EXPECT_EQ(codeOf([&] { OpenOutbox(link, f.key, f.pair.clientBinding()); }), "unsafe_outbox_directory");
  ASSERT_EQ(::chmod(f.dir.c_str(), 0750), 0);
  EXPECT_EQ(codeOf([&] { f.open(); }), "nonprivate_journal");
  ASSERT_EQ(::chmod(f.dir.c_str(), 0700), 0);
  // The files: open to the group, or a link.
  const std::string log = f.dir + "/" + kOutboxLog;
  ASSERT_EQ(::chmod(log.c_str(), 0640), 0);
  EXPECT_EQ(codeOf([&] { f.open(); }), "nonprivate_journal");
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
  // The link leads to the intact log with its private mode, so the refusal can only come from the
  // path being a link and not from the contents.
  std::filesystem::rename(log, f.tmp.file("moved.log"));
  std::filesystem::create_symlink(f.tmp.file("moved.log"), log);
  EXPECT_EQ(codeOf([&] { f.open(); }), "unsafe_journal_path");
}

// ---------------------------------------------------------------------------
// Prepare and Entry

TEST(Outbox, PrepareIsIdempotentPerIdAndRefusesConflicts) {
  Fixture f;
  auto o = f.open();
  Request r = f.request("cmd-1", "data");
  EXPECT_EQ(o->Prepare(r, "data"), "cmd-1");
  EXPECT_EQ(o->Prepare(r, "data"), "cmd-1");
  EXPECT_EQ(f.lines(), 2u);  // identity and one entry

  OutboxEntry e = o->Entry("cmd-1");
  EXPECT_EQ(e.version, 1);
  EXPECT_EQ(e.phase, "prepared");
  EXPECT_EQ(e.request, r);
  EXPECT_EQ(std::string(e.payload), "data");
  EXPECT_FALSE(e.via || e.receipt);
  EXPECT_EQ(codeOf([&] { o->Entry("cmd-2"); }), "outbox_missing");

  // The same id with another payload or another request.
  EXPECT_EQ(codeOf([&] { o->Prepare(f.request("cmd-1", "other"), "other"); }), "action_id_conflict");
  // Same id and same payload, but another action: the whole request is compared, not the payload
  // alone.
  EXPECT_EQ(codeOf([&] { o->Prepare(f.request("cmd-1", "data", "files.read"), "data"); }), "action_id_conflict");
  // Not this device's command to the peer, or not bound to the payload.
  EXPECT_EQ(codeOf([&] { o->Prepare(r, "tampered"); }), "channel_command_binding");
  // The command text stays the same and only the signer changes, to the peer's key. The outbox
  // verifies the signature before it stores anything.
  Request foreign = r;
  foreign.command = Sign(testing::commandOf(r), f.pair.serverKey().view());
  EXPECT_EQ(codeOf([&] { o->Prepare(foreign, "data"); }), "bad_signature");
  // A request whose own action is a recovery read.
  Request read = f.request("cmd-3", "", "security.result.read");
  EXPECT_EQ(codeOf([&] { o->Prepare(read, ""); }), "outbox_entry_denied");
  // A request whose recovery query would not fit the channel is never stored.
  Request huge = f.request("cmd-4", "data");
  // 50000 bytes are below the limit of 65536 for recovery JSON, but their encoded text is not, and
  // a recovery query carries the whole original request. Refusing it here matters because an entry
  // that was sent but can't be asked about could never be resolved.
  huge.grant.body = Encode(std::string(50000, 'g'));
  EXPECT_EQ(codeOf([&] { o->Prepare(huge, "data"); }), "outbox_request_oversize");
  EXPECT_EQ(codeOf([&] { o->Entry("cmd-4"); }), "outbox_missing");
  // Still the identity and "cmd-1": none of the refusals above left a record behind.
  EXPECT_EQ(f.lines(), 2u);

  // Entries survive a reopen unchanged.
  o->Close();
  // The Close before this line is needed. The new outbox is opened before the assignment destroys
  // the old one, so without it the old lock would still be held and the open would fail with
  // "outbox_in_use".
  o = f.open();
  OutboxEntry again = o->Entry("cmd-1");
  // Comparing the canonical texts covers every field of the entry at once, including the absent
  // via and receipt.
  EXPECT_EQ(Canonical(again), Canonical(e));
}

// ---------------------------------------------------------------------------
// Runs

TEST(Outbox, RunDispatchesOnceAndAnswersATerminalEntryWithoutExchange) {
  Fixture f;
  auto o = f.open();
  o->Prepare(f.request("cmd-1", "hello"), "hello");
  {
    auto l = f.link();
    Outcome out = o->Run(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer());
    EXPECT_EQ(out.state, "completed");
    EXPECT_EQ(out.code, "written");
    EXPECT_EQ(std::string(out.payload), "hello");
  }
  OutboxEntry e = o->Entry("cmd-1");
  EXPECT_EQ(e.phase, "terminal");
  ASSERT_TRUE(e.via && e.receipt);
  // After a first dispatch the stored receipt answers the entry's own request, so via equals it.
  // After a recovery it would be the recovery request instead.
  EXPECT_EQ(*e.via, e.request);
  EXPECT_EQ(f.ops, std::vector<std::string>{"execute"});
  EXPECT_EQ(f.pair.server.calls.load(), 1);

  // A terminal entry makes no exchange: a session whose peer is gone still
  // gets the stored outcome, verified again, before and after a reopen.
  auto dead = f.link();
  dead->server->Close();
  // Round 0 asks the outbox that made the dispatch, round 1 one that knows the entry only from its
  // log. The null authorizer shows that no recovery is attempted: an attempt would fail with
  // "recovery_authorizer_required".
  for (int round = 0; round < 2; ++round) {
    Outcome out = o->Run(Conn::kNoDeadline, dead->client.get(), "cmd-1", nullptr);
    EXPECT_EQ(out.code, "written");
    Outcome again = o->Reconcile(Conn::kNoDeadline, dead->client.get(), "cmd-1", nullptr);
    EXPECT_EQ(again.code, "written");
    o->Close();
    o = f.open();
  }
  EXPECT_EQ(f.ops.size(), 1u);
  EXPECT_EQ(f.pair.server.calls.load(), 1);
}

// Every record kind, as the log holds it, is the canonical text of its own
// strict reading: a record written from its encoding alone gives the same
// bytes as one written from the encoding read back.
TEST(Outbox, EveryLineHoldsTheCanonicalTextOfItsStrictReading) {
  Fixture f;
  auto o = f.open();
  o->BindAndPrepare(Hash("plan"), Hash("one"), f.request("cmd-1", "hello"), "hello");
  // The payload has 6 bytes: zero, 0xff, a quote, a backslash, a newline and the literal's own
  // closing zero. They are bytes that a careless text encoding would cut short or escape
  // differently, so they test the round trip hardest.
  o->Prepare(f.request("cmd-2", std::string("\x00\xff\"\\\n", 6)), std::string("\x00\xff\"\\\n", 6));
  {
    auto l = f.link();
    o->Run(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer());
    o->Reconcile(Conn::kNoDeadline, l->client.get(), "cmd-2", f.authorizer());
  }
  o->bindLeasePlan(Hash("plan-2"), Hash("two"));
  EXPECT_EQ(f.ops, (std::vector<std::string>{"execute", "recover"}));

  const std::vector<std::string> lines = testing::splitLines(testing::readFile(f.dir + "/" + kOutboxLog));
  // Rebuilds the line chain from the key and the scope alone, as an open does, to read the log
  // without the outbox.
  LineChain chain = outboxChain(f.key, Hash(Canonical(stableBinding(f.pair.clientBinding()))));
  std::set<std::string> kinds;
  for (const std::string& line : lines) {
    std::string plaintext;
    // A line opens only at its own place in the chain. It has to be opened before advance() takes
    // it in, and advanced before the next one is tried, because the additional data holds the
    // sequence and the previous line.
    ASSERT_EQ(chain.open(line, plaintext), LineChain::Fault::none);
    const outboxRecord rec = Strict<outboxRecord>(plaintext);
    EXPECT_EQ(Canonical(rec), plaintext) << rec.kind;
    EXPECT_TRUE(json::ProvenRoundTrip(rec, plaintext)) << rec.kind;
    kinds.insert(rec.kind);
    chain.advance(line);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"identity", "lease_plan", "entry", "transition"}));
  // The count is 1 identity, 2 lines for the plan with "cmd-1", 1 for "cmd-2", 2 for the run
  // (inflight, terminal), 3 for the reconcile (inflight, inflight with its via, terminal) and 1
  // for the second plan, which makes 10.
  EXPECT_EQ(lines.size(), 10u);
}

TEST(Outbox, SessionsOfThePairWithAnyKeyIdMatchOthersDoNot) {
  Fixture f;
  auto o = f.open();
  o->Prepare(f.request("cmd-1", "x"), "x");
  o->Prepare(f.request("cmd-2", "y"), "y");
  auto first = f.link(std::string(64, 'a'));
  EXPECT_EQ(o->Run(Conn::kNoDeadline, first->client.get(), "cmd-1", f.authorizer()).code, "written");
  auto second = f.link(std::string(64, 'b'));
  EXPECT_EQ(o->Run(Conn::kNoDeadline, second->client.get(), "cmd-2", f.authorizer()).code, "written");

  // Another peer, another network, another pinned key: refused before
  // anything is written.
  o->Prepare(f.request("cmd-3", "z"), "z");
  // Taken after "cmd-3" is prepared, so that the comparison at the end covers the refused runs
  // alone. A run that recorded "inflight" before it compared the bindings would show up as an
  // extra line.
  const size_t before = f.lines();
  for (auto change : std::vector<std::function<void(ChannelBinding&)>>{
           [](ChannelBinding& b) { b.peer = "device-9"; },
           [](ChannelBinding& b) { b.network = "net-2"; },
           [&](ChannelBinding& b) { b.peerSigningKey = testing::Keys::publicOf(f.pair.server.keys.owner); }}) {
    ChannelBinding cb = f.pair.clientBinding(), sb = f.pair.serverBinding();
    // Only the client's side is changed, since the outbox compares its binding with that of the
    // session it is given. The peer's side keeps the true pair.
    change(cb);
    Link other(cb, sb, f.pair.engine.get(), std::string(64, 'c'));
    EXPECT_EQ(codeOf([&] { o->Run(Conn::kNoDeadline, other.client.get(), "cmd-3", f.authorizer()); }),
              "outbox_session_mismatch");
  }
  // A prepared entry can't do without a session. Only a terminal one can be answered from the log.
  EXPECT_EQ(codeOf([&] { o->Run(Conn::kNoDeadline, nullptr, "cmd-3", f.authorizer()); }), "outbox_held");
  EXPECT_EQ(codeOf([&] { o->Run(Conn::kNoDeadline, first->client.get(), "cmd-9", f.authorizer()); }),
            "outbox_missing");
  EXPECT_EQ(f.lines(), before);
  EXPECT_EQ(o->Entry("cmd-3").phase, "prepared");
}

TEST(Outbox, ReconcileRecordsInflightBeforeAskingTheAuthorizer) {
  Fixture f;
  auto o = f.open();
  o->Prepare(f.request("cmd-1", "x"), "x");
  auto l = f.link();
  // The missing authorizer stops the call only after the entry has left "prepared". That order is
  // what keeps a failed reconcile from being followed by a first dispatch: from here on every run
  // asks about the request instead of sending it.
  EXPECT_EQ(codeOf([&] { o->Reconcile(Conn::kNoDeadline, l->client.get(), "cmd-1", nullptr); }),
            "recovery_authorizer_required");
  EXPECT_EQ(o->Entry("cmd-1").phase, "inflight");
  o->Close();
  o = f.open();
  OutboxEntry e = o->Entry("cmd-1");
  EXPECT_EQ(e.phase, "inflight");
  EXPECT_FALSE(e.via);
  // Once in flight even Run only recovers: the peer never saw the request,
  // so it records the cancellation.
  Outcome out = o->Run(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer());
  EXPECT_EQ(out.state, "failed");
  EXPECT_EQ(out.code, "cancelled_before_dispatch");
  EXPECT_EQ(f.ops, std::vector<std::string>{"recover"});
  EXPECT_EQ(f.pair.server.calls.load(), 0);
}

TEST(Outbox, RecoveryRequestsMustReadTheSameResourceUnderAnotherId) {
  Fixture f;
  auto o = f.open();
  o->Prepare(f.request("cmd-1", "x"), "x");
  auto l = f.link();
  RecoveryAuthorizer good = f.authorizer();
  // The inner function copies change and resign, because it is called long after altered() has
  // returned and its parameters are gone. The fixture is taken by reference, as it outlives the
  // table.
  auto altered = [&](std::function<void(Command&)> change, bool resign = true) -> RecoveryAuthorizer {
    return [=, &f](const RecoveryQuery& q) {
      Request r = good(q);
      Command c = testing::commandOf(r);
      change(c);
      // Signs the changed command again, so that the refusal comes from the rule under test. With
      // the old signature every altered row would end in "bad_signature".
      if (resign) r.command = Sign(c, f.pair.clientKey().view());
      return r;
    };
  };
  struct Case {
    const char* name;
    RecoveryAuthorizer authorize;
    const char* code;
  } cases[] = {
      {"another action", altered([](Command& c) { c.action = "files.read"; }), "outbox_recovery_binding"},
      {"the same id", altered([](Command& c) { c.id = "cmd-1"; }), "outbox_recovery_binding"},
      {"another resource", altered([](Command& c) { c.resource = "other"; }), "outbox_recovery_binding"},
      {"another payload", altered([](Command& c) { c.payloadHash = Hash("x"); }), "channel_command_binding"},
      {"signed by the peer",
       [&](const RecoveryQuery& q) {
         Request r = good(q);
         r.command = Sign(testing::commandOf(r), f.pair.serverKey().view());
         return r;
       },
       "bad_signature"},
      {"refused", [](const RecoveryQuery&) -> Request { throw Rejected("runtime_bootstrap_recovery_scope"); },
       "runtime_bootstrap_recovery_scope"},
  };
  // All rows work on the same entry. The first one moves it to "inflight", and since a refused
  // recovery request is never stored as via, each later row starts from that same state.
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf([&] { o->Reconcile(Conn::kNoDeadline, l->client.get(), "cmd-1", c.authorize); }), c.code)
        << c.name;
  }
  // The recovery request is checked before the exchange is announced, so none of these rows
  // reached the seam.
  EXPECT_TRUE(f.ops.empty());
  OutboxEntry e = o->Entry("cmd-1");
  EXPECT_EQ(e.phase, "inflight");
  EXPECT_FALSE(e.via);
  EXPECT_EQ(o->Reconcile(Conn::kNoDeadline, l->client.get(), "cmd-1", good).code, "cancelled_before_dispatch");
}

TEST(Outbox, PeerRefusalsPassThroughAndLeaveTheAnnouncedPhase) {
  Fixture f;
  auto o = f.open();
  // The peer's local grant does not allow "files.read".
  f.pair.server.policy.networks["net-1"].grants["grant-1"].actions = {"files.write", "security.result.read"};
  // Narrows only the peer's local policy. The grant in the request still allows "files.read", so
  // the outbox prepares and sends the command and the refusal comes from the other side.
  ++f.pair.server.policy.revision;
  o->Prepare(f.request("cmd-1", "x", "files.read"), "x");
  {
    auto l = f.link();
    std::string code = codeOf([&] { o->Run(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer()); });
    // Looks for the prefix at position 0 only, because what follows the colon is the peer's own
    // code.
    EXPECT_EQ(code.rfind("peer_rejected:", 0), 0u) << code;
  }
  // A refusal is no signed receipt, so it settles nothing: the entry keeps the announced phase.
  // The next run asks for the outcome, which the narrowed policy still permits, and the peer
  // records a cancellation.
  EXPECT_EQ(o->Entry("cmd-1").phase, "inflight");
  auto l = f.link();
  EXPECT_EQ(o->Run(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer()).code, "cancelled_before_dispatch");
  EXPECT_EQ(f.ops, (std::vector<std::string>{"execute", "recover"}));

  // An inspection is never sent through the outbox.
  o->Prepare(f.request("cmd-2", "", "security.result.inspect"), "");
  // Prepare accepts the inspection, and the refusal comes at the run.
  EXPECT_EQ(codeOf([&] { o->Run(Conn::kNoDeadline, l->client.get(), "cmd-2", f.authorizer()); }),
            "inspection_requires_readonly_path");
}

// ---------------------------------------------------------------------------
// The log

// Appends `rec` to the closed outbox's log as a correctly sealed and chained
// line, whatever the record rules say of it.
void forge(const Fixture& f, const std::string& scope, const outboxRecord& rec) {
  const std::string path = f.dir + "/" + kOutboxLog;
  const std::string text = testing::readFile(path);
  LineChain chain = outboxChain(f.key, scope);
  // The earlier lines have to be taken in one by one, so that the new line gets the next sequence
  // and the right previous value. The file is read afresh on each call, so several forged records
  // in a row chain to one another.
  for (const std::string& line : testing::splitLines(text)) chain.advance(line);
  testing::writeFile(path, text + chain.seal(Canonical(rec)));
}

TEST(Outbox, DamagedLogsNeedRecoveryWhileAnUnterminatedLastLineIsCut) {
  Fixture f;
  {
    auto o = f.open();
    o->Prepare(f.request("cmd-1", "a"), "a");
    o->Prepare(f.request("cmd-2", "b"), "b");
  }
  const std::string path = f.dir + "/" + kOutboxLog;
  const std::string good = testing::readFile(path);
  const std::vector<std::string> lines = testing::splitLines(good);
  ASSERT_EQ(lines.size(), 3u);
  // Changes one character a little way into the value after the marker. An 'A' becomes 'B' and
  // anything else becomes 'A', so the line always differs while its length and JSON form stay
  // intact, and only the cryptographic checks can notice.
  auto flip = [](std::string line, const std::string& after) {
    size_t at = line.find(after) + after.size() + 4;
    line[at] = line[at] == 'A' ? 'B' : 'A';
    return line;
  };
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"a flipped byte of data", lines[0] + flip(lines[1], "\"data\":\"") + lines[2]},
      {"a flipped byte of previous", lines[0] + lines[1] + flip(lines[2], "\"previous\":\"")},
      {"a skipped sequence", lines[0] + lines[2]},
      {"swapped lines", lines[0] + lines[2] + lines[1]},
      {"a line that is no row", lines[0] + "{\"sequence\":2}\n" + lines[2]},
      {"an empty line", lines[0] + "\n" + lines[1] + lines[2]},
      {"the last newline changed", good.substr(0, good.size() - 1) + "x"},
  };
  for (const auto& c : cases) {
    testing::writeFile(path, c.text);
    EXPECT_EQ(codeOf([&] { f.open(); }), "outbox_recovery_required") << c.name;
    // A refused open must leave the damaged log as it found it, byte for byte, so that nothing is
    // lost to whoever recovers it.
    EXPECT_EQ(testing::readFile(path), c.text) << c.name;
  }
  // Another pair's outbox cannot read this log.
  testing::writeFile(path, good);
  // The key is the right one here, but another peer gives another scope, and the scope is part of
  // every line's additional data. The check after it does the reverse, with the right pair under a
  // wrong key.
  ChannelBinding other = f.pair.clientBinding();
  other.peer = "device-3";
  EXPECT_EQ(codeOf([&] { OpenOutbox(f.dir, f.key, other); }), "outbox_recovery_required");
  EXPECT_EQ(codeOf([&] { OpenOutbox(f.dir, RandomBytes(32), f.pair.clientBinding()); }), "outbox_recovery_required");

  // A last line cut short, also just before its newline, was never
  // acknowledged: it is cut at open and the outbox goes on from the line
  // before. A whole last line whose newline was damaged is refused.
  const std::string lastWithoutNewline = good.substr(0, good.size() - 1);
  const struct {
    const char* name;
    std::string text;
    const char* code;
  } tails[] = {
      {"the last line torn in half", lines[0] + lines[1] + lines[2].substr(0, lines[2].size() / 2), ""},
      {"the last newline missing", lastWithoutNewline, ""},
      {"the last newline changed to a zero byte", lastWithoutNewline + std::string(1, '\0'),
       "outbox_recovery_required"},
      {"the last newline changed, then a torn line", lastWithoutNewline + "x" + lines[2].substr(0, 9),
       "outbox_recovery_required"},
  };
  for (const auto& c : tails) {
    testing::writeFile(path, c.text);
    // An empty code marks a row that must open, and the rest of the loop is for those rows.
    if (*c.code != '\0') {
      EXPECT_EQ(codeOf([&] { f.open(); }), c.code) << c.name;
      EXPECT_EQ(testing::readFile(path), c.text) << c.name;
      continue;
    }
    auto o = f.open();
    EXPECT_EQ(testing::readFile(path), lines[0] + lines[1]) << c.name;
    EXPECT_EQ(o->Entry("cmd-1").phase, "prepared") << c.name;
    EXPECT_EQ(codeOf([&] { o->Entry("cmd-2"); }), "outbox_missing") << c.name;
    // Preparing the lost entry again proves that the chain goes on from the second line: the new
    // record takes the place of the cut one, and the reopen accepts it.
    o->Prepare(f.request("cmd-2", "b"), "b");
    o->Close();
    EXPECT_EQ(f.open()->Entry("cmd-2").phase, "prepared") << c.name;
  }
}

// Records that the outbox never writes are refused by the replay; each
// refusal has a control that the same forging path opens.
TEST(Outbox, ReplayAppliesTheRecordRules) {
  const std::string hashA = Hash("a"), hashB = Hash("b");
  // Builds an entry that keeps every rule except, where a row wants it, the phase. Its payload "p"
  // matches the hash in its request, so the pair check passes and the record rule decides.
  auto entryOf = [](const Fixture& f, const std::string& id, const std::string& phase) {
    OutboxEntry e;
    e.version = 1;
    e.id = id;
    e.request = f.request(id, "p");
    e.payload = Bytes(std::string("p"));
    e.phase = phase;
    return e;
  };
  // The form a phase change has in the log: the id and the new phase of the known "cmd-1", with
  // the request and payload left out, since the replay already has them from the entry record.
  auto delta = [&](const Fixture& f, const std::string& phase) {
    OutboxEntry e = entryOf(f, "cmd-1", phase);
    e.request = Request{};
    e.payload = Bytes();
    return outboxRecord{"transition", "", e, std::nullopt};
  };
  struct Case {
    const char* name;
    std::function<std::vector<outboxRecord>(const Fixture&)> records;
    bool opens;
  } cases[] = {
      {"a lease plan", [&](const Fixture&) { return std::vector{outboxRecord{"lease_plan", "", std::nullopt, outboxLeasePlan{hashA, hashB}}}; }, true},
      {"a lease plan bound twice",
       [&](const Fixture&) {
         // Even a repeat with the same hash is refused. bindLeasePlan writes nothing for a key
         // that is already bound, so a second record can't come from the outbox.
         return std::vector{outboxRecord{"lease_plan", "", std::nullopt, outboxLeasePlan{hashA, hashB}},
                            outboxRecord{"lease_plan", "", std::nullopt, outboxLeasePlan{hashA, hashB}}};
       },
       false},
      {"a lease plan key that is no hash", [&](const Fixture&) { return std::vector{outboxRecord{"lease_plan", "", std::nullopt, outboxLeasePlan{"ABC", hashB}}}; }, false},
      {"a cycle stop", [&](const Fixture&) { return std::vector{outboxRecord{"cycle_stop", hashA, std::nullopt, std::nullopt}}; }, true},
      {"a cycle stop twice",
       [&](const Fixture&) {
         return std::vector{outboxRecord{"cycle_stop", hashA, std::nullopt, std::nullopt},
                            outboxRecord{"cycle_stop", hashA, std::nullopt, std::nullopt}};
       },
       false},
      {"a cycle stop on another kind", [&](const Fixture&) { return std::vector{outboxRecord{"lease_plan", hashA, std::nullopt, outboxLeasePlan{hashA, hashB}}}; }, false},
      {"a second identity", [&](const Fixture&) { return std::vector{outboxRecord{"identity", "", std::nullopt, std::nullopt}}; }, false},
      {"an unknown kind", [&](const Fixture&) { return std::vector{outboxRecord{"bogus", "", std::nullopt, std::nullopt}}; }, false},
      {"an entry without entry", [&](const Fixture&) { return std::vector{outboxRecord{"entry", "", std::nullopt, std::nullopt}}; }, false},
      {"a new entry", [&](const Fixture& f) { return std::vector{outboxRecord{"entry", "", entryOf(f, "cmd-2", "prepared"), std::nullopt}}; }, true},
      {"a new entry already in flight", [&](const Fixture& f) { return std::vector{outboxRecord{"entry", "", entryOf(f, "cmd-2", "inflight"), std::nullopt}}; }, false},
      {"a second entry under one id", [&](const Fixture& f) { return std::vector{outboxRecord{"entry", "", entryOf(f, "cmd-1", "prepared"), std::nullopt}}; }, false},
      {"a first dispatch", [&](const Fixture& f) { return std::vector{delta(f, "inflight")}; }, true},
      {"a transition carrying its request",
       [&](const Fixture& f) {
         // This is the entry's true request, and it is refused all the same: a transition may not
         // restate what the entry record fixed.
         outboxRecord r = delta(f, "inflight");
         r.entry->request = f.request("cmd-1", "p");
         return std::vector{r};
       },
       false},
      {"a transition carrying a payload",
       [&](const Fixture& f) {
         outboxRecord r = delta(f, "inflight");
         r.entry->payload = Bytes(std::string("p"));
         return std::vector{r};
       },
       false},
      {"a transition of an unknown id",
       [&](const Fixture& f) {
         outboxRecord r = delta(f, "inflight");
         r.entry->id = "cmd-7";
         return std::vector{r};
       },
       false},
      {"a transition back to prepared", [&](const Fixture& f) { return std::vector{delta(f, "inflight"), delta(f, "prepared")}; }, false},
      {"a terminal without receipt", [&](const Fixture& f) { return std::vector{delta(f, "terminal")}; }, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string scope;
    {
      auto o = f.open();
      scope = o->scope();
      o->Prepare(f.request("cmd-1", "p"), "p");
    }
    // The outbox is destroyed by now, so the forged lines go into a closed log. Each row has its
    // own fixture holding a prepared "cmd-1", and the row's last check is whether the replay takes
    // the added records.
    for (const outboxRecord& r : c.records(f)) forge(f, scope, r);
    EXPECT_EQ(codeOf([&] { f.open(); }), c.opens ? "" : "outbox_recovery_required") << c.name;
  }
}

TEST(Outbox, ACommitFailureIsCutBackAndHoldsTheOutboxUntilReopened) {
  // The modes fail at different depths: nothing written, part of the line written, and the whole
  // line written but not flushed. In the last case the file already holds a complete line, which
  // has to be cut because it was never acknowledged.
  for (auto mode : {testing::ScriptedOps::fail, testing::ScriptedOps::shortWrite, testing::ScriptedOps::syncFails}) {
    Fixture f;
    testing::ScriptedOps ops;
    f.options.files = &ops;
    auto o = f.open();
    o->Prepare(f.request("cmd-1", "a"), "a");
    const std::string before = testing::readFile(f.dir + "/" + kOutboxLog);
    ops.mode = mode;
    EXPECT_EQ(codeOf([&] { o->Prepare(f.request("cmd-2", "b"), "b"); }), "outbox_commit_failed");
    // From here the file calls work again, so the refusals below come from the outbox having
    // poisoned itself and not from another failing write.
    ops.mode = testing::ScriptedOps::pass;
    EXPECT_EQ(testing::readFile(f.dir + "/" + kOutboxLog), before);
    auto l = f.link();
    // Reads are held as well as writes, until a reopen has replayed what is really in the log.
    for (const auto& attempt : std::vector<std::function<void()>>{
             [&] { o->Prepare(f.request("cmd-3", "c"), "c"); },
             [&] { o->Entry("cmd-1"); },
             [&] { o->Run(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer()); },
             [&] { o->bindLeasePlan(Hash("k"), Hash("h")); },
             [&] { o->checkLeasePlan(Hash("k"), Hash("h")); },
             [&] { o->leasePlanBound(Hash("k"), Hash("h")); },
         }) {
      EXPECT_EQ(codeOf(attempt), "outbox_held");
    }
    o->Close();
    o = f.open();
    EXPECT_EQ(o->Entry("cmd-1").phase, "prepared");
    EXPECT_EQ(codeOf([&] { o->Entry("cmd-2"); }), "outbox_missing");
  }
}

TEST(Outbox, AFullLogOpensButTakesNoMoreRecords) {
  Fixture f;
  // The identity counts as a record, so a cap of 3 leaves room for two entries and the third is
  // refused.
  f.options.maxRecords = 3;
  auto o = f.open();
  o->Prepare(f.request("cmd-1", "a"), "a");
  o->Prepare(f.request("cmd-2", "b"), "b");
  EXPECT_EQ(codeOf([&] { o->Prepare(f.request("cmd-3", "c"), "c"); }), "outbox_held");
  o->Close();
  o = f.open();
  EXPECT_EQ(o->Entry("cmd-2").phase, "prepared");
  auto l = f.link();
  // The run has no room for the "inflight" record, so it must stop before the exchange. Sending
  // first would leave a request at the peer that the log still calls "prepared".
  EXPECT_EQ(codeOf([&] { o->Run(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer()); }), "outbox_held");
  EXPECT_TRUE(f.ops.empty());
  o->Close();
  // The log now holds 3 records against a cap of 2. A log exactly at the cap opens, as shown
  // above, but one beyond it is refused.
  f.options.maxRecords = 2;
  EXPECT_EQ(codeOf([&] { f.open(); }), "outbox_recovery_required");
}

TEST(Outbox, LeasePlansBindOnceAndSurviveAReopen) {
  Fixture f;
  auto o = f.open();
  const std::string key = Hash("plan"), hash = Hash("one"), other = Hash("two");
  EXPECT_NO_THROW(o->checkLeasePlan(key, hash));
  EXPECT_FALSE(o->leasePlanBound(key, hash));
  o->bindLeasePlan(key, hash);
  EXPECT_TRUE(o->leasePlanBound(key, hash));
  EXPECT_FALSE(o->leasePlanBound(key, other));
  const size_t lines = f.lines();
  // Binding the same pair again succeeds silently and adds no line, so a caller can repeat it
  // after a crash without knowing whether the first call got through.
  o->bindLeasePlan(key, hash);
  EXPECT_EQ(f.lines(), lines);
  EXPECT_EQ(codeOf([&] { o->bindLeasePlan(key, other); }), "lease_acquisition_plan_changed");
  EXPECT_EQ(codeOf([&] { o->checkLeasePlan(key, other); }), "lease_acquisition_plan_changed");
  // Keys and hashes that are no hashes are refused before anything is
  // written.
  EXPECT_EQ(codeOf([&] { o->bindLeasePlan("KEY", hash); }), "outbox_lease_plan_invalid");
  // The hash loses its first character and has 63 digits instead of 64.
  EXPECT_EQ(codeOf([&] { o->bindLeasePlan(Hash("k2"), hash.substr(1)); }), "outbox_lease_plan_invalid");
  EXPECT_EQ(f.lines(), lines);
  o->Close();
  o = f.open();
  EXPECT_NO_THROW(o->checkLeasePlan(key, hash));
  EXPECT_EQ(codeOf([&] { o->checkLeasePlan(key, other); }), "lease_acquisition_plan_changed");
  EXPECT_TRUE(o->leasePlanBound(key, hash));
  EXPECT_FALSE(o->leasePlanBound(Hash("k2"), hash));
}

TEST(Outbox, ABindingAndItsEntryAreWrittenWithOneFlushOrNotAtAll) {
  Fixture f;
  testing::ScriptedOps ops;
  f.options.files = &ops;
  auto o = f.open();
  const std::string key = Hash("plan"), hash = Hash("one"), other = Hash("two");
  const Request r = f.request("cmd-1", "x");

  size_t lines = f.lines();
  // The scripted file calls count flushes. Two new lines with a single flush show that the binding
  // and the entry became durable together.
  int syncs = ops.syncs;
  EXPECT_EQ(o->BindAndPrepare(key, hash, r, "x"), "cmd-1");
  EXPECT_EQ(f.lines(), lines + 2);
  EXPECT_EQ(ops.syncs, syncs + 1);

  // Refusals and repeats write nothing; a refused entry leaves its new
  // binding unwritten too.
  struct Case {
    const char* name;
    std::string key, hash;
    Request request;
    std::string payload, code;
  };
  // Has the id of the stored entry but another payload. Paired with a key that is still free, it
  // checks that a conflict in the second half also holds back the first.
  const Request conflicting = f.request("cmd-1", "y");
  for (const Case& c : std::vector<Case>{
           {"the same binding and entry", key, hash, r, "x", ""},
           {"another hash under the key", key, other, r, "x", "lease_acquisition_plan_changed"},
           {"another request under the entry's id", Hash("plan-2"), hash, conflicting, "y", "action_id_conflict"},
           {"a key that is no hash", "KEY", hash, f.request("cmd-2", "z"), "z", "outbox_lease_plan_invalid"},
       }) {
    lines = f.lines();
    syncs = ops.syncs;
    EXPECT_EQ(codeOf([&] { o->BindAndPrepare(c.key, c.hash, c.request, c.payload); }), c.code) << c.name;
    EXPECT_EQ(f.lines(), lines) << c.name;
    EXPECT_EQ(ops.syncs, syncs) << c.name;
  }
  // Asks with a hash other than the one the refused call brought. Had that call bound "plan-2",
  // this would throw "lease_acquisition_plan_changed", so passing proves that the key is still
  // free.
  EXPECT_NO_THROW(o->checkLeasePlan(Hash("plan-2"), other));
  EXPECT_EQ(codeOf([&] { o->Entry("cmd-2"); }), "outbox_missing");

  // A bound key takes a new entry alone.
  lines = f.lines();
  EXPECT_EQ(o->BindAndPrepare(key, hash, f.request("cmd-3", "w"), "w"), "cmd-3");
  EXPECT_EQ(f.lines(), lines + 1);

  // A failed flush takes both records back.
  const std::string before = testing::readFile(f.dir + "/" + kOutboxLog);
  // Both lines are in the file when the flush fails, so the cut has to go back over the two of
  // them and not only the last.
  ops.mode = testing::ScriptedOps::syncFails;
  EXPECT_EQ(codeOf([&] { o->BindAndPrepare(Hash("plan-3"), hash, f.request("cmd-4", "v"), "v"); }),
            "outbox_commit_failed");
  ops.mode = testing::ScriptedOps::pass;
  EXPECT_EQ(testing::readFile(f.dir + "/" + kOutboxLog), before);
  EXPECT_EQ(codeOf([&] { o->Entry("cmd-1"); }), "outbox_held");

  o->Close();
  o = f.open();
  EXPECT_EQ(codeOf([&] { o->checkLeasePlan(key, other); }), "lease_acquisition_plan_changed");
  EXPECT_NO_THROW(o->checkLeasePlan(Hash("plan-3"), other));
  EXPECT_EQ(o->Entry("cmd-1").phase, "prepared");
  EXPECT_EQ(o->Entry("cmd-3").phase, "prepared");
  EXPECT_EQ(codeOf([&] { o->Entry("cmd-4"); }), "outbox_missing");
}

// ---------------------------------------------------------------------------
// Entry rules

TEST(Outbox, EntryRulesHoldThePhaseInvariantsAndTheReceipt) {
  Fixture f;
  auto o = f.open();
  o->Prepare(f.request("cmd-1", "x"), "x");
  auto l = f.link();
  o->Run(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer());
  // A terminal entry from a real run is the base. Each row copies it and changes one thing, which
  // ties the expected code to that change.
  const OutboxEntry terminal = o->Entry("cmd-1");
  const ChannelBinding b = o->Binding();
  EXPECT_NO_THROW(validateEntry(terminal, b));
  EXPECT_EQ(outboxOutcome(terminal, b).code, "written");

  using Change = std::function<void(OutboxEntry&)>;
  struct Case {
    const char* name;
    Change change;
    const char* code;
  } cases[] = {
      {"version 2", [](OutboxEntry& e) { e.version = 2; }, "outbox_entry_denied"},
      {"another id", [](OutboxEntry& e) { e.id = "cmd-2"; }, "outbox_entry_denied"},
      {"another payload", [](OutboxEntry& e) { e.payload = Bytes(std::string("y")); }, "channel_command_binding"},
      {"an unknown phase", [](OutboxEntry& e) { e.phase = "done"; }, "outbox_phase_denied"},
      {"prepared with a receipt", [](OutboxEntry& e) { e.phase = "prepared"; }, "outbox_invalid_prepared"},
      {"inflight with a receipt", [](OutboxEntry& e) { e.phase = "inflight"; }, "outbox_invalid_inflight"},
      {"terminal without receipt", [](OutboxEntry& e) { e.receipt.reset(); }, "outbox_receipt_required"},
      {"terminal without via", [](OutboxEntry& e) { e.via.reset(); }, "outbox_receipt_required"},
      {"uncertain with a final outcome", [](OutboxEntry& e) { e.phase = "uncertain"; }, "outbox_receipt_phase"},
      {"a via that is no recovery read",
       [&](OutboxEntry& e) { e.via = f.request("cmd-1", "x", "files.read"); },
       "outbox_recovery_binding"},
      {"a receipt for another request than its via",
       [&](OutboxEntry& e) { e.via = f.authorizer()(RecoveryQuery{1, e.request}); },
       "receipt_context_mismatch"},
      {"a receipt signed by another key",
       [&](OutboxEntry& e) {
         Receipt r = testing::Installation::receiptOf(*e.receipt);
         e.receipt = Sign(r, f.pair.clientKey().view());
       },
       "bad_signature"},
      {"a receipt with a state outside the three",
       [&](OutboxEntry& e) {
         // The peer's own key signs the altered receipt, so it passes the signature check and
         // reaches the rule for the state. The row before it, signed with the client's key, stops
         // earlier at "bad_signature".
         Receipt r = testing::Installation::receiptOf(*e.receipt);
         r.outcome.state = "done";
         e.receipt = Sign(r, f.pair.serverKey().view());
       },
       "outbox_receipt_state"},
      {"a receipt with an empty code",
       [&](OutboxEntry& e) {
         Receipt r = testing::Installation::receiptOf(*e.receipt);
         r.outcome.code = "";
         e.receipt = Sign(r, f.pair.serverKey().view());
       },
       "outbox_receipt_outcome"},
  };
  for (const auto& c : cases) {
    OutboxEntry e = terminal;
    c.change(e);
    EXPECT_EQ(codeOf([&] { validateEntry(e, b); }), c.code) << c.name;
  }
  OutboxEntry bare = terminal;
  bare.via.reset();
  EXPECT_EQ(codeOf([&] { outboxOutcome(bare, b); }), "outbox_receipt_required");
  // A stored receipt that no longer verifies under the pinned peer key.
  ChannelBinding repinned = b;
  // Keeps the entry and swaps the pinned key. The outcome is refused, which shows that the stored
  // receipt is verified at each reading and not trusted because it was accepted once.
  repinned.peerSigningKey = testing::Keys::publicOf(f.pair.clientKey());
  EXPECT_EQ(codeOf([&] { outboxOutcome(terminal, repinned); }), "bad_signature");
}

// ---------------------------------------------------------------------------
// Continuation runs

TEST(Outbox, ContinuationRunsDispatchOnlyAFreshIntent) {
  Fixture f;
  auto o = f.open();
  o->Prepare(f.request("cmd-1", "a"), "a");
  o->Prepare(f.request("cmd-2", "b"), "b");
  auto l = f.link();
  std::vector<std::string> results;
  // The dispatch step is left unset, which is allowed: a fresh intent then goes straight to the
  // run.
  auto steps = [&](bool fresh) {
    ContinuationSteps s;
    s.checkBinding = [&](const ChannelBinding& b) {
      if (b.local != "device-2") throw Rejected("continuation_outbox_binding");
    };
    // Copies fresh, since the parameter is gone once steps() has returned and the intent is asked
    // only later.
    s.intent = [fresh](const OutboxEntry&) { return fresh; };
    s.result = [&](const OutboxEntry& e) { results.push_back(e.id + ":" + e.phase); };
    return s;
  };
  ContinuationSteps refused = steps(true);
  refused.checkBinding = [](const ChannelBinding&) { throw Rejected("continuation_outbox_binding"); };
  EXPECT_EQ(codeOf([&] { o->RunContinuation(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer(), refused); }),
            "continuation_outbox_binding");
  // With no steps at all there is no binding check, and that counts as a refusal, not as consent.
  EXPECT_EQ(codeOf([&] { o->RunContinuation(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer(), {}); }),
            "continuation_outbox_binding");
  EXPECT_EQ(o->Entry("cmd-1").phase, "prepared");

  EXPECT_EQ(o->RunContinuation(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer(), steps(true)).code,
            "written");
  // The entry is still "prepared", yet an intent that was already stored means an earlier run may
  // have got further than this one can tell. It is therefore only reconciled, and the peer, which
  // never saw the request, cancels it.
  EXPECT_EQ(o->RunContinuation(Conn::kNoDeadline, l->client.get(), "cmd-2", f.authorizer(), steps(false)).code,
            "cancelled_before_dispatch");
  // A terminal entry needs no session.
  EXPECT_EQ(o->RunContinuation(Conn::kNoDeadline, nullptr, "cmd-1", nullptr, steps(true)).code, "written");
  EXPECT_EQ(f.ops, (std::vector<std::string>{"execute", "recover"}));
  // The third result comes from the repeated run of "cmd-1". It made no exchange but still handed
  // the stored receipt over, so a task that lost its result can record it again.
  EXPECT_EQ(results, (std::vector<std::string>{"cmd-1:terminal", "cmd-2:terminal", "cmd-1:terminal"}));
  EXPECT_EQ(f.pair.server.calls.load(), 1);
}

TEST(Outbox, AContinuationsDispatchCheckStopsOnlyAFirstDispatch) {
  Fixture f;
  auto o = f.open();
  o->Prepare(f.request("cmd-1", "a"), "a");
  auto l = f.link();
  int dispatchChecks = 0, results = 0;
  ContinuationSteps s;
  s.checkBinding = [](const ChannelBinding&) {};
  bool fresh = true;
  // Reads fresh by reference, so changing the variable further down turns the same steps from a
  // first run into a repeated one.
  s.intent = [&](const OutboxEntry&) { return fresh; };
  s.dispatch = [&](const OutboxEntry& e) {
    ++dispatchChecks;
    EXPECT_EQ(e.phase, "prepared");
    throw Rejected("continuation_source_changed");
  };
  s.result = [&](const OutboxEntry&) { ++results; };
  EXPECT_EQ(codeOf([&] { o->RunContinuation(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer(), s); }),
            "continuation_source_changed");
  EXPECT_EQ(o->Entry("cmd-1").phase, "prepared");
  EXPECT_TRUE(f.ops.empty());
  // The entry is read again after the failed check, but it holds neither via nor receipt, so there
  // is no result to record.
  EXPECT_EQ(results, 0);
  // A stored intent reconciles without the dispatch check.
  fresh = false;
  EXPECT_EQ(o->RunContinuation(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer(), s).code,
            "cancelled_before_dispatch");
  EXPECT_EQ(dispatchChecks, 1);
  EXPECT_EQ(results, 1);
  EXPECT_EQ(f.pair.server.calls.load(), 0);
}

// ---------------------------------------------------------------------------
// Crashes

// Thrown by the exchange seam to stop a run where a crash would.
struct Crash {};

// Each row brings an entry to a crash point, closes the outbox and opens it
// again, then runs it once more over a live link. Across every row the
// peer's handler runs at most once, and "execute" is never sent for an
// entry that has left "prepared".
TEST(OutboxCrash, EveryPhaseWrittenThenReopenedRunsAtMostOnce) {
  using testing::ScriptedOps;
  using Setup = std::function<void(Fixture&, std::unique_ptr<Outbox>&, std::string& stopAt, ScriptedOps& ops)>;
  // The setup leaves the entry at its crash point, storedPhase is what the reopened log must show,
  // and reconcile picks the call that resolves it. The exchanges and calls are totals over the
  // setup and that last run together, so a second dispatch would appear in either.
  struct Row {
    const char* name;
    Setup setup;  // brings "cmd-1" to the crash point
    const char* storedPhase;
    bool reconcile;
    std::vector<std::string> exchanges;  // every exchange made, in order
    const char* code;
    int calls;
  } rows[] = {
      {"after prepared, run", nullptr, "prepared", false, {"execute"}, "written", 1},
      {"after prepared, reconcile", nullptr, "prepared", true, {"recover"}, "cancelled_before_dispatch", 0},
      {"after inflight, before execute",
       [](Fixture& f, std::unique_ptr<Outbox>& o, std::string& stopAt, ScriptedOps&) {
         // The seam throws once "inflight" is durable, so "execute" is announced but never sent
         // and doesn't count in the row's exchanges. The outbox can't know that, so after the
         // reopen it asks the peer and gets a cancellation.
         stopAt = "execute";
         auto l = f.link();
         EXPECT_THROW(o->Run(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer()), Crash);
       },
       "inflight", false, {"recover"}, "cancelled_before_dispatch", 0},
      {"after inflight with a recovery, before recover",
       [](Fixture& f, std::unique_ptr<Outbox>& o, std::string& stopAt, ScriptedOps&) {
         auto l = f.link();
         // The first call, without an authorizer, only moves the entry to "inflight". The second
         // one then stores its recovery request as via and is stopped before sending it, so the
         // reopened entry has both the phase and a via.
         EXPECT_EQ(codeOf([&] { o->Reconcile(Conn::kNoDeadline, l->client.get(), "cmd-1", nullptr); }),
                   "recovery_authorizer_required");
         stopAt = "recover";
         EXPECT_THROW(o->Run(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer()), Crash);
         ASSERT_TRUE(o->Entry("cmd-1").via);
       },
       "inflight", false, {"recover"}, "cancelled_before_dispatch", 0},
      {"after the exchange, before the result line",
       [](Fixture& f, std::unique_ptr<Outbox>& o, std::string&, ScriptedOps& ops) {
         // The peer runs the request; the line that would record its
         // receipt fails and is cut back.
         o->Close();
         f.options.files = &ops;
         // Keeps a copy of the row's seam before it is replaced. The new one calls that copy, and
         // going through f.options instead would make it call itself.
         auto seam = f.options.beforeExchange;
         f.options.beforeExchange = [seam, &ops](const std::string& op, const OutboxEntry& e) {
           seam(op, e);
           // The seam runs after the "inflight" line is flushed, so the next write to fail is the
           // one for the receipt. The peer has executed the request by then, and only the recovery
           // after the reopen brings "written" back.
           ops.mode = ScriptedOps::fail;
         };
         o = f.open();
         auto l = f.link();
         EXPECT_EQ(codeOf([&] { o->Run(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer()); }),
                   "outbox_commit_failed");
         EXPECT_EQ(codeOf([&] { o->Entry("cmd-1"); }), "outbox_held");
       },
       "inflight", false, {"execute", "recover"}, "written", 1},
      {"after uncertain",
       [](Fixture& f, std::unique_ptr<Outbox>& o, std::string&, ScriptedOps&) {
         // Closes the peer's engine and opens it again with a handler that counts its call and
         // answers "unknown". The link is made only afterwards, because it takes a pointer to the
         // engine.
         f.pair.engine->Close();
         f.pair.engine = f.pair.server.open({{"files.write", [&f](const Command&, std::string_view) {
                                                ++f.pair.server.calls;
                                                return Outcome{"unknown", "timed_out", Bytes()};
                                              }}});
         auto l = f.link();
         EXPECT_EQ(o->Run(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer()).state, "unknown");
       },
       "uncertain", false, {"execute", "recover"}, "unconfirmed_previous_dispatch", 1},
      {"after terminal",
       [](Fixture& f, std::unique_ptr<Outbox>& o, std::string&, ScriptedOps&) {
         auto l = f.link();
         EXPECT_EQ(o->Run(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer()).code, "written");
       },
       "terminal", false, {"execute"}, "written", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    std::string stopAt;
    ScriptedOps ops;
    // Records every exchange that is about to be made; a crash stops the
    // run after its phase is durable and before the exchange.
    f.options.beforeExchange = [&](const std::string& op, const OutboxEntry& e) {
      EXPECT_EQ(e.phase, "inflight");
      // Throws before the operation is noted, so f.ops holds only exchanges that really went
      // ahead.
      if (op == stopAt) throw Crash{};
      f.ops.push_back(op);
    };
    auto o = f.open();
    o->Prepare(f.request("cmd-1", "hello"), "hello");
    if (row.setup) row.setup(f, o, stopAt, ops);
    stopAt.clear();
    o->Close();
    // Back to the system's file calls. One setup leaves behind a seam that switches the scripted
    // calls to failing at each exchange, and without this line the resolving run could not store
    // its result either.
    f.options.files = nullptr;
    o = f.open();
    EXPECT_EQ(o->Entry("cmd-1").phase, row.storedPhase);

    auto l = f.link();
    Outcome out = row.reconcile ? o->Reconcile(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer())
                                : o->Run(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer());
    EXPECT_EQ(out.code, row.code);
    EXPECT_EQ(f.ops, row.exchanges);
    EXPECT_EQ(f.pair.server.calls.load(), row.calls);
    // The peer's engine keeps what it recorded: the same request executed
    // there again never reaches the handler, and a cancellation stays one.
    std::string again;
    // Whether the engine answers a repeat with a receipt or an exception, its code is kept. What
    // has to hold in both cases is the handler count below, and for a cancelled request also the
    // code.
    try {
      Receipt r = testing::Installation::receiptOf(f.pair.engine->Execute(f.request("cmd-1", "hello"), "hello"));
      again = r.outcome.code;
    } catch (...) {
      again = Code(std::current_exception());
    }
    if (std::string(row.code) == "cancelled_before_dispatch") {
      EXPECT_EQ(again, "cancelled_before_dispatch");
    }
    EXPECT_EQ(f.pair.server.calls.load(), row.calls);
    o->Close();
    o = f.open();
    // The recovery of an "unknown" outcome is itself unconfirmed, so that entry stays "uncertain"
    // and can be asked about again. The other rows end with a final receipt.
    EXPECT_EQ(o->Entry("cmd-1").phase, std::string(row.code) == "unconfirmed_previous_dispatch" ? "uncertain" : "terminal");
  }
}

// A child process is killed between writing a phase and its exchange; the
// parent reopens the outbox and resolves the entry over a live link. Across
// every crash point the peer's handler never runs, and nothing is executed
// after the entry left "prepared".
TEST(OutboxCrash, AProcessKilledBeforeItsExchangeNeverDispatchesLater) {
  struct Row {
    const char* name;
    const char* stage;  // the state the parent brings the entry to first
    bool reconcile;     // how the child runs it
    const char* killAt;
  } rows[] = {
      {"run of a prepared entry", "prepared", false, "execute"},
      {"reconcile of a prepared entry", "prepared", true, "recover"},
      {"run of an inflight entry", "inflight", false, "recover"},
      {"reconcile of an inflight entry", "inflight", true, "recover"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    {
      auto o = f.open();
      o->Prepare(f.request("cmd-1", "hello"), "hello");
      // Reconciling without an authorizer stores "inflight" and stops, which gives the child an
      // entry that was announced but has no via yet. The outbox is destroyed at the end of the
      // block, so its lock is free for the child.
      if (std::string(row.stage) == "inflight") {
        auto l = f.link();
        EXPECT_EQ(codeOf([&] { o->Reconcile(Conn::kNoDeadline, l->client.get(), "cmd-1", nullptr); }),
                  "recovery_authorizer_required");
      }
    }
    // The parent holds no outbox across the fork. The child opens its own, and what the parent
    // learns of it comes from the log on disk alone.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child's session has no peer behind it: the kill comes first.
      OutboxOptions options;
      options.beforeExchange = [&](const std::string& op, const OutboxEntry& e) {
        // SIGKILL runs no destructor and no handler, so nothing can tidy up on the way out and the
        // log holds just what was written before.
        if (op == row.killAt && e.phase == "inflight") ::kill(::getpid(), SIGKILL);
        // The three exit codes tell a failure apart: 3 for an unexpected exchange, 4 for an
        // exception and 5 for a run that returned. _exit is used so that the child never runs the
        // test program's own cleanup.
        _exit(3);
      };
      try {
        auto o = OpenOutbox(f.dir, f.key, f.pair.clientBinding(), options);
        auto [a, b] = SocketPair();
        ChannelBinding cb = f.pair.clientBinding();
        cb.keyID = std::string(64, 'a');
        auto session = SecureSession::over(std::move(a), NewChannel(cb, kOutboxUp, kOutboxDown), false);
        if (row.reconcile) {
          o->Reconcile(Conn::Clock::now() + std::chrono::seconds(5), session.get(), "cmd-1", f.authorizer());
        } else {
          o->Run(Conn::Clock::now() + std::chrono::seconds(5), session.get(), "cmd-1", f.authorizer());
        }
      } catch (...) {
        _exit(4);
      }
      _exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto o = f.open();
    OutboxEntry e = o->Entry("cmd-1");
    EXPECT_EQ(e.phase, "inflight");
    // A recovery stores its request as via before the exchange, while a first dispatch stores none
    // until the receipt arrives. The via thus shows which exchange the killed child was about to
    // make.
    EXPECT_EQ(bool(e.via), std::string(row.killAt) == "recover");
    auto l = f.link();
    Outcome out = o->Run(Conn::kNoDeadline, l->client.get(), "cmd-1", f.authorizer());
    EXPECT_EQ(out.code, "cancelled_before_dispatch");
    // The child used options of its own, so this list holds only what the parent sent. The request
    // itself is not among it, even in the row where the child died just before its "execute".
    EXPECT_EQ(f.ops, std::vector<std::string>{"recover"});
    EXPECT_EQ(f.pair.server.calls.load(), 0);
    EXPECT_EQ(o->Entry("cmd-1").phase, "terminal");
  }
}

}  // namespace
}  // namespace security
