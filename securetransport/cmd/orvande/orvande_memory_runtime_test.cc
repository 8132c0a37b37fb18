// Two installations, each served by the node program, run their app
// memory runtimes through one stand-in relay: the owner's installation
// shares its memory as a writer replica and the other, which consented,
// receives it; the replica's writes come back to the owner, whose semantic
// memory indexes them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "security/broker/profile_fixture.h"
#include "security/broker/semantic_installation.h"
#include "security/broker/semantic_maintenance.h"
#include "security/broker/server.h"
#include "security/memory/memory_fixture.h"
#include "security/memory/reader_fixture.h"
#include "security/memory/store.h"
#include "security/semantic/encoder_fixture.h"
#include "securetransport/bridge/test_relay.h"
#include "securetransport/cmd/orvande/hosted_node_fixture.h"
#include "securetransport/cmd/orvande/served_fixture.h"

namespace security::node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::created;
using testing::kZeros;
using testing::message;
using testing::transcriptPayload;
using testing::workingMemory;

TEST(OrvandeMemoryRuntime, TwoNodesShareMemoryThroughTheRelay) {
  bridge::TestRelay relay;
  const std::string origin = "http://127.0.0.1:" + std::to_string(relay.port()) + "/app/";
  Served a("desk-a", "net-a", origin);
  Served b("lap-b", "net-b", origin);
  pair(a, b, "net-a");
  relay.setToken("bridge-token-a", "desk-a");
  relay.setToken("bridge-token-b", "lap-b");

  // A owns net-a's memory and shares it with B as a writer; B consents.
  ASSERT_EQ(text(a.ask(op("memory.initialize", "net-a")), {"initialized"}), "true");
  const std::string agent = text(a.ask(op("memory.status", "net-a")), {"agent"});
  const std::string shared = a.ask(op("memory.share.set", "net-a", "lap-b", "writer"));
  ASSERT_EQ(text(shared, {"allowed"}), "true") << shared;
  const std::string consent = b.ask(op("memory.receive.prepare", "net-a", "desk-a", "writer"));
  ASSERT_EQ(text(consent, {"allowed"}), "true") << consent;
  ASSERT_EQ(text(b.ask(op("memory.status", "net-a")), {"initialized"}), "false");

  MemoryRuntimeConfig cb{60, "scope-b", "net-a", "lap-b", origin, "bridge-token-b"};
  MemoryRuntimeConfig ca{60, "scope-a", "net-a", "desk-a", origin, "bridge-token-a"};

  // The pinned origin and the device are checked before a run starts.
  MemoryRuntimeConfig wrongDevice = ca;
  wrongDevice.device = "lap-b";
  EXPECT_EQ(text(a.configure(wrongDevice), {"code"}), "memory_runtime_identity_denied");
  MemoryRuntimeConfig wrongOrigin = ca;
  wrongOrigin.origin = "http://127.0.0.1:1/app/";
  EXPECT_EQ(text(a.configure(wrongOrigin), {"code"}), "session_origin_not_pinned");
  MemoryRuntimeConfig shortLease = ca;
  shortLease.leaseSeconds = 9;
  EXPECT_EQ(text(a.configure(shortLease), {"code"}), "memory_runtime_lease_denied");

  // B listens first, so A's first delivery finds it.
  const auto startB = Clock::now();
  const std::string startedB = b.configure(cb);
  EXPECT_EQ(startedB, R"({"allowed":true,"runtime":{"scope":"scope-b","network":"net-a","phase":"starting",)"
                      R"("last_delivery":""}})");
  ASSERT_TRUE(b.waitStatus("scope-b", "phase", "connected", 5s));
  const auto connectedB = Clock::now() - startB;
  const auto startA = Clock::now();
  EXPECT_EQ(text(a.configure(ca), {"runtime", "phase"}), "starting");
  ASSERT_TRUE(a.waitStatus("scope-a", "phase", "connected", 5s));
  const auto connectedA = Clock::now() - startA;
  std::printf("configure to connected over the socket: %lld ms, %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(connectedB).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(connectedA).count()));
  EXPECT_LT(connectedB, 1s);
  EXPECT_LT(connectedA, 1s);

  // A's approved delivery reaches B, which installs the writer replica.
  ASSERT_TRUE(a.waitStatus("scope-a", "last_delivery", "delivered", 20s)) << a.phase("scope-a");
  const std::string received = b.ask(op("memory.status", "net-a"));
  EXPECT_EQ(text(received, {"initialized"}), "true") << received;
  EXPECT_EQ(text(received, {"agent"}), agent);
  EXPECT_EQ(text(received, {"read_only"}), "false");
  EXPECT_EQ(text(received, {"network"}), "net-a");

  // Renewal keeps the run; stop ends it and the scope for good.
  EXPECT_EQ(text(a.configure(ca), {"runtime", "phase"}), "connected");
  Wire stop = op("memory.runtime.stop");
  stop.key = "scope-a";
  EXPECT_EQ(a.ask(stop), R"({"allowed":true,"runtime":{"scope":"scope-a","network":"net-a","phase":"stopped",)"
                         R"("last_delivery":""}})");
  EXPECT_EQ(a.phase("scope-a"), "stopped");
  EXPECT_EQ(text(a.configure(ca), {"code"}), "memory_runtime_scope_stopped");
  // B's run goes on until its node stops.
  EXPECT_EQ(b.phase("scope-b"), "connected");
}

// A request of `network` that appends one record to `conversation`.
Wire appendTo(const std::string& network, const std::string& conversation, const std::string& id,
              const MemoryPayload& payload) {
  Wire w = op("memory.append", network);
  w.conversation = conversation;
  w.eventID = id;
  w.memoryPayload = payload;
  return w;
}

// Asks `node` for `request` until `done` holds for the reply or `d` has
// passed; the last reply.
template <class Node, class Done>
std::string askUntil(const Node& node, const Wire& request, Done done, Clock::duration d) {
  const auto end = Clock::now() + d;
  std::string line = node.ask(request);
  while (!done(line) && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    line = node.ask(request);
  }
  return line;
}

// The writer replica B records a client task run's "accepted" and goes no
// further. Once the owner A holds it through event sync, A, which serves the
// network's semantic memory, still indexes a later message of another
// conversation and the account notes, and its index status ends "ready"
// naming the run's conversation and why it waits: the run holds only its
// own conversation.
TEST(OrvandeMemoryRuntime, AReplicasUnfinishedRunHoldsOnlyItsConversationOnTheOwner) {
  bridge::TestRelay relay;
  const std::string origin = "http://127.0.0.1:" + std::to_string(relay.port()) + "/app/";
  const testing::RuntimeTree tree = testing::makeRuntimeTree();
  struct RemoveTree {
    std::string base;
    ~RemoveTree() { std::filesystem::remove_all(base); }
  } removeTree{tree.base};
  // A is the node program's Main on a thread of this process, so that its
  // maintenance can tick every 50 ms and wait 100 ms after a write: at the
  // program's 5 s and 2 s the dozen steps below would take a minute. B is
  // the built program.
  auto quickMaintenance = [] {
    Services services = ProgramServices();
    auto semantic = std::dynamic_pointer_cast<SemanticMemoryServices>(services.semantic);
    semantic->timing.ticker = [](std::chrono::nanoseconds) { return IntervalTicker(50ms); };
    semantic->timing.quiet = 100ms;
    return services;
  };
  // A's first owner sets up net-a's memory and installs the profile (a
  // per-call encoder: the stand-in) offline, before A is first served; A
  // then serves net-a's semantic memory.
  auto firstOwner = [&](const Provisioned& p) {
    const Result fresh = run({"-directory", p.dir, "-initialize-fresh-memory-network", "net-a"});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    const std::string input = testing::writeStandInProfile(p.base.path(), "net-a", tree, false);
    const Result installed = run({"-directory", p.dir, "-install-memory-profile", input});
    ASSERT_EQ(installed.status, 0) << installed.err;
  };
  HostedNode a("desk-a", "net-a", origin, {}, {"-native-memory-network", "net-a"}, quickMaintenance, firstOwner);
  ASSERT_FALSE(HasFatalFailure());
  Served b("lap-b", "net-b", origin);
  ASSERT_NO_FATAL_FAILURE(pair(a, b, "net-a"));
  relay.setToken("bridge-token-a", "desk-a");
  relay.setToken("bridge-token-b", "lap-b");

  // A's own conversation and account notes.
  for (const Wire& w : {appendTo("net-a", "chat-a", "chat-a-task", transcriptPayload(created("t1", "ship it"))),
                        appendTo("net-a", "chat-a", "chat-a-first",
                                 transcriptPayload(message("t1", "first", "user", "the first word"))),
                        appendTo("net-a", "notes", "n1", workingMemory("the account note n1")),
                        appendTo("net-a", "notes", "n2", workingMemory("the account note n2"))}) {
    const std::string r = a.ask(w);
    ASSERT_EQ(text(r, {"allowed"}), "true") << r;
  }

  // A shares net-a with B as a writer; B consents and receives it.
  const std::string shared = a.ask(op("memory.share.set", "net-a", "lap-b", "writer"));
  ASSERT_EQ(text(shared, {"allowed"}), "true") << shared;
  const std::string consent = b.ask(op("memory.receive.prepare", "net-a", "desk-a", "writer"));
  ASSERT_EQ(text(consent, {"allowed"}), "true") << consent;
  const auto start = Clock::now();
  ASSERT_EQ(text(b.configure({60, "scope-b", "net-a", "lap-b", origin, "bridge-token-b"}), {"runtime", "phase"}),
            "starting");
  ASSERT_TRUE(b.waitStatus("scope-b", "phase", "connected", 5s));
  ASSERT_EQ(text(a.configure({60, "scope-a", "net-a", "desk-a", origin, "bridge-token-a"}), {"runtime", "phase"}),
            "starting");
  ASSERT_TRUE(a.waitStatus("scope-a", "last_delivery", "delivered", 10s)) << a.phase("scope-a");
  // B's event sync (a sweep every 5 s) brings A's events into the replica.
  const std::string replica = askUntil(
      b, op("memory.status", "net-a"), [](const std::string& line) { return text(line, {"memory_ready"}) == "true"; },
      12s);
  ASSERT_EQ(text(replica, {"memory_ready"}), "true") << replica;
  ASSERT_EQ(text(replica, {"read_only"}), "false") << replica;

  // B starts a client task run in its conversation and records only its
  // "accepted".
  for (const Wire& w :
       {appendTo("net-a", "chat-r", "chat-r-task", transcriptPayload(created("task-r", "the run's goal"))),
        appendTo("net-a", "chat-r", "chat-r-goal",
                 transcriptPayload(message("task-r", "goal-task-r", "user", "write the release notes")))}) {
    const std::string r = b.ask(w);
    ASSERT_EQ(text(r, {"allowed"}), "true") << r;
  }
  Wire record = op("memory.task.record", "net-a");
  record.conversation = "chat-r";
  record.eventID = "run-r-1";
  record.taskRun = TaskRun{1, "task-r", "codex", "thread-r", "goal-task-r", std::string(64, 'e'), 1, kZeros,
                           "accepted", "", ""};
  const std::string recorded = b.ask(record);
  ASSERT_EQ(text(recorded, {"allowed"}), "true") << recorded;

  // A's event sync brings the run.
  Wire status = op("memory.task.status", "net-a");
  status.conversation = "chat-r";
  status.key = "task-r";
  const std::string held = askUntil(
      a, status, [](const std::string& line) { return text(line, {"task", "run", "phase"}) == "accepted"; }, 12s);
  ASSERT_EQ(text(held, {"task", "run", "phase"}), "accepted") << held;
  EXPECT_EQ(text(held, {"task", "author"}), "lap-b");
  const auto synced = Clock::now();

  // A message appended on A afterwards, in another conversation.
  const std::string later =
      a.ask(appendTo("net-a", "chat-a", "chat-a-later",
                     transcriptPayload(message("t1", "later", "user", "a later word"))));
  ASSERT_EQ(text(later, {"allowed"}), "true") << later;

  // A step that scans the run's conversation answers as the settled index
  // does, before the others are scanned again: the answer counts once it
  // has held for a second (some twenty ticks).
  auto settled = [&, since = Clock::time_point::max()](const std::string& line) mutable {
    const bool ready = text(line, {"index", "phase"}) == "ready" &&
                       text(line, {"index", "code"}) == "embedding_task_pending" &&
                       text(line, {"index", "conversation"}) == "chat-r";
    if (!ready) {
      since = Clock::time_point::max();
      return false;
    }
    if (since == Clock::time_point::max()) since = Clock::now();
    return Clock::now() - since >= 1s;
  };
  const std::string index = askUntil(a, op("memory.index.status", "net-a"), settled, 15s);
  EXPECT_EQ(text(index, {"index", "phase"}), "ready") << index;
  EXPECT_EQ(text(index, {"index", "code"}), "embedding_task_pending") << index;
  EXPECT_EQ(text(index, {"index", "conversation"}), "chat-r") << index;
  std::printf("delivery and event sync: %lld ms; then indexed: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(synced - start).count()),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - synced).count()));

  // A's log: each message of A's conversation and each note indexed once,
  // the later message among them, and nothing of the run's conversation.
  a.stop();
  std::unique_ptr<Server> s =
      Server::Offline(a.p.dir, a.policy(), Strict<Credentials>(testing::readFile(a.p.dir + "/" + kCredentialsFile)));
  std::map<std::string, size_t> indexed;
  {
    std::lock_guard lock(s->mu);
    std::shared_ptr<MemoryStore> store = s->openMemory("net-a").store;
    std::lock_guard storeLock(store->mutex());
    std::set<std::string> documents;
    std::shared_ptr<const OpenedMemory> kept;
    for (size_t position : store->embeddingPositionsLocked()) {
      const OpenedMemory& e = store->openedRefLocked(position, kept);
      EXPECT_TRUE(documents.insert(e.header.conversation + "|" + e.payload.embedding->documentHash).second)
          << "a document indexed twice";
      ++indexed[e.header.conversation];
    }
  }
  EXPECT_EQ(indexed, (std::map<std::string, size_t>{{"chat-a", 2}, {"notes", 2}}));
}

}  // namespace
}  // namespace security::node
