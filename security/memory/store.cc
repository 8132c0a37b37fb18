#include "security/memory/store.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "security/encoding.h"
#include "security/ledger_line.h"
#include "security/memory/account_notes.h"
#include "security/rejected.h"

namespace security {

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {


// Lines verified together at open, and the most bytes they may hold.
constexpr size_t kReplayBatchLines = 2048;
constexpr size_t kReplayBatchBytes = size_t(16) << 20;


[[noreturn]] void systemFailure(int err, const char* what) {
  throw std::system_error(err ? err : EIO, std::generic_category(), what);
}

// The parts that only the node's own subsystems append.
bool reservedPart(const MemoryPayload& p) {
  return p.embedding || p.nativeAdmission || p.taskRun || p.effectFragment || p.effectCommit;
}


off_t fileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

}  // namespace

// An event that opened, with its digest and the length of its log line. The
// event and its opened form are allocated where they are verified (on a
// replay's helper threads), so applying them only moves pointers.
struct MemoryStore::Verified {
  std::shared_ptr<const Signed> event;
  std::shared_ptr<const OpenedMemory> opened;
  std::string digest;
  size_t lineBytes = 0;

  // With `line`, the event's canonical JSON, hashed for the digest, is
  // handed out there instead of dropped.
  static Verified of(const MemoryOpener& opener, std::shared_ptr<const Signed> event, std::string* line = nullptr) {
    auto opened = std::make_shared<const OpenedMemory>(opener.open(*event));
    return lined(std::move(event), std::move(opened), line);
  }

  // As `of`, for an event this store has just sealed: it is opened from
  // what it was sealed from where that is proven the same (openSealed).
  static Verified sealed(const MemoryOpener& opener, SealedMemory&& sealed, std::string* line) {
    auto opened = std::make_shared<const OpenedMemory>(opener.openSealed(sealed));
    return lined(std::make_shared<const Signed>(std::move(sealed.event)), std::move(opened), line);
  }

