// The text stop registry as the engine sees it. The registry belongs to the
// task runtime; the engine hands it "agent.text.stop" requests without taking
// its own mutex, tells it every policy it records and closes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "security/policy.h"
#include "security/protocol.h"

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
};

}  // namespace security
