// Floating-point fields of records. A float is written as the shortest
// decimal that reads back to the same value of its own width (32 or 64
// bits), in plain decimal form, and in exponent form only when its magnitude
// is below 1e-6 or at least 1e21 (exponent without leading zeros: "1e-7",
// "1e+21"). Only finite values decode; a value that is not finite is written
// as null, which no float field accepts.
#pragma once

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

}  // namespace security::json
