// Binds plain structs to JSON. A record declares its fields once, in a static
// `fields()` function:
//
//   struct Writer {
//     std::string subject;
//     uint64_t epoch = 0;
//     int64_t expires = 0;
//     static constexpr auto fields() {
//       return std::tuple{json::field("subject", &Writer::subject),
//                         json::field("epoch", &Writer::epoch),
//                         json::field("expires", &Writer::expires, json::omitEmpty)};
//     }
//   };
//
// That one list drives the strict decoder (`Strict`) and the canonical writer
// (`Canonical`): fields in declared order, omitted-when-empty fields left out
// when empty, absent lists, maps, byte strings and optional records as null,
// map keys in byte order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/json.h"
#include "security/rejected.h"

namespace security {

// Presence. A List, Map or Bytes is either absent (written as null) or
// present (written as [], {}, "" or its content); the canonical form, and so
// every signature and hash over it, depends on which. The rule is one and
// does not depend on how a value was built:
//   - default construction (also `x = {}`) and reset() make it absent;
//   - every constructor given a value, an empty one too, and every operation
//     that adds an element or bytes make it present;
//   - removing elements (clear, erase, pop_back) never changes presence;
//   - copies and moves keep presence; decoding null leaves it absent and
//     decoding a value makes it present.
// Operations reached through a reference to the std base class bypass the
// rule; an element or byte held always counts as present.

namespace json::detail {

// Whether a constructor call with these arguments is one of the base's,
// other than a copy or move of the base or of the derived type itself.
template <class Base, class... A>
concept ValueArguments =
    sizeof...(A) > 0 && std::is_constructible_v<Base, A...> &&
    !(sizeof...(A) == 1 && (std::is_base_of_v<Base, std::remove_cvref_t<A>> && ...));

}  // namespace json::detail

// A list, absent until given a value.
template <class T>
class List : public std::vector<T> {
  using Base = std::vector<T>;

 public:
  List() = default;
  List(std::initializer_list<T> items) : Base(items), present_(true) {}
  List(const Base& items) : Base(items), present_(true) {}
  List(Base&& items) : Base(std::move(items)), present_(true) {}
  template <class... A>
    requires json::detail::ValueArguments<Base, A...>
  explicit List(A&&... args) : Base(std::forward<A>(args)...), present_(true) {}

  bool isNull() const { return !present_ && this->empty(); }
  bool present() const { return !isNull(); }
  void markPresent() { present_ = true; }
  // Empty and absent again.
  void reset() {
    Base::clear();
    present_ = false;
  }

  void push_back(const T& x) { mark().Base::push_back(x); }
  void push_back(T&& x) { mark().Base::push_back(std::move(x)); }
  template <class... A>
  decltype(auto) emplace_back(A&&... a) {
    return mark().Base::emplace_back(std::forward<A>(a)...);
  }
  template <class... A>
  auto insert(A&&... a) {
    return mark().Base::insert(std::forward<A>(a)...);
  }
  auto insert(typename Base::const_iterator pos, std::initializer_list<T> items) {
    return mark().Base::insert(pos, items);
  }
  template <class... A>
  auto emplace(A&&... a) {
    return mark().Base::emplace(std::forward<A>(a)...);
  }
  template <class... A>
  void assign(A&&... a) {
    mark().Base::assign(std::forward<A>(a)...);
  }
  void assign(std::initializer_list<T> items) { mark().Base::assign(items); }
  template <class... A>
  void resize(A&&... a) {
    mark().Base::resize(std::forward<A>(a)...);
  }
  void swap(List& o) noexcept {
    Base::swap(o);
    std::swap(present_, o.present_);
  }

 private:
  List& mark() {
    present_ = true;
    return *this;
  }
  bool present_ = false;
};

// A map with text keys, kept in byte order; absent until given a value.
template <class V>
class Map : public std::map<std::string, V> {
  using Base = std::map<std::string, V>;

