// The task runtime operations of the installation's task network:
// "task.runtime.admit" records a chat request as a native task,
// "task.runtime.prepare" makes sure the task's runtime bootstrap exists,
// "task.runtime.start" and "task.runtime.status" start and report an effect
// of the task's runtime, and "memory.task.resolve" looks up the task turn a
// chat thread's turn is bound to.
//
// The runtime handles live in the server under network ":" task. One is
// built on first use from the stored bootstrap through the installed
// bootstrap factory and re-reads that bootstrap on every later request. A
// handle holds open outboxes (a lock and a log each), so handles do not
// stay for the server's life: the handle of a task whose effect reported
// "terminal" is closed and dropped once it is idle (it runs nothing and owes
// no stop), and beyond kMaxIdleTaskRuntimes idle handles the least recently
// used are closed and dropped. The next request of such a task builds its handle again from the
// bootstrap; the runtime resumes from its outboxes and the memory log.
//
// Locks: the chat lock, then the preparation lock, then the server mutex.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "security/broker/runtime_bootstrap.h"
#include "security/broker/services.h"
#include "security/broker/wire.h"
#include "security/call_context.h"
#include "security/task/native_admission.h"

namespace security {

class Server;

// Most idle runtime handles the server keeps open.
inline constexpr size_t kMaxIdleTaskRuntimes = 8;

// "task.runtime.admit" (caller holds s.mu): the admission, and the answer
// map around it.
NativeAdmissionResult admitTask(Server& s, const Wire& request);
Reply admitTaskRequest(Server& s, const Wire& request);

// Settles, once, the earlier native tasks of this device that ended
// without running but whose end the memory log does not hold yet (a crash
// or a failed write before it was written): a target refused a writer
// lease for good, or a committed lease lapsed before anything of the task
// was sent. Each idle runtime handle writes the missing record
// (SettleEndedUnrun), so the index maintenance gate and the next admission
// read the task as ended; and the key-carrying form of each of this
// device's refusals in the log that carry no target key is written
// (SettleKeylessLeaseRefusals), so a peer that pins the authors and not the
// target reads those tasks as ended too. The next admission does the same
// before it admits. Each task is settled on its own: one that fails keeps
// no other unsettled, is left to the next admission and is answered with
// its code, which the task's status shows as "settle_error" until a
// settling of it succeeds (caller holds s.mu); the memory's opening and
// replay codes pass.
std::map<std::string, std::string> settleRefusedTasks(Server& s, const std::string& network);

// "task.runtime.prepare" (no broker lock held; takes the preparation lock,
// then the server mutex for short sections). The draft builder runs with
// only the preparation lock held, within `ctx`.
void prepareTaskRuntime(Server& s, const CallContext& ctx, const Wire& request);

// "task.runtime.start" and "task.runtime.status" by request.op (caller
// holds s.mu).
TaskRuntimeStatus runtimeRequest(Server& s, const Wire& request);

// Asks the task's runtime to stop an effect (caller holds s.mu): builds the
// handle when none is kept; an effect the runtime does not know yet can
// still be stopped.
TaskRuntimeStatus stopTaskRuntime(Server& s, const std::string& network, const TaskRuntimeRequest& runtime);

// "memory.task.resolve" (no broker lock held): answers on the connection.
void resolveTaskTurn(Server& s, Connection& conn, const Wire& request);

// The kept handle of network ":" task, or null (caller holds s.mu).
std::shared_ptr<TaskRuntimeHandle> keptTaskRuntime(Server& s, const std::string& network, const std::string& task);

}  // namespace security
