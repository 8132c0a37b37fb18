// The stand-in for the local embedding encoder in tests: it answers each
// text with the vector its table holds for it, binds the batch to its
// model and the requested mode like a real encoder, counts its calls, and
// can be told to fail with a code or to answer a batch that breaks the
// binding.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "security/encoding.h"
#include "security/memory/embedding_encoder.h"
#include "security/rejected.h"

namespace security::testing {

class TableEncoder : public LocalEmbeddingEncoder {
 public:
  explicit TableEncoder(std::string model = std::string(64, 'c')) : model_(std::move(model)) {}

  std::map<std::string, std::vector<float>> vectors;
  // When set, every call throws Rejected(failure).
  std::string failure;
  // When set, changes each batch before it is returned.
  std::function<void(LocalEmbeddingBatch&)> tamper;
  // Runs inside each call before it answers (a test may change the store).
  std::function<void()> during;
  std::atomic<int> calls{0};

  LocalEmbeddingBatch encode(const std::string& mode, const std::vector<std::string>& texts) override {
    ++calls;
    if (during) during();
    if (!failure.empty()) throw Rejected(failure);
    LocalEmbeddingBatch b;
    b.modelHash = model_;
    b.mode = mode;
    for (const std::string& t : texts) {
      auto v = vectors.find(t);
      if (v == vectors.end()) throw Rejected("embedding_process_unavailable");
      b.dimensions = int64_t(v->second.size());
      b.textHashes.push_back(Hash(t));
      b.vectors.push_back(v->second);
    }
    if (tamper) tamper(b);
    return b;
  }

 private:
  std::string model_;
};

}  // namespace security::testing
