// The node program's entry point.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "security/broker/installed_task_services.h"
#include "security/broker/semantic_installation.h"
#include "securetransport/cmd/orvande/node.h"

int main(int argc, char** argv) {
  // Serving returns once every connection has left the server, so the
  // process ends normally.
  security::Services services;
  services.semantic = std::make_shared<security::SemanticMemoryServices>();
  auto task = std::make_shared<security::InstalledTaskServices>();
  task->controllers = security::taskRuntimeControllers();
  services.task = std::move(task);
  return security::node::Main(std::vector<std::string>(argv, argv + argc), std::move(services));
}
