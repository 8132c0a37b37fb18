// Feeds arbitrary bytes to the framed task evidence readers: the input is cut
// into up to eight fragments (the first byte picks how many), collected as
// one author's events and joined for a commit over the whole text, then read
// as an effect record and as an inspection record. A decoded result record is
// also checked against a fixed intent whose keys no mutation could match.
// Any refusal must be a Rejected code.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/task_store.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/rejected.h"
#include "security/task/effect_records.h"
#include "security/task/inspections.h"

namespace {

using security::fuzzing::refusedOrAccepted;

security::MemoryHeader at(uint64_t sequence) {
  security::MemoryHeader h;
  h.author = "beta";
  h.conversation = "chat-1";
  h.sequence = sequence;
  return h;
}

// A prior intent state with keys drawn once per run.
const security::EffectState& prior() {
  static const security::EffectState s = [] {
    security::EffectState st;
    st.author = "beta";
    st.conversation = "chat-1";
    st.hash = std::string(64, 'a');
    st.intent.version = 1;
    st.intent.task = "task-1";
    st.intent.id = "cmd-1";
    st.intent.stage = "intent";
    st.intent.intent = security::EffectIntent{{}, security::Encode(security::RandomBytes(32))};
    st.command.id = "cmd-1";
    return st;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t parts = int64_t(data[0] % 8) + 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string hash = security::Hash(text);
  const size_t slice = text.size() / size_t(parts) + 1;

  for (const char* stage : {"intent", "result", "inspection"}) {
    security::EffectBlobs blobs;
    refusedOrAccepted([&] {
      for (int64_t i = 0; i < parts; ++i) {
        std::string piece = size_t(i) * slice < text.size() ? text.substr(size_t(i) * slice, slice) : "";
        security::EffectFragment f{1, "task-1", "cmd-1", stage, hash, i, parts, piece};
        security::collectFragment(blobs, at(uint64_t(i) + 1), f, security::kEffectFraming);
      }
    });
    const security::EffectCommit c{1, "task-1", "cmd-1", stage, hash};
    const security::MemoryHeader h = at(uint64_t(parts) + 1);
    if (std::string_view(stage) == "inspection") {
      refusedOrAccepted([&] {
        security::TaskInspectionRecord r = security::decodeTaskInspection(blobs, h, c);
        if (r.task != "task-1" || r.id != "cmd-1") std::abort();
      });
      continue;
    }
    refusedOrAccepted([&] {
      security::EffectRecord r = security::decodeEffectRecord(blobs, h, c);
      if (r.version != 1 || r.stage != stage) std::abort();
      // The canonical text of a decoded record decodes to the same record.
      if (!(security::Strict<security::EffectRecord>(security::Canonical(r)) == r)) std::abort();
      (void)security::effectRecordHash(r);
      static const std::string root = security::Encode(security::RandomBytes(32));
      security::verifyEffectResult(r, prior(), root, "net-1",
                                   prior().intent.intent->receiverKey);
    });
  }
  return 0;
}
