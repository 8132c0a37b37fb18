// A receiver killed at random points while it accepts a memory share keeps
// a coherent state: after a restart its configuration is the old or the new
// one, the consent is pending or names the packet, and the sender's re-send
// of the same packet completes the acceptance.
//
// The receivers are forked by a small helper process that the test forks
// first, while it is still small: a fork of the grown, sanitized test
// process pays for every page its copy touches, which would stretch the
// acceptance tenfold and unevenly.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "security/broker/exchange_fixture.h"

namespace security {
namespace {

using testing::readFile;
using testing::SharePair;
using testing::writeFile;

// One acceptance to run: the receiver's directory and clock, the packet
// and the session binding.
struct AcceptTask {
  std::string dir;
  int64_t clock = 0;
  Signed packet;
  std::string network, local, peer, localKey, peerKey;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("dir", &AcceptTask::dir),           field("clock", &AcceptTask::clock),
                      field("packet", &AcceptTask::packet),     field("network", &AcceptTask::network),
                      field("local", &AcceptTask::local),       field("peer", &AcceptTask::peer),
                      field("local_key", &AcceptTask::localKey), field("peer_key", &AcceptTask::peerKey)};
  }
};

bool readAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t got = ::read(fd, c, n);
    if (got <= 0) return false;
    c += got;
    n -= size_t(got);
  }
  return true;
}

bool writeAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t put = ::write(fd, c, n);
    if (put <= 0) return false;
    c += put;
    n -= size_t(put);
  }
  return true;
}

// The receiver: opens the server, runs the reads of an acceptance once
// (so the timed part is the acceptance itself), says 'r', accepts, says
// 'd' and waits to be killed.
[[noreturn]] void receive(const AcceptTask& t, int report) {
  try {
    auto s = Server::OpenWithLocalRoles(t.dir, "", "");
    s->clock = [clock = t.clock] { return clock; };
    const ChannelBinding b{t.network, t.local, t.peer, "", t.localKey, t.peerKey};
    {
      std::lock_guard<std::mutex> lock(s->mu);
      const std::string dir = s->memoryDirectory(b.network);
      s->services().peer->PeerPublic(*s, b.network, b.peer);
      s->loadMemoryConfig(b.network);
      std::optional<MemoryConsent> c = readReceiveConsent(dir);
      if (c) VerifyMemoryShare(t.packet, b, c->ownerKey, c->requestID, c->allowWrite, s->now());
    }
    if (::write(report, "r", 1) != 1) ::_exit(2);
    AcceptMemoryShare(*s, t.packet, b);
    if (::write(report, "d", 1) != 1) ::_exit(2);
  } catch (...) {
    if (::write(report, "e", 1) != 1) ::_exit(2);
  }
  for (;;) ::pause();
}

// The helper: for each task read from `tasks` it forks a receiver, answers
// its pid, waits for it to end and answers its wait status. Ends when `tasks`
// closes.
[[noreturn]] void helper(int tasks, int answers, int report) {
  for (;;) {
    uint32_t n = 0;
    if (!readAll(tasks, &n, sizeof n)) ::_exit(0);
    std::string text(n, '\0');
    if (!readAll(tasks, text.data(), n)) ::_exit(0);
    const AcceptTask t = Strict<AcceptTask>(text);
    const pid_t pid = ::fork();
    if (pid == 0) receive(t, report);
    const int32_t child = int32_t(pid);
    if (!writeAll(answers, &child, sizeof child)) ::_exit(1);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) != pid) status = -1;
    const int32_t ended = int32_t(status);
    if (!writeAll(answers, &ended, sizeof ended)) ::_exit(1);
  }
}

struct Helper {
  pid_t pid = -1;
  int tasks = -1, answers = -1, report = -1;

  void start() {
    int t[2], a[2], r[2];
    ASSERT_EQ(::pipe(t), 0);
    ASSERT_EQ(::pipe(a), 0);
    ASSERT_EQ(::pipe(r), 0);
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(t[1]);
      ::close(a[0]);
      ::close(r[0]);
      helper(t[0], a[1], r[1]);
    }
    ::close(t[0]);
    ::close(a[1]);
    ::close(r[1]);
    tasks = t[1];
    answers = a[0];
    report = r[0];
  }
  ~Helper() {
    if (pid <= 0) return;
    ::close(tasks);
    ::waitpid(pid, nullptr, 0);
    ::close(answers);
    ::close(report);
  }
};

