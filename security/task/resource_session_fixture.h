// Pinned sessions from the resource rig's actor to its targets: each target
// engine serves its own end of a socket pair on a thread of its own until
// the session closes.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "security/task/resource_fixture.h"
#include "security/peer/session_fixture.h"

namespace security::testing {

struct TargetLink {
  std::unique_ptr<SecureSession> client;
  std::unique_ptr<SecureSession> server;
  std::future<void> serving;

  TargetLink(ResourceRig& rig, TargetDevice& t) {
    const std::string actorPin = rig.pin("alpha");
    const std::string targetPin = Keys::publicOf(t.key);
    ChannelBinding local{"net-1", "alpha", t.id, "", actorPin, targetPin};
    ChannelBinding remote{"net-1", t.id, "alpha", "", targetPin, actorPin};
    auto [near, far] = openBoth(local, rig.actorKey(), remote, t.key);
    if (!near.session || !far.session) throw std::runtime_error("pinned session: " + near.code + far.code);
    client = std::move(near.session);
    server = std::move(far.session);
    serving = std::async(std::launch::async, [this, engine = t.engine.get()] {
      NativeSessionHandlers h;
      h.engine = engine;
      try {
        for (;;) server->ServeNativeRequest(Conn::kNoDeadline, h);
      } catch (...) {
      }
    });
  }
  ~TargetLink() {
    client->Close();
    server->Close();
    serving.wait();
  }
};

// One session per target of the rig, and the exchange that sends each
// observation through the session to its target.
struct TargetLinks {
  std::map<std::string, std::unique_ptr<TargetLink>> links;
  explicit TargetLinks(ResourceRig& rig) {
    for (auto& [id, t] : rig.targets) links[id] = std::make_unique<TargetLink>(rig, *t);
  }
  SecureSession& session(const std::string& target) { return *links.at(target)->client; }
  ResourceExchange exchange() {
    return [this](const CallContext& ctx, const std::string& target, const Request& r, std::string_view payload) {
      return session(target).ObserveResource(ctx.deadline.value_or(Conn::kNoDeadline), r, payload);
    };
  }
};

}  // namespace security::testing
