// An actor whose writer lease a target refused for good, killed at each
// point of settling that refusal: right after the target's failure receipt
// became durable in the lease outbox (nothing in the memory log yet), right
// after the refusal reached the log (the effect not yet marked), and after
// both. After the restart the author's next task waits while the log holds
// no refusal, and the index maintenance gate with it; the restarted
// runtime's settling writes the refusal once, and both then go on. And the
// author killed while it writes the key-carrying form of a refusal written
// before refusals carried the target's key: after the restart the next
// settling leaves exactly one such form in the log, and a peer that pins
// only the authors counts the task as ended.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "security/kill_fixture.h"
#include "security/semantic/embedding_maintenance.h"
#include "security/task/continuation_fixture.h"
#include "security/task/lease_refusal.h"
#include "security/task/native_admission.h"
#include "security/task/runtime_fixture.h"

namespace security {
namespace {

using testing::RuntimeRig;

enum class Point { receiptKept, refusalLogged, effectMarked };

const char* nameOf(Point p) {
  switch (p) {
    case Point::receiptKept: return "the failure receipt kept, no refusal in the log";
    case Point::refusalLogged: return "the refusal in the log, the effect not marked";
    case Point::effectMarked: return "the refusal in the log and the effect marked";
  }
  return "";
}

// The actor's task, admitted, whose acquisition on device-2 was cut off
// after it became durable: the target cancels it at the next start's
// recovery read. The targets serve the actor only after serve(), so a child
// is forked while the parent runs no thread of its own.
struct RefusalRound {
  RuntimeRig rig{2};
  ResourcePlan draft = rig.runtimeDraft({"device-1", "device-2"});
  std::unique_ptr<TaskRuntimeController> controller;

  RefusalRound() {
    rig.beforeOutboxExchange = [](const std::string& target, const std::string& op, const OutboxEntry& e) {
      if (target == "device-2" && op == "execute" && e.id.rfind("acquire-", 0) == 0) {
        throw std::runtime_error("cut off");
      }
    };
    build();
    controller->Start("effect-1");
    const TaskRuntimeStatus cut = RuntimeRig::settled(*controller, "effect-1");
    EXPECT_EQ(cut.phase, "recovery_required");
    close();
    rig.beforeOutboxExchange = nullptr;
    restart(false);
  }
  ~RefusalRound() { close(); }

  // The controller, its lease delivery killing the process once
  // device-2's acquisition holds its failure receipt when `killAtReceipt`.
  void build(bool killAtReceipt = false) {
    TaskRuntimeConfig c = rig.config(draft, {"device-1"});
    if (killAtReceipt) {
      c.deliver = [deliver = c.deliver](const CallContext& ctx, const std::string& target, Outbox& box,
                                         const std::string& id) {
        auto killIfRefused = [&] {
          if (target != "device-2" || id.rfind("acquire-", 0) != 0) return;
          const OutboxEntry e = box.Entry(id);
          if (e.phase == "terminal" && e.receipt) ::kill(::getpid(), SIGKILL);
        };
        try {
          deliver(ctx, target, box, id);
        } catch (...) {
          killIfRefused();
          throw;
        }
        killIfRefused();
      };
    }
    controller = NewTaskRuntimeController(std::move(c));
  }
  void close() {
    if (controller) controller->Close();
    controller.reset();
  }
  // The actor restarted; its sessions answer at once when `serving`.
  void restart(bool serving) {
    rig.restart();
    rig.connect(serving);
  }
  void serve() { rig.startServing(); }

  // A child that runs up to the point and is killed there.
  void killAt(Point p) {
    const bool done = testing::KilledRun::Run(
        [&] { build(p == Point::receiptKept || p == Point::refusalLogged); },
        [&] {
          controller->Start("effect-1");
          const TaskRuntimeStatus s = RuntimeRig::settled(*controller, "effect-1");
          if (s.phase == "terminal") ::kill(::getpid(), SIGKILL);
        },
        std::chrono::microseconds(-1), [&] { serve(); });
    EXPECT_FALSE(done) << "the child was killed at the point";
    if (p == Point::refusalLogged) {
      // Killed once more, right after the restarted runtime wrote the
      // refusal and before anything marked the effect.
      restart(false);
      const bool settled = testing::KilledRun::Run(
          [&] { build(); },
          [&] {
            if (controller->SettleEndedUnrun()) ::kill(::getpid(), SIGKILL);
          },
          std::chrono::microseconds(-1), [&] { serve(); });
      EXPECT_FALSE(settled);
    }
    restart(true);
  }

