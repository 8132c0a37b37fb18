/*
 * Keeps at most one leased memory run going and hands its connection to the task runtime.
 * Configure validates a request, then either renews the current run or ends it and starts another;
 * each run has a runner thread that does the work and a watchdog thread that enforces the lease.
 * Threads, connector callbacks and callers meet in the state under mu_, while opMu_ puts whole
 * operations in sequence and is taken first. A run's threads take mu_ themselves, so they are
 * joined only with mu_ released. Ending a run means requesting stop on its source, then joining.
 */
#include "securetransport/cmd/orvande/app_memory_service.h"

#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "security/broker/native_memory.h"
#include "security/broker/peer_public.h"
#include "security/broker/receive_consent.h"
#include "security/broker/server.h"
#include "security/broker/share_acceptance.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/relay_url.h"
#include "securetransport/bridge/memory_runtime.h"
#include "securetransport/cmd/orvande/task_transport.h"

namespace security {
namespace {

// A run begins as "starting"; setPhase moves it between "connected" and "reconnecting", and the
// runner sets "stopped" or "failed" at the end.
constexpr char kStarting[] = "starting";
constexpr char kConnected[] = "connected";
constexpr char kReconnecting[] = "reconnecting";
constexpr char kStopped[] = "stopped";
constexpr char kFailed[] = "failed";

// The answer for a scope without a current run. The network stays empty unless the caller still
// knows it, as Stop does for the run it has just ended.
MemoryRuntimeStatus stoppedScope(const std::string& scope, const std::string& network = "") {
  return MemoryRuntimeStatus{scope, network, kStopped, ""};
}

// The server's own functions behind the native side's methods.
class ServerAppMemory final : public AppMemoryNative, public appMemorySessionOwner {
 public:
  explicit ServerAppMemory(Server& s) : s_(s), store_(s) {}

  std::pair<Signed, MemoryDelivery> BeginMemoryDelivery(const std::string& network, const std::string& peer,
                                                        const std::string& requestID) override {
    return store_.BeginMemoryDelivery(network, peer, requestID);
  }
  MemoryDelivery ConfirmMemoryDelivery(const std::string& network, const std::string& peer,
                                       const std::string& requestID, const std::string& digest) override {
    return store_.ConfirmMemoryDelivery(network, peer, requestID, digest);
  }
  std::optional<MemoryDelivery> ApprovedMemoryDelivery(const std::string& network, const std::string& peer) override {
    return store_.ApprovedMemoryDelivery(network, peer);
  }
  std::vector<std::string> ApprovedMemoryPeers(const std::string& network) override {
    return store_.ApprovedMemoryPeers(network);
  }
  std::pair<Signed, MemoryDelivery> BeginApprovedMemoryDelivery(const std::string& network, const std::string& peer,
                                                                const std::string& requestID) override {
    return store_.BeginApprovedMemoryDelivery(network, peer, requestID);
  }
  MemoryDelivery ConfirmApprovedMemoryDelivery(const std::string& network, const std::string& peer,
                                               const std::string& requestID, const std::string& digest) override {
    return store_.ConfirmApprovedMemoryDelivery(network, peer, requestID, digest);
  }
  MemoryDelivery StageApprovedMemoryDelivery(const std::string& network, const std::string& peer,
                                             const MemoryConsentInfo& consent) override {
    return store_.StageApprovedMemoryDelivery(network, peer, consent);
  }
  void ApplyMemoryEvents(const ChannelBinding& binding, int64_t offset, const MemoryEventPage& page) override {
    store_.ApplyMemoryEvents(binding, offset, page);
  }
  MemoryEventPage MemoryEventsFor(const ChannelBinding& binding, int64_t offset) override {
    return store_.MemoryEventsFor(binding, offset);
  }
  int64_t MemorySyncOffset(const std::string& network, const std::string& peer) override {
    return store_.MemorySyncOffset(network, peer);
  }
  std::vector<std::string> MemorySyncSources(const std::string& network) override {
    return store_.MemorySyncSources(network);
  }

