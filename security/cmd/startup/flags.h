// The command line of the node program and the standalone broker: the flag
// tables, the parser and the usage text. Syntax is the usual one of a flag
// parser: a flag name after one or two dashes; a text or integer flag takes
// its value after "=" or as the next argument; a boolean flag stands alone
// (true) or takes an explicit value after "="; parsing stops at the first
// argument that is not a flag, or after a bare "--". What remains are the
// positional arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace security::node {

struct Options {
  std::string directory;
  std::string device;
  std::string network;
  bool provision = false;
  bool joinInstallation = false;
  bool auditProfile = false;
  bool capabilities = false;
  bool updateCapabilities = false;
  int64_t protectedOwnerUID = -1;
  std::string socket;
  bool allowLoopbackRuntime = false;
  std::string nativeMemoryNetwork;
  std::string nativeProviderNetwork;
  std::string nativeTaskNetwork;
  std::string installMemoryProfile;
  std::string upgradeMemoryProfile;
  std::string expectedMemoryProfileSHA;
  std::string initializeFreshMemoryNetwork;
  std::vector<std::string> positional;
};

struct ParseResult {
  enum Kind { ok, help, error } kind = ok;
  std::string message;  // the parser's error line (kind error)
};

// Which program's flag table: the node's, or the standalone broker's eight
// flags (a subset of the node's options).
enum class Program { node, standalone };

// Parses the arguments after the program name into `out`.
ParseResult parseFlags(const std::vector<std::string>& args, Options& out, Program program = Program::node);

// Every flag with its usage text and default, one flag per entry.
std::string usage(std::string_view name, Program program = Program::node);

// Whether a flag is given: a text flag that is not empty, a boolean flag that
// is true, or "protected-owner-uid" at 0 or more. The name must be one of the
// table's.
bool given(const Options& o, std::string_view name);

}  // namespace security::node
