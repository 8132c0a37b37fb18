// Feeds arbitrary bytes to the readers of stored resource plans. The input
// is read as a plan and as a list of requirements; whatever decodes must
// come back unchanged through its canonical text, hash alike in any
// participant order, and is then checked in full as the resource gate does
// when it is built (every participant's lease evidence). Any refusal must
// be a Rejected code.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/task_store.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/rejected.h"
#include "security/task/resource_admission.h"
#include "security/task/resource_plan.h"

namespace {

using security::fuzzing::refusedOrAccepted;

struct Fixture {
  security::SecretBytes actor = security::GenerateEd25519Key();
  security::fuzzing::TaskStore task{"resource-plan-fuzz",
                                    {{"alpha", security::Encode(actor.view().substr(32))},
                                     {"device-1", security::fuzzing::freshPin()},
                                     {"device-2", security::fuzzing::freshPin()}}};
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
        security::validateResourceLease(*fx.task.store, fx.task.root, plan.actor,
                                        fx.task.store->pins().at("alpha"), p);
      });
    }
    security::ResourceExchange never = [](const security::CallContext&, const std::string&,
                                          const security::Request&, std::string_view) -> security::Signed {
      std::abort();
    };
    auto gate = security::NewResourceAdmission(fx.task.store.get(), fx.task.readers, fx.task.root, fx.actor.view(),
                                               never,
                                               [] { return int64_t(1'700'000'000); }, plan);
  });
  return 0;
}
