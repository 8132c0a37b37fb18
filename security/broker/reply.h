// Builders of the values in broker reply objects.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "security/json.h"
#include "security/record.h"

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

// A record as a reply value: its canonical JSON, fields in declared order,
// kept as written and copied into the reply as it is.
template <class T>
json::Value record(const T& x) {
  return json::Value::encoded(Canonical(x));
}

// A reply object nested as a value (keys in ascending byte order).
inline json::Value object(const std::map<std::string, json::Value>& members) {
  json::Value v;
  v.kind = json::Value::Kind::Object;
  for (const auto& [key, value] : members) v.members.push_back(json::Member{key, value});
  return v;
}

}  // namespace security::reply
