// A node killed at random points while it binds sources, stores new
// projects and rotates a conversation: every reopen (which removes an
// unfinished rewrite) loads both sealed books, each either as it was before
// the interrupted write or after it, and every acknowledged binding and move
// is there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "security/broker/source_fixture.h"
#include "security/kill_fixture.h"

namespace security {
namespace {

using testing::chatSource;
using testing::Node;
using testing::reportLine;

constexpr int kKills = 200;
constexpr const char* kProvider = "codex";

// Lines the child reports on its pipe: "b <thread> <project>" before and
// "B <thread> <project>" after an ensure, "r <request id>" before and
// "R <request id>" after a move,
// "D <microseconds>" when the round's work is done, "E <code>" on a failure.
Wire ensureRequest(const ConversationSource& s) {
  Wire w;
  w.op = "memory.source.ensure";
  w.network = "net-1";
  w.source = s;
  return w;
}

bool moving(int round) { return round % 4 == 3; }

// Binds a new thread and gives the first one another project.
void ensureRound(Server& s, const memoryConfig& config, int round, int fd) {
  auto ensure = [&](const std::string& thread, const std::string& project) {
    reportLine(fd, "b " + thread + " " + project);
    conversationSource(s, ensureRequest(chatSource(thread, project, kProvider)), config);
    reportLine(fd, "B " + thread + " " + project);
  };
  const std::string k = std::to_string(round);
  ensure("s-" + k, "p-" + k);
  if (round > 0) ensure("s-0", "q-" + k);
}

// Writes a new checkpoint of this device, then moves the conversation to a
// new thread from wherever its chain stands now.
void moveRound(Server& s, const memoryConfig& config, MemoryStore& store, int round, int fd) {
  const std::string k = std::to_string(round);
  const sourceBook roots = loadSourceBook(s, config);
  const runtimeSourceBook chain = loadRuntimeSources(s, config, roots);
  const ConversationSource root = chatSource("root", "proj", kProvider);
  const std::string conversation = roots.sources.at(sourceID(root)).conversation;
  ConversationSource current = root;
  uint64_t epoch = 0;
  for (const sourceTransition& t : chain.entries) {
    current = t.request.next;
    epoch = t.epoch;
  }
  SecretBytes key(s.credentials.deviceKey());
  Ed25519Signer signer(key.view());
  store.AppendCheckpointReference("dev-1", conversation, "cp-" + k, "t1", "summary " + k, "", {}, &signer);
  Wire w;
  w.op = "memory.source.rotate";
  w.network = "net-1";
  w.rotation =
      testing::rotation("r-" + k, conversation, epoch, current, chatSource("n-" + k, "proj", kProvider), "cp-" + k);
  reportLine(fd, "r r-" + k);
  sourceRotation(s, w, config, store);
  reportLine(fd, "R r-" + k);
}

// One round of work on the open server (every fourth round moves, the
// others bind), then waits to be killed. The time it reports runs from
// `forked`, the parent's clock reading before the fork, so it is on the
// same scale as the parent's wait before the kill, whatever the fork and
// the child's start cost.
[[noreturn]] void work(Server& s, int round, int fd, std::chrono::steady_clock::time_point forked) {
  try {
    Server::OpenedMemory opened = s.openMemory("net-1");
    if (!moving(round)) {
      ensureRound(s, opened.config, round, fd);
    } else {
      moveRound(s, opened.config, *opened.store, round, fd);
    }
  } catch (const std::exception& e) {
    reportLine(fd, std::string("E ") + e.what());
  }
  const auto spent = std::chrono::steady_clock::now() - forked;
  reportLine(fd, "D " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(spent).count()));
  for (;;) ::pause();
}

// What the parent knows of the child's work.
struct Ledger {
  std::set<std::string> acked;                           // threads whose binding was acknowledged
  std::map<std::string, std::set<std::string>> projects;  // thread -> projects it may hold now
  std::set<std::string> moves;                            // acknowledged request ids
  std::set<std::string> tried;                            // request ids of every move begun
  std::string failure;
  int64_t doneMicros = -1;

  void read(int fd) {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    std::istringstream lines(all);
    std::string kind, a, b;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      words >> kind >> a >> b;
      if (kind == "b") projects[a].insert(b);
      if (kind == "B") {
        acked.insert(a);
        projects[a] = {b};
      }
      if (kind == "r") tried.insert(a);
      if (kind == "R") moves.insert(a);
      if (kind == "D") doneMicros = std::stoll(a);
      if (kind == "E") failure = line;
    }
  }
};

