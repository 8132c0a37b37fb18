// Lending the warm encoder session to memory runs. A run of the session's
// own network holds the session under the run's context and lets
// maintenance use it; when the run ends, or a run of another network
// begins, the session is suspended and maintenance pauses. The server
// mutex is held only in short sections and never while the session is
// suspended or resumed.
#include <poll.h>

#include <mutex>
#include <thread>

#include "security/broker/server.h"
#include "security/semantic/linked_context.h"

namespace security {
namespace {

// One lending: its context, a child of the run's, and the watcher that
// pauses and suspends once that context ends. Ending the lending cancels
// the context and waits for the watcher, so afterwards the session is
// suspended and maintenance paused.
class Lending {
 public:
  Lending(Server& s, std::shared_ptr<LocalEmbeddingSession> session, const CallContext& run)
      : s_(s), session_(std::move(session)), context_({&run}) {}
  ~Lending() { end(); }

  const CallContext& context() const { return context_.context(); }
  void cancel() { context_.cancel(); }

  void watch() {
    watcher_ = std::thread([this] {
      while (!context_.ended()) {
        pollfd fd{context_.signal().fd(), POLLIN, 0};
        ::poll(&fd, 1, context_.pollTimeout());
      }
      {
        std::lock_guard lock(s_.mu);
        s_.pauseSemanticSession();
      }
      session_->Suspend();
    });
  }

  void end() {
    context_.cancel();
    std::lock_guard lock(joinMu_);
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  Server& s_;
  std::shared_ptr<LocalEmbeddingSession> session_;
  LinkedContext context_;
  std::mutex joinMu_;
  std::thread watcher_;
};

}  // namespace

void Server::pauseSemanticSession() {
  semanticSessionManaged = true;
  semanticSessionActive = false;
  ++memoryEpoch;
  if (semanticMaintenance) semanticMaintenance->cancelActive();
}

std::function<void()> Server::BeginMemorySession(const std::optional<CallContext>& ctx, const std::string& network) {
  std::shared_ptr<LocalEmbeddingSession> session;
  std::string sessionNetwork;
  bool isClosed = false;
  {
    std::lock_guard lock(mu);
    isClosed = closed;
    session = semanticSession;
    sessionNetwork = semanticSessionNetwork;
  }
  if (isClosed || !ctx || ctx->ended()) throw Rejected("memory_runtime_unavailable");
  if (!session) return [] {};
  {
    std::lock_guard lock(mu);
    pauseSemanticSession();
  }
  session->Suspend();
  if (network != sessionNetwork) return [] {};

  auto lending = std::make_shared<Lending>(*this, session, *ctx);
  try {
    session->Resume(lending->context());
  } catch (...) {
    lending->cancel();
    throw;
  }
  {
    std::lock_guard lock(mu);
    semanticSessionActive = true;
    if (semanticMaintenance) semanticMaintenance->clearRetry();
  }
  lending->watch();
  return [lending] { lending->end(); };
}

}  // namespace security