 private:
  // The opened event with the digest and length of its canonical line.
  static Verified lined(std::shared_ptr<const Signed> event, std::shared_ptr<const OpenedMemory> opened,
                        std::string* line) {
    Verified v{std::move(event), std::move(opened), {}, 0};
    std::string canonical = Canonical(*v.event);
    v.digest = Hash(canonical);
    v.lineBytes = canonical.size() + 1;
    if (line) *line = std::move(canonical);
    return v;
  }
};

MemoryStore::MemoryStore(const MemoryBinding& b, const std::map<std::string, std::string>& pins, std::string_view key,
                         const MemoryStoreOptions& options)
    : binding_(b),
      pins_(pins),
      key_(key),
      keepOpened_(options.keepOpened),
      streamingCacheBytes_(options.streamingCacheBytes),
      files_(options.files ? options.files : &systemFileOps()),
      maxEvents_(options.maxEvents),
      maxBytes_(options.maxBytes),
      replayThreads_(options.replayThreads),
      replayBatchLines_(std::clamp<size_t>(options.replayBatchLines, 1, kReplayBatchLines)) {
  opener_.emplace(binding_, pins_, key_.view());
  revisionMemo_ = std::make_shared<RevisionMemo>();
}

MemoryStore::~MemoryStore() { releaseFiles(); }

void MemoryStore::releaseFiles() noexcept {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  if (lock_ >= 0) {
    unlockFile(lock_);
    ::close(lock_);
  }
  lock_ = -1;
}

std::unique_ptr<MemoryStore> OpenMemoryStore(const std::string& dir, const MemoryBinding& b,
                                             const std::map<std::string, std::string>& pins, std::string_view key,
                                             const MemoryStoreOptions& options) {
  if (!isID(b.network) || !isID(b.agent) || key.size() != AEAD::kKeyBytes || pins.empty()) {
    fail("invalid_memory_binding");
  }
  for (const auto& [author, pin] : pins) {
    if (!isID(author)) fail("invalid_memory_pin");
    (void)Decode(pin, 32);
  }
  PrivateLogFiles files = openPrivateLog(dir, kMemoryLock, kMemoryLog, {"unsafe_memory_directory", "memory_in_use"});
  std::unique_ptr<MemoryStore> s(new MemoryStore(b, pins, key, options));
  // From here on every way out releases the lock and closes both files
  // through the destructor.
  auto [log, lock] = files.detach();
  s->file_ = log;
  s->lock_ = lock;
  off_t size = fileSize(s->file_);
  if (size < 0 || uint64_t(size) > s->maxBytes_) fail("memory_quota");
  // A last line without its newline was being written when the writer
  // stopped; it was never acknowledged. Every other damage is refused by the
  // replay.
  cutUnterminatedTail(s->file_, "memory_recovery_required");
  s->replay();
  size = fileSize(s->file_);
  if (size < 0) systemFailure(errno, "examine memory log");
  s->bytes_ = uint64_t(size);
  return s;
}

void MemoryStore::replay() {
  // What the verifying threads made of one line.
  struct Slot {
    bool readable = false;
    std::optional<Verified> verified;
    std::exception_ptr error;
  };
  // Lines read together (one buffer, each line's end in `ends`), verified by
  // the helper threads and the replaying thread, then applied in log order
  // by the replaying thread alone.
  struct Batch {
    std::string text;
    std::vector<size_t> ends;
    std::vector<Slot> slots;
    bool broken = false;  // a line that could not be read follows these
    std::atomic<size_t> next{0};
    size_t count = 0;   // the lines handed out; set under `mu` when published
    unsigned users = 0;  // helpers verifying lines of it, under `mu`
    std::string_view line(size_t i) const {
      size_t begin = i == 0 ? 0 : ends[i - 1];
      return std::string_view(text).substr(begin, ends[i] - begin);
    }
  };
  unsigned threads = replayThreads_ ? replayThreads_ : usableCores();
  LineReader reader(file_, kMaxMemoryLine + 1);
  bool more = true;

  // Reads the next lines; a line that cannot be read ends the log after the
  // lines before it have been applied.
  auto read = [&](Batch& b) {
    b.text.clear();
    b.ends.clear();
    b.slots.clear();
    b.broken = false;
    while (more && b.ends.size() < replayBatchLines_ && b.text.size() < kReplayBatchBytes) {
      std::string_view line;
      LineReader::Result r = reader.next(line);
      if (r != LineReader::Result::line) {
        more = false;
        b.broken = r != LineReader::Result::end;
        break;
      }
      b.text.append(line);
      b.ends.push_back(b.text.size());
    }
    b.slots.resize(b.ends.size());
  };

  // Batches in flight: the one being applied and the ones read after it,
  // which the helpers verify meanwhile, so a pause of the replaying thread
  // (applying, reading, or waiting for a core) does not leave them idle.
  // Batch number n lives in ring[n % kInFlight]; [head, tail) are handed out
  // and not yet applied.
  constexpr size_t kInFlight = 4;
  Batch ring[kInFlight];
  uint64_t head = 0, tail = 0;
  std::mutex mu;
  std::condition_variable wake, done;
  std::atomic<bool> abandoned{false};  // the replay failed: leave the batches
  bool stop = false;

  // Verifies and decrypts the batch's lines not yet taken; each event is
  // opened on its own, so the order of this work does not matter.
  auto drain = [&](Batch& b, const MemoryOpener& opener) {
    for (size_t i; !abandoned.load(std::memory_order_relaxed) && (i = b.next.fetch_add(1)) < b.count;) {
      Slot& slot = b.slots[i];
      std::string_view line = b.line(i);
      if (line.size() > kMaxMemoryLine) continue;
      auto event = std::make_shared<Signed>();
      try {
        Strict(line.substr(0, line.size() - 1), *event);
      } catch (const std::exception&) {
        continue;
      }
      slot.readable = true;
      try {
        slot.verified.emplace(Verified::of(opener, std::move(event)));
      } catch (...) {
        slot.error = std::current_exception();
      }
    }
  };
  // The oldest batch handed out with lines not yet taken, under `mu`.
  auto pending = [&]() -> Batch* {
    for (uint64_t n = head; n < tail; ++n) {
      Batch& b = ring[n % kInFlight];
      if (b.next.load(std::memory_order_relaxed) < b.count) return &b;
    }
    return nullptr;
  };
  auto helper = [&] {
    MemoryOpener opener(binding_, pins_, key_.view());
    for (;;) {
      Batch* b;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [&] { return stop || (b = pending()) != nullptr; });
        if (stop) return;
        ++b->users;
      }
      drain(*b, opener);
      std::lock_guard lock(mu);
      if (--b->users == 0) done.notify_one();
    }
  };
  std::vector<std::thread> helpers;
  // Whatever way the replay ends, no helper outlives it: they are told to
  // stop once they finished the lines in hand, and joined.
  struct Joiner {
    std::mutex& mu;
    std::condition_variable& wake;
    bool& stop;
    std::atomic<bool>& abandoned;
    std::vector<std::thread>& helpers;
    ~Joiner() {
      abandoned = true;
      {
        std::lock_guard lock(mu);
        stop = true;
      }
      wake.notify_all();
      for (auto& t : helpers) t.join();
    }
  } joiner{mu, wake, stop, abandoned, helpers};
  unsigned helperCount = threads > 1 ? threads - 1 : 0;
  // Reads the next batch into its place in the ring and hands it out. The
  // place is free: its last batch was applied and no helper holds it.
  auto publish = [&] {
    Batch& b = ring[tail % kInFlight];
    read(b);
    if (b.slots.empty() && !b.broken) return;  // the end of the log
    if (helperCount > 0 && !b.slots.empty()) {
      while (helpers.size() < helperCount) helpers.emplace_back(helper);
    }
    {
      std::lock_guard lock(mu);
      b.next = 0;
      b.count = b.slots.size();
      ++tail;
    }
    wake.notify_all();
  };

  MemoryOpener opener(binding_, pins_, key_.view());
  for (;;) {
    while (more && tail - head < kInFlight) publish();
    if (head == tail) break;
    Batch& current = ring[head % kInFlight];
    // Verify with the helpers, then wait for the lines they still hold.
    drain(current, opener);
    {
      std::unique_lock lock(mu);
      done.wait(lock, [&] { return current.users == 0; });
    }
    // Apply in log order, exactly as a serial replay would.
    for (Slot& slot : current.slots) {
      if (!slot.readable) fail("memory_recovery_required");
      if (slot.error) std::rethrow_exception(slot.error);
      applyVerified(std::move(*slot.verified), false);
    }
    if (current.broken) fail("memory_recovery_required");
    std::lock_guard lock(mu);
    ++head;
  }
}

