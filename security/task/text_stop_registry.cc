/*
 * Keeps the owner's stops of text generations in one sealed file and cancels a generation that is
 * running when its stop arrives. A generation registers through begin and holds the returned
 * handle while it runs; a signed stop goes through request, which checks it against the original
 * command, saves it and only then cancels the matching context. If the stop comes first, begin
 * finds it and refuses. One mutex guards the stored state, the running generations and the flags.
 * The file is replaced by writing a ".new" file and renaming it, and a replacement that breaks off
 * midway poisons the registry, which then refuses further work until it is opened again.
 */
#include "security/task/text_stop_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "security/encoding.h"
#include "security/engine.h"
#include "security/memory/store.h"
#include "security/protected.h"
#include "security/receipt.h"
#include "security/rejected.h"
#include "security/stored_request.h"
#include "security/task/task_text.h"
#include "security/task_fence.h"

namespace security {
namespace {

constexpr std::string_view kLabel = kTextStopLabel;
// The label is part of the data authenticated with the file, so changing it would make existing
// files fail to open. The trailing bar separates it from the device name that follows.
static_assert(kLabel.size() == 18 && kLabel.back() == '|');
constexpr std::string_view kRecorded = "task_text_stop_recorded";


// Whether anything stands at the path: only "does not exist" says no.
bool present(const std::string& path) {
  struct stat st {};
  // A dangling symlink counts as present, since lstat does not follow it, and so does a path that
  // cannot be examined, for example for lack of permission.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The whole file of at most kMaxTextStopFile bytes; nullopt when it does
// not exist. Every other failure, or a larger file, is
// "task_stop_unavailable".
std::optional<std::string> readStopFile(const std::string& path) {
  // O_NOFOLLOW refuses a symlink as the last component, and O_NONBLOCK keeps the open from waiting
  // for a writer if the path is a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("task_stop_unavailable");
  }
  // Closes the descriptor on every way out, including the exceptions thrown by the checks below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The rule again on the descriptor: the name may have changed since.
  privateRegularOpen(fd);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("task_stop_unavailable");
    if (n == 0) break;
    out.append(buf, size_t(n));
    // Checked after each chunk, so an oversized or growing file is given up at most one buffer
    // past the limit. A file of exactly the limit is accepted.
    if (out.size() > kMaxTextStopFile) fail("task_stop_unavailable");
  }
  return out;
}

// Fetches the policy anew and returns a validated copy. Whatever the source throws becomes one
// code, while the caller chooses the code for a policy that was delivered but is invalid.
LocalPolicy reread(const PolicySource& source, const char* invalidCode) {
  LocalPolicy live;
  try {
    live = source();
  } catch (...) {
    fail("local_policy_unavailable");
  }
  LocalPolicy copy;
  if (!CodeOf([&] {
         // The copy is parsed from the canonical form, the same form that policyLocked hashes, so
         // what is validated is what gets hashed.
         Strict(Canonical(live), copy);
         copy.Validate();
       }).empty()) {
    fail(invalidCode);
  }
  return copy;
}

}  // namespace

// Hashes a JSON array of five fields. The quoting keeps their borders apart: "a","bc" and "ab","c"
// give different ids, which plain joining would not. Conversation, epoch, hashes and expiry are
// left out, so two unequal targets can share an id; callers compare the whole target and report a
// conflict.
std::string stopTargetID(const textStopTarget& t) {
  std::string out;
  json::Writer w(out);
  w.put('[');
  const std::string* parts[] = {&t.network, &t.subject, &t.target, &t.task, &t.id};
  for (size_t i = 0; i < 5; ++i) {
    if (i) w.put(',');
    w.string(*parts[i]);
  }
  w.put(']');
  return Hash(out);
}

textStopRegistry::Generation::Generation(Generation&& o) noexcept
    : registry_(o.registry_), id_(std::move(o.id_)), context_(std::move(o.context_)) {
  // A handle without a registry releases nothing, so the generation is ended once, by the handle
  // that now owns it.
  o.registry_ = nullptr;
}