  void AcceptMemoryShare(const Signed& packet, const ChannelBinding& binding) override {
    // The qualification is needed: inside the class the plain name finds this method, which hides
    // the free function.
    security::AcceptMemoryShare(s_, packet, binding);
  }
  MemoryConsentInfo MemoryConsentFor(const ChannelBinding& binding) override {
    return security::MemoryConsentFor(s_, binding);
  }
  std::unique_ptr<SecureSession> PeerSession(const CallContext& ctx, std::unique_ptr<Conn> stream,
                                             const std::string& network, const std::string& peer,
                                             bool server) override {
    return security::PeerSession(s_, ctx, std::move(stream), network, peer, server);
  }
  // Comes from the second base, which Configure looks for with a dynamic_cast; a native side
  // without that base runs with no lending.
  std::function<void()> BeginMemorySession(const CallContext& ctx, const std::string& network) override {
    return s_.BeginMemorySession(ctx, network);
  }

 private:
  Server& s_;
  ServerNativeMemory store_;
};

// Removes the dot segments of a path as reference resolution does.
std::string removeDotSegments(std::string_view in) {
  // Holds views into the input, so nothing is copied until the path is rebuilt. The loop expects
  // `in` to begin with "/": "/a/../b/e2e/bridge" pushes "a", drops it at "..", and ends as
  // "/b/e2e/bridge".
  std::vector<std::string_view> out;
  bool trailingSlash = false;
  size_t i = 0;
  while (i < in.size()) {
    // Each segment starts after a "/".
    size_t start = i + 1;
    size_t end = in.find('/', start);
    if (end == std::string_view::npos) end = in.size();
    std::string_view seg = in.substr(start, end - start);
    const bool last = end == in.size();
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      // A ".." at the root has nothing to remove and is simply dropped, so the path cannot climb
      // above "/".
      if (!out.empty()) out.pop_back();
      // A final dot segment names a directory, so its slash is kept: "/a/b/.." becomes "/a/", not
      // "/a".
      trailingSlash = last;
    } else {
      // An input ending in "/" yields a last empty segment, which is pushed too and reproduces
      // that slash when the path is rebuilt.
      out.push_back(seg);
      trailingSlash = false;
    }
    i = end;
  }
  std::string path;
  for (auto seg : out) {
    path += '/';
    path += seg;
  }
  if (trailingSlash || path.empty()) path += '/';
  return path;
}

}  // namespace

std::shared_ptr<AppMemoryNative> serverAppMemoryNative(Server& s) { return std::make_shared<ServerAppMemory>(s); }

std::string appMemoryEndpoint(std::string_view origin) {
  // The origin's authority is kept as written (user information included:
  // the connector refuses it); only the scheme, the path and what follows
  // change.
  RelayURL u;
  // The empty result is the only sign of failure; Configure turns it into
  // "memory_runtime_origin_denied".
  if (!ParseRelayURL(origin, u)) return "";
  const size_t authorityStart = origin.find("//") + 2;
  std::string_view afterAuthority = origin.substr(authorityStart);
  const size_t authorityEnd = afterAuthority.find_first_of("/?#");
  std::string_view authority = afterAuthority.substr(0, authorityEnd);
  // Merge: an empty base path with an authority becomes "/"; otherwise the
  // part after the last "/" is replaced.
  std::string merged = u.rawPath.empty() ? "/" : u.rawPath.substr(0, u.rawPath.rfind('/') + 1);
  // For the path "/app/page" the last "/" is at 4, so "/app/" is kept and the result is
  // "/app/e2e/bridge".
  merged += "e2e/bridge";
  return std::string(u.scheme == "http" ? "ws" : "wss") + "://" + std::string(authority) + removeDotSegments(merged);
}

// A run's bridge token under its own lock (a leaf).
class RunToken {
 public:
  RunToken() = default;
  RunToken(const RunToken&) = delete;
  RunToken& operator=(const RunToken&) = delete;
  ~RunToken() { Wipe(token_); }