  std::vector<std::string> refusals() { return refusalsIn(rig); }
  // The gate of the task's conversation (an unfinished task holds only
  // that one).
  std::string gate() {
    std::lock_guard<std::mutex> g(rig.store().mutex());
    return CodeOf([&] { embeddingConversationReadyLocked(rig.store(), rig.root, "chat-1"); });
  }
  std::string admitNext() {
    NativeAdmissionRequest next{"alpha", "chat-1", "request-2", "prov", "thread-1", "the next message"};
    return CodeOf([&] { AdmitNativeTask(rig.store(), rig.log.readers, {}, next, rig.root, rig.log.signer("alpha")); });
  }
};

TEST(RefusalCrash, ARefusalKilledAtAnyPointIsSettledAfterTheRestart) {
  testing::killTestsOnMemoryFiles();
  const struct {
    Point p;
    bool byStatus;
  } cases[] = {{Point::receiptKept, false},   {Point::receiptKept, true},  {Point::refusalLogged, false},
               {Point::refusalLogged, true},  {Point::effectMarked, false}, {Point::effectMarked, true}};
  for (const auto& [p, byStatus] : cases) {
    SCOPED_TRACE(nameOf(p));
    SCOPED_TRACE(byStatus ? "settled by a status read" : "settled as the next admission asks");
    RefusalRound r;
    const std::string task = r.draft.source.task;
    ASSERT_EQ(r.gate(), "embedding_task_pending");
    r.killAt(p);

    // What the kill left: the log holds the refusal only past the first
    // point, and only then does it end the task.
    const bool logged = p != Point::receiptKept;
    EXPECT_EQ(r.refusals(), logged ? std::vector<std::string>{task} : std::vector<std::string>{});
    EXPECT_EQ(r.gate(), logged ? "" : "embedding_task_pending");
    EXPECT_EQ(UnfinishedNativeTasks(r.rig.store(), r.rig.log.readers, r.rig.root, "alpha").count(task),
              logged ? 0u : 1u);
    r.build();
    EXPECT_TRUE(r.controller->LeaseRefused());

    // The restarted runtime settles it, once, on a status read of the
    // effect (which a step marked only at the last point) or as the
    // broker asks before the next admission: the gate passes, the next
    // task goes in, and the effect ends as refused.
    if (byStatus) {
      EXPECT_EQ(CodeOf([&] { r.controller->Status("effect-1"); }),
                p == Point::effectMarked ? "" : "task_runtime_not_found");
      EXPECT_EQ(r.refusals(), std::vector<std::string>{task});
    }
    EXPECT_TRUE(r.controller->SettleEndedUnrun());
    EXPECT_EQ(r.refusals(), std::vector<std::string>{task});
    EXPECT_EQ(r.gate(), "");
    r.controller->Start("effect-1");
    const TaskRuntimeStatus done = RuntimeRig::settled(*r.controller, "effect-1");
    EXPECT_EQ(done.phase, "terminal");
    EXPECT_EQ(done.code, "resource_lease_receipt");
    EXPECT_EQ(r.refusals().size(), 1u);
    EXPECT_EQ(r.admitNext(), "");
    EXPECT_EQ(r.rig.generations("device-1") + r.rig.generations("device-2"), 0);
  }
}

// The author's log holding only a key-less refusal of its task, as the
// build before records carried the key wrote it, killed across the writing
// of the key-carrying form (at spread delays, and right after it returned).
TEST(RefusalCrash, AKeylessRefusalKilledWhileItsKeyIsWrittenIsSettledAfterTheRestart) {
  testing::killTestsOnMemoryFiles();
  const Outcome refused = testing::makeOutcome("failed", "writer_acquisition_cancelled");
  const auto settle = [](testing::ContinuationLog& c) {
    const KeylessSettling settled =
        SettleKeylessLeaseRefusals(c.store(), c.log.readers, c.root, "alpha", c.log.signer("alpha"));
    EXPECT_TRUE(settled.failed.empty());
    return settled.written;
  };
  const auto keyCarrying = [](testing::ContinuationLog& c) {
    size_t out = 0;
    std::lock_guard<std::mutex> lock(c.store().mutex());
    std::shared_ptr<const OpenedMemory> held;
    for (size_t i = 0; i < c.store().eventsLocked().size(); ++i) {
      const OpenedMemory& e = c.store().openedRefLocked(i, held);
      if (verifiedLeaseRefusal(c.store(), c.root, e.header, e.payload).empty()) continue;
      if (!Strict<LeaseRefusal>(e.payload.text).targetKey.empty()) ++out;
    }
    return out;
  };
  const auto reopen = [](testing::ContinuationLog& c) {
    const std::map<std::string, std::string> pins = c.store().pins();
    c.log.store->Close();
    c.log.store = OpenMemoryStore(c.log.tmp.file("effects"), c.log.k.binding, pins, c.log.k.key);
  };
  // What a peer that pins the authors and not the target answers for the
  // task's conversation.
  const auto onPeer = [](testing::ContinuationLog& c) {
    std::map<std::string, std::string> authors = c.store().pins();
    EXPECT_EQ(authors.erase("device-1"), 1u);
    testing::TempDir dir;
    std::unique_ptr<MemoryStore> peer = OpenMemoryStore(dir.file("events"), c.store().binding(), authors, c.log.k.key);
    std::vector<Signed> events;
    {
      std::lock_guard<std::mutex> g(c.store().mutex());
      for (const auto& e : c.store().eventsLocked()) events.push_back(*e);
    }
    peer->ApplyAll(events);
    std::lock_guard<std::mutex> g(peer->mutex());
    return CodeOf([&] { embeddingConversationReadyLocked(*peer, c.root, "chat-1"); });
  };
  const auto prepared = [&] {
    auto c = std::make_unique<testing::ContinuationLog>();
    RecordLeaseRefusal(c->store(), "alpha", "chat-1", c->log.signer("alpha"),
                       c->refusal(c->parts(), refused, nullptr, ""));
    EXPECT_EQ(onPeer(*c), "embedding_task_pending");
    return c;
  };
  std::chrono::microseconds span;
  {
    auto c = prepared();
    span = testing::KilledRun::Undisturbed([] {}, [&] { settle(*c); });
  }
  std::vector<std::chrono::microseconds> delays;
  testing::KillDelays draw(span);
  for (int i = 0; i < 10; ++i) delays.push_back(draw.next());
  delays.push_back(std::chrono::microseconds(-1));  // killed right after the settling returned
  for (const std::chrono::microseconds delay : delays) {
    SCOPED_TRACE(delay.count() < 0 ? std::string("killed after it returned")
                                   : "killed after " + std::to_string(delay.count()) + " us");
    auto c = prepared();
    const size_t before = c->eventCount();
    const bool returned = testing::KilledRun::Run(
        [] {},
        [&] {
          settle(*c);
          if (delay.count() < 0) ::kill(::getpid(), SIGKILL);
        },
        delay);
    if (delay.count() < 0) {
      EXPECT_FALSE(returned);
    }
    reopen(*c);
    const size_t kept = keyCarrying(*c);
    ASSERT_LE(kept, 1u);
    EXPECT_EQ(c->eventCount(), before + kept);
    EXPECT_EQ(onPeer(*c), kept == 1 ? "" : "embedding_task_pending");

    // The restarted node's settling writes what the kill left unwritten,
    // once.
    EXPECT_EQ(settle(*c).size(), 1u - kept);
    EXPECT_TRUE(settle(*c).empty());
    EXPECT_EQ(keyCarrying(*c), 1u);
    EXPECT_EQ(c->eventCount(), before + 1);
    EXPECT_EQ(onPeer(*c), "");
  }
}

}  // namespace
}  // namespace security
