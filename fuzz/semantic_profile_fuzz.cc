// Feeds arbitrary bytes to the reader of the semantic profile input file of
// the offline install and upgrade modes. A refusal must be the reader's own
// code; an accepted profile must encode canonically to JSON that reads back
// to the same profile, print only as its fixed text, and its encoder
// configuration must pass or fail the construction check with its own code.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "security/broker/semantic_installation.h"
#include "security/rejected.h"
#include "security/semantic/encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  security::SemanticMemoryInstallation profile;
  try {
    profile = security::decodeSemanticProfileInput(raw);
  } catch (const security::Rejected& e) {
    if (e.code() != "semantic_installation_input") abort();
    return 0;
  }
  const std::string canonical = security::Canonical(profile);
  security::SemanticMemoryInstallation again = security::decodeSemanticProfileInput(canonical);
  if (security::Canonical(again) != canonical) abort();
  std::ostringstream printed;
  printed << profile << profile.process;
  if (printed.str() != "<private-semantic-installation><private-embedding-process>") abort();
  try {
    security::checkEmbeddingConfiguration(profile.process);
  } catch (const security::Rejected& e) {
    if (e.code() != "embedding_process_configuration") abort();
  }
  return 0;
}
