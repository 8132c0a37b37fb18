// The local embedding encoder (the seam and the batch check are memory's,
// in security/memory/embedding_encoder.h): the input rules, the reply, and
// the per-call encoder that starts one child
// process for every call, with an exact command line and environment,
// hash-pinned files before and after, and a strict reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "security/call_context.h"
#include "security/memory/embedding_encoder.h"
#include "security/memory/embedding_payloads.h"
#include "security/record.h"
#include "security/semantic/process.h"
#include "security/semantic/runtime_inventory.h"

namespace security {

// The input rules of every encoder: mode "query" or "passage", 1 to 32
// texts of 1 to 8192 bytes of valid UTF-8 without NUL, 65536 bytes in all.
// "embedding_process_input".
void checkEmbeddingInput(const std::string& mode, const std::vector<std::string>& texts);

// The encoding request on the child's standard input.
struct EmbeddingRequest {
  int64_t version = 0;
  std::string mode;
  List<std::string> texts;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &EmbeddingRequest::version), field("mode", &EmbeddingRequest::mode),
                      field("texts", &EmbeddingRequest::texts)};
  }
};

// The encoder's reply (also the result of a warm worker's reply).
struct EmbeddingSessionResult {
  int64_t version = 0;
  std::string modelHash;
  std::string manifestHash;
  int64_t dimensions = 0;
  Map<std::string> runtimeVersions;
  std::string mode;
  List<std::string> textHashes;
  List<List<float>> vectors;
  bool executionAuthorized = false;
  static constexpr auto fields() {
    using json::field;
    using R = EmbeddingSessionResult;
    return std::tuple{field("version", &R::version),
                      field("model_hash", &R::modelHash),
                      field("manifest_hash", &R::manifestHash),
                      field("dimensions", &R::dimensions),
                      field("runtime_versions", &R::runtimeVersions),
                      field("mode", &R::mode),
                      field("text_hashes", &R::textHashes),
                      field("vectors", &R::vectors),
                      field("execution_authorized", &R::executionAuthorized)};
  }
};

// The strict reading of a reply (262144 bytes, 4096 values); the decoder's
// refusal when it is not one.
EmbeddingSessionResult decodeEmbeddingResult(std::string_view raw);

// The batch a reply carries.
LocalEmbeddingBatch embeddingBatch(const EmbeddingSessionResult& r);

// The reported package versions agree with the inventory's: as many, and
// every inventory version with the same value.
bool sameRuntimeVersions(const Map<std::string>& reported, const EmbeddingRuntimeManifest& m);

// The time limits of encoder children. Production uses the defaults; tests
// shorten them instead of waiting half a minute.
struct EmbeddingTiming {
  std::chrono::milliseconds call{30000};     // one call or request, then SIGKILL
  std::chrono::milliseconds pipeClose{2000};  // open pipes after the child ended
  std::chrono::milliseconds lockPoll{10};    // a waiting request's retry
};

inline constexpr size_t kEmbeddingOutputLimit = 1048576;

// The encoder's command line after the interpreter: "-I", "-B", the script,
// the model directory and manifest hash, the runtime root when there is one,
// and "--worker" for the warm worker.
std::vector<std::string> encoderArguments(const LocalEmbeddingProcess& c, bool worker);

// The encoder's environment: "TMPDIR=" with `tmpdir` first when one is
// given, the five fixed entries, then PATH, LANG, LC_ALL, SYSTEMROOT,
// WINDIR, TEMP and TMP as the node has them (also when empty), nothing else.
std::vector<std::string> encoderEnvironment(const std::string& tmpdir);

// The construction checks of the configuration: hashes, dimensions 384,
// 3 to 32 pins naming the interpreter, the script and the model manifest
// ("embedding_process_configuration").
void checkEmbeddingConfiguration(const LocalEmbeddingProcess& c);

// The directory and pin check: the working and model directories absolute,
// clean, canonical and existing ("embedding_process_directory"), then every
// pinned file.
void checkEmbeddingFiles(const LocalEmbeddingProcess& c);

// The per-call encoder bound to `parent` (none: "embedding_process_context").
// Checks the configuration, copies it, checks its files once and the
// runtime in quick mode.
std::shared_ptr<LocalEmbeddingEncoder> NewLocalProcessEmbeddingEncoderContext(
    const std::optional<CallContext>& parent, const LocalEmbeddingProcess& c, const EmbeddingTiming& timing = {});

// The same under a context that is never cancelled.
std::shared_ptr<LocalEmbeddingEncoder> NewLocalProcessEmbeddingEncoder(const LocalEmbeddingProcess& c,
                                                                       const EmbeddingTiming& timing = {});

}  // namespace security
