// Floating-point fields of records. A float is written as the shortest
// decimal that reads back to the same value of its own width (32 or 64
// bits), in plain decimal form, and in exponent form only when its magnitude
// is below 1e-6 or at least 1e21 (exponent without leading zeros: "1e-7",
// "1e+21"). Only finite values decode; a value that is not finite is written
// as null, which no float field accepts.
#pragma once

#include <optional>

#include "security/record.h"

namespace security::json {

template <>
struct Codec<float> {
  static bool decode(const Value& v, float& out, Failure& f);
  static void encode(Writer& w, float x);
  static bool empty(float x) { return x == 0; }
};

template <>
struct Codec<double> {
  static bool decode(const Value& v, double& out, Failure& f);
  static void encode(Writer& w, double x);
  static bool empty(double x) { return x == 0; }
};

// A number that may be absent, told apart from 0. Absent is left out: the
// field must be declared omitEmpty, since the strict reader refuses null.
template <>
struct Codec<std::optional<double>> {
  static bool decode(const Value& v, std::optional<double>& out, Failure& f) {
    if (v.isNull()) return f.fail("null for an optional value");
    out.emplace();
    return Codec<double>::decode(v, *out, f);
  }
  static void encode(Writer& w, const std::optional<double>& x) {
    if (!x) return w.null();
    Codec<double>::encode(w, *x);
  }
  static bool empty(const std::optional<double>& x) { return !x.has_value(); }
};

}  // namespace security::json
