// Builders of the values in broker reply objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "security/json.h"

namespace security::reply {

inline json::Value integer(int64_t n) {
  json::Value v;
  v.kind = json::Value::Kind::Number;
  v.text = std::to_string(n);
  return v;
}

inline json::Value text(std::string_view s) {
  json::Value v;
  v.kind = json::Value::Kind::String;
  v.text = std::string(s);
  return v;
}

inline json::Value boolean(bool b) {
  json::Value v;
  v.kind = json::Value::Kind::Bool;
  v.boolean = b;
  return v;
}

inline json::Value texts(const std::vector<std::string>& xs) {
  json::Value v;
  v.kind = json::Value::Kind::Array;
  for (const auto& x : xs) v.items.push_back(text(x));
  return v;
}

}  // namespace security::reply
