// An installation served by the node program's Main on a thread of this
// process instead of by the built program, with the program's services and
// command line: so two installations can be joined by an in-process stream
// transport (or by the relay, in the same process layout) and measured
// against each other. Ended through Main's hosting hook, since a stop
// signal would reach every node of the process. The services are the
// program's unless the test gives others (the program's with a faster
// maintenance clock, say), made afresh at every start; `setup` runs on the
// provisioned directory before it is first served (the offline memory
// modes, say).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "securetransport/cmd/orvande/node.h"
#include "securetransport/cmd/orvande/served_fixture.h"

namespace security::node {

struct HostedNode : NodeSocket {
  std::string device;
  // Empty: each memory run's connector is the relay's of the app's origin.
  AppMemoryService::RunTransport transport;
  std::function<Services()> services;

  HostedNode(const std::string& device, const std::string& network, const std::string& origin,
             AppMemoryService::RunTransport transport = {}, std::vector<std::string> roles = {},
             std::function<Services()> services = ProgramServices,
             const std::function<void(const Provisioned&)>& setup = {})
      : NodeSocket(device, network), device(device), transport(std::move(transport)), services(std::move(services)) {
    privateJSON(p.dir + "/" + kSessionOriginFile, SessionOrigin{origin});
    if (setup) setup(p);
    start(std::move(roles));
  }
  ~HostedNode() { stop(); }
  HostedNode(const HostedNode&) = delete;
  HostedNode& operator=(const HostedNode&) = delete;

  // Serves the directory with `roles` added to the command line.
  void start(std::vector<std::string> roles = {}) {
    std::vector<std::string> args = {"orvande", "-directory", p.dir, "-allow-loopback-runtime"};
    args.insert(args.end(), roles.begin(), roles.end());
    Hosting hosting;
    hosting.transport = transport;
    hosting.serving = [this](std::function<void()> stop) {
      std::lock_guard lock(mu_);
      stop_ = std::move(stop);
    };
    ended_ = false;
    status_ = -1;
    thread_ = std::thread([this, args = std::move(args), hosting = std::move(hosting)] {
      status_ = Main(args, services(), hosting);
      ended_ = true;
    });
    EXPECT_TRUE(waitForSocket(p.socket)) << device;
  }
  // Ends serving: Main returns 0.
  void stop() {
    if (!thread_.joinable()) return;
    // The socket accepts from listen on; the stop comes a moment later.
    while (!ended_) {
      {
        std::lock_guard lock(mu_);
        if (stop_) {
          stop_();
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
    EXPECT_EQ(status_, 0) << device;
  }

 private:
  std::mutex mu_;
  std::function<void()> stop_;  // under mu_
  std::atomic<bool> ended_{false};
  int status_ = -1;
  std::thread thread_;
};

}  // namespace security::node
