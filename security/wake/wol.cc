#include "security/wake/wol.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "security/rejected.h"

namespace security::wake {
namespace {

[[noreturn]] void refuse(std::string_view code) { throw Rejected(std::string(code)); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `n` hex digit pairs from s starting at i into out; false on a non-hex digit.
bool hexBytes(std::string_view s, size_t i, size_t n, uint8_t* out) {
  for (size_t k = 0; k < n; ++k) {
    int hi = hexValue(s[i + 2 * k]), lo = hexValue(s[i + 2 * k + 1]);
    if (hi < 0 || lo < 0) return false;
    out[k] = uint8_t(hi << 4 | lo);
  }
  return true;
}

// The six bytes of a MAC address in one of the usual notations.
std::optional<std::array<uint8_t, 6>> parseMAC(std::string_view s) {
  std::array<uint8_t, 6> mac{};
  if (s.size() == 17 && (s[2] == ':' || s[2] == '-')) {
    for (size_t k = 0; k < 6; ++k) {
      if (k < 5 && s[3 * k + 2] != s[2]) return std::nullopt;
      if (!hexBytes(s, 3 * k, 1, &mac[k])) return std::nullopt;
    }
    return mac;
  }
  if (s.size() == 14 && s[4] == '.' && s[9] == '.') {
    for (size_t g = 0; g < 3; ++g) {
      if (!hexBytes(s, 5 * g, 2, &mac[2 * g])) return std::nullopt;
    }
    return mac;
  }
  return std::nullopt;
}

// An IPv4 address, also when written as an IPv4-mapped IPv6 address.
std::optional<IPv4> parseIPv4(const std::string& s) {
  IPv4 a{};
  if (inet_pton(AF_INET, s.c_str(), a.data()) == 1) return a;
  uint8_t v6[16];
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (inet_pton(AF_INET6, s.c_str(), v6) == 1 && std::memcmp(v6, kMapped, 12) == 0) {
    std::memcpy(a.data(), v6 + 12, 4);
    return a;
  }
  return std::nullopt;
}

bool privateIPv4(const IPv4& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

uint32_t toHost(const IPv4& a) { return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3]; }

IPv4 fromHost(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// The prefix length of a contiguous mask, or -1 when it has gaps.
int prefixLength(uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  uint32_t expect = n == 0 ? 0 : ~uint32_t(0) << (32 - n);
  return mask == expect ? n : -1;
}

uint32_t sockaddrIPv4(const sockaddr* sa) {
  sockaddr_in in{};
  std::memcpy(&in, sa, sizeof in);
  return ntohl(in.sin_addr.s_addr);
}

// Whether the named interface exists, is up, can broadcast, is not a
// loopback, and carries `own` with exactly `mask`. Addresses under an IPv4
// label ("eth0:1") belong to their interface.
bool interfaceCarries(const std::string& name, uint32_t own, uint32_t mask) {
  if (name.empty()) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool exists = false, carries = false;
  unsigned flags = 0;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    std::string_view n(it->ifa_name);
    bool exact = n == name;
    if (!exact && !(n.size() > name.size() && n.substr(0, name.size()) == name && n[name.size()] == ':')) continue;
    if (exact) {
      exists = true;
      flags = it->ifa_flags;
    }
    if (it->ifa_addr != nullptr && it->ifa_netmask != nullptr && it->ifa_addr->sa_family == AF_INET &&
        sockaddrIPv4(it->ifa_addr) == own && sockaddrIPv4(it->ifa_netmask) == mask) {
      carries = true;
    }
  }
  freeifaddrs(list);
  return exists && (flags & IFF_UP) && (flags & IFF_BROADCAST) && !(flags & IFF_LOOPBACK) && carries;
}

struct FD {
  int fd;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string Packet(std::string_view text) {
  auto mac = parseMAC(text);
  if (!mac || ((*mac)[0] & 1) != 0 || *mac == std::array<uint8_t, 6>{}) refuse(kWakeMACInvalid);
  std::string packet(6, '\xff');
  for (int i = 0; i < 16; ++i) packet.append(reinterpret_cast<const char*>(mac->data()), mac->size());
  return packet;
}

WOLRoute WOLConfig::local() const {
  auto own = parseIPv4(address), target = parseIPv4(target_address), m = parseIPv4(mask);
  if (!own || !target || !m || !privateIPv4(*own) || !privateIPv4(*target) || *own == *target) {
    refuse(kWakeLANRequired);
  }
  uint32_t ownBits = toHost(*own), targetBits = toHost(*target), maskBits = toHost(*m);
  int prefix = prefixLength(maskBits);
  if (prefix < 8 || prefix > 30) refuse(kWakeLANRequired);
  if ((targetBits & maskBits) != (ownBits & maskBits)) refuse(kWakeLANRequired);
  if (!interfaceCarries(interface, ownBits, maskBits)) refuse(kWakeInterfaceChanged);
  uint32_t broadcast = ownBits | ~maskBits;
  if (targetBits == broadcast || targetBits == (ownBits & maskBits)) refuse(kWakeTargetInvalid);
  Packet(target_mac);
  return WOLRoute{interface, *own, fromHost(broadcast)};
}

void WOLConfig::Validate() const { local(); }

Context::Clock::time_point SendDeadline(const Context& ctx, Context::Clock::time_point now) {
  return ctx.bound(now + kWOLSendLimit);
}

void WOLConfig::SignalContext(const Context& ctx) const {
  if (ctx.ended()) refuse(kWakeSignalExpired);
  WOLRoute route = local();
  std::string packet = Packet(target_mac);

  FD sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) refuse(kWakeSignalUnknown);
  int on = 1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  std::memcpy(&from.sin_addr, route.address.data(), 4);
  if (setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::bind(sock.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    refuse(kWakeSignalUnknown);
  }

  auto now = Context::Clock::now();
  auto deadline = SendDeadline(ctx, now);
  if (ctx.ended() || deadline <= now) refuse(kWakeSignalExpired);
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
  timeval tv{};
  tv.tv_sec = time_t(left.count() / 1000000);
  tv.tv_usec = suseconds_t(left.count() % 1000000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  if (setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) refuse(kWakeSignalUnknown);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kWOLPort);
  std::memcpy(&to.sin_addr, route.broadcast.data(), 4);
  ssize_t n = ::sendto(sock.fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n < 0 || size_t(n) != packet.size()) refuse(kWakeSignalUnknown);
}

}  // namespace security::wake
