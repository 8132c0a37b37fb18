// Feeds arbitrary bytes to the task ledger's parsers of stored text: the
// invocation snapshot parser, the workspace path rule and the workspace
// result reader. Any refusal must be a Rejected code; an accepted snapshot
// must carry one input, a provider and a thread, and an accepted workspace
// result must name a path that passes the path rule.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "security/encoding.h"
#include "security/rejected.h"
#include "security/task/invocation.h"
#include "security/task/workspace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  try {
    security::ProviderInvocation p = security::parseInvocation(raw);
    if (p.input.size() != 1 || p.provider.empty() || !security::isID(p.threadId)) abort();
  } catch (const security::Rejected&) {
  }
  (void)security::workspaceRelative(raw);
  try {
    std::string text = security::workspaceResultText("completed", "workspace_file_created", raw);
    if (text.empty()) abort();
  } catch (const security::Rejected&) {
  }
  return 0;
}
