// Feeds arbitrary bytes to the broker's readers of outside input: an owner
// intent (strict decoding, then the validity rules, whose question-answer
// check parses "answers_json" again), the owner capability block, and a
// sealed vault record. Refusals must be Rejected codes or plain false; an
// accepted intent must re-encode to a form that decodes to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "security/broker/intent.h"
#include "security/broker/sealed.h"
#include "security/broker/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  security::Intent intent;
  bool decoded = true;
  try {
    security::Strict(raw, intent);
  } catch (const security::Rejected&) {
    decoded = false;
  }
  if (decoded) {
    security::LocalPolicy policy;
    policy.device = intent.target;
    bool ok = security::valid(intent, policy);
    // A question answer is valid only with a valid question-answer part.
    if (ok && intent.type == "question_answer" && !security::validQuestionAnswer(intent)) abort();
    std::string canonical = security::Canonical(intent);
    security::Intent again;
    try {
      security::Strict(canonical, again);
    } catch (const security::Rejected&) {
      if (canonical.size() <= raw.size()) abort();
      return 0;
    }
    if (security::Canonical(again) != canonical) abort();
    if (security::valid(again, policy) != ok) abort();
  }

  std::string block(raw.substr(0, security::kCapabilityBlock));
  block.resize(security::kCapabilityBlock, ' ');
  (void)security::capabilityProtocols(block);

  static const security::AEAD cipher = security::stateCipherFor(std::string(44 - 1, 'A') + "=");
  security::MemoryVault vault;
  try {
    security::Strict(raw, vault);
    std::string plain;
    (void)security::openVault(cipher, vault, security::memoryAAD("dev", "net"), plain);
  } catch (const security::Rejected&) {
  }
  return 0;
}