  // The connector's token function: the token, or a plain error once it is
  // empty.
  std::string credential() const {
    // Readers share the lock and get their own copy, so a renewal may replace the token while a
    // connection attempt is still using the old one.
    std::shared_lock lock(mu_);
    if (token_.empty()) throw std::runtime_error("stream_session_unavailable");
    return token_;
  }
  void set(const std::string& t) {
    std::unique_lock lock(mu_);
    // Wiped before the assignment, which could otherwise free the old buffer or overwrite only
    // part of it and leave token bytes in memory.
    Wipe(token_);
    token_ = t;
  }

 private:
  mutable std::shared_mutex mu_;
  std::string token_;
};

// One configured run.
struct AppMemoryService::Run {
  MemoryRuntimeConfig config;  // its token field empty
  // The one stop signal of a run. Lease expiry, Stop, Close, replacement and the runner's own end
  // all request it, and repeated requests do no harm.
  std::stop_source source;
  CallContext ctx;
  std::shared_ptr<bridge::StreamTransport> connector;
  bridge::MemoryPeerRuntime runtime;
  // Gives back what the native side lent; empty when it lends nothing, so it is tested before each
  // call.
  std::function<void()> release;
  // Under the service's mu_.
  Clock::time_point leaseUntil;
  MemoryRuntimeStatus status;
  // The bridge token, held in memory only and emptied at the end. The
  // connector holds it too: a transport that outlives the run still asks
  // it, and then finds it empty.
  std::shared_ptr<RunToken> token = std::make_shared<RunToken>();
  // The runner and the watchdog; joined under the service's opMu_ only.
  std::thread runnerTask, watchTask;

  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // The token object can outlive the run through the connector's token function, so it is emptied
  // here rather than left to its own destructor.
  ~Run() { setToken(""); }

  void setToken(const std::string& t) { token->set(t); }
};

AppMemoryService::AppMemoryService(std::shared_ptr<AppMemoryNative> native, bool allowLoopback)
    : native_(std::move(native)), allowLoopback_(allowLoopback) {}

// Both threads and the listener callback use `this`, so the run has to be ended and joined before
// the members go away.
AppMemoryService::~AppMemoryService() { Close(); }

// The joinable checks let this run again on a finished run, as when Close follows Stop, and on one
// whose thread never started. The caller must have requested stop, or the join could last as long
// as the run.
void AppMemoryService::finish(Run& run) {
  if (run.runnerTask.joinable()) run.runnerTask.join();
  if (run.watchTask.joinable()) run.watchTask.join();
}

