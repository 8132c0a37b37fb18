// A node killed while clients append events and record checkpoints over its
// socket loses nothing it acknowledged: after each restart every event whose
// reply arrived is listed by "memory.read".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "security/broker/memory_fixture.h"

namespace security {
namespace {

using testing::LineClient;
using testing::Node;
using testing::parseReply;
using testing::ReplyView;

// Serves the node's socket one connection at a time until killed.
[[noreturn]] void serveForever(const std::string& dir) {
  auto server = Server::OpenWithLocalRoles(dir, "", "");
  Listener listener = Listen(dir);
  for (;;) {
    int fd = listener.accept();
    if (fd >= 0) serveWithin(*server, fd, std::chrono::seconds(10));
  }
}

// One request on a fresh connection; an empty reply when the node died.
ReplyView ask(const std::string& socket, const Wire& w) {
  try {
    LineClient c(socket, std::chrono::seconds(10));
    std::string line = c.ask(Canonical(w));
    if (line.empty()) return ReplyView{};
    return parseReply(line);
  } catch (const std::exception&) {
    return ReplyView{};
  }
}

Wire memoryRequest(const std::string& op) {
  Wire w;
  w.op = op;
  w.network = "net-1";
  return w;
}

// Waits until the restarted node answers its status.
bool answering(const std::string& socket) {
  for (int i = 0; i < 500; ++i) {
    if (ask(socket, memoryRequest("memory.status")).allowed()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Every event id that "memory.read" lists.
std::set<std::string> listed(const std::string& socket) {
  std::set<std::string> ids;
  Wire w = memoryRequest("memory.read");
  for (bool done = false; !done;) {
    ReplyView page = ask(socket, w);
    if (!page.allowed()) throw std::runtime_error("read refused: " + page.line);
    for (const json::Value& item : page.items()) {
      ids.insert(ReplyView{item, ""}.record<MemoryHeader>("header").eventID);
    }
    w.offset = page.number("next_offset");
    done = page.flag("done");
  }
  return ids;
}

TEST(MemoryCrashTest, KilledNodeLosesNoAcknowledgedEvent) {
  Node node;
  const std::string socket = node.dir + "/" + kSocketFile;
  std::mt19937 random(std::random_device{}());
  std::set<std::string> acknowledged;
  for (int round = 0; round < 4; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) serveForever(node.dir);
    ASSERT_TRUE(answering(socket)) << "round " << round;
    if (round == 0) {
      ASSERT_TRUE(ask(socket, memoryRequest("memory.initialize")).allowed());
    }
    // Everything acknowledged so far survived the last kill.
    std::set<std::string> held = listed(socket);
    for (const std::string& id : acknowledged) EXPECT_EQ(held.count(id), 1u) << "round " << round << " " << id;

    const std::string task = "t" + std::to_string(round);
    Wire created = memoryRequest("memory.append");
    created.conversation = "chat-1";
    created.eventID = "created-" + task;
    created.memoryPayload = testing::transcriptPayload(testing::created(task, "goal " + task));
    ASSERT_TRUE(ask(socket, created).allowed());
    acknowledged.insert(created.eventID);

    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 700)(random)));
      ::kill(child, SIGKILL);
    });
    for (int n = 0;; ++n) {
      Wire w = memoryRequest("memory.append");
      w.conversation = "chat-1";
      w.eventID = "r" + std::to_string(round) + "-" + std::to_string(n);
      if (n % 5 == 4) {
        w.op = "memory.checkpoint";
        w.key = task;
        w.value = "summary " + std::to_string(n);
      } else {
        w.memoryPayload = testing::messagePayload(std::string(1 + n % 3000, char('a' + n % 26)));
      }
      ReplyView r = ask(socket, w);
      if (!r.allowed()) {
        EXPECT_TRUE(r.line.empty()) << r.line;  // only the kill ends the loop
        break;
      }
      acknowledged.insert(w.eventID);
    }
    killer.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) serveForever(node.dir);
  ASSERT_TRUE(answering(socket));
  std::set<std::string> held = listed(socket);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (const std::string& id : acknowledged) EXPECT_EQ(held.count(id), 1u) << id;
  EXPECT_GT(acknowledged.size(), 8u);
}

}  // namespace
}  // namespace security