// Loads both books on a freshly opened server and checks them against
// what was acknowledged.
void verifyReopened(Server& s, const Ledger& ledger, int round) {
  std::lock_guard<std::mutex> lock(s.mu);
  const memoryConfig config = s.loadMemoryConfig("net-1");
  sourceBook book;
  runtimeSourceBook chain;
  const std::string code = CodeOf([&] {
    book = loadSourceBook(s, config);
    chain = loadRuntimeSources(s, config, book);
  });
  ASSERT_EQ(code, "") << "round " << round;
  size_t expected = 1;  // the root
  for (const auto& [thread, possible] : ledger.projects) {
    auto b = book.sources.find(sourceID(chatSource(thread, "any", kProvider)));
    // Never acknowledged: absent, or written just before a kill.
    if (b == book.sources.end()) {
      EXPECT_EQ(ledger.acked.count(thread), 0u) << "round " << round << " lost " << thread;
      continue;
    }
    ++expected;
    EXPECT_EQ(possible.count(b->second.source.project), 1u) << thread << " holds " << b->second.source.project;
  }
  EXPECT_EQ(book.sources.size(), expected) << "round " << round;
  std::set<std::string> held;
  for (const sourceTransition& t : chain.entries) held.insert(t.request.requestID);
  for (const std::string& id : ledger.moves) EXPECT_EQ(held.count(id), 1u) << "round " << round << " lost " << id;
  for (const std::string& id : held) EXPECT_EQ(ledger.tried.count(id), 1u) << "round " << round << " " << id;
}

TEST(SourceCrashTest, KilledWritesLeaveTheOldOrTheNewBook) {
  testing::killTestsOnMemoryFiles();
  Node node;
  {
    auto s = node.open();
    std::lock_guard<std::mutex> lock(s->mu);
    s->initializeMemory("net-1");
    Server::OpenedMemory opened = s->openMemory("net-1");
    const Reply bound = conversationSource(*s, ensureRequest(chatSource("root", "proj", kProvider)), opened.config);
    SecretBytes key(s->credentials.deviceKey());
    Ed25519Signer signer(key.view());
    opened.store->Append("dev-1", bound.at("conversation").text, "t1",
                         testing::transcriptPayload(testing::created("t1", "goal")), &signer);
  }
  std::mt19937 random(std::random_device{}());
  Ledger ledger;
  int64_t spans[2] = {20000, 20000};  // microseconds the kills of each round kind are spread over
  bool finishedOnce[2] = {false, false};
  int finished = 0;
  for (int round = 0; round < kKills; ++round) {
    auto s = node.open();
    verifyReopened(*s, ledger, round);
    if (::testing::Test::HasFatalFailure()) return;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->openMemory("net-1");
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const auto forked = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      work(*s, round, fds[1], forked);
    }
    ::close(fds[1]);
    // The wait runs from the same clock reading as the child's report, so
    // the fork's own cost in the parent does not push every kill past a
    // short round's end.
    std::this_thread::sleep_until(
        forked + std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, spans[moving(round)])(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ledger.doneMicros = -1;
    ledger.read(fds[0]);
    ::close(fds[0]);
    ASSERT_EQ(ledger.failure, "") << "round " << round;
    // Keep the kills inside the work however loaded or slow the machine is:
    // about a third of the rounds finish before their kill. Until a round of
    // a kind has finished once, its span doubles, so a slow machine reaches
    // the length of the work within a few rounds.
    int64_t& span = spans[moving(round)];
    bool& seen = finishedOnce[moving(round)];
    if (ledger.doneMicros >= 0) {
      ++finished;
      seen = true;
      span = std::max(ledger.doneMicros, span * 4 / 5);
    } else {
      span = std::min<int64_t>(seen ? span * 9 / 8 : span * 2, 5'000'000);
    }
    s->Close();
  }
  auto s = node.open();
  verifyReopened(*s, ledger, kKills);
  // Most kills landed inside the work, and the work moved on.
  EXPECT_LT(finished, kKills / 2);
  EXPECT_GT(ledger.moves.size(), 5u);
}

}  // namespace
}  // namespace security
