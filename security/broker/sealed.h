// Sealed records of the private directory. Every sealed record is encrypted
// with the installation's state cipher: AES-256-GCM under a key derived once
// per call from the journal key. Its additional data is a fixed label of the
// record kind (carrying a version and ending with "|") followed by the
// record's identities joined with "|", so a record never opens as one of
// another kind, device, network, peer or task.
//
// All labels of the system are fixed here, once.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "security/broker/private_file.h"
#include "security/protected.h"
#include "security/record.h"

namespace security {

namespace sealed {

// The derivation label of the state key (HMAC-SHA-256 keyed with the
// journal key over these 24 bytes).
inline constexpr std::string_view kStateKeyLabel = "orvande/state-key/hmac/1";

// Additional-data labels, one per record kind.
inline constexpr std::string_view kDeviceVault = "orv-devvault-v1|";
inline constexpr std::string_view kAccountOwner = "orv-acctowner-v1|";
inline constexpr std::string_view kMemoryConfig = "orv-memory-config-v1-aad|";
inline constexpr std::string_view kSourceBook = "orv-source-book-v1-data|";
inline constexpr std::string_view kRuntimeSources = "orv-run-sources-v1|";
inline constexpr std::string_view kDelivery = "orv-delivery-v1-ad|";
inline constexpr std::string_view kSemanticInstallation = "orv-semantic-profiles-v1|";
inline constexpr std::string_view kTaskInstallation = "orv-task-installs-v1|";
inline constexpr std::string_view kProviderInstallation = "orv-provider-installations-v1|";
inline constexpr std::string_view kChatSubmission = "orv-chat-submit-v1-aa|";
inline constexpr std::string_view kRuntimeBootstrap = "orv-runtime-bootstraps-v1|";
inline constexpr std::string_view kWakeState = "orv-wake-v1|";
inline constexpr std::string_view kWakeAttempt = "orv-wake-try-v1|";
inline constexpr std::string_view kPolicyChange = "orv-policy-change-v1|";

static_assert(kStateKeyLabel.size() == 24);
static_assert(kDeviceVault.size() == 16);
static_assert(kAccountOwner.size() == 17);
static_assert(kMemoryConfig.size() == 25);
static_assert(kSourceBook.size() == 24);
static_assert(kRuntimeSources.size() == 19);
static_assert(kDelivery.size() == 19);
static_assert(kSemanticInstallation.size() == 25);
static_assert(kTaskInstallation.size() == 21);
static_assert(kProviderInstallation.size() == 30);
static_assert(kChatSubmission.size() == 22);
static_assert(kRuntimeBootstrap.size() == 26);
static_assert(kWakeState.size() == 12);
static_assert(kWakeAttempt.size() == 16);
static_assert(kPolicyChange.size() == 21);

// The label followed by the identities joined with "|" (no trailing bar).
std::string aad(std::string_view label, std::initializer_list<std::string_view> identities);

}  // namespace sealed

// Additional data of each sealed JSON record kind.
inline std::string ownerAAD(std::string_view device, std::string_view deviceKey, std::string_view origin) {
  return sealed::aad(sealed::kAccountOwner, {device, deviceKey, origin});
}
inline std::string memoryAAD(std::string_view device, std::string_view network) {
  return sealed::aad(sealed::kMemoryConfig, {device, network});
}
inline std::string sourceBookAAD(std::string_view device, std::string_view network, std::string_view agent,
                                 std::string_view ownerKey) {
  return sealed::aad(sealed::kSourceBook, {device, network, agent, ownerKey});
}
inline std::string runtimeSourceAAD(std::string_view device, std::string_view network, std::string_view agent,
                                    std::string_view ownerKey) {
  return sealed::aad(sealed::kRuntimeSources, {device, network, agent, ownerKey});
}
inline std::string deliveryAAD(std::string_view device, std::string_view network, std::string_view peer) {
  return sealed::aad(sealed::kDelivery, {device, network, peer});
}
inline std::string semanticInstallationAAD(std::string_view device, std::string_view network,
                                           std::string_view ownerKey, std::string_view agent) {
  return sealed::aad(sealed::kSemanticInstallation, {device, network, ownerKey, agent});
}
inline std::string taskInstallationAAD(std::string_view device, std::string_view network, std::string_view ownerKey,
                                       std::string_view agent) {
  return sealed::aad(sealed::kTaskInstallation, {device, network, ownerKey, agent});
}
inline std::string providerInstallationAAD(std::string_view device, std::string_view network,
                                           std::string_view ownerKey, std::string_view agent) {
  return sealed::aad(sealed::kProviderInstallation, {device, network, ownerKey, agent});
}
inline std::string chatAAD(std::string_view network, std::string_view agent, std::string_view ownerKey,
                           std::string_view device, std::string_view source) {
  return sealed::aad(sealed::kChatSubmission, {network, agent, ownerKey, device, source});
}
inline std::string runtimeBootstrapAAD(std::string_view device, std::string_view network, std::string_view ownerKey,
                                       std::string_view agent, std::string_view task) {
  return sealed::aad(sealed::kRuntimeBootstrap, {device, network, ownerKey, agent, task});
}
inline std::string policyChangeAAD(std::string_view device, std::string_view deviceKey) {
  return sealed::aad(sealed::kPolicyChange, {device, deviceKey});
}
// Additional data of the raw sealed files.
inline std::string deviceVaultAAD(std::string_view device) { return sealed::aad(sealed::kDeviceVault, {device}); }
inline std::string wakeStateAAD(std::string_view device) { return sealed::aad(sealed::kWakeState, {device}); }
inline std::string wakeAttemptAAD(std::string_view device, std::string_view attempt) {
  return sealed::aad(sealed::kWakeAttempt, {device, attempt});
}

// The state cipher of an installation from the "journal" text of its
// credentials: Decode with exact length 32 (its refusal "oversize" or
// "invalid_encoding" is thrown), HMAC-SHA-256 over the derivation label,
// AES-256-GCM under the result. Built anew on every call.
AEAD stateCipherFor(std::string_view journal);
// The key of that cipher alone.
SecretBytes stateKeyFor(std::string_view journal);

// A sealed JSON record as it lies in its private file.
struct MemoryVault {
  std::string nonce;  // padded standard base64 of 12 random bytes
  std::string data;   // padded standard base64 of the ciphertext and its tag
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("nonce", &MemoryVault::nonce), field("data", &MemoryVault::data)};
  }
};

// Seals the bytes under a fresh random nonce.
MemoryVault sealVault(const AEAD& cipher, std::string_view plaintext, std::string_view aad);

// Opens a vault: the nonce must be canonical base64 of exactly 12 bytes, the
// data canonical base64, and the seal must authenticate under `aad`. False
// on any failure; the record's owner reports its own code.
bool openVault(const AEAD& cipher, const MemoryVault& vault, std::string_view aad, std::string& plaintext);

// Raw sealed file content: the nonce followed by the ciphertext and tag.
std::string sealRaw(const AEAD& cipher, std::string_view plaintext, std::string_view aad);
bool openRaw(const AEAD& cipher, std::string_view raw, std::string_view aad, std::string& plaintext);

}  // namespace security
