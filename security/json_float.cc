/*
 * Converts float and double fields between numbers and JSON text, with one pair of templates
 * serving both widths.
 */
#include "security/json_float.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace security::json {
namespace {

template <class F>
bool decodeFloat(const Value& v, F& out, Failure& f) {
  if (v.kind != Value::Kind::Number) return f.fail("expected a number");
  F x = 0;
  const char* end = v.text.data() + v.text.size();
  // Parsing straight into F makes the range that of the field: 1e39 is refused for a float but
  // read for a double.
  auto r = std::from_chars(v.text.data(), end, x);
  // Comparing the end pointer refuses text left over after a number. The output is assigned after
  // these checks, so a refusal leaves it untouched.
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(x)) return f.fail("not a finite number of the field's width");
  out = x;
  return true;
}

template <class F>
void encodeFloat(Writer& w, F x) {
  if (!std::isfinite(x)) return w.null();  // never decodes as a number
  char buf[64];
  F magnitude = std::fabs(x);
  bool exponent = magnitude != 0 && (magnitude < F(1e-6) || magnitude >= F(1e21));
  auto r = std::to_chars(buf, buf + sizeof buf, x, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, size_t(r.ptr - buf));
  if (!exponent) return w.raw(text);
  // The library writes at least two exponent digits ("1e-07").
  size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e + 2);  // through the sign
  // For "1e-07" the mantissa is "1e-" and the digits "07", which the loop cuts to "7"; it keeps at
  // least one digit.
  std::string_view digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  w.raw(mantissa);
  w.raw(digits);
}

}  // namespace

bool Codec<float>::decode(const Value& v, float& out, Failure& f) { return decodeFloat(v, out, f); }
void Codec<float>::encode(Writer& w, float x) { encodeFloat(w, x); }
bool Codec<double>::decode(const Value& v, double& out, Failure& f) { return decodeFloat(v, out, f); }
void Codec<double>::encode(Writer& w, double x) { encodeFloat(w, x); }

}  // namespace security::json