TEST(ShareAcceptanceCrash, AKilledReceiverIsCompletedByTheResend) {
  Helper h;
  h.start();
  // A killed process loses no written page, flushed or not: the files may
  // live in memory, which keeps the hundred rounds fast.
  if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  SharePair p;
  // B first holds a read-only configuration; the share under test makes it
  // a writer with newer heads.
  MemoryConsent first = p.consentOnB(false);
  p.acceptOnB(p.shareFromA(first.requestID, false));
  p.appendOnA("later");
  MemoryConsent consent = p.consentOnB(true);
  const Signed packet = p.shareFromA(consent.requestID, true);
  const std::string digest = memoryDigest(packet);
  const ChannelBinding b = p.bindingOnB();
  const std::string task = Canonical(AcceptTask{p.b.dir, p.clock, packet, b.network, b.local, b.peer,
                                                b.localSigningKey, b.peerSigningKey});

  std::string dir;
  {
    std::lock_guard<std::mutex> lock(p.sb->mu);
    dir = p.sb->memoryDirectory("net-a");
  }
  const std::string configFile = dir + "/" + kMemoryConfigFile;
  const std::string consentFile = dir + "/" + kReceiveConsentFile;
  const std::string oldConfigBytes = readFile(configFile), oldConsentBytes = readFile(consentFile);
  const std::string oldConfig = Canonical(p.configOf(*p.sb));

  // One acceptance here gives the new state and a first bound of the kill
  // delay. The bound then follows the outcomes: longer after a kill that
  // came before any write, shorter after one that came too late, so the
  // kills spread over the whole acceptance.
  auto t0 = std::chrono::steady_clock::now();
  p.acceptOnB(packet);
  double bound =
      double(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  const std::string newConfig = Canonical(p.configOf(*p.sb));
  ASSERT_NE(oldConfig, newConfig);
  p.sb.reset();

  std::mt19937 random(std::random_device{}());
  int pendingOld = 0, pendingNew = 0, received = 0;
  for (int round = 0; round < 100; ++round) {
    writeFile(configFile, oldConfigBytes);
    writeFile(consentFile, oldConsentBytes);
    const uint32_t n = uint32_t(task.size());
    ASSERT_TRUE(writeAll(h.tasks, &n, sizeof n) && writeAll(h.tasks, task.data(), n));
    int32_t child = 0, status = 0;
    ASSERT_TRUE(readAll(h.answers, &child, sizeof child));
    ASSERT_GT(child, 0) << "round " << round;
    char said = 0;
    ASSERT_TRUE(readAll(h.report, &said, 1));
    ASSERT_EQ(said, 'r') << "round " << round;
    const auto delay = std::uniform_int_distribution<int64_t>(0, int64_t(bound))(random);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ASSERT_EQ(::kill(pid_t(child), SIGKILL), 0);
    ASSERT_TRUE(readAll(h.answers, &status, sizeof status));
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
    // Whatever the receiver said after 'r' is in the pipe now.
    pollfd ready{h.report, POLLIN, 0};
    const bool finished = ::poll(&ready, 1, 0) == 1 && readAll(h.report, &said, 1);
    ASSERT_TRUE(!finished || said == 'd') << "the acceptance failed in round " << round;

    // Restart, then look at what the kill left.
    p.sb = p.open(p.b);
    const std::string config = Canonical(p.configOf(*p.sb));
    MemoryConsent c = p.consentOnDisk();
    ASSERT_TRUE(config == oldConfig || config == newConfig) << "round " << round;
    if (c.acceptedDigest.empty()) {
      ASSERT_FALSE(finished) << "an acknowledged acceptance was lost in round " << round;
      if (config == oldConfig) {
        ++pendingOld;
        bound *= 1.25;
      } else {
        ++pendingNew;
      }
    } else {
      ASSERT_EQ(c.acceptedDigest, digest) << "round " << round;
      ASSERT_EQ(config, newConfig) << "round " << round;
      ++received;
      bound *= 0.8;
    }

    // The sender sends the same packet again.
    EXPECT_EQ(CodeOf([&] { p.acceptOnB(packet); }), "") << "round " << round;
    EXPECT_EQ(Canonical(p.configOf(*p.sb)), newConfig) << "round " << round;
    EXPECT_EQ(p.consentOnDisk().acceptedDigest, digest) << "round " << round;
    p.sb.reset();
  }
  // Some kills came before the consent was rewritten.
  EXPECT_GT(pendingOld + pendingNew, 0);
  std::printf("kill delay bound %.0f us; kills: %d before the configuration, %d between the writes, %d after\n",
              bound, pendingOld, pendingNew, received);
}

}  // namespace
}  // namespace security
