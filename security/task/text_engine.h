// The task text engine: the installation's engine on a device that serves as
// a task provider. Besides the broker's handlers it executes
// "agent.text.generate", which asks the local text provider for a proposed
// text of one task and answers it in a signed receipt that authorises
// nothing. Every action it hands to a handler first passes its preflight
// (the network's lease must be task-bound, and the task's continuations must
// not contradict the command), before the attempt is recorded and again
// after.
//
// With a cancellable provider the engine keeps a text stop registry in its
// ledger directory: "agent.text.stop" goes to the registry without the
// engine mutex, and a stop cancels the running provider call while the
// handler holds the mutex.
//
// The resource-bound variant adds a second preflight: the effect must carry
// a resource admission whose versions still hold on this device.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "security/engine.h"
#include "security/memory/store.h"
#include "security/task/readers.h"
#include "security/task/text_provider.h"
#include "security/task_preparation.h"

namespace security {

// Most earlier local effects, and most history rows, of one generation.
inline constexpr size_t kMaxTextHistoryRows = 32;

// What the text engine is built from.
struct TaskTextEngineSetup {
  std::string dir;  // the ledger directory
  std::string_view journalKey;
  std::string_view deviceKey;  // raw 64-byte Ed25519 private key
  PolicySource source;
  Clock clock;
  std::map<std::string, Handler> handlers;
  MemoryStore* memory = nullptr;  // the provider network's store
  TaskTextProvider provider;
  // The task ledger's readers of the store (storeTaskReaders() in the node).
  TaskReaders readers;
  // The write calls of the stop registry's saves (the system's when null).
  FileOps* stopFiles = nullptr;
};

// Builds the text engine. Refusals: "invalid_task_text_provider" (no store,
// a provider id or runtime hash out of pattern, no propose function),
// "reserved_task_text_handler", the engine's own construction errors and,
// with a cancellable provider, the stop registry's open errors.
std::unique_ptr<Engine> NewTaskTextEngine(TaskTextEngineSetup setup);

// The text engine with a resource source and the resource-bound preflight
// chained after its own: "resource_readiness_unavailable" without a source.
std::unique_ptr<Engine> NewResourceTaskTextEngine(TaskTextEngineSetup setup, TaskResourceSource resources);

}  // namespace security
