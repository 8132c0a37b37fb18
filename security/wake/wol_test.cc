// Wake-on-LAN: the magic packet, the route check and the send. The route and
// send cases run inside two network namespaces made by the test, joined by a
// veth pair on 192.168.77.0/24.
#include "security/wake/wol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "security/wake/test_netns.h"

namespace security::wake {
namespace {

using testing::NetnsPair;
using namespace std::chrono_literals;

// Builds the expected packet apart from the code under test: six 0xff bytes, then the address
// sixteen times, so 6 + 16 * 6 = 102 bytes. mac6 must hold the six raw bytes, not their hex text.
std::string packetFor(const std::string& mac6) {
  std::string p(6, '\xff');
  for (int i = 0; i < 16; ++i) p += mac6;
  return p;
}

// Accepted forms differ only in punctuation and must give the same bytes. The refused ones show
// that the length is matched exactly (a trailing space makes 18 characters, not 17) and that the
// first separator must be kept up to the end.
TEST(WOLPacket, Notations) {
  // The explicit length is needed because the first byte is zero; built from the bare literal, the
  // string would end there and be empty.
  const std::string mac("\x00\x11\x22\x33\x44\x55", 6);
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"00:11:22:33:44:55", true},        {"00-11-22-33-44-55", true},    {"0011.2233.4455", true},
      {"00:11:22:33:44:5g", false},       {"00:11-22:33:44:55", false},   {"00:11:22:33:44", false},
      {"00:11:22:33:44:55:66:77", false}, {"0011.2233.4455.6677", false}, {"001122334455", false},
      {"00:11:22:33:44:55 ", false},      {"0:11:22:33:44:55", false},    {"", false},
  };
  for (const auto& c : cases) {
    std::string packet;
    std::string code = CodeOf([&] { packet = Packet(c.text); });
    EXPECT_EQ(code, c.ok ? "" : kWakeMACInvalid) << c.text;
    if (c.ok) {
      EXPECT_EQ(packet.size(), 102u);
      EXPECT_EQ(packet, packetFor(mac)) << c.text;
    }
  }
}

// The lowest bit of the first byte marks a group address: 01, 33 and ff have it set and are
// refused, while 02 has it clear and passes. The accepted mixed-case text also covers both letter
// ranges of the hex reader.
TEST(WOLPacket, AddressKinds) {
  struct Case {
    const char* text;
    std::string mac;
    bool ok;
  } cases[] = {
      {"AA:bb:Cc:dD:ee:F0", std::string("\xaa\xbb\xcc\xdd\xee\xf0", 6), true},
      {"02:00:00:00:00:01", std::string("\x02\x00\x00\x00\x00\x01", 6), true},
      {"00:00:00:00:00:00", "", false},
      {"01:00:5e:00:00:fb", "", false},
      {"ff:ff:ff:ff:ff:ff", "", false},
      {"33:33:00:00:00:01", "", false},
  };
  for (const auto& c : cases) {
    std::string packet;
    std::string code = CodeOf([&] { packet = Packet(c.text); });
    EXPECT_EQ(code, c.ok ? "" : kWakeMACInvalid) << c.text;
    if (c.ok) {
      EXPECT_EQ(packet, packetFor(c.mac)) << c.text;
    }
  }
}

