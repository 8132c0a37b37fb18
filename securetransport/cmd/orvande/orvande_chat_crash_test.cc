// The actor node killed outright at named points of chat submissions and
// started again each time, between two built nodes on the loopback relay:
// resubmitting the same request after the restart carries every
// submission to a terminal state, and the provider's process generated at
// most once for any effect.
//
// The points are the actor's own writes: an undisturbed submission shows
// the writes that land in the actor's directory, in order, and the test
// kills one submission right after each of them (and one before the
// first), then a few more at random moments of the submission's span,
// which fall between writes too (inside an exchange with the provider).
// The event sync's cursor files are written by the memory run in the
// background, whenever a sync round ends, so they are no part of a
// submission's writes and never counted. A named round must land exactly
// its planned writes; one whose submission met the writer lease of an
// earlier task still held on the provider (a kill between a task's end and
// its release leaves the lease to its expiry) wrote less for that reason
// alone: it is settled, which waits for the lease to end, and the point is
// run again.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "securetransport/cmd/orvande/chat_nodes_fixture.h"

namespace security::node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Rounds killed at random moments after the rounds at the named points.
constexpr int kRandomKills = 6;
// How often the memory runs' leases are renewed (they run 60 s).
constexpr auto kRenewEvery = 10s;
constexpr const char* kAnswer = "the answer after a crash";

// The writes that land in the files under a directory, in the order the
// kernel reports them: a write to a file, or a file moved into place. A
// write names its file relative to the directory. Writes to the event
// sync's cursor files ("cursor-<peer>.json" and its ".new") are left out.
// Once armed, the reader kills a process the moment the given number of
// writes has landed.
class WriteWatch {
 public:
  explicit WriteWatch(const std::string& root) : root_(root), fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(fd_, 0);
    add(root);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (e.is_directory()) add(e.path().string());
    }
    reader_ = std::thread([this] { read(); });
  }
  ~WriteWatch() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    reader_.join();
    ::close(fd_);
  }

  // Forgets the writes so far; with `killAfter` above 0, kills `pid` once
  // that many writes have landed.
  void reset(size_t killAfter = 0, pid_t pid = -1) {
    std::lock_guard<std::mutex> g(mu_);
    writes_.clear();
    killAfter_ = killAfter;
    pid_ = pid;
    killed_ = false;
    last_ = Clock::now();
  }
  // Waits until the armed kill was sent, or no write has come for `quiet`
  // (the submission ended with fewer writes); whether it was sent.
  bool waitKilled(Clock::duration quiet) {
    std::unique_lock<std::mutex> g(mu_);
    while (!killed_ && Clock::now() - last_ < quiet) wrote_.wait_for(g, 50ms);
    return killed_;
  }
  // The writes since the reset, once none has come for a moment.
  std::vector<std::string> settled() {
    size_t seen = SIZE_MAX;
    for (;;) {
      std::this_thread::sleep_for(50ms);
      std::lock_guard<std::mutex> g(mu_);
      if (writes_.size() == seen) return writes_;
      seen = writes_.size();
    }
  }

 private:
  void add(const std::string& dir) {
    const int wd = inotify_add_watch(fd_, dir.c_str(), IN_MODIFY | IN_MOVED_TO | IN_CREATE);
    EXPECT_GE(wd, 0) << dir;
    std::lock_guard<std::mutex> g(mu_);
    dirs_[wd] = std::filesystem::relative(dir, root_).string();
  }
  void read() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += ssize_t(sizeof(inotify_event) + e->len);
        std::string dir;
        {
          std::lock_guard<std::mutex> g(mu_);
          dir = dirs_[e->wd];
        }
        const std::string name = (dir == "." ? "" : dir + "/") + (e->len ? e->name : "");
        if ((e->mask & IN_CREATE) && (e->mask & IN_ISDIR)) {
          add(root_ + "/" + name);
          continue;
        }
        if ((e->mask & (IN_MODIFY | IN_MOVED_TO)) == 0) continue;
        if (e->len != 0 && std::string_view(e->name).substr(0, 7) == "cursor-") continue;
        std::lock_guard<std::mutex> g(mu_);
        writes_.push_back(name);
        last_ = Clock::now();
        if (killAfter_ != 0 && writes_.size() == killAfter_ && pid_ > 0) {
          ::kill(pid_, SIGKILL);
          killed_ = true;
          wrote_.notify_all();
        }
      }
    }
  }

  const std::string root_;
  const int fd_;
  std::mutex mu_;
  std::condition_variable wrote_;
  Clock::time_point last_ = Clock::now();
  bool killed_ = false;
  std::map<int, std::string> dirs_;
  std::vector<std::string> writes_;
  size_t killAfter_ = 0;
  pid_t pid_ = -1;
  bool stop_ = false;
  std::thread reader_;
};

struct ChatKills : ::testing::Test, ChatNodes {
  const std::string effectLog = dir + "/effects.log";

  ~ChatKills() override {
    {
      std::lock_guard<std::mutex> g(renewMu_);
      renewStop_ = true;
    }
    renewWake_.notify_all();
    if (renewer_.joinable()) renewer_.join();
  }

