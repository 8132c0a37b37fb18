#include "security/json.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/rejected.h"

namespace security::json {
namespace {

// The ordinary reader takes the strict reader's depth bound too: its
// requests are shallow, and each level of nesting costs a stack frame of the
// recursive reader, so a small bound keeps it safe on a small stack.
constexpr int kLooseMaxDepth = kMaxDepth;

// A byte that stands for itself in a JSON string and in the canonical form.
bool plainByte(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// A byte that a reader copies as it is: anything but the quotation mark, the
// backslash and control characters. Non-ASCII bytes are copied only when the
// whole text is known to be valid UTF-8.
bool literalByte(char ch, bool utf8Checked) {
  auto c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c != '"' && c != '\\' && (c < 0x80 || utf8Checked);
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether some byte of the word is zero, below n (n <= 0x80) or equal to c.
constexpr uint64_t zeroByte(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
constexpr uint64_t byteBelow(uint64_t w, unsigned n) { return (w - kOnes * n) & ~w & kHighs; }
constexpr uint64_t byteEqual(uint64_t w, unsigned char c) { return zeroByte(w ^ (kOnes * c)); }

uint64_t word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

#if defined(__SSE2__)
// The mask of the bytes of the sixteen at `p` that are a control character
// (below 0x20), one of the `n` bytes of `special`, or, unless `highOK`, a
// byte from 0x80 up. As signed bytes, the bytes from 0x80 up are the
// negative ones.
template <size_t n>
unsigned stopMask(const char* p, const char (&special)[n], bool highOK) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i stop = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  if (highOK) stop = _mm_and_si128(stop, _mm_cmpgt_epi8(v, _mm_set1_epi8(-1)));
  for (size_t k = 0; k + 1 < n; ++k) stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(special[k])));
  return unsigned(_mm_movemask_epi8(stop));
}
#endif

// The end of the run of bytes from `i` that need no escaping in the
// canonical form, scanned sixteen (or eight) bytes at a time.
size_t plainRun(std::string_view s, size_t i) {
#if defined(__SSE2__)
  while (i + 16 <= s.size()) {
    if (unsigned stop = stopMask(s.data() + i, "\"\\<>&", false)) return i + size_t(__builtin_ctz(stop));
    i += 16;
  }
#endif
  while (i + 8 <= s.size()) {
    uint64_t w = word(s.data() + i);
    if ((w & kHighs) | byteBelow(w, 0x20) | byteEqual(w, '"') | byteEqual(w, '\\') | byteEqual(w, '<') |
        byteEqual(w, '>') | byteEqual(w, '&')) {
      break;
    }
    i += 8;
  }
  while (i < s.size() && plainByte(s[i])) ++i;
  return i;
}

// The end of the run of bytes from `i` that a reader copies as they are.
size_t literalRun(std::string_view s, size_t i, bool utf8Checked) {
#if defined(__SSE2__)
  while (i + 16 <= s.size()) {
    if (unsigned stop = stopMask(s.data() + i, "\"\\", utf8Checked)) return i + size_t(__builtin_ctz(stop));
    i += 16;
  }
#endif
  const uint64_t high = utf8Checked ? 0 : kHighs;
  while (i + 8 <= s.size()) {
    uint64_t w = word(s.data() + i);
    if ((w & high) | byteBelow(w, 0x20) | byteEqual(w, '"') | byteEqual(w, '\\')) break;
    i += 8;
  }
  while (i < s.size() && literalByte(s[i], utf8Checked)) ++i;
  return i;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void appendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xc0 | (r >> 6));
    out += char(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += char(0xe0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3f));
    out += char(0x80 | (r & 0x3f));
  } else {
    out += char(0xf0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3f));
    out += char(0x80 | ((r >> 6) & 0x3f));
    out += char(0x80 | (r & 0x3f));
  }
}

constexpr uint32_t kReplacement = 0xfffd;

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t runeLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  return validUTF8(s.substr(i, len)) ? len : 0;
}

// Appends the UTF-8 sequence at s[i], or U+FFFD for an invalid byte there;
// returns how many bytes it consumed.
size_t appendRuneOrReplacement(std::string& out, std::string_view s, size_t i) {
  size_t len = runeLength(s, i);
  if (len == 0) {
    appendRune(out, kReplacement);
    return 1;
  }
  out.append(s.substr(i, len));
  return len;
}

