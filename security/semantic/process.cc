/*
 * Derives a configuration's identity by hashing its canonical encoding.
 */
#include "security/semantic/process.h"

#include "security/encoding.h"

namespace security {

std::string embeddingProcessIdentity(const LocalEmbeddingProcess& c) { return Hash(Canonical(c)); }

}  // namespace security
