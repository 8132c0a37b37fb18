// Feeds arbitrary bytes to the continuation readers. The input (after a
// first byte that picks the number of fragments and the stage) is read as
// a memory payload for the carrier check, and framed as one author's
// continuation fragments that a commit over the whole text joins. A record
// that decodes must encode deterministically (its canonical text decodes to
// the same record) and is then checked in full against a small store, as a
// replay would. The text is also read as a lease refusal record, as it
// stands and carrying a target key of its own, which nothing here signed,
// so it never verifies. Any refusal must be a Rejected code.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "fuzz/task_store.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/memory/event.h"
#include "security/memory/store.h"
#include "security/rejected.h"
#include "security/task/continuations.h"
#include "security/task/lease_refusal.h"

namespace {

using security::fuzzing::refusedOrAccepted;

security::fuzzing::TaskStore& fixture() {
  static security::fuzzing::TaskStore f("continuation-fuzz", {{"alpha", security::fuzzing::freshPin()},
                                                              {"device-1", security::fuzzing::freshPin()}});
  return f;
}

security::MemoryHeader at(uint64_t sequence) {
  security::MemoryHeader h;
  h.author = "alpha";
  h.conversation = "chat-1";
  h.sequence = sequence;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  security::fuzzing::TaskStore& fx = fixture();
  const int64_t parts = int64_t(data[0] % 8) + 1;
  const std::string stage = data[0] & 0x80 ? "continuation_result" : "continuation_intent";
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  refusedOrAccepted([&] {
    security::MemoryPayload p;
    security::Strict(text, p);
    (void)security::continuationCarrierOK(p);
  });

  const std::string hash = security::Hash(text);
  const size_t slice = text.size() / size_t(parts) + 1;
  security::EffectBlobs blobs;
  refusedOrAccepted([&] {
    for (int64_t i = 0; i < parts; ++i) {
      std::string piece = size_t(i) * slice < text.size() ? text.substr(size_t(i) * slice, slice) : "";
      security::EffectFragment f{1, "task-1", "effect-1", stage, hash, i, parts, piece};
      security::collectFragment(blobs, at(uint64_t(i) + 1), f, security::kContinuationFraming);
    }
  });
  refusedOrAccepted([&] {
    const security::EffectCommit c{1, "task-1", "effect-1", stage, hash};
    security::ContinuationRecord r =
        security::decodeFramed<security::ContinuationRecord>(blobs, at(uint64_t(parts) + 1), c,
                                                             security::kContinuationFraming);
    security::ContinuationRecord again;
    security::Strict(security::Canonical(r), again);
    if (!(again == r) || security::continuationHash(again) != security::continuationHash(r)) std::abort();
    std::lock_guard<std::mutex> g(fx.store->mutex());
    security::ContinuationBasis basis =
        security::verifyContinuation(*fx.store, fx.readers, "alpha", "chat-1", fx.root, r);
    (void)security::continuationResult(*fx.store, "alpha", fx.root, r, basis);
  });

  // The same text as the lease refusal an author's "task_checkpoint" event
  // carries, under its own event id when it decodes: the check answers a
  // task or nothing, and never throws.
  security::MemoryHeader h = at(1);
  security::MemoryPayload refusal;
  refusal.kind = "task_checkpoint";
  refusal.status = "failed";
  refusal.text = text;
  h.eventID = "unrun-" + hash;
  refusedOrAccepted([&] {
    security::LeaseRefusal decoded;
    security::Strict(text, decoded);
    refusal.taskID = decoded.task;
    h.eventID = security::leaseRefusalEventID(decoded);
  });
  {
    std::lock_guard<std::mutex> g(fx.store->mutex());
    if (!security::verifiedLeaseRefusal(*fx.store, fx.root, h, refusal).empty()) std::abort();
  }
  // The record once more, carrying a target key nothing here signs with
  // (for a target the store does not pin, the key the receipt is checked
  // under): it never verifies either.
  refusedOrAccepted([&] {
    static const std::string carried = security::fuzzing::freshPin();
    security::LeaseRefusal decoded;
    security::Strict(text, decoded);
    decoded.targetKey = carried;
    security::MemoryPayload p = refusal;
    p.taskID = decoded.task;
    p.text = security::Canonical(decoded);
    security::MemoryHeader carrier = at(1);
    carrier.eventID = security::leaseRefusalEventID(decoded);
    std::lock_guard<std::mutex> g(fx.store->mutex());
    if (!security::verifiedLeaseRefusal(*fx.store, fx.root, carrier, p).empty()) std::abort();
  });
  return 0;
}
