// The executing authority of one installation: it verifies each request
// against the live policy, records an attempt in the action ledger before
// anything runs, hands the command to its handler at most once, signs a
// receipt for the outcome and records it. A request that was attempted once
// is never handed to a handler again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "security/crypto.h"
#include "security/journal.h"
#include "security/policy.h"
#include "security/protocol.h"
#include "security/task_preparation.h"
#include "security/text_stop.h"

namespace security {

// Executes one action; returns its outcome. A thrown exception becomes the
// outcome {"unknown", "adapter_panic"}.
using Handler = std::function<Outcome(const Command& c, std::string_view payload)>;
using Clock = std::function<int64_t()>;
// An extra check run before the attempt is recorded and again after it.
using Preflight = std::function<void(const Verified& v, std::string_view payload)>;

// A peer's valid signed refusal of a request; its text is "peer_rejected:"
// followed by the peer's code.
class AuthenticatedRejection : public std::runtime_error {
 public:
  explicit AuthenticatedRejection(const std::string& code) : std::runtime_error("peer_rejected:" + code), code_(code) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// The code a failure reports: a peer's signed refusal as "peer_rejected:"
// and the peer's code, so it reads apart from a fault of this node; a
// refusal's own code; "internal_error" for the rest.
std::string RefusalCode(std::exception_ptr e);

// The signed refusal of a channel operation.
struct rejectionBody {
  int64_t version = 0;
  std::string kind;
  std::string operation;
  std::string network;
  std::string device;
  std::string subject;
  std::string id;
  std::string requestHash;
  std::string code;
  bool outcomeKnown = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &rejectionBody::version),
                      field("kind", &rejectionBody::kind),
                      field("operation", &rejectionBody::operation),
                      field("network", &rejectionBody::network),
                      field("device", &rejectionBody::device),
                      field("subject", &rejectionBody::subject),
                      field("id", &rejectionBody::id),
                      field("request_hash", &rejectionBody::requestHash),
                      field("code", &rejectionBody::code),
                      field("outcome_known", &rejectionBody::outcomeKnown)};
  }
};

// Whether no handler may be registered under the action name.
bool reservedHandlerName(std::string_view action);

