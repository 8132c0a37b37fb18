// Relay events as the connector reads them: the "ready" of an opened or
// accepted stream, the listener's first "ready", and the listener's later
// events through a replay window that lives across inputs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "securetransport/bridge/event.h"

using namespace security::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ReplayWindow window;
  std::string_view message(reinterpret_cast<const char*>(data), size);
  Event e;
  if (!ParseEvent(message, e)) return 0;
  IsStreamReady(e, "device-a", "0123456789abcdef0123456789abcdef");
  IsListenerReady(e, "device-b");
  bool seen = window.contains(e.stream);
  ListenerEventKind kind = JudgeListenerEvent(e, "device-b", window);
  if (kind == ListenerEventKind::incoming && (seen || !IsStreamID(e.stream) || e.peer == "device-b")) __builtin_trap();
  if (window.size() > kReplayWindow) __builtin_trap();
  return 0;
}
