/*
 * Runs one readiness exchange with a pinned provider program and turns its reply into a map of
 * resource versions. Construction checks the configuration, then the working directory and the
 * pinned files. A later call compares the fence, checks the files again, runs the child with a
 * filtered environment, checks the reply and then the files once more before it returns. Refusals
 * leave as Rejected with a fixed code. A call changes no member, so calls share only the
 * configuration copy.
 */
#include "security/runtime/local_probe.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>

#include "security/encoding.h"
#include "security/runtime/child_process.h"

extern char** environ;

namespace security {
namespace {

// These are plain prefixes, so the trailing underscore matters: "LD_PRELOAD" is dropped while "LD"
// stays. "PYTHON" has no underscore and so also drops a variable of exactly that name.
constexpr std::array<std::string_view, 5> kDroppedPrefixes = {"PYTHON", "LD_", "DYLD_", "CODEX_", "OPENAI_"};

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 of the whole file behind `fd`, read to its end; false on a read
// error or when it holds more than kMaxPinnedFileBytes.
bool hashFile(int fd, std::string& hex) {
  // Owned by a smart pointer because the loop below leaves early by return and by throw.
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  std::string buf(1 << 16, '\0');
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += n;
    // Counts the bytes really read, because a file can grow after its size was examined.
    if (total > kMaxPinnedFileBytes) return false;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n)) != 1) throw std::bad_alloc();
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) throw std::bad_alloc();
  static constexpr char kHex[] = "0123456789abcdef";
  hex.clear();
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xaf becomes "af". The digits are lowercase, as the pin must be,
    // so a plain string comparison suffices.
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return true;
}

bool onlyWorkspace(const List<std::string>& resources) {
  return resources.size() == 1 && resources[0] == "workspace";
}

}  // namespace

bool resolvesToItself(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath fails for a missing path. A relative path or a trailing slash makes the result differ
  // from the input, so those are refused too.
  return ::realpath(path.c_str(), resolved) != nullptr && path == resolved;
}

