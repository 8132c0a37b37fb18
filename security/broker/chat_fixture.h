// The chat and task runtime operations of one installed node: the test
// installation with both targets, the task runtime installed over a
// transport that gives no session, controllers that are the stand-in over
// one effect ledger, and a draft builder that stores the task's draft as
// the real preparation would once every target answered. Requests travel
// through the socket's operation table as lines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "security/broker/chat_submission.h"
#include "security/broker/conversation_source.h"
#include "security/broker/installation_test_fixture.h"
#include "security/broker/socket_fixture.h"
#include "security/broker/task_runtime_ops.h"
#include "security/json.h"

namespace security::testing {

struct ChatTest : InstallationTest {
  TaskRuntimeInstallation record = installTasks();
  ControllerMaker controllers;
  std::shared_ptr<NoSession> connector = std::make_shared<NoSession>();
  // Calls of the draft builder, and what runs first in each (may throw).
  std::atomic<int> builds{0};
  std::function<void()> beforeBuild;
  ConversationSource source{"codex", "proj-1", "thread-1"};

  void SetUp() override {
    InstallationTest::SetUp();
    controllers.ledger = std::make_shared<EffectLedger>();
    controllers.stoppable = true;
    tasks->controllers = controllers.factory();
    install();
    bind(source);
  }

  // Installs the task runtime in the open server, with the test's draft
  // builder in place of the preparation.
  void install() {
    ASSERT_EQ(CodeOf([&] {
                tasks->InstallTaskRuntime(*s, "net-1", [this](const std::string&) {
                  TaskTransportLink link;
                  link.connector = connector;
                  link.exchange = [](const CallContext&, const std::string&, const Request&, std::string_view) {
                    return Signed{};
                  };
                  return link;
                });
              }),
              "");
    s->taskDraftBuilder = [this](const CallContext&, const std::string&, const std::string& conversation,
                                 const std::string& task) {
      ++builds;
      if (beforeBuild) beforeBuild();
      SaveTaskRuntimeBootstrap(*s, draftFrom(record, task, conversation), record.preferredTargets);
    };
  }

  // The node restarted: the server opened again on the same directory.
  void reopen() {
    s->Close();
    s = node.open("", "", services());
    s->clock = [this] { return now; };
    install();
  }

  EffectLedger& ledger() { return *controllers.ledger; }

  // Binds a source in the network's source book ("memory.source.ensure").
  std::string bind(const ConversationSource& src) {
    std::lock_guard<std::mutex> lock(s->mu);
    Wire w;
    w.op = "memory.source.ensure";
    w.source = src;
    Reply r = conversationSource(*s, w, s->loadMemoryConfig("net-1"));
    return r.at("conversation").text;
  }

  // One request served as a line; the parsed reply.
  json::Value ask(const Wire& w) { return json::ParseStrict(serveLine(*s, Canonical(w))); }
  json::Value ask(const std::string& line) { return json::ParseStrict(serveLine(*s, line)); }
  // The reply's code ("" when allowed).
  static std::string codeOf(const json::Value& v) {
    const json::Value* allowed = at(v, {"allowed"});
    if (allowed && allowed->boolean) return "";
    const json::Value* code = at(v, {"code"});
    return code ? code->text : "<no code>";
  }
  static std::string textAt(const json::Value& v, const char* key) {
    const json::Value* x = at(v, {key});
    return x ? x->text : "<absent>";
  }
  static bool flagAt(const json::Value& v, const char* key) {
    const json::Value* x = at(v, {key});
    return x && x->boolean;
  }

  Wire submitRequest(const std::string& requestID, const std::string& input = "hello there",
                     const std::optional<ConversationSource>& src = std::nullopt) {
    Wire w;
    w.op = "task.chat.submit";
    w.network = "net-1";
    w.taskSubmission = TaskSubmission{requestID, src.value_or(source), input};
    return w;
  }
  Wire stateRequest(const std::optional<ConversationSource>& src = std::nullopt) {
    Wire w;
    w.op = "task.chat.state";
    w.network = "net-1";
    w.source = src.value_or(source);
    return w;
  }
  Wire stopRequest(const std::string& requestID) {
    Wire w;
    w.op = "task.chat.stop";
    w.network = "net-1";
    w.source = source;
    w.key = requestID;
    return w;
  }
  Wire runtimeRequest(const std::string& op, const std::string& task, const std::string& conversation,
                      const std::string& effect) {
    Wire w;
    w.op = op;
    w.network = "net-1";
    w.taskRuntime = TaskRuntimeRequest{task, conversation, effect};
    return w;
  }

  json::Value submit(const std::string& requestID, const std::string& input = "hello there") {
    return ask(submitRequest(requestID, input));
  }
  json::Value state() { return ask(stateRequest()); }

  // The number of events in the network's memory log.
  size_t events() {
    std::lock_guard<std::mutex> lock(s->mu);
    return s->openMemory("net-1").store->Events().size();
  }
  size_t keptHandles() {
    std::lock_guard<std::mutex> lock(s->mu);
    return s->taskControllers.size();
  }
};

}  // namespace security::testing
