// The local provider process of a task provider device and its readiness
// probe. Text generation is done by an outside program: a pinned interpreter
// running a pinned provider script. This file describes that program
// (LocalResourceProcess), checks its pinned files, filters the environment
// it receives and runs its readiness mode: a short child-process exchange
// that shows the provider is installed, logged in and unchanged and reports
// the current version of the one resource it exposes, "workspace". The
// probe is the device's TaskResourceSource.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "security/protocol.h"
#include "security/record.h"
#include "security/task_hooks.h"
#include "security/task_preparation.h"

namespace security {

// The provider process configuration.
struct LocalResourceProcess {
  std::string executable;   // the interpreter; one of the pinned paths
  List<std::string> args;   // "-I", the pinned script's path, fixed arguments
  std::string directory;    // the child's working directory, canonical
  Map<std::string> pins;    // absolute clean path -> SHA-256 of its content
  std::string provider;     // "codex"
  std::string runtimeHash;  // the provider runtime named in task fences
  std::string profileHash;  // empty, or the profile the reply must report
  static constexpr auto fields() {
    using json::field;
    using P = LocalResourceProcess;
    return std::tuple{field("executable", &P::executable), field("args", &P::args),
                      field("directory", &P::directory),   field("pins", &P::pins),
                      field("provider", &P::provider),     field("runtime_hash", &P::runtimeHash),
                      field("profile_hash", &P::profileHash)};
  }
};

// The readiness request written to the child's standard input.
struct ReadinessRequest {
  int64_t version = 0;
  std::string provider;
  std::string runtimeHash;
  List<std::string> resources;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &ReadinessRequest::version), field("provider", &ReadinessRequest::provider),
                      field("runtime_hash", &ReadinessRequest::runtimeHash),
                      field("resources", &ReadinessRequest::resources)};
  }
};

// The readiness reply read from the child's standard output.
struct ReadinessReply {
  int64_t version = 0;
  std::string provider;
  std::string runtimeHash;
  std::string profileHash;
  Map<std::string> versions;
  std::string localAuth;
  bool executionAuthorized = false;
  static constexpr auto fields() {
    using json::field;
    using R = ReadinessReply;
    return std::tuple{field("version", &R::version),
                      field("provider", &R::provider),
                      field("runtime_hash", &R::runtimeHash),
                      field("profile_hash", &R::profileHash),
                      field("versions", &R::versions),
                      field("local_auth", &R::localAuth),
                      field("execution_authorized", &R::executionAuthorized)};
  }
};

// The time limits of provider children. Production uses the defaults; tests
// shorten them instead of waiting minutes.
struct LocalProcessTiming {
  std::chrono::milliseconds readiness{15000};    // readiness child, then SIGKILL
  std::chrono::milliseconds generation{110000};  // generation child, then SIGTERM
  std::chrono::milliseconds stopGrace{5000};     // SIGTERM to SIGKILL
};

inline constexpr size_t kReadinessOutputLimit = 4096;
inline constexpr int64_t kMaxPinnedFileBytes = 536870912;

// The pinned-file check: `path` absolute and lexically clean and `pin` 64
// lowercase hex ("local_readiness_pin_invalid"); the path free of symbolic
// links, itself a regular file of at most 512 MiB that opens for reading
// ("local_readiness_pin_unavailable"); its whole content read and hashing to
// the pin ("local_readiness_pin_changed").
void localProbeFile(const std::string& path, const std::string& pin);

// Whether the path begins with "/" and has no empty, "." or ".." element and
// no trailing "/" (the root alone is clean).
bool cleanAbsolutePath(const std::string& path);

// Whether resolving every symbolic link of the path succeeds and changes
// nothing.
bool resolvesToItself(const std::string& path);

// The environment of a provider child: the given "NAME=value" entries in
// their order, without those whose name (the text before the first "=")
// begins with "PYTHON", "LD_", "DYLD_", "CODEX_" or "OPENAI_".
std::vector<std::string> providerEnvironment(const std::vector<std::string>& entries);

// The node process's own environment, filtered.
std::vector<std::string> providerEnvironment();

// Checks a readiness reply against the configuration and the fence's
// resources; "local_readiness_reply_invalid" for any broken rule.
std::map<std::string, std::string> checkReadinessReply(std::string_view output, const LocalResourceProcess& config,
                                                       const TaskFence& fence);

// The readiness probe of one configuration. It keeps its own copy of the
// configuration, taken at construction, and no other state; calls may run at
// the same time, each with its own child.
class LocalReadinessProbe {
 public:
  // The construction checks, in order: "local_readiness_configuration",
  // "local_readiness_profile_pin", "local_readiness_directory", then the
  // directory-and-pins check once.
  explicit LocalReadinessProbe(const LocalResourceProcess& config, const LocalProcessTiming& timing = {});

  // One readiness exchange. The command is not consulted. The fence must
  // name the configured provider and runtime and exactly ["workspace"]
  // ("local_readiness_scope"); the pinned files are checked before and after
  // the child runs; a child that does not start, fails, runs past its limit
  // or writes more than 4096 bytes is "local_readiness_unavailable".
  std::map<std::string, std::string> operator()(const Command& c, const TaskFence& fence) const;

  // The directory-and-pins check: the directory canonical and existing
  // ("local_readiness_directory"), then every pinned file.
  void checkFiles() const;

  const LocalResourceProcess& config() const { return config_; }
  const LocalProcessTiming& timing() const { return timing_; }

 private:
  LocalResourceProcess config_;
  LocalProcessTiming timing_;
};

// A shared probe as a resource source.
TaskResourceSource resourceSource(std::shared_ptr<const LocalReadinessProbe> probe);

// The readiness probe as the device's resource source; the probe's
// construction refusals are thrown.
TaskResourceSource NewLocalProcessResourceSource(const LocalResourceProcess& config,
                                                 const LocalProcessTiming& timing = {});

}  // namespace security
