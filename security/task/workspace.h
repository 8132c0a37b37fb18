// Workspace results: the relative-path rule of workspace files and the text
// that a completed "workspace.file.create" effect adds to a task's history.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/record.h"

namespace security {

// Largest file a "workspace.file.create" effect creates.
inline constexpr int64_t kMaxWorkspaceFileBytes = 24576;

// The payload of a completed "workspace.file.create" receipt.
struct TaskFileCreated {
  std::string path;
  std::string sha256;
  int64_t bytes = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("path", &TaskFileCreated::path), field("sha256", &TaskFileCreated::sha256),
                      field("bytes", &TaskFileCreated::bytes)};
  }
  bool operator==(const TaskFileCreated&) const = default;
};

// Whether a path is a workspace-relative file path that every platform the
// workspace may live on reads as the same plain file: 1 to 1000 bytes of
// UTF-8 without any of \ : NUL < > " | ? *, at most 32 "/"-separated
// segments, none empty, "." or "..", ending in "." or a space or holding a
// control character, and no reserved device name as a segment's stem.
bool workspaceRelative(std::string_view path);

// The history text of an effect: the workspace result text of a completed
// "workspace_file_created" outcome, empty for every other outcome. A payload
// that is not a valid TaskFileCreated gives "workspace_result_invalid".
std::string workspaceResultText(const std::string& state, const std::string& code, std::string_view payload);

}  // namespace security
