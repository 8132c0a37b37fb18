// Test support: the semantic profile of a network that points at the
// stand-in encoder, written as an installation would read it.
#pragma once

#include <string>

#include "security/broker/semantic_installation.h"
#include "security/record.h"
#include "security/semantic/encoder_fixture.h"

namespace security::testing {

// Writes `folder`/profile.json, the profile of `network` whose process is
// the stand-in encoder of `tree` (kept warm or started per call); returns
// its path.
inline std::string writeStandInProfile(const std::string& folder, const std::string& network,
                                       const RuntimeTree& tree, bool warm) {
  SemanticMemoryInstallation p;
  p.keepWarm = warm;
  p.version = 1;
  p.network = network;
  p.process = tree.config;
  const std::string input = folder + "/profile.json";
  writeFile(input, Canonical(p), 0600);
  return input;
}

}  // namespace security::testing
