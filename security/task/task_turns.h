// The two client reads of the task ledger: one fragment of a client task's
// invocation snapshot, and the task run bound to one turn of the outside
// coding agent. Neither changes the store.
#pragma once

#include <cstdint>
#include <string>

#include "security/memory/store.h"
#include "security/task/readers.h"

namespace security {

// Fragment `part` of the snapshot of a client task of version 2; takes the
// store lock. Refusals: the anchor and replay codes,
// "invocation_snapshot_unavailable" (also for every native task), the
// snapshot codes, "invalid_invocation_part".
InvocationFragment ReadTaskInvocation(MemoryStore& store, const TaskReaders& readers,
                                      const std::string& conversation, const std::string& task, int64_t part,
                                      const MemoryHeads& minimum);

// The turn lookup after the store's own argument and anchor checks, store
// lock held: the one run of the author, provider, thread and turn with its
// goal message and input, or found false. Refusals: the replay codes,
// "task_turn_binding_conflict", the conversation reader's codes,
// "task_context_incomplete", "task_transcript_already_imported",
// "task_goal_unavailable", the snapshot codes.
TaskTurnResult resolveTaskTurnLocked(MemoryStore& store, const TaskReaders& readers, const TaskTurnQuery& query);

// Installs resolveTaskTurnLocked as the store's turn resolver, so that
// ResolveTaskTurn and ResolveTaskTurnSnapshot of the store answer from the
// task runs. Call before the store is shared.
void installTaskTurns(MemoryStore& store, TaskReaders readers);

}  // namespace security
