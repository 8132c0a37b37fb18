/*
 * Checks a packaged runtime directory against its pinned inventory. The inventory file is read and
 * matched to the configured hash, parsed through a small cache, then held to fixed fields,
 * versions, bounds and entry pins; on request the tree is walked and its listed files hashed.
 * Later checks lean on earlier ones, so their order matters. A refused runtime is thrown as
 * Rejected with a code for the kind of failure. The cache and the idle read buffers are shared
 * between callers, each behind its own mutex.
 */
#include "security/semantic/runtime_inventory.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "security/encoding.h"
#include "security/runtime/local_probe.h"

namespace security {
namespace {

constexpr size_t kWalkBuffer = 1048576;
// A listed file the walk accepted is within the bounds of a pinned file.
static_assert(kRuntimeFileMaxBytes <= kMaxPinnedFileBytes);
// The count matches the size checkFixedFields demands of the versions map, so finding each of
// these names also rules out extra ones.
constexpr std::array<const char*, 6> kRuntimePackages = {"python",      "torch",       "transformers",
                                                         "tokenizers",  "safetensors", "numpy"};

// One record of getdents64.
struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Owns one descriptor. A failed open is held as a negative number, which callers test through
// get() and the destructor leaves alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A running SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!ctx_ || !sha256 || EVP_DigestInit_ex2(ctx_.get(), sha256, nullptr) != 1) throw std::runtime_error("sha256");
  }
  void update(const char* p, size_t n) {
    if (EVP_DigestUpdate(ctx_.get(), p, n) != 1) throw std::runtime_error("sha256");
  }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) throw std::runtime_error("sha256");
    return Hex(std::string_view(reinterpret_cast<const char*>(md), len));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::string joined(const std::string& root, const std::string& relative) { return root + "/" + relative; }

// The parse cache: at most two inventories, keyed by their SHA-256.
struct ManifestCache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const EmbeddingRuntimeManifest>> entries;
};

ManifestCache& manifestCache() {
  static ManifestCache* cache = new ManifestCache;
  return *cache;
}

std::shared_ptr<const EmbeddingRuntimeManifest> parseVerified(std::string_view raw, const std::string& hash,
                                                             bool hashChecked) {
  ManifestCache& cache = manifestCache();
  // Held across the parse, so a second caller with the same hash waits and then finds the entry
  // instead of parsing again.
  std::lock_guard lock(cache.mu);
  if (auto it = cache.entries.find(hash); it != cache.entries.end()) return it->second;
  auto parsed = std::make_shared<EmbeddingRuntimeManifest>();
  if (!CodeOf([&] { strictJSONLimits(raw, *parsed, kRuntimeManifestMaxBytes, kRuntimeManifestMaxValues); })
           .empty()) {
    throw Rejected("embedding_runtime_schema");
  }
  // A hash the caller has not proven is computed before anything is stored under it, or a later
  // lookup could return another inventory's content.
  if (hashChecked || Hash(raw) == hash) {
    // A third inventory drops both earlier ones; callers still using those keep them alive through
    // their shared pointers.
    if (cache.entries.size() >= 2) cache.entries.clear();
    cache.entries.emplace(hash, parsed);
  }
  return parsed;
}

// Step 4: the inventory file, read whole without following a link.
std::string readManifest(const LocalEmbeddingProcess& c) {
  const Rejected bad("embedding_runtime_manifest");
  std::string path = joined(c.runtimeRoot, kRuntimeManifestName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kRuntimeManifestMaxBytes) {
    throw bad;
  }
  // The path may have been replaced since lstat: a link fails to open, a FIFO does not block the
  // open, and fstat then refuses whatever is not a regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw bad;
  // One byte more than the file held at fstat, so growth since is seen;
  // the hash check below refuses any content but the pinned one.
  std::string raw(std::min(size_t(st.st_size), kRuntimeManifestMaxBytes) + 1, '\0');
  size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = ::read(fd.get(), raw.data() + got, raw.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw bad;
    if (n == 0) break;
    got += size_t(n);
  }
  if (got > kRuntimeManifestMaxBytes) throw bad;
  raw.resize(got);
  if (Hash(raw) != c.runtimeManifestHash) throw bad;
  return raw;
}

void checkFixedFields(const EmbeddingRuntimeManifest& m) {
  bool ok = m.version == 1 && m.kind == "velmoren-memory-runtime" && m.platform == "linux" &&
            m.architecture == "amd64" && m.executable == "python/bin/python3.11" &&
            m.encoder == "encoder/embeddings.py" && m.files.size() >= 3 && m.files.size() <= 32768 &&
            m.versions.size() == 6;
  if (!ok) throw Rejected("embedding_runtime_schema");
}

void checkVersions(const EmbeddingRuntimeManifest& m) {
  for (const char* name : kRuntimePackages) {
    auto it = m.versions.find(name);
    if (it == m.versions.end() || it->second.empty() || it->second.size() > 96 ||
        it->second.find('\0') != std::string::npos) {
      throw Rejected("embedding_runtime_versions");
    }
  }
  if (!m.versions.at("torch").ends_with("+cpu")) throw Rejected("embedding_runtime_versions");
}