textStopRegistry::Generation& textStopRegistry::Generation::operator=(Generation&& o) noexcept {
  if (this != &o) {
    // Ends the generation this handle held before, which would otherwise stay registered with no
    // owner.
    release();
    registry_ = o.registry_;
    id_ = std::move(o.id_);
    context_ = std::move(o.context_);
    o.registry_ = nullptr;
  }
  return *this;
}

// Ends the registration, and does nothing on a second call. The handle keeps a plain pointer, so
// the registry has to outlive it.
void textStopRegistry::Generation::release() noexcept {
  if (!registry_) return;
  textStopRegistry* r = registry_;
  registry_ = nullptr;
  {
    std::lock_guard lock(r->mu_);
    auto it = r->active_.find(id_);
    // The entry is removed only if it still holds this handle's own context, so a different
    // registration under the same id is left alone.
    if (it != r->active_.end() && it->second == context_) {
      r->active_.erase(it);
      r->bindings_.erase(id_);
    }
  }
  // Cancelled after the lock is let go: a provider still watching it stops.
  context_->cancel();
}

// Loads the stored state or starts an empty one, then takes the given policy. Key, device and path
// are set first because decryption and the first save depend on them.
std::unique_ptr<textStopRegistry> textStopRegistry::open(const std::string& dir, std::string_view journalKey,
                                                         std::string_view deviceKey, const LocalPolicy& policy,
                                                         const TaskReaders& readers, FileOps* ops) {
  if (journalKey.size() != AEAD::kKeyBytes) fail("invalid_journal_key");
  std::unique_ptr<textStopRegistry> r(new textStopRegistry());
  r->key_ = SecretBytes(journalKey);
  r->signer_ = std::make_unique<Ed25519Signer>(deviceKey);
  r->path_ = dir + "/" + kTextStopFile;
  r->readers_ = readers;
  r->ops_ = ops ? ops : &systemFileOps();
  r->state_.version = 1;
  r->state_.device = policy.device;
  r->state_.deviceKey = policy.deviceKey;
  // Empty maps have to be written as present, because a stored state that lacks either of them is
  // rejected as corrupt further down.
  r->state_.targets.markPresent();
  r->state_.requests.markPresent();

  // A leftover ".new" file is an unfinished replacement. It is neither used nor removed here; the
  // caller has to deal with it before opening.
  if (present(r->path_ + ".new")) fail("task_stop_recovery_required");
  privateRegular(r->path_);
  std::optional<std::string> raw = readStopFile(r->path_);
  if (!raw) {
    // Taking the policy saves the state, so after a successful open the file exists even if no
    // stop was ever recorded.
    r->policyLocked(policy);
    return r;
  }

  textStopState stored;
  std::string plain;
  // Bad JSON, bad encoding, failed authentication and an unexpected field all end in the same
  // code. The device and its key are authenticated too, so a file sealed for another device fails
  // here already.
  bool ok = CodeOf([&] {
              textStopVault vault;
              Strict(*raw, vault);
              std::string nonce = Decode(vault.nonce, AEAD::kNonceBytes);
              std::string sealed = Decode(vault.data, -1);
              if (!gcm(r->key_.view()).open(nonce, sealed, r->additionalData(), plain)) fail("task_stop_corrupt");
              Strict(plain, stored);
            }).empty();
  Wipe(plain);
  ok = ok && stored.version == 1 && stored.device == policy.device && stored.deviceKey == policy.deviceKey &&
       stored.targets.present() && stored.requests.present() && stored.targets.size() <= kMaxTextStopEntries &&
       stored.requests.size() <= kMaxTextStopEntries;
  if (ok) {
    for (const auto& [id, t] : stored.targets) {
      // The map key is derived again from the target. Otherwise a stop filed under a wrong id
      // would load, and begin would never find it.
      if (id != stopTargetID(t) || !isHashID(t.fenceHash) || !isHashID(t.requestHash)) ok = false;
    }
    for (const auto& entry : stored.requests) {
      const textStopReceipt& q = entry.second;
      Receipt receipt;
      // Each stored receipt must verify under the device key and match its request hash, since
      // request hands it out again unchanged when a stop is repeated.
      ok = ok && isHashID(q.requestHash) && CodeOf([&] { openSigned(q.receipt, stored.deviceKey, receipt); }).empty() &&
           receipt.requestHash == q.requestHash && receipt.outcome.code == kRecorded &&
           (q.targetID.empty() || isHashID(q.targetID));
    }
  }
  if (!ok) fail("task_stop_corrupt");
  r->state_ = std::move(stored);
  // Compared with the revision from the file, so a restart with an older policy is refused.
  r->policyLocked(policy);
  return r;
}