void MemoryStore::requireOpenLocked(const char* code) const {
  if (closed_ || poison_) fail(code);
}

OpenedMemory MemoryStore::openLocked(const Signed& event) const {
  if (!opener_) fail("memory_unavailable");
  return opener_->open(event);
}

std::shared_ptr<const OpenedMemory> MemoryStore::openedLocked(size_t position) const {
  // Without the key nothing opens, kept or not.
  if (!opener_ || position >= events_.size()) fail("memory_unavailable");
  if (position < opened_.size()) return opened_[position];
  return std::make_shared<const OpenedMemory>(opener_->open(*events_[position]));
}

bool MemoryStore::apply(const Signed& event, bool write) {
  requireOpenLocked("memory_unavailable");
  if (write && snapshot_) fail("memory_unavailable");
  if (!opener_) fail("memory_unavailable");
  return applyVerified(Verified::of(*opener_, std::make_shared<const Signed>(event)), write);
}

void MemoryStore::requireRoomLocked(size_t pendingEvents, size_t pendingBytes, size_t lineBytes) const {
  if (events_.size() + pendingEvents >= maxEvents_ || lineBytes > kMaxMemoryLine ||
      bytes_ + pendingBytes + lineBytes > maxBytes_) {
    fail("memory_quota");
  }
}

bool MemoryStore::takesLocked(const Verified& v, const PendingEvents& pending) const {
  const MemoryHeader& h = v.opened->header;
  // Only the author's own event under the id is this event or conflicts
  // with it; another author's is another event.
  const MemoryEventKey key{h.author, h.eventID};
  for (const std::map<MemoryEventKey, std::string>* ids : {&ids_, &pending.ids}) {
    if (auto it = ids->find(key); it != ids->end()) {
      if (it->second == v.digest) return false;
      fail("memory_event_conflict");
    }
  }
  const MemoryHead* head = nullptr;
  if (auto it = pending.heads.find(h.author); it != pending.heads.end()) {
    head = &it->second;
  } else if (auto stored = heads_.find(h.author); stored != heads_.end()) {
    head = &stored->second;
  }
  const uint64_t expected = head == nullptr ? 1 : head->sequence + 1;
  const std::string& previous = head == nullptr ? kZeroHash : head->hash;
  if (h.sequence != expected || h.previous != previous) fail("memory_chain_gap_or_fork");
  requireRoomLocked(pending.events, pending.bytes, v.lineBytes);
  return true;
}

