// Test support for the semantic maintenance worker: a ticker the test
// drives, a wall clock the test moves, and a node serving the semantic memory
// network "net-1" with a profile that points at the stand-in encoder.
#pragma once

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "security/broker/fresh_memory.h"
#include "security/broker/memory_fixture.h"
#include "security/broker/profile_fixture.h"
#include "security/broker/semantic_installation.h"
#include "security/broker/semantic_maintenance.h"
#include "security/broker/share_acceptance.h"
#include "security/broker/server_fixture.h"
#include "security/broker/socket_fixture.h"
#include "security/memory/reader_fixture.h"
#include "security/semantic/encoder_fixture.h"

namespace security::testing {

// Ticks on demand. tick() lets one step run; awaitSteps(n) waits until n
// steps have ended (the loop asking for its next tick ends the last one).
class ManualTicks {
 public:
  void tick() {
    std::lock_guard lock(mu_);
    ++requested_;
    cv_.notify_all();
  }
  bool awaitSteps(uint64_t n, std::chrono::seconds patience = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return finished_ >= n; });
  }
  // One step, run to its end.
  bool step() {
    uint64_t n;
    {
      std::lock_guard lock(mu_);
      n = ++requested_;
      cv_.notify_all();
    }
    return awaitSteps(n);
  }
  uint64_t finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

  std::unique_ptr<MaintenanceTicker> ticker() {
    struct Ticker final : MaintenanceTicker {
      ManualTicks& t;
      bool begun = false;
      explicit Ticker(ManualTicks& ticks) : t(ticks) {}
      bool next(const std::stop_token& stop) override {
        std::unique_lock lock(t.mu_);
        if (begun) ++t.finished_;
        begun = true;
        t.cv_.notify_all();
        bool ticked = t.cv_.wait(lock, stop, [&] { return t.requested_ > t.taken_; });
        if (!ticked) return false;
        ++t.taken_;
        return true;
      }
    };
    return std::make_unique<Ticker>(*this);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t requested_ = 0, taken_ = 0, finished_ = 0;
};

// The wall clock plus an offset the test moves forward.
struct MovedClock {
  std::atomic<int64_t> offsetNs{0};
  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::now() + std::chrono::nanoseconds(offsetNs.load());
  }
  void advance(std::chrono::nanoseconds d) { offsetNs += d.count(); }
};

// A provisioned node whose network "net-1" has fresh memory and an
// installed profile (warm or per call) pointing at the stand-in encoder,
// opened with "net-1" as its semantic memory network and maintenance
// started on the manual ticker. `launcher` runs the stand-in through the
// tree's launcher script (makeRuntimeTree), which every maintenance step
// verifies far faster than the program's copy.
struct MaintainedNode {
  Node node;
  RuntimeTree tree;
  std::shared_ptr<ManualTicks> ticks = std::make_shared<ManualTicks>();
  std::shared_ptr<MovedClock> clock = std::make_shared<MovedClock>();
  std::shared_ptr<SemanticMemoryServices> semantic = std::make_shared<SemanticMemoryServices>();
  std::unique_ptr<Server> server;
  bool ownsTree = true;

  // `seed` runs once the network's memory exists, before the node opens.
  explicit MaintainedNode(bool warm = true, bool start = true, const std::function<void(Node&)>& seed = {},
                          bool launcher = false)
      : tree(makeRuntimeTree(launcher)) {
    InitializeFreshInstallationMemory(node.dir, "net-1");
    if (seed) seed(node);
    installSemanticMemoryProfile(node.dir, writeStandInProfile(node.base.path(), "net-1", tree, warm), "");
    openServer(start);
  }
  // A node whose private directory is a copy of `model`'s, taken while the
  // model is closed, with maintenance started: its profile names the
  // model's runtime tree, which the model keeps. Cheaper than provisioning
  // and installing anew for every row of a table.
  struct CopyOf {
    const MaintainedNode& model;
  };
  explicit MaintainedNode(CopyOf from) : node(Node::CopyOf{from.model.node}), tree(from.model.tree), ownsTree(false) {
    openServer(true);
  }
  ~MaintainedNode() {
    if (server) server->Close();
    if (ownsTree) std::filesystem::remove_all(tree.base);
  }
  // Closes the server for good (a model others copy).
  void close() {
    server->Close();
    server.reset();
  }
  // Closes the server and opens the same directory again with fresh
  // services, maintenance started on the same ticker and clock.
  void restart() {
    server->Close();
    server.reset();
    semantic = std::make_shared<SemanticMemoryServices>();
    openServer(true);
  }

