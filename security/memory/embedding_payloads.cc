#include "security/memory/embedding_payloads.h"

#include <cmath>

#include "security/encoding.h"

namespace security {
namespace json {

bool Codec<float>::decode(const Value& v, float& out, Failure& f) {
  if (v.kind != Value::Kind::Number) return f.fail("expected a number");
  float x = 0;
  const char* end = v.text.data() + v.text.size();
  auto r = std::from_chars(v.text.data(), end, x);
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(x)) return f.fail("not a finite float");
  out = x;
  return true;
}

void Codec<float>::encode(Writer& w, float x) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  w.raw(std::string_view(buf, size_t(r.ptr - buf)));
}

}  // namespace json

bool normalizedVector(const std::vector<float>& v) {
  if (v.empty() || v.size() > kMaxEmbeddingComponents) return false;
  double sum = 0;
  for (float x : v) {
    if (!std::isfinite(x)) return false;
    sum += double(x) * double(x);
  }
  return std::fabs(sum - 1.0) < 0.002;
}

bool memoryEmbeddingOK(const MemoryEmbedding* e) {
  return e != nullptr && e->version == 1 && isHashID(e->modelHash) && isHashID(e->documentHash) &&
         normalizedVector(e->vector);
}

}  // namespace security