bool MemoryStore::applyVerified(Verified&& v, bool write) {
  const MemoryHeader& h = v.opened->header;
  const MemoryPayload& p = v.opened->payload;
  if (!takesLocked(v, PendingEvents{})) return false;
  if (write) {
    std::string line = Canonical(*v.event);
    line += '\n';
    if (!appendDurably(*files_, file_, off_t(bytes_), line)) {
      int err = errno;
      poison_ = true;
      systemFailure(err, "append memory log");
    }
  }
  size_t pos = events_.size();
  positions_[{h.author, h.eventID}] = pos;
  if (p.kind == "working_memory" && h.eventID.starts_with(kAdmissionEventPrefix)) {
    admissionMemoryPositions_[{h.author, h.eventID}] = pos;
  }
  projectAccountNoteLocked(h, p, pos);
  if (h.conversation == "shared-scopes-v1") {
    sharingPositions_.push_back(pos);
    sharingCache_.reset();
  }
  sharedRecall_.reset();
  if (p.transcript) {
    transcriptPositions_.push_back(pos);
    foldRecordLocked(v.opened, v.digest, pos);
  }
  if (p.taskRun) taskRunPositions_.push_back(pos);
  if (p.embedding) embeddingPositions_.push_back(pos);
  if (p.invocation) invocationPositions_[{h.author, h.conversation, p.invocation->task}].push_back(pos);
  if (p.nativeAdmission || p.invocation || p.taskRun || h.eventID.starts_with("admit-") ||
      p.kind == "task_continuation_fragment" || p.kind == "task_continuation_commit") {
    taskEvents_.emplace(pos, std::make_shared<const StoredTaskEvent>(StoredTaskEvent{*v.opened, v.digest}));
  }
  events_.push_back(std::move(v.event));
  if (keepOpened_) opened_.push_back(v.opened);
  if (!p.embedding) {
    ++taskRevision_;
    taskCache_.reset();
    // A snapshot's own event makes its revisions differ from the store's.
    if (snapshot_) revisionMemo_ = std::make_shared<RevisionMemo>();
  }
  recall_.reset();
  recallRefusal_.reset();
  streaming_.reset();
  ids_[{h.author, h.eventID}] = v.digest;
  heads_[h.author] = MemoryHead{h.sequence, v.digest};
  hashes_[h.author][h.sequence] = v.digest;
  bytes_ += v.lineBytes;
  return true;
}

bool MemoryStore::Apply(const Signed& event) {
  std::lock_guard<std::mutex> g(mu_);
  return apply(event, true);
}

void MemoryStore::writeFreshLocked(std::vector<Verified>& fresh, const std::string& lines,
                                   const std::exception_ptr& refusal) {
  if (!fresh.empty()) {
    if (!appendDurably(*files_, file_, off_t(bytes_), lines)) {
      int err = errno;
      poison_ = true;
      systemFailure(err, "append memory log");
    }
    for (Verified& v : fresh) applyVerified(std::move(v), false);
  }
  if (refusal) std::rethrow_exception(refusal);
}

size_t MemoryStore::ApplyAll(const std::vector<Signed>& events) {
  std::lock_guard<std::mutex> g(mu_);
  requireOpenLocked("memory_unavailable");
  // The new events, opened, with the ids and chain heads they take, and
  // their lines.
  std::vector<Verified> fresh;
  PendingEvents pending;
  std::string lines;
  std::exception_ptr refusal;
  try {
    for (const Signed& event : events) {
      // The checks of apply, with the events before it in the list counted
      // as stored.
      if (snapshot_ || !opener_) fail("memory_unavailable");
      Verified v = Verified::of(*opener_, std::make_shared<const Signed>(event));
      if (!takesLocked(v, pending)) continue;
      const MemoryHeader& h = v.opened->header;
      lines += Canonical(*v.event);
      lines += '\n';
      pending.ids[{h.author, h.eventID}] = v.digest;
      pending.heads[h.author] = MemoryHead{h.sequence, v.digest};
      ++pending.events;
      pending.bytes += v.lineBytes;
      fresh.push_back(std::move(v));
    }
  } catch (...) {
    refusal = std::current_exception();
  }
  writeFreshLocked(fresh, lines, refusal);
  return fresh.size();
}

