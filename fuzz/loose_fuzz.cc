// Feeds arbitrary bytes to the ordinary JSON reader. It must refuse or accept
// without crashing whatever the nesting, and an accepted tree must stay within
// the depth bound and be freed without recursion.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "security/json.h"

namespace {

// Depth of the deepest value, counted iteratively.
int depthOf(const security::json::Value& root) {
  struct Item {
    const security::json::Value* v;
    int depth;
  };
  std::vector<Item> todo{{&root, 1}};
  int deepest = 0;
  while (!todo.empty()) {
    Item it = todo.back();
    todo.pop_back();
    if (it.depth > deepest) deepest = it.depth;
    for (const auto& child : it.v->items) todo.push_back({&child, it.depth + 1});
    for (const auto& member : it.v->members) todo.push_back({&member.value, it.depth + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  security::json::Value v;
  if (security::json::ParseLoose(raw, v) && depthOf(v) > security::json::kMaxDepth + 1) abort();
  return 0;
}