// These settings fail before any interface is looked at.
TEST(WOLRoute, LANRules) {
  struct Case {
    const char* what;
    const char* address;
    const char* mask;
    const char* target;
    std::string_view code;
  } cases[] = {
      {"public own address", "8.8.8.8", "255.255.255.0", "8.8.8.9", kWakeLANRequired},
      {"public target", "192.168.1.10", "255.0.0.0", "100.64.0.1", kWakeLANRequired},
      {"VPN-style own address", "100.64.1.10", "255.255.255.0", "100.64.1.20", kWakeLANRequired},
      {"same address", "192.168.1.10", "255.255.255.0", "192.168.1.10", kWakeLANRequired},
      {"target in another subnet", "192.168.1.10", "255.255.255.0", "192.168.2.20", kWakeLANRequired},
      {"across private ranges", "10.0.0.1", "255.0.0.0", "172.16.0.1", kWakeLANRequired},
      {"IPv6 addresses", "fd00::1", "255.255.255.0", "fd00::2", kWakeLANRequired},
      {"mask /31", "192.168.1.10", "255.255.255.254", "192.168.1.11", kWakeLANRequired},
      {"mask /32", "192.168.1.10", "255.255.255.255", "192.168.1.11", kWakeLANRequired},
      {"mask /7", "10.0.0.1", "254.0.0.0", "10.0.0.2", kWakeLANRequired},
      {"mask with a gap", "192.168.1.10", "255.255.0.255", "192.168.1.20", kWakeLANRequired},
      {"mask as a prefix length", "192.168.1.10", "24", "192.168.1.20", kWakeLANRequired},
      {"not an address", "192.168.1", "255.255.255.0", "192.168.1.20", kWakeLANRequired},
      {"leading zero", "192.168.1.010", "255.255.255.0", "192.168.1.20", kWakeLANRequired},
      // These pass the LAN rules and fail at the missing interface.
      {"mask /8", "10.1.2.3", "255.0.0.0", "10.200.0.1", kWakeInterfaceChanged},
      {"mask /30", "192.168.1.9", "255.255.255.252", "192.168.1.10", kWakeInterfaceChanged},
      {"IPv4-mapped text", "::ffff:192.168.1.10", "255.255.255.0", "::ffff:192.168.1.20", kWakeInterfaceChanged},
      {"172.16/12", "172.31.0.1", "255.240.0.0", "172.16.0.1", kWakeInterfaceChanged},
  };
  for (const auto& c : cases) {
    // The interface name has 13 characters, short enough to get past the length test, so it is
    // really looked up. The MAC is valid, which keeps its own code out of these results.
    WOLConfig cfg{"wk-no-such-if", c.address, c.mask, c.target, "00:11:22:33:44:55"};
    EXPECT_EQ(CodeOf([&] { cfg.local(); }), c.code) << c.what;
    EXPECT_EQ(CodeOf([&] { cfg.Validate(); }), c.code) << c.what;
  }
}

// One `now` is used for both the call and the expected value, so the comparisons are exact and do
// not depend on how fast the test runs.
TEST(WOLSignal, SendDeadline) {
  auto now = Context::Clock::now();
  EXPECT_EQ(SendDeadline(Context{}, now), now + 3s);
  Context soon;
  soon.deadline = now + 1s;
  EXPECT_EQ(SendDeadline(soon, now), now + 1s);
  Context later;
  later.deadline = now + 10s;
  EXPECT_EQ(SendDeadline(later, now), now + 3s);
}

TEST(WOLSignal, EndedContextIsExpiredBeforeAnythingElse) {
  // The public address and the bad MAC would each be refused by the route check. Getting
  // kWakeSignalExpired instead proves that the context is looked at first.
  WOLConfig cfg{"wk-no-such-if", "8.8.8.8", "255.255.255.0", "8.8.8.9", "bad"};
  Context past;
  past.deadline = Context::Clock::now() - 1ms;
  EXPECT_EQ(CodeOf([&] { cfg.SignalContext(past); }), kWakeSignalExpired);
  // The second way for a context to end: a stop request with no deadline set.
  std::stop_source stop;
  stop.request_stop();
  Context cancelled;
  cancelled.stop = stop.get_token();
  EXPECT_EQ(CodeOf([&] { cfg.SignalContext(cancelled); }), kWakeSignalExpired);
}

class WOLLab : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests below may use lab_ without a
  // null check. Each test gets its own pair of namespaces.
  void SetUp() override {
    std::string why;
    lab_ = NetnsPair::Create("wkw", "192.168.77", 24, &why);
    if (!lab_) GTEST_SKIP() << "network namespaces unavailable: " << why;
  }

  // Settings that pass the route check inside the left namespace; the cases below each spoil one
  // or two fields of a copy.
  WOLConfig config() const {
    return WOLConfig{lab_->leftInterface(), lab_->leftAddress(), "255.255.255.0", lab_->rightAddress(),
                     "02:11:22:33:44:55"};
  }

  // The check must run inside the left namespace, since interface names and addresses are looked
  // up in the namespace of the calling thread. The code is written through a reference and
  // returned right after, which relies on RunInNetns having finished the function by then.
  std::string route(const WOLConfig& cfg) {
    std::string code;
    testing::RunInNetns(lab_->left(), [&] { code = CodeOf([&] { cfg.local(); }); });
    return code;
  }

  std::unique_ptr<NetnsPair> lab_;
};