bool cleanAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    // For "/usr//bin" the first part is "usr", then start is 5, the next slash is also at 5 and
    // the empty part refuses the path. A trailing slash ends the same way, with start at the end
    // of the string.
    std::string_view part(path.data() + start, (slash == std::string::npos ? path.size() : slash) - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

void localProbeFile(const std::string& path, const std::string& pin) {
  if (!cleanAbsolutePath(path) || !isHashID(pin)) throw Rejected("local_readiness_pin_invalid");
  struct stat st {};
  if (!resolvesToItself(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxPinnedFileBytes) {
    throw Rejected("local_readiness_pin_unavailable");
  }
  // Not following a link and not blocking on a special file that may have
  // replaced the regular one since it was examined.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) throw Rejected("local_readiness_pin_unavailable");
  // Closes the descriptor on the throws below as well as on success.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The path may name another file by now than lstat saw, so the type is checked again on the
  // descriptor whose content is hashed.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw Rejected("local_readiness_pin_unavailable");
  std::string hex;
  if (!hashFile(fd, hex) || hex != pin) throw Rejected("local_readiness_pin_changed");
}

std::vector<std::string> providerEnvironment(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  for (const auto& e : entries) {
    // Without "=" find gives npos and the whole entry counts as the name.
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    bool dropped = false;
    for (auto prefix : kDroppedPrefixes) dropped = dropped || name.starts_with(prefix);
    if (!dropped) kept.push_back(e);
  }
  return kept;
}

std::vector<std::string> providerEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return providerEnvironment(entries);
}

std::map<std::string, std::string> checkReadinessReply(std::string_view output, const LocalResourceProcess& config,
                                                       const TaskFence& fence) {
  ReadinessReply reply;
  // A parse failure of whatever kind is reported under the one code for bad replies.
  if (!CodeOf([&] { Strict(output, reply); }).empty()) throw Rejected("local_readiness_reply_invalid");
  std::map<std::string, std::string> versions(reply.versions.begin(), reply.versions.end());
  // The reported profile must be a well-formed hash even when none is configured; a configured one
  // must also match.
  bool ok = reply.version == 1 && reply.provider == config.provider && reply.runtimeHash == config.runtimeHash &&
            isHashID(reply.profileHash) && (config.profileHash.empty() || reply.profileHash == config.profileHash) &&
            resourceVersionsOK(versions, fence, false) && reply.localAuth == "logged_in" &&
            !reply.executionAuthorized;
  if (!ok) throw Rejected("local_readiness_reply_invalid");
  return versions;
}

LocalReadinessProbe::LocalReadinessProbe(const LocalResourceProcess& config, const LocalProcessTiming& timing)
    : timing_(timing) {
  const auto& a = config.args;
  // The size tests stand before a[0] and a[1] and guard those accesses.
  bool ok = config.provider == "codex" && isHashID(config.runtimeHash) && config.pins.size() >= 2 &&
            config.pins.size() <= 32 && a.size() >= 2 && a.size() <= 80 && config.pins.count(config.executable) &&
            a[0] == "-I" && config.pins.count(a[1]);
  if (!ok) throw Rejected("local_readiness_configuration");
  // Must precede checkFiles(), which reads config_ and not the parameter.
  config_ = config;
  if (!config.profileHash.empty() && !isHashID(config.profileHash)) throw Rejected("local_readiness_profile_pin");
  if (config.directory.empty() || config.directory[0] != '/') throw Rejected("local_readiness_directory");
  checkFiles();
}

void LocalReadinessProbe::checkFiles() const {
  struct stat st {};
  if (!resolvesToItself(config_.directory) || ::stat(config_.directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw Rejected("local_readiness_directory");
  }
  // Each pinned file is read in full, and an exchange does this twice, so its cost grows with the
  // pinned sizes.
  for (const auto& [path, pin] : config_.pins) localProbeFile(path, pin);
}

std::map<std::string, std::string> LocalReadinessProbe::operator()(const Command& c, const TaskFence& fence) const {
  (void)c;
  // Compared before a file is read or a child started, so a wrong fence costs neither.
  if (fence.provider != config_.provider || fence.runtimeHash != config_.runtimeHash ||
      !onlyWorkspace(fence.resources)) {
    throw Rejected("local_readiness_scope");
  }
  checkFiles();
  ChildRun run;
  run.executable = config_.executable;
  run.args = config_.args;
  run.directory = config_.directory;
  // Read anew for each call, so later changes to the node's environment reach the next child.
  run.environment = providerEnvironment();
  run.input = Canonical(ReadinessRequest{1, config_.provider, config_.runtimeHash,
                                         List<std::string>(std::vector<std::string>{"workspace"})});
  run.outputLimit = kReadinessOutputLimit;
  run.deadline = timing_.readiness;
  ChildResult r;
  try {
    r = runChild(run);
  } catch (const std::system_error&) {
    // The node could not set the child up: as good as not started.
    throw Rejected("local_readiness_unavailable");
  }
  // A complete reply does not count if the child then exits nonzero or has to be killed.
  if (!r.started || !r.exitedZero || r.deadlineReached || r.killed || r.overflow) {
    throw Rejected("local_readiness_unavailable");
  }
  std::map<std::string, std::string> versions = checkReadinessReply(r.output, config_, fence);
  // Files that changed while the child ran make its reply void, so the versions are returned only
  // after this second check.
  checkFiles();
  return versions;
}

TaskResourceSource resourceSource(std::shared_ptr<const LocalReadinessProbe> probe) {
  // The captured shared pointer keeps the probe alive as long as the source exists.
  return [probe](const Command& c, const TaskFence& fence) { return (*probe)(c, fence); };
}

TaskResourceSource NewLocalProcessResourceSource(const LocalResourceProcess& config,
                                                 const LocalProcessTiming& timing) {
  // The probe is built here, not at the first call, so a bad configuration is refused at once.
  return resourceSource(std::make_shared<const LocalReadinessProbe>(config, timing));
}

}  // namespace security
