// An engine whose ledger keeps only the core records: it replays a ledger of
// identity, policy, attempt and terminal records, refuses one that holds a
// writer record, and never writes one itself.
#include <gtest/gtest.h>

#include "security/engine.h"
#include "security/engine_fixture.h"
#include "security/writer.h"

namespace security {
namespace {

using testing::Installation;

std::unique_ptr<Engine> openCore(Installation& in, std::map<std::string, Handler> handlers) {
  JournalOptions options;
  options.coreRecordsOnly = true;
  return Engine::newEngine(in.ledger(), in.journalKey, std::make_shared<Ed25519Signer>(in.keys.device.view()),
                           in.source(), in.clockFn(), std::move(handlers), false, options);
}

std::string acquire(Engine& e, Installation& in, const std::string& id) {
  const std::string payload = Canonical(WriterChange{1, Writer{}, 30, std::nullopt});
  return CodeOf([&] { e.Execute(in.request("security.writer.acquire", payload, id, 1), payload); });
}

TEST(CoreLedger, ReplaysCoreRecordsAndRefusesWriterRecords) {
  struct Case {
    const char* what;
    bool writerRecord;  // the node engine wrote a writer lease before
    std::string open;
  } cases[] = {
      {"dispatches only", false, ""},
      {"a writer lease of the node", true, "journal_recovery_required"},
  };
  for (const Case& c : cases) {
    Installation in;
    in.policy.networks["net-1"].managedWriter = c.writerRecord;
    {
      auto node = in.open();
      const std::string payload = "x";
      if (c.writerRecord) {
        ASSERT_EQ(acquire(*node, in, "lease-1"), "") << c.what;
      } else {
        ASSERT_EQ(CodeOf([&] { node->Execute(in.request("files.write", payload, "cmd-1"), payload); }), "")
            << c.what;
      }
      node->Close();
    }
    EXPECT_EQ(CodeOf([&] { openCore(in, in.handlers())->Close(); }), c.open) << c.what;
  }
}

TEST(CoreLedger, RunsOnlyItsHandlers) {
  Installation in;
  auto e = openCore(in, in.handlers());
  const std::string payload = "x";
  EXPECT_EQ(CodeOf([&] { e->Execute(in.request("files.write", payload, "cmd-1"), payload); }), "");
  EXPECT_EQ(acquire(*e, in, "lease-1"), "adapter_unavailable");
  EXPECT_EQ(CodeOf([&] { e->Execute(in.request("files.read", payload, "cmd-2"), payload); }), "adapter_unavailable");
  EXPECT_EQ(CodeOf([&] { e->Execute(in.request("security.result.read", payload, "cmd-3"), payload); }),
            "recovery_requires_result_path");
  e->Close();
  // Nothing but core records was written: the ledger opens again as such.
  EXPECT_EQ(CodeOf([&] { openCore(in, in.handlers())->Close(); }), "");
}

}  // namespace
}  // namespace security