TEST_F(WOLLab, RouteCheck) {
  // Gives the loopback interface a private address with a matching mask, so that the loopback case
  // below is refused for the interface's flags and not for a missing address.
  ASSERT_TRUE(lab_->ip(lab_->left(), {"addr", "add", "192.168.88.1/24", "dev", "lo"}));
  // A second address under a label. The kernel lists it with the index of the real interface, so
  // the address is accepted with the real name, while the label itself is refused as an interface
  // name.
  ASSERT_TRUE(lab_->ip(lab_->left(), {"addr", "add", "192.168.77.9/24", "dev", lab_->leftInterface(), "label",
                                      lab_->leftInterface() + ":1"}));
  struct Case {
    const char* what;
    std::function<void(WOLConfig&)> change;
    std::string_view code;
  } cases[] = {
      {"settings that fit", [](WOLConfig&) {}, ""},
      {"address under a label", [](WOLConfig& c) { c.address = "192.168.77.9"; }, ""},
      {"label given as the interface",
       [this](WOLConfig& c) {
         c.interface = lab_->leftInterface() + ":1";
         c.address = "192.168.77.9";
       },
       kWakeInterfaceChanged},
      {"label of the own address given as the interface",
       [this](WOLConfig& c) { c.interface = lab_->leftInterface() + ":1"; }, kWakeInterfaceChanged},
      {"interface name with a trailing colon", [this](WOLConfig& c) { c.interface = lab_->leftInterface() + ":"; },
       kWakeInterfaceChanged},
      {"target is the broadcast address", [](WOLConfig& c) { c.target_address = "192.168.77.255"; },
       kWakeTargetInvalid},
      {"target is the subnet address", [](WOLConfig& c) { c.target_address = "192.168.77.0"; }, kWakeTargetInvalid},
      {"own address changed", [](WOLConfig& c) { c.address = "192.168.77.5"; }, kWakeInterfaceChanged},
      {"other prefix length", [](WOLConfig& c) { c.mask = "255.255.0.0"; }, kWakeInterfaceChanged},
      {"address on another interface", [](WOLConfig& c) { c.interface = "lo"; }, kWakeInterfaceChanged},
      {"loopback interface",
       [](WOLConfig& c) {
         c.interface = "lo";
         c.address = "192.168.88.1";
         c.target_address = "192.168.88.2";
       },
       kWakeInterfaceChanged},
      {"unknown interface", [](WOLConfig& c) { c.interface = "wk-none"; }, kWakeInterfaceChanged},
      {"empty interface name", [](WOLConfig& c) { c.interface = ""; }, kWakeInterfaceChanged},
      {"group MAC", [](WOLConfig& c) { c.target_mac = "01:11:22:33:44:55"; }, kWakeMACInvalid},
      {"EUI-64 MAC", [](WOLConfig& c) { c.target_mac = "02:11:22:33:44:55:66:77"; }, kWakeMACInvalid},
      {"other subnet wins over the interface",
       [](WOLConfig& c) {
         // Both settings are wrong, and the expected code pins the order: the subnet comparison
         // comes before the interface lookup.
         c.target_address = "192.168.78.2";
         c.interface = "wk-none";
       },
       kWakeLANRequired},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that changes do not add up from one case to the next.
    WOLConfig cfg = config();
    c.change(cfg);
    EXPECT_EQ(route(cfg), c.code) << c.what;
  }

  WOLRoute r;
  testing::RunInNetns(lab_->left(), [&] { r = config().local(); });
  EXPECT_EQ(r.interface, lab_->leftInterface());
  EXPECT_EQ(r.address, (IPv4{192, 168, 77, 1}));
  EXPECT_EQ(r.broadcast, (IPv4{192, 168, 77, 255}));

  // Kept for last because the link is not brought up again, and the cases above need it up.
  ASSERT_TRUE(lab_->ip(lab_->left(), {"link", "set", lab_->leftInterface(), "down"}));
  EXPECT_EQ(route(config()), kWakeInterfaceChanged) << "interface down";
}

