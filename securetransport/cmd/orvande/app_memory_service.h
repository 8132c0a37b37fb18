// The app memory service: the one memory run an app on the owner's machine
// keeps going with a lease. A run connects to the stream bridge relay named
// by the app's origin, serves this device's peers, delivers approved memory
// and pulls memory events until it is stopped, replaced by a run of another
// scope, its lease passes, or the service closes. A stopped scope never runs
// again in this process. The task runtime gets its transport to peers from
// the current run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "security/broker/services.h"
#include "securetransport/bridge/client.h"
#include "securetransport/bridge/connector.h"

namespace security {

class Server;

// The broker side a run needs: the three broker interfaces of the memory
// runtime, the pinned session opener, consent answers and share acceptance.
class AppMemoryNative : public NativeMemoryDelivery,
                        public NativeApprovedMemory,
                        public NativeMemoryEvents {
 public:
  virtual void AcceptMemoryShare(const Signed& packet, const ChannelBinding& binding) = 0;
  virtual MemoryConsentInfo MemoryConsentFor(const ChannelBinding& binding) = 0;
  virtual std::unique_ptr<SecureSession> PeerSession(const CallContext& ctx, std::unique_ptr<Conn> stream,
                                                     const std::string& network, const std::string& peer,
                                                     bool server) = 0;
};

// A native side that lends its warm encoder session to a run: the returned
// function gives it back (harmless twice); a refusal passes to the caller
// unchanged.
class appMemorySessionOwner {
 public:
  virtual ~appMemorySessionOwner() = default;
  virtual std::function<void()> BeginMemorySession(const CallContext& ctx, const std::string& network) = 0;
};

// The server as a run's native side, with its encoder lending. The server
// must outlive it.
std::shared_ptr<AppMemoryNative> serverAppMemoryNative(Server& s);

// The relay endpoint of an app's origin: "e2e/bridge" resolved against it as
// a relative reference (the origin's last path segment replaced, its query
// and fragment dropped), with the scheme "ws" for an "http" origin and "wss"
// for any other. Empty when the origin is not an absolute URL with an
// authority.
std::string appMemoryEndpoint(std::string_view origin);

class AppMemoryService : public MemoryRuntimeService {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultInterval{5};
  static constexpr int64_t kDefaultLease = 30, kMinLease = 10, kMaxLease = 120;
  static constexpr size_t kMaxToken = 4096;
  // Once this many scopes are stopped, no new scope may run or be stopped.
  static constexpr size_t kMaxStopped = 128;

  // No native side refuses every configuration.
  AppMemoryService(std::shared_ptr<AppMemoryNative> native, bool allowLoopback);
  // Closes the service.
  ~AppMemoryService() override;
  AppMemoryService(const AppMemoryService&) = delete;
  AppMemoryService& operator=(const AppMemoryService&) = delete;

  // Starts the run of the config's scope, or renews it: the same network,
  // device and origin move only its lease end and its token. Refusals:
  // "memory_runtime_config_denied", "memory_runtime_lease_denied",
  // "memory_runtime_scope_stopped", "memory_runtime_scope_conflict",
  // "memory_runtime_scope_limit", "memory_runtime_origin_denied", and the
  // native side's lending refusal unchanged.
  MemoryRuntimeStatus Configure(const MemoryRuntimeConfig& config) override;
  // The current run's status when it has this scope, else the scope
  // "stopped"; never fails.
  MemoryRuntimeStatus Status(const std::string& scope) override;
  // Ends the scope for good and waits for its run: "memory_runtime_scope_
  // required", "memory_runtime_scope_limit".
  MemoryRuntimeStatus Stop(const std::string& scope) override;
  // Ends the service for good and waits for the current run.
  void Close();

  // Keeps the engine that every later run serves sealed requests with:
  // "task_receiver_setup_denied" without an engine, once closed or once a
  // run was made.
  void EnableTaskReceiver(Engine* engine);
  // The connector and exchange of the current run of `network`:
  // "task_transport_unavailable" unless the service is open and that run is
  // current, live and leased.
  TaskTransportLink TaskTransport(const std::string& network);

  // The wait between rounds of delivery and event sync; set before use.
  void setInterval(std::chrono::milliseconds d) { interval_ = d; }
  // The connector's protocol waits of later runs; tests shorten them.
  void setTiming(const bridge::Timing& t) { timing_ = t; }
  // Builds the stream transport of each later run from the connector's
  // configuration the run would be given (its relay URL, device and token
  // function) in place of a relay Connector; set before use. Only code that
  // joins installations inside one process gives one: nothing the node
  // reads sets it. The timing above applies to relay connectors only.
  using RunTransport = std::function<std::shared_ptr<bridge::StreamTransport>(bridge::Config config)>;
  void setTransport(RunTransport make) { transport_ = std::move(make); }
  // Whether a task engine was given.
  bool taskReceiverEnabled() const;

 private:
  struct Run;

  void startRun(const std::shared_ptr<Run>& run, Clock::duration lease);
  void runner(const std::shared_ptr<Run>& run);
  void watchdog(const std::shared_ptr<Run>& run);
  void setPhase(const Run* run, bool ready);
  // Waits for a run's tasks to end; mu_ must not be held.
  static void finish(Run& run);

  const std::shared_ptr<AppMemoryNative> native_;
  const bool allowLoopback_;
  std::chrono::milliseconds interval_{kDefaultInterval};
  std::optional<bridge::Timing> timing_;
  RunTransport transport_;

  std::mutex opMu_;
  mutable std::mutex mu_;  // after opMu_; guards everything below and each run's lease and status
  std::shared_ptr<Run> current_;
  std::set<std::string> stopped_;
  bool closed_ = false;
  Engine* taskEngine_ = nullptr;
};

}  // namespace security
