// The references into a memory log that other records carry: the head of
// one author's chain and a reference to one stored event.
#pragma once

#include <cstdint>
#include <string>

#include "security/record.h"

namespace security {

// The last event of one author's chain; also the element of every minimum
// anchor map (author -> head).
struct MemoryHead {
  uint64_t sequence = 0;
  std::string hash;
  static constexpr auto fields() {
    return std::tuple{json::field("sequence", &MemoryHead::sequence), json::field("hash", &MemoryHead::hash)};
  }
  bool operator==(const MemoryHead&) const = default;
};

// One stored memory event.
struct EventReference {
  std::string author;
  std::string eventID;
  uint64_t sequence = 0;
  std::string hash;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("author", &EventReference::author), field("event_id", &EventReference::eventID),
                      field("sequence", &EventReference::sequence), field("hash", &EventReference::hash)};
  }
  bool operator==(const EventReference&) const = default;
};

}  // namespace security
