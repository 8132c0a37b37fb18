// A chat between two installations, each served by the built node program
// on one loopback relay: the actor's task runtime, installed by the test
// installer, turns a chat message into a task whose text generation runs on
// the provider installation's stand-in provider process, and the client
// reads the proposed text back from the actor's chat state.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "securetransport/bridge/in_process_streams.h"
#include "securetransport/cmd/orvande/chat_nodes_fixture.h"
#include "securetransport/cmd/orvande/hosted_node_fixture.h"

namespace security::node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TwoNodeChat : ::testing::Test, ChatNodes {};

TEST_F(TwoNodeChat, AMessageComesBackAsTheProvidersProposedText) {
  ASSERT_NO_FATAL_FAILURE(bringUp(R"("wait_file":)" + jsonString(releaseFile) +
                                  R"(,"reply_text":"the stand-in's answer","reply_provider":"codex",)"
                                  R"("reply_profile":")" + Hash("provider profile") + "\""));
  const std::string before = state();
  EXPECT_EQ(text(before, {"allowed"}), "true") << before;
  EXPECT_EQ(text(before, {"pending"}), "false") << before;

  const std::string started = submit("req-1");
  ASSERT_EQ(text(started, {"allowed"}), "true") << started;
  EXPECT_EQ(text(started, {"pending"}), "true") << started;
  EXPECT_EQ(text(started, {"execution_authorized"}), "false") << started;
  const std::string effect = text(started, {"id"});
  EXPECT_EQ(effect.rfind("chat-", 0), 0u) << started;

  // While the generation waits on the provider: the same request resumes
  // its submission, a new one waits for it to end.
  const std::string again = submit("req-1");
  EXPECT_EQ(text(again, {"allowed"}), "true") << again;
  EXPECT_EQ(text(again, {"id"}), effect) << again;
  EXPECT_EQ(text(submit("req-2", "next message"), {"code"}), "chat_submission_pending");
  EXPECT_EQ(text(submit("req-1", "another text"), {"code"}), "chat_submission_request_conflict");

  ASSERT_TRUE(waitGenerationStarted(40s)) << state();
  testing::writeText(releaseFile, "go");
  const std::string done = terminal(40s);
  ASSERT_EQ(text(done, {"phase"}), "terminal") << done;
  EXPECT_EQ(text(done, {"text"}), "the stand-in's answer") << done;
  EXPECT_EQ(text(done, {"pending"}), "false") << done;
  EXPECT_EQ(text(done, {"id"}), effect) << done;
  EXPECT_EQ(text(done, {"request_id"}), "req-1") << done;
  EXPECT_TRUE(gone(generationPid(), 10s));

  // The ended submission resubmitted is still the same effect, terminal.
  const std::string resubmitted = submit("req-1");
  EXPECT_EQ(text(resubmitted, {"id"}), effect) << resubmitted;
  EXPECT_EQ(text(resubmitted, {"phase"}), "terminal") << resubmitted;

  // The thread's next message is a new task. The first task gave back its
  // writer lease on the provider when it ended, so the next one is
  // prepared and runs at once.
  const std::string next = submit("req-2", "next message");
  ASSERT_EQ(text(next, {"allowed"}), "true") << next;
  EXPECT_NE(text(next, {"id"}), effect) << next;
  const std::string second = terminal(40s);
  ASSERT_EQ(text(second, {"phase"}), "terminal") << second;
  EXPECT_EQ(text(second, {"request_id"}), "req-2") << second;
  EXPECT_EQ(text(second, {"text"}), "the stand-in's answer") << second;
}

// Both nodes hosted in this process, as the relay benchmark runs them: over
// the relay, and over in-process streams that the relay never sees, the
// same two messages come back as the provider's text, and each node ends
// serving with status 0 through its hosting hook.
TEST(HostedChat, BothRoadsCarryTheSameChat) {
  for (bool inProcess : {false, true}) {
    bridge::testing::InProcessStreams streams;
    BasicChatNodes<HostedNode> nodes;
    if (inProcess) {
      nodes.make = [&streams, origin = nodes.origin](const std::string& device, const std::string& network) {
        return std::make_unique<HostedNode>(device, network, origin,
                                            [&streams](bridge::Config c) { return streams.transport(std::move(c)); });
      };
    }
    ASSERT_NO_FATAL_FAILURE(nodes.bringUp(ChatNodes::answering("the hosted answer"))) << inProcess;
    for (const char* id : {"req-1", "req-2"}) {
      const std::string started = nodes.submit(id);
      ASSERT_EQ(text(started, {"allowed"}), "true") << inProcess << started;
      const std::string done = nodes.terminal(40s);
      ASSERT_EQ(text(done, {"phase"}), "terminal") << inProcess << done;
      EXPECT_EQ(text(done, {"text"}), "the hosted answer") << inProcess << done;
      EXPECT_EQ(text(done, {"request_id"}), id) << inProcess << done;
    }
    EXPECT_EQ(nodes.relay.hellos().empty(), inProcess) << inProcess;
    nodes.actor->stop();
    nodes.provider->stop();
  }
}

