// A provider device for the text engine and stop registry tests: the
// continuation log (a native task of "alpha" admitted in "chat-1", the
// device "device-1" pinned), a ledger directory, a policy of "device-1" that
// fences network "net-1" to tasks of provider "prov", and builders for the
// requests a task runtime sends: the task-bound lease acquisition, fenced
// "agent.text.generate" and "files.write" effects and "agent.text.stop".
#pragma once

#include <poll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "security/engine.h"
#include "security/task/continuation_fixture.h"
#include "security/task/text_engine.h"
#include "security/task/text_stop_registry.h"
#include "security/writer.h"

namespace security::testing {

inline const List<std::string> kTextActions = {"agent.text.generate",     "agent.text.stop",
                                               "files.write",             "security.result.read",
                                               "security.writer.acquire", "security.writer.release"};

// The stub text provider: it records every context it is given, counts its
// calls and answers with `answer`, which a test may replace (to fail, to
// wait for a stop, to be slow).
struct StubTextProvider {
  std::function<std::string(const CancelContext* cancel, const TaskTextContext& context)> answer =
      [](const CancelContext*, const TaskTextContext&) { return std::string("Draft the notes."); };
  std::vector<TaskTextContext> contexts;  // every context the provider was given

  // An answer that sets `entered`, then waits (at most 20 s) for the call's
  // cancellation and throws its code; one that is never cancelled answers
  // "finished without a stop".
  static std::function<std::string(const CancelContext*, const TaskTextContext&)> untilStopped(
      std::atomic<bool>& entered) {
    return [&entered](const CancelContext* cancel, const TaskTextContext&) -> std::string {
      entered = true;
      pollfd p{cancel->fd(), POLLIN, 0};
      ::poll(&p, 1, 20000);
      cancel->check();
      return "finished without a stop";
    };
  }
  std::atomic<int> calls{0};
  std::atomic<bool> recordContexts{true};

  TaskTextProvider stubProvider(const std::string& id, const std::string& runtimeHash, bool cancellable = true) {
    TaskTextProvider p;
    p.provider = id;
    p.runtimeHash = runtimeHash;
    if (cancellable) {
      p.proposeContext = [this](const CancelContext& cancel, const TaskTextContext& c) {
        ++calls;
        if (recordContexts) contexts.push_back(c);
        return answer(&cancel, c);
      };
    } else {
      p.propose = [this](const TaskTextContext& c) {
        ++calls;
        if (recordContexts) contexts.push_back(c);
        return answer(nullptr, c);
      };
    }
    return p;
  }
};

class TextEngineRig : public ContinuationLog, public StubTextProvider {
 public:
  TempDir ledgerDir;
  std::string journalKey = RandomBytes(32);
  std::atomic<int64_t> clock{kNow};
  LocalPolicy policy;
  TaskFence fence;
  std::string runtime = std::string(64, 'a');

  TextEngineRig() {
    LocalGrant g;
    g.enabled = true;
    g.revision = 1;
    g.subject = "alpha";
    g.actions = kTextActions;
    g.resources = {"repo"};
    g.notBefore = kNow - 3600;
    g.expires = kNow + 3600;
    NetworkPolicy n;
    n.ownerKey = root;
    n.managedWriter = true;
    n.taskFencing = true;
    n.taskProviders["prov"] = runtime;
    n.grants["grant-alpha"] = g;
    policy.version = 1;
    policy.device = "device-1";
    policy.deviceKey = devicePin;
    policy.revision = 7;
    policy.networks["net-1"] = n;

    fence.version = 1;
    fence.task = task;
    fence.conversation = "chat-1";
    fence.goalHash = Hash(input);
    fence.attempt = "attempt-1";
    fence.provider = "prov";
    fence.runtimeHash = runtime;
    fence.checkpointHash = checkpoint;
    fence.actions = {"agent.text.generate", "files.write"};
    fence.resources = {"repo"};
  }

  std::string ledger() const { return ledgerDir.path() + "/ledger"; }
  PolicySource source() {
    return [this] { return policy; };
  }

  // Names another provider in the fence and the policy's pin.
  void useProvider(const std::string& id) {
    fence.provider = id;
    policy.networks["net-1"].taskProviders = Map<std::string>{{id, runtime}};
  }

  // A provider of the fence's provider id that records its contexts and
  // gives `answer`.
  TaskTextProvider provider(bool cancellable = true) { return stubProvider(fence.provider, runtime, cancellable); }

  TaskTextEngineSetup setup(TaskTextProvider p, FileOps* stopFiles = nullptr) {
    TaskTextEngineSetup s;
    s.dir = ledger();
    s.journalKey = journalKey;
    s.deviceKey = device.view();
    s.source = source();
    s.clock = [this] { return clock.load(); };
    s.handlers = {{"files.write", [](const Command&, std::string_view input) {
                     return Outcome{"completed", "written", Bytes(std::string(input))};
                   }}};
    s.memory = &store();
    s.provider = std::move(p);
    s.readers = log.readers;
    s.stopFiles = stopFiles;
    return s;
  }

  // A command of alpha at the current clock, valid 30 s.
  Command textCommand(const std::string& id, const std::string& action, const std::string& payload,
                      uint64_t epoch = 1) const {
    Command c = command("alpha", id, action, payload);
    c.epoch = epoch;
    c.issued = clock.load();
    c.expires = clock.load() + 30;
    return c;
  }
  Grant textGrant() const {
    Grant g = grant("alpha");
    g.actions = kTextActions;
    g.notBefore = clock.load() - 3600;
    g.expires = clock.load() + 3600;
    return g;
  }
  Request signedRequest(const Command& c) const { return request(textGrant(), c); }

  // The lease acquisition bound to the fence (epoch 1).
  std::string acquireCode(Engine& e) {
    std::string payload = Canonical(WriterChange{2, Writer{}, 60, fence});
    return CodeOf([&] { e.Execute(signedRequest(textCommand("acquire", "security.writer.acquire", payload)), payload); });
  }

  // The envelope of an effect input under the fence.
  std::string envelope(const std::string& input) const {
    return Canonical(TaskEffectEnvelope{1, taskFenceHash(fence), Bytes(input), std::nullopt});
  }
  TaskTextRequest textRequest() const { return TaskTextRequest{1, task, "chat-1", checkpoint, Hash(input)}; }

  // One generate effect: its request and payload.
  struct Effect {
    Request request;
    std::string payload;
  };
  Effect generate(const std::string& id, int64_t expiresIn = 30) const {
    Effect e;
    e.payload = envelope(Canonical(textRequest()));
    Command c = textCommand(id, "agent.text.generate", e.payload);
    c.expires = c.issued + expiresIn;
    e.request = signedRequest(c);
    return e;
  }
  Effect write(const std::string& id, const std::string& text = "file text") const {
    Effect e;
    e.payload = envelope(text);
    e.request = signedRequest(textCommand(id, "files.write", e.payload));
    return e;
  }
  // The stop of a generate effect under command id `id`.
  Effect stop(const Effect& original, const std::string& id) const {
    Effect e;
    e.payload = Canonical(TaskTextStopRequest{1, original.request, Bytes(original.payload)});
    e.request = signedRequest(textCommand(id, "agent.text.stop", e.payload));
    return e;
  }

  static Receipt receiptOf(const Signed& s) { return Strict<Receipt>(Decode(s.body, -1)); }
  static Command commandOf(const Request& r) { return Strict<Command>(Decode(r.command.body, -1)); }
};

}  // namespace security::testing
