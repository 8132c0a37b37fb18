// The memory directory of each network, its sealed configuration and the
// server's cache of open memory stores.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A missing entry (false), or a private directory (reached without a link,
// of the user `me`, without group or other bits; true, with its status in
// `st`); anything else is refused. One examination of the path.
bool privateDirectoryOrMissing(const std::string& path, uid_t me, struct stat& st) {
  // lstat examines the entry itself, so a link put in place of the directory arrives at the check
  // below as a link. A failure other than ENOENT is refused too, since it leaves open what the
  // path names.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw Rejected("private_memory_directory_required");
  }
  if (privateDirectoryFault(st, me) != PrivateFault::none) throw Rejected("private_memory_directory_required");
  return true;
}

// Creates a directory with mode 0700 and flushes its parent; an existing
// entry is accepted (and checked by the caller).
void makeDirectory(const std::string& path) {
  // The test relies on makePrivateDirectory leaving the cause of its failure in errno, so no other
  // call may come between the two.
  if (!makePrivateDirectory(path) && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "create memory directory");
  }
}

}  // namespace

// Checks the identity first, then examines the memory root and the network's directory in it, and
// returns the path whether or not the directory exists. Afterwards `st` describes the network's
// directory only if `exists` is true. The policy is handed in so that a caller can use one reading
// of it for further checks.
std::string Server::memoryDirectoryUnder(const LocalPolicy& live, const std::string& network, uid_t me,
                                         bool& exists, struct stat& st) const {
  if (live.device != Policy.device || live.deviceKey != Policy.deviceKey) throw Rejected("memory_device_changed");
  if (live.networks.count(network) == 0) throw Rejected("memory_network_denied");
  const std::string root = path(kMemoryRoot);
  std::string name;
  {
    std::lock_guard<std::mutex> lock(openedConfigsMu_);
    auto known = memoryNames_.find(network);
    if (known != memoryNames_.end()) name = known->second;
  }
  // The hash is computed outside the lock. Two threads may both compute it, which does no harm:
  // the values are equal and emplace keeps the first.
  if (name.empty()) {
    name = Hash(network);
    std::lock_guard<std::mutex> lock(openedConfigsMu_);
    memoryNames_.emplace(network, name);
  }
  std::string dir = root;
  dir += '/';
  dir += name;
  // Without a root the network's directory is still looked up by its full path, so a root that
  // appears in the meantime leads to an examination and not to a wrong "missing".
  if (!privateDirectoryOrMissing(root, me, st)) {
    exists = privateDirectoryOrMissing(dir, me, st);
    return dir;
  }
  // The root's path names the directory just examined: the network's
  // directory is looked up in it, through its descriptor when that is of
  // this very directory (held open, its device and inode name no other).
  std::shared_ptr<const MemoryDirectoryHandle> handle;
  {
    std::lock_guard<std::mutex> lock(openedConfigsMu_);
    if (memoryRoot_ && memoryRoot_->device == st.st_dev && memoryRoot_->inode == st.st_ino) handle = memoryRoot_;
  }
  if (!handle) {
    handle = openDirectoryHandle(root, st);
    if (handle) {
      std::lock_guard<std::mutex> lock(openedConfigsMu_);
      memoryRoot_ = handle;
    }
  }
  // The root could not be opened, or its path led elsewhere by then. The full path is examined
  // instead, with the same rules and the same outcomes.
  if (!handle) {
    exists = privateDirectoryOrMissing(dir, me, st);
    return dir;
  }
  // Only the last name is resolved here, below the held root. AT_SYMLINK_NOFOLLOW makes the call
  // report a link as a link, which the check below then refuses.
  if (::fstatat(handle->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) throw Rejected("private_memory_directory_required");
    exists = false;
    return dir;
  }
  if (privateDirectoryFault(st, me) != PrivateFault::none) throw Rejected("private_memory_directory_required");
  exists = true;
  return dir;
}

// Returns the path even when the directory does not exist yet, which createMemoryDirectory depends
// on; `exists` is dropped here.
std::string Server::memoryDirectory(const std::string& network) const {
  bool exists = false;
  struct stat st {};
  return memoryDirectoryUnder(*sharedLivePolicy(), network, ::geteuid(), exists, st);
}