  // One request through the socket path (foreground marks included).
  std::string ask(const Wire& w) { return serveLine(*server, Canonical(w)); }
  Wire request(const std::string& op) {
    Wire w;
    w.op = op;
    w.network = "net-1";
    return w;
  }
  // Appends a transcript record as this device; the reply line.
  std::string append(const std::string& conversation, const std::string& id, const ConversationEvent& e) {
    Wire w = request("memory.append");
    w.conversation = conversation;
    w.eventID = id;
    w.memoryPayload = transcriptPayload(e);
    return ask(w);
  }
  // The worker's state as it is now (not the adjusted answer).
  MemoryIndexStatus worker() {
    std::lock_guard lock(server->mu);
    return maintenanceWorkerLocked(*server)->statusLocked();
  }
  // Moves the clock past the quiet window after the last foreground work.
  void quiet() { clock->advance(std::chrono::seconds(3)); }
  // The "memory_embedding" events of the log.
  size_t embeddings() {
    std::lock_guard lock(server->mu);
    std::shared_ptr<MemoryStore> store = server->openMemory("net-1").store;
    std::lock_guard storeLock(store->mutex());
    return store->embeddingPositionsLocked().size();
  }

 private:
  void openServer(bool start) {
    semantic->timing.ticker = [t = ticks](std::chrono::nanoseconds) { return t->ticker(); };
    semantic->timing.now = [c = clock] { return c->now(); };
    Services services;
    services.semantic = semantic;
    server = node.open("", "net-1", services);
    if (start) semantic->startSemanticMaintenance(*server, "net-1", std::chrono::seconds(5));
  }
};

// A peer installation's copy of the memory log of the node's network "net-1":
// the network pins `authors` beside the node's own, the copy opens under the
// same configuration, and sync() applies what the copy added since the last
// sync to the node through "memory.apply", as event sync would.
struct ReplicaLog {
  MaintainedNode& node;
  memoryConfig config;
  TempDir dir;
  std::unique_ptr<MemoryStore> store;
  size_t sent = 0;

  // `from`, when given, is a copy whose store is closed (under the same
  // configuration): this one starts with its events, none applied yet.
  ReplicaLog(MaintainedNode& n, const std::vector<const OtherAuthor*>& authors, const ReplicaLog* from = nullptr)
      : node(n) {
    {
      std::lock_guard lock(node.server->mu);
      config = node.server->loadMemoryConfig("net-1");
      for (const OtherAuthor* a : authors) config.pins[a->id] = a->publicKey();
      saveShareConfig(*node.server, config);
    }
    if (from) {
      std::filesystem::copy(from->dir.file("events"), dir.file("events"), std::filesystem::copy_options::recursive);
    }
    const SecretBytes content(Decode(config.contentKey, 32));
    store = OpenMemoryStore(dir.file("events"), {config.network, config.agent},
                            std::map<std::string, std::string>(config.pins.begin(), config.pins.end()),
                            content.view());
  }
  // The copy's events from `from` on.
  std::vector<Signed> eventsFrom(size_t from) {
    std::lock_guard lock(store->mutex());
    std::vector<Signed> out;
    for (size_t i = from; i < store->eventsLocked().size(); ++i) out.push_back(*store->eventsLocked()[i]);
    return out;
  }
  // The events not applied yet, counted as applied from now on.
  std::vector<Signed> unsent() {
    std::vector<Signed> out = eventsFrom(sent);
    sent += out.size();
    return out;
  }
  // Applies every event not applied yet; each must be taken.
  void sync() {
    for (const Signed& e : unsent()) {
      Wire w = node.request("memory.apply");
      w.signed_ = e;
      ASSERT_EQ(parseReply(node.ask(w)).code(), "");
    }
  }
};

// Ticks until a step reports `code` or `limit` steps have run; the phases
// and codes seen on the way.
inline std::vector<std::string> stepUntil(MaintainedNode& n, const std::string& code, int limit) {
  std::vector<std::string> seen;
  for (int i = 0; i < limit; ++i) {
    EXPECT_TRUE(n.ticks->step());
    MemoryIndexStatus s = n.worker();
    seen.push_back(s.phase + "/" + s.code);
    if (s.code == code) break;
  }
  return seen;
}

}  // namespace security::testing
