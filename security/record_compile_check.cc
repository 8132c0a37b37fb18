// Records that the record layer must refuse at compile time, one per CASE;
// CASE 0 is a well-formed record that must compile. Built by the tests with
// -fsyntax-only; each refused case must fail with its static_assert message.
#include <optional>
#include <string>
#include <vector>

#include "security/record.h"

namespace security {

struct Nested {
  std::string name;
  static constexpr auto fields() { return std::tuple{json::field("name", &Nested::name)}; }
};

struct Checked {
#if CASE == 0
  std::string a;
  std::optional<Nested> ref;
  static constexpr auto fields() {
    return std::tuple{json::field("a", &Checked::a), json::field("ref", &Checked::ref, json::omitEmpty)};
  }
#elif CASE == 1
  std::string a;
  std::string b;
  static constexpr auto fields() { return std::tuple{json::field("a", &Checked::a), json::field("a", &Checked::b)}; }
#elif CASE == 2
  std::optional<Nested> ref;
  static constexpr auto fields() { return std::tuple{json::field("ref", &Checked::ref)}; }
#elif CASE == 3
  std::vector<std::string> items;
  static constexpr auto fields() { return std::tuple{json::field("items", &Checked::items)}; }
#elif CASE == 4
  std::optional<std::string> text;
  static constexpr auto fields() { return std::tuple{json::field("text", &Checked::text, json::omitEmpty)}; }
#elif CASE == 5
  Nested nested;
  static constexpr auto fields() { return std::tuple{json::field("nested", &Checked::nested, json::omitEmpty)}; }
#endif
};

std::string encodeChecked() { return Canonical(Checked{}); }

}  // namespace security
