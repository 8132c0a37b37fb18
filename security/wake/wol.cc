#include "security/wake/wol.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

bool privateAddress(const IPv4& a) {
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

struct FD {
  int fd;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// The index of the interface with exactly this name. The kernel reads a name
// with a label suffix ("eth0:1") as its interface's name, so the index is
// taken only when it maps back to the very name asked for.
unsigned interfaceIndex(const std::string& name) {
  if (name.empty() || name.size() >= IF_NAMESIZE) return 0;
  unsigned index = if_nametoindex(name.c_str());
  char back[IF_NAMESIZE] = {};
  if (index == 0 || if_indextoname(index, back) == nullptr || name != back) return 0;
  return index;
}

// The flags of the named interface; empty when they cannot be read.
std::optional<unsigned> interfaceFlags(const std::string& name) {
  FD sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::nullopt;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  if (::ioctl(sock.fd, SIOCGIFFLAGS, &req) != 0) return std::nullopt;
  return unsigned(uint16_t(req.ifr_flags));
}

// Whether the interface with this index carries `own` with exactly `prefix`
// bits, from the kernel's IPv4 address list (every address there names its
// interface by index, whatever its label). False when the list cannot be read.
bool indexCarries(unsigned index, uint32_t own, int prefix) {
  FD sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (sock.fd < 0) return false;
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      ssize_t(sizeof request)) {
    return false;
  }
  const uint32_t ownNet = htonl(own);
  bool carries = false;
  alignas(nlmsghdr) char buf[16384];
  while (true) {
    ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto len = unsigned(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return carries;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      auto* a = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
      if (a->ifa_family != AF_INET || a->ifa_index != index || a->ifa_prefixlen != prefix) continue;
      // The local address; on a point-to-point link IFA_ADDRESS is the peer.
      std::optional<uint32_t> local, address;
      auto attrLen = unsigned(IFA_PAYLOAD(h));
      for (auto* at = IFA_RTA(a); RTA_OK(at, attrLen); at = RTA_NEXT(at, attrLen)) {
        if (RTA_PAYLOAD(at) != 4) continue;
        uint32_t v;
        std::memcpy(&v, RTA_DATA(at), 4);
        if (at->rta_type == IFA_LOCAL) local = v;
        if (at->rta_type == IFA_ADDRESS) address = v;
      }
      if (!local) local = address;
      if (local && *local == ownNet) carries = true;
    }
  }
}

// Whether the interface of exactly this name exists, is up, can broadcast, is
// not a loopback, and carries `own` with exactly `prefix` bits.
bool interfaceCarries(const std::string& name, uint32_t own, int prefix) {
  unsigned index = interfaceIndex(name);
  if (index == 0) return false;
  auto flags = interfaceFlags(name);
  if (!flags || !(*flags & IFF_UP) || !(*flags & IFF_BROADCAST) || (*flags & IFF_LOOPBACK)) return false;
  return indexCarries(index, own, prefix);
}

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
  if (!own || !target || !m || !privateAddress(*own) || !privateAddress(*target) || *own == *target) {
    refuse(kWakeLANRequired);
  }
  uint32_t ownBits = toHost(*own), targetBits = toHost(*target), maskBits = toHost(*m);
  int prefix = prefixLength(maskBits);
  if (prefix < 8 || prefix > 30) refuse(kWakeLANRequired);
  if ((targetBits & maskBits) != (ownBits & maskBits)) refuse(kWakeLANRequired);
  if (!interfaceCarries(interface, ownBits, prefix)) refuse(kWakeInterfaceChanged);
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
