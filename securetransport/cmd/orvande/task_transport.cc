#include "securetransport/cmd/orvande/task_transport.h"

#include "security/rejected.h"

namespace security {

// Until peers can be reached through a run, no transport pair is handed out.
TaskTransportLink makeTaskTransport(TaskTransportRun) { throw Rejected("task_transport_unavailable"); }

}  // namespace security