MemoryRuntimeStatus AppMemoryService::Configure(const MemoryRuntimeConfig& c) {
  // Held to the end, even where mu_ is released below, so no other Configure, Stop or Close can
  // slip into those gaps.
  std::lock_guard op(opMu_);
  std::unique_lock lock(mu_);
  if (closed_ || !native_ || !isID(c.scope) || !isID(c.network) || !isID(c.device) || c.token.empty() ||
      c.token.size() > kMaxToken) {
    throw Rejected("memory_runtime_config_denied");
  }
  // Zero means the default of 30 seconds; any other value must lie within 10 to 120, so 9, 121 and
  // -1 are refused.
  const int64_t lease = c.leaseSeconds == 0 ? kDefaultLease : c.leaseSeconds;
  if (lease < kMinLease || lease > kMaxLease) throw Rejected("memory_runtime_lease_denied");
  const Clock::duration leaseTime = std::chrono::seconds(lease);
  // Stands before the renewal because an expired run stays current: its scope must be refused
  // here, not revived by a late renewal.
  if (stopped_.count(c.scope) != 0) throw Rejected("memory_runtime_scope_stopped");

  // Renewal: the run goes on untouched, only its lease and token move.
  if (current_ && current_->config.scope == c.scope) {
    const MemoryRuntimeConfig& was = current_->config;
    if (was.network != c.network || was.device != c.device || was.origin != c.origin) {
      throw Rejected("memory_runtime_scope_conflict");
    }
    // The connector asks the shared token object each time, so its next connection uses the new
    // token while the present one stays up.
    current_->setToken(c.token);
    // Counted from now, not added to what is left: a 10-second lease renewed after 4 seconds ends
    // at 14, not 20. A run that has already failed just returns its status and is not restarted.
    current_->leaseUntil = Clock::now() + leaseTime;
    return current_->status;
  }
  // Replacing the current run adds its scope to the set, so room is checked first. The comparison
  // is >= because the watchdog adds an expired scope without looking at the limit.
  if (stopped_.size() >= kMaxStopped) throw Rejected("memory_runtime_scope_limit");

  // Everything that can refuse the origin happens before the old run is touched, so a bad origin
  // leaves that run working.
  const std::string endpoint = appMemoryEndpoint(c.origin);
  if (endpoint.empty()) throw Rejected("memory_runtime_origin_denied");
  auto run = std::make_shared<Run>();
  run->config = c;
  Wipe(run->config.token);  // the run keeps its token only in RunToken, which wipes it
  run->setToken(c.token);
  run->status = MemoryRuntimeStatus{c.scope, c.network, kStarting, ""};
  try {
    bridge::Config bc;
    bc.url = endpoint;
    bc.device = c.device;
    // Captures the token object and not the run: the run owns the connector, and a reference back
    // would keep both alive forever.
    bc.token = [t = run->token] { return t->credential(); };
    bc.allowLoopback = allowLoopback_;
    if (transport_) {
      run->connector = transport_(std::move(bc));
      if (!run->connector) throw Rejected("memory_runtime_origin_denied");
    } else {
      std::shared_ptr<bridge::Connector> relay = bridge::Connector::New(std::move(bc));
      if (timing_) relay->setTiming(*timing_);
      run->connector = std::move(relay);
    }
  } catch (...) {
    // Replaces whatever was thrown, a null transport included, so the caller sees one code for
    // every connector that could not be built.
    throw Rejected("memory_runtime_origin_denied");
  }

  // Another scope's run ends for good before this one starts.
  if (current_) {
    std::shared_ptr<Run> old = current_;
    // Recorded before mu_ is released, so task transports bound to the old run become unusable at
    // once, not only after its threads have ended.
    stopped_.insert(old->config.scope);
    old->source.request_stop();
    // The old runner needs mu_ to record its last phase; joining it with the lock held would
    // deadlock.
    lock.unlock();
    finish(*old);
    lock.lock();
    old->setToken("");
  }
  if (closed_ || stopped_.count(c.scope) != 0) throw Rejected("memory_runtime_scope_stopped");

  // The context must carry the stop token before the lending and the threads receive it, since
  // they watch their copies or this one for the end of the run.
  run->ctx.stop = run->source.get_token();
  if (auto* owner = dynamic_cast<appMemorySessionOwner*>(native_.get())) {
    // The lending takes the Server mutex, under which the broker asks for a
    // task transport, which takes the state lock: the lending runs with the
    // state lock released. The operation lock keeps every other Configure,
    // Stop and Close out meanwhile, and no run is left to change the state.
    lock.unlock();
    try {
      run->release = owner->BeginMemorySession(run->ctx, c.network);
    } catch (...) {
      run->source.request_stop();
      // The refusal reaches the caller as thrown. A run replaced above has already ended for good
      // and does not come back.
      throw;
    }
    lock.lock();
  }
  // mu_ stays held until the return, so neither the listener callback nor the runner can change
  // the phase first and the caller gets "starting".
  startRun(run, leaseTime);
  return run->status;
}