// Without the owner's leave to release, a task's writer lease on the
// provider outlives the task until it expires: the thread's next message
// is refused with the provider's own code, and nothing of it starts.
TEST_F(TwoNodeChat, ALeaseThatMayNotBeReleasedHoldsTheNextTaskBack) {
  ownerActions.erase(std::find(ownerActions.begin(), ownerActions.end(), "security.writer.release"));
  ASSERT_NO_FATAL_FAILURE(bringUp(answering("first answer")));
  ASSERT_EQ(text(submit("req-1"), {"allowed"}), "true");
  const std::string done = terminal(40s);
  ASSERT_EQ(text(done, {"phase"}), "terminal") << done;
  const pid_t first = generationPid();

  const std::string next = submit("req-2", "next message");
  EXPECT_EQ(text(next, {"code"}), "peer_rejected:task_preparation_writer_busy") << next;
  const std::string after = state();
  EXPECT_EQ(text(after, {"request_id"}), "req-2") << after;
  EXPECT_EQ(text(after, {"pending"}), "true") << after;
  EXPECT_EQ(generationPid(), first);
}

// A stop while the effect runs ends the provider's generation process: the
// stand-in acknowledges the stop and is gone, and the chat ends stopped.
TEST_F(TwoNodeChat, AStopInStartingEndsTheProvidersProcess) {
  ASSERT_NO_FATAL_FAILURE(bringUp(R"("wait_file":)" + jsonString(releaseFile) + R"(,"term_ack":true)"));
  const std::string started = submit("req-1");
  ASSERT_EQ(text(started, {"phase"}), "starting") << started;
  ASSERT_TRUE(waitGenerationStarted(40s)) << state();
  const pid_t pid = generationPid();
  ASSERT_FALSE(gone(pid, 0s));

  const std::string stopped = stop("req-1");
  ASSERT_EQ(text(stopped, {"allowed"}), "true") << stopped;
  EXPECT_EQ(text(stopped, {"stop_requested"}), "true") << stopped;
  EXPECT_EQ(text(stopped, {"stop_error"}), "") << stopped;
  EXPECT_TRUE(gone(pid, 20s));
  const std::string done = terminal(40s);
  ASSERT_EQ(text(done, {"phase"}), "terminal") << done;
  EXPECT_EQ(text(done, {"state"}), "failed") << done;
  EXPECT_EQ(text(done, {"code"}), "task_text_stopped") << done;
  EXPECT_EQ(text(done, {"text"}), "") << done;
  EXPECT_EQ(text(done, {"pending"}), "false") << done;
}

