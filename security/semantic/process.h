// The encoder configuration record: which pinned interpreter runs which
// pinned encoder script over which model directory, optionally inside a
// packaged runtime. The semantic profile stores it; the runtime inventory,
// the per-call encoder and the warm session all work from it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "security/record.h"

namespace security {

struct LocalEmbeddingProcess {
  std::string runtimeRoot;          // packaged runtime directory, or empty
  std::string runtimeManifestHash;  // SHA-256 of its "runtime-manifest.json", or empty
  std::string executable;           // the interpreter, pinned
  std::string script;               // the encoder script, pinned
  std::string directory;            // the child's working directory
  std::string modelRoot;            // the model directory, holding "manifest.json"
  std::string modelHash;            // the model's identity, echoed by every reply
  std::string manifestHash;         // SHA-256 of the model's "manifest.json"
  int64_t dimensions = 0;           // length of every vector (384)
  Map<std::string> pins;            // absolute path -> SHA-256 of its content
  static constexpr auto fields() {
    using json::field;
    using P = LocalEmbeddingProcess;
    return std::tuple{field("runtime_root", &P::runtimeRoot, json::omitEmpty),
                      field("runtime_manifest_hash", &P::runtimeManifestHash, json::omitEmpty),
                      field("executable", &P::executable),
                      field("script", &P::script),
                      field("directory", &P::directory),
                      field("model_root", &P::modelRoot),
                      field("model_hash", &P::modelHash),
                      field("manifest_hash", &P::manifestHash),
                      field("dimensions", &P::dimensions),
                      field("pins", &P::pins)};
  }
};

// The record names private paths and hashes: it prints only as a fixed text.
inline std::ostream& operator<<(std::ostream& os, const LocalEmbeddingProcess&) {
  return os << "<private-embedding-process>";
}

// The SHA-256 of the record's compact JSON (pins in path order): the
// identity of exactly this configuration.
std::string embeddingProcessIdentity(const LocalEmbeddingProcess& c);

}  // namespace security