 public:
  Map() = default;
  Map(std::initializer_list<typename Base::value_type> items) : Base(items), present_(true) {}
  Map(const Base& items) : Base(items), present_(true) {}
  Map(Base&& items) : Base(std::move(items)), present_(true) {}
  template <class... A>
    requires json::detail::ValueArguments<Base, A...>
  explicit Map(A&&... args) : Base(std::forward<A>(args)...), present_(true) {}

  bool isNull() const { return !present_ && this->empty(); }
  bool present() const { return !isNull(); }
  void markPresent() { present_ = true; }
  void reset() {
    Base::clear();
    present_ = false;
  }

  V& operator[](const std::string& k) { return mark().Base::operator[](k); }
  V& operator[](std::string&& k) { return mark().Base::operator[](std::move(k)); }
  template <class... A>
  auto insert(A&&... a) {
    return mark().Base::insert(std::forward<A>(a)...);
  }
  void insert(std::initializer_list<typename Base::value_type> items) { mark().Base::insert(items); }
  template <class... A>
  auto insert_or_assign(A&&... a) {
    return mark().Base::insert_or_assign(std::forward<A>(a)...);
  }
  template <class... A>
  auto emplace(A&&... a) {
    return mark().Base::emplace(std::forward<A>(a)...);
  }
  template <class... A>
  auto emplace_hint(A&&... a) {
    return mark().Base::emplace_hint(std::forward<A>(a)...);
  }
  template <class... A>
  auto try_emplace(A&&... a) {
    return mark().Base::try_emplace(std::forward<A>(a)...);
  }
  void swap(Map& o) noexcept {
    Base::swap(o);
    std::swap(present_, o.present_);
  }

 private:
  Map& mark() {
    present_ = true;
    return *this;
  }
  bool present_ = false;
};

// A byte string, written as padded standard base64 text; absent until given
// a value, so Bytes("") and Bytes(std::string()) are present and empty.
class Bytes : public std::string {
  using Base = std::string;

 public:
  Bytes() = default;
  Bytes(std::string s) : Base(std::move(s)), present_(true) {}
  Bytes(const char* s) : Base(s), present_(true) {}
  template <class... A>
    requires json::detail::ValueArguments<Base, A...>
  explicit Bytes(A&&... args) : Base(std::forward<A>(args)...), present_(true) {}

  bool isNull() const { return !present_ && empty(); }
  bool present() const { return !isNull(); }
  void markPresent() { present_ = true; }
  void reset() {
    Base::clear();
    present_ = false;
  }

  template <class... A>
  Bytes& append(A&&... a) {
    mark().Base::append(std::forward<A>(a)...);
    return *this;
  }
  template <class A>
  Bytes& operator+=(A&& a) {
    mark().Base::operator+=(std::forward<A>(a));
    return *this;
  }
  void push_back(char c) { mark().Base::push_back(c); }
  template <class... A>
  Bytes& assign(A&&... a) {
    mark().Base::assign(std::forward<A>(a)...);
    return *this;
  }
  template <class... A>
  decltype(auto) insert(A&&... a) {
    return mark().Base::insert(std::forward<A>(a)...);
  }
  template <class... A>
  void resize(A&&... a) {
    mark().Base::resize(std::forward<A>(a)...);
  }
  void swap(Bytes& o) noexcept {
    Base::swap(o);
    std::swap(present_, o.present_);
  }