void checkInventory(const EmbeddingRuntimeManifest& m) {
  int64_t total = 0;
  for (const auto& [name, file] : m.files) {
    // Only the interpreter tree and the encoder may be listed. An entry for the inventory file
    // itself is therefore refused, and the walk can skip that file without upsetting its count.
    bool ok = runtimeRelative(name) && (name.starts_with("python/") || name == m.encoder) &&
              isLowerHex(file.sha256, 64) && file.size >= 0 && file.size <= kRuntimeFileMaxBytes;
    // A refused size is not added, and the limit is tested after each file, so the sum never
    // passes the total limit by more than one file's bound.
    total += ok ? file.size : 0;
    if (!ok || total > kRuntimeTotalMaxBytes) throw Rejected("embedding_runtime_inventory");
  }
}

void checkEntries(const EmbeddingRuntimeManifest& m, const LocalEmbeddingProcess& c) {
  const Rejected bad("embedding_runtime_entry");
  // A missing pin becomes an empty string, which cannot equal an inventory hash because
  // checkInventory has already required 64 hex digits. That check has to run first.
  auto pin = [&](const std::string& path) {
    auto it = c.pins.find(path);
    return it == c.pins.end() ? std::string() : it->second;
  };
  auto interpreter = m.files.find(m.executable);
  auto script = m.files.find(m.encoder);
  if (interpreter == m.files.end() || script == m.files.end() || !interpreter->second.executable ||
      interpreter->second.sha256 != pin(c.executable) || script->second.sha256 != pin(c.script)) {
    throw bad;
  }
}

// The walks' read buffers: a walk takes one and gives it back, so a
// request that verifies twice, or a session that verifies on every request,
// does not map and fault in a fresh megabyte each time. At most two idle
// buffers are kept.
class WalkBuffers {
 public:
  // The allocation happens outside the lock. A reused buffer still holds bytes of an earlier file,
  // so a reader may use just what its own read returned.
  std::unique_ptr<char[]> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<char[]> b = std::move(idle_.back());
        idle_.pop_back();
        return b;
      }
    }
    return std::unique_ptr<char[]>(new char[kWalkBuffer]);
  }
  void give(std::unique_ptr<char[]> b) {
    std::lock_guard lock(mu_);
    if (idle_.size() < 2) idle_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> idle_;
};

WalkBuffers& walkBuffers() {
  static WalkBuffers* buffers = new WalkBuffers;
  return *buffers;
}