// Recursive-descent reader over one JSON text. In strict mode it applies the
// value budget, the depth limit and the duplicate-key refusal with their codes;
// in loose mode any fault is "invalid_json" and every key is kept.
class Parser {
 public:
  Parser(std::string_view raw, bool strict, int budget) : s_(raw), strict_(strict), budget_(budget) {}

  Value top() { return value(0, 0); }

  void expectEnd(const char* code) {
    skipSpace();
    if (pos_ != s_.size()) throw Rejected(code);
  }

 private:
  [[noreturn]] void fail() { throw Rejected("invalid_json"); }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  bool atClose() {
    skipSpace();
    return pos_ >= s_.size() || s_[pos_] == ']' || s_[pos_] == '}';
  }

  // Reads one value. `separator` is the byte (',' or ':') that must precede
  // it, or 0; it is read after the budget is taken, as a tokenizer would.
  Value value(int depth, char separator) {
    if (strict_) {
      if (--budget_ < 0 || depth > kMaxDepth) throw Rejected("json_limits");
    } else if (depth > kLooseMaxDepth) {
      fail();
    }
    skipSpace();
    if (separator) {
      if (pos_ >= s_.size() || s_[pos_] != separator) fail();
      ++pos_;
      skipSpace();
    }
    if (pos_ >= s_.size()) fail();
    Value v;
    char c = s_[pos_];
    switch (c) {
      case '"':
        v.kind = Value::Kind::String;
        if (!string(v.text)) fail();
        return v;
      case '[':
        ++pos_;
        v.kind = Value::Kind::Array;
        while (!atClose()) v.items.push_back(value(depth + 1, v.items.empty() ? 0 : ','));
        if (pos_ >= s_.size() || s_[pos_] != ']') fail();
        ++pos_;
        return v;
      case '{':
        ++pos_;
        v.kind = Value::Kind::Object;
        // Records are objects of a few members: one allocation for them.
        v.members.reserve(4);
        object(v, depth);
        return v;
      case 't':
        return literal("true", Value::Kind::Bool, true);
      case 'f':
        return literal("false", Value::Kind::Bool, false);
      case 'n':
        return literal("null", Value::Kind::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          v.kind = Value::Kind::Number;
          v.text = std::string(number());
          return v;
        }
        fail();
    }
  }

  // Whether `key` is already a key of the object. Small objects compare
  // with the members read so far; from kIndexedKeys members on, a set of the
  // keys answers.
  static constexpr size_t kIndexedKeys = 16;
  static bool repeated(const Value& v, const std::string& key, std::unordered_set<std::string>& seen) {
    if (v.members.size() < kIndexedKeys) {
      for (const auto& m : v.members) {
        if (m.key == key) return true;
      }
      return false;
    }
    if (seen.empty()) {
      for (const auto& m : v.members) seen.insert(m.key);
    }
    return !seen.insert(key).second;
  }

  void object(Value& v, int depth) {
    std::unordered_set<std::string> seen;
    const char* keyCode = strict_ ? "duplicate_or_invalid_key" : "invalid_json";
    while (!atClose()) {
      if (!v.members.empty()) {
        if (s_[pos_] != ',') throw Rejected(keyCode);
        ++pos_;
        skipSpace();
      }
      std::string key;
      if (pos_ >= s_.size() || s_[pos_] != '"' || !string(key)) throw Rejected(keyCode);
      if (strict_ && repeated(v, key, seen)) throw Rejected(keyCode);
      Value member = value(depth + 1, ':');
      v.members.push_back(Member{std::move(key), std::move(member)});
    }
    if (pos_ >= s_.size() || s_[pos_] != '}') fail();
    ++pos_;
  }

  Value literal(std::string_view word, Value::Kind kind, bool b) {
    if (s_.substr(pos_, word.size()) != word) fail();
    pos_ += word.size();
    Value v;
    v.kind = kind;
    v.boolean = b;
    return v;
  }

