// The JSON tokenizer, the generic value tree, the strict reader's token walk
// and the canonical writer. Records are bound to these in record.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace security::json {

inline constexpr size_t kDefaultMaxBytes = 262144;
inline constexpr int kDefaultMaxNodes = 4096;
inline constexpr int kMaxDepth = 16;

struct Member;

// One value of a JSON text. Numbers keep their literal text; strings hold
// their decoded UTF-8; objects keep their members in document order.
// An Encoded value holds in `text` the canonical JSON of a record that this
// program wrote itself; writers copy it as it is. Readers never make one.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object, Encoded };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // Number literal or decoded String
  std::vector<Value> items;
  std::vector<Member> members;

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Frees nested values iteratively, so a deep tree cannot exhaust the stack.
  ~Value();

  bool isNull() const { return kind == Kind::Null; }

  // A value of JSON text this program produced in the canonical form (the
  // canonical writer's output, or a concatenation of such outputs in the
  // canonical layout); never text that came from outside.
  static Value encoded(std::string canonical);
};

struct Member {
  std::string key;
  Value value;
};

// Defined once Member is complete: a Value's members need its definition.
inline Value Value::encoded(std::string canonical) {
  Value v;
  v.kind = Kind::Encoded;
  v.text = std::move(canonical);
  return v;
}

// Steps 1 to 3 of the strict reader: the byte limit and UTF-8 check, the token
// walk with its value budget and depth limit, and the end-of-input check.
// Returns the value tree, or throws Rejected with "invalid_json",
// "json_limits", "duplicate_or_invalid_key" or "trailing_json".
Value ParseStrict(std::string_view raw, size_t maxBytes = kDefaultMaxBytes, int maxNodes = kDefaultMaxNodes);

// An ordinary JSON reader: one value and only white space after it, with no
// value budget and the strict reader's depth limit (kMaxDepth). Repeated object keys are kept in order (callers decide which
// one wins). Returns false on any grammar fault.
bool ParseLoose(std::string_view raw, Value& out);

// The ordinary reader of a message that holds one JSON value first: that
// value is read and whatever follows it is not looked at. Returns false on
// any grammar fault within the first value.
bool ParseFirst(std::string_view raw, Value& out);

// Writes compact JSON in the canonical form: strings escaped as the canonical
// form demands, integers in plain decimal, no white space.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // A writer of text that holds keys: whenever the output must grow, it
  // moves to a larger buffer and the one it leaves is wiped before it is
  // freed, so no part of the text is given back unwiped.
  struct WipeOnGrowth {};
  Writer(std::string& out, WipeOnGrowth) : out_(out), wipeOnGrowth_(true) {}
  void null() {
    room(4);
    out_ += "null";
  }
  void boolean(bool b) {
    room(5);
    out_ += b ? "true" : "false";
  }
  void integer(int64_t v);
  void unsignedInteger(uint64_t v);
  void string(std::string_view s);
  void raw(std::string_view s) {
    room(s.size());
    out_ += s;
  }
  void put(char c) {
    room(1);
    out_ += c;
  }

 private:
  // Makes room for `n` more bytes when the output's buffer is to be wiped
  // as it grows.
  void room(size_t n) {
    if (wipeOnGrowth_ && out_.capacity() - out_.size() < n) grow(n);
  }
  void grow(size_t n);

  std::string& out_;
  bool wipeOnGrowth_ = false;
};

// Where a typed decode failed, for tests and debugging only: the field path
// from the outermost value ("networks[\"n\"].grants") and what was wrong.
// It never travels; the refusal's code stays "invalid_schema".
struct Failure {
  std::vector<std::string> path;  // innermost first
  const char* reason = "";
  bool fail(const char* why) {
    reason = why;
    return false;
  }
  std::string text() const;
};

// The path segments of a list index, a map key and a record field.
std::string indexSegment(size_t i);
std::string keySegment(std::string_view key);
std::string fieldSegment(std::string_view name);

// Refuses, when encoding, a map whose keys would be written as the same
// text: keys that differ only in invalid UTF-8, each written as U+FFFD.
// Throws Rejected "duplicate_or_invalid_key", the code the strict reader
// would give the output.
void requireDistinctKeys(const std::vector<std::string_view>& keys);

// Parses the literal text of a JSON number as an integer of the given range;
// false for fractions, exponents and values out of range.
bool ParseInteger(std::string_view literal, int64_t lo, int64_t hi, int64_t& out);
bool ParseUnsigned(std::string_view literal, uint64_t hi, uint64_t& out);

}  // namespace security::json