  // Renews both memory runs' leases every kRenewEvery for the rest of the
  // test, as the app does while it is open: a run whose lease passed stops
  // for good ("memory_runtime_scope_stopped"), and a round's settling alone
  // could leave a longer gap. The actor is left alone while it is killed
  // and started again. The last answers are kept for failure messages.
  void startRenewing() {
    renewer_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(renewMu_);
      while (!renewWake_.wait_for(lock, kRenewEvery, [this] { return renewStop_; })) {
        lock.unlock();
        const std::string b =
            provider->configure({60, "scope-b", kNetwork, "lap-b", origin, "bridge-token-b"});
        std::string a;
        {
          std::lock_guard<std::mutex> g(actorMu_);
          a = actor->configure({60, "scope-a", kNetwork, "desk-a", origin, "bridge-token-a"});
        }
        lock.lock();
        keep(providerAnswers_, b);
        keep(actorAnswers_, a);
      }
    });
  }
  static void keep(std::deque<std::string>& answers, const std::string& a) {
    answers.push_back(a);
    if (answers.size() > 4) answers.pop_front();
  }

  // What a failure message shows beside the chat state: the renewals' last
  // answers and both memory runs' status now.
  std::string nodesNow() {
    std::string out;
    {
      std::lock_guard<std::mutex> g(renewMu_);
      out += "provider's last renewals:";
      for (const std::string& a : providerAnswers_) out += " " + a;
      out += "\nactor's last renewals:";
      for (const std::string& a : actorAnswers_) out += " " + a;
    }
    Wire status = op("memory.runtime.status");
    status.key = "scope-b";
    out += "\nprovider's scope: " + provider->ask(status);
    status.key = "scope-a";
    out += "\nactor's scope: " + actor->ask(status);
    return out;
  }

  // Submits the request again until its chat state is terminal. A
  // submission cut off by the kill resumes under the same request; the
  // provider may still hold the lease of a task whose release the kill cut
  // off, which ends by itself within a minute.
  std::string settle(const std::string& requestID, const std::string& input) {
    const auto end = Clock::now() + 150s;
    std::string last;
    while (Clock::now() < end) {
      last = submit(requestID, input);
      if (text(last, {"allowed"}) == "true") {
        last = terminal(30s);
        if (text(last, {"phase"}) == "terminal") return last;
      }
      std::this_thread::sleep_for(250ms);
    }
    return last;
  }

  // Kills the actor (when the watch has not) and starts it again; the writes
  // that landed before it died.
  std::vector<std::string> killAndRestart(WriteWatch& watch) {
    std::lock_guard<std::mutex> g(actorMu_);
    actor->kill();
    std::vector<std::string> landed = watch.settled();
    watch.reset();
    actor->start({"-native-task-network", kNetwork});
    EXPECT_EQ(text(actor->configure({60, "scope-a", kNetwork, "desk-a", origin, "bridge-token-a"}), {"allowed"}),
              "true");
    EXPECT_TRUE(actor->waitStatus("scope-a", "phase", "connected", 20s));
    return landed;
  }

  std::map<std::string, int> generations() const {
    std::map<std::string, int> out;
    std::ifstream in(effectLog);
    for (std::string line; std::getline(in, line);) ++out[line];
    return out;
  }

 private:
  std::mutex renewMu_, actorMu_;
  std::condition_variable renewWake_;
  bool renewStop_ = false;
  std::deque<std::string> providerAnswers_, actorAnswers_;
  std::thread renewer_;
};

// A written file's path with each hash in it cut to its first 8 digits.
std::string shortPath(const std::string& path) {
  std::string out;
  size_t run = 0;
  for (char ch : path) {
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    run = hex ? run + 1 : 0;
    if (run <= 8) out += ch;
  }
  return out;
}

// The point after the last of `landed`, the writes of a submission before
// the kill, and before the next of `clean`, an undisturbed submission's.
std::string pointName(const std::vector<std::string>& landed, const std::vector<std::string>& clean) {
  const size_t k = landed.size();
  const std::string before = k == 0 ? "the request" : "write " + std::to_string(k) + " " + shortPath(landed.back());
  const std::string after = k < clean.size() ? "write " + std::to_string(k + 1) + " " + shortPath(clean[k]) : "the end";
  return "after " + before + ", before " + after;
}