// Under mu_: makes the run current and starts its tasks.
void AppMemoryService::startRun(const std::shared_ptr<Run>& run, Clock::duration lease) {
  // The lease begins here, so time spent joining the old run or waiting for the lending is not
  // taken from it.
  run->leaseUntil = Clock::now() + lease;
  current_ = run;
  // A raw pointer, since the run owns the connector and a shared one would form a cycle. setPhase
  // compares it with the current run before using it.
  run->connector->ListenerState = [this, r = run.get()](bool ready) { setPhase(r, ready); };

  bridge::Client& client = run->runtime.client;
  client.Transport = run->connector;
  // The callbacks hold their own reference to the native side and their own network name, so they
  // need neither the service nor the run to stay valid.
  std::shared_ptr<AppMemoryNative> native = native_;
  const std::string network = run->config.network;
  client.Open = [native, network](const CallContext& ctx, std::unique_ptr<Conn> stream, const std::string& peer,
                                  bool server) {
    return native->PeerSession(ctx, std::move(stream), network, peer, server);
  };
  run->runtime.Network = network;
  run->runtime.Store = native;
  // Null unless EnableTaskReceiver was called earlier; since that is refused once a run exists,
  // the engine cannot change under a run.
  run->runtime.engine = taskEngine_;
  run->runtime.Accept = [native](const Signed& packet, const ChannelBinding& b) {
    native->AcceptMemoryShare(packet, b);
  };
  run->runtime.Consent = [native](const ChannelBinding& b) { return native->MemoryConsentFor(b); };

  try {
    // The thread's copy of the shared pointer keeps the run alive until the runner returns, even
    // after another run becomes current.
    run->runnerTask = std::thread([this, run] { runner(run); });
  } catch (...) {
    // Without its runner the run ends at once.
    run->status.phase = kFailed;
    run->setToken("");
    run->source.request_stop();
    if (run->release) run->release();
    throw;
  }
  try {
    run->watchTask = std::thread([this, run] { watchdog(run); });
  } catch (...) {
    // The runner ends with the context; it is joined when the run is next
    // replaced or the service closes.
    run->source.request_stop();
    throw;
  }
}

// Blocks in the runtime until the context ends or an error escapes, then winds the run down. Stop
// and Close join this thread, so when they return the token is empty and the lending has been
// given back.
void AppMemoryService::runner(const std::shared_ptr<Run>& run) {
  std::exception_ptr error;
  try {
    run->runtime.Run(run->ctx, interval_,
                     [this, r = run.get()](const std::string&, const MemoryDelivery& delivery, std::exception_ptr) {
                       // An outcome without a phase is skipped, so lastDelivery keeps the latest
                       // one that had something to report.
                       if (delivery.phase.empty()) return;
                       std::lock_guard lock(mu_);
                       if (current_.get() == r) r->status.lastDelivery = delivery.phase;
                     });
  } catch (...) {
    // Caught here because an exception leaving a thread's function would terminate the process.
    error = std::current_exception();
  }
  {
    std::lock_guard lock(mu_);
    // An error counts as failure only while the context is still live: a broken peer list gives
    // "failed", but an error caused by Stop or expiry gives "stopped". This must come before the
    // stop request below, which would make every failure look like a stop.
    if (current_ == run) run->status.phase = error && !run->ctx.ended() ? kFailed : kStopped;
  }
  run->setToken("");
  // Wakes the watchdog when the run ends by itself; otherwise it would go on until the lease
  // passed, and a join would wait for it.
  run->source.request_stop();
  if (run->release) run->release();
}

// Reads leaseUntil afresh on each tick, so a renewal needs no signal to this thread.
void AppMemoryService::watchdog(const std::shared_ptr<Run>& run) {
  std::mutex waitMu;
  std::condition_variable_any tick;
  for (;;) {
    {
      // Wakes after a second, or at once when the run's context ends.
      std::unique_lock wait(waitMu);
      // Nothing notifies this condition and the predicate is never true, so only the timeout or
      // the stop token ends the wait.
      tick.wait_for(wait, run->ctx.stop, std::chrono::seconds(1), [] { return false; });
    }
    if (run->ctx.ended()) return;
    std::lock_guard lock(mu_);
    // Checked about once a second, so a 10-second lease ends some 10 to 11 seconds after it was
    // set.
    if (current_ == run && Clock::now() > run->leaseUntil) {
      // Marks the scope as stopped in the same locked step that ends the run, so no renewal can
      // come between. The threads are joined later, by the next replacement, Stop or Close, as a
      // thread cannot join itself.
      stopped_.insert(run->config.scope);
      run->source.request_stop();
      return;
    }
  }
}

