// The text stop registry as the engine sees it. The registry belongs to the
// task runtime; the engine hands it "agent.text.stop" requests without taking
// its own mutex, tells it every policy it records and closes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "security/policy.h"
#include "security/protocol.h"
#include "security/rejected.h"

namespace security {

class MemoryStore;

// The live local policy of an installation; throws on failure.
using PolicySource = std::function<LocalPolicy()>;

class TextStopRegistry {
 public:
  virtual ~TextStopRegistry() = default;
  // Serves one "agent.text.stop" request under the registry's own lock and
  // returns its signed receipt, or throws the registry's refusal.
  virtual Signed request(const Request& r, std::string_view payload, const PolicySource& source, int64_t now,
                         MemoryStore& memory) = 0;
  // Records a policy the engine acted under (the caller holds the engine
  // mutex); throws "task_stop_policy_rollback" or the save's error.
  virtual void policy(const LocalPolicy& p) = 0;
  // Marks the registry closed, cancels running generations and wipes keys.
  virtual void close() = 0;

  // The policy a sealed channel checks its binding against on the stop
  // path, read under the registry's own lock (the engine mutex is not
  // taken): "task_stop_unavailable" for a closed registry,
  // "local_policy_unavailable" when the source fails,
  // "task_stop_device_changed" when the policy does not validate or names
  // another device or device key than the registry's. A registry that does
  // not serve sealed channels refuses with "task_stop_unavailable".
  virtual LocalPolicy channelPolicy(const PolicySource& source) {
    (void)source;
    throw Rejected("task_stop_unavailable");
  }
  // Signs, with the registry's own signer, the channel rejection of command
  // c of request r for the operation ("execute", "result" or "recover") with
  // the refusal code; the same body the engine signs. A registry that does
  // not serve sealed channels refuses with "task_stop_unavailable".
  virtual Signed reject(const Request& r, const Command& c, const std::string& operation, const std::string& code) {
    (void)r, (void)c, (void)operation, (void)code;
    throw Rejected("task_stop_unavailable");
  }
};

}  // namespace security
