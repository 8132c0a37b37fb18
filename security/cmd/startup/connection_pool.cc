#include "security/cmd/startup/connection_pool.h"
#include "security/rejected.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace security::node {
namespace {


// The longest the waiting thread sleeps before it looks at deadlines again.
constexpr int kWaitSliceMs = 1000;

// Answers a connection that is not served as one whose deadline passed, and
// closes it; never blocks.
void turnAway(int fd) {
  static const std::string line = encodeReply(refusal("internal_error")) + "\n";
  (void)!::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace

size_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 16;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  const rlim_t limit = lim.rlim_cur == RLIM_INFINITY ? rlim_t(1) << 20 : lim.rlim_cur;
  if (limit <= kReservedDescriptors + 16) return 16;
  return size_t(limit - kReservedDescriptors);
}

size_t serialisedShare(size_t workers) { return std::max<size_t>(workers - workers / 4, 1); }

ConnectionPool::ConnectionPool(Handler serve, size_t workers, size_t maxConnections,
                               std::chrono::steady_clock::duration lifetime)
    : serve_(std::move(serve)),
      max_(std::max<size_t>(maxConnections, 1)),
      serialisedMax_(serialisedShare(std::max<size_t>(workers, 1))),
      lifetime_(lifetime) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) failErrno("epoll");
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    ::close(epoll_);
    failErrno("eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  try {
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) failErrno("epoll");
    waiter_ = std::thread([this] { waitLoop(); });
    for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) workers_.emplace_back([this] { workLoop(); });
  } catch (...) {
    Stop();
    throw;
  }
}

ConnectionPool::~ConnectionPool() { Stop(); }

size_t ConnectionPool::held() {
  std::lock_guard<std::mutex> lock(mu_);
  return heldLocked();
}

size_t ConnectionPool::heldLocked() const {
  return waiting_.size() + queue_.size() + parked_.size() + serving_.size();
}

bool ConnectionPool::parkedMayRun() const { return !parked_.empty() && serialised_ < serialisedMax_; }

void ConnectionPool::Add(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) {
    ::close(fd);
    return;
  }
  if (heldLocked() >= max_) {
    if (waiting_.empty()) return turnAway(fd);
    // The oldest connection still without its first line makes room. It is
    // answered here, as its deadline would be, and not handed to the
    // workers: while they are all busy the queue would otherwise grow by
    // one for every new connection, past the cap and into the descriptors
    // kept for the node's own files.
    auto oldest = waiting_.begin();
    const int pushed = oldest->fd;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, pushed, nullptr);
    byFd_.erase(pushed);
    waiting_.erase(oldest);
    turnAway(pushed);
  }
  auto it = waiting_.insert(waiting_.end(), Waiting{fd, std::chrono::steady_clock::now() + lifetime_, {}});
  byFd_[fd] = it;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  // Without a registration a worker takes it at once: its read waits with
  // the connection's own deadline.
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) toQueue(it);
}

void ConnectionPool::toQueue(WaitingList::iterator it) {
  byFd_.erase(it->fd);
  queue_.push_back(std::move(*it));
  waiting_.erase(it);
  work_.notify_one();
}

bool ConnectionPool::readAvailable(Waiting& w) {
  char chunk[16384];
  for (;;) {
    if (w.buffer.size() >= kReadBuffer) return true;
    const size_t want = std::min(sizeof chunk, kReadBuffer - w.buffer.size());
    const ssize_t n = ::recv(w.fd, chunk, want, MSG_DONTWAIT);
    if (n > 0) {
      const size_t before = w.buffer.size();
      w.buffer.append(chunk, size_t(n));
      if (w.buffer.find('\n', before) != std::string::npos) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // The end of the input or a failure: the worker's read reports it.
    return true;
  }
}

void ConnectionPool::waitLoop() {
  epoll_event events[64];
  for (;;) {
    int timeout = kWaitSliceMs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
      if (!waiting_.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting_.front().deadline -
                                                                 std::chrono::steady_clock::now());
        timeout = int(std::clamp<int64_t>(left.count(), 0, kWaitSliceMs));
      }
    }
    const int n = ::epoll_wait(epoll_, events, 64, timeout);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) break;
    for (int i = 0; i < n; ++i) {
      auto found = byFd_.find(events[i].data.fd);
      if (found == byFd_.end()) continue;  // the wake descriptor, or already moved on
      if (readAvailable(*found->second)) {
        (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, found->first, nullptr);
        toQueue(found->second);
      }
    }
    // Deadlines: the list is in accept order, so the oldest come first.
    const auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty() && waiting_.front().deadline <= now) {
      (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, waiting_.front().fd, nullptr);
      toQueue(waiting_.begin());
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (Waiting& w : waiting_) ::close(w.fd);
  waiting_.clear();
  byFd_.clear();
}

void ConnectionPool::workLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stopped_ || !queue_.empty() || parkedMayRun(); });
    if (stopped_) return;
    std::unique_ptr<Connection> conn;
    Work work;
    if (parkedMayRun()) {
      // Set-aside connections first: they were read before any in the queue.
      conn = std::move(parked_.front().conn);
      work = Work{true, std::move(parked_.front().rest)};
      parked_.pop_front();
      serving_.insert(conn->fd());
    } else {
      Waiting w = std::move(queue_.front());
      queue_.pop_front();
      serving_.insert(w.fd);
      lock.unlock();
      conn = std::make_unique<Connection>(w.fd, w.deadline, std::move(w.buffer));
      try {
        work = serve_(*conn);
      } catch (...) {
        work = Work{};  // nothing escapes a connection
      }
      lock.lock();
      if (work.rest && work.serialised && serialised_ >= serialisedMax_ && !stopped_) {
        // Its share is taken: this worker stays free for other work.
        serving_.erase(conn->fd());
        parked_.push_back(Parked{std::move(conn), std::move(work.rest)});
        continue;
      }
    }
    if (work.rest && !stopped_) {
      if (work.serialised) ++serialised_;
      lock.unlock();
      try {
        work.rest();
      } catch (...) {
        // Nothing escapes a connection.
      }
      work.rest = nullptr;  // it refers to the connection
      lock.lock();
      if (work.serialised) --serialised_;
      if (parkedMayRun()) work_.notify_one();
    }
    // Forgotten before the connection closes its descriptor, so Stop never
    // shuts down a number that was reused.
    serving_.erase(conn->fd());
    lock.unlock();
    conn.reset();
    lock.lock();
  }
}

void ConnectionPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopping_ = true;
    for (Waiting& w : queue_) ::close(w.fd);
    queue_.clear();
    // Each set-aside connection closes its descriptor as it goes.
    for (Parked& p : parked_) p.rest = nullptr;
    parked_.clear();
    for (int fd : serving_) ::shutdown(fd, SHUT_RDWR);
    stopped_ = true;
  }
  work_.notify_all();
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (waiter_.joinable()) waiter_.join();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
  wake_ = epoll_ = -1;
}

}  // namespace security::node
