// The interpreter's headers must come before any standard header.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "launcher/launcher.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace launcher {
namespace {

// Removed in this order before the interpreter starts, so neither the
// interpreter nor any process it starts can be redirected through them.
constexpr const char* kRedirectingVariables[] = {
    "PYTHONPATH",   "PYTHONHOME", "PYTHONSTARTUP",          "PYTHONUSERBASE",
    "NODE_OPTIONS", "NODE_PATH",  "PLAYWRIGHT_NODEJS_PATH", "PWDEBUG",
    "DEBUG",        "DEBUG_FILE",
};

// The module search paths, relative to the base directory, in search order.
constexpr const char* kSearchPaths[] = {
    "lib/python310.zip",
    "lib/python3.10/lib-dynload",
    "site",
    "modules",
};

// The executable path from "/proc/self/exe" and the base
// directory that holds it. False when the path cannot be read, is empty,
// needs the whole buffer or holds no "/".
bool Locate(char (&executable)[kPathBuffer], char (&base)[kPathBuffer]) {
  ssize_t length = readlink("/proc/self/exe", executable, kPathBuffer - 1);
  if (length < 1 || length > static_cast<ssize_t>(kPathBuffer - 2)) return false;
  executable[length] = '\0';
  std::memcpy(base, executable, static_cast<std::size_t>(length) + 1);
  char* slash = std::strrchr(base, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  return true;
}

// Isolated pre-configuration with UTF-8 mode on.
bool Preinitialize() {
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.utf8_mode = 1;
  return !PyStatus_Exception(Py_PreInitialize(&preconfig));
}

// Every path of the interpreter derived from the executable's
// location. False at the first path that cannot be decoded, stored or joined.
bool SetPaths(PyConfig& config, const char* executable, const char* base) {
  wchar_t** const executableFields[] = {&config.program_name, &config.executable, &config.base_executable};
  wchar_t** const baseFields[] = {&config.home, &config.prefix, &config.exec_prefix, &config.base_prefix,
                                  &config.base_exec_prefix};
  for (wchar_t** field : executableFields) {
    if (setting(&config, field, executable) != 0) return false;
  }
  for (wchar_t** field : baseFields) {
    if (setting(&config, field, base) != 0) return false;
  }
  for (const char* relative : kSearchPaths) {
    if (search(&config, base, relative) != 0) return false;
  }
  return true;
}

// Arguments, entry module and initialisation. The configuration is
// released here whatever happens.
bool Initialize(PyConfig& config, int argc, char** argv) {
  PyStatus status = PyConfig_SetBytesArgv(&config, argc, argv);
  if (!PyStatus_Exception(status)) status = PyConfig_SetString(&config, &config.run_module, kEntryModule);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  return !PyStatus_Exception(status);
}

void RemoveRedirectingEnvironment() {
  for (const char* name : kRedirectingVariables) unsetenv(name);
}

}  // namespace

int setting(PyConfig* config, wchar_t** field, const char* value) {
  return PyStatus_Exception(PyConfig_SetBytesString(config, field, value)) ? -1 : 0;
}

int search(PyConfig* config, const char* base, const char* relative) {
  char joined[kPathBuffer];
  int length = std::snprintf(joined, sizeof joined, "%s/%s", base, relative);
  if (length < 0 || static_cast<std::size_t>(length) > kPathBuffer - 1) return -1;
  wchar_t* decoded = Py_DecodeLocale(joined, nullptr);
  if (decoded == nullptr) return -1;
  PyStatus status = PyWideStringList_Append(&config->module_search_paths, decoded);
  PyMem_RawFree(decoded);
  return PyStatus_Exception(status) ? -1 : 0;
}

int Run(int argc, char** argv) {
  char executable[kPathBuffer];
  char base[kPathBuffer];
  if (!Locate(executable, base)) return kExitExecutablePath;

  RemoveRedirectingEnvironment();

  if (!Preinitialize()) return kExitPreinitialize;

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.parse_argv = 0;
  config.site_import = 0;
  config.user_site_directory = 0;
  config.write_bytecode = 0;
  config.install_signal_handlers = 1;
  config.module_search_paths_set = 1;

  if (!SetPaths(config, executable, base)) {
    PyConfig_Clear(&config);
    return kExitConfiguration;
  }

  if (!Initialize(config, argc, argv)) {
    std::fputs(kInitializationFailed, stderr);
    return kExitInitialize;
  }

  return Py_RunMain();
}

}  // namespace launcher
