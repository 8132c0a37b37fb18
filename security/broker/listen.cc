/*
 * Creates the broker's Unix-domain listeners and decides whose connections get served. Both listen
 * functions check the directory, probe an existing socket file by connecting to it, remove it only
 * if the connection is refused, then bind, listen and narrow the new file to mode 0600.
 * ValidateProtected only inspects paths, and ServeOwner compares the kernel's peer credentials
 * before handing a connection to Serve. Failures are thrown, as a fixed sentence or as a system
 * error.
 */
#include "security/broker/listen.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "security/broker/serve.h"

namespace security {
namespace {

[[noreturn]] void failWith(const char* sentence) { throw std::runtime_error(sentence); }

// The default reads errno at the call. Callers that must clean up first save errno and pass it in,
// because close() or unlink() may overwrite it.
[[noreturn]] void systemFail(const std::string& what, int err = errno) {
  throw std::system_error(err, std::generic_category(), what);
}

// The cleaned form of a path ("a//b/./c/" -> "a/b/c").
std::string cleanPath(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  // lexically_normal keeps a trailing slash, so "a/b/" is cut to "a/b"; the length test leaves "/"
  // alone.
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string parentOf(const std::string& p) {
  std::string s = std::filesystem::path(p).parent_path().string();
  // A bare name such as "a" has no parent text and gives "/", so a walk up through parents always
  // ends there.
  return s.empty() ? "/" : s;
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Refusing equal length leaves room for the terminating zero: with a 108-byte sun_path, 107
  // bytes fit and 108 do not.
  if (path.size() >= sizeof a.sun_path) systemFail(path, ENAMETOOLONG);
  path.copy(a.sun_path, path.size());
  return a;
}

// Connects to path as a stream client within `limitMs`; true when a server
// answered. A refused connection is false; any other failure is thrown.
bool socketAnswers(const std::string& path, int limitMs) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) systemFail("socket");
  sockaddr_un a = addressOf(path);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && (err == EINPROGRESS || err == EAGAIN)) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, limitMs);
    if (n == 0) {
      // A timeout is thrown, not returned as false, so the file of a slow server is never taken
      // for stale and removed.
      err = ETIMEDOUT;
    } else {
      socklen_t len = sizeof err;
      if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  ::close(fd);
  if (err == 0) return true;
  if (err == ECONNREFUSED) return false;
  systemFail("connect " + path, err);
}

// Replaces a stale socket file at path; refuses a live one.
void clearStale(const std::string& path, int limitMs) {
  if (socketAnswers(path, limitMs)) failWith("socket already active");
  // ENOENT is fine: the file is gone, which is all that bind needs.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) systemFail("remove " + path);
}

int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) systemFail("socket");
  sockaddr_un a = addressOf(path);
  // bind fails if the file already exists, which is why both callers clear a stale one first.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    systemFail("listen " + path, err);
  }
  return fd;
}

// The path with every link resolved.
bool resolvesTo(const std::string& path, const std::string& expected) {
  char buf[PATH_MAX];
  // A path that cannot be resolved, such as a missing one, counts as a mismatch.
  return ::realpath(path.c_str(), buf) != nullptr && expected == buf;
}

// rootFile of every element from path up to (not including) "/", the path
// itself as a regular file when `fileAtEnd`.
void rootChain(const std::string& path, bool fileAtEnd) {
  bool first = true;
  // For "/usr/bin/x" with fileAtEnd this checks x as a file, then "/usr/bin" and "/usr" as
  // directories. Write access to any parent would be enough to swap what lies below it.
  for (std::string p = path; p != "/"; p = parentOf(p)) {
    rootFile(p, !(first && fileAtEnd));
    first = false;
  }
}

}  // namespace

// With its descriptor set to -1, the source's close() and destructor do nothing, so the socket
// file survives the move. fd_ and path_ are plain members, so no other thread may use either
// object meanwhile.
Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), closed_(o.closed_.load()) {
  o.fd_ = -1;
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    closed_.store(o.closed_.load());
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  close();
  if (fd_ >= 0) ::close(fd_);
}

// Every accepted connection is served with non-blocking I/O and deadlines
// (Connection, SocketConn); taking the flag here spares each one a
// fcntl pair.
int Listener::accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