// Opens the directory and returns it only when its device and inode equal those in `st`, because
// the path may have been given to another entry since it was examined. Null stands for a failed
// open as well as for a mismatch; in the second case the handle's destructor closes the
// descriptor.
std::shared_ptr<const Server::MemoryDirectoryHandle> Server::openDirectoryHandle(const std::string& path,
                                                                                 const struct stat& st) {
  auto handle = std::make_shared<MemoryDirectoryHandle>();
  handle->fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened {};
  if (handle->fd < 0 || ::fstat(handle->fd, &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    return nullptr;
  }
  handle->device = opened.st_dev;
  handle->inode = opened.st_ino;
  return handle;
}

// The descriptor closes with the last reference. A load still working through a handle that was
// replaced in the cache therefore keeps a valid descriptor.
Server::MemoryDirectoryHandle::~MemoryDirectoryHandle() {
  if (fd >= 0) ::close(fd);
}

// Reuses the kept descriptor while device and inode match `st`, and otherwise opens and keeps a
// new one. `st` has to come from the caller's own fresh examination, as this match is what ties
// the path to the descriptor.
std::shared_ptr<const Server::MemoryDirectoryHandle> Server::memoryDirectoryHandle(const std::string& network,
                                                                                   const std::string& dir,
                                                                                   const struct stat& st) const {
  {
    std::lock_guard<std::mutex> lock(openedConfigsMu_);
    auto it = memoryDirectories_.find(network);
    if (it != memoryDirectories_.end() && it->second->device == st.st_dev && it->second->inode == st.st_ino) {
      return it->second;
    }
  }
  // While the descriptor stays open its directory cannot be freed, so no
  // other directory can come to carry its device and inode: a path found
  // with them names this very directory.
  std::shared_ptr<const MemoryDirectoryHandle> handle = openDirectoryHandle(dir, st);
  if (!handle) return nullptr;
  std::lock_guard<std::mutex> lock(openedConfigsMu_);
  memoryDirectories_[network] = handle;
  return handle;
}

// Runs in a fixed order: examine the directories, look for an unfinished write, read the sealed
// bytes, open them, and compare the record with the live policy. Reading and opening may be
// answered from a cache, but the comparison runs on each call that gets so far, so a policy change
// counts even for a cached record.
memoryConfig Server::loadMemoryConfig(const std::string& network) const {
  // One reading of the live policy serves the directory and the trust check.
  const std::shared_ptr<const LocalPolicy> shared = sharedLivePolicy();
  const LocalPolicy& live = *shared;
  const uid_t me = ::geteuid();
  bool exists = false;
  struct stat st {};
  // Taken before the directory is examined, so that settledStamp judges the directory's times
  // against a moment no later than that examination.
  const struct timespec began = stampClock();
  const std::string dir = memoryDirectoryUnder(live, network, me, exists, st);
  const FileStamp directory = stampOf(st);
  // The directory's entries, through its descriptor when the path still
  // names the directory it was opened at, else by their full paths.
  std::shared_ptr<const MemoryDirectoryHandle> handle = exists ? memoryDirectoryHandle(network, dir, st) : nullptr;
  const int at = handle ? handle->fd : AT_FDCWD;
  const std::string prefix = handle ? std::string() : dir + "/";
  const std::string file = prefix + kMemoryConfigFile;
  const std::string pending = file + ".new";
  // Adding an entry changes a directory's times, so a directory that still has the settled stamp
  // under which no ".new" was found has none now, and the lookup can be skipped.
  if (!exists || !noPendingConfigSince(network, directory)) {
    if (entryExistsAt(at, pending.c_str())) throw Rejected("memory_recovery_required");
    if (exists) {
      std::lock_guard<std::mutex> lock(openedConfigsMu_);
      noPendingConfigs_[network] = NoPendingConfig{directory, settledStamp(directory, began)};
    }
  }
  std::string sealed;
  try {
    readSealedConfig(network, at, file, me, sealed);
  } catch (const std::exception& e) {
    // Three cases are told apart. A file that is there but cannot be read is unavailable; a
    // missing file beside an events directory means a log without the record of its key, which
    // needs recovery; missing both is a network not yet initialised, the one answer
    // initializeMemory goes on from.
    if (!isMissing(e)) throw Rejected("memory_vault_unavailable");
    if (entryExistsAt(at, (prefix + kMemoryEventsDir).c_str())) throw Rejected("memory_recovery_required");
    throw Rejected("memory_not_initialized");
  }
  memoryConfig config = openMemoryConfig(sealed, memoryAAD(Policy.device, network), network);

  auto n = live.networks.find(network);
  bool trusted = n != live.networks.end() && config.version == 1 && config.network == network &&
                 config.ownerKey == n->second.ownerKey && config.deviceKey == live.deviceKey;
  // A writable configuration must pin this device under its current key. A read-only one may lack
  // that pin.
  if (trusted && !config.readOnly) {
    auto pin = config.pins.find(live.device);
    trusted = pin != config.pins.end() && pin->second == live.deviceKey;
  }
  if (!trusted) throw Rejected("memory_trust_changed");
  std::string key;
  // Decoded only to prove that the text is the canonical form of 32 bytes. The key is wiped before
  // the result is looked at, so the refusal leaves no copy behind either.
  bool keyOK = decodeCanonical(config.contentKey, 32, key);
  Wipe(key);
  if (!keyOK) throw Rejected("memory_vault_corrupt");
  return config;
}

// An unsettled reading does not count, because a second change within the same clock step could
// leave the stamp equal.
bool Server::noPendingConfigSince(const std::string& network, const FileStamp& directory) const {
  std::lock_guard<std::mutex> lock(openedConfigsMu_);
  auto it = noPendingConfigs_.find(network);
  return it != noPendingConfigs_.end() && it->second.settled && it->second.directory == directory;
}

// Fills `sealed` from the last reading if that was settled and the file still has its stamp, and
// otherwise reads the file and keeps the result. A file that fails the examination is not refused
// at this point: it goes on to the real read, whose error the caller turns into a code.
void Server::readSealedConfig(const std::string& network, int at, const std::string& file, uid_t me,
                              std::string& sealed) const {
  const struct timespec began = stampClock();
  struct stat st {};
  // Examined without following a link, the file passes the same rule as
  // when it is opened and read.
  if (::fstatat(at, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && privateFileFault(st, me) == PrivateFault::none &&
      size_t(st.st_size) <= kMaxPrivateFile) {
    std::lock_guard<std::mutex> lock(openedConfigsMu_);
    auto it = sealedConfigs_.find(network);
    if (it != sealedConfigs_.end() && it->second.settled && it->second.stamp == stampOf(st)) {
      sealed = it->second.bytes;
      return;
    }
  }
  readPrivateBytesAt(at, file.c_str(), me, sealed, st);
  const FileStamp stamp = stampOf(st);
  std::lock_guard<std::mutex> lock(openedConfigsMu_);
  sealedConfigs_[network] = SealedReading{stamp, settledStamp(stamp, began), sealed};
}

// Reuses an opened configuration only while the sealed bytes, the associated data and the journal
// key are all the same as when it was opened. Without the comparison of the key, bytes that no
// longer open under a new journal key would still be answered from the cache. Failures are not
// kept.
memoryConfig Server::openMemoryConfig(const std::string& sealed, const std::string& aad,
                                      const std::string& network) const {
  {
    std::lock_guard<std::mutex> lock(openedConfigsMu_);
    auto it = openedConfigs_.find(network);
    if (it != openedConfigs_.end() && it->second.bytes == sealed && it->second.aad == aad &&
        it->second.journal.view() == credentials.journal) {
      return it->second.config;
    }
  }
  MemoryVault vault;
  try {
    Strict(sealed, vault);
  } catch (const std::exception&) {
    throw Rejected("memory_vault_unavailable");
  }
  AEAD cipher = stateCipher();
  memoryConfig config;
  std::string plain;
  try {
    if (!openVault(cipher, vault, aad, plain)) throw Rejected("memory_vault_corrupt");
    Strict(plain, config);
  } catch (const Rejected&) {
    // When parsing fails, the plaintext already holds the content key, so it is wiped before the
    // refusal goes out.
    Wipe(plain);
    throw Rejected("memory_vault_corrupt");
  }
  Wipe(plain);
  std::lock_guard<std::mutex> lock(openedConfigsMu_);
  openedConfigs_[network] = OpenedConfig{sealed, aad, SecretBytes(std::string_view(credentials.journal)), config};
  return config;
}

// Answers false instead of throwing for an unreadable policy or an unknown network. True means
// that this installation holds the network's owner key, and says nothing about whether the memory
// is initialised already.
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

// Returns without a change when a valid configuration exists, and passes on any refusal other than
// "memory_not_initialized". The owner key is checked before a directory or key is made.
void Server::initializeMemory(const std::string& network) {
  try {
    loadMemoryConfig(network);
    return;
  } catch (const Rejected& r) {
    if (r.code() != "memory_not_initialized") throw;
  }
  // Called for its refusals; the path it returns is not used here.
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
  // The name has a fixed length: 6 characters of "agent-" and 32 of the hash make 38. The seed
  // itself is not stored.
  record.agent = "agent-" + Hash(seed).substr(0, 32);
  record.ownerKey = n.ownerKey;
  record.deviceKey = live.deviceKey;
  record.contentKey = Encode(contentKey.view());
  // loadMemoryConfig demands this pin of a configuration that is not read-only.
  record.pins[live.device] = live.deviceKey;
  saveMemoryConfig(record);
}

std::string Server::createMemoryDirectory(const std::string& network) const {
  const std::string dir = memoryDirectory(network);
  makeDirectory(path(kMemoryRoot));
  makeDirectory(dir);
  char resolved[PATH_MAX];
  // The earlier checks looked at the root and the network's directory themselves, not at the
  // directories above them. realpath resolves links in all components, so a link higher up makes
  // the two paths differ.
  if (::realpath(dir.c_str(), resolved) == nullptr || dir != resolved) throw Rejected("unsafe_memory_directory");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 077) != 0) throw Rejected("private_memory_directory_required");
  return dir;
}

// Seals with this server's device and the record's own network as associated data, the same pair
// with which loadMemoryConfig opens the file.
void Server::saveMemoryConfig(const memoryConfig& record) const {
  const std::string dir = createMemoryDirectory(record.network);
  sealRecord(dir + "/" + kMemoryConfigFile, memoryAAD(Policy.device, record.network), record);
}

// The configuration is loaded and checked before the cache is consulted, so a store that is still
// open is not handed out after the network's trust has changed.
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
  // Entered only after the turn lookups are installed: a failure before this line leaves no
  // half-prepared store for the next call to find.
  memory[network] = store;
  if (network == semanticRecallNetwork_) redoSemanticRecall(network, *store);
  out.store = std::move(store);
  return out;
}

void Server::closeStores(const std::vector<std::shared_ptr<MemoryStore>>& stores) {
  for (const auto& s : stores) s->Close();
}

}  // namespace security
