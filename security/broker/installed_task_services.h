// The node's task services: the provider installation and its
// resource-bound text engine, the task runtime installation of a task
// network, the task runtime operations (task_runtime_ops.h) and the chat
// operations (chat_submission.h).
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
  void serveTaskResolveSnapshot(Server& s, Connection& conn, const Wire& request) override;
  Reply submitChat(Server& s, const Wire& request) override;
  void PrepareTaskRuntime(Server& s, const Wire& request) override;
  Reply chatState(Server& s, const Wire& request) override;
  Reply stopChat(Server& s, const Wire& request) override;
  Reply admitNativeTask(Server& s, const Wire& request) override;
  TaskRuntimeStatus taskRuntimeRequest(Server& s, const Wire& request) override;
};

}  // namespace security
