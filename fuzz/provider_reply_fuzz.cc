// Feeds arbitrary bytes as the output of a provider child to the three
// reply checks: the readiness reply, the generation reply and the stop
// acknowledgement. A refusal must be the check's own code; an accepted
// readiness reply reports exactly one 64-hex workspace version; an accepted
// generation reply carries a proposable text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "security/encoding.h"
#include "security/rejected.h"
#include "security/runtime/local_probe.h"
#include "security/runtime/local_provider.h"

namespace {

struct Fixed {
  security::LocalResourceProcess config;
  security::TaskFence fence;
  security::TaskTextContext context;
  Fixed() {
    config.provider = "codex";
    config.runtimeHash = security::Hash("runtime");
    config.profileHash = security::Hash("profile");
    fence.provider = config.provider;
    fence.runtimeHash = config.runtimeHash;
    fence.resources = security::List<std::string>(std::vector<std::string>{"workspace"});
    context.version = 1;
    context.inputHash = security::Hash("input");
    context.fenceHash = security::Hash("fence");
    context.effectID = "effect-1";
    context.contextHash = security::Hash("context");
  }
};

const Fixed& fixed() {
  static const Fixed f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixed& f = fixed();
  std::string_view output(reinterpret_cast<const char*>(data), size);
  try {
    auto versions = security::checkReadinessReply(output, f.config, f.fence);
    if (versions.size() != 1 || !security::isHashID(versions.at("workspace"))) abort();
  } catch (const security::Rejected& e) {
    if (e.code() != "local_readiness_reply_invalid") abort();
  }
  try {
    std::string text = security::checkGenerationReply(output, f.context, f.config);
    if (!security::proposedTextOK(text)) abort();
  } catch (const security::Rejected& e) {
    if (e.code() != "local_provider_reply_binding") abort();
  }
  (void)security::stopAcknowledged(output, f.context);
  return 0;
}