// A receiver on the other end of the veth: the first datagram to UDP port 9,
// with its source and its destination address.
struct Received {
  std::string payload;
  std::string from;
  std::string to;
  // In host byte order, unlike the field it is read from.
  uint16_t fromPort = 0;
};

// Listens on a thread of its own and gives an empty result when the bind fails or nothing arrives
// within `wait`. `ready` is captured by reference, so the caller must keep the promise alive until
// it is set; the other arguments are copied.
std::future<std::optional<Received>> listenPort9(const std::string& ns, std::promise<void>& ready,
                                                 std::chrono::milliseconds wait) {
  return std::async(std::launch::async, [ns, &ready, wait]() -> std::optional<Received> {
    std::optional<Received> out;
    testing::RunInNetns(ns, [&] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      int on = 1;
      // The socket is bound to the wildcard address, so it cannot tell by itself where a datagram
      // was sent. This option makes the kernel attach that address as a control message.
      setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
      // Splits milliseconds into seconds and microseconds: 500 ms becomes 0 s and 500000 us.
      timeval tv{wait.count() / 1000, suseconds_t(wait.count() % 1000 * 1000)};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(9);
      bool bound = bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
      // Set after the bind, so that a sender waiting for it cannot send before the port is open,
      // and before the result is tested, so that a failed bind does not leave the test waiting
      // forever.
      ready.set_value();
      if (!bound) {
        close(fd);
        return;
      }
      char buf[2048], control[256];
      sockaddr_in from{};
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd, &msg, 0);
      close(fd);
      // A timeout also ends here, leaving `out` empty.
      if (n < 0) return;
      Received r;
      r.payload.assign(buf, size_t(n));
      char text[INET_ADDRSTRLEN];
      r.from = inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      r.fromPort = ntohs(from.sin_port);
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          // Copied out because control data need not be aligned for the struct.
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          // ipi_addr is the destination in the packet's header, here the broadcast address;
          // ipi_spec_dst would be the local address instead.
          r.to = inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
        }
      }
      out = r;
    });
    return out;
  });
}

TEST_F(WOLLab, MagicPacketReachesTheSubnetBroadcast) {
  std::promise<void> ready;
  auto got = listenPort9(lab_->right(), ready, 3000ms);
  // Without this wait the single datagram could be sent before the receiver has bound its port,
  // and it is not repeated.
  ready.get_future().wait();
  std::string code;
  testing::RunInNetns(lab_->left(), [&] { code = CodeOf([&] { config().SignalContext(Context{}); }); });
  EXPECT_EQ(code, "");
  auto r = got.get();
  ASSERT_TRUE(r) << "nothing arrived on port 9";
  EXPECT_EQ(r->payload, packetFor(std::string("\x02\x11\x22\x33\x44\x55", 6)));
  EXPECT_EQ(r->from, "192.168.77.1");
  // The sender binds its address with port 0, so the kernel picks the port and the test can only
  // require that there is one.
  EXPECT_NE(r->fromPort, 0);
  EXPECT_EQ(r->to, "192.168.77.255");
}

TEST_F(WOLLab, RouteFailureSendsNothing) {
  std::promise<void> ready;
  auto got = listenPort9(lab_->right(), ready, 500ms);
  ready.get_future().wait();
  WOLConfig cfg = config();
  // The subnet's own broadcast address passes the LAN and interface rules and is refused only at
  // the target rule, the last one before the MAC.
  cfg.target_address = "192.168.77.255";
  std::string code;
  testing::RunInNetns(lab_->left(), [&] { code = CodeOf([&] { cfg.SignalContext(Context::WithTimeout(2s)); }); });
  EXPECT_EQ(code, kWakeTargetInvalid);
  // get() blocks until the receiver's 500 ms have run out, so a datagram arriving late within that
  // time would still be seen.
  EXPECT_FALSE(got.get()) << "a refused signal sent a datagram";
}

}  // namespace
}  // namespace security::wake
