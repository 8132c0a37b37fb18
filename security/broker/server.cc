/*
 * Opens a Server over one state directory, signs the requests that it prepares, and closes it
 * again. Opening reads the policy and the credentials, starts the task engine or the plain one,
 * removes unfinished ".new" files once the engine holds the ledger's lock, and sets up semantic
 * recall last, if a network is named for it. Prepare works from the policy held in memory, while
 * PrepareJoined goes through a cached reading of the policy file. mu guards the closed flag and
 * the foreground counters; the cached keys and the policy reading have mutexes of their own. The
 * destructor calls Close, which does its work once however often it is called.
 */
#include "security/broker/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

#include "security/broker/account_owner.h"
#include "security/broker/chat_submission.h"
#include "security/broker/dunmere_mode.h"
#include "security/broker/invite.h"
#include "security/broker/join.h"
#include "security/broker/pairing.h"
#include "security/broker/policy_change.h"
#include "security/broker/private_file.h"
#include "security/broker/receive_consent.h"
#include "security/broker/reply.h"
#include "security/broker/runtime_bootstrap.h"
#include "security/broker/status.h"
#include "security/broker/vault.h"
#include "security/broker/wake_profiles.h"
#include "security/encoding.h"
#include "security/unix_time.h"

namespace security {
namespace {

constexpr int64_t kPreparedLifetime = 45;

// The operations that pause semantic maintenance while they run.
bool foregroundOperation(const std::string& op) {
  // beginMemoryForeground looks names up here, so an operation left out of the set neither pauses
  // maintenance nor moves memoryEpoch.
  static const std::set<std::string, std::less<>> ops = {
      "dispatch",           "memory.recall",       "memory.initialize",    "memory.runtime.stop",
      "task.chat.submit",   "task.chat.stop",      "task.runtime.prepare", "task.runtime.start",
      "task.runtime.admit",
  };
  return ops.count(op) != 0;
}

// Decodes the file anew at each call. The engine is given this as its policy source, so what it
// reads follows the file and not the copy in Server::Policy.
LocalPolicy plainPolicy(const std::string& path) {
  LocalPolicy p;
  Strict(readWholeFile(path), p);
  return p;
}

// The command of a prepared request: the intent's action on the owner
// resource, epoch 0, valid for 45 seconds from now, bound to the payload.
Command preparedCommand(const Intent& intent, const std::string& subject, const std::string& grantID,
                        uint64_t grantRevision, const std::string& payload, int64_t now) {
  Command c;
  c.version = 1;
  c.kind = "command";
  c.network = intent.network;
  c.id = intent.id;
  c.subject = subject;
  c.target = intent.target;
  c.grantID = grantID;
  c.grantRevision = grantRevision;
  c.action = commandAction(intent.action);
  c.resource = std::string(kOwnerResource);
  c.epoch = 0;
  c.issued = now;
  c.expires = now + kPreparedLifetime;
  // The hash covers exact bytes, so callers must put this same string into the envelope. Both
  // encode the payload they passed here and do not build it a second time.
  c.payloadHash = Hash(payload);
  return c;
}

// The unfinished rewrites of a network's per-peer records: sharing
// settings ("share-"), outgoing deliveries ("outgoing-") and pull cursors
// ("cursor-"), each "<prefix><hash>.<ext>.new".
void discardPeerRecordWrites(const std::string& networkDir) {
  // The same directory also holds bootstraps and chats, which have their own discard calls, so the
  // removal is limited to these three prefixes.
  discardUnfinishedWritesIn(networkDir, [](std::string_view name) {
    return name.starts_with("share-") || name.starts_with("outgoing-") || name.starts_with("cursor-");
  });
}

}  // namespace

// Must run while the ledger's lock is held, or it could remove the ".new" of a write still in
// progress in another process. Both callers here meet this: one takes the lock for the moment of
// the removal, the other runs after the engine has it.
void discardUnfinishedWrites(const std::string& dir) {
  for (const char* name : {kPolicyFile, kPolicyChangeFile, kDeviceVaultFile, kAccountOwnerFile, kWakeStateFile}) {
    discardUnfinishedWrite(dir + "/" + name);
  }
  discardUnfinishedWritesIn(dir + "/" + kInvitationsDir);
  discardUnfinishedWritesIn(dir + "/" + kJoinDirectory);
  const std::string memoryRoot = dir + "/" + kMemoryRoot;
  // O_NOFOLLOW makes the open fail when the memory root is itself a link, so the cleanup does not
  // wander into another directory.
  const int fd = ::open(memoryRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;  // no memory configuration yet, or not one to touch
  // On success the stream owns the descriptor and closedir releases it. Only when fdopendir fails
  // must fd be closed here.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> networks;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and ".." along with other names that start with a dot. The names are collected
    // first, so the stream is closed before any file is removed.
    if (e->d_name[0] != '.') networks.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& n : networks) {
    struct stat st {};
    const std::string sub = memoryRoot + "/" + n;
    // lstat looks at the entry itself, so a link that points to a directory is passed over and not
    // followed.
    if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    for (const char* name : {kMemoryConfigFile, kSourceBookFile, kRuntimeSourcesFile, kReceiveConsentFile}) {
      discardUnfinishedWrite(sub + "/" + name);
    }
    discardPeerRecordWrites(sub);
    discardUnfinishedBootstraps(sub);
    discardUnfinishedChats(sub);
  }
}

namespace {

// discardUnfinishedWrites for an open that reads the server's files before
// its engine holds the ledger's lock (the provider role opens its network's
// store and configuration first): the ledger's lock is taken for the moment
// of the removal, so no other writer of these files runs meanwhile. Where
// the lock cannot be had (no ledger yet, which no writer of these files
// ran without; held elsewhere; any other failure of the ledger's files)
// nothing is removed, and the engine's own open of the ledger gives its
// refusal where it always did.
void discardUnfinishedWritesBeforeEngine(const std::string& dir, const std::string& ledger) {
  if (!entryExists(ledger)) return;
  PrivateLogFiles held;
  try {
    held = openPrivateLog(ledger, kJournalLock, kJournalLog, {"unsafe_journal_directory", "journal_in_use"});
  } catch (...) {
    return;
  }
  discardUnfinishedWrites(dir);
  // Gives the lock back before the engine is made, since the engine has to take it for itself.
  held.close();
}

}  // namespace

SecretBytes Credentials::ownerKey() const { return SecretBytes(Decode(owner, 64)); }

SecretBytes Credentials::deviceKey() const { return SecretBytes(Decode(device, 64)); }

// The 64 raw bytes carry the public key in their second half, so bytes 32 to 63 are encoded. Text
// that is not the canonical encoding of 64 bytes gives an empty string.
std::string Credentials::ownerPublicKey() const {
  std::string raw;
  std::string pub = decodeCanonical(owner, 64, raw) ? Encode(std::string_view(raw).substr(32)) : std::string();
  // raw also held the private half, so it is wiped on both paths, and only after the encoding,
  // which reads through a view into it.
  Wipe(raw);
  return pub;
}

std::unique_ptr<Server> Server::OpenWithLocalRoles(const std::string& dir, const std::string& providerNetwork,
                                                   const std::string& memoryNetwork, Services services) {
  auto roleOK = [](const std::string& n) { return n.empty() || isID(n); };
  // An empty name means that the role is not wanted. "net-1" with an empty second name is
  // accepted, as is "net-1" twice, but "net-1" with "net-2" is refused, because both roles have to
  // serve the same network.
  if (!roleOK(providerNetwork) || !roleOK(memoryNetwork) ||
      (!providerNetwork.empty() && !memoryNetwork.empty() && providerNetwork != memoryNetwork)) {
    throw Rejected("native_role_network_mismatch");
  }
  const std::string policyPath = dir + "/" + kPolicyFile;
  // The policy and the keys are read under the private-file rules: a link,
  // a file of another user or one that others may read is refused.
  LocalPolicy policy;
  readPrivate(policyPath, policy);
  policy.Validate();
  const std::string ref = dir + "/" + kCredentialsRefFile;
  // Checked before the credentials file is read: a credentials reference, or an unfinished write
  // of one, stops the opening, so the plain file is not used beside it.
  if (entryExists(ref + ".new")) throw Rejected("protected_credentials_reference_pending");
  if (entryExists(ref)) throw Rejected("protected_credentials_require_vault");

  std::unique_ptr<Server> s(new Server(std::move(services)));
  readPrivate(dir + "/" + kCredentialsFile, s->credentials);
  SecretBytes deviceKey = s->credentials.deviceKey();
  SecretBytes journalKey(Decode(s->credentials.journal, 32));
  s->Policy = std::move(policy);
  s->Directory = dir;

  PolicySource source = [policyPath] { return plainPolicy(policyPath); };
  s->clock = [] { return unixNow(); };
  // Holding the raw pointer works because returning s moves the unique_ptr and not the Server it
  // points to.
  Clock clock = [srv = s.get()] { return srv->now(); };
  const std::string ledger = dir + "/" + kLedgerDir;
  if (!providerNetwork.empty()) {
    // A ".new" of the network's configuration would refuse the provider's
    // load below, before the engine's open would remove it.
    discardUnfinishedWritesBeforeEngine(dir, ledger);
    // The configuration and the store are opened before the engine exists, because the engine is
    // built from both.
    ProviderInstallation installation = s->services_.task->loadTaskProviderInstallation(*s, providerNetwork);
    auto opened = s->openMemory(providerNetwork);
    try {
      TaskEngineSetup setup{ledger,        journalKey.view(),  deviceKey.view(),
                            source,        clock,              s->handlerTable(),
                            opened.store,  std::move(installation)};
      s->engine = s->services_.task->NewResourceTaskTextEngine(std::move(setup));
    } catch (...) {
      // There is no engine to close yet, but the network's store may be open. The call also
      // empties the map, so the Close that runs when s is destroyed does not find the stores
      // again.
      s->closeMemoryStores();
      throw;
    }
  } else {
    s->engine = Engine::NewEngine(ledger, journalKey.view(), deviceKey.view(), source, clock, s->handlerTable());
  }
  // The engine holds the ledger's lock from here, so no other process writes
  // these files: a ".new" left behind is a write that was never
  // acknowledged.
  try {
    discardUnfinishedWrites(dir);
  } catch (...) {
    // Ends the engine before the exception leaves. The destructor's later call to Close finds the
    // closed flag set and returns at once.
    s->Close();
    throw;
  }

  if (!memoryNetwork.empty()) {
    // Comes last because it needs the server's stores. If it fails half way, Close also ends an
    // embedding session that was already opened, since openSemanticRole stores it in the server
    // first.
    try {
      s->openSemanticRole(memoryNetwork);
    } catch (...) {
      s->Close();
      throw;
    }
  }
  return s;
}

// Builds a Server around a policy and keys that the caller already has. It opens no engine and so
// takes no ledger lock, which is why Close checks engine before using it.
std::unique_ptr<Server> Server::Offline(const std::string& dir, const LocalPolicy& policy,
                                        const Credentials& credentials, Services services) {
  std::unique_ptr<Server> s(new Server(std::move(services)));
  s->Policy = policy;
  s->credentials.owner = credentials.owner;
  s->credentials.device = credentials.device;
  s->credentials.journal = credentials.journal;
  s->Directory = dir;
  s->clock = [] { return unixNow(); };
  return s;
}

void Server::openSemanticRole(const std::string& network) {
  SemanticServices& semantic = *services_.semantic;
  SemanticInstallation profile = semantic.loadSemanticMemoryInstallation(*this, network);
  semantic.VerifyLocalEmbeddingRuntime(profile.process);
  std::shared_ptr<LocalEmbeddingEncoder> encoder = profile.encoder;
  if (profile.keepWarm) {
    // Kept in the member before the store is opened, so that Close can end the session if a later
    // step throws. The session's encoder then takes the place of the profile's own.
    semanticSession = semantic.OpenLocalEmbeddingSession(profile.process);
    semanticSessionNetwork = network;
    encoder = semanticSession->Encoder();
  }
  auto opened = openMemory(network);
  semantic.SetLocalSemanticRecall(*opened.store, profile.modelHash, std::move(encoder));
  // Set last, so the network is named here only after recall has been set up on its store.
  semanticRecallNetwork_ = network;
}

void Server::redoSemanticRecall(const std::string& network, MemoryStore& store) {
  // A received share replaced the configuration and the store was opened
  // anew: the profile is loaded and checked against the new configuration.
  // When it no longer loads, the store answers recall by words and the
  // maintenance worker reports the profile's refusal.
  try {
    SemanticServices& semantic = *services_.semantic;
    SemanticInstallation profile = semantic.loadSemanticMemoryInstallation(*this, network);
    std::shared_ptr<LocalEmbeddingEncoder> encoder = profile.encoder;
    // The running session is reused only if the new profile still asks for one, the network is the
    // same and the process matches. Otherwise the profile's own encoder is used, and no new
    // session is opened here.
    if (profile.keepWarm && semanticSession && semanticSessionNetwork == network && profile.process &&
        semanticSession->Matches(*profile.process)) {
      encoder = semanticSession->Encoder();
    }
    semantic.SetLocalSemanticRecall(store, profile.modelHash, std::move(encoder));
  } catch (...) {
  }
}

Server::~Server() { Close(); }

void Server::Close() {
  std::vector<std::shared_ptr<TaskRuntimeService>> tasks;
  std::shared_ptr<LocalEmbeddingSession> session;
  std::shared_ptr<SemanticMaintenance> maintenance;
  std::vector<std::shared_ptr<MemoryStore>> stores;
  {
    // The pointers are copied under mu but waited on and closed after it is released. An operation
    // that is ending takes mu in the function returned by beginMemoryForeground, so waiting for
    // work while holding mu could block both sides.
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    closed = true;
    for (auto& [key, t] : taskControllers) tasks.push_back(t);
    for (auto& [network, store] : memory) stores.push_back(store);
    session = semanticSession;
    maintenance = semanticMaintenance;
    if (maintenance) {
      // Cancelled while mu is held, in the same step that sets closed, but waited for outside it.
      maintenance->cancel();
      maintenance->cancelActive();
    }
  }
  // The order runs from users to what they use: maintenance and the task controllers stop first,
  // then the engine, then the embedding session. The stores close last, because a provider's
  // engine was built on one of them.
  if (maintenance) maintenance->wait();
  for (auto& t : tasks) t->Close();
  if (engine) engine->Close();
  if (session) session->Close();
  closeStores(stores);
  {
    std::lock_guard<std::mutex> lock(deviceSignerMu_);
    // Drops only the cached reference. A caller that already holds the shared pointer from
    // deviceSigner keeps a working signer.
    deviceSigner_.reset();
    deviceSignerText_.clear();
  }
  std::lock_guard<std::mutex> lock(openedConfigsMu_);
  memoryDirectories_.clear();
}

// Takes no lock. It is used during opening, before the Server has been handed to anyone else.
void Server::closeMemoryStores() {
  std::vector<std::shared_ptr<MemoryStore>> stores;
  for (auto& [network, store] : memory) stores.push_back(store);
  // Emptied before the stores are closed, so the map does not offer a store that is being closed.
  memory.clear();
  closeStores(stores);
}

// Returns a copy, so a caller may change it, as PrepareJoined does with its own, without touching
// the shared reading.
LocalPolicy Server::livePolicy() const { return *sharedLivePolicy(); }

// Answers in one of three ways: a settled, unchanged stamp returns the last policy without reading
// the file; equal bytes keep the decoded policy and update its stamp; other bytes are decoded,
// validated and stored. If decoding or validation throws, the earlier reading stays as it was.
std::shared_ptr<const LocalPolicy> Server::sharedLivePolicy() const {
  const std::string file = path(kPolicyFile);
  // Taken before the file is looked at, because settledStamp weighs the file's stamp against the
  // moment the reading began. A reading that is not settled is read again next time, even if its
  // stamp has not changed.
  const struct timespec began = stampClock();
  struct stat st {};
  // The file is read only when its stamp is not the settled one of the last
  // reading.
  if (::stat(file.c_str(), &st) == 0) {
    std::lock_guard<std::mutex> lock(policyReadingMu_);
    if (policyReading_ && policyReading_->settled && policyReading_->stamp == stampOf(st)) {
      return policyReading_->policy;
    }
  }
  std::string bytes = readWholeFile(file, st);
  const FileStamp stamp = stampOf(st);
  const bool settled = settledStamp(stamp, began);
  {
    std::lock_guard<std::mutex> lock(policyReadingMu_);
    if (policyReading_ && policyReading_->bytes == bytes) {
      policyReading_->stamp = stamp;
      policyReading_->settled = settled;
      return policyReading_->policy;
    }
  }
  // Decoding runs without the mutex, so two threads may decode the same new file. Each returns a
  // validated policy of its own, and the later one to finish is kept.
  auto p = std::make_shared<LocalPolicy>();
  Strict(bytes, *p);
  p->Validate();
  std::shared_ptr<const LocalPolicy> shared = std::move(p);
  std::lock_guard<std::mutex> lock(policyReadingMu_);
  policyReading_ = PolicyReading{std::move(bytes), shared, stamp, settled};
  return shared;
}

// Lets a change be repeated after an interruption. Say the base is revision 4 and next is revision
// 5: with 4 live, next is written and recorded and the result is true; with exactly next live,
// only the recording is repeated and the result is false; any other live policy is refused with
// the caller's code.
bool Server::completePolicyChange(const LocalPolicy& live, const std::string& baseHash, const LocalPolicy& next,
                                  const char* changed) {
  const std::string current = Canonical(live);
  if (Hash(current) == baseHash) {
    persistPolicyChange(*this, baseHash, next);
    recordLivePolicy(*this);
    return true;
  }
  if (current != Canonical(next)) throw Rejected(changed);
  // Written by an earlier call that may have stopped before the ledger
  // recorded it.
  recordLivePolicy(*this);
  return false;
}

AEAD Server::stateCipher() const {
  std::lock_guard<std::mutex> lock(stateKeyMu_);
  // The derived key is cached beside the journal text it came from, so it is derived again only
  // when that text changes. The mutex is held until the cipher is built, since it reads the cached
  // key.
  if (stateKey_.empty() || stateKeyJournal_.view() != credentials.journal) {
    stateKey_ = stateKeyFor(credentials.journal);
    stateKeyJournal_ = SecretBytes(std::string_view(credentials.journal));
  }
  return AEAD(stateKey_.view());
}

std::shared_ptr<const Ed25519Signer> Server::deviceSigner() const {
  std::lock_guard<std::mutex> lock(deviceSignerMu_);
  // Cached in the same way, by the device key's text. The shared pointer lets a caller go on
  // signing after the cache has been replaced.
  if (!deviceSigner_ || deviceSignerText_.view() != credentials.device) {
    SecretBytes key = credentials.deviceKey();
    deviceSigner_ = std::make_shared<const Ed25519Signer>(key.view());
    deviceSignerText_ = SecretBytes(std::string_view(credentials.device));
  }
  return deviceSigner_;
}

std::map<std::string, Handler> Server::handlerTable() {
  std::map<std::string, Handler> table;
  for (const std::string& action : PermissionActions()) {
    // Every action leads to the same handler, which is given the whole command. The entries hold
    // this, so they must not be called after the Server is gone.
    table[action] = [this](const Command& c, std::string_view payload) { return dispatchHandler(c, payload); };
  }
  return table;
}

Envelope Server::Prepare(const Intent& intent) {
  // A request for another device needs a grant that this device did not issue, so it takes a
  // separate path. From here on, sender and target are both this device.
  if (intent.target != Policy.device) return PrepareJoined(intent);
  const bool ok = standalone ? validStandaloneIntent(intent, Policy) : valid(intent, Policy);
  if (!ok || intent.sender != Policy.device) throw Rejected("local_sender_only");
  auto network = Policy.networks.find(intent.network);
  if (network == Policy.networks.end()) throw Rejected("network_denied");
  auto grant = network->second.grants.find(std::string(kLocalOwnerGrant));
  if (grant == network->second.grants.end()) throw Rejected("grant_denied");
  const LocalGrant& local = grant->second;

  SecretBytes ownerKey = credentials.ownerKey();
  SecretBytes deviceKey = credentials.deviceKey();

  // The grant is built from the policy's local owner grant and signed with the owner key, naming
  // this device as both subject and target.
  Grant g;
  g.version = 1;
  g.kind = "grant";
  g.network = intent.network;
  g.id = std::string(kLocalOwnerGrant);
  g.revision = local.revision;
  g.actions = local.actions;
  g.resources = local.resources;
  g.notBefore = local.notBefore;
  g.expires = local.expires;
  g.subject = Policy.device;
  g.subjectKey = Policy.deviceKey;
  g.target = Policy.device;

  const std::string payload = Canonical(intent);
  // Read once, so that issue and check share one moment: at 1000 the command is issued at 1000,
  // expires at 1045 and is verified as of 1000.
  const int64_t now = this->now();
  Command c = preparedCommand(intent, intent.sender, g.id, local.revision, payload, now);

  Request request{Sign(g, ownerKey.view()), Sign(c, deviceKey.view())};
  // Checks the finished request against the policy before it is handed out, so one that does not
  // verify is refused here and not at its dispatch.
  Verify(request, Policy, payload, now);
  return Envelope{std::move(request), Encode(payload)};
}

Envelope Server::PrepareJoined(const Intent& intent) {
  LocalPolicy live = livePolicy();
  // A copy of the live policy with the target as its device, so that the same validators can judge
  // an intent meant for another device.
  LocalPolicy asTarget = live;
  asTarget.device = intent.target;
  const bool ok = standalone ? validStandaloneIntent(intent, asTarget) : valid(intent, asTarget);
  if (intent.sender != live.device || intent.target == live.device || !ok) {
    throw Rejected("joined_sender_denied");
  }
  auto network = live.networks.find(intent.network);
  if (network == live.networks.end()) throw Rejected("joined_peer_denied");
  auto grant = network->second.grants.find(peerGrantID(intent.target));
  // The local record for the peer must exist and be enabled, so disabling a peer here also stops
  // requests from being prepared for it.
  if (grant == network->second.grants.end() || !grant->second.enabled) throw Rejected("joined_peer_denied");

  // The grant the inviter signed for this device at enrollment, kept in the
  // join record; the target verifies the whole request at its dispatch.
  const joinResponse record = joinedPeerRecord(*this, intent.network, intent.target);
  const std::string body = Decode(record.grant.body, -1);
  Grant g;
  try {
    // Decoded only to learn the grant's id, revision and actions. A decoding refusal is turned
    // into a code that names the grant as the cause.
    Strict(body, g);
  } catch (const Rejected&) {
    throw Rejected("joined_grant_invalid");
  }
  if (!contains(g.actions, commandAction(intent.action))) throw Rejected("joined_action_denied");

  const std::string payload = Canonical(intent);
  SecretBytes deviceKey = credentials.deviceKey();
  Command c = preparedCommand(intent, live.device, g.id, g.revision, payload, now());
  // The grant goes out exactly as it was signed. Writing it anew from g would need a signature
  // from the inviter's key.
  return Envelope{Request{record.grant, Sign(c, deviceKey.view())}, Encode(payload)};
}

// The caller must run the returned function once when the operation ends, while the Server still
// exists. Two overlapping operations take memoryForeground from 0 to 2 and back to 0. Other
// operations get a function that does nothing, so callers need not tell them apart.
std::function<void()> Server::beginMemoryForeground(const std::string& op) {
  if (!foregroundOperation(op)) return [] {};
  {
    std::lock_guard<std::mutex> lock(mu);
    ++memoryForeground;
    // Not lowered again at the end, so a change in this number shows that foreground work came in
    // between even when the counter is back at 0.
    ++memoryEpoch;
    // Uses the maintenance worker's clock when there is one, so that the time of last activity can
    // be compared with the worker's own readings.
    memoryLastActivity = semanticMaintenance ? semanticMaintenance->now() : std::chrono::system_clock::now();
    if (semanticMaintenance) semanticMaintenance->pause(op);
  }
  return [this] {
    std::lock_guard<std::mutex> lock(mu);
    --memoryForeground;
    memoryLastActivity = semanticMaintenance ? semanticMaintenance->now() : std::chrono::system_clock::now();
  };
}

Reply Server::ownerStatus() const {
  std::vector<std::string> networks;
  // The networks, keys and revision come from the policy in memory, and the file is not read for a
  // status reply.
  for (const auto& [id, n] : Policy.networks) networks.push_back(id);
  Reply r;
  r["version"] = reply::text("linux-ingress-2");
  r["device"] = reply::text(Policy.device);
  r["device_key"] = reply::text(Policy.deviceKey);
  r["policy_revision"] = reply::integer(int64_t(Policy.revision));
  r["authority"] = reply::text("local-user-pilot");
  r["admission"] = reply::text("signature-required");
  r["networks"] = reply::texts(networks);
  r["native_task_admission_enabled"] = reply::boolean(nativeTaskAdmissionEnabled);
  r["desktop_signing"] = reply::boolean(true);
  r["memory_runtime_protocol"] = reply::integer(MemoryRuntime.load() ? 1 : 0);
  r["wake_protocol"] = reply::integer(2);
  for (const char* name :
       {"session_protocol", "dispatch_owner_protocol", "dispatch_prompt_context_protocol", "memory_protocol",
        "native_join_protocol", "task_fence_protocol", "task_data_protocol", "task_resource_protocol",
        "task_runtime_controller_protocol", "task_runtime_bootstrap_protocol", "task_preparation_protocol",
        "task_runtime_prepare_protocol", "native_task_admission_protocol", "native_task_chat_protocol",
        "native_task_stop_protocol", "native_working_memory_protocol", "memory_recall_protocol",
        "prompt_context_protocol", "memory_embedding_protocol", "resource_lease_acquisition_protocol",
        "continuation_lease_recovery_protocol", "continuation_memory_protocol", "task_effect_protocol",
        "task_inspection_protocol", "conversation_rollover_protocol", "account_owner_protocol",
        "account_memory_protocol", "remembered_protocol", "power_membership_protocol", "wake_amt_protocol",
        "file_protocol", "resource_protocol"}) {
    r[name] = reply::integer(1);
  }
  // Applied last, so an entry with the same name as one above replaces its number.
  for (const auto& [name, number] : UpdateProtocols()) r[name] = reply::integer(number);
  return r;
}

}  // namespace security
