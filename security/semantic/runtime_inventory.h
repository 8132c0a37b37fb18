// The packaged embedding runtime: a directory tree holding an interpreter,
// its packages and the encoder script, described by "runtime-manifest.json"
// at its top. The node never writes the tree; it reads the inventory, binds
// it to the encoder configuration and, in full mode, hashes every file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "security/call_context.h"
#include "security/record.h"
#include "security/semantic/process.h"

namespace security {

inline constexpr size_t kRuntimeManifestMaxBytes = 8388608;
inline constexpr int kRuntimeManifestMaxValues = 150000;
inline constexpr int64_t kRuntimeFileMaxBytes = 536870912;
inline constexpr int64_t kRuntimeTotalMaxBytes = 2147483648;
inline constexpr const char* kRuntimeManifestName = "runtime-manifest.json";

// One file of the inventory.
struct EmbeddingRuntimeFile {
  int64_t size = 0;
  std::string sha256;
  bool executable = false;
  static constexpr auto fields() {
    using json::field;
    using F = EmbeddingRuntimeFile;
    return std::tuple{field("size", &F::size), field("sha256", &F::sha256), field("executable", &F::executable)};
  }
};

// "runtime-manifest.json".
struct EmbeddingRuntimeManifest {
  int64_t workerProtocol = 0;  // 1 when the script offers the warm worker
  int64_t version = 0;
  std::string kind;
  std::string platform;
  std::string architecture;
  std::string executable;  // the interpreter, relative to the root
  std::string encoder;     // the encoder script, relative to the root
  Map<std::string> versions;
  Map<EmbeddingRuntimeFile> files;  // every file but the inventory itself
  static constexpr auto fields() {
    using json::field;
    using M = EmbeddingRuntimeManifest;
    return std::tuple{field("worker_protocol", &M::workerProtocol, json::omitEmpty),
                      field("version", &M::version),
                      field("kind", &M::kind),
                      field("platform", &M::platform),
                      field("architecture", &M::architecture),
                      field("executable", &M::executable),
                      field("encoder", &M::encoder),
                      field("versions", &M::versions),
                      field("files", &M::files)};
  }
};

// The runtime-relative name rule: not empty, no backslash, not absolute,
// already clean, and not ".", ".." or beginning with "../".
bool runtimeRelative(std::string_view path);

// The strict decoding of an inventory whose SHA-256 is `hash`, through the
// process-wide cache of at most two inventories: a cached hash is answered
// without decoding; a new one is stored only when `raw` hashes to it.
// "embedding_runtime_schema" when decoding fails.
std::shared_ptr<const EmbeddingRuntimeManifest> parseEmbeddingRuntimeManifest(std::string_view raw,
                                                                             const std::string& hash);

// Checks the configuration's packaged runtime: quick mode the configuration,
// the inventory file and the inventory against the configuration; full mode
// also walks and hashes the whole tree, consulting `ctx` before every entry
// and every read ("embedding_process_cancelled"). Returns the inventory, or
// nullptr when the configuration names no packaged runtime.
std::shared_ptr<const EmbeddingRuntimeManifest> verifyEmbeddingRuntime(const CallContext& ctx, bool full,
                                                                      const LocalEmbeddingProcess& c);

// Full verification under its own 30-second deadline.
void VerifyLocalEmbeddingRuntime(const LocalEmbeddingProcess& c);

// Whether a full verification that returned `m` for `c` has already checked
// the pin of `path` as `localProbeFile` would: the path is a listed file of
// the runtime (root joined with its name) whose inventory hash is the pin,
// so the walk read it through no link, found it regular, no larger than a
// pinned file may be, and hashed it to the pin.
bool pinCheckedByWalk(const LocalEmbeddingProcess& c, const EmbeddingRuntimeManifest& m, const std::string& path,
                      const std::string& pin);

}  // namespace security
