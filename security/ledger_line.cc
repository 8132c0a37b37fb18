#include "security/ledger_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/rejected.h"

namespace security {
namespace {

bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Reads a line of exactly the canonical form that seal writes:
// {"sequence":N,"previous":"<hex>","nonce":"<base64>","data":"<base64>"}\n.
// No value of that form needs escaping, so where it matches, the strict
// decoder would read the same values; any other line goes to the strict
// decoder. The replay of a large log spends most of its time here.
bool readCanonicalRow(std::string_view line, diskRow& row) {
  if (line.size() > kMaxLineBytes) return false;
  auto take = [&](std::string_view literal) {
    if (line.substr(0, literal.size()) != literal) return false;
    line.remove_prefix(literal.size());
    return true;
  };
  auto field = [&](bool (*allowed)(char), std::string& out) {
    size_t n = 0;
    while (n < line.size() && allowed(line[n])) ++n;
    out.assign(line.substr(0, n));
    line.remove_prefix(n);
  };
  if (!take("{\"sequence\":")) return false;
  size_t digits = 0;
  uint64_t sequence = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9' && digits < 16) {
    sequence = sequence * 10 + uint64_t(line[digits] - '0');
    ++digits;
  }
  if (digits == 0 || (digits > 1 && line[0] == '0')) return false;
  line.remove_prefix(digits);
  row.sequence = sequence;
  if (!take(",\"previous\":\"")) return false;
  field([](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }, row.previous);
  if (!take("\",\"nonce\":\"")) return false;
  field([](char c) { return base64Char(c) || c == '='; }, row.nonce);
  if (!take("\",\"data\":\"")) return false;
  field([](char c) { return base64Char(c) || c == '='; }, row.data);
  return take("\"}\n") && line.empty();
}

}  // namespace

LineChain::LineChain(std::string_view key, LineAAD aad) : aead_(gcm(key)), aad_(std::move(aad)) {}

std::string LineChain::seal(std::string_view plaintext) const {
  std::string nonce = RandomBytes(AEAD::kNonceBytes);
  diskRow row;
  row.sequence = sequence_ + 1;
  row.previous = previous_;
  row.data = Encode(aead_.seal(nonce, plaintext, aad_(row.sequence, row.previous)));
  row.nonce = Encode(nonce);
  std::string line = Canonical(row);
  line += '\n';
  return line;
}

LineChain::Fault LineChain::open(std::string_view line, std::string& plaintext) const {
  diskRow row;
  if (!readCanonicalRow(line, row)) {
    try {
      Strict(line, row);
    } catch (const Rejected&) {
      return Fault::row;
    }
  }
  if (row.sequence != sequence_ + 1 || row.previous != previous_) return Fault::chain;
  std::string nonce, sealed;
  if (!decodeCanonical(row.nonce, AEAD::kNonceBytes, nonce) || !decodeCanonical(row.data, -1, sealed)) {
    return Fault::encoding;
  }
  if (!aead_.open(nonce, sealed, aad_(row.sequence, row.previous), plaintext)) return Fault::auth;
  return Fault::none;
}

void LineChain::advance(std::string_view line) {
  ++sequence_;
  previous_ = Hash(line);
}

LineReader::LineReader(int fd, size_t bufferBytes) : fd_(fd), buf_(bufferBytes, '\0') {}

LineReader::Result LineReader::next(std::string_view& line) {
  for (;;) {
    const char* base = buf_.data();
    if (const void* nl = std::memchr(base + start_, '\n', end_ - start_)) {
      size_t stop = static_cast<const char*>(nl) - base + 1;
      line = std::string_view(base + start_, stop - start_);
      start_ = stop;
      return Result::line;
    }
    if (end_ - start_ == buf_.size()) return Result::tooLong;
    if (start_ > 0) {
      std::memmove(buf_.data(), base + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result::error;
    }
    if (n == 0) return end_ == start_ ? Result::end : Result::torn;
    end_ += size_t(n);
  }
}

}  // namespace security
