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
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "security/encoding.h"
#include "security/json.h"
#include "security/rejected.h"

namespace security {

// A list that distinguishes absent (written as null) from empty (written as
// []). A default-constructed list is absent; any element makes it present;
// `markPresent` makes an empty list present.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List(const std::vector<T>& v) : std::vector<T>(v), present_(true) {}
  bool isNull() const { return this->empty() && !present_; }
  void markPresent() { present_ = true; }

 private:
  bool present_ = false;
};

// A map with text keys, kept in byte order, absent (null) until present.
template <class V>
class Map : public std::map<std::string, V> {
 public:
  using std::map<std::string, V>::map;
  bool isNull() const { return this->empty() && !present_; }
  void markPresent() { present_ = true; }

 private:
  bool present_ = false;
};

// A byte string, written as padded standard base64 text; absent (null) until
// present.
class Bytes : public std::string {
 public:
  using std::string::string;
  Bytes(std::string s) : std::string(std::move(s)), present_(true) {}
  bool isNull() const { return empty() && !present_; }
  void markPresent() { present_ = true; }

 private:
  bool present_ = false;
};

namespace json {

enum Omit { always = 0, omitEmpty = 1 };

template <class C, class M>
struct Field {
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
struct Codec;

template <class T>
bool decodeValue(const Value& v, T& out) {
  return Codec<T>::decode(v, out);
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
  static bool decode(const Value& v, bool& out) {
    if (v.kind != Value::Kind::Bool) return false;
    out = v.boolean;
    return true;
  }
  static void encode(Writer& w, bool b) { w.boolean(b); }
  static bool empty(bool b) { return !b; }
};

template <std::integral T>
  requires(!std::is_same_v<T, bool>)
struct Codec<T> {
  static bool decode(const Value& v, T& out) {
    if (v.kind != Value::Kind::Number) return false;
    if constexpr (std::is_signed_v<T>) {
      int64_t x;
      if (!ParseInteger(v.text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x)) return false;
      out = T(x);
    } else {
      uint64_t x;
      if (!ParseUnsigned(v.text, std::numeric_limits<T>::max(), x)) return false;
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
  static bool decode(const Value& v, std::string& out) {
    if (v.kind != Value::Kind::String) return false;
    out = v.text;
    return true;
  }
  static void encode(Writer& w, const std::string& s) { w.string(s); }
  static bool empty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<Bytes> {
  static bool decode(const Value& v, Bytes& out) {
    if (v.isNull()) return true;
    if (v.kind != Value::Kind::String) return false;
    std::string raw;
    if (!DecodeLenient(v.text, raw)) return false;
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
  static bool decode(const Value& v, List<T>& out) {
    out.clear();
    if (v.isNull()) return true;
    if (v.kind != Value::Kind::Array) return false;
    out.markPresent();
    out.resize(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (!decodeValue(v.items[i], out[i])) return false;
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
  static bool decode(const Value& v, Map<V>& out) {
    out.clear();
    if (v.isNull()) return true;
    if (v.kind != Value::Kind::Object) return false;
    out.markPresent();
    for (const auto& m : v.members) {
      if (!decodeValue(m.value, out[m.key])) return false;
    }
    return true;
  }
  static void encode(Writer& w, const Map<V>& m) {
    if (m.isNull()) return w.null();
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

// An optional nested record. Absent is written as null; like every record
// field it may not be given as null (the field check refuses null for
// anything but lists and maps), so optional records are normally declared
// omitted when empty.
template <class T>
struct Codec<std::optional<T>> {
  static bool decode(const Value& v, std::optional<T>& out) {
    if (v.isNull()) return false;
    out.emplace();
    return decodeValue(v, *out);
  }
  static void encode(Writer& w, const std::optional<T>& x) {
    if (!x) return w.null();
    encodeValue(w, *x);
  }
  static bool empty(const std::optional<T>& x) { return !x.has_value(); }
};

template <Record T>
struct Codec<T> {
  static bool decode(const Value& v, T& out) {
    if (v.kind != Value::Kind::Object) return false;
    for (const auto& m : v.members) {
      bool found = false, ok = false;
      std::apply(
          [&](const auto&... f) {
            ((!found && f.name == m.key ? (found = true, ok = decodeValue(m.value, out.*(f.member))) : false), ...);
          },
          T::fields());
      if (!ok) return false;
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

}  // namespace json

// Strict decoding with the caller's limits: the checks of the strict reader
// in their order, then the typed decode with undeclared keys and values of
// the wrong kind refused ("invalid_schema"). `out` is reset first, so absent
// fields hold their zero value.
template <class T>
void strictJSONLimits(std::string_view raw, T& out, size_t maxBytes, int maxNodes) {
  json::Value v = json::ParseStrict(raw, maxBytes, maxNodes);
  out = T{};
  if (!json::decodeValue(v, out)) throw Rejected("invalid_schema");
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
  for (const auto& m : v.members) {
    if (m.value.isNull()) continue;
    std::apply([&](const auto&... f) { ((f.name == m.key ? (ok = ok && json::decodeValue(m.value, out.*(f.member))) : false), ...); },
               T::fields());
  }
  return ok;
}

// The canonical JSON form of a value.
template <class T>
std::string Canonical(const T& x) {
  std::string out;
  json::Writer w(out);
  json::encodeValue(w, x);
  return out;
}

}  // namespace security