// The full walk: every entry under the root in name order, links never
// followed, every regular file hashed through one buffer.
class TreeWalk {
 public:
  // Keeps references to the context and the manifest, so both must outlive the walk. One object
  // serves one run, as `hashed_` is not reset.
  TreeWalk(const CallContext& ctx, const EmbeddingRuntimeManifest& m)
      : ctx_(ctx), m_(m), buffer_(walkBuffers().take()) {}
  ~TreeWalk() { walkBuffers().give(std::move(buffer_)); }
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  void run(const std::string& root) {
    checkContext();
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (dir.get() < 0) {
      // The open fails for a link and for a missing root alike; lstat tells them apart, so each
      // gets its own code.
      struct stat lst {};
      if (::lstat(root.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) throw Rejected("embedding_runtime_path");
      throw Rejected("embedding_runtime_unavailable");
    }
    if (::fstat(dir.get(), &st) != 0) throw Rejected("embedding_runtime_unavailable");
    checkMode(st);
    directory(dir.get(), "");
    // Each file met had to be listed and was counted once, so a lower count means a listed file is
    // absent: with 3 listed and 2 found, the walk is refused.
    if (hashed_ != m_.files.size()) throw Rejected("embedding_runtime_inventory");
  }

 private:
  void checkContext() const {
    if (ctx_.ended()) throw Rejected("embedding_process_cancelled");
  }
  static void checkMode(const struct stat& st) {
    // Any permission for group or others is refused: 0700 & 077 is 0 and passes, 0750 & 077 is 050
    // and does not.
    if (S_ISLNK(st.st_mode) || (st.st_mode & 077) != 0) throw Rejected("embedding_runtime_path");
  }

  // The names in a directory, sorted by bytes. Read straight from the open
  // descriptor, which is fresh and read only here.
  static std::vector<std::string> names(int fd) {
    alignas(8) char buf[32768];
    std::vector<std::string> out;
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Rejected("embedding_runtime_unavailable");
      if (n == 0) break;
      for (long at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct linux_dirent64*>(buf + at);
        std::string_view name = e->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
        at += e->d_reclen;
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void directory(int fd, const std::string& prefix) {
    // names() returns before the recursion starts, so its large stack buffer is not held at each
    // depth; one open descriptor per level is.
    for (const std::string& name : names(fd)) {
      checkContext();
      std::string relative = prefix + name;
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw Rejected("embedding_runtime_unavailable");
      checkMode(st);
      if (S_ISDIR(st.st_mode)) {
        Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The entry could have been swapped between fstatat and openat, so the mode is checked
        // again on the directory really opened.
        struct stat opened {};
        if (sub.get() < 0 || ::fstat(sub.get(), &opened) != 0) throw Rejected("embedding_runtime_unavailable");
        checkMode(opened);
        directory(sub.get(), relative + "/");
        continue;
      }
      // The whole relative path is compared, so only the inventory at the root is skipped; a file
      // of the same name deeper down must be listed.
      if (relative == kRuntimeManifestName) continue;
      file(fd, name, relative, st);
    }
  }

  void file(int dirfd, const std::string& name, const std::string& relative, const struct stat& st) {
    auto it = m_.files.find(relative);
    // checkMode has already refused group and other bits, so this comes down to the owner's
    // execute bit.
    bool anyExec = (st.st_mode & 0111) != 0;
    if (it == m_.files.end() || !S_ISREG(st.st_mode) || st.st_size != it->second.size ||
        anyExec != it->second.executable) {
      throw Rejected("embedding_runtime_inventory");
    }
    Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) throw Rejected("embedding_runtime_unavailable");
    Sha256 sha;
    int64_t total = 0;
    for (;;) {
      checkContext();
      ssize_t n = ::read(fd.get(), buffer_.get(), kWalkBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Rejected("embedding_runtime_unavailable");
      if (n == 0) break;
      total += n;
      // More than the entry promised is a change; no need to read on.
      if (total > it->second.size) throw Rejected("embedding_runtime_changed");
      sha.update(buffer_.get(), size_t(n));
    }
    if (total != it->second.size || sha.hex() != it->second.sha256) throw Rejected("embedding_runtime_changed");
    ++hashed_;
  }

  const CallContext& ctx_;
  const EmbeddingRuntimeManifest& m_;
  std::unique_ptr<char[]> buffer_;
  size_t hashed_ = 0;
};

}  // namespace

bool runtimeRelative(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  // Already clean: no empty, "." or ".." element (which also rules out
  // ".", ".." and a leading "../").
  size_t start = 0;
  // An empty part also catches a doubled or trailing slash: in "python/" the slash is at 6, the
  // next part starts at 7 and is empty, so the path is refused.
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::shared_ptr<const EmbeddingRuntimeManifest> parseEmbeddingRuntimeManifest(std::string_view raw,
                                                                             const std::string& hash) {
  return parseVerified(raw, hash, false);
}

// Returns null when no packaged runtime is configured, otherwise the accepted manifest. Without
// `full` the inventory is checked, but the tree's files are neither listed nor hashed.
std::shared_ptr<const EmbeddingRuntimeManifest> verifyEmbeddingRuntime(const CallContext& ctx, bool full,
                                                                      const LocalEmbeddingProcess& c) {
  if (c.runtimeRoot.empty() && c.runtimeManifestHash.empty()) return nullptr;
  if (!isLowerHex(c.runtimeManifestHash, 64) || !cleanAbsolutePath(c.runtimeRoot)) {
    throw Rejected("embedding_runtime_configuration");
  }
  if (!resolvesToItself(c.runtimeRoot)) throw Rejected("embedding_runtime_path");
  std::string raw = readManifest(c);
  std::shared_ptr<const EmbeddingRuntimeManifest> m = parseVerified(raw, c.runtimeManifestHash, true);
  checkFixedFields(*m);
  checkVersions(*m);
  // checkFixedFields has fixed both relative paths, so for a given root the configuration can name
  // just one interpreter and one script.
  if (c.executable != joined(c.runtimeRoot, m->executable) || c.script != joined(c.runtimeRoot, m->encoder)) {
    throw Rejected("embedding_runtime_entry");
  }
  checkInventory(*m);
  checkEntries(*m, c);
  if (!full) return m;
  TreeWalk(ctx, *m).run(c.runtimeRoot);
  return m;
}

// Tells whether a full walk over `m` compares this file with the same hash. It runs no walk
// itself, so the answer counts only after verifyEmbeddingRuntime succeeded with `full`. With root
// "/r", "/r/a" is looked up as "a", while "/r2/a" fails the prefix because of its slash.
bool pinCheckedByWalk(const LocalEmbeddingProcess& c, const EmbeddingRuntimeManifest& m, const std::string& path,
                      const std::string& pin) {
  const std::string prefix = c.runtimeRoot + "/";
  if (c.runtimeRoot.empty() || !path.starts_with(prefix)) return false;
  auto it = m.files.find(path.substr(prefix.size()));
  return it != m.files.end() && it->second.sha256 == pin;
}

// Past 30 seconds the walk throws "embedding_process_cancelled" at its next context check. A
// configuration without a packaged runtime passes, as the null result is dropped.
void VerifyLocalEmbeddingRuntime(const LocalEmbeddingProcess& c) {
  verifyEmbeddingRuntime(CallContext::WithTimeout(std::chrono::seconds(30)), true, c);
}

}  // namespace security
