// Feeds arbitrary bytes to the readers of stored resource plans. The input
// is read as a plan and as a list of requirements; whatever decodes must
// come back unchanged through its canonical text, hash alike in any
// participant order, and is then checked in full as the resource gate does
// when it is built (every participant's lease evidence). Any refusal must
// be a Rejected code.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/rejected.h"
#include "security/task/resource_admission.h"
#include "security/task/resource_plan.h"

namespace {

template <class F>
void refusedOrAccepted(F&& f) {
  try {
    f();
  } catch (const security::Rejected&) {
  }
}

struct Fixture {
  std::string dir;
  security::SecretBytes owner = security::GenerateEd25519Key();
  security::SecretBytes actor = security::GenerateEd25519Key();
  std::string root = security::Encode(owner.view().substr(32));
  security::TaskReaders readers;
  std::unique_ptr<security::MemoryStore> store;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "resource-plan-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    std::map<std::string, std::string> pins{
        {"alpha", security::Encode(actor.view().substr(32))},
        {"device-1", security::Encode(security::GenerateEd25519Key().view().substr(32))},
        {"device-2", security::Encode(security::GenerateEd25519Key().view().substr(32))}};
    store = security::OpenMemoryStore(dir + "/events", {"net-1", "agent-1"}, pins, security::RandomBytes(32));
    readers.conversation = [](security::MemoryStore&, const std::string&, const security::MemoryHeads&) {
      return security::TaskConversation{true, {}};
    };
    readers.workingMemoryTask = [](std::string_view) { return std::string(); };
    readers.storedWorkingMemory = [](security::MemoryStore&, const std::string&, const std::string&,
                                     const std::string&, const std::string&, const std::string&) {
      return std::string();
    };
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fx = fixture();
  const std::string text(reinterpret_cast<const char*>(data), size);

  refusedOrAccepted([&] {
    auto wanted = security::Strict<security::List<security::TaskResourceRequirement>>(text);
    auto copy = security::resourceCopy(wanted, "too_large", "invalid");
    if (security::Canonical(copy) != security::Canonical(wanted)) std::abort();
  });

  refusedOrAccepted([&] {
    security::ResourcePlan plan = security::Strict<security::ResourcePlan>(text);
    security::ResourcePlan again = security::Strict<security::ResourcePlan>(security::Canonical(plan));
    if (security::Canonical(again) != security::Canonical(plan)) std::abort();
    const std::string hash = security::resourcePlanHash(plan);
    std::reverse(again.participants.begin(), again.participants.end());
    if (security::resourcePlanHash(again) != hash) {
      // Only a repeated target may hash differently in another order.
      bool repeated = false;
      for (size_t i = 0; i < plan.participants.size(); ++i) {
        for (size_t j = i + 1; j < plan.participants.size(); ++j) {
          repeated = repeated || plan.participants[i].target == plan.participants[j].target;
        }
      }
      if (!repeated) std::abort();
    }
    for (const auto& p : plan.participants) {
      refusedOrAccepted([&] {
        security::validateResourceLease(*fx.store, fx.root, plan.actor, fx.store->pins().at("alpha"), p);
      });
    }
    security::ResourceExchange never = [](const security::CallContext&, const std::string&,
                                          const security::Request&, std::string_view) -> security::Signed {
      std::abort();
    };
    auto gate = security::NewResourceAdmission(fx.store.get(), fx.readers, fx.root, fx.actor.view(), never,
                                               [] { return int64_t(1'700'000'000); }, plan);
  });
  return 0;
}
