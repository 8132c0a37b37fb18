// The task transport of one app memory run: the connector that opens pinned
// sessions to the peers of the run's network through the run's relay
// connection, and the exchange that sends one request over such a session and
// returns the peer's signed receipt (a resource observation, or the stop of a
// text generation running on the peer). Both stay bound to the run they were
// made for and refuse once it is no longer the current, live, leased run; a
// session handed out closes when the run's context ends. The service's check
// is the only lock they take, and only before dialling.
#pragma once

#include <functional>
#include <string>

#include "security/broker/services.h"
#include "securetransport/bridge/client.h"

namespace security {

// What a transport pair needs of the run it belongs to.
struct TaskTransportRun {
  bridge::Client client;      // the run's connector and session opener
  std::string device;         // this installation's device, as the run was configured
  std::string network;        // the network the pair serves
  bridge::Context runContext; // the run's own context: handed-out sessions close when it ends
  // The service's check, made under its mutex on every connector call: the
  // service is open, the run is still current, its scope is not stopped, its
  // context is live and its lease has not passed.
  std::function<bool()> usable;
};

// The connector and the exchange bound to `run`; "task_transport_unavailable"
// without the run's connector, opener or check.
TaskTransportLink makeTaskTransport(TaskTransportRun run);

}  // namespace security
