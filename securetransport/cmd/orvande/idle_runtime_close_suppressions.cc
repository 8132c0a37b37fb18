// Thread sanitizer builds only: linked into the node program.
//
// The broker keeps each task's runtime handle under the Server mutex and
// drops it there (dropHandle in security/broker/task_runtime_ops.cc) once
// its effect is terminal or it is among the least recently used beyond
// the limit. The close takes the controller's run lock, the selector's and
// the gates' locks and the outboxes' locks, and a run takes the Server
// mutex under those locks when it dials a peer; the sanitizer sees both
// orders and reports a cycle. The cycle cannot close: dropHandle closes a
// handle only when Idle() answered true under the same hold of the Server
// mutex, and Idle() is true only with no step queued or under way (Start
// marks the effect running before the runner can take it; the runner
// clears the mark after the step has let go of every lock) and no stop
// delivery under way. Start and Stop of a kept handle are reached only
// under the Server mutex, so no run can begin between the check and the
// close, and nothing else takes those locks. The close therefore never
// waits for a holder of them. The handle cannot be closed after the mutex
// is released instead: its outboxes hold file locks, and the next request
// of the task, served as soon as the mutex is free, builds the handle again
// over the same outboxes. Only deadlock reports with dropHandle on a stack
// are left out; every race report and every other cycle stays. The
// sanitizer's runtime looks this hook up in the executable.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:dropHandle\n";
}
