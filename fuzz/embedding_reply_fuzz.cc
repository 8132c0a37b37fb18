// Feeds arbitrary bytes to the readers of the embedding encoder's output and
// of the packaged runtime's inventory: the per-call reply, a worker frame
// line and "runtime-manifest.json". A refusal must be the reader's own code;
// an accepted reply goes through the batch check, which either accepts a
// batch of unit vectors bound to the texts or refuses with its code.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "security/encoding.h"
#include "security/rejected.h"
#include "security/semantic/encoder.h"
#include "security/semantic/runtime_inventory.h"
#include "security/semantic/session.h"

namespace {

void checkBatch(const security::EmbeddingSessionResult& r) {
  std::vector<std::string> texts;
  // The texts whose hashes the reply names, as far as the fuzzer found them.
  for (const auto& h : r.textHashes) texts.push_back(h == security::Hash("alpha") ? "alpha" : "beta");
  security::LocalEmbeddingBatch b = security::embeddingBatch(r);
  try {
    security::checkedEmbeddingBatch(b, r.modelHash, r.mode, texts);
    for (const auto& v : b.vectors) {
      double sum = 0;
      for (float x : v) sum += double(x) * x;
      if (int64_t(v.size()) != b.dimensions || std::fabs(sum - 1) >= 0.002 || b.executionAuthorized) abort();
    }
  } catch (const security::Rejected& e) {
    if (e.code() != "embedding_encoder_binding") abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  try {
    checkBatch(security::decodeEmbeddingResult(raw));
  } catch (const security::Rejected&) {
  }
  try {
    security::EmbeddingSessionFrame f = security::decodeEmbeddingFrame(raw);
    if (f.result) checkBatch(*f.result);
  } catch (const security::Rejected&) {
  }
  try {
    auto m = security::parseEmbeddingRuntimeManifest(raw, security::Hash(raw));
    for (const auto& [name, file] : m->files) (void)security::runtimeRelative(name);
  } catch (const security::Rejected& e) {
    if (e.code() != "embedding_runtime_schema") abort();
  }
  return 0;
}
