// The broker server: the owner of an installation's state. It holds the
// local policy and credentials as read at open, the private directory, the
// one engine of the installation, the open memory stores and the handles of
// the memory, semantic, task and wake services.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "security/account_policy.h"
#include "security/audit.h"
#include "security/broker/intent.h"
#include "security/broker/memory_config.h"
#include "security/broker/private_file.h"
#include "security/broker/sealed.h"
#include "security/broker/services.h"
#include "security/engine.h"
#include "security/policy.h"
#include "security/record.h"

namespace security {

// The content of "credentials.json": padded standard base64 of the owner's
// and the device's 64-byte Ed25519 private keys and of the 32-byte journal
// key. The texts are wiped when the record is destroyed.
struct Credentials {
  std::string owner;
  std::string device;
  std::string journal;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("owner", &Credentials::owner), field("device", &Credentials::device),
                      field("journal", &Credentials::journal)};
  }
  // The 64-byte Ed25519 private keys (seed, then public half) in wiping
  // buffers; Decode's refusal when a text is not 64 bytes of base64.
  SecretBytes ownerKey() const;
  SecretBytes deviceKey() const;
  // The owner key's public half in base64, "" when the owner text is no key.
  std::string ownerPublicKey() const;
  ~Credentials() {
    Wipe(owner);
    Wipe(device);
    Wipe(journal);
  }
};

// What the read-only audit of a private directory reports.
struct ProfileAudit {
  int64_t auditProtocol = 1;
  std::string device;
  std::string deviceKey;
  uint64_t policyRevision = 0;
  uint64_t ledgerSequence = 0;
  int64_t unresolvedActions = 0;
  bool ready = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("audit_protocol", &ProfileAudit::auditProtocol),
                      field("device", &ProfileAudit::device),
                      field("device_key", &ProfileAudit::deviceKey),
                      field("policy_revision", &ProfileAudit::policyRevision),
                      field("ledger_sequence", &ProfileAudit::ledgerSequence),
                      field("unresolved_actions", &ProfileAudit::unresolvedActions),
                      field("ready", &ProfileAudit::ready)};
  }
};

// File names of the private directory.
inline constexpr const char* kPolicyFile = "policy.json";
inline constexpr const char* kCredentialsFile = "credentials.json";
inline constexpr const char* kCredentialsRefFile = "credentials.ref.json";
inline constexpr const char* kLedgerDir = "ledger";

// The durable steps of the node's own change of "policy.json".
enum class PolicyChangeStep {
  announced,      // "policy-change.enc" names the change; the policy file is not written
  policyWritten,  // "policy.json" holds it; the ledger does not record it yet
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the server on an existing private directory with its optional
  // provider and memory role networks (either may be empty; when both are
  // given they must be equal).
  static std::unique_ptr<Server> OpenWithLocalRoles(const std::string& dir, const std::string& providerNetwork,
                                                    const std::string& memoryNetwork, Services services = {});

  // Opens the standalone broker's server on an existing private directory:
  // no memory, semantic or task role, and an engine whose ledger keeps only
  // the core records (security/broker/dunmere_mode.cc).
  static std::unique_ptr<Server> OpenStandalone(const std::string& dir);
  // A private server value for one offline setup step: the policy, the
  // credentials and the directory only (no engine, nothing served). The
  // memory stores it opens are closed with it.
  static std::unique_ptr<Server> Offline(const std::string& dir, const LocalPolicy& policy,
                                         const Credentials& credentials, Services services = {});

  // Marks the server closed and closes everything it holds; harmless twice.
  void Close();

  // The local policy read fresh from "policy.json" (plain read, strict
  // decode, validation); the cached Policy is neither used nor changed.
  LocalPolicy livePolicy() const;
  // Completes a policy change recorded before "policy.json" was written:
  // writes `next` when the live policy still hashes to `baseHash` (true);
  // accepts a live policy that already is `next` (false); refuses `changed`
  // when the policy moved to anything else. Either way the ledger records
  // the live policy before it returns (policy_change.h). The cached Policy
  // is left to the caller.
  bool completePolicyChange(const LocalPolicy& live, const std::string& baseHash, const LocalPolicy& next,
                            const char* changed);
  // The state cipher of every sealed record, built anew on every call over
  // the state key (derived once per journal key).
  AEAD stateCipher() const;
  // The device key's signer, built from the credentials' device text and
  // kept with that text: built again only when the credentials change. The
  // signer wipes its key when the last holder lets it go (Close drops the
  // server's hold).
  std::shared_ptr<const Ed25519Signer> deviceSigner() const;

