// Test support for the broker server: a provisioned private directory in a
// temporary directory, with helpers to rewrite its files.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "security/broker/server.h"
#include "security/ledger_fixture.h"

namespace security::testing {

// Polls `done` every few milliseconds for at most `d`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds d = std::chrono::milliseconds(30000)) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Node {
  TempDir base;
  std::string dir = base.path() + "/node";

  explicit Node(const std::string& device = "dev-1", const std::string& network = "net-1") {
    Provision(dir, device, network);
  }
  // A node whose private directory is a copy of `from.model`'s, modes kept:
  // cheaper than provisioning anew in every round of a crash loop.
  struct CopyOf {
    const Node& model;
  };
  explicit Node(CopyOf from) { std::filesystem::copy(from.model.dir, dir, std::filesystem::copy_options::recursive); }
  std::string file(const std::string& name) const { return dir + "/" + name; }

  LocalPolicy policy() const { return Strict<LocalPolicy>(readFile(file(kPolicyFile))); }
  Credentials credentials() const {
    Credentials c;
    Strict(readFile(file(kCredentialsFile)), c);
    return c;
  }
  // Rewrites the policy in place (keeping the file's mode).
  void writePolicy(const LocalPolicy& p) const { writeFile(file(kPolicyFile), Canonical(p)); }
  void writeCredentials(const Credentials& c) const { writeFile(file(kCredentialsFile), Canonical(c)); }

  std::unique_ptr<Server> open(const std::string& provider = "", const std::string& memory = "",
                               Services services = {}) const {
    return Server::OpenWithLocalRoles(dir, provider, memory, std::move(services));
  }
};

// Peer keys proven by a table instead of enrollment records.
class KeyTable : public PeerServices {
 public:
  std::map<std::pair<std::string, std::string>, std::string> keys;
  std::string PeerPublic(Server&, const std::string& network, const std::string& peer) override {
    auto it = keys.find({network, peer});
    if (it == keys.end()) throw Rejected("peer_not_enrolled");
    return it->second;
  }
};

// An owner intent of device "dev-1" in "net-1" that runs a turn.
inline Intent runIntent(const std::string& id = "cmd-1") {
  Intent i;
  i.type = "command";
  i.id = id;
  i.network = "net-1";
  i.sender = "dev-1";
  i.target = "dev-1";
  i.action = "run";
  i.text = "build it";
  return i;
}

// The text of what f throws ("" when it returns).
inline std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace security::testing
