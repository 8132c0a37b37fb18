// The node's own changes of "policy.json": enrollment, joining, revocation
// and the account owner's commit. Each change is first announced in the
// sealed record "policy-change.enc" (the hash of the policy it replaces and
// the revision and hash of the one it writes), then written to
// "policy.json", then recorded in the action ledger before the request is
// answered. A node stopped after the file and before the ledger leaves a
// ledger one change behind, which the next serve records when its engine
// opens; until then the offline audit tells it from a policy changed by
// hand through the announcement ("audit_policy_unrecorded").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "security/audit.h"
#include "security/broker/server.h"
#include "security/record.h"

namespace security {

inline constexpr const char* kPolicyChangeFile = "policy-change.enc";

// The sealed announcement of a policy change.
struct PolicyChangeRecord {
  int64_t version = 1;
  std::string baseHash;     // hash of the policy the change replaces
  uint64_t revision = 0;    // revision of the policy it writes
  std::string policyHash;   // hash of the policy it writes
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &PolicyChangeRecord::version), field("base_hash", &PolicyChangeRecord::baseHash),
                      field("revision", &PolicyChangeRecord::revision),
                      field("policy_hash", &PolicyChangeRecord::policyHash)};
  }
};

// Announces the change from the policy hashing to `baseHash` to `next` and
// writes `next` to "policy.json". The ledger is not touched: the caller
// records the change (recordLivePolicy), or the engine does when it holds
// its mutex already (the account owner's commit).
void persistPolicyChange(Server& s, const std::string& baseHash, const LocalPolicy& next);

// Brings the ledger's last policy record to the revision and hash of the
// live "policy.json" (nothing is written when it already holds them).
void recordLivePolicy(Server& s);

// The whole change: persistPolicyChange, recordLivePolicy, and `next` taken
// as the server's cached policy. Callers hold the server mutex.
void commitPolicyChange(Server& s, const std::string& baseHash, const LocalPolicy& next);

// The announced change of the private directory `dir` as an offline mode
// reads it with the journal text of the credentials; none when the record
// is absent, unreadable or does not open for this device.
std::optional<NodePolicyChange> announcedPolicyChange(const std::string& dir, const LocalPolicy& policy,
                                                      std::string_view journal);

}  // namespace security
