// The browser runtime launcher: hosts the embedded CPython 3.10 interpreter,
// configured entirely from the executable's own location, and runs the
// browser runtime module as the main module.
#pragma once

#include <cstddef>
#include <cwchar>

// The interpreter's configuration type; only pointers to it cross this header,
// so callers need not include the interpreter's headers first.
struct PyConfig;

namespace launcher {

// Size of every path buffer, the terminating NUL included.
inline constexpr std::size_t kPathBuffer = 4096;

// Exit statuses of the launcher's own failures.
inline constexpr int kExitExecutablePath = 70;  // executable path unreadable, too long or without "/"
inline constexpr int kExitPreinitialize = 71;   // interpreter pre-initialisation failed
inline constexpr int kExitConfiguration = 72;   // a path could not be decoded, stored or joined
inline constexpr int kExitInitialize = 73;      // arguments, module name or initialisation failed

// The one line written to standard error with kExitInitialize.
inline constexpr char kInitializationFailed[] = "browser_runtime_initialization_failed\n";

// The module run as the main module.
inline constexpr wchar_t kEntryModule[] = L"host.browser.entry";

// Decodes `value` with the interpreter's locale decoder and stores it in the
// string field `field` of `config`. 0 on success, -1 when decoding or storing
// fails. The interpreter must be pre-initialised.
int setting(PyConfig* config, wchar_t** field, const char* value);

// Joins `base` + "/" + `relative` in a kPathBuffer-byte buffer, decodes it with
// the locale decoder and appends it to the configuration's module search
// paths. -1 when the joined path needs more than kPathBuffer - 1 bytes,
// decoding fails or appending fails (the list is then unchanged), else 0.
// The interpreter must be pre-initialised.
int search(PyConfig* config, const char* base, const char* relative);

// The whole program: locates itself, cleans the environment, configures and
// initialises the interpreter, runs the entry module and returns the exit
// status (the module's, or one of the kExit* statuses above).
int Run(int argc, char** argv);

}  // namespace launcher
