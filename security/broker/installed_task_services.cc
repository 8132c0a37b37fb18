#include "security/broker/installed_task_services.h"

#include <utility>

#include "security/broker/chat_submission.h"
#include "security/broker/provider_installation.h"
#include "security/broker/task_installation.h"
#include "security/broker/task_runtime_ops.h"
#include "security/call_context.h"
#include "security/rejected.h"
#include "security/task/store_readers.h"
#include "security/task/text_engine.h"

namespace security {

ProviderInstallation InstalledTaskServices::loadTaskProviderInstallation(Server& s, const std::string& network) {
  return security::loadTaskProviderInstallation(s, network).built;
}

std::unique_ptr<Engine> InstalledTaskServices::NewResourceTaskTextEngine(TaskEngineSetup setup) {
  if (!setup.memory || !setup.installation.provider) throw Rejected("invalid_task_text_provider");
  TaskTextEngineSetup text;
  text.dir = std::move(setup.dir);
  text.journalKey = setup.journalKey;
  text.deviceKey = setup.deviceKey;
  // The engine keeps the store by address; its policy source holds the
  // store's ownership for as long as the engine lives, so a new
  // configuration that drops the server's cached store leaves it valid.
  text.source = [source = std::move(setup.source), hold = setup.memory] { return source(); };
  text.clock = std::move(setup.clock);
  text.handlers = std::move(setup.handlers);
  text.memory = setup.memory.get();
  text.provider = *setup.installation.provider;
  text.readers = storeTaskReaders();
  return security::NewResourceTaskTextEngine(std::move(text), std::move(setup.installation.resources));
}

void InstalledTaskServices::InstallTaskRuntime(Server& s, const std::string& network, TaskTransport transport) {
  security::InstallTaskRuntime(s, network, std::move(transport), controllers);
}

void InstalledTaskServices::serveTaskResolveSnapshot(Server& s, Connection& conn, const Wire& request) {
  resolveTaskTurn(s, conn, request);
}

// The socket serves a submit and a preparation with no deadline of its
// own: every exchange of the preparation carries its own.
Reply InstalledTaskServices::submitChat(Server& s, const Wire& request) {
  return submitChatRequest(s, CallContext{}, request);
}

void InstalledTaskServices::PrepareTaskRuntime(Server& s, const Wire& request) {
  prepareTaskRuntime(s, CallContext{}, request);
}

Reply InstalledTaskServices::chatState(Server& s, const Wire& request) { return chatStateOf(s, request); }

Reply InstalledTaskServices::stopChat(Server& s, const Wire& request) { return stopChatRequest(s, request); }

Reply InstalledTaskServices::admitNativeTask(Server& s, const Wire& request) { return admitTaskRequest(s, request); }

TaskRuntimeStatus InstalledTaskServices::taskRuntimeRequest(Server& s, const Wire& request) {
  return runtimeRequest(s, request);
}

}  // namespace security
