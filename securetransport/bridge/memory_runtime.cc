#include "securetransport/bridge/memory_runtime.h"

#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

#include "security/encoding.h"

namespace security::bridge {

void MemoryPeerRuntime::Run(const Context& ctx, std::chrono::milliseconds interval, const DeliveryReport& report) {
  std::unique_lock running(running_, std::try_to_lock);
  if (!running.owns_lock()) throw NativeError("memory_runtime_already_running");
  if (!client.Transport || !client.Open || !isID(Network) || !Accept || !Consent) {
    throw NativeError("memory_runtime_unavailable");
  }
  if (!std::dynamic_pointer_cast<NativeApprovedMemory>(Store)) {
    throw NativeError("approved_memory_worker_unavailable");
  }
  auto events = std::dynamic_pointer_cast<NativeMemoryEvents>(Store);

  InboundHandlers handlers;
  if (events) {
    handlers.memoryEvents = [events](const ChannelBinding& b, int64_t offset) {
      return events->MemoryEventsFor(b, offset);
    };
  }
  handlers.network = Network;
  handlers.memoryConsent = Consent;
  handlers.engine = engine;
  handlers.acceptMemory = Accept;
  // A text generation is prepared, and a text stop checked, against this
  // device's copy of the memory log, and the peer sends them right after
  // writing the task's admission to its own log: one pass of event sync
  // from that peer first, so the copy holds what the peer wrote before it
  // asked, not only what the last interval's sweep brought.
  if (events && engine) {
    handlers.beforeText = [this, events](const Context& ctx, const ChannelBinding& b, const Command&) {
      Context bounded = ctx;
      bounded.deadline = ctx.bound(Context::Clock::now() + kTextSyncTime);
      client.SyncMemoryEvents(bounded, Network, b.peer, events.get());
    };
  }
  MemoryWorker worker;
  worker.client = client;
  worker.Network = Network;
  worker.Store = Store;

  std::vector<std::function<void(const Context&)>> tasks;
  tasks.push_back([&](const Context& c) { client.ServeNative(c, handlers); });
  tasks.push_back([&](const Context& c) { worker.RunApproved(c, interval, report); });
  if (events) tasks.push_back([&](const Context& c) { client.runMemoryEvents(c, Network, events.get(), interval); });

  ChildContext inner(ctx);
  std::mutex mu;
  std::condition_variable ended;
  std::exception_ptr first;
  bool anyEnded = false;
  {
    std::vector<std::jthread> threads;
    // Declared after the threads, so it runs before they are joined, also
    // when a thread cannot be started.
    struct CancelFirst {
      ChildContext& inner;
      ~CancelFirst() { inner.cancel(); }
    } cancelFirst{inner};
    for (auto& task : tasks) {
      threads.emplace_back([&, &task = task] {
        std::exception_ptr error;
        try {
          task(inner.ctx());
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard lock(mu);
        if (!anyEnded) {
          anyEnded = true;
          first = error;
        }
        ended.notify_all();
      });
    }
    std::unique_lock lock(mu);
    ended.wait(lock, [&] { return anyEnded; });
    lock.unlock();
    // The other tasks end with the inner context (cancelled on the way
    // out); the threads are joined before the run returns.
  }
  if (first) std::rethrow_exception(first);
  throw NativeError("memory_runtime_unavailable");  // every task ends by throwing
}

}  // namespace security::bridge