  // Seals a record with the state cipher and writes it as a private file.
  template <class T>
  void sealRecord(const std::string& path, std::string_view aad, const T& record) const {
    AEAD cipher = stateCipher();
    std::string plain = Canonical(record);
    MemoryVault v;
    try {
      v = sealVault(cipher, plain, aad);
    } catch (...) {
      Wipe(plain);
      throw;
    }
    Wipe(plain);
    privateJSON(path, v);
  }

  // Turns an owner intent for this device into a signed envelope.
  Envelope Prepare(const Intent& intent);
  // An intent for another installation that this device joined: the grant
  // the inviter signed for this device, kept in the join record, and a
  // command signed with this device's key. Nothing is verified locally; the
  // target verifies the request at its own dispatch. Writes nothing.
  Envelope PrepareJoined(const Intent& intent);

  // The status reply.
  Reply ownerStatus() const;

  // Marks the start of a foreground operation; the returned function marks
  // its end. Only the operations that pause semantic maintenance count.
  std::function<void()> beginMemoryForeground(const std::string& op);

  // Claims the warm encoder session for the memory run of `network` whose
  // context is `ctx`; the returned function gives it back (harmless twice).
  // A run of the session's network resumes the session under the run's
  // context; any other run leaves it suspended and maintenance paused.
  // Refusals: "memory_runtime_unavailable" (closed server, absent or ended
  // context) and the session's Resume refusals, after the pause.
  std::function<void()> BeginMemorySession(const std::optional<CallContext>& ctx, const std::string& network);
  // The pause step of a lending (under mu): the session is managed and not
  // active, the memory epoch rises and the step in flight is cancelled.
  void pauseSemanticSession();

  // The durable dispatch handler registered for every command action.
  Outcome dispatchHandler(const Command& command, std::string_view payload);

  // The command actions mapped to the dispatch handler.
  std::map<std::string, Handler> handlerTable();

  const Services& services() const { return services_; }

  // ---- Memory directory and configuration (callers hold mu) ----

  // The network's memory directory after the identity and safety checks;
  // creates nothing.
  std::string memoryDirectory(const std::string& network) const;
  // Reads, opens and checks "config.enc" against the live policy.
  memoryConfig loadMemoryConfig(const std::string& network) const;
  // Whether this installation holds the network's owner key.
  bool canInitializeMemory(const std::string& network) const;
  // Creates the configuration of a network that has none; succeeds without
  // change when one loads.
  void initializeMemory(const std::string& network);
  // Creates the directories if needed and writes the sealed record.
  void saveMemoryConfig(const memoryConfig& record) const;
  // Creates "memory-v1" and the network's directory (mode 0700) where
  // missing and returns the directory after its safety checks.
  std::string createMemoryDirectory(const std::string& network) const;
  // Loads the configuration and returns the network's open store, opening
  // and caching it on first use. The caller shares ownership of the store:
  // when a new configuration closes and drops the cached entry, the store
  // stays valid (closed) for as long as a caller holds it.
  struct OpenedMemory {
    std::shared_ptr<MemoryStore> store;
    memoryConfig config;
  };
  OpenedMemory openMemory(const std::string& network);

  // ---- State (the broker's mutex guards what changes after open) ----
  bool semanticSessionManaged = false;
  bool semanticSessionActive = false;
  std::string semanticSessionNetwork;
  std::shared_ptr<LocalEmbeddingSession> semanticSession;
  std::shared_ptr<SemanticMaintenance> semanticMaintenance;
  int64_t memoryForeground = 0;
  uint64_t memoryEpoch = 0;
  std::chrono::system_clock::time_point memoryLastActivity;
  std::mutex taskChatMu;
  bool nativeTaskAdmissionEnabled = false;
  std::string taskInstallationNetwork;
  std::map<std::string, std::shared_ptr<TaskRuntimeService>> taskControllers;
  std::map<std::string, bool> taskBootstrapLoaded;
  // The last use of each kept runtime handle, by a tick that rises with
  // every use: the least recently used idle handles are closed first.
  std::map<std::string, uint64_t> taskHandleUse;
  uint64_t taskHandleTick = 0;
  // The code of each task's last failed settling (network ":" task), which
  // the task's status shows (settleRefusedTasks in task_runtime_ops).
  std::map<std::string, std::string> taskSettleErrors;
  RuntimeBootstrapFactory taskBootstrapFactory;
  TaskRuntimeDraftBuilder taskDraftBuilder;
  std::mutex taskPreparationMu;
  // The memory runtime; its status and stop read it (and `closed`) without
  // the mutex, so that they never wait for a signal or a dispatch holding it.
  std::atomic<std::shared_ptr<MemoryRuntimeService>> MemoryRuntime;
  bool MemoryRuntimeLoopback = false;
  std::map<std::string, std::shared_ptr<MemoryStore>> memory;
  std::mutex mu;
  std::unique_ptr<Engine> engine;
  LocalPolicy Policy;
  Credentials credentials;
  std::string Directory;
  // Set under the mutex by Close.
  std::atomic<bool> closed = false;
  // Serves as the standalone broker: its request record, intents, status
  // and operation table.
  bool standalone = false;
  // The wall clock (Unix seconds) of every time check of the broker and its
  // engine. Tests replace it before the server is used.
  Clock clock;
  // Called at each durable step of the node's own policy change
  // (policy_change.h); tests set it to stop the process there.
  std::function<void(PolicyChangeStep)> policyChangeFault;
  int64_t now() const { return clock(); }

