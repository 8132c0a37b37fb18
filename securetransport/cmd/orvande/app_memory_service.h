// The app memory service as the node program creates and drives it: the
// memory runtime of the broker, the receiver of task traffic for the task
// runtime, and the transport the task runtime asks for per task. This is the
// service's seam until the bridge transport provides the runs it carries: no
// run is ever current, so the memory runtime operations and the task
// transport refuse.
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "security/broker/server.h"
#include "security/broker/services.h"

namespace security {

class AppMemoryService : public MemoryRuntimeService {
 public:
  // The service's native side, the loopback permission, the scopes stopped
  // by the owner and the interval of its runs; set by the node program
  // before the service is installed.
  Server* Native = nullptr;
  bool AllowLoopback = false;
  std::set<std::string> stopped;
  std::chrono::nanoseconds interval{};

  // Keeps the engine that serves task traffic of later runs:
  // "task_receiver_setup_denied" without an engine, once closed or while a
  // run is current.
  void EnableTaskReceiver(Engine* engine);
  // The transport of a network's current run: "task_transport_unavailable"
  // while none is current.
  TaskTransportLink TaskTransport(const std::string& network);
  // Marks the service closed and ends its current run; never fails.
  void Close();

  // Memory runtime operations: "memory_runtime_unavailable" once closed or
  // without a run.
  MemoryRuntimeStatus Configure(const MemoryRuntimeConfig& config) override;
  MemoryRuntimeStatus Stop(const std::string& scope) override;
  MemoryRuntimeStatus Status(const std::string& scope) override;

  bool taskReceiverEnabled() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  bool runCurrent_ = false;
  Engine* taskEngine_ = nullptr;
};

}  // namespace security