// A stop that comes while the submit prepares the runtime (the record
// admitted, the provider's readiness held) is applied before the start: no
// generation process ever runs and the chat ends stopped.
TEST_F(TwoNodeChat, AStopInAdmittedIsAppliedBeforeTheStart) {
  ASSERT_NO_FATAL_FAILURE(bringUp(R"("wait_file":)" + jsonString(releaseFile + "-never") + R"(,"term_ack":true)",
                                  R"("pid_file":)" + jsonString(readinessPidFile) + R"(,"wait_file":)" +
                                      jsonString(releaseFile) + ","));
  std::string started;
  std::thread submitting([&] { started = submit("req-1"); });
  const auto end = Clock::now() + 40s;
  while (pidIn(readinessPidFile) == 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  const bool preparing = pidIn(readinessPidFile) != 0;
  std::string stopped;
  if (preparing) stopped = stop("req-1");
  testing::writeText(releaseFile, "go");
  submitting.join();
  ASSERT_TRUE(preparing) << started;
  EXPECT_EQ(text(stopped, {"allowed"}), "true") << stopped;
  EXPECT_EQ(text(stopped, {"stop_requested"}), "true") << stopped;
  // Nothing had started when the stop came.
  EXPECT_EQ(text(stopped, {"phase"}), "recovery_required") << stopped;

  ASSERT_EQ(text(started, {"allowed"}), "true") << started;
  const std::string done = terminal(40s);
  ASSERT_EQ(text(done, {"phase"}), "terminal") << done;
  EXPECT_EQ(text(done, {"state"}), "failed") << done;
  EXPECT_EQ(text(done, {"code"}), "task_text_stopped") << done;
  EXPECT_EQ(text(done, {"stop_requested"}), "true") << done;
  EXPECT_EQ(generationPid(), 0);
}

// The task runtime operations asked directly over the actor's socket run
// the same road: an admission, a preparation that observes the provider, a
// start and the status of the effect until it is terminal with the text.
TEST_F(TwoNodeChat, TheRuntimeOperationsRunATaskDirectly) {
  ASSERT_NO_FATAL_FAILURE(bringUp(answering("a direct answer")));
  Wire admit = op("task.runtime.admit", kNetwork);
  admit.taskSubmission = TaskSubmission{"req-1", kSource, "hello there"};
  const std::string admitted = actor->ask(admit);
  ASSERT_EQ(text(admitted, {"allowed"}), "true") << admitted;
  EXPECT_EQ(text(admitted, {"context_only"}), "true") << admitted;
  EXPECT_EQ(text(admitted, {"execution_authorized"}), "false") << admitted;
  const std::string task = text(admitted, {"admission", "source", "task"});
  const std::string conversation = text(admitted, {"admission", "source", "conversation"});
  EXPECT_EQ(text(actor->ask(admit), {"admission", "source", "task"}), task);

  auto runtime = [&](const std::string& name, const std::string& effect = "effect-1") {
    Wire w = op(name, kNetwork);
    w.taskRuntime = TaskRuntimeRequest{task, conversation, effect};
    return actor->ask(w);
  };
  EXPECT_EQ(text(runtime("task.runtime.status"), {"code"}), "runtime_bootstrap_unavailable");
  const std::string prepared = runtime("task.runtime.prepare");
  ASSERT_EQ(text(prepared, {"allowed"}), "true") << prepared;
  EXPECT_EQ(text(runtime("task.runtime.status"), {"code"}), "task_runtime_not_found");
  const std::string started = runtime("task.runtime.start");
  ASSERT_EQ(text(started, {"allowed"}), "true") << started;

  const auto end = Clock::now() + 40s;
  // The effect's status, read again until it is terminal or time is up.
  auto untilTerminal = [&] {
    std::string s = runtime("task.runtime.status");
    while (text(s, {"runtime", "phase"}) != "terminal" && Clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      s = runtime("task.runtime.status");
    }
    return s;
  };
  const std::string status = untilTerminal();
  ASSERT_EQ(text(status, {"runtime", "phase"}), "terminal") << status;
  EXPECT_EQ(text(status, {"runtime", "state"}), "completed") << status;
  EXPECT_EQ(text(status, {"runtime", "code"}), "text_proposed") << status;
  EXPECT_EQ(text(status, {"runtime", "text"}), "a direct answer") << status;
  const pid_t generated = generationPid();
  ASSERT_NE(generated, 0);

  // Started again, the effect ends as it did from what the memory log
  // holds: the provider generates nothing a second time.
  const std::string again = runtime("task.runtime.start");
  ASSERT_EQ(text(again, {"allowed"}), "true") << again;
  const std::string resumed = untilTerminal();
  EXPECT_EQ(text(resumed, {"runtime", "phase"}), "terminal") << resumed;
  EXPECT_EQ(text(resumed, {"runtime", "text"}), "a direct answer") << resumed;
  EXPECT_EQ(generationPid(), generated);

  // The turn lookup on the actor answers for the bound source's
  // conversation.
  Wire lookup = op("memory.task.resolve", kNetwork);
  lookup.source = kSource;
  lookup.key = "turn-1";
  lookup.messageIDs = List<std::string>{"msg-1"};
  const std::string found = actor->ask(lookup);
  ASSERT_EQ(text(found, {"allowed"}), "true") << found;
  EXPECT_EQ(text(found, {"found"}), "false") << found;
  EXPECT_EQ(text(found, {"conversation"}), conversation) << found;
}

}  // namespace
}  // namespace security::node
