// Two paired installations (SharePair) whose memory runtimes reach each
// other through the stand-in relay: A ("dev-a", owner of "net-a") and B
// ("dev-b"), each with its connector and a peer runtime over its server.
// The runtimes' waits go through a seam that records every asked pause and
// waits only a few milliseconds, so cycles follow each other quickly.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "security/broker/delivery_fixture.h"
#include "security/broker/memory_ops.h"
#include "security/broker/native_memory.h"
#include "securetransport/bridge/bridge_fixture.h"
#include "securetransport/bridge/memory_worker.h"
#include "securetransport/cmd/orvande/peer_runtime.h"

namespace security::testing {

// The text of an error: the code of a refusal, the text of any other.
inline std::string textOf(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const Rejected& r) {
    return r.code();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown";
  }
}

// Every pause a runtime asked for, in order; each waits `actual`.
class PauseLog {
 public:
  explicit PauseLog(std::chrono::milliseconds actual = std::chrono::milliseconds(10)) : actual_(actual) {}
  bridge::Pause seam() {
    return [this](const bridge::Context& ctx, std::chrono::milliseconds d) {
      {
        std::lock_guard lock(mu_);
        asked_.push_back(d);
      }
      bridge::WaitWithin(ctx, actual_);
    };
  }
  std::vector<std::chrono::milliseconds> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::chrono::milliseconds actual_;
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> asked_;
};

// One Run on a thread of its own; its error is kept.
class Running {
 public:
  Running(bridge::MemoryPeerRuntime& r, bridge::DeliveryReport report = {},
          std::chrono::milliseconds interval = std::chrono::milliseconds(1000)) {
    ctx_.stop = stop_.get_token();
    thread_ = std::thread([this, &r, report = std::move(report), interval] {
      try {
        r.Run(ctx_, interval, report);
      } catch (...) {
        error_.set_value(textOf(std::current_exception()));
        return;
      }
      error_.set_value("returned");
    });
  }
  ~Running() { stop(); }
  void stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  // The code Run ended with, or "running" when it has not ended within d.
  std::string error(std::chrono::milliseconds d = std::chrono::milliseconds(20000)) {
    if (result_.wait_for(d) != std::future_status::ready) return "running";
    return result_.get();
  }

 private:
  std::stop_source stop_;
  bridge::Context ctx_;
  std::promise<std::string> error_;
  std::shared_future<std::string> result_ = error_.get_future().share();
  std::thread thread_;
};

// The events of net-a on `s`, each as its canonical JSON.
inline std::vector<std::string> eventsOn(Server& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<std::string> out;
  for (const Signed& e : s.openMemory("net-a").store->Events()) out.push_back(Canonical(e));
  return out;
}

inline std::set<std::string> asSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// A's delivery phase toward B, "none" without a record.
inline std::string deliveryPhaseOnA(SharePair& p) {
  try {
    return deliveryOnA(p).delivery.phase;
  } catch (...) {
    return "none";
  }
}

struct RelayedPair {
  SharePair p;
  bridge::TestRelay relay;
  PauseLog pausesA, pausesB;
  std::unique_ptr<bridge::MemoryPeerRuntime> a, b;

  explicit RelayedPair(int events = 3) : p(events) {
    relay.setToken("token-dev-a", "dev-a");
    relay.setToken("token-dev-b", "dev-b");
    a = serverPeerRuntime(*p.sa, bridge::testing::MakeConnector(relay, "dev-a"), "net-a");
    b = serverPeerRuntime(*p.sb, bridge::testing::MakeConnector(relay, "dev-b"), "net-a");
    a->client.pause = pausesA.seam();
    b->client.pause = pausesB.seam();
  }

  // How many streams `device` has asked the relay to open.
  size_t opensBy(const std::string& device) const {
    size_t n = 0;
    for (const std::string& h : relay.hellos()) {
      n += h.find("\"role\":\"open\"") != std::string::npos &&
           h.find("\"token\":\"token-" + device + "\"") != std::string::npos;
    }
    return n;
  }

  // A's delivery worker alone, over its server's approved deliveries.
  bridge::MemoryWorker workerOnA() const {
    bridge::MemoryWorker w;
    w.client = a->client;
    w.Network = "net-a";
    w.Store = a->Store;
    return w;
  }
};

}  // namespace security::testing