 private:
  Bytes& mark() {
    present_ = true;
    return *this;
  }
  bool present_ = false;
};

namespace json {

enum Omit { always = 0, omitEmpty = 1 };

template <class C, class M>
struct Field {
  using Member = M;
  std::string_view name;
  M C::*member;
  bool omitWhenEmpty;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, Omit omit = always) {
  return {name, member, omit == omitEmpty};
}

template <class T>
concept Record = requires { T::fields(); };

template <class T>
struct Codec {
  static_assert(sizeof(T) == 0,
                "a record field has a type the JSON record layer cannot encode: use bool, an integer type, "
                "std::string, Bytes, List<T>, Map<V>, a record with fields(), or std::optional of a record");
};

template <class T>
bool decodeValue(Value& v, T& out, Failure& f) {
  return Codec<T>::decode(v, out, f);
}

// The same for a tree the caller keeps: decodes from a copy, since decoding
// moves strings out of the tree it reads.
template <class T>
bool decodeValue(const Value& v, T& out) {
  Value copy = v;
  Failure f;
  return decodeValue(copy, out, f);
}

template <class T>
void encodeValue(Writer& w, const T& x) {
  Codec<T>::encode(w, x);
}

template <class T>
bool isEmptyValue(const T& x) {
  return Codec<T>::empty(x);
}

template <>
struct Codec<bool> {
  static bool decode(const Value& v, bool& out, Failure& f) {
    if (v.kind != Value::Kind::Bool) return f.fail("expected a boolean");
    out = v.boolean;
    return true;
  }
  static void encode(Writer& w, bool b) { w.boolean(b); }
  static bool empty(bool b) { return !b; }
};

template <std::integral T>
  requires(!std::is_same_v<T, bool>)
struct Codec<T> {
  static bool decode(const Value& v, T& out, Failure& f) {
    if (v.kind != Value::Kind::Number) return f.fail("expected a number");
    if constexpr (std::is_signed_v<T>) {
      int64_t x;
      if (!ParseInteger(v.text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x)) {
        return f.fail("not an integer of the field's range");
      }
      out = T(x);
    } else {
      uint64_t x;
      if (!ParseUnsigned(v.text, std::numeric_limits<T>::max(), x)) {
        return f.fail("not an unsigned integer of the field's range");
      }
      out = T(x);
    }
    return true;
  }
  static void encode(Writer& w, T x) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(x);
    } else {
      w.unsignedInteger(x);
    }
  }
  static bool empty(T x) { return x == 0; }
};

