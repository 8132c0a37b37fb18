#include "security/ledger_line.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/rejected.h"

namespace security {
namespace {

// Byte classes of the canonical row, one table each.
using ByteClass = std::array<bool, 256>;

constexpr ByteClass hexClass() {
  ByteClass t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'f'; ++c) t[c] = true;
  return t;
}

constexpr ByteClass base64Class() {
  ByteClass t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['+'] = t['/'] = t['='] = true;
  return t;
}

constexpr ByteClass kHex = hexClass();
constexpr ByteClass kBase64 = base64Class();

// The fields of a row, pointing into the line or into a decoded diskRow.
struct RowView {
  uint64_t sequence = 0;
  std::string_view previous, nonce, data;
};

// Reads a line of exactly the canonical form that seal writes:
// {"sequence":N,"previous":"<hex>","nonce":"<base64>","data":"<base64>"}\n.
// No value of that form needs escaping, so where it matches, the strict
// decoder would read the same values; any other line goes to the strict
// decoder. The replay of a large log spends most of its time here, so the
// values are not copied.
bool readCanonicalRow(std::string_view line, RowView& row) {
  if (line.size() > kMaxLineBytes) return false;
  auto take = [&](std::string_view literal) {
    if (line.substr(0, literal.size()) != literal) return false;
    line.remove_prefix(literal.size());
    return true;
  };
  // The text up to the next quotation mark, every byte of the class.
  auto field = [&](const ByteClass& allowed, std::string_view& out) {
    const void* quote = std::memchr(line.data(), '"', line.size());
    if (quote == nullptr) return false;
    size_t n = size_t(static_cast<const char*>(quote) - line.data());
    for (size_t i = 0; i < n; ++i) {
      if (!allowed[static_cast<unsigned char>(line[i])]) return false;
    }
    out = line.substr(0, n);
    line.remove_prefix(n);
    return true;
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
  return take(",\"previous\":\"") && field(kHex, row.previous) && take("\",\"nonce\":\"") &&
         field(kBase64, row.nonce) && take("\",\"data\":\"") && field(kBase64, row.data) && take("\"}\n") &&
         line.empty();
}

}  // namespace

LineChain::LineChain(std::string_view key, LineAAD aad) : aead_(gcm(key)), aad_(std::move(aad)) {}

namespace {

// A random nonce for one seal. Nonces are drawn from the random source
// several at a time, which costs about what drawing one does. The pool
// belongs to the calling thread, and a forked child draws its own instead
// of taking those its parent may still use.
std::string nextNonce() {
  constexpr size_t kNoncesPerDraw = 16;
  thread_local std::string pool;
  thread_local size_t used = 0;
  thread_local pid_t owner = 0;
  pid_t pid = ::getpid();
  if (pid != owner || used + AEAD::kNonceBytes > pool.size()) {
    pool = RandomBytes(kNoncesPerDraw * AEAD::kNonceBytes);
    used = 0;
    owner = pid;
  }
  std::string nonce = pool.substr(used, AEAD::kNonceBytes);
  used += AEAD::kNonceBytes;
  return nonce;
}

}  // namespace

std::string LineChain::seal(std::string_view plaintext) const {
  std::string nonce = nextNonce();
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
  RowView row;
  diskRow decoded;
  if (!readCanonicalRow(line, row)) {
    try {
      Strict(line, decoded);
    } catch (const Rejected&) {
      return Fault::row;
    }
    row = RowView{decoded.sequence, decoded.previous, decoded.nonce, decoded.data};
  }
  if (row.sequence != sequence_ + 1 || row.previous != previous_) return Fault::chain;
  std::string nonce, sealed;
  if (!decodeCanonical(row.nonce, AEAD::kNonceBytes, nonce) || !decodeCanonical(row.data, -1, sealed)) {
    return Fault::encoding;
  }
  if (!aead_.open(nonce, sealed, aad_(row.sequence, previous_), plaintext)) return Fault::auth;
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
