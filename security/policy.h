// The device's local policy ("policy.json") and the verification of one
// request against it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/protocol.h"
#include "security/record.h"

namespace security {

// The writer lease of a network: statically configured in the policy, or
// kept in the action ledger when the network sets managed_writer.
struct Writer {
  std::string subject;
  uint64_t epoch = 0;
  int64_t expires = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("subject", &Writer::subject), field("epoch", &Writer::epoch),
                      field("expires", &Writer::expires)};
  }
  bool operator==(const Writer&) const = default;
};

// The local enablement of one signed grant, keyed by the grant id.
struct LocalGrant {
  bool enabled = false;
  uint64_t revision = 0;
  std::string subject;
  List<std::string> actions;
  List<std::string> resources;
  int64_t notBefore = 0;
  int64_t expires = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("enabled", &LocalGrant::enabled),       field("revision", &LocalGrant::revision),
                      field("subject", &LocalGrant::subject),       field("actions", &LocalGrant::actions),
                      field("resources", &LocalGrant::resources),   field("not_before", &LocalGrant::notBefore),
                      field("expires", &LocalGrant::expires)};
  }
};

struct NetworkPolicy {
  Map<std::string> enrollmentPins;
  bool taskFencing = false;
  Map<std::string> taskProviders;
  bool managedWriter = false;
  std::string ownerKey;
  Map<LocalGrant> grants;
  Writer writer;
  List<std::string> writerActions;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("enrollment_pins", &NetworkPolicy::enrollmentPins, omitEmpty),
                      field("task_fencing", &NetworkPolicy::taskFencing, omitEmpty),
                      field("task_providers", &NetworkPolicy::taskProviders, omitEmpty),
                      field("managed_writer", &NetworkPolicy::managedWriter, omitEmpty),
                      field("owner_key", &NetworkPolicy::ownerKey),
                      field("grants", &NetworkPolicy::grants),
                      field("writer", &NetworkPolicy::writer),
                      field("writer_actions", &NetworkPolicy::writerActions)};
  }
};

// The content of "policy.json".
struct LocalPolicy {
  int64_t version = 0;
  std::string device;
  std::string deviceKey;
  uint64_t revision = 0;
  Map<NetworkPolicy> networks;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &LocalPolicy::version), field("device", &LocalPolicy::device),
                      field("device_key", &LocalPolicy::deviceKey), field("revision", &LocalPolicy::revision),
                      field("networks", &LocalPolicy::networks)};
  }

  // Structural check: nothing, or Rejected "invalid_local_policy",
  // "invalid_enrollment_pins" or "invalid_task_policy".
  void Validate() const;
};

// Hash of the canonical JSON of the whole policy.
std::string policyHash(const LocalPolicy& p);

// The owner key of `network` in `p`, or empty when the policy does not name
// the network.
std::string ownerKeyOf(const LocalPolicy& p, const std::string& network);

// The eight actions that are never writer-fenced in a managed-writer network.
bool isReservedAction(std::string_view action);

// Decides whether one request with its payload may run at `now` under the
// policy; returns the verified command with its request and policy hashes,
// or throws the Rejected code of the first failing step.
Verified Verify(const Request& request, const LocalPolicy& p, std::string_view payload, int64_t now);

// Verify without the policy hash, for callers that hash another policy than
// the one they verify against (the writer fence hashes the policy before it
// puts the live lease in).
Verified verifyCommand(const Request& request, const LocalPolicy& p, std::string_view payload, int64_t now);
// The same over a request decoded once. `lease`, when given, stands in for
// the writer of the command's network (the managed writer's live lease)
// without a copy of the policy.
Verified verifyCommand(DecodedRequest& request, const LocalPolicy& p, std::string_view payload, int64_t now,
                       const Writer* lease = nullptr);

}  // namespace security