template <>
struct Codec<std::string> {
  static bool decode(Value& v, std::string& out, Failure& f) {
    if (v.kind != Value::Kind::String) return f.fail("expected a string");
    out = std::move(v.text);
    return true;
  }
  static void encode(Writer& w, const std::string& s) { w.string(s); }
  static bool empty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<Bytes> {
  static bool decode(const Value& v, Bytes& out, Failure& f) {
    out.reset();
    if (v.isNull()) return true;
    if (v.kind != Value::Kind::String) return f.fail("expected base64 text");
    std::string raw;
    if (!DecodeLenient(v.text, raw)) return f.fail("not base64");
    out = Bytes(std::move(raw));
    return true;
  }
  static void encode(Writer& w, const Bytes& b) {
    if (b.isNull()) {
      w.null();
    } else {
      w.string(Encode(b));
    }
  }
  static bool empty(const Bytes& b) { return b.empty(); }
};

template <class T>
struct Codec<List<T>> {
  static bool decode(Value& v, List<T>& out, Failure& f) {
    out.reset();
    if (v.isNull()) return true;
    if (v.kind != Value::Kind::Array) return f.fail("expected an array");
    out.resize(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (!decodeValue(v.items[i], out[i], f)) {
        f.path.push_back(json::indexSegment(i));
        return false;
      }
    }
    return true;
  }
  static void encode(Writer& w, const List<T>& xs) {
    if (xs.isNull()) return w.null();
    w.put('[');
    for (size_t i = 0; i < xs.size(); ++i) {
      if (i) w.put(',');
      encodeValue(w, xs[i]);
    }
    w.put(']');
  }
  static bool empty(const List<T>& xs) { return xs.empty(); }
};

template <class V>
struct Codec<Map<V>> {
  static bool decode(Value& v, Map<V>& out, Failure& f) {
    out.reset();
    if (v.isNull()) return true;
    if (v.kind != Value::Kind::Object) return f.fail("expected an object");
    out.markPresent();
    for (auto& m : v.members) {
      if (!decodeValue(m.value, out[m.key], f)) {
        f.path.push_back(json::keySegment(m.key));
        return false;
      }
    }
    return true;
  }
  static void encode(Writer& w, const Map<V>& m) {
    if (m.isNull()) return w.null();
    for (const auto& [k, item] : m) {
      if (!validUTF8(k)) {
        // Only keys with invalid UTF-8 can be written alike.
        std::vector<std::string_view> keys;
        keys.reserve(m.size());
        for (const auto& entry : m) keys.push_back(entry.first);
        requireDistinctKeys(keys);
        break;
      }
    }
    w.put('{');
    bool first = true;
    for (const auto& [k, item] : m) {
      if (!first) w.put(',');
      first = false;
      w.string(k);
      w.put(':');
      encodeValue(w, item);
    }
    w.put('}');
  }
  static bool empty(const Map<V>& m) { return m.empty(); }
};

// An optional nested record (a reference), or a flag that distinguishes
// absent from false. Absent is left out: the field must be declared
// omitEmpty (checked when the record is compiled), since the strict reader
// refuses null for either.
template <class T>
struct Codec<std::optional<T>> {
  static_assert(Record<T> || std::is_same_v<T, bool>,
                "std::optional is only for a nested record (an absent reference) or a flag (absent, false, true)");
  static bool decode(Value& v, std::optional<T>& out, Failure& f) {
    if (v.isNull()) return f.fail("null for an optional value");
    out.emplace();
    return decodeValue(v, *out, f);
  }
  static void encode(Writer& w, const std::optional<T>& x) {
    if (!x) return w.null();
    encodeValue(w, *x);
  }
  static bool empty(const std::optional<T>& x) { return !x.has_value(); }
};

namespace detail {

template <class M>
inline constexpr bool isOptional = false;
template <class M>
inline constexpr bool isOptional<std::optional<M>> = true;

// No two fields of the record share a JSON name.
template <Record T>
consteval bool distinctNames() {
  constexpr auto fs = T::fields();
  std::vector<std::string_view> names;
  std::apply([&](const auto&... f) { (names.push_back(f.name), ...); }, fs);
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = i + 1; j < names.size(); ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

// Whether every field of the record passes `check(isOptional, isRecord,
// omitWhenEmpty)`.
template <Record T, class Check>
consteval bool everyField(Check check) {
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        ((ok = ok && check(isOptional<typename std::remove_cvref_t<decltype(f)>::Member>,
                           Record<typename std::remove_cvref_t<decltype(f)>::Member>, f.omitWhenEmpty)),
         ...);
      },
      T::fields());
  return ok;
}

// Every optional nested record is declared omitEmpty.
template <Record T>
consteval bool optionalsOmitted() {
  return everyField<T>([](bool optional, bool, bool omitted) { return !optional || omitted; });
}

// No nested record (never empty) is declared omitEmpty, where the mark would
// silently do nothing.
template <Record T>
consteval bool recordsNotOmitted() {
  return everyField<T>([](bool, bool record, bool omitted) { return !(record && omitted); });
}

}  // namespace detail

template <Record T>
struct Codec<T> {
  static_assert(detail::distinctNames<T>(), "two fields of this record share one JSON name");
  static_assert(detail::optionalsOmitted<T>(),
                "an optional nested record or flag must be declared json::omitEmpty: absent is left out, and the "
                "strict reader refuses null for it");
  static_assert(detail::recordsNotOmitted<T>(),
                "a nested record is always written; declare it std::optional to make it omittable");