TEST_F(ChatKills, EverySubmissionEndsTerminalAndGeneratesAtMostOnce) {
  ASSERT_NO_FATAL_FAILURE(bringUp(R"("effect_log":)" + jsonString(effectLog) + "," + answering(kAnswer)));
  startRenewing();
  WriteWatch watch(actor->p.dir);

  // One chat undisturbed gives the writes that name the kill points and the
  // span that the random kills fall in.
  const auto begun = Clock::now();
  ASSERT_EQ(text(submit("req-clean", "message clean"), {"allowed"}), "true");
  ASSERT_EQ(text(terminal(60s), {"phase"}), "terminal");
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
  const std::vector<std::string> clean = watch.settled();
  ASSERT_FALSE(clean.empty());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", span " + std::to_string(span.count()) + " ms, " +
               std::to_string(clean.size()) + " writes");
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> delay(0, span.count());
  struct Ended {
    std::string point, effect, state, code, text;
  };
  std::map<std::string, Ended> effects;  // by request id
  std::vector<std::string> killedAt;
  int64_t slowest = 0;
  // The named points 0 .. writes (0 at once, as the request goes out),
  // then the random moments (no count). A named point is tried again at
  // most twice when its submission met an earlier task's lease.
  struct Point {
    size_t writes;
    bool named;
    int tries;
  };
  std::deque<Point> plan;
  for (size_t w = 0; w <= clean.size(); ++w) plan.push_back({w, true, 0});
  for (int k = 0; k < kRandomKills; ++k) plan.push_back({0, false, 0});
  int heldBack = 0;
  for (int round = 0; !plan.empty(); ++round) {
    const Point at = plan.front();
    plan.pop_front();
    const auto roundBegun = Clock::now();
    const std::string id = "req-" + std::to_string(round);
    const std::string input = "message " + std::to_string(round);
    watch.reset(at.named ? at.writes : 0, actor->child.pid);
    std::string answer;
    std::thread client([&] { answer = submit(id, input); });
    if (!at.named) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    } else if (at.writes > 0) {
      // A submission that ends with fewer writes is killed once it ended.
      watch.waitKilled(10s);
    }
    ::kill(actor->child.pid, SIGKILL);  // (a zombie until reaped below)
    client.join();
    const std::vector<std::string> landed = killAndRestart(watch);
    ASSERT_FALSE(HasFailure()) << "round " << round;
    // Refused before the kill because the provider still held the writer
    // lease of an earlier task: the request runs once the lease ended (the
    // settling below waits for that), and the point is tried again after.
    // (A submission the kill cut off has no answer.)
    bool leaseHeld = false;
    if (!answer.empty()) leaseHeld = text(answer, {"code"}) == "peer_rejected:task_preparation_writer_busy";
    std::string point = (at.named ? "named " : "random ") + pointName(landed, clean);
    if (leaseHeld) point += " (the lease was held)";
    killedAt.push_back(id + ": " + point);
    if (at.named && leaseHeld && landed.size() < at.writes && at.tries < 2) {
      plan.push_front({at.writes, true, at.tries + 1});
      ++heldBack;
    } else if (at.named) {
      EXPECT_EQ(landed.size(), at.writes) << "round " << round << " killed " << point << ", answered " << answer;
    }

    const std::string done = settle(id, input);
    {
      std::string before;
      for (const auto& [r, e] : effects) before += r + "=" + e.state + "/" + e.code + " ";
      ASSERT_EQ(text(done, {"phase"}), "terminal")
          << "round " << round << " killed " << point << ": phase " << text(done, {"phase"}) << ", state "
          << text(done, {"state"}) << ", code " << text(done, {"code"}) << "\n"
          << done << "\nearlier: " << before << "\n"
          << nodesNow();
    }
    EXPECT_EQ(text(done, {"request_id"}), id) << done;
    effects[id] = Ended{point, text(done, {"id"}), text(done, {"state"}), text(done, {"code"}), text(done, {"text"})};
    slowest = std::max(slowest,
                       int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - roundBegun).count()));
  }
  std::string points;
  for (const std::string& p : killedAt) points += p + "\n";
  std::cout << "writes of a submission:\n";
  for (size_t k = 0; k < clean.size(); ++k) std::cout << "  " << k + 1 << " " << shortPath(clean[k]) << "\n";
  std::cout << "killed at:\n" << points;
  RecordProperty("writes", int(clean.size()));
  RecordProperty("kill_points", points);
  RecordProperty("slowest_round_ms", std::to_string(slowest));
  RecordProperty("rounds_run_again", heldBack);

  // An effect that ended with the provider's text was generated exactly
  // once. Any other end is a refusal recorded before the provider's process
  // ran: a command that the kill cut off after its intent was recorded is
  // never sent afterwards ("cancelled_before_dispatch"), a provider that
  // could not reach the restarting actor for the task's events refuses the
  // generation, and a lease that lapsed before the command went out ends
  // the effect unrun. None of them was ever generated.
  const std::map<std::string, int> generated = generations();
  int completed = 0;
  for (const auto& [request, ended] : effects) {
    SCOPED_TRACE(request + " killed " + ended.point);
    auto found = generated.find(ended.effect);
    const int count = found == generated.end() ? 0 : found->second;
    if (ended.state == "completed") {
      ++completed;
      EXPECT_EQ(ended.text, kAnswer);
      EXPECT_EQ(count, 1);
    } else {
      EXPECT_EQ(ended.state, "failed") << ended.code;
      EXPECT_NE(ended.code, "");
      EXPECT_EQ(count, 0) << ended.state << " " << ended.code;
    }
  }
  EXPECT_GT(completed, 0);
  EXPECT_EQ(generated.size(), size_t(completed) + 1);
  RecordProperty("completed", completed);
}

}  // namespace
}  // namespace security::node
