// The warm encoder session: one encoder child kept alive as a worker that
// answers one request line at a time. The session checks its configuration
// once when opened, starts the worker on the first request, verifies the
// packaged runtime and every pinned file before and after each request, and
// can be suspended, resumed under another context and closed.
//
// Locks: the control lock before the request lock. Suspend, Resume and Close
// take both; Encode holds the control lock only to read the run context and
// polls the request lock, so its deadline and the end of the run end the
// wait.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "security/call_context.h"
#include "security/record.h"
#include "security/semantic/encoder.h"
#include "security/semantic/process.h"

namespace security {

// One line of the worker's standard output: the ready frame once, then one
// reply per request.
struct EmbeddingSessionFrame {
  int64_t version = 0;
  std::string kind;
  std::string modelHash;
  std::string requestId;
  std::optional<EmbeddingSessionResult> result;
  bool executionAuthorized = false;
  static constexpr auto fields() {
    using json::field;
    using F = EmbeddingSessionFrame;
    return std::tuple{field("version", &F::version),
                      field("kind", &F::kind, json::omitEmpty),
                      field("model_hash", &F::modelHash, json::omitEmpty),
                      field("request_id", &F::requestId, json::omitEmpty),
                      field("result", &F::result, json::omitEmpty),
                      field("execution_authorized", &F::executionAuthorized, json::omitEmpty)};
  }
};

// One request line written to the worker.
struct EmbeddingWorkerRequest {
  int64_t version = 0;
  std::string requestId;
  EmbeddingRequest packet;
  static constexpr auto fields() {
    using json::field;
    using R = EmbeddingWorkerRequest;
    return std::tuple{field("version", &R::version), field("request_id", &R::requestId),
                      field("packet", &R::packet)};
  }
};

// The strict reading of one frame line (262144 bytes, 4096 values).
EmbeddingSessionFrame decodeEmbeddingFrame(std::string_view line);

// The warm session as the server and its users see it.
class LocalEmbeddingSession {
 public:
  virtual ~LocalEmbeddingSession() = default;
  // Whether the session serves exactly this configuration, pins included.
  virtual bool Matches(const LocalEmbeddingProcess& c) const = 0;
  // One request under `parent` (none: "embedding_session_context").
  virtual LocalEmbeddingBatch Encode(const std::optional<CallContext>& parent, const std::string& mode,
                                     const std::vector<std::string>& texts) = 0;
  // An encoder that calls Encode with a context that is never cancelled.
  virtual std::shared_ptr<LocalEmbeddingEncoder> Encoder() = 0;
  // Ends the run and stops the worker; every Encode fails until Resume.
  virtual void Suspend() = 0;
  // A new run under `parent` once the last one has ended.
  virtual void Resume(const std::optional<CallContext>& parent) = 0;
  // Final and idempotent: ends the session and stops the worker.
  virtual void Close() = 0;
};

// Checks the configuration as the per-call encoder's construction does,
// requires a packaged runtime whose inventory offers worker protocol 1
// ("embedding_worker_protocol") and opens the session. Starts no process.
std::shared_ptr<LocalEmbeddingSession> OpenLocalEmbeddingSession(const LocalEmbeddingProcess& c,
                                                                 const EmbeddingTiming& timing = {});

}  // namespace security
