/*
 * Decides whether a path may name a file inside a workspace, and turns the payload of a completed
 * file creation into its canonical result text. The path is split at slashes and each segment is
 * tested alone, including against device names reserved on Windows. The result text applies the
 * same path rule to the path the payload reports.
 */
#include "security/task/workspace.h"

#include <vector>

#include "security/encoding.h"
#include "security/rejected.h"

namespace security {
namespace {

// The workspace result text of one created file.
struct WorkspaceResult {
  std::string kind = "tool_result";
  std::string action = "workspace.file.create";
  TaskFileCreated result;
  // Nothing here sets this flag or the next, so the text always states both as false.
  bool executionAuthorized = false;
  bool currentStateVerified = false;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("kind", &WorkspaceResult::kind), field("action", &WorkspaceResult::action),
                      field("result", &WorkspaceResult::result),
                      field("execution_authorized", &WorkspaceResult::executionAuthorized),
                      field("current_state_verified", &WorkspaceResult::currentStateVerified)};
  }
};

// The stem of a segment as the reserved-name test reads it: the text before
// the first ".", upper-cased, with superscript one, two and three read as
// digits.
std::string stemOf(std::string_view segment) {
  std::string_view stem = segment.substr(0, segment.find('.'));
  std::string out;
  for (size_t i = 0; i < stem.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(stem[i]);
    // These superscripts are two bytes in UTF-8, C2 followed by B9, B2 or B3. "com" with a
    // superscript one thus becomes "COM1" and is caught as reserved.
    if (c == 0xC2 && i + 1 < stem.size()) {
      unsigned char d = static_cast<unsigned char>(stem[i + 1]);
      if (d == 0xB9 || d == 0xB2 || d == 0xB3) {
        out += d == 0xB9 ? '1' : d == 0xB2 ? '2' : '3';
        ++i;
        continue;
      }
    }
    // Folds ASCII letters only and copies other bytes as they are, so the outcome does not depend
    // on the locale.
    out += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : char(c);
  }
  return out;
}

bool reservedStem(const std::string& stem) {
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$") {
    return true;
  }
  // The length test confines this to one digit: "com1.txt" has the stem "COM1" and is refused,
  // while "COM0" and "COM10" pass.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool segmentOK(std::string_view s) {
  // The empty case also refuses leading, trailing and doubled slashes, since each yields an empty
  // segment.
  if (s.empty() || s == "." || s == ".." || s.back() == '.' || s.back() == ' ') return false;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return !reservedStem(stemOf(s));
}

}  // namespace

bool workspaceRelative(std::string_view path) {
  if (path.empty() || path.size() > 1000 || !validUTF8(path)) return false;
  // The length 9 is needed because the set contains a NUL, at which a plain C string would end
  // after two characters.
  if (path.find_first_of(std::string_view("\\:\0<>\"|?*", 9)) != std::string_view::npos) return false;
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() > 32) return false;
  for (std::string_view s : segments) {
    if (!segmentOK(s)) return false;
  }
  return true;
}

std::string workspaceResultText(const std::string& state, const std::string& code, std::string_view payload) {
  // Any other outcome gives an empty text and not an error, and its payload is not looked at.
  if (state != "completed" || code != "workspace_file_created") return "";
  WorkspaceResult r;
  try {
    Strict(payload, r.result);
  } catch (const Rejected&) {
    throw Rejected("workspace_result_invalid");
  }
  // A payload that decodes can still be refused for its values. Zero bytes is allowed, as for an
  // empty file.
  if (!workspaceRelative(r.result.path) || !isHashID(r.result.sha256) || r.result.bytes < 0 ||
      r.result.bytes > kMaxWorkspaceFileBytes) {
    throw Rejected("workspace_result_invalid");
  }
  return Canonical(r);
}

}  // namespace security
