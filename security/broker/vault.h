// The device vault and the proofs the node signs for the owner's web front
// end.
//
// The vault is a small encrypted key-value store of the installation in one
// raw sealed file, "device-vault.enc": a fresh 12-byte nonce followed by the
// AES-256-GCM seal, under the state cipher, of the compact JSON object of all
// entries, with the device-vault label and the cached policy's device id as
// additional data. At most eight keys exist; an entry can be overwritten but
// not removed. A missing file is an empty vault. Every write replaces the
// whole file through an exclusive ".new" sibling; a failed write removes that
// sibling only while it is still empty, and a leftover ".new" blocks later
// writes until something removes it.
//
// The vault has no lock of its own: every caller holds the server mutex, which
// makes each read-modify-write atomic with respect to the others.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "security/broker/server.h"
#include "security/files.h"
#include "security/protocol.h"
#include "security/session_proof.h"

namespace security {

inline constexpr const char* kDeviceVaultFile = "device-vault.enc";
inline constexpr const char* kSessionOriginFile = "session-origin.json";

// Largest vault file, largest plaintext (and value), most keys.
inline constexpr size_t kMaxVaultFile = 524288;
inline constexpr size_t kMaxVaultPlaintext = 262144;
inline constexpr size_t kMaxVaultKeys = 8;
// Largest "session-origin.json" that a session proof reads.
inline constexpr size_t kMaxSessionOriginFile = 4096;

// Plain error texts of the vault (not refusals).
inline constexpr const char* kInvalidStateKey = "invalid_state_key";
inline constexpr const char* kStateScopeLimit = "state_scope_limit";
inline constexpr const char* kStateSizeLimit = "state_size_limit";
inline constexpr const char* kPrivateStateRequired = "private_state_required";
inline constexpr const char* kStateCorrupt = "state_corrupt";
inline constexpr const char* kStateUnauthenticated = "state_unauthenticated";

// Whether a key matches "^velmoren-device-v1-[a-f0-9]{64}\.state$".
bool stateKeyOK(std::string_view key);

// The whole vault (empty when the file does not exist).
Map<std::string> stateData(const Server& s);

// The value of one entry, or nothing when the key has none.
std::optional<std::string> ReadState(const Server& s, const std::string& key);

// Sets one entry and rewrites the vault. `ops` carries the write and flush of
// the ".new" file, so tests can make them fail.
void WriteState(const Server& s, const std::string& key, const std::string& value, FileOps& ops = systemFileOps());

// Removes the ".new" file at `path` only if it is still a regular file of size
// 0 and the same file (device and inode) as the one `created` describes.
void cleanupEmptyStateTemp(const std::string& path, const struct stat& created);

// Signs a remembered-session context with the device key for the audience
// pinned in "session-origin.json" (read under the private-file rules; its
// failure is returned before the device key is touched).
Signed RememberedProof(const Server& s, const RememberedContext& context);

// The audience pinned in "session-origin.json" for session proofs: the file
// must be a private regular file of at most 4096 bytes, reached without a
// link, holding {"audience"}; otherwise "session_origin_not_pinned".
std::string pinnedAudience(const Server& s);

}  // namespace security
