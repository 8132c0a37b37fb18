// The text stop registry of a device that generates task text: it records,
// sealed under the journal key and under the device's signature, that a
// given generation is to stop, and cancels that generation when it runs. A
// stop that arrives before its generation starts still prevents it, and a
// stop survives a restart.
//
// The file "task-text-stop.enc" in the ledger directory holds the vault
// {nonce, data}: the AES-256-GCM seal of the state JSON under the journal
// key, with the additional data "orv-text-stop-v1|" + device + "|" + device
// key. Every save rewrites it whole through "<file>.new" (created
// exclusively, flushed, renamed, directory flushed); a leftover ".new" stops
// every later save and the registry's own open
// ("task_stop_recovery_required"), and a failed write poisons the registry
// for the rest of the process. The text engine, which holds the ledger's
// lock, removes such a file before it opens the registry: it was never
// renamed, so nothing in it was acknowledged.
//
// A target and the stop requests recorded for it are pruned once the
// generate command it names can no longer execute (its expiry plus a margin
// has passed on the engine clock) and no generation runs under it, so the
// 64-entry limits bound the stops that are still live, not the stops of the
// device's whole life.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "security/cancel.h"
#include "security/crypto.h"
#include "security/files.h"
#include "security/policy.h"
#include "security/protocol.h"
#include "security/record.h"
#include "security/task/readers.h"
#include "security/text_stop.h"

namespace security {

// The file name in the ledger directory.
inline constexpr const char* kTextStopFile = "task-text-stop.enc";
// Most targets and most stop requests stored at once.
inline constexpr size_t kMaxTextStopEntries = 64;
// Most bytes of the state JSON written, and of the file read.
inline constexpr size_t kMaxTextStopState = 131072;
inline constexpr size_t kMaxTextStopFile = 1048576;
// The first 18 bytes of the seal's additional data.
inline constexpr std::string_view kTextStopLabel = "orv-text-stop-v1 |";
// Most bytes of the inner payload of a stop request.
inline constexpr size_t kMaxTextStopPayload = 65536;
// Seconds past a generate command's expiry after which its target is pruned.
inline constexpr int64_t kTextStopPruneMargin = 300;

// One generation. `expires` is the generate command's expiry (0 on a target
// stored without one, which is never pruned).
struct textStopTarget {
  std::string network;
  std::string task;
  std::string conversation;
  std::string subject;
  std::string target;
  std::string id;
  uint64_t epoch = 0;
  std::string fenceHash;
  std::string requestHash;
  int64_t expires = 0;
  static constexpr auto fields() {
    using json::field;
    using T = textStopTarget;
    return std::tuple{field("network", &T::network),
                      field("task", &T::task),
                      field("conversation", &T::conversation),
                      field("subject", &T::subject),
                      field("target", &T::target),
                      field("id", &T::id),
                      field("epoch", &T::epoch),
                      field("fence_hash", &T::fenceHash),
                      field("request_hash", &T::requestHash),
                      field("expires", &T::expires, json::omitEmpty)};
  }
  bool operator==(const textStopTarget&) const = default;
};

// Hash of the JSON array [network, subject, target, task, id].
std::string stopTargetID(const textStopTarget& t);

// One accepted stop request: its request hash and signed receipt, the id of
// the target it stopped and the stop command's own expiry (both absent on a
// request stored without them, which is never pruned).
struct textStopReceipt {
  std::string requestHash;
  Signed receipt;
  std::string targetID;
  int64_t expires = 0;
  static constexpr auto fields() {
    using json::field;
    using R = textStopReceipt;
    return std::tuple{field("request_hash", &R::requestHash), field("receipt", &R::receipt),
                      field("target_id", &R::targetID, json::omitEmpty),
                      field("expires", &R::expires, json::omitEmpty)};
  }
};

struct textStopState {
  int64_t version = 0;
  std::string device;
  std::string deviceKey;
  uint64_t revision = 0;
  std::string policyHash;
  Map<textStopTarget> targets;
  Map<textStopReceipt> requests;
  static constexpr auto fields() {
    using json::field;
    using S = textStopState;
    return std::tuple{field("version", &S::version),         field("device", &S::device),
                      field("device_key", &S::deviceKey),    field("revision", &S::revision),
                      field("policy_hash", &S::policyHash),  field("targets", &S::targets),
                      field("requests", &S::requests)};
  }
};

struct textStopVault {
  std::string nonce;
  std::string data;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("nonce", &textStopVault::nonce), field("data", &textStopVault::data)};
  }
};

