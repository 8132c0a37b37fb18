// The serving node's connections: a bounded set of worker threads and one
// waiting thread in front of them.
//
// An accepted connection first waits on the waiting thread (epoll) until its
// first line has arrived, its input ended or failed, its buffer filled, or
// its deadline passed; its buffer grows only by the bytes that arrived. Then
// a worker reads its request: the worker builds the `Connection` with the
// bytes read so far and the deadline set at accept, so every answer is the
// one a connection served on its own thread would get. The rest of the work
// follows on that worker, unless it waits for the server mutex for its whole
// run and as many such runs as the share allows are under way: then it is
// set aside, read, and a worker takes it up as soon as one of them ends.
//
// At most `maxConnections` connections are held at once. A new connection
// at the cap pushes out the oldest one still waiting for its first line (it
// is answered at once, without a worker, as one whose deadline passed);
// when none is waiting, the new one is answered that way. Idle clients
// therefore never stop service, and busy workers never let the pool grow
// past its cap.
//
// Worker count: a worker is held by a connection for at most its deadline
// (90 s): a durable dispatch waiting for its client under the server mutex,
// other workers waiting for that mutex, or a client slow to read its reply.
// No connection needs a second worker to finish, so a held dispatch cannot
// deadlock the pool: the workers behind it wait for the mutex, not for each
// other, and the waiting thread keeps taking connections. Work that waits
// for the server mutex for its whole run gets at most three quarters of the
// workers (serialisedShare); the others stay free for the operations that
// take it only for short sections or not at all, so a dispatch or a wake
// signal holding the mutex for seconds never stops those. kWorkers clients
// that never read their replies delay the others until their deadlines pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "security/broker/connection.h"

namespace security::node {

inline constexpr size_t kWorkers = 32;
// Descriptors kept free below the limit for the node's own files (ledger,
// memory logs, private files, provider pipes, the listener).
inline constexpr size_t kReservedDescriptors = 128;

// Raises the soft descriptor limit to the hard one and returns the
// connection cap below it (at least 16).
size_t raiseDescriptorLimit();

// How many of `workers` may run work that waits for the server mutex for
// its whole run: three quarters of them, at least one.
size_t serialisedShare(size_t workers);

class ConnectionPool {
 public:
  // What is left of a connection's work once its request is read.
  struct Work {
    // The rest waits for the server mutex and holds it for its whole run.
    bool serialised = false;
    // Serves the request to the end on the same connection; empty when
    // nothing is left to do.
    std::function<void()> rest;
  };
  // Reads a connection's request, answering one that cannot be read, and
  // returns the rest of its work.
  using Handler = std::function<Work(Connection&)>;

  // Starts the waiting thread and `workers` workers. Throws
  // std::system_error when they cannot be started.
  ConnectionPool(Handler serve, size_t workers, size_t maxConnections,
                 std::chrono::steady_clock::duration lifetime = kConnectionDeadline);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Takes over an accepted descriptor (closed on every way out).
  void Add(int fd);

  // Ends the pool: connections still waiting for their line and those
  // queued for a worker are closed unanswered, those being served have
  // their sockets shut down so no worker waits on a client, and every
  // thread is joined. Harmless twice.
  void Stop();

  // How many connections are held now (waiting, queued, set aside or being
  // served).
  size_t held();

 private:
  struct Waiting {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    std::string buffer;
  };
  using WaitingList = std::list<Waiting>;
  // A read connection whose serialised rest waits for its share.
  struct Parked {
    std::unique_ptr<Connection> conn;
    std::function<void()> rest;
  };

  void waitLoop();
  void workLoop();
  // Moves a waiting connection to the workers' queue (mu_ held).
  void toQueue(WaitingList::iterator it);
  // Reads what arrived; true when the connection is ready for a worker.
  static bool readAvailable(Waiting& w);
  // The connections held (mu_ held).
  size_t heldLocked() const;
  // Whether a set-aside connection may run now (mu_ held).
  bool parkedMayRun() const;

  Handler serve_;
  size_t max_;
  size_t serialisedMax_;
  std::chrono::steady_clock::duration lifetime_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: new connections or a stop

  std::mutex mu_;
  std::condition_variable work_;
  bool stopping_ = false;
  bool stopped_ = false;
  WaitingList waiting_;                         // in accept order, so oldest first
  std::map<int, WaitingList::iterator> byFd_;  // the waiting ones by descriptor
  std::vector<int> added_;                      // accepted, not yet registered
  std::deque<Waiting> queue_;                   // ready for a worker
  std::set<int> serving_;                       // being served by a worker
  std::deque<Parked> parked_;                   // read, serialised, set aside
  size_t serialised_ = 0;                       // serialised rests running
  std::thread waiter_;
  std::vector<std::thread> workers_;
};

}  // namespace security::node
