// Feeds arbitrary bytes to the recall tokenizer and to the working memory
// check, which read texts that any author of the network may write. Tokens
// must be distinct, non-empty, valid UTF-8 and free of separators, and the
// split that takes ASCII runs without the Unicode tables must give the same
// words as the split through them character by character; a text the check
// accepts must be accepted again in its canonical form.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "security/encoding.h"
#include "security/memory/recall.h"
#include "security/memory/working_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::set<std::string> seen;
  for (const std::string& t : security::recallTokens(text)) {
    if (t.empty() || !security::validUTF8(t) || !seen.insert(t).second) abort();
    if (t.find_first_of(" ,.-!?\n\t") != std::string::npos) abort();
  }
  if (security::recallTokenSequence(text) != security::recallTokenSequenceByCodePoint(text)) abort();
  const std::string inputHash = security::Hash("input");
  std::string task = security::workingMemoryTask(text);
  if (task.empty() || !security::workingMemoryOK(text, "chat-1", task, inputHash)) return 0;
  std::string canonical = security::Canonical(security::Strict<security::TaskWorkingMemory>(text));
  if (canonical.size() <= security::kMaxWorkingMemoryBytes &&
      !security::workingMemoryOK(canonical, "chat-1", task, inputHash)) {
    abort();
  }
  return 0;
}
