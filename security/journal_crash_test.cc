// A child process appends large records to the ledger and is killed at
// random moments; every reopen must succeed and hold every record the child
// had acknowledged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "security/ledger_fixture.h"

namespace security {
namespace {

using testing::digestOf;
using testing::Keys;
using testing::TempDir;

// The state key of the n-th record of the child. Its id fills the record to
// `bytes`, so most lines span many pages and a kill can land inside a write.
std::string recordID(uint32_t n, size_t bytes) {
  std::string id = "n" + std::to_string(n) + "-";
  id.resize(bytes, 'x');
  return "net-1:agent:" + id;
}

// The system's calls, announcing each write on a pipe just before it starts
// so the parent can aim its kill at the write.
class AnnouncingOps : public FileOps {
 public:
  explicit AnnouncingOps(int fd) : fd_(fd) {}
  ssize_t write(int fd, const void* data, size_t n) override {
    if (::write(fd_, "w", 1) != 1) _exit(3);
    return ::write(fd, data, n);
  }
  int sync(int fd) override { return ::fsync(fd); }

 private:
  int fd_;
};

// Runs in the child: appends records of random size from `first` on,
// announcing each write on `writing`, and after each append returns reports
// its number on `ack`. Never returns.
[[noreturn]] void appendUntilKilled(const std::string& dir, const std::string& key, const LocalPolicy& policy,
                                    uint32_t first, int writing, int ack) {
  try {
    AnnouncingOps ops(writing);
    JournalOptions options;
    options.files = &ops;
    auto j = openJournal(dir, key, options);
    j->policy(policy, policyHash(policy));
    std::mt19937 rng(first);
    for (uint32_t n = first;; ++n) {
      size_t bytes = 4096 + rng() % 100000;
      j->append(testing::attemptRecord(recordID(n, bytes), digestOf(std::to_string(n))));
      if (::write(ack, &n, sizeof n) != sizeof n) _exit(3);
    }
  } catch (...) {
    _exit(2);
  }
}

TEST(LedgerCrash, KilledMidAppendLosesNothingAcknowledged) {
  Keys k;
  const LocalPolicy policy = testing::samplePolicy(k);
  const std::string key = RandomBytes(32);
  std::mt19937 rng(std::random_device{}());
  std::unique_ptr<TempDir> tmp;
  std::string dir;
  std::set<uint32_t> acknowledged;
  uint32_t next = 0;
  int torn = 0;

  for (int round = 0; round < 200; ++round) {
    // A new ledger now and then keeps each replay short.
    if (!tmp || acknowledged.size() > 3) {
      tmp = std::make_unique<TempDir>();
      dir = tmp->file("ledger");
      acknowledged.clear();
    }
    int fds[2], writes[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::pipe(writes), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::close(writes[0]);
      appendUntilKilled(dir, key, policy, next, writes[1], fds[1]);
    }
    ::close(fds[1]);
    ::close(writes[1]);
    // Kill at a random moment around one of the first few writes: before
    // it, inside it, during the flush or after the acknowledgement.
    for (int w = int(rng() % 4); w > 0; --w) {
      char c;
      if (::read(writes[0], &c, 1) != 1) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    ::kill(pid, SIGKILL);
    ::close(writes[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);
    uint32_t n;
    while (::read(fds[0], &n, sizeof n) == sizeof n) {
      acknowledged.insert(n);
      next = std::max(next, n + 1);
    }
    ::close(fds[0]);
    next += 1000;  // the next child's numbers never meet a torn record's

    std::string bytes = testing::readFile(dir + "/" + kJournalLog);
    // A kill that stopped a write at a page edge just before its newline
    // leaves a whole line without it, which was never acknowledged either:
    // the open cuts it like any torn line.
    if (!bytes.empty() && bytes.back() != '\n') ++torn;
    std::unique_ptr<Journal> j;
    ASSERT_EQ(CodeOf([&] { j = openJournal(dir, key); }), "") << "round " << round;
    size_t present = 0;
    for (const auto& [id, state] : j->states()) {
      uint32_t num = uint32_t(std::stoul(id.substr(id.find(":n", 6) + 2)));
      EXPECT_EQ(state.digest, digestOf(std::to_string(num))) << id.substr(0, 24);
      if (acknowledged.count(num)) ++present;
    }
    EXPECT_EQ(present, acknowledged.size()) << "round " << round;
    j->Close();
  }
  std::cout << "[ crash    ] torn last lines cut: " << torn << " of 200 kills\n";
}

}  // namespace
}  // namespace security
