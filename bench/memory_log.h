// Memory logs for benchmarks: one pinned author, and a writer that seals the
// author's chained events straight into a store directory's log file, as
// the store would have written them but without an fsync per event, so a
// log of many thousand events is ready in a second.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/memory/store.h"

namespace security::bench {

// The network's content key and the one pinned author "alpha".
struct Authors {
  std::string key = RandomBytes(32);
  MemoryBinding binding{"net-1", "agent-1"};
  SecretBytes privateKey = GenerateEd25519Key();
  Ed25519Signer signer{privateKey.view()};
  std::map<std::string, std::string> pins{{"alpha", Encode(signer.publicKey())}};
};

// prefix followed by n, built by appending (GCC 12 warns falsely on
// operator+ with a temporary here).
inline std::string label(const char* prefix, size_t n) {
  std::string out(prefix);
  out.append(std::to_string(n));
  return out;
}

class LogWriter {
 public:
  // Creates the private directory `dir` and its log file.
  LogWriter(const std::string& dir, const Authors& a) : authors_(a), path_(dir + "/" + kMemoryLog) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    out_.open(path_, std::ios::binary);
  }
  ~LogWriter() { close(); }
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Seals "alpha"'s next event and writes its line; returns the event's
  // hash and sequence.
  std::pair<std::string, uint64_t> write(const std::string& conversation, const std::string& id,
                                         const MemoryPayload& p) {
    ++sequence_;
    MemoryHeader h{1,  "memory-event", authors_.binding.network, authors_.binding.agent, conversation, "alpha", id,
                   sequence_, previous_, Hash(authors_.key)};
    Signed e = SealMemory(h, p, authors_.key, &authors_.signer);
    previous_ = memoryDigest(e);
    out_ << Canonical(e) << '\n';
    return {previous_, sequence_};
  }

  // The author's head after the events written so far.
  MemoryHead head() const { return MemoryHead{sequence_, previous_}; }
  uint64_t sequence() const { return sequence_; }

  // Closes the file and leaves it readable by its owner only.
  void close() {
    if (!out_.is_open()) return;
    out_.close();
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

 private:
  const Authors& authors_;
  std::string path_;
  std::ofstream out_;
  std::string previous_ = std::string(64, '0');
  uint64_t sequence_ = 0;
};

}  // namespace security::bench
