/*
 * Keeps small secrets in one sealed file and reads the pinned audience used for session proofs.
 * ReadState and WriteState both check the key, then load and decrypt the whole map through
 * stateData. A write changes that map in memory, seals it again and renames a complete sibling
 * over the old file, so an error before the rename leaves the stored vault as it was. Decrypted
 * text and map values are wiped on the way out, also when an exception passes through.
 */
#include "security/broker/vault.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "security/broker/private_file.h"
#include "security/broker/sealed.h"
#include "security/encoding.h"

namespace security {
namespace {

constexpr std::string_view kStatePrefix = "velmoren-device-v1-";
constexpr std::string_view kStateSuffix = ".state";

std::string vaultPath(const Server& s) { return s.path(kDeviceVaultFile); }

void wipeValues(Map<std::string>& entries) {
  for (auto& [key, value] : entries) Wipe(value);
}

// The vault's entries while a read or a write holds them, wiped when they
// go on every way out.
struct HeldEntries {
  Map<std::string> map;
  ~HeldEntries() { wipeValues(map); }
};

}  // namespace

bool stateKeyOK(std::string_view key) {
  // The exact length, 19 + 64 + 6 = 89 characters, comes first because the substr offsets below
  // rely on it; a shorter key could make the suffix offset wrap around.
  if (key.size() != kStatePrefix.size() + 64 + kStateSuffix.size()) return false;
  return key.substr(0, kStatePrefix.size()) == kStatePrefix &&
         key.substr(key.size() - kStateSuffix.size()) == kStateSuffix &&
         isLowerHex(key.substr(kStatePrefix.size(), 64), 64);
}

Map<std::string> stateData(const Server& s) {
  std::string raw;
  try {
    raw = readPrivateBytes(vaultPath(s), kMaxVaultFile);
  } catch (const std::system_error& e) {
    // Only a missing file counts as empty. Any other read error must propagate, or the next
    // WriteState would replace an existing vault with a single entry.
    if (isMissing(e)) return Map<std::string>{};
    throw;
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()) == kPrivateFileRequired) throw std::runtime_error(kPrivateStateRequired);
    throw;
  }
  AEAD cipher = s.stateCipher();
  if (raw.size() < AEAD::kNonceBytes + AEAD::kTagBytes) throw std::runtime_error(kStateCorrupt);
  std::string plain;
  // The device id is bound in as additional data, so a vault sealed under another id fails here
  // even with the same key.
  if (!openRaw(cipher, raw, deviceVaultAAD(s.Policy.device), plain)) throw std::runtime_error(kStateUnauthenticated);
  Map<std::string> out;
  try {
    Strict(plain, out);
  } catch (...) {
    Wipe(plain);
    // Parsing may have stored some values before it threw.
    wipeValues(out);
    throw;
  }
  Wipe(plain);
  return out;
}

std::optional<std::string> ReadState(const Server& s, const std::string& key) {
  if (!stateKeyOK(key)) throw std::runtime_error(kInvalidStateKey);
  HeldEntries data{stateData(s)};
  auto it = data.map.find(key);
  if (it == data.map.end()) return std::nullopt;
  return it->second;
}

void WriteState(const Server& s, const std::string& key, const std::string& value, FileOps& ops) {
  if (!stateKeyOK(key) || value.size() > kMaxVaultPlaintext) throw std::runtime_error(kInvalidStateKey);
  HeldEntries data{stateData(s)};
  // The limit applies to new keys only: with eight stored, overwriting one still works and a ninth
  // is refused.
  if (data.map.count(key) == 0 && data.map.size() >= kMaxVaultKeys) throw std::runtime_error(kStateScopeLimit);
  std::string& slot = data.map[key];
  Wipe(slot);  // a longer value moves the entry's buffer
  slot = value;
  std::string plain = CanonicalSecret(data.map);
  // The limit is checked again on the JSON, which adds keys and quoting: a value of exactly 262144
  // bytes passes the first check and fails here.
  if (plain.size() > kMaxVaultPlaintext) {
    Wipe(plain);
    throw std::runtime_error(kStateSizeLimit);
  }
  std::string content;
  try {
    content = sealRaw(s.stateCipher(), plain, deviceVaultAAD(s.Policy.device));
  } catch (...) {
    Wipe(plain);
    throw;
  }
  Wipe(plain);

  const std::string path = vaultPath(s);
  const std::string next = path + ".new";
  struct stat created {};
  try {
    writeNewFile(next, content, ops, &created);
  } catch (...) {
    // A write that failed before any byte reached the file leaves nothing
    // behind; a partly written file stays and blocks later writes.
    if (created.st_ino != 0) cleanupEmptyStateTemp(next, created);
    throw;
  }
  if (::rename(next.c_str(), path.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "rename");
  // The rename changes a directory entry, so the parent is synced after it.
  syncParent(path);
}

void cleanupEmptyStateTemp(const std::string& path, const struct stat& created) {
  struct stat now {};
  // lstat examines a link itself, so a link put at this name fails the regular-file test.
  if (::lstat(path.c_str(), &now) != 0) return;
  if (!S_ISREG(now.st_mode) || now.st_size != 0 || now.st_dev != created.st_dev || now.st_ino != created.st_ino) {
    return;
  }
  ::unlink(path.c_str());
}

Signed RememberedProof(const Server& s, const RememberedContext& context) {
  SessionOrigin origin;
  readPrivate(s.path(kSessionOriginFile), origin);
  return SignRemembered(context, s.Policy, origin.audience, s.deviceSigner().get(), s.now());
}

std::string pinnedAudience(const Server& s) {
  SessionOrigin origin;
  try {
    std::string raw = readPrivateBytes(s.path(kSessionOriginFile), kMaxSessionOriginFile);
    Strict(raw, origin);
  } catch (const std::exception&) {
    // Missing, oversized and malformed files all give this one refusal.
    throw Rejected("session_origin_not_pinned");
  }
  return origin.audience;
}

}  // namespace security