void Listener::close() {
  // Only the first call gets past the exchange. A second unlink could remove the file of a newer
  // listener at the same path.
  if (fd_ < 0 || closed_.exchange(true)) return;
  ::unlink(path_.c_str());
  // Wakes a thread blocked in accept on this socket, which then fails; the
  // descriptor is closed by the destructor, once no accept can use it.
  ::shutdown(fd_, SHUT_RDWR);
}

void rootFile(const std::string& path, bool dir) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) systemFail("lstat " + path);
  // lstat describes a link itself, so links are refused, not followed. Mode 0755 passes the 022
  // test, 0775 does not.
  if (st.st_uid != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 022) != 0 || (dir && !S_ISDIR(st.st_mode)) ||
      (!dir && !S_ISREG(st.st_mode))) {
    failWith("root-owned immutable path required");
  }
}

Listener Listen(const std::string& dir) {
  const std::string path = cleanPath(dir + "/" + kSocketFile);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    failWith("private directory required");
  }
  if (path.empty() || path[0] != '/') failWith("absolute directory required");
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) failWith("unsafe socket path");
    clearStale(path, 1000);
  }
  Listener l(listenAt(path), path);
  // bind sets the file's mode from the umask; until this call the directory's own mode keeps other
  // users out.
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    l.close();
    systemFail("chmod " + path, err);
  }
  return l;
}

void ValidateProtected(const std::string& directory, const std::string& executable) {
  if (::geteuid() != 0) failWith("protected mode requires system service");
  for (const std::string* p : {&directory, &executable}) {
    // Spellings such as "/a//b" or "/a/../b" are refused, so rootChain walks exactly the elements
    // that are used.
    if (p->empty() || (*p)[0] != '/' || cleanPath(*p) != *p) failWith("absolute path required");
    if (!resolvesTo(*p, *p)) failWith("canonical path required");
    rootChain(*p, p == &executable);
  }
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) systemFail("stat " + directory);
  if ((st.st_mode & 077) != 0) failWith("private protected state required");
  std::vector<std::string> files = {directory + "/credentials.json", directory + "/policy.json"};
  const std::string origin = directory + "/session-origin.json";
  // This file is optional, but only ENOENT counts as absent; any other error stops the validation.
  if (::lstat(origin.c_str(), &st) == 0) {
    files.push_back(origin);
  } else if (errno != ENOENT) {
    systemFail("lstat " + origin);
  }
  for (const std::string& f : files) {
    rootFile(f, false);
    if (::lstat(f.c_str(), &st) != 0) systemFail("lstat " + f);
    // Stricter than rootFile: mode 0644 passes there but is refused here, because others could
    // read the file.
    if ((st.st_mode & 077) != 0) failWith("private protected files required");
  }
}

Listener ListenProtected(const std::string& path, uint32_t owner) {
  if (owner == 0 || ::geteuid() != 0 || path.empty() || path[0] != '/') failWith("invalid protected socket owner");
  const std::string socketDir = cleanPath(parentOf(cleanPath(path)));
  rootChain(socketDir, false);
  if (!resolvesTo(socketDir, socketDir)) failWith("canonical socket directory required");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // A socket left by an earlier run belongs to the owner, because of the lchown below.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != owner) failWith("unsafe existing protected socket");
    clearStale(path, 1000);
  }
  Listener l(listenAt(path), path);
  // A group of -1 leaves the group unchanged.
  if (::lchown(path.c_str(), owner, gid_t(-1)) != 0 || ::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    l.close();
    systemFail("protect " + path, err);
  }
  return l;
}

bool ownerConnection(int fd, uint32_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  int type = 0;
  socklen_t typeLen = sizeof type;
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  // The chain stops at the first failed check, so a bad descriptor or a socket of another kind
  // gives false before any credentials are compared.
  bool allowed = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
                 local.ss_family == AF_UNIX && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 &&
                 type == SOCK_STREAM && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                 len == sizeof cred && cred.uid == uid;
  return allowed;
}

void ServeOwner(Server& s, int fd, uint32_t uid) {
  if (!ownerConnection(fd, uid)) {
    if (fd >= 0) ::close(fd);
    return;
  }
  Serve(s, fd);
}

}  // namespace security
