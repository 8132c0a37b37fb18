// A provisioned node in a temporary directory with its open server, for the
// fuzz targets that drive the broker. It lives for the whole run and is
// removed when the process ends normally.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "security/broker/installed_task_services.h"
#include "security/broker/server.h"

namespace fuzzing {

struct ServedNode {
  std::string base;
  std::unique_ptr<security::Server> server;
  // With `standalone` the server runs in the standalone broker's mode.
  explicit ServedNode(const std::string& name, bool standalone = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) abort();
    base = pattern;
    security::Provision(base + "/node", "dev-1", "net-1");
    // The node serves its task and chat operations through the node's own
    // task services (no task runtime is installed).
    security::Services services;
    services.task = std::make_shared<security::InstalledTaskServices>();
    server = standalone ? security::Server::OpenStandalone(base + "/node")
                        : security::Server::OpenWithLocalRoles(base + "/node", "", "", services);
  }
  ~ServedNode() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

// Calls f; aborts unless it succeeds or refuses with one of the codes.
// True when it refused.
template <class F>
bool refusedWith(const std::set<std::string>& codes, F&& f) {
  try {
    f();
    return false;
  } catch (const security::Rejected& r) {
    if (codes.count(r.code()) == 0) abort();
    return true;
  } catch (...) {
    abort();
  }
}

}  // namespace fuzzing
