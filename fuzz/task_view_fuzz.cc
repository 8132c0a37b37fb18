// Feeds arbitrary bytes to the task preparation and resource reads: as the
// payload of both queries and as the observation inside a device-signed view
// receipt, replayed by both view record rules against a ledger whose network
// holds a task-bound lease. Any refusal must be a Rejected code. The text
// "@fence" in the input stands for the hash of the lease's fence, which no
// mutation would find.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "security/engine.h"
#include "security/engine_fixture.h"
#include "security/task_fixture.h"
#include "security/task_preparation.h"
#include "security/writer.h"

namespace {

using security::testing::Installation;

// An engine whose network "net-1" has a live lease of "agent" bound to the
// sample fence.
struct Ledger {
  Installation in;
  std::unique_ptr<security::Engine> e;
  std::string fenceHash;

  Ledger() {
    const security::Handler handler = [](const security::Command&, std::string_view) {
      return security::Outcome{"completed", "done", {}};
    };
    security::NetworkPolicy& n = in.policy.networks["net-1"];
    n.managedWriter = true;
    n.taskFencing = true;
    n.taskProviders["prov"] = security::Hash("runtime");
    e = in.open({{"files.read", handler}, {"files.write", handler}});
    const security::TaskFence f = security::testing::sampleFence();
    fenceHash = security::taskFenceHash(f);
    std::string payload = security::Canonical(security::WriterChange{2, security::Writer{}, 30, f});
    e->Execute(in.request("security.writer.acquire", payload, "acquire", 1), payload);
  }

  // A view record of kind `kind` whose receipt carries `payload` under `code`.
  security::record view(const std::string& kind, const std::string& code, std::string_view payload) const {
    const std::string digest = security::Hash("fuzzed request");
    const security::Outcome o{"completed", code, security::Bytes(std::string(payload))};
    security::record rec;
    rec.kind = kind;
    rec.id = "net-1:agent:view-1";
    rec.digest = digest;
    rec.receipt = security::testing::deviceReceipt(in.keys, "net-1", "agent", "view-1", digest, in.policy.revision, o);
    return rec;
  }
};

template <class F>
void refusedOrAccepted(F&& f) {
  try {
    f();
  } catch (const security::Rejected&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Ledger ledger;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  refusedOrAccepted([&] { security::Strict<security::TaskPreparationQuery>(raw); });
  refusedOrAccepted([&] { security::Strict<security::TaskResourceQuery>(raw); });
  if (size > security::kMaxPayload) return 0;
  std::string payload(raw);
  for (size_t at = payload.find("@fence"); at != std::string::npos; at = payload.find("@fence", at)) {
    payload.replace(at, 6, ledger.fenceHash);
  }
  const security::Journal& j = ledger.e->journal();
  refusedOrAccepted([&] {
    security::checkTaskPreparationView(j, ledger.view("task_preparation_view", "task_preparation_observed", payload));
  });
  refusedOrAccepted([&] {
    security::checkTaskResourceView(j, ledger.view("task_resource_view", "task_resources_observed", payload));
  });
  return 0;
}
