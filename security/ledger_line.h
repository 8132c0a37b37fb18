// The encrypted, hash-chained line format of the node's private logs. Every
// line is the canonical JSON of a diskRow and one newline byte; its data is
// the AES-256-GCM seal of one record under the log's key, with additional
// data that the log derives from the line's sequence and previous hash. Each
// line names the hash of the complete line before it, so lines cannot be
// removed, reordered or changed without breaking the chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "security/protected.h"
#include "security/record.h"

namespace security {

// Largest line, newline included, that a log writes and replays.
inline constexpr size_t kMaxLineBytes = 262144;
// Read buffer of the replay; a longer line cannot be read at all.
inline constexpr size_t kLineBufferBytes = 524288;

// One line of a log.
struct diskRow {
  uint64_t sequence = 0;
  std::string previous;  // Hash of the complete previous line; "" on the first
  std::string nonce;     // base64 of the 12 nonce bytes
  std::string data;      // base64 of the ciphertext and its tag
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("sequence", &diskRow::sequence), field("previous", &diskRow::previous),
                      field("nonce", &diskRow::nonce), field("data", &diskRow::data)};
  }
};

// The additional data of the line with this sequence and previous hash.
using LineAAD = std::function<std::string(uint64_t sequence, const std::string& previous)>;

// The position of a log in its chain and the sealing and opening of its
// lines. The chain moves only through advance, after a line is accepted.
class LineChain {
 public:
  // Why a line was not accepted.
  enum class Fault {
    none,
    row,       // not a strict diskRow
    chain,     // wrong sequence or previous hash
    encoding,  // nonce or data not canonical base64 (a nonce of 12 bytes)
    auth,      // the seal does not open under the key and additional data
  };

  // Throws Rejected "invalid_channel_key" unless the key is 32 bytes.
  LineChain(std::string_view key, LineAAD aad);

  uint64_t sequence() const { return sequence_; }
  const std::string& previous() const { return previous_; }

  // The next line, newline included, sealing `plaintext` under a fresh
  // random nonce. The chain does not move.
  std::string seal(std::string_view plaintext) const;

  // Opens a complete line, newline included, as the next line of the chain.
  Fault open(std::string_view line, std::string& plaintext) const;

  // Moves the chain past an accepted line.
  void advance(std::string_view line);

 private:
  AEAD aead_;
  LineAAD aad_;
  uint64_t sequence_ = 0;
  std::string previous_;
};

// Reads a log line by line through a buffer of kLineBufferBytes, or of the
// size a log with a smaller line limit gives.
class LineReader {
 public:
  enum class Result {
    line,     // a complete line, newline included
    end,      // the end of the file after a complete line (or an empty file)
    torn,     // the last line lacks its newline
    tooLong,  // a line longer than the buffer
    error,    // a read error
  };

  explicit LineReader(int fd, size_t bufferBytes = kLineBufferBytes);

  // The next line; it stays valid until the next call.
  Result next(std::string_view& line);

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace security
