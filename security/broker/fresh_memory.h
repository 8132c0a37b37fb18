// The offline first-owner memory setup: a freshly provisioned installation
// (one network whose owner key and device key it holds, never served) gets
// its action ledger and its network's sealed memory configuration in one
// step, before a broker first runs on the directory.
#pragma once

#include <string>

namespace security {

// `dir` is the private directory exactly as given (absolute, canonical, no
// link, mode without group or other bits); `network` the policy's one
// network. Refusals: "fresh_memory_context", "fresh_memory_directory", the
// private reads' and policy validation's, "fresh_memory_owner",
// "fresh_memory_signer", the key decoding's, "fresh_memory_existing", the
// fresh ledger's ("fresh_ledger_existing", ...) and the memory
// initialization's. Nothing is written before the ledger is created; every
// decoded key is wiped on every way out.
void InitializeFreshInstallationMemory(const std::string& dir, const std::string& network);

}  // namespace security
