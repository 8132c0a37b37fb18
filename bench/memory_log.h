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

// The network's content key and the pinned authors "alpha" and "beta".
struct Authors {
  std::string key = RandomBytes(32);
  MemoryBinding binding{"net-1", "agent-1"};
  SecretBytes privateKey = GenerateEd25519Key();
  Ed25519Signer signer{privateKey.view()};
  SecretBytes betaKey = GenerateEd25519Key();
  Ed25519Signer betaSigner{betaKey.view()};
  std::map<std::string, std::string> pins{{"alpha", Encode(signer.publicKey())},
                                          {"beta", Encode(betaSigner.publicKey())}};
};

// One author's chain: seals the author's next event after those sealed
// before it.
class Chain {
 public:
  Chain(const Authors& a, std::string author, const Signer& signer)
      : authors_(a), author_(std::move(author)), signer_(signer) {}
  Signed next(const std::string& conversation, const std::string& id, const MemoryPayload& p) {
    ++sequence_;
    MemoryHeader h{1,  "memory-event", authors_.binding.network, authors_.binding.agent, conversation, author_, id,
                   sequence_, previous_, Hash(authors_.key)};
    Signed e = SealMemory(h, p, authors_.key, &signer_);
    previous_ = memoryDigest(e);
    return e;
  }
  MemoryHead head() const { return MemoryHead{sequence_, previous_}; }
  uint64_t sequence() const { return sequence_; }

 private:
  const Authors& authors_;
  std::string author_;
  const Signer& signer_;
  std::string previous_ = std::string(64, '0');
  uint64_t sequence_ = 0;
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
  LogWriter(const std::string& dir, const Authors& a) : chain_(a, "alpha", a.signer), path_(dir + "/" + kMemoryLog) {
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
    out_ << Canonical(chain_.next(conversation, id, p)) << '\n';
    return {chain_.head().hash, chain_.sequence()};
  }

  // The author's head after the events written so far.
  MemoryHead head() const { return chain_.head(); }
  uint64_t sequence() const { return chain_.sequence(); }

  // Closes the file and leaves it readable by its owner only.
  void close() {
    if (!out_.is_open()) return;
    out_.close();
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

 private:
  Chain chain_;
  std::string path_;
  std::ofstream out_;
};

}  // namespace security::bench
