/*
 * Builds the hello text and judges the relay's replies by plain field comparison; the one state
 * kept between events is the caller's ReplayWindow, which a listener passes to every
 * JudgeListenerEvent call.
 */
#include "securetransport/bridge/event.h"

#include "security/encoding.h"

namespace security::bridge {

std::string HelloText(const Hello& h) {
  std::string line = CanonicalSecret(h);
  // Makes room for the newline first, so that push_back need not reallocate and free a buffer
  // still holding the token.
  ReserveWiping(line, 1);
  line.push_back('\n');
  return line;
}

bool ParseEvent(std::string_view message, Event& out) { return Ordinary(message, out); }

bool IsStreamID(std::string_view s) { return isLowerHex(s, 32); }

bool IsStreamReady(const Event& e, std::string_view peer, std::string_view stream) {
  return e.type == "ready" && e.protocol == kProtocol && e.peer == peer && e.stream == stream;
}

bool IsListenerReady(const Event& e, std::string_view device) {
  return e.type == "ready" && e.protocol == kProtocol && e.device == device;
}

void ReplayWindow::add(const std::string& id) {
  // A repeated id must not enter order_ twice: evicting its older entry would make seen_ forget it
  // too early.
  if (!seen_.insert(id).second) return;
  order_.push_back(id);
  if (order_.size() > kReplayWindow) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
}

ListenerEventKind JudgeListenerEvent(const Event& e, std::string_view device, ReplayWindow& window) {
  if (e.type == "pong") return ListenerEventKind::pong;
  if (e.type != "incoming" || e.protocol != kProtocol || !isID(e.peer) || e.peer == device ||
      !IsStreamID(e.stream) || window.contains(e.stream)) {
    return ListenerEventKind::denied;
  }
  // Reached by accepted events only, so a denied one cannot push out a remembered id.
  window.add(e.stream);
  return ListenerEventKind::incoming;
}

}  // namespace security::bridge
