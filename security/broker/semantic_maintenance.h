// The semantic maintenance worker: keeps the semantic index of the node's
// semantic memory network current, one recall document per tick, while the
// broker is idle. A step picks a conversation, plans its next document
// without the broker's lock, encodes it without the lock and commits one
// embedding under it. A conversation that an unfinished task or records in
// the log hold back (embeddingConversationHold) is held: the worker indexes
// what of it does not depend on those records (every complete document,
// when the records only leave some documents incomplete), then leaves it
// until the heads move, and reports it ("ready" with the conversation, the
// code and the documents that wait) once every other conversation is
// current. The memory epoch is the
// interlock: every foreground operation, every write to the network's log
// and every pause of the warm session raises it, and a step whose epoch
// moved drops its result.
//
// Every field of the worker is read and written under the server mutex;
// the worker takes that mutex only with a try at the start of a step and
// skips a busy tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "security/broker/server.h"
#include "security/broker/services.h"
#include "security/record.h"
#include "security/semantic/linked_context.h"

namespace security {

// The worker's state as "memory.index.status" reports it.
struct MemoryIndexStatus {
  int64_t attempts = 0;
  int64_t interruptions = 0;
  std::string lastInterruption;
  std::string lastFailure;
  bool enabled = false;
  std::string phase;
  std::string code;
  std::string conversation;
  int64_t documents = 0;
  int64_t indexed = 0;
  int64_t written = 0;
  int64_t updated = 0;
  std::string scope;
  bool executionAuthorized = false;
  // The documents of `conversation` that its records leave incomplete and
  // that alone wait; every other document of it is indexed.
  List<RecallHeldDocument> heldDocuments;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    using S = MemoryIndexStatus;
    return std::tuple{field("attempts", &S::attempts),
                      field("interruptions", &S::interruptions, omitEmpty),
                      field("last_interruption", &S::lastInterruption, omitEmpty),
                      field("last_failure", &S::lastFailure, omitEmpty),
                      field("enabled", &S::enabled),
                      field("phase", &S::phase),
                      field("code", &S::code),
                      field("conversation", &S::conversation, omitEmpty),
                      field("held_documents", &S::heldDocuments, omitEmpty),
                      field("documents", &S::documents),
                      field("indexed", &S::indexed),
                      field("written", &S::written),
                      field("updated", &S::updated),
                      field("scope", &S::scope),
                      field("execution_authorized", &S::executionAuthorized)};
  }
};

// The worker's beat: next() blocks until the next tick (true) or until the
// token is stopped (false).
class MaintenanceTicker {
 public:
  virtual ~MaintenanceTicker() = default;
  virtual bool next(const std::stop_token& stop) = 0;
};

// A tick every interval of the steady clock.
std::unique_ptr<MaintenanceTicker> IntervalTicker(std::chrono::nanoseconds interval);

// The worker's sense of time: its beat, the wall clock of its quiet window,
// retry delay and reports, and the lengths of both. Production uses the
// defaults; tests drive the ticks and move the clock.
struct MaintenanceTiming {
  std::function<std::unique_ptr<MaintenanceTicker>(std::chrono::nanoseconds)> ticker = IntervalTicker;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::chrono::nanoseconds quiet = std::chrono::seconds(2);
  std::chrono::nanoseconds retry = std::chrono::seconds(30);
};

class SemanticMaintenanceWorker final : public SemanticMaintenance {
 public:
  SemanticMaintenanceWorker(Server& s, std::string network, MaintenanceTiming timing);
  ~SemanticMaintenanceWorker() override;

  // SemanticMaintenance: cancel() ends the worker's run, cancelActive()
  // the step in flight; pause() is a foreground operation's start (server
  // mutex held); wait() blocks until the loop has ended.
  void cancel() override;
  void cancelActive() override;
  void pause(const std::string& op) override;
  void wait() override;
  void clearRetry() override;
  std::chrono::system_clock::time_point now() const override { return timing_.now(); }

  // Starts the loop on its own thread (once).
  void start(std::chrono::nanoseconds interval);
  // One tick: at most one document planned, encoded and committed.
  void semanticMaintenanceStep();
  // A write to `network`'s log (server mutex held).
  void memoryWriteOccurredLocked(const std::string& network, const std::string& op);

  const std::string& network() const { return network_; }
  // Under the server mutex.
  const MemoryIndexStatus& statusLocked() const { return status_; }
  const std::string& headsLocked() const { return heads_; }

 private:
  void report(const std::string& phase, const std::string& code);
  void blocked(std::exception_ptr e);
  // "ready" for a scanned catalog: the first held conversation and its code,
  // or "embedding_conversation_current" when none is held.
  void reportScanned();

  Server& s_;
  const std::string network_;
  const MaintenanceTiming timing_;
  LinkedContext run_{std::initializer_list<const CallContext*>{}};
  std::thread loop_;
  std::mutex joinMu_;

  // Under the server mutex.
  std::shared_ptr<LinkedContext> active_;
  MemoryIndexStatus status_;
  std::map<std::string, std::string> cursor_;
  std::string conversation_;
  std::chrono::system_clock::time_point retryAt_{};
  std::string heads_;
  // The conversations found current or held since the heads last moved,
  // and of those the held ones with the code that holds them and the
  // documents left waiting (none when the whole conversation waits).
  struct Held {
    std::string code;
    std::vector<RecallHeldDocument> documents;
  };
  std::set<std::string> scanned_;
  std::map<std::string, Held> held_;
  size_t catalogCount_ = 0;
  size_t notePriorityCount_ = 0;
};

// Starts the worker of `network` for the server: "embedding_maintenance_setup"
// when the server is closed, a worker exists or the interval is not
// positive; then the profile's and the memory store's refusals, and no
// worker is made.
void startSemanticMaintenance(Server& s, const std::string& network, std::chrono::nanoseconds interval,
                              const MaintenanceTiming& timing = {});

// The worker of the server, or null (server mutex held).
SemanticMaintenanceWorker* maintenanceWorkerLocked(Server& s);

// "memory.index.status" (server mutex held): the requested network's index
// state, a copy of the worker's adjusted to the store, the configuration and
// the profile as they are now; "disabled" when no worker serves the network.
// Refusals: "embedding_status_fields", the configuration's.
Reply memoryIndexStatus(Server& s, const Wire& request);

}  // namespace security
