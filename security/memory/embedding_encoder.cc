/*
 * Holds a batch of vectors to the request it answers and throws the same code for every mismatch,
 * so a caller cannot tell which test failed.
 */
#include "security/memory/embedding_encoder.h"

#include "security/encoding.h"
#include "security/memory/embedding_payloads.h"
#include "security/rejected.h"

namespace security {

void checkedEmbeddingBatch(const LocalEmbeddingBatch& reply, const std::string& model, const std::string& mode,
                           const std::vector<std::string>& texts) {
  auto refuse = [] { throw Rejected("embedding_encoder_binding"); };
  if (reply.dimensions < 1 || reply.dimensions > int64_t(kMaxEmbeddingComponents)) refuse();
  if (reply.executionAuthorized) refuse();
  if (reply.modelHash != model || reply.mode != mode) refuse();
  // The loop indexes both lists by position in texts, so their lengths are settled first.
  if (reply.textHashes.size() != texts.size() || reply.vectors.size() != texts.size()) refuse();
  for (size_t i = 0; i < texts.size(); ++i) {
    if (reply.textHashes[i] != Hash(texts[i])) refuse();
    if (reply.vectors[i].size() != size_t(reply.dimensions) || !normalizedVector(reply.vectors[i])) refuse();
  }
}

}  // namespace security
