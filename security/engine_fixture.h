// Test support for the engine: a temporary installation with a live policy
// the test can change, a clock it can move, and builders for signed requests
// of any subject, action and payload.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "security/engine.h"
#include "security/ledger_fixture.h"
#include "security/request_fixture.h"

namespace security::testing {

// Every action the test grants allow.
inline const List<std::string> kGrantedActions = {"files.write",          "files.read",
                                                   "security.writer.acquire", "security.writer.release",
                                                   "security.writer.read",    "security.result.read",
                                                   "security.result.inspect"};

struct Installation {
  TempDir dir;
  Keys keys;
  SecretBytes otherSubject = GenerateEd25519Key();
  LocalPolicy policy = samplePolicy(keys);
  std::atomic<int64_t> clock{kNow};
  std::atomic<int> calls{0};
  std::string journalKey = RandomBytes(32);
  // What the owner-signed grants of request() allow.
  List<std::string> grantActions = kGrantedActions;
  List<std::string> grantResources = {"repo"};

  Installation() {
    // A second subject "other" with its own grant, for lease contests.
    LocalGrant g = policy.networks["net-1"].grants["grant-1"];
    g.subject = "other";
    policy.networks["net-1"].grants["grant-2"] = g;
    for (auto* lg : {&policy.networks["net-1"].grants["grant-1"], &policy.networks["net-1"].grants["grant-2"]}) {
      lg->actions = kGrantedActions;
    }
  }

  std::string ledger() const { return dir.path() + "/ledger"; }

  PolicySource source() {
    return [this] { return policy; };
  }
  Clock clockFn() {
    return [this] { return clock.load(); };
  }

  // A handler for "files.write" that counts its calls and echoes the payload.
  std::map<std::string, Handler> handlers() {
    return {{"files.write", [this](const Command&, std::string_view payload) {
               ++calls;
               return Outcome{"completed", "written", Bytes(std::string(payload))};
             }}};
  }

  std::unique_ptr<Engine> open(std::map<std::string, Handler> table) {
    return Engine::NewEngine(ledger(), journalKey, keys.device.view(), source(), clockFn(), std::move(table));
  }
  std::unique_ptr<Engine> open() { return open(handlers()); }

  // A request of `subject` ("agent" or "other") for `action` with `payload`,
  // command id `id`, epoch `epoch`, issued at the current clock.
  Request request(const std::string& action, const std::string& payload, const std::string& id,
                  uint64_t epoch = 0, const std::string& subject = "agent") {
    const SecretBytes& key = subject == "agent" ? keys.subject : otherSubject;
    Grant g = sampleGrant(keys);
    g.id = subject == "agent" ? "grant-1" : "grant-2";
    g.subject = subject;
    g.subjectKey = Keys::publicOf(key);
    g.actions = grantActions;
    g.resources = grantResources;
    g.expires = clock.load() + 3600;
    Command c = sampleCommand(payload, id);
    c.subject = subject;
    c.grantID = g.id;
    c.action = action;
    c.epoch = epoch;
    c.issued = clock.load();
    c.expires = clock.load() + 30;
    return Request{Sign(g, keys.owner.view()), Sign(c, key.view())};
  }

  static Receipt receiptOf(const Signed& s) { return Strict<Receipt>(Decode(s.body, -1)); }
};

inline Command commandOf(const Request& r) { return Strict<Command>(Decode(r.command.body, -1)); }

}  // namespace security::testing
