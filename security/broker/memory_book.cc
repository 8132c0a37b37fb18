/*
 * Opens and seals whole book files under the server's state cipher, turning a pending rewrite, an
 * unreadable file and a vault that does not open into the refusal codes the caller passed in.
 */
#include "security/broker/memory_book.h"

#include "security/broker/private_file.h"
#include "security/broker/sealed.h"

namespace security {

std::optional<std::string> readMemoryBook(const Server& s, const std::string& path, std::string_view aad,
                                          const MemoryBookCodes& codes) {
  const std::string pending = path + ".new";
  if (entryExists(pending)) throw Rejected(codes.recovery);
  MemoryVault vault;
  try {
    readPrivate(path, vault);
  } catch (const std::exception& e) {
    if (!isMissing(e)) throw Rejected(codes.unavailable);
    // A rewrite may have left its ".new" between the two looks.
    if (entryExists(pending)) throw Rejected(codes.recovery);
    // Absence is reported only after the second look, so a book caught in the middle of a rewrite
    // is not taken for one that was never written.
    return std::nullopt;
  }
  AEAD cipher = s.stateCipher();
  std::string plain;
  if (!openVault(cipher, vault, aad, plain)) throw Rejected(codes.corrupt);
  return plain;
}

std::string sealMemoryBook(const Server& s, std::string_view json, std::string_view aad) {
  AEAD cipher = s.stateCipher();
  return Canonical(sealVault(cipher, json, aad));
}

}  // namespace security