void AppMemoryService::setPhase(const Run* run, bool ready) {
  std::lock_guard lock(mu_);
  // Drops late reports from a replaced run, and those from a connection going down after the end,
  // which would overwrite the final phase with "reconnecting".
  if (current_.get() != run || run->ctx.ended()) return;
  current_->status.phase = ready ? kConnected : kReconnecting;
}

MemoryRuntimeStatus AppMemoryService::Status(const std::string& scope) {
  std::lock_guard lock(mu_);
  // An ended run stays current until replaced, so its last phase, "failed" included, and its
  // network can still be read.
  if (current_ && current_->config.scope == scope) return current_->status;
  return stoppedScope(scope);
}

MemoryRuntimeStatus AppMemoryService::Stop(const std::string& scope) {
  std::lock_guard op(opMu_);
  std::unique_lock lock(mu_);
  if (!isID(scope)) throw Rejected("memory_runtime_scope_required");
  // A scope already in the set needs no room and may be stopped again; with the set full, a new
  // one is refused even if it is the running scope.
  if (stopped_.count(scope) == 0 && stopped_.size() >= kMaxStopped) throw Rejected("memory_runtime_scope_limit");
  stopped_.insert(scope);
  // With no run of this scope there is nothing to wait for, but the scope is barred from now on
  // all the same.
  if (!current_ || current_->config.scope != scope) return stoppedScope(scope);
  std::shared_ptr<Run> run = current_;
  run->source.request_stop();
  lock.unlock();
  finish(*run);
  // Built anew rather than read from the run, so stopping a failed run answers "stopped" although
  // Status still says "failed".
  return stoppedScope(scope, run->config.network);
}

void AppMemoryService::Close() {
  std::lock_guard op(opMu_);
  std::unique_lock lock(mu_);
  closed_ = true;
  // current_ is kept, so Status still answers for the last run after closing, and a second Close
  // finds its threads already joined.
  std::shared_ptr<Run> run = current_;
  if (run) run->source.request_stop();
  lock.unlock();
  if (run) finish(*run);
}

void AppMemoryService::EnableTaskReceiver(Engine* engine) {
  std::lock_guard op(opMu_);
  std::lock_guard lock(mu_);
  // current_ is never cleared, so a run that has ended blocks this as well. The service keeps only
  // the pointer and does not own the engine.
  if (engine == nullptr || closed_ || current_) throw Rejected("task_receiver_setup_denied");
  taskEngine_ = engine;
}

bool AppMemoryService::taskReceiverEnabled() const {
  std::lock_guard lock(mu_);
  return taskEngine_ != nullptr;
}

// Takes mu_ but not opMu_, so it answers at once while a Configure is waiting for a join or a
// lending.
TaskTransportLink AppMemoryService::TaskTransport(const std::string& network) {
  TaskTransportRun link;
  {
    std::lock_guard lock(mu_);
    // The lease is compared with the clock directly, so an expired run is refused even before the
    // watchdog's next tick.
    if (closed_ || !current_ || current_->config.network != network || current_->ctx.ended() ||
        Clock::now() >= current_->leaseUntil) {
      throw Rejected("task_transport_unavailable");
    }
    std::shared_ptr<Run> run = current_;
    link.client = run->runtime.client;
    link.device = run->config.device;
    link.network = network;
    link.runContext = run->ctx;
    // The service outlives the transports it hands out (the node closes the
    // task runtime's users before the service is destroyed).
    link.usable = [this, weak = std::weak_ptr<Run>(run)] {
      // The weak reference keeps a handed-out link from prolonging the run. `r` is declared before
      // the lock, so if it is the last reference the run is destroyed after mu_ is released.
      std::shared_ptr<Run> r = weak.lock();
      std::lock_guard lock(mu_);
      // Requires the very run the link was made for: a later run of the same network does not make
      // an old link usable again.
      return r && !closed_ && current_ == r && stopped_.count(r->config.scope) == 0 && !r->ctx.ended() &&
             Clock::now() < r->leaseUntil;
    };
  }
  // Called after mu_ is released, because `usable` takes that lock itself.
  return makeTaskTransport(std::move(link));
}

}  // namespace security
