// The seam through which semantic memory turns texts into vectors: an
// encoder value that encodes texts in "query" or "passage" mode into a
// batch of unit vectors, and the batch check that binds a batch to the
// model, mode and texts asked for. Every user of a batch runs the check
// before it uses a vector, whichever encoder produced it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace security {

// An encoder's answer; in memory only.
struct LocalEmbeddingBatch {
  int64_t dimensions = 0;
  std::string modelHash;
  std::string mode;
  std::vector<std::string> textHashes;
  std::vector<std::vector<float>> vectors;
  bool executionAuthorized = false;
};

// Encodes texts (mode "query" or "passage") and returns a batch that has
// passed checkedEmbeddingBatch for exactly these texts and this mode, or
// throws. Callers hold no memory store lock and no server mutex while it
// runs.
class LocalEmbeddingEncoder {
 public:
  virtual ~LocalEmbeddingEncoder() = default;
  virtual LocalEmbeddingBatch encode(const std::string& mode, const std::vector<std::string>& texts) = 0;
};

// "embedding_encoder_binding" unless the batch has 1 to 768 dimensions, is
// not execution authorized, names this model and mode byte for byte, and
// holds for each text in order its Hash and a normalized vector of exactly
// that many components.
void checkedEmbeddingBatch(const LocalEmbeddingBatch& reply, const std::string& model, const std::string& mode,
                           const std::vector<std::string>& texts);

}  // namespace security