class Engine {
 public:
  // The broker's engine. `deviceKey` is the raw 64-byte Ed25519 private key,
  // of which the engine keeps its own copy and wipes it on Close; `taskText`
  // admits a handler for "agent.text.generate" (the task text engine only).
  static std::unique_ptr<Engine> NewEngine(const std::string& dir, std::string_view journalKey,
                                           std::string_view deviceKey, PolicySource source, Clock clock,
                                           std::map<std::string, Handler> handlers, bool taskText = false);
  // The same over any signer; `taskText` admits a handler for
  // "agent.text.generate" (the task text engine only).
  static std::unique_ptr<Engine> newEngine(const std::string& dir, std::string_view journalKey,
                                           std::shared_ptr<const Signer> signer, PolicySource source, Clock clock,
                                           std::map<std::string, Handler> handlers, bool taskText = false,
                                           const JournalOptions& journalOptions = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Verifies, records and runs a request at most once; returns the signed
  // receipt or throws the refusal.
  Signed Execute(const Request& request, std::string_view payload);
  // The same for a request decoded once by the caller (a pinned channel
  // that verified its command already); it must outlive the call.
  Signed Execute(DecodedRequest& request, std::string_view payload);
  // The receipt of an earlier Execute of the same request; never runs a
  // handler. "result_unavailable" when the request was never attempted.
  Signed Result(const Request& request, std::string_view payload);
  Signed Result(DecodedRequest& request, std::string_view payload);
  // Answers a recovery read ("security.result.read" or
  // "security.result.inspect") about an archived request from the ledger
  // alone; never runs a handler.
  Signed Recover(const Request& request, std::string_view payload);
  // Whether the installation has executed nothing and its live policy
  // hashes to `policyHash`. Never waits for the engine mutex
  // ("account_owner_busy").
  void UnusedInstallationPolicy(const std::string& policyHash);
  // Switches an unused installation, once, from the policy hashing to
  // `beforeHash` to `next` (revision 2 with the account network added):
  // `persist` writes `next` as the live policy, then the ledger records it.
  // A repeated call resumes at the step where the last one stopped. Never
  // waits for the engine mutex ("account_owner_busy").
  void CommitUnusedAccountPolicy(const std::string& beforeHash, const LocalPolicy& next,
                                 const std::function<void()>& persist);
  // Records the live policy in the ledger now, under the engine mutex, as
  // an action would before it runs: a policy change the broker wrote is
  // answered only once the ledger's last policy record carries its revision
  // and hash. The live policy's refusals, "policy_rollback" and the
  // ledger's append codes pass through; "engine_closed" once closed.
  void RecordLivePolicy();
  // Runs `apply` under the engine mutex when the network has no unresolved
  // action.
  void WithIdleMetadata(const std::string& network, const std::function<void()>& apply);
  // Signs a channel rejection of command `c` of request `r`.
  Signed reject(const Command& c, const Request& r, const std::string& op, const std::string& code);
  // Closes the text stop registry and the ledger and wipes the key copy.
  void Close();

  // The optional collaborators of the task ledger; set once, before the
  // engine is shared. The text stop path reads them without the mutex.
  void setTextStop(TextStopRegistry* registry, MemoryStore* memory);
  void setPreflight(Preflight preflight);
  // The source of this device's resource versions for the task preparation
  // and resource reads; without one they answer
  // "resource_readiness_unavailable" unless reconciliation is required.
  void setResourceSource(TaskResourceSource source);

  // The checked private copy of the live policy.
  LocalPolicy snapshot();
  // The same under the engine mutex; "engine_closed" once closed.
  LocalPolicy currentPolicy();
  // The same checks and refusals as currentPolicy, giving the engine's own
  // checked copy, shared and never changed, instead of a copy of it: for
  // callers that only read a field or two.
  std::shared_ptr<const LocalPolicy> currentSnapshot();
  // The text stop registry, or null; read without the engine mutex, so the
  // stop path of a sealed channel is not held up by a running handler.
  TextStopRegistry* textStopRegistry();
  // The live policy source the engine was opened with.
  const PolicySource& policySource() const { return source_; }
  // Records the policy in the ledger and gives it to the text stop registry.
  void syncPolicy(const LocalPolicy& p);
  // Signs the receipt of `v` under policy `p` with outcome `o`.
  Signed receipt(const Verified& v, const LocalPolicy& p, const Outcome& o);
  // The writer fence over request verification (the caller holds mu).
  Verified verify(const Request& request, const LocalPolicy& p, std::string_view payload, int64_t now);
  bool hasHandler(std::string_view action) const;

  // The engine mutex: held by every operation for its whole run.
  std::mutex& mutex() { return mu_; }
  // The ledger; only to be touched with the mutex held.
  Journal& journal() { return *journal_; }
  int64_t now() const { return clock_(); }

 private:
  Engine() = default;

  Signed executeLocked(DecodedRequest& request, const std::string& payload);
  // snapshot, also giving the policy hash of the copy.
  LocalPolicy snapshot(std::string& hash);
  // The same copy shared with the memo instead of copied: it is never
  // changed once made, so a running request may hold it.
  std::shared_ptr<const LocalPolicy> sharedSnapshot(std::string& hash);
  // The policy hash of `p`: hashed once per policy content, remembered with
  // the last snapshot.
  std::string policyHashOf(const LocalPolicy& p);
  void syncPolicy(const LocalPolicy& p, const std::string& hash);
  Verified verify(DecodedRequest& request, const LocalPolicy& p, const std::string& hash, std::string_view payload,
                  int64_t now);
  // The stored answer for a request whose state key is taken.
  Signed storedAnswer(const ActionState& state, const Verified& v, const LocalPolicy& p);
  void requireOpen() const;

  // Writer lease actions (writer_actions.cc).
  Signed changeWriter(const Verified& v, const LocalPolicy& p, const Request& request, std::string_view payload);
  Signed readWriter(const Verified& v, const LocalPolicy& p, const Request& request, std::string_view payload);

  // Task preparation and resource reads (task_preparation_actions.cc).
  Signed readTaskPreparation(const Verified& v, const LocalPolicy& p, const Request& request,
                             std::string_view payload);
  void checkTaskPreparation(const Verified& v, const LocalPolicy& p, const Request& request, const TaskFence& fence,
                            int64_t now);
  Signed readTaskResources(const Verified& v, const LocalPolicy& p, const Request& request, std::string_view payload);
  TaskFence resourceState(const Verified& v, const LocalPolicy& p, const Request& request,
                          const TaskResourceQuery& query, int64_t now);

  std::mutex mu_;
  std::unique_ptr<Journal> journal_;
  std::shared_ptr<const Signer> signer_;
  std::shared_ptr<Ed25519Signer> ownKey_;  // set when the engine holds its own key copy
  PolicySource source_;
  Clock clock_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::unique_ptr<TaskHooks> hooks_;
  // Read without the mutex by the text stop path, so a stop is served while
  // a handler holds the mutex.
  std::atomic<TextStopRegistry*> textStop_{nullptr};
  std::atomic<MemoryStore*> textMemory_{nullptr};
  Preflight preflight_;
  TaskResourceSource resourceSource_;
  bool closed_ = false;

  // The last policy content that passed snapshot: the source's value, the
  // checked copy, the copy's canonical form and hash. A
  // request asks the source twice; while the content stays the same, it is
  // decoded, checked and hashed once.
  struct PolicyMemo {
    LocalPolicy live;
    std::shared_ptr<const LocalPolicy> copy;
    std::string copyCanonical;
    std::string hash;
  };
  std::mutex memoMu_;
  std::optional<PolicyMemo> memo_;
};

// Runs one handler; a thrown exception yields {"unknown", "adapter_panic"}.
Outcome invoke(const Handler& h, const Command& c, std::string_view payload);

// Checks a peer's signed rejection of command `c` of request `r` for
// operation `op` and returns it as an AuthenticatedRejection (to throw).
AuthenticatedRejection openRejection(const Signed& s, std::string_view key, const Command& c, const Request& r,
                                     const std::string& op);

}  // namespace security