  static bool decode(Value& v, T& out, Failure& f) {
    if (v.kind != Value::Kind::Object) return f.fail("expected an object");
    for (auto& m : v.members) {
      bool found = false, ok = false;
      std::string_view name;
      std::apply(
          [&](const auto&... fl) {
            ((!found && fl.name == m.key ? (found = true, name = fl.name, ok = decodeValue(m.value, out.*(fl.member), f))
                                         : false),
             ...);
          },
          T::fields());
      if (!found) {
        f.path.push_back(json::fieldSegment(m.key));
        return f.fail("undeclared key");
      }
      if (!ok) {
        f.path.push_back(json::fieldSegment(name));
        return false;
      }
    }
    return true;
  }
  static void encode(Writer& w, const T& x) {
    w.put('{');
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (f.omitWhenEmpty && isEmptyValue(x.*(f.member))) return;
                if (!first) w.put(',');
                first = false;
                w.string(f.name);
                w.put(':');
                encodeValue(w, x.*(f.member));
              }(),
              ...);
        },
        T::fields());
    w.put('}');
  }
  // Records are never omitted: a nested record is always written.
  static bool empty(const T&) { return false; }
};

// Whether the strict reader, given the canonical form of a value, gives back
// an equal value: every string and map key valid UTF-8 (the writer turns
// other bytes into U+FFFD), no omitted-when-empty List, Map or Bytes that is
// present but empty (it would come back absent), no absent optional inside a
// list or map (written as null, which the reader refuses there), and the
// reader's value budget and depth limit kept. The walk mirrors the writer
// and the reader's budget, one value at a time, without writing or parsing.
namespace detail {

struct RoundTripBudget {
  int values;
};

template <class T>
bool roundTripValue(const T& x, RoundTripBudget& b, int depth);

template <class T>
bool roundTripContent(const T& x, RoundTripBudget& b, int depth) {
  if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, Bytes>) {
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return validUTF8(x);
  } else if constexpr (isOptional<T>) {
    return x.has_value() && roundTripContent(*x, b, depth);
  } else if constexpr (Record<T>) {
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!ok) return;
                const auto& member = x.*(f.member);
                if (f.omitWhenEmpty && isEmptyValue(member)) {
                  // Left out: it comes back as a default-built value.
                  if constexpr (requires { member.isNull(); }) ok = member.isNull();
                  return;
                }
                ok = roundTripValue(member, b, depth + 1);
              }(),
              ...);
        },
        T::fields());
    return ok;
  } else if constexpr (requires { x.isNull(); typename T::key_type; }) {
    if (x.isNull()) return true;
    for (const auto& [k, v] : x) {
      if (!validUTF8(k) || !roundTripValue(v, b, depth + 1)) return false;
    }
    return true;
  } else if constexpr (requires { x.isNull(); typename T::value_type; }) {
    if (x.isNull()) return true;
    for (const auto& v : x) {
      if (!roundTripValue(v, b, depth + 1)) return false;
    }
    return true;
  } else {
    static_assert(sizeof(T) == 0, "a type the record layer cannot encode");
  }
}

template <class T>
bool roundTripValue(const T& x, RoundTripBudget& b, int depth) {
  if (--b.values < 0 || depth > kMaxDepth) return false;
  return roundTripContent(x, b, depth);
}

}  // namespace detail

// True when Strict(canonical) with the default limits would succeed and give
// back a value equal to `x`, where `canonical` is Canonical(x). A caller that
// must check a value exactly as a later strict read will see it can check `x`
// itself when this holds, and must read `canonical` back when it does not.
template <class T>
bool ProvenRoundTrip(const T& x, std::string_view canonical) {
  if (canonical.size() > kDefaultMaxBytes) return false;
  detail::RoundTripBudget budget{kDefaultMaxNodes};
  return detail::roundTripValue(x, budget, 0);
}