textStopRegistry::~textStopRegistry() { close(); }

std::string textStopRegistry::additionalData() const {
  return std::string(kLabel) + state_.device + "|" + state_.deviceKey;
}

void textStopRegistry::requireUsable() const {
  if (closed_ || poison_) fail("task_stop_unavailable");
}

void textStopRegistry::policy(const LocalPolicy& p) {
  std::lock_guard lock(mu_);
  policyLocked(p);
}

// The caller holds the mutex, or is open and still the sole owner. With revision 5 stored, 4 is
// refused, 5 with the same hash returns without a write, 5 with another hash is refused, and 6 is
// saved.
void textStopRegistry::policyLocked(const LocalPolicy& p) {
  std::string hash = Hash(Canonical(p));
  if (p.device != state_.device || p.deviceKey != state_.deviceKey) fail("task_stop_policy_rollback");
  if (p.revision < state_.revision) fail("task_stop_policy_rollback");
  if (p.revision == state_.revision) {
    if (state_.policyHash == hash) return;
    // An empty stored hash means that no policy has been taken yet, so the first one is accepted
    // even at an equal revision.
    if (!state_.policyHash.empty()) fail("task_stop_policy_rollback");
  }
  // The revision is taken only once it is on disk.
  textStopState next = state_;
  next.revision = p.revision;
  next.policyHash = hash;
  save(next);
  state_ = std::move(next);
}

// Seals the state and replaces the file. It leaves state_ alone: callers pass a modified copy and
// adopt it after this returns, so memory does not run ahead of the disk.
void textStopRegistry::save(const textStopState& state) {
  requireUsable();
  const std::string next = path_ + ".new";
  if (present(next)) fail("task_stop_recovery_required");
  privateRegular(path_);
  std::string plain = Canonical(state);
  if (plain.size() > kMaxTextStopState) {
    Wipe(plain);
    fail("task_stop_capacity");
  }
  // A new nonce for each save, because AES-GCM loses its protection when a nonce is used twice
  // under one key.
  std::string nonce = RandomBytes(AEAD::kNonceBytes);
  std::string sealed = gcm(key_.view()).seal(nonce, plain, additionalData());
  Wipe(plain);
  std::string vault = Canonical(textStopVault{Encode(nonce), Encode(sealed)});
  // Starts zeroed, so a nonzero inode number afterwards shows that the file was created even
  // though the write failed.
  struct stat created {};
  try {
    writeNewFile(next, vault, *ops_, &created);
  } catch (...) {
    // Nothing was made: the error is the create's, and the registry stays
    // usable. Anything made and not finished poisons it.
    if (created.st_ino != 0 || present(next)) poison_ = true;
    throw;
  }
  try {
    if (::rename(next.c_str(), path_.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "rename");
    }
    // Makes the rename itself durable. If this fails, the new file may be in place while the
    // caller still holds the old state, so the registry can no longer be used.
    syncParent(path_);
  } catch (...) {
    poison_ = true;
    throw;
  }
}