  std::string path(const std::string& name) const { return Directory + "/" + name; }

 private:
  explicit Server(Services services) : services_(std::move(services)) {}

  // The memory role of open: semantic profile, encoder and recall.
  void openSemanticRole(const std::string& network);
  // The semantic recall of the memory role network's store opened anew.
  void redoSemanticRecall(const std::string& network, MemoryStore& store);
  // Closes and forgets every cached store (a failed open).
  void closeMemoryStores();
  static void closeStores(const std::vector<std::shared_ptr<MemoryStore>>& stores);

  Services services_;
  // The memory role network once its semantic recall is set up.
  std::string semanticRecallNetwork_;
  // The last "policy.json" livePolicy read and the valid policy it decoded
  // to: the same bytes decode to the same policy, so only new bytes are
  // decoded and validated again. While the file's stamp stays the settled
  // one it was read at, the file still holds those bytes and is not read.
  struct PolicyReading {
    std::string bytes;
    std::shared_ptr<const LocalPolicy> policy;
    FileStamp stamp;
    bool settled = false;
  };
  mutable std::mutex policyReadingMu_;
  mutable std::optional<PolicyReading> policyReading_;
  // livePolicy shared with the last reading instead of copied.
  std::shared_ptr<const LocalPolicy> sharedLivePolicy() const;
  // The state key derived from the credentials' journal text, with that
  // text: derived again only when the credentials change.
  mutable std::mutex stateKeyMu_;
  mutable SecretBytes stateKeyJournal_;
  mutable SecretBytes stateKey_;
  // The signer deviceSigner last built, with the device text it came from.
  mutable std::mutex deviceSignerMu_;
  mutable SecretBytes deviceSignerText_;
  mutable std::shared_ptr<const Ed25519Signer> deviceSigner_;
  // The memory configuration last opened for each network, with the bytes
  // of "config.enc", the additional data and the journal text it was opened
  // from: the same sealed bytes under the same key open to the same record.
  struct OpenedConfig {
    std::string bytes;
    std::string aad;
    SecretBytes journal;
    memoryConfig config;
  };
  mutable std::mutex openedConfigsMu_;
  mutable std::map<std::string, OpenedConfig> openedConfigs_;
  // The bytes of each network's "config.enc" as last read, with the stamp
  // of the file they were read from: while an examination finds that stamp
  // again, and it was settled, the file holds those very bytes. Guarded by
  // openedConfigsMu_.
  struct SealedReading {
    FileStamp stamp;
    bool settled = false;
    std::string bytes;
  };
  mutable std::map<std::string, SealedReading> sealedConfigs_;
  // The bytes of "config.enc" (`file`, relative to `at`) of `network`, read
  // for the user `me` under the private file rule, or as last read when the
  // file's settled stamp is unchanged; its errors are readPrivateBytesAt's.
  void readSealedConfig(const std::string& network, int at, const std::string& file, uid_t me,
                        std::string& sealed) const;
  // An open descriptor of each network's memory directory, with the device
  // and inode it was opened at. A call that finds the directory's path still
  // naming that very directory (examined afresh on every call) reaches its
  // entries through the descriptor, one name deep. Guarded by
  // openedConfigsMu_.
  struct MemoryDirectoryHandle {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    ~MemoryDirectoryHandle();
  };
  mutable std::map<std::string, std::shared_ptr<const MemoryDirectoryHandle>> memoryDirectories_;
  // The name of each network's memory directory (the hash of the network),
  // computed once. Guarded by openedConfigsMu_.
  mutable std::map<std::string, std::string> memoryNames_;
  // A descriptor of the directory at `path` whose examination gave `st`,
  // or null when the path no longer opens to that very directory.
  static std::shared_ptr<const MemoryDirectoryHandle> openDirectoryHandle(const std::string& path,
                                                                          const struct stat& st);
  // The same for the memory root: a call that finds its path naming the
  // directory of this descriptor examines the network's directory through
  // it, one name deep, as the full path would reach it. Guarded by
  // openedConfigsMu_.
  mutable std::shared_ptr<const MemoryDirectoryHandle> memoryRoot_;
  // The stamp of each network's memory directory at an examination after
  // which no "config.enc.new" was found in it. Making or removing an entry
  // changes the directory's stamp, so while the directory's stamp stays
  // this settled one, no such entry has appeared since. Guarded by
  // openedConfigsMu_.
  struct NoPendingConfig {
    FileStamp directory;
    bool settled = false;
  };
  mutable std::map<std::string, NoPendingConfig> noPendingConfigs_;
  // Whether the memory directory of `network`, examined now as `directory`,
  // is known to hold no "config.enc.new" by its unchanged settled stamp.
  bool noPendingConfigSince(const std::string& network, const FileStamp& directory) const;
  // The memory directory of `network` under the live policy `live`, after
  // the checks of the root and the directory for the user `me`; `exists`
  // tells whether it is there (with its examination in `st`).
  std::string memoryDirectoryUnder(const LocalPolicy& live, const std::string& network, uid_t me, bool& exists,
                                   struct stat& st) const;
  // The cached handle of `dir` when its examination `st` names the same
  // directory, else a fresh one opened now; null when none can be had (the
  // caller then goes by the path).
  std::shared_ptr<const MemoryDirectoryHandle> memoryDirectoryHandle(const std::string& network,
                                                                     const std::string& dir,
                                                                     const struct stat& st) const;
  // The configuration sealed in the bytes `sealed` of "config.enc" under
  // `aad`, opened with the state cipher (or as last opened from the very
  // same bytes). Bytes that are no sealed record give "memory_vault_unavailable".
  memoryConfig openMemoryConfig(const std::string& sealed, const std::string& aad, const std::string& network) const;
};

