// The node's task services as far as they are installed: the provider
// installation and its resource-bound text engine, and the task runtime
// installation of a task network. The chat and task runtime operations are
// still those of the base class.
#pragma once

#include <memory>
#include <string>

#include "security/broker/runtime_bootstrap.h"
#include "security/broker/services.h"

namespace security {

class InstalledTaskServices : public TaskServices {
 public:
  // The builder of each task's runtime controller (none: building a task
  // runtime refuses "task_runtime_not_configured").
  TaskRuntimeControllerFactory controllers;

  ProviderInstallation loadTaskProviderInstallation(Server& s, const std::string& network) override;
  std::unique_ptr<Engine> NewResourceTaskTextEngine(TaskEngineSetup setup) override;
  void InstallTaskRuntime(Server& s, const std::string& network, TaskTransport transport) override;
};

}  // namespace security
