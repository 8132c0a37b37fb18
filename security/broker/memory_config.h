// The sealed memory configuration of one network: which memory log it is
// (network, agent), whom it trusts (network owner key, this device's key,
// pinned author keys), the key of its contents and whether it may be
// written. It lies as "config.enc" in the network's memory directory.
#pragma once

#include <cstdint>
#include <string>

#include "security/crypto.h"
#include "security/memory/references.h"
#include "security/record.h"

namespace security {

struct memoryConfig {
  int64_t version = 0;
  std::string network;
  std::string agent;
  std::string ownerKey;
  std::string deviceKey;
  std::string contentKey;
  Map<std::string> pins;
  bool readOnly = false;
  Map<MemoryHead> minimumHeads;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("version", &memoryConfig::version),
                      field("network", &memoryConfig::network),
                      field("agent", &memoryConfig::agent),
                      field("owner_key", &memoryConfig::ownerKey),
                      field("device_key", &memoryConfig::deviceKey),
                      field("content_key", &memoryConfig::contentKey),
                      field("pins", &memoryConfig::pins),
                      field("read_only", &memoryConfig::readOnly, omitEmpty),
                      field("minimum_heads", &memoryConfig::minimumHeads, omitEmpty)};
  }
  // The content key text is wiped with the record.
  ~memoryConfig() { Wipe(contentKey); }
};

// Names in the private directory and in a network's memory directory.
inline constexpr const char* kMemoryRoot = "memory-v1";
inline constexpr const char* kMemoryConfigFile = "config.enc";
inline constexpr const char* kMemoryEventsDir = "events";
inline constexpr const char* kSourceBookFile = "sources.enc";
inline constexpr const char* kRuntimeSourcesFile = "runtime-sources.enc";

}  // namespace security
