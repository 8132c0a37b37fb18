// Test support for the action ledger: a private temporary directory, signed
// receipts and the records the engine writes, and a dump of a ledger's whole
// in-memory state for comparing a ledger with its replay.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "security/journal.h"
#include "security/request_fixture.h"

namespace security::testing {

// A fresh mode-0700 directory under the system's temporary directory,
// removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ledger-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Write, flush and cut calls that fail as told, or pass to the system.
class ScriptedOps : public FileOps {
 public:
  enum Mode { pass, fail, shortWrite, interrupted, syncFails };
  Mode mode = pass;
  bool cutFails = false;
  // When set, the mode and cutFails hold only for the files whose path
  // holds `only`; every other file's calls pass (and are not counted).
  std::string only;
  // Flushes succeed without reaching the disk: for tests that only need
  // large logs quickly, never for durability.
  bool skipSync = false;
  int writes = 0, syncs = 0, cuts = 0;
  ssize_t write(int fd, const void* data, size_t n) override {
    if (!chosen(fd)) return ::write(fd, data, n);
    ++writes;
    switch (mode) {
      case fail:
        errno = ENOSPC;
        return -1;
      case shortWrite:
        return ::write(fd, data, n / 2);
      case interrupted:
        if (writes == 1) {
          errno = EINTR;
          return -1;
        }
        return ::write(fd, data, n);
      default:
        return ::write(fd, data, n);
    }
  }
  int sync(int fd) override {
    if (!chosen(fd)) return skipSync ? 0 : ::fsync(fd);
    ++syncs;
    if (mode == syncFails) {
      errno = EIO;
      return -1;
    }
    if (skipSync) return 0;
    return ::fsync(fd);
  }
  int truncate(int fd, off_t length) override {
    if (!chosen(fd)) return ::ftruncate(fd, length);
    ++cuts;
    if (cutFails) {
      errno = EIO;
      return -1;
    }
    return ::ftruncate(fd, length);
  }

 private:
  bool chosen(int fd) const {
    if (only.empty()) return true;
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string().find(only) !=
           std::string::npos;
  }
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Rewrites a file in place, keeping its mode.
inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t stop = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

inline std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

inline Outcome outcome(const std::string& state, const std::string& code, std::string payload = "") {
  Outcome o;
  o.state = state;
  o.code = code;
  if (!payload.empty()) o.payload = Bytes(std::move(payload));
  return o;
}

// A receipt for command network:subject:id of `device`, signed with `key`.
inline Signed signedReceipt(const SecretBytes& key, const std::string& network, const std::string& subject,
                            const std::string& id, const std::string& requestHash, uint64_t revision,
                            Outcome outcome, const std::string& device) {
  Receipt r;
  r.version = 1;
  r.kind = "receipt";
  r.network = network;
  r.device = device;
  r.subject = subject;
  r.id = id;
  r.requestHash = requestHash;
  r.policyRevision = revision;
  r.outcome = std::move(outcome);
  return Sign(r, key.view());
}

// A receipt of the device for command network:subject:id.
inline Signed deviceReceipt(const Keys& k, const std::string& network, const std::string& subject,
                            const std::string& id, const std::string& requestHash, uint64_t revision,
                            Outcome outcome, const std::string& device = "device-1") {
  return signedReceipt(k.device, network, subject, id, requestHash, revision, std::move(outcome), device);
}

inline std::string keyOf(const std::string& network, const std::string& subject, const std::string& id) {
  return network + ":" + subject + ":" + id;
}

inline record attemptRecord(const std::string& id, const std::string& digest) {
  record r;
  r.kind = "attempt";
  r.id = id;
  r.digest = digest;
  return r;
}

inline record answerRecord(const std::string& kind, const std::string& id, const std::string& digest,
                           const Signed& receipt) {
  record r;
  r.kind = kind;
  r.id = id;
  r.digest = digest;
  r.receipt = receipt;
  return r;
}

// Every piece of a ledger's in-memory state as text.
inline std::string dumpState(const Journal& j) {
  std::ostringstream out;
  out << "device=" << j.device() << " key=" << j.keyID() << " revision=" << j.revision()
      << " policy=" << j.policyHash() << " sequence=" << j.sequence() << "\n";
  std::vector<std::string> keys;
  for (const auto& [id, s] : j.states()) keys.push_back(id);
  std::sort(keys.begin(), keys.end());
  for (const auto& id : keys) {
    const ActionState& s = *j.state(id);
    out << id << " " << s.digest << " " << (s.receipt ? Canonical(*s.receipt) : "-") << "\n";
  }
  for (const char* network : {"net-1", "net-2"}) {
    out << network << " unresolved=" << j.unresolved(network) << " lease=" << Canonical(j.lease(network))
        << " transition=" << (j.writer(network) ? Canonical(*j.writer(network)) : "-") << "\n";
  }
  return out.str();
}

// The digest of a made-up request, distinct per label.
inline std::string digestOf(const std::string& label) { return Hash("request " + label); }

}  // namespace security::testing