Signed MemoryStore::Append(const std::string& author, const std::string& conversation, const std::string& eventID,
                           const MemoryPayload& payload, const Signer* signer, std::string* canonical) {
  std::lock_guard<std::mutex> g(mu_);
  if (reservedPart(payload)) fail("native_task_operation_required");
  // The log never drops a record, so one that would add a conflict to its
  // conversation's view would leave the view incomplete for good. An id
  // already stored, and a record the append refuses anyway, are left to
  // the append's own answer.
  requireOpenLocked("memory_unavailable");
  if (!snapshot_ && payload.transcript && isID(author) && isID(conversation) && isID(eventID) &&
      memoryPayloadOK(payload) && !ids_.count({author, eventID})) {
    const std::string conflict = transcriptConflictLocked(author, conversation, eventID, payload);
    if (!conflict.empty()) throw Rejected(conflict);
  }
  std::vector<std::string> lines;
  Signed out = appendBatchLocked(author, conversation, {BatchedEvent{eventID, payload}}, signer,
                                 canonical ? &lines : nullptr)
                   .front();
  if (canonical) *canonical = std::move(lines.front());
  return out;
}

Signed MemoryStore::appendLocked(const std::string& author, const std::string& conversation,
                                 const std::string& eventID, const MemoryPayload& payload, const Signer* signer) {
  return appendBatchLocked(author, conversation, {BatchedEvent{eventID, payload}}, signer).front();
}

std::vector<Signed> MemoryStore::appendBatchLocked(const std::string& author, const std::string& conversation,
                                                   const std::vector<BatchedEvent>& events, const Signer* signer,
                                                   std::vector<std::string>* canonical) {
  requireOpenLocked("memory_unavailable");
  // Sealing verifies each new signature under the signer's key, and opening
  // the sealed event verifies it again under the author's pin: when the two
  // keys are the same, the memo makes that one verification.
  VerificationMemo memo;
  std::vector<Signed> out;
  out.reserve(events.size());
  // The new events, sealed and opened, and their lines; each chains to the
  // one before it, the first to the author's stored head.
  std::vector<Verified> fresh;
  std::map<std::string, size_t> freshIDs;
  std::string lines;
  size_t freshBytes = 0;
  auto head = heads_.find(author);
  uint64_t sequence = head == heads_.end() ? 0 : head->second.sequence;
  std::string previous = head == heads_.end() ? std::string(kZeroHash) : head->second.hash;
  std::exception_ptr refusal;
  // An event id the author already took answers its event again when
  // conversation and payload are the same, and refuses otherwise.
  auto again = [&](const OpenedMemory& old, Signed event, const MemoryPayload& payload) {
    if (old.header.author != author || old.header.conversation != conversation ||
        Canonical(old.payload) != Canonical(payload)) {
      fail("memory_event_conflict");
    }
    out.push_back(std::move(event));
    if (canonical) canonical->push_back(Canonical(out.back()));
  };
  try {
    for (const BatchedEvent& e : events) {
      if (!isID(author) || !isID(conversation) || !isID(e.eventID) || !memoryPayloadOK(e.payload)) {
        fail("invalid_memory_event");
      }
      // An id met earlier in this batch counts as stored, as it would be
      // after an appendLocked call of its own.
      if (auto f = freshIDs.find(e.eventID); f != freshIDs.end()) {
        again(*fresh[f->second].opened, *fresh[f->second].event, e.payload);
        continue;
      }
      if (std::optional<Signed> stored = eventPacketLocked(author, e.eventID)) {
        const OpenedMemory old = openLocked(*stored);
        again(old, std::move(*stored), e.payload);
        continue;
      }
      MemoryHeader h;
      h.version = 1;
      h.kind = "memory-event";
      h.network = binding_.network;
      h.agent = binding_.agent;
      h.conversation = conversation;
      h.author = author;
      h.eventID = e.eventID;
      h.sequence = sequence + 1;
      h.previous = previous;
      h.keyID = Hash(key_.view());
      SealedMemory sealed = SealMemoryParts(h, e.payload, key_.view(), signer);
      // The checks of apply and applyVerified, with the events of this batch
      // counted as stored.
      if (snapshot_ || !opener_) fail("memory_unavailable");
      // The canonical JSON hashed for the digest is the line written.
      std::string line;
      Signed event = sealed.event;
      Verified v = Verified::sealed(*opener_, std::move(sealed), &line);
      requireRoomLocked(fresh.size(), freshBytes, v.lineBytes);
      sequence = h.sequence;
      previous = v.digest;
      freshBytes += v.lineBytes;
      // One allocation for a single event's line and its newline.
      if (lines.empty()) lines.reserve(line.size() + 1);
      lines += line;
      lines += '\n';
      if (canonical) canonical->push_back(std::move(line));
      freshIDs.emplace(e.eventID, fresh.size());
      fresh.push_back(std::move(v));
      out.push_back(std::move(event));
    }
  } catch (...) {
    refusal = std::current_exception();
  }
  writeFreshLocked(fresh, lines, refusal);
  return out;
}

