// The start-up that the node program and the standalone broker share: the
// command line, the output of a mode, the standalone broker's modes, and the
// serve steps (protected system mode, the server, the stop signal, the
// socket, the accept loop and the shutdown). The node program adds what it
// runs beside the socket through ServingRoles.
#pragma once

#include <unistd.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "security/broker/services.h"
#include "security/cmd/startup/flags.h"
#include "security/record.h"

namespace security {
class Server;
}

namespace security::node {

// Writes all of `text` to fd; a failed write changes nothing.
void writeAll(int fd, std::string_view text);

// Prints the value's canonical JSON and a newline on standard output; 0.
template <class T>
int print(const T& value) {
  writeAll(STDOUT_FILENO, Canonical(value) + "\n");
  return 0;
}

// Every failure prints two lines on standard error and gives 1: the code
// of the mode or start-up step that failed, then its cause, a code that
// names what the program met ("internal_error" only for what it cannot
// name). The first line is the code the mode always printed.
int fail(std::string_view code, std::string_view cause);

// fail with the cause an error names (causeOf).
int failBecause(std::string_view code, const std::exception_ptr& error, const std::string& directory);

// The cause of a failed read of the private directory `directory`, named
// without writing and without following links, in the order the server's
// open and the audit read it: "private_directory_missing" (nothing there),
// "private_directory_required" (not a directory), then for the policy and
// the credentials files (and a policy change file when there is one) under
// the private-file rules: "private_file_missing", "private_file_link" (a
// symbolic link, or a file with more than one hard link),
// "private_file_required" (not a regular file), "private_file_owner"
// (another user's), "private_file_mode" (a group or other permission bit),
// "private_file_size" (above the private-file limit). "" when none of these
// holds.
std::string privateStateCause(const std::string& directory);

// The cause of an error of a mode or step that read `directory`: the code
// of its refusal (Code); for any other error the privateStateCause of the
// directory; "internal_error" when neither names one.
std::string causeOf(const std::exception_ptr& error, const std::string& directory);

// The first of the named flags given, or a positional argument when asked,
// as the cause of a refused combination: "<flag>_not_allowed" with the
// flag's dashes as underscores, "positional_argument_not_allowed"; nothing
// when none is given.
std::optional<std::string> conflictingFlag(const Options& o, std::initializer_list<std::string_view> names,
                                           bool positional);

// What f throws; null when it returns.
template <class F>
std::exception_ptr failureOf(F&& f) {
  try {
    f();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

// The modes both programs run once their flags passed the program's own
// checks: the audit printed ("profile_audit_failed"), the joining
// installation made and its scope printed, the installation provisioned
// (both "provision_failed", an existing D named
// "private_directory_exists"). Each returns the exit status.
int auditMode(const Options& o);
int joinMode(const Options& o);
int provisionMode(const Options& o);

// Parses the arguments (the program name first) with `which`'s flag table
// into `o`. Help prints the usage on standard error and gives 0; a malformed
// command line prints the parser's message and the usage and gives 2; a
// command line to act on gives nothing.
std::optional<int> parseCommandLine(const std::vector<std::string>& args, Program which, Options& o);

// Highest owner uid of protected system mode: the largest 32-bit uid that is
// not the "no user" value.
inline constexpr int64_t kMaxOwnerUID = 4294967294;

// Whether a "protected-owner-uid" value names a uid protected system mode can
// serve: 1 to kMaxOwnerUID. The flag is a 64-bit integer; anything outside
// that range would otherwise wrap to another user's 32-bit uid.
inline bool protectedOwnerInRange(int64_t uid) { return uid >= 1 && uid <= kMaxOwnerUID; }

// A step of start-up that failed: the code it prints and the error that
// names its cause.
struct StartFailure {
  std::string code;
  std::exception_ptr error;
};

// What a program runs beside the broker socket. `start` runs once the server
// is open and before the socket exists; it returns the failure that ends
// start-up, or nothing when all of it started. `close` runs before the server
// closes, on every end after `start` returned. `serving` is told, once the
// socket listens, a function that ends serving as the stop signal does, and
// told an empty function before that one may no longer be called: only code
// that runs the program inside another process gives it, since a signal
// would reach every program the process runs. Any may be empty.
struct ServingRoles {
  std::function<std::optional<StartFailure>(Server& s)> start;
  std::function<void()> close;
  std::function<void(std::function<void()> stop)> serving;
};

// Serves the broker socket until SIGTERM or SIGINT: the server is the
// standalone one for Program::standalone, else the node's with its local
// roles and `services`. Returns the exit status once it has shut down and no
// connection uses the server any more.
int serve(const Options& o, Services services, Program program, const ServingRoles& roles = {});

// Runs the standalone broker on its arguments (the program name first): its
// eight flags, its audit, joining and provisioning modes, and serving with
// the server's standalone mode. Returns the exit status.
int StandaloneMain(const std::vector<std::string>& args);

}  // namespace security::node
