// Wake-on-LAN on the waker's own IPv4 LAN: the magic packet, the route check
// that the settings still fit this machine, and the one-datagram send to the
// subnet's directed broadcast address.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "security/record.h"
#include "security/wake/context.h"

namespace security::wake {

// Error texts of this half of the package (thrown as Rejected).
inline constexpr std::string_view kWakeMACInvalid = "wake_mac_invalid";
inline constexpr std::string_view kWakeLANRequired = "wake_lan_required";
inline constexpr std::string_view kWakeInterfaceChanged = "wake_interface_changed";
inline constexpr std::string_view kWakeTargetInvalid = "wake_target_invalid";
inline constexpr std::string_view kWakeSignalExpired = "wake_signal_expired";
inline constexpr std::string_view kWakeSignalUnknown = "wake_signal_unknown";

// The UDP port of the magic packet and the longest a send may take.
inline constexpr uint16_t kWOLPort = 9;
inline constexpr std::chrono::seconds kWOLSendLimit{3};

using IPv4 = std::array<uint8_t, 4>;

// What the route check found: the interface and the own and broadcast
// addresses to send from and to.
struct WOLRoute {
  std::string interface;
  IPv4 address{};
  IPv4 broadcast{};
};

struct WOLConfig {
  std::string interface;       // the waker's network interface
  std::string address;         // the waker's own IPv4 address on it
  std::string mask;            // subnet mask in dotted form
  std::string target_address;  // the target's IPv4 address
  std::string target_mac;      // the target's MAC address

  static constexpr auto fields() {
    return std::tuple{json::field("interface", &WOLConfig::interface), json::field("address", &WOLConfig::address),
                      json::field("mask", &WOLConfig::mask), json::field("target_address", &WOLConfig::target_address),
                      json::field("target_mac", &WOLConfig::target_mac)};
  }

  // The route check, done anew on every call: private distinct addresses in
  // one subnet of 8 to 30 bits, an up broadcast interface that carries the own
  // address with exactly this mask, a target that is neither the subnet nor
  // its broadcast address, a usable MAC. Throws Rejected with the code.
  WOLRoute local() const;

  // The error of `local`, nothing else.
  void Validate() const;

  // Sends the magic packet once to the broadcast address, port 9, within 3 s
  // and never past the context's deadline. Throws Rejected with the code.
  void SignalContext(const Context& ctx) const;
};

// The 102-byte magic packet for a MAC address written as six pairs of hex
// digits separated by ':' or '-', or three groups of four separated by '.'.
// Throws Rejected("wake_mac_invalid") for other forms, group addresses and
// the all-zero address.
std::string Packet(std::string_view mac);

// The deadline of one send: `now` plus 3 s, or the context's deadline when
// that is earlier.
Context::Clock::time_point SendDeadline(const Context& ctx, Context::Clock::time_point now);

}  // namespace security::wake