std::optional<Signed> MemoryStore::eventPacketLocked(const std::string& author, const std::string& eventID) const {
  const MemoryEventKey key{author, eventID};
  auto id = ids_.find(key);
  if (id == ids_.end()) return std::nullopt;
  auto pos = positions_.find(key);
  if (pos == positions_.end() || pos->second >= events_.size() ||
      memoryDigest(*events_[pos->second]) != id->second) {
    fail("memory_recovery_required");
  }
  return *events_[pos->second];
}

const StoredTaskEvent& MemoryStore::taskEventLocked(size_t position) const {
  auto it = taskEvents_.find(position);
  if (it == taskEvents_.end()) fail("memory_recovery_required");
  return *it->second;
}

std::vector<Signed> MemoryStore::Events() const {
  std::lock_guard<std::mutex> g(mu_);
  requireOpenLocked("memory_unavailable");
  std::vector<Signed> out;
  out.reserve(events_.size());
  for (const auto& e : events_) out.push_back(*e);
  return out;
}

MemoryHeads MemoryStore::Heads() const {
  std::lock_guard<std::mutex> g(mu_);
  requireOpenLocked("memory_unavailable");
  return heads_;
}

void MemoryStore::anchorsLocked(const MemoryHeads& minimum, bool pinned) const {
  for (const auto& [author, head] : minimum) {
    if (pinned && pins_.count(author) == 0) fail("memory_anchor_missing_or_forked");
    if (head.sequence < 1 || !isHashID(head.hash)) fail("memory_anchor_missing_or_forked");
    auto chain = hashes_.find(author);
    if (chain == hashes_.end()) fail("memory_anchor_missing_or_forked");
    auto at = chain->second.find(head.sequence);
    if (at == chain->second.end() || at->second != head.hash) fail("memory_anchor_missing_or_forked");
  }
}

void MemoryStore::CheckHeads(const MemoryHeads& minimum) const {
  std::lock_guard<std::mutex> g(mu_);
  requireOpenLocked("memory_unavailable");
  anchorsLocked(minimum, true);
}

void MemoryStore::checkTaskAnchorsLocked(const MemoryHeads& minimum) const { anchorsLocked(minimum, false); }

void MemoryStore::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return;
  closed_ = true;
  sharingPositions_.clear();
  sharingCache_.reset();
  sharedRecall_.reset();
  semantic_.reset();
  recall_.reset();
  recallRefusal_.reset();
  streaming_.reset();
  streamingNotes_.clear();
  streamingTokens_.clear();
  streamingRead_.clear();
  streamingDigestAt_.clear();
  streamingDigests_.clear();
  streamingCountedDocuments_ = 0;
  transcriptPositions_.clear();
  folds_.clear();
  actions_.clear();
  storeActions_ = {};
  taskRunPositions_.clear();
  embeddingPositions_.clear();
  invocationPositions_.clear();
  taskEvents_.clear();
  taskCache_.reset();
  continuationCache_.reset();
  catalogCache_.reset();
  opened_.clear();
  {
    std::lock_guard<std::mutex> memo(revisionMemo_->mu);
    revisionMemo_->documents.reset();
  }
  // Freeing the cipher cleanses its key schedule.
  opener_.reset();
  key_.clear();
  int rc = -1;
  int err = EINVAL;
  if (file_ >= 0) {
    rc = ::close(file_);
    err = errno;
    file_ = -1;
  }
  releaseFiles();
  if (rc != 0) throw std::system_error(err, std::generic_category(), "close memory log");
}

}  // namespace security
