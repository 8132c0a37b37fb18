// The task ledger's readers bound to the memory store's own conversation
// reader and working memory checks: what the node hands the task ledger
// whenever it reads or writes task records of a real store.
#pragma once

#include "security/task/readers.h"

namespace security {

// The readers over the store: the conversation view folded by the store's
// conversation reader, the working memory rules of the memory subsystem and
// the store's lookup of an admission's working memory.
const TaskReaders& storeTaskReaders();

}  // namespace security
