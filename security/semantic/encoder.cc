/*
 * Turns texts into embedding vectors by running one child process per call, and throws Rejected
 * with a fixed code when a rule is broken. Construction checks the configuration, then the files,
 * then the runtime in quick mode, and keeps its own copy of the configuration. Each encode then
 * checks the input, the files and the runtime, sends the request to the child as JSON, and decodes
 * and compares the reply. It repeats the file and runtime checks before handing the batch out.
 */
#include "security/semantic/encoder.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "security/encoding.h"
#include "security/runtime/child_process.h"
#include "security/runtime/local_probe.h"
#include "security/semantic/linked_context.h"

namespace security {
namespace {

constexpr size_t kMaxTexts = 32;
constexpr size_t kMaxTextBytes = 8192;
// Tighter than the two limits above taken together: 32 texts of 8192 bytes would make 262144
// bytes, while eight such texts already reach this total.
constexpr size_t kMaxInputBytes = 65536;

// stat follows links, so a link to a directory would pass S_ISDIR; resolvesToItself is the
// condition that refuses it.
bool canonicalDirectory(const std::string& path) {
  struct stat st {};
  return cleanAbsolutePath(path) && resolvesToItself(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Plain concatenation, so the pin's key must be spelled the same way: a model root of "/m/" looks
// for "/m//manifest.json".
std::string modelManifest(const LocalEmbeddingProcess& c) { return c.modelRoot + "/manifest.json"; }

class LocalProcessEncoder final : public LocalEmbeddingEncoder {
 public:
  LocalProcessEncoder(CallContext parent, LocalEmbeddingProcess config, const EmbeddingTiming& timing)
      : parent_(std::move(parent)), config_(std::move(config)), timing_(timing) {}

  LocalEmbeddingBatch encode(const std::string& mode, const std::vector<std::string>& texts) override {
    // Held until the batch is ready, so calls on one encoder run one child at a time. The
    // cancellation test and the deadline come after it: a call whose parent ended while it waited
    // starts nothing, and waiting does not use up its time limit.
    std::lock_guard lock(mu_);
    if (parent_.ended()) throw Rejected("embedding_process_cancelled");
    checkEmbeddingInput(mode, texts);
    // One limit covers the checks and the child together. If the checks take 4 of 30 seconds, the
    // child gets at most 26.
    LinkedContext call({&parent_}, CallContext::Clock::now() + timing_.call);
    checkEmbeddingFiles(config_);
    auto manifest = verifyEmbeddingRuntime(call.context(), true, config_);
    std::string output = runEncoder(call, mode, texts);

    EmbeddingSessionResult reply;
    // The decoder's own refusal code is replaced here, so malformed JSON and a wrong manifest hash
    // look the same to the caller.
    if (!CodeOf([&] { reply = decodeEmbeddingResult(output); }).empty() || reply.version != 1 ||
        reply.manifestHash != config_.manifestHash || reply.dimensions != config_.dimensions) {
      throw Rejected("embedding_process_reply");
    }
    LocalEmbeddingBatch batch = embeddingBatch(reply);
    // The reply's model hash, mode and text hashes have not been compared yet; this holds them
    // against the configuration and the texts that were sent.
    checkedEmbeddingBatch(batch, config_.modelHash, mode, texts);
    if (manifest && !sameRuntimeVersions(reply.runtimeVersions, *manifest)) {
      throw Rejected("embedding_runtime_versions");
    }
    // A pinned file that changed while the child ran makes this throw, and the finished batch is
    // dropped.
    checkEmbeddingFiles(config_);
    verifyEmbeddingRuntime(call.context(), true, config_);
    return batch;
  }

 private:
  std::string runEncoder(const LinkedContext& call, const std::string& mode, const std::vector<std::string>& texts) {
    EmbeddingRequest request;
    request.version = 1;
    request.mode = mode;
    request.texts = List<std::string>(texts);
    ChildRun run;
    run.executable = config_.executable;
    run.args = encoderArguments(config_, false);
    run.directory = config_.directory;
    run.environment = encoderEnvironment("");
    run.input = Canonical(request);
    run.outputLimit = kEmbeddingOutputLimit;
    // Relies on encode having given the context a deadline. The child takes a duration, and the
    // checks may have used up the whole limit, so a negative remainder becomes zero.
    auto left = *call.context().deadline - CallContext::Clock::now();
    run.deadline = std::max(left, CallContext::Clock::duration::zero());
    run.cancel = &call.signal();
    run.outputDrain = timing_.pipeClose;
    run.ownGroup = false;
    ChildResult r;
    try {
      r = runChild(run);
    } catch (const std::system_error&) {
      throw Rejected("embedding_process_unavailable");
    }
    // A zero exit is not enough: output over the limit or a pipe still held open after the child
    // ended also refuses the result.
    if (!r.started || !r.exitedZero || r.killed || r.overflow || r.outputHeld) {
      throw Rejected("embedding_process_unavailable");
    }
    // The output is a member of a local, which a plain return would copy.
    return std::move(r.output);
  }

  const CallContext parent_;
  const LocalEmbeddingProcess config_;
  const EmbeddingTiming timing_;
  std::mutex mu_;
};

}  // namespace

void checkEmbeddingInput(const std::string& mode, const std::vector<std::string>& texts) {
  const Rejected bad("embedding_process_input");
  if ((mode != "query" && mode != "passage") || texts.empty() || texts.size() > kMaxTexts) throw bad;
  size_t total = 0;
  for (const auto& t : texts) {
    if (t.empty() || t.size() > kMaxTextBytes || !validUTF8(t) || t.find('\0') != std::string::npos) throw bad;
    // Cannot overflow, since the count and size limits cap the sum at 262144.
    total += t.size();
  }
  if (total > kMaxInputBytes) throw bad;
}

EmbeddingSessionResult decodeEmbeddingResult(std::string_view raw) {
  EmbeddingSessionResult r;
  strictJSONLimits(raw, r, json::kDefaultMaxBytes, json::kDefaultMaxNodes);
  return r;
}

// Version, manifest hash and runtime versions are not carried over, so a caller has to check them
// on the reply first, as encode does.
LocalEmbeddingBatch embeddingBatch(const EmbeddingSessionResult& r) {
  LocalEmbeddingBatch b;
  b.dimensions = r.dimensions;
  b.modelHash = r.modelHash;
  b.mode = r.mode;
  b.textHashes.assign(r.textHashes.begin(), r.textHashes.end());
  b.vectors.assign(r.vectors.begin(), r.vectors.end());
  b.executionAuthorized = r.executionAuthorized;
  return b;
}

bool sameRuntimeVersions(const Map<std::string>& reported, const EmbeddingRuntimeManifest& m) {
  // Equal sizes plus a match for every inventory name make the two sets equal. A reply with one
  // extra package is caught here, as the loop would not notice it.
  if (reported.size() != m.versions.size()) return false;
  for (const auto& [name, version] : m.versions) {
    auto it = reported.find(name);
    if (it == reported.end() || it->second != version) return false;
  }
  return true;
}

std::vector<std::string> encoderArguments(const LocalEmbeddingProcess& c, bool worker) {
  std::vector<std::string> args = {"-I", "-B", c.script, "--model-root", c.modelRoot, "--model-hash", c.manifestHash};
  if (!c.runtimeRoot.empty()) {
    args.push_back("--runtime-root");
    args.push_back(c.runtimeRoot);
  }
  if (worker) args.push_back("--worker");
  return args;
}

std::vector<std::string> encoderEnvironment(const std::string& tmpdir) {
  std::vector<std::string> env;
  if (!tmpdir.empty()) env.push_back("TMPDIR=" + tmpdir);
  for (const char* fixed : {"HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1", "HF_HUB_DISABLE_TELEMETRY=1",
                            "CUDA_VISIBLE_DEVICES=", "TOKENIZERS_PARALLELISM=false"}) {
    env.emplace_back(fixed);
  }
  for (const char* name : {"PATH", "LANG", "LC_ALL", "SYSTEMROOT", "WINDIR", "TEMP", "TMP"}) {
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

void checkEmbeddingConfiguration(const LocalEmbeddingProcess& c) {
  // A path listed with an empty hash counts as not pinned.
  auto pinned = [&](const std::string& path) {
    auto it = c.pins.find(path);
    return it != c.pins.end() && !it->second.empty();
  };
  auto manifest = c.pins.find(modelManifest(c));
  bool ok = isLowerHex(c.modelHash, 64) && isLowerHex(c.manifestHash, 64) && c.dimensions == 384 &&
            c.pins.size() >= 3 && c.pins.size() <= 32 && pinned(c.executable) && pinned(c.script) &&
            manifest != c.pins.end() && manifest->second == c.manifestHash;
  if (!ok) throw Rejected("embedding_process_configuration");
}

void checkEmbeddingFiles(const LocalEmbeddingProcess& c) {
  if (!canonicalDirectory(c.directory) || !canonicalDirectory(c.modelRoot)) {
    throw Rejected("embedding_process_directory");
  }
  for (const auto& [path, pin] : c.pins) localProbeFile(path, pin);
}

std::shared_ptr<LocalEmbeddingEncoder> NewLocalProcessEmbeddingEncoderContext(const std::optional<CallContext>& parent,
                                                                              const LocalEmbeddingProcess& c,
                                                                              const EmbeddingTiming& timing) {
  if (!parent) throw Rejected("embedding_process_context");
  checkEmbeddingConfiguration(c);
  // The files are checked through the copy the encoder will keep, so later edits to the caller's
  // object have no effect.
  LocalEmbeddingProcess copy = c;
  checkEmbeddingFiles(copy);
  verifyEmbeddingRuntime(*parent, false, copy);
  return std::make_shared<LocalProcessEncoder>(*parent, std::move(copy), timing);
}

std::shared_ptr<LocalEmbeddingEncoder> NewLocalProcessEmbeddingEncoder(const LocalEmbeddingProcess& c,
                                                                       const EmbeddingTiming& timing) {
  return NewLocalProcessEmbeddingEncoderContext(CallContext{}, c, timing);
}

}  // namespace security
