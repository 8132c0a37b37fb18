#include "securetransport/cmd/orvande/app_memory_service.h"

namespace security {

void AppMemoryService::EnableTaskReceiver(Engine* engine) {
  std::lock_guard<std::mutex> lock(mu_);
  if (engine == nullptr || closed_ || runCurrent_) throw Rejected("task_receiver_setup_denied");
  taskEngine_ = engine;
}

bool AppMemoryService::taskReceiverEnabled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return taskEngine_ != nullptr;
}

TaskTransportLink AppMemoryService::TaskTransport(const std::string&) {
  std::lock_guard<std::mutex> lock(mu_);
  throw Rejected("task_transport_unavailable");
}

void AppMemoryService::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  runCurrent_ = false;
}

MemoryRuntimeStatus AppMemoryService::Configure(const MemoryRuntimeConfig&) {
  throw Rejected("memory_runtime_unavailable");
}

MemoryRuntimeStatus AppMemoryService::Stop(const std::string&) { throw Rejected("memory_runtime_unavailable"); }

MemoryRuntimeStatus AppMemoryService::Status(const std::string&) { throw Rejected("memory_runtime_unavailable"); }

}  // namespace security
