// The account owner binding: turns a freshly provisioned installation into
// the first device of an account network. The client prepares the binding
// with the hash of the account name, commits it with the account network's
// name ("network-" and a number), and activates that network's memory.
//
// Progress lives in one sealed record, "account-owner.enc" in the private
// directory, so every step can be repeated after a crash: the record is
// saved ("committing") before the new policy is written, and the policy is
// written before the record says "completed". The binding is tied to the
// owner's web origin pinned in "session-origin.json": the origin is part of
// the record and of its additional data, so another origin makes an existing
// record unreadable.
//
// Every function here runs under the server mutex; the commit takes the
// engine mutex inside it (only if free), and writes the policy from within
// the engine's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "security/broker/server.h"
#include "security/policy.h"
#include "security/record.h"

namespace security {

inline constexpr const char* kAccountOwnerFile = "account-owner.enc";

// The phases of a binding record.
inline constexpr std::string_view kOwnerPrepared = "prepared";
inline constexpr std::string_view kOwnerCommitting = "committing";
inline constexpr std::string_view kOwnerCompleted = "completed";
inline constexpr std::string_view kOwnerAborted = "aborted";

// The content of "account-owner.enc" (sealed).
struct accountOwnerRecord {
  int64_t version = 0;
  std::string request;     // "owner-" and 48 hex digits
  std::string nameHash;    // hash of the account name, 64 lowercase hex digits
  std::string origin;      // the owner origin when prepared
  std::string beforeHash;  // hash of the installation policy when prepared
  std::string phase;
  std::string network;               // set by the first commit
  std::optional<LocalPolicy> next;   // the policy the commit puts in force
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("version", &accountOwnerRecord::version),
                      field("request", &accountOwnerRecord::request),
                      field("name_hash", &accountOwnerRecord::nameHash),
                      field("origin", &accountOwnerRecord::origin),
                      field("before_hash", &accountOwnerRecord::beforeHash),
                      field("phase", &accountOwnerRecord::phase),
                      field("network", &accountOwnerRecord::network, omitEmpty),
                      field("next", &accountOwnerRecord::next, omitEmpty)};
  }
};

// Whether an owner audience is valid: an URL whose scheme is https in any
// case, with a host, no user information, no query or fragment, and a
// non-empty path that ends with "/".
bool ownerAudienceOK(std::string_view audience);

// The audience of "session-origin.json" (a private JSON file {"audience"}),
// as stored; any failure or an invalid audience: "account_owner_origin".
std::string ownerOrigin(const Server& s);

// The record, opened and validated against the current owner origin. A
// leftover ".new" sibling: "account_owner_recovery_required"; a missing file
// gives the system's not-exist error unchanged; a record that does not open
// or is invalid: "account_owner_record_corrupt".
accountOwnerRecord loadOwnerRecord(const Server& s);

// Seals the record with the additional data of its own origin and writes it.
void saveOwnerRecord(const Server& s, const accountOwnerRecord& record);

// The live policy when it is that of a fresh, unused installation:
// "account_owner_not_fresh", "account_owner_installation_used" and the
// engine's refusals otherwise.
LocalPolicy freshOwnerPolicy(Server& s);

// Whether the committed record still matches the live policy for the
// network: "account_owner_network_changed" otherwise.
void validateAccountOwner(const Server& s, const accountOwnerRecord& record, const std::string& network);

// The five "account.owner." operations; the reply lacks "allowed", which
// the socket adds.
Reply accountOwner(Server& s, const Wire& request);

// The durable steps of a commit, for tests that stop a commit between them.
enum class AccountOwnerStep {
  committingSaved,  // the record says "committing"; the policy is not written
  policyWritten,    // the new policy is in "policy.json"; the record is not completed
};
using AccountOwnerFault = std::function<void(AccountOwnerStep)>;
Reply accountOwnerWithFault(Server& s, const Wire& request, const AccountOwnerFault& fault);

}  // namespace security