// Registers a generation before its provider call. Because it shares the mutex with request, a
// stop is either stored already and refuses it here, or arrives later and finds its context to
// cancel.
textStopRegistry::Generation textStopRegistry::begin(const textStopTarget& target) {
  std::lock_guard lock(mu_);
  requireUsable();
  std::string id = stopTargetID(target);
  auto stored = state_.targets.find(id);
  if (stored != state_.targets.end()) fail(stored->second == target ? "task_text_stopped" : "task_stop_target_conflict");
  if (active_.count(id)) fail("task_stop_active_conflict");
  Generation g;
  g.registry_ = this;
  g.id_ = id;
  // Its own context, not derived from any caller's.
  g.context_ = std::make_shared<CancelContext>();
  active_[id] = g.context_;
  // Kept beside the context so that request can tell a stop for this very generation from one that
  // merely has the same id.
  bindings_[id] = target;
  return g;
}

// Drops entries whose expiry lies more than the margin in the past; an expiry of 0 means the entry
// is kept. Targets go first, because a receipt may go only once its target is gone.
void textStopRegistry::pruneLocked(int64_t now) {
  auto over = [now](int64_t expires) { return expires != 0 && now > expires && now - expires > kTextStopPruneMargin; };
  for (auto it = state_.targets.begin(); it != state_.targets.end();) {
    // A target whose generation is still running stays, however old it is.
    if (over(it->second.expires) && !active_.count(it->first)) {
      it = state_.targets.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = state_.requests.begin(); it != state_.requests.end();) {
    const textStopReceipt& q = it->second;
    if (!q.targetID.empty() && !state_.targets.count(q.targetID) && over(q.expires)) {
      it = state_.requests.erase(it);
    } else {
      ++it;
    }
  }
}

// Checks run from the stop command to the command it stops, and then to the current task source.
// Nothing is written until they have passed, so a malformed stop leaves the file untouched.
Signed textStopRegistry::request(const Request& r, std::string_view payload, const PolicySource& source,
                                 int64_t now, MemoryStore& memory) {
  std::lock_guard lock(mu_);
  requireUsable();
  LocalPolicy p = reread(source, "invalid_local_policy");
  if (p.device != state_.device || p.deviceKey != state_.deviceKey) fail("task_stop_device_changed");
  Verified v = Verify(r, p, payload, now);
  const Command& c = v.command;
  if (c.action != "agent.text.stop") fail("task_stop_action");

  TaskTextStopRequest stop;
  if (!CodeOf([&] { Strict(payload, stop); }).empty() || stop.version != 1 ||
      stop.payload.size() > kMaxTextStopPayload) {
    fail("task_stop_request");
  }
  Command original;
  if (!CodeOf([&] { Strict(Decode(stop.original.command.body, -1), original); }).empty()) fail("task_stop_original");

  std::string pin;
  {
    // The pin is copied out so that the store's mutex is free again before PrepareTaskText is
    // handed the same store.
    std::lock_guard store(memory.mutex());
    auto it = memory.pins().find(c.subject);
    if (it != memory.pins().end()) pin = it->second;
  }
  const NetworkPolicy& n = p.networks.at(c.network);
  original = historicalEffectCommand(stop.original, n.ownerKey, c.network, c.subject, pin);

  TaskEffectEnvelope envelope;
  TaskTextRequest text;
  // The stop brings the generation's payload along, and the payload hash ties it to the original
  // command. The order matters: the inner request is parsed only after the envelope that contains
  // it has parsed.
  bool bound = original.action == "agent.text.generate" && original.target == c.target &&
               original.subject == c.subject && original.resource == c.resource && original.epoch == c.epoch &&
               original.payloadHash == Hash(stop.payload) &&
               CodeOf([&] { Strict(stop.payload, envelope); }).empty() && envelope.version == 1 &&
               isHashID(envelope.fenceHash) && CodeOf([&] { Strict(envelope.input, text); }).empty() &&
               text.version == 1;
  if (!bound) fail("task_stop_binding");

  // Prepares the task text again from the current memory and compares just the request part; if
  // the source has moved on since the generation was signed, the stop is refused.
  TaskTextContext current;
  if (!CodeOf([&] { current = PrepareTaskText(memory, readers_, text.conversation, text.task, {}); }).empty() ||
      !(static_cast<const TaskTextRequest&>(current) == text)) {
    fail("task_stop_source");
  }

  textStopTarget target{c.network,  text.task,         text.conversation,          c.subject,
                        c.target,   original.id,       original.epoch,             envelope.fenceHash,
                        requestHash(stop.original),    original.expires};
  const std::string id = stopTargetID(target);
  const std::string key = c.network + ":" + c.subject + ":" + c.id;

  policyLocked(p);
  // A repeat of the same signed stop gets its stored receipt back, ahead of pruning and the
  // capacity check, so a full registry still answers it. The same command id on another request is
  // a conflict.
  if (auto it = state_.requests.find(key); it != state_.requests.end()) {
    if (it->second.requestHash == v.requestHash) return it->second.receipt;
    fail("action_id_conflict");
  }
  if (auto it = state_.targets.find(id); it != state_.targets.end() && !(it->second == target)) {
    fail("task_stop_target_conflict");
  }
  if (auto it = bindings_.find(id); it != bindings_.end() && !(it->second == target)) {
    fail("task_stop_target_conflict");
  }
  // Runs before the limit is checked, so expired entries do not use up room. It changes only
  // memory; the save below carries it to disk.
  pruneLocked(now);
  if (state_.targets.size() >= kMaxTextStopEntries || state_.requests.size() >= kMaxTextStopEntries) {
    fail("task_stop_capacity");
  }

  Receipt receipt = receiptFor(v, p, Outcome{"completed", std::string(kRecorded), {}});
  Signed signedReceipt = SignWith(receipt, signer_.get());

  // The stop is held in memory only once it is on disk: a save refused
  // before anything was written leaves the registry usable, and the same
  // request again must then record it and cancel the generation, not find
  // it already answered.
  textStopState next = state_;
  next.targets[id] = target;
  // Holds the stop command's own expiry, while the target holds that of the generation, so the two
  // can be pruned at different times.
  next.requests[key] = textStopReceipt{v.requestHash, signedReceipt, id, c.expires};
  save(next);
  state_ = std::move(next);

  // No running generation is fine: the stored target makes a later begin refuse.
  if (auto it = active_.find(id); it != active_.end()) it->second->cancel();
  return signedReceipt;
}

// Here an invalid policy and one for another device share a code, unlike in request. The revision
// is not compared or saved.
LocalPolicy textStopRegistry::channelPolicy(const PolicySource& source) {
  std::lock_guard lock(mu_);
  requireUsable();
  LocalPolicy p = reread(source, "task_stop_device_changed");
  if (p.device != state_.device || p.deviceKey != state_.deviceKey) fail("task_stop_device_changed");
  return p;
}

Signed textStopRegistry::reject(const Request& r, const Command& c, const std::string& operation,
                                const std::string& code) {
  std::lock_guard lock(mu_);
  // The code must have the form of an id because it goes into a signed body, and only the three
  // listed operations can be rejected this way.
  if (closed_ || poison_ || (operation != "execute" && operation != "result" && operation != "recover") ||
      !isID(code)) {
    fail("task_stop_unavailable");
  }
  rejectionBody body{1, "channel-rejection", operation, c.network, c.target, c.subject, c.id, requestHash(r), code,
                     false};
  return SignWith(body, signer_.get());
}

// A second call returns at once, so the destructor may follow an explicit close. The contexts are
// cancelled after the mutex is let go, and the copied pointers keep them alive even if a
// generation releases its handle in between.
void textStopRegistry::close() {
  std::vector<std::shared_ptr<CancelContext>> running;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, context] : active_) running.push_back(context);
    // The signer is null when its constructor threw during open and the half-built registry is
    // being destroyed.
    if (signer_) signer_->close();
    key_.clear();
  }
  for (auto& context : running) context->cancel();
}

// Like the two accessors below, this skips the usability check and still answers after a close or
// a poisoning.
size_t textStopRegistry::targetCount() {
  std::lock_guard lock(mu_);
  return state_.targets.size();
}

size_t textStopRegistry::requestCount() {
  std::lock_guard lock(mu_);
  return state_.requests.size();
}

bool textStopRegistry::poisoned() {
  std::lock_guard lock(mu_);
  return poison_;
}

}  // namespace security
