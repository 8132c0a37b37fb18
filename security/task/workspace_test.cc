// Workspace paths and workspace result texts.
#include "security/task/workspace.h"

#include <gtest/gtest.h>

#include "security/encoding.h"

namespace security {
namespace {

// Each row breaks or just meets one rule. The length rows sit on the limit (1000 bytes pass, 1001
// fail), and "COM0", "com10" and "console" pass because a device name must match the whole stem,
// not a prefix.
TEST(WorkspaceRelative, Paths) {
  std::string deep;
  // The first pass adds no slash, so this gives 32 segments in 32 + 31 = 63 bytes. That is far
  // below 1000, so `deep + "/d"` can fail on the segment count alone.
  for (int i = 0; i < 32; ++i) deep += (i ? "/d" : "d");
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"src/a.txt", true},
      {"a", true},
      {"COM0", true},
      {"com10", true},
      {"console", true},
      {"lpt", true},
      {"dir.d/file", true},
      {"\xC3\xA9t\xC3\xA9/notes.md", true},
      {deep, true},
      {deep + "/d", false},
      {"", false},
      {std::string(1001, 'a'), false},
      {std::string(1000, 'a'), true},
      {"src//a.txt", false},
      {"/abs", false},
      {"src/", false},
      {"./a", false},
      {"a/../b", false},
      {"a./b", false},
      {"a /b", false},
      {"c:/x", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"a\tb", false},
      {"a\x7F", false},
      {"bad\xFF", false},
      {"com1.txt", false},
      {"Lpt9", false},
      {"con.tar.gz", false},
      {"COM\xC2\xB9", false},
      {"lpt\xC2\xB3.log", false},
      {"dir/nul", false},
      {"PRN", false},
      {"aux.c", false},
      {"conin$", false},
      {"CONOUT$.x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(workspaceRelative(c.path), c.ok) << c.path;
}

// Builds the JSON by hand so that rows can hold values outside the rules, such as -1 bytes or the
// hash "ABC". The path goes in unescaped, so it must need no JSON escaping.
std::string created(const std::string& path, int64_t bytes, const std::string& sha = std::string(64, 'a')) {
  return R"({"path":")" + path + R"(","sha256":")" + sha + R"(","bytes":)" + std::to_string(bytes) + "}";
}

TEST(WorkspaceResultText, Outcomes) {
  // 24576 is the largest size accepted. The text is compared byte for byte, so key order and both
  // false flags are part of the contract.
  EXPECT_EQ(workspaceResultText("completed", "workspace_file_created", created("src/a.txt", 24576)),
            R"({"kind":"tool_result","action":"workspace.file.create","result":{"path":"src/a.txt","sha256":")" +
                std::string(64, 'a') + R"(","bytes":24576},"execution_authorized":false,"current_state_verified":false})");
  // The last two rows pair text that is not JSON with no error: the payload must not be decoded
  // unless both state and code match.
  struct Case {
    std::string state;
    std::string code;
    std::string payload;
    std::string error;
  } cases[] = {
      {"completed", "workspace_file_created", created("src/a.txt", 24577), "workspace_result_invalid"},
      {"completed", "workspace_file_created", created("src/a.txt", -1), "workspace_result_invalid"},
      {"completed", "workspace_file_created", created("../a.txt", 1), "workspace_result_invalid"},
      {"completed", "workspace_file_created", created("a.txt", 1, "ABC"), "workspace_result_invalid"},
      {"completed", "workspace_file_created", R"({"path":"a","extra":1})", "workspace_result_invalid"},
      {"completed", "workspace_file_created", "not json", "workspace_result_invalid"},
      {"failed", "workspace_file_created", "not json", ""},
      {"completed", "other_code", "not json", ""},
  };
  for (const Case& c : cases) {
    // Stays "unset" when the call throws, so an empty text below can have come from the function
    // alone.
    std::string text = "unset";
    EXPECT_EQ(CodeOf([&] { text = workspaceResultText(c.state, c.code, c.payload); }), c.error) << c.payload;
    if (c.error.empty()) {
      EXPECT_EQ(text, "");
    }
  }
}

}  // namespace
}  // namespace security
