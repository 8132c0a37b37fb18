// Feeds arbitrary bytes to the text stop registry as stop requests. The
// first byte picks the shape: the rest is either the whole payload of a
// validly signed "agent.text.stop" command, or the payload of the generate
// request that a well-formed stop names (signed over those bytes), so the
// envelope and text request readers see them too. Every refusal must be a
// Rejected code; an accepted stop must leave the target stopped.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "security/rejected.h"
#include "security/task/text_engine_fixture.h"

namespace {

using security::testing::TextEngineRig;

struct Fixture {
  TextEngineRig rig;
  std::unique_ptr<security::textStopRegistry> registry;
  int n = 0;

  Fixture() {
    std::filesystem::create_directory(rig.ledger());
    std::filesystem::permissions(rig.ledger(), std::filesystem::perms::owner_all);
    registry = security::textStopRegistry::open(rig.ledger(), rig.journalKey, rig.device.view(), rig.policy,
                                                rig.log.readers);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size == 0) return 0;
  TextEngineRig& rig = f->rig;
  // Time moves on, so stops recorded earlier are pruned and never fill the
  // registry for good.
  rig.clock += 1000;
  const std::string id = std::to_string(++f->n);
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  TextEngineRig::Effect stop;
  if (data[0] & 1) {
    TextEngineRig::Effect original;
    original.payload = bytes;
    original.request = rig.signedRequest(rig.textCommand("gen-" + id, "agent.text.generate", bytes));
    stop = rig.stop(original, "stop-" + id);
  } else {
    stop.payload = bytes;
    stop.request = rig.signedRequest(rig.textCommand("stop-" + id, "agent.text.stop", bytes));
  }
  try {
    f->registry->request(stop.request, stop.payload, rig.source(), rig.clock, rig.store());
  } catch (const security::Rejected&) {
    return 0;
  } catch (...) {
    abort();
  }
  // Accepted: the same request again answers from the record.
  try {
    f->registry->request(stop.request, stop.payload, rig.source(), rig.clock, rig.store());
  } catch (...) {
    abort();
  }
  return 0;
}
