// The sealed books of a network's memory directory ("sources.enc",
// "runtime-sources.enc"): a vault {"nonce", "data"} in a private file whose
// seal, under the state cipher, holds the book's JSON. A book is read fresh
// on every use and rewritten whole through the private-file writer; a
// leftover "<file>.new" means a rewrite never finished and blocks every read
// until the server removes it at open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "security/broker/server.h"

namespace security {

// The refusal codes of one book kind.
struct MemoryBookCodes {
  const char* recovery;     // a ".new" sibling is there (or cannot be ruled out)
  const char* unavailable;  // the file is not a readable private vault
  const char* corrupt;      // bad base64, a seal that does not open, bad JSON
};

// The opened JSON of the book at `path`, or none when no file is there.
// Failures of the state cipher pass unchanged.
std::optional<std::string> readMemoryBook(const Server& s, const std::string& path, std::string_view aad,
                                          const MemoryBookCodes& codes);

// The book's JSON decoded strictly (262144 bytes, 4096 values); any failure
// is the kind's "corrupt" refusal.
template <class T>
T decodeMemoryBook(std::string_view json, const MemoryBookCodes& codes) {
  T out;
  try {
    Strict(json, out);
  } catch (const Rejected&) {
    throw Rejected(codes.corrupt);
  }
  return out;
}

// The private file bytes of the book's JSON sealed under a fresh nonce;
// callers write them with writePrivateBytes.
std::string sealMemoryBook(const Server& s, std::string_view json, std::string_view aad);

}  // namespace security