// Creates a new private directory with a first policy for `device` owning
// `network` and fresh credentials. Refuses an existing path with the plain
// error "security directory already exists; never rekey automatically".
void Provision(const std::string& dir, const std::string& device, const std::string& network);

// Provisions a fresh installation that will join another one; returns the
// drawn device and network.
JoiningScope ProvisionJoining(const std::string& dir, const std::string& device);

// The read-only audit of a private directory.
ProfileAudit AuditProfile(const std::string& dir);

// What an offline step reads first: "policy.json" and "credentials.json"
// of the private directory under the private-file rules, the device key's
// public half checked against the policy ("audit_device_signer_mismatch");
// returns the decoded journal key. The decoded device key is wiped.
SecretBytes readOfflineIdentity(const std::string& dir, LocalPolicy& policy, Credentials& credentials);

// Removes the unfinished rewrites ("<file>.new") of the private files the
// server owns: the policy and its change announcement, the device vault,
// the account owner record, the wake state, invitations, join records and
// each network's memory records
// (configuration, source books, receive consent, per-peer records, runtime
// bootstraps, chat submissions). "credentials.ref.json.new" is not among
// them: it has a meaning of its own and refuses the open. Only an opener
// that holds the ledger's lock may call it: no other writer of these files
// runs then, so each leftover is a write that was never acknowledged.
void discardUnfinishedWrites(const std::string& dir);

// The steps of provisioning, for tests that make one fail.
enum class ProvisionStep {
  createStaging,    // the temporary sibling directory
  writePolicy,      // "policy.json" in it
  writeCredentials, // "credentials.json" in it
  syncStaging,      // flush of the temporary directory
  rename,           // move to the final name
  syncParent,       // flush of the parent directory
};
using ProvisionFault = std::function<void(ProvisionStep)>;
void provisionWithFault(const std::string& dir, const std::string& device, const std::string& network,
                        const ProvisionFault& fault);

// The first policy of a new installation (validated by the caller).
LocalPolicy firstPolicy(const std::string& device, const std::string& deviceKey, const std::string& network,
                        const std::string& ownerKey, int64_t now);

}  // namespace security