namespace detail {

template <class T>
bool sameEncoding(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, std::string>) {
    return a == b;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return a.isNull() == b.isNull() && static_cast<const std::string&>(a) == static_cast<const std::string&>(b);
  } else if constexpr (isOptional<T>) {
    return a.has_value() == b.has_value() && (!a || sameEncoding(*a, *b));
  } else if constexpr (Record<T>) {
    return std::apply([&](const auto&... f) { return (sameEncoding(a.*(f.member), b.*(f.member)) && ...); },
                      T::fields());
  } else if constexpr (requires { a.isNull(); typename T::key_type; }) {
    if (a.isNull() != b.isNull() || a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i->first != j->first || !sameEncoding(i->second, j->second)) return false;
    }
    return true;
  } else if constexpr (requires { a.isNull(); typename T::value_type; }) {
    if (a.isNull() != b.isNull() || a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameEncoding(a[i], b[i])) return false;
    }
    return true;
  } else {
    static_assert(sizeof(T) == 0, "a type the record layer cannot encode");
  }
}

}  // namespace detail

// True when `a` and `b` hold the same content field by field, absent and
// present-but-empty told apart: then Canonical(a) and Canonical(b) are the
// same text, or both refuse alike. Decided without writing either. False
// does not mean the texts differ (the writer makes invalid UTF-8 alike).
template <class T>
bool SameEncoding(const T& a, const T& b) {
  return detail::sameEncoding(a, b);
}

}  // namespace json

// Strict decoding with the caller's limits: the checks of the strict reader
// in their order, then the typed decode with undeclared keys and values of
// the wrong kind refused ("invalid_schema", with the failing field's path as
// the refusal's detail). `out` is reset first, so absent fields hold their
// zero value.
template <class T>
void strictJSONLimits(std::string_view raw, T& out, size_t maxBytes, int maxNodes) {
  json::Value v = json::ParseStrict(raw, maxBytes, maxNodes);
  out = T{};
  json::Failure f;
  if (!json::decodeValue(v, out, f)) throw Rejected("invalid_schema", f.text());
}

// Strict decoding with the default limits (262144 bytes, 4096 values).
template <class T>
void Strict(std::string_view raw, T& out) {
  strictJSONLimits(raw, out, json::kDefaultMaxBytes, json::kDefaultMaxNodes);
}

template <class T>
T Strict(std::string_view raw) {
  T out;
  Strict(raw, out);
  return out;
}

// Ordinary decoding of a message: its first JSON value (nothing after it is
// looked at) must be an object; members named like a declared field are
// decoded into it (a later repetition wins, null leaves the field as it is)
// and all other members are ignored. `out` is reset first. False when the
// value is not an object or a declared member has a value of the wrong kind.
template <json::Record T>
bool Ordinary(std::string_view raw, T& out) {
  out = T{};
  json::Value v;
  if (!json::ParseFirst(raw, v) || v.kind != json::Value::Kind::Object) return false;
  bool ok = true;
  json::Failure failure;
  for (auto& m : v.members) {
    if (m.value.isNull()) continue;
    std::apply(
        [&](const auto&... f) {
          ((f.name == m.key ? (ok = ok && json::decodeValue(m.value, out.*(f.member), failure)) : false), ...);
        },
        T::fields());
  }
  return ok;
}

// The canonical JSON form of a value. Throws Rejected
// "duplicate_or_invalid_key" for a map whose keys would be written alike.
template <class T>
std::string Canonical(const T& x) {
  std::string out;
  // Most records are short: one allocation instead of a few growth steps.
  out.reserve(256);
  json::Writer w(out);
  json::encodeValue(w, x);
  return out;
}

// Canonical for a record that holds keys: the text never leaves a copy of
// itself in memory given back, as its buffer grows or when the encoding is
// refused. The caller wipes what it gets.
template <class T>
std::string CanonicalSecret(const T& x) {
  std::string out;
  out.reserve(256);
  try {
    json::Writer w(out, json::Writer::WipeOnGrowth{});
    json::encodeValue(w, x);
  } catch (...) {
    Wipe(out);
    throw;
  }
  return out;
}

}  // namespace security
