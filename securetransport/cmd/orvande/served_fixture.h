// Installations served by the built node program on one loopback relay:
// each provisioned with a pinned session origin, started with loopback
// runtimes allowed (and any role flags), asked over its socket, paired with
// another through their sockets, and stopped and started again when its
// directory is to be changed offline.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "security/broker/invite.h"
#include "security/broker/pairing.h"
#include "security/broker/private_file.h"
#include "security/broker/socket_fixture.h"
#include "security/broker/vault.h"
#include "security/broker/wire.h"
#include "security/cmd/startup/program_fixture.h"
#include "security/json.h"

namespace security::node {

// The text (or "true"/"false") at `path` of a reply line, "<absent>" when
// there is nothing there.
inline std::string text(const std::string& line, std::initializer_list<std::string_view> path) {
  json::Value v = json::ParseStrict(line);
  const json::Value* x = testing::at(v, path);
  if (x == nullptr) return "<absent>";
  if (x->kind == json::Value::Kind::Bool) return x->boolean ? "true" : "false";
  return x->text;
}

inline Wire op(const std::string& name, const std::string& network = "", const std::string& peer = "",
               const std::string& value = "") {
  Wire w;
  w.op = name;
  w.network = network;
  w.peer = peer;
  w.value = value;
  return w;
}

// A provisioned installation asked over its socket, whoever serves it.
struct NodeSocket {
  using Clock = std::chrono::steady_clock;
  Provisioned p;
  NodeSocket(const std::string& device, const std::string& network) : p(device, network) {}

  std::string ask(const Wire& w) const { return node::ask(p.socket, Canonical(w)); }
  std::string configure(const MemoryRuntimeConfig& c) const {
    Wire w = op("memory.runtime.configure");
    w.runtime = c;
    return ask(w);
  }
  std::string phase(const std::string& scope) const {
    Wire w = op("memory.runtime.status");
    w.key = scope;
    return text(ask(w), {"runtime", "phase"});
  }
  // Polls the scope's status until `field` reads `want` or `d` has passed.
  bool waitStatus(const std::string& scope, const char* field, const std::string& want, Clock::duration d) const {
    const auto end = Clock::now() + d;
    Wire w = op("memory.runtime.status");
    w.key = scope;
    while (Clock::now() < end) {
      if (text(ask(w), {"runtime", field}) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  LocalPolicy policy() const { return Strict<LocalPolicy>(testing::readFile(p.dir + "/" + kPolicyFile)); }
};

// A provisioned installation served by the node program with loopback
// runtimes allowed and `origin` pinned.
struct Served : NodeSocket {
  Child child;
  std::string device;
  Served(const std::string& device, const std::string& network, const std::string& origin,
         std::vector<std::string> roles = {})
      : NodeSocket(device, network), device(device) {
    privateJSON(p.dir + "/" + kSessionOriginFile, SessionOrigin{origin});
    start(std::move(roles));
  }
  ~Served() { stop(); }

  // Serves the directory with `roles` added to the command line.
  void start(std::vector<std::string> roles = {}) {
    std::vector<std::string> args = {"-directory", p.dir, "-allow-loopback-runtime"};
    args.insert(args.end(), roles.begin(), roles.end());
    child = node::start(args);
    EXPECT_TRUE(waitForSocket(p.socket)) << drain(child.err);
  }
  // Ends the serving node: it exits 0 and has written nothing.
  void stop() {
    if (child.pid < 0) return;
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(waitFor(child.pid), 0) << device;
    // The node logs nothing, and so never the token.
    EXPECT_EQ(drain(child.err), "") << device;
    EXPECT_EQ(drain(child.out), "") << device;
    child = Child{};
  }

  // Kills the serving node outright, as a crash or a power cut would.
  void kill() {
    if (child.pid < 0) return;
    ::kill(child.pid, SIGKILL);
    waitFor(child.pid);
    EXPECT_EQ(drain(child.err), "") << device;
    EXPECT_EQ(drain(child.out), "") << device;
    child = Child{};
  }
};

inline PairPacket pairOf(const std::string& line, std::initializer_list<std::string_view> path) {
  json::Value v = json::ParseStrict(line);
  const json::Value* x = testing::at(v, path);
  if (x == nullptr) return {};
  return PairPacket{testing::at(*x, {"body"})->text, testing::at(*x, {"mac"})->text};
}

// B joins A's network through their sockets.
inline void pair(const NodeSocket& a, const NodeSocket& b, const std::string& network) {
  const std::string invited = a.ask(op("peer.invite", network));
  ASSERT_EQ(text(invited, {"allowed"}), "true") << invited;
  const Invitation inv = decodePairLink(text(invited, {"link"}));
  Wire begin = op("peer.join.begin");
  begin.invitation = inv;
  const std::string begun = b.ask(begin);
  ASSERT_EQ(text(begun, {"allowed"}), "true") << begun;
  Wire enroll = op("peer.enroll");
  enroll.pair = pairOf(begun, {"request"});
  const std::string enrolled = a.ask(enroll);
  ASSERT_EQ(text(enrolled, {"allowed"}), "true") << enrolled;
  Wire adopt = op("peer.join.adopt");
  adopt.pair = pairOf(enrolled, {"pair"});
  ASSERT_EQ(b.ask(adopt), R"({"adopted":true,"allowed":true})");
  Wire finish = op("peer.join.finish");
  finish.key = inv.id;
  ASSERT_EQ(text(b.ask(finish), {"allowed"}), "true");
}

}  // namespace security::node