// The payload of "agent.text.stop": the generate request to stop and its
// payload.
struct TaskTextStopRequest {
  int64_t version = 0;
  Request original;
  Bytes payload;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &TaskTextStopRequest::version),
                      field("original", &TaskTextStopRequest::original),
                      field("payload", &TaskTextStopRequest::payload)};
  }
};

class textStopRegistry final : public TextStopRegistry {
 public:
  // A running generation: the context the provider call watches and the
  // release that unregisters it (and cancels the context) when the
  // generation ends. Destroying the handle releases it.
  class Generation {
   public:
    Generation() = default;
    Generation(Generation&& o) noexcept;
    Generation& operator=(Generation&& o) noexcept;
    ~Generation() { release(); }
    const CancelContext& context() const { return *context_; }
    void release() noexcept;

   private:
    friend class textStopRegistry;
    textStopRegistry* registry_ = nullptr;
    std::string id_;
    std::shared_ptr<CancelContext> context_;
  };

  // Opens the registry of `dir` for the signer's device under the journal
  // key and records `policy` (which writes the first file). Refusals:
  // "task_stop_recovery_required", the private file rule's codes,
  // "task_stop_unavailable", "task_stop_corrupt",
  // "task_stop_policy_rollback" and the save's errors. `readers` serve the
  // task text source read of every stop; `ops` are the write and flush
  // calls of every save (the system's when null). The registry signs with
  // its own copy of the raw 64-byte device key, wiped by close().
  static std::unique_ptr<textStopRegistry> open(const std::string& dir, std::string_view journalKey,
                                                std::string_view deviceKey, const LocalPolicy& policy,
                                                const TaskReaders& readers, FileOps* ops = nullptr);
  ~textStopRegistry() override;

  // Records a policy revision; the caller holds the registry (the engine's
  // policy sync holds the engine mutex, and this takes the registry's).
  void policy(const LocalPolicy& p) override;
  // Registers a running generation: "task_stop_unavailable",
  // "task_text_stopped" for a stopped target, "task_stop_target_conflict",
  // "task_stop_active_conflict".
  Generation begin(const textStopTarget& target);
  Signed request(const Request& r, std::string_view payload, const PolicySource& source, int64_t now,
                 MemoryStore& memory) override;
  LocalPolicy channelPolicy(const PolicySource& source) override;
  Signed reject(const Request& r, const Command& c, const std::string& operation, const std::string& code) override;
  void close() override;

  // What tests and the crash check read: the stored state's counts.
  size_t targetCount();
  size_t requestCount();
  bool poisoned();

 private:
  textStopRegistry() = default;
  void policyLocked(const LocalPolicy& p);
  // Writes `state` (the state about to be taken) as the whole file.
  void save(const textStopState& state);
  void requireUsable() const;
  void pruneLocked(int64_t now);
  void releaseGeneration(const std::string& id) noexcept;
  std::string additionalData() const;

  std::mutex mu_;
  std::string path_;
  SecretBytes key_;
  std::unique_ptr<Ed25519Signer> signer_;
  textStopState state_;
  std::map<std::string, std::shared_ptr<CancelContext>> active_;
  std::map<std::string, textStopTarget> bindings_;
  TaskReaders readers_;
  FileOps* ops_ = nullptr;
  bool closed_ = false;
  bool poison_ = false;
};

}  // namespace security
