// The control messages of the relay protocol "e2e-stream-v1" as the
// connector speaks it: the hello it opens every socket with, the events the
// relay answers with, and the checks those events must pass.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "security/record.h"

namespace security::bridge {

inline constexpr std::string_view kProtocol = "e2e-stream-v1";
// The listener's keep-alive, exactly these 15 bytes.
inline constexpr std::string_view kPing = R"({"type":"ping"})";
// The stream ids a listener remembers.
inline constexpr size_t kReplayWindow = 256;

// The first message of every socket; keys in sorted order, peer and stream
// only for the roles "open" and "accept".
struct Hello {
  std::string peer;
  std::string protocol;
  std::string role;
  std::string stream;
  std::string token;
  static constexpr auto fields() {
    return std::tuple{json::field("peer", &Hello::peer, json::omitEmpty),
                      json::field("protocol", &Hello::protocol),
                      json::field("role", &Hello::role),
                      json::field("stream", &Hello::stream, json::omitEmpty),
                      json::field("token", &Hello::token)};
  }
  // The bridge token is wiped with the hello.
  ~Hello() { Wipe(token); }
};

// The hello's text: its JSON object and a newline, written without leaving
// a copy of the token in memory given back (the caller wipes the text).
std::string HelloText(const Hello& h);

// One event of the relay; an absent key reads as empty.
struct Event {
  std::string type;
  std::string protocol;
  std::string device;
  std::string peer;
  std::string stream;
  static constexpr auto fields() {
    return std::tuple{json::field("type", &Event::type), json::field("protocol", &Event::protocol),
                      json::field("device", &Event::device), json::field("peer", &Event::peer),
                      json::field("stream", &Event::stream)};
  }
};

// Reads an event from one message (text or binary) with the ordinary JSON
// reader; false when the message holds no event.
bool ParseEvent(std::string_view message, Event& out);

// Stream ids: 32 lowercase hex digits.
bool IsStreamID(std::string_view s);

// The "ready" that makes an open or accept socket the stream of `peer` and
// `stream` (byte-equal; the device is not looked at).
bool IsStreamReady(const Event& e, std::string_view peer, std::string_view stream);
// The first event of a listening socket of `device`.
bool IsListenerReady(const Event& e, std::string_view device);

// The stream ids of the last kReplayWindow "incoming" events of one listener.
class ReplayWindow {
 public:
  bool contains(const std::string& id) const { return seen_.count(id) != 0; }
  // Records `id`; the oldest id leaves when the window is over full.
  void add(const std::string& id);
  size_t size() const { return order_.size(); }

 private:
  std::unordered_set<std::string> seen_;
  std::deque<std::string> order_;
};

enum class ListenerEventKind { pong, incoming, denied };

// Judges an event after the listener's "ready": "pong" is ignored; a valid
// "incoming" from another device with a fresh stream id is recorded in the
// window and accepted; anything else is denied.
ListenerEventKind JudgeListenerEvent(const Event& e, std::string_view device, ReplayWindow& window);

}  // namespace security::bridge
