// What one app memory run keeps going for its network: the native session
// server (peers query consent, deliver shares, pull events and send sealed
// engine requests to this device), the delivery of approved memory to
// peers and, when the broker side serves events, event sync from peers.
// The first of them to end ends the others.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "securetransport/bridge/client.h"
#include "securetransport/bridge/memory_worker.h"

namespace security::bridge {

// Named apart from the broker's MemoryRuntimeService (the app runtime as
// the socket operations see it): this is the peer-facing side of one run.
class MemoryPeerRuntime {
 public:
  Client client;
  std::string Network;
  // The broker side: it must also be a NativeApprovedMemory, and may be a
  // NativeMemoryEvents (then the run syncs events and serves pages).
  std::shared_ptr<NativeMemoryDelivery> Store;
  Engine* engine = nullptr;
  MemoryAcceptor Accept;
  MemoryConsentLookup Consent;

  // Runs the session server, the approved deliveries (each result told to
  // `report`) and event sync side by side; returns the error of the first
  // to end once the others have ended too. One Run at a time:
  // "memory_runtime_already_running"; "memory_runtime_unavailable" without
  // client, connector, opener, a valid network, Accept or Consent;
  // "approved_memory_worker_unavailable" (all plain).
  [[noreturn]] void Run(const Context& ctx, std::chrono::milliseconds interval, const DeliveryReport& report);

  // The longest pass of event sync from a peer before its text generation
  // or text stop is served.
  static constexpr std::chrono::seconds kTextSyncTime{5};

 private:
  std::mutex running_;
};

}  // namespace security::bridge
