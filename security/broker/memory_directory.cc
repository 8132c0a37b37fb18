// The memory directory of each network, its sealed configuration and the
// server's cache of open memory stores.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "security/broker/private_file.h"
#include "security/broker/server.h"
#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/task/store_readers.h"
#include "security/task/task_turns.h"

namespace security {
namespace {

constexpr size_t kAgentSeedBytes = 16;

// A missing entry, or a private directory (reached without a link, of the
// running user, without group or other bits); anything else is refused. A
// private directory, the usual case, takes one examination.
void privateDirectoryOrMissing(const std::string& path) {
  if (privateDirectoryFault(path) == PrivateFault::none || !entryExists(path)) return;
  throw Rejected("private_memory_directory_required");
}

// The memory directory of `network` under the live policy `live`.
std::string directoryUnder(const Server& s, const LocalPolicy& live, const std::string& network) {
  if (live.device != s.Policy.device || live.deviceKey != s.Policy.deviceKey) throw Rejected("memory_device_changed");
  if (live.networks.count(network) == 0) throw Rejected("memory_network_denied");
  const std::string root = s.path(kMemoryRoot);
  const std::string dir = root + "/" + Hash(network);
  privateDirectoryOrMissing(root);
  privateDirectoryOrMissing(dir);
  return dir;
}

// Creates a directory with mode 0700 and flushes its parent; an existing
// entry is accepted (and checked by the caller).
void makeDirectory(const std::string& path) {
  if (!makePrivateDirectory(path) && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "create memory directory");
  }
}

}  // namespace

std::string Server::memoryDirectory(const std::string& network) const {
  return directoryUnder(*this, livePolicy(), network);
}

memoryConfig Server::loadMemoryConfig(const std::string& network) const {
  // One reading of the live policy serves the directory and the trust check.
  const LocalPolicy live = livePolicy();
  const std::string dir = directoryUnder(*this, live, network);
  const std::string file = dir + "/" + kMemoryConfigFile;
  const std::string pending = file + ".new";
  if (entryExists(pending)) throw Rejected("memory_recovery_required");
  MemoryVault vault;
  try {
    readPrivate(file, vault);
  } catch (const std::exception& e) {
    if (!isMissing(e)) throw Rejected("memory_vault_unavailable");
    if (entryExists(dir + "/" + kMemoryEventsDir)) throw Rejected("memory_recovery_required");
    throw Rejected("memory_not_initialized");
  }
  memoryConfig config = openMemoryConfig(vault, memoryAAD(Policy.device, network), network);

  auto n = live.networks.find(network);
  bool trusted = n != live.networks.end() && config.version == 1 && config.network == network &&
                 config.ownerKey == n->second.ownerKey && config.deviceKey == live.deviceKey;
  if (trusted && !config.readOnly) {
    auto pin = config.pins.find(live.device);
    trusted = pin != config.pins.end() && pin->second == live.deviceKey;
  }
  if (!trusted) throw Rejected("memory_trust_changed");
  std::string key;
  bool keyOK = decodeCanonical(config.contentKey, 32, key);
  Wipe(key);
  if (!keyOK) throw Rejected("memory_vault_corrupt");
  return config;
}

memoryConfig Server::openMemoryConfig(const MemoryVault& vault, const std::string& aad,
                                      const std::string& network) const {
  {
    std::lock_guard<std::mutex> lock(openedConfigsMu_);
    auto it = openedConfigs_.find(network);
    if (it != openedConfigs_.end() && it->second.vault.nonce == vault.nonce && it->second.vault.data == vault.data &&
        it->second.aad == aad && it->second.journal.view() == credentials.journal) {
      return it->second.config;
    }
  }
  AEAD cipher = stateCipher();
  memoryConfig config;
  std::string plain;
  try {
    if (!openVault(cipher, vault, aad, plain)) throw Rejected("memory_vault_corrupt");
    Strict(plain, config);
  } catch (const Rejected&) {
    Wipe(plain);
    throw Rejected("memory_vault_corrupt");
  }
  Wipe(plain);
  std::lock_guard<std::mutex> lock(openedConfigsMu_);
  openedConfigs_[network] = OpenedConfig{vault, aad, SecretBytes(std::string_view(credentials.journal)), config};
  return config;
}

bool Server::canInitializeMemory(const std::string& network) const {
  LocalPolicy live;
  try {
    live = livePolicy();
  } catch (...) {
    return false;
  }
  auto n = live.networks.find(network);
  if (n == live.networks.end()) return false;
  std::string pub = credentials.ownerPublicKey();
  return !pub.empty() && pub == n->second.ownerKey;
}

void Server::initializeMemory(const std::string& network) {
  try {
    loadMemoryConfig(network);
    return;
  } catch (const Rejected& r) {
    if (r.code() != "memory_not_initialized") throw;
  }
  memoryDirectory(network);
  LocalPolicy live = livePolicy();
  const NetworkPolicy& n = live.networks.at(network);
  std::string pub = credentials.ownerPublicKey();
  if (pub.empty() || pub != n.ownerKey) throw Rejected("memory_owner_required");

  SecretBytes contentKey(RandomBytes(32));
  std::string seed = RandomBytes(kAgentSeedBytes);
  memoryConfig record;
  record.version = 1;
  record.network = network;
  record.agent = "agent-" + Hash(seed).substr(0, 32);
  record.ownerKey = n.ownerKey;
  record.deviceKey = live.deviceKey;
  record.contentKey = Encode(contentKey.view());
  record.pins[live.device] = live.deviceKey;
  saveMemoryConfig(record);
}

std::string Server::createMemoryDirectory(const std::string& network) const {
  const std::string dir = memoryDirectory(network);
  makeDirectory(path(kMemoryRoot));
  makeDirectory(dir);
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr || dir != resolved) throw Rejected("unsafe_memory_directory");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 077) != 0) throw Rejected("private_memory_directory_required");
  return dir;
}

void Server::saveMemoryConfig(const memoryConfig& record) const {
  const std::string dir = createMemoryDirectory(record.network);
  sealRecord(dir + "/" + kMemoryConfigFile, memoryAAD(Policy.device, record.network), record);
}

Server::OpenedMemory Server::openMemory(const std::string& network) {
  OpenedMemory out;
  out.config = loadMemoryConfig(network);
  auto cached = memory.find(network);
  if (cached != memory.end()) {
    out.store = cached->second;
    return out;
  }
  const std::string dir = memoryDirectory(network);
  SecretBytes key(Decode(out.config.contentKey, 32));
  std::map<std::string, std::string> pins(out.config.pins.begin(), out.config.pins.end());
  std::shared_ptr<MemoryStore> store = OpenMemoryStore(dir + "/" + kMemoryEventsDir,
                                                       MemoryBinding{out.config.network, out.config.agent}, pins,
                                                       key.view());
  // The task ledger answers the store's turn lookups ("memory.task.resolve").
  installTaskTurns(*store, storeTaskReaders());
  memory[network] = store;
  if (network == semanticRecallNetwork_) redoSemanticRecall(network, *store);
  out.store = std::move(store);
  return out;
}

void Server::closeStores(const std::vector<std::shared_ptr<MemoryStore>>& stores) {
  for (const auto& s : stores) s->Close();
}

}  // namespace security