  std::string_view number() {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) fail();
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) fail();
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) fail();
      while (digit()) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  bool hex4(uint32_t& r) {
    if (pos_ + 4 > s_.size()) return false;
    r = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      r = r * 16 + uint32_t(d);
    }
    pos_ += 4;
    return true;
  }

  // Reads a string token at s_[pos_] == '"' into its decoded UTF-8 text.
  // Lone surrogate escapes and invalid UTF-8 bytes become U+FFFD.
  bool string(std::string& out) {
    ++pos_;
    out.clear();
    while (pos_ < s_.size()) {
      // Copy a run of literal bytes at once; escapes, quotes, control
      // bytes and, unless the text was checked as UTF-8, non-ASCII bytes
      // take the slow path below.
      size_t run = literalRun(s_, pos_, strict_);
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) break;
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++pos_ >= s_.size()) return false;
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t r;
            if (!hex4(r)) return false;
            if (r >= 0xd800 && r < 0xe000) {
              uint32_t lo;
              size_t save = pos_;
              if (r < 0xdc00 && pos_ + 2 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' &&
                  (pos_ += 2, hex4(lo)) && lo >= 0xdc00 && lo < 0xe000) {
                r = 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00);
              } else {
                pos_ = save;
                r = kReplacement;
              }
            }
            appendRune(out, r);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      pos_ += appendRuneOrReplacement(out, s_, pos_);
    }
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool strict_;
  int budget_;
};

}  // namespace

// Frees the tree below this value without recursion: the children that have
// children of their own are moved into one work list, and each node taken
// from it hands over its own such children before it is destroyed, so no
// destructor below runs with children left. A leaf is freed where it is: its
// destructor has nothing to walk, so a flat object needs no work list.
Value::~Value() {
  if (items.empty() && members.empty()) return;
  std::vector<Value> pending;
  auto adopt = [&pending](Value& v) {
    auto defer = [&pending](Value& child) {
      if (!child.items.empty() || !child.members.empty()) pending.push_back(std::move(child));
    };
    for (auto& item : v.items) defer(item);
    for (auto& member : v.members) defer(member.value);
    v.items.clear();
    v.members.clear();
  };
  adopt(*this);
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    adopt(next);
  }
}

Value ParseStrict(std::string_view raw, size_t maxBytes, int maxNodes) {
  if (raw.size() > maxBytes || !validUTF8(raw)) throw Rejected("invalid_json");
  Parser p(raw, true, maxNodes);
  Value v = p.top();
  p.expectEnd("trailing_json");
  return v;
}

bool ParseLoose(std::string_view raw, Value& out) {
  try {
    Parser p(raw, false, std::numeric_limits<int>::max());
    out = p.top();
    p.expectEnd("trailing_json");
    return true;
  } catch (const Rejected&) {
    return false;
  }
}

bool ParseFirst(std::string_view raw, Value& out) {
  try {
    Parser p(raw, false, std::numeric_limits<int>::max());
    out = p.top();
    return true;
  } catch (const Rejected&) {
    return false;
  }
}

void Writer::grow(size_t n) { ReserveWiping(out_, n); }

void Writer::integer(int64_t v) {
  room(24);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::unsignedInteger(uint64_t v) {
  room(24);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Each byte is written as at most six ("\u00XX"), between two quotes.
  room(s.size() * 6 + 2);
  out_ += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = plainRun(s, i);
    out_.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '<': case '>': case '&':
          out_ += "\\u00";
          out_ += hex[c >> 4];
          out_ += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += hex[c >> 4];
            out_ += hex[c & 15];
          } else {
            out_ += char(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = runeLength(s, i);
    if (len == 0) {
      out_ += "\\ufffd";
      ++i;
    } else if (len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      out_ += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out_.append(s.substr(i, len));
      i += len;
    }
  }
  out_ += '"';
}

std::string Failure::text() const {
  std::string out;
  for (auto it = path.rbegin(); it != path.rend(); ++it) out += *it;
  if (!out.empty() && out[0] == '.') out.erase(0, 1);
  if (!out.empty()) out += ": ";
  return out + reason;
}

std::string indexSegment(size_t i) { return '[' + std::to_string(i) + ']'; }

std::string keySegment(std::string_view key) {
  std::string out = "[\"";
  out += key;
  out += "\"]";
  return out;
}

std::string fieldSegment(std::string_view name) {
  std::string out = ".";
  out += name;
  return out;
}

void requireDistinctKeys(const std::vector<std::string_view>& keys) {
  std::unordered_set<std::string> written;
  for (std::string_view k : keys) {
    std::string text;
    for (size_t i = 0; i < k.size();) i += appendRuneOrReplacement(text, k, i);
    if (!written.insert(std::move(text)).second) throw Rejected("duplicate_or_invalid_key");
  }
}

bool ParseInteger(std::string_view lit, int64_t lo, int64_t hi, int64_t& out) {
  int64_t v;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool ParseUnsigned(std::string_view lit, uint64_t hi, uint64_t& out) {
  if (lit.empty() || lit[0] == '-') return false;
  uint64_t v;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || v > hi) return false;
  out = v;
  return true;
}

}  // namespace security::json
