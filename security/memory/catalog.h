// The conversation catalog: every conversation of a store that holds
// transcript records or live account notes, with its event count and a
// short preview (catalog.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "security/record.h"

namespace security {

// Code points of a catalog preview.
inline constexpr size_t kPreviewCodePoints = 120;

// One conversation of the catalog.
struct ConversationListing {
  std::string id;
  std::string preview;
  int64_t events = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("id", &ConversationListing::id), field("preview", &ConversationListing::preview),
                      field("events", &ConversationListing::events)};
  }
  bool operator==(const ConversationListing&) const = default;
};

// The first `most` code points of a text; each byte that is not part of a
// valid UTF-8 sequence counts as one code point and is written as U+FFFD.
std::string previewText(std::string_view text, size_t most = kPreviewCodePoints);

}  // namespace security
