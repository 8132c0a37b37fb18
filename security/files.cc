#include "security/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "security/rejected.h"

namespace security {
namespace {

class SystemFileOps : public FileOps {
 public:
  ssize_t write(int fd, const void* data, size_t n) override { return ::write(fd, data, n); }
  int sync(int fd) override { return ::fsync(fd); }
};

bool ownedPrivately(const struct stat& st, uid_t owner) { return st.st_uid == owner && (st.st_mode & 077) == 0; }

PrivateFault fileFault(const struct stat& st) { return privateFileFault(st, ::geteuid()); }

void throwJournalFault(PrivateFault f) {
  if (f == PrivateFault::unsafe) throw Rejected("unsafe_journal_path");
  if (f == PrivateFault::nonprivate) throw Rejected("nonprivate_journal");
}

template <typename Call>
auto retryInterrupted(Call call) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

[[noreturn]] void systemFailure(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

int FileOps::truncate(int fd, off_t length) { return ::ftruncate(fd, length); }

FileOps& systemFileOps() {
  static SystemFileOps ops;
  return ops;
}

PrivateFault privateFileFault(const struct stat& st, uid_t owner) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return PrivateFault::unsafe;
  return ownedPrivately(st, owner) ? PrivateFault::none : PrivateFault::nonprivate;
}

PrivateFault privateDirectoryFault(const struct stat& st, uid_t owner) {
  if (!S_ISDIR(st.st_mode)) return PrivateFault::unsafe;
  return ownedPrivately(st, owner) ? PrivateFault::none : PrivateFault::nonprivate;
}

PrivateFault privateFileFault(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PrivateFault::unsafe;
  return fileFault(st);
}

PrivateFault privateDirectoryFault(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PrivateFault::unsafe;
  return privateDirectoryFault(st, ::geteuid());
}

void privateRegular(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw Rejected("unsafe_journal_path");
  }
  throwJournalFault(fileFault(st));
}

void privateRegularOpen(int fd) { throwJournalFault(privateFileFault(fd)); }

bool makePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return false;
  std::filesystem::path parent = std::filesystem::path(path).lexically_normal();
  if (!parent.has_filename()) parent = parent.parent_path();  // a trailing separator
  parent = parent.parent_path();
  syncDirectory(parent.empty() ? "." : parent.string());
  return true;
}

bool lockFile(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throw std::system_error(errno, std::generic_category(), "lock");
  }
  return true;
}

void unlockFile(int fd) noexcept { (void)::flock(fd, LOCK_UN); }

void syncDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open directory");
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "flush directory");
  }
  ::close(fd);
}

void syncParent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  syncDirectory(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

void writeNewFile(const std::string& path, std::string_view bytes, FileOps& ops, struct stat* created) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) systemFailure("create");
  // Closes the descriptor on every way out; a failure of this close is
  // reported only when nothing failed before it.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  if (created != nullptr && ::fstat(fd, created) != 0) *created = {};
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ops.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      systemFailure("write");
    }
    done += size_t(n);
  }
  if (retryInterrupted([&] { return ops.sync(fd); }) != 0) systemFailure("flush");
  closer.fd = -1;
  if (::close(fd) != 0) systemFailure("close");
}

bool discardUnfinishedWrite(const std::string& path) {
  const std::string next = path + ".new";
  int fd = ::open(next.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) return false;  // a link: not ours to remove
    systemFailure("open");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) systemFailure("examine");
  if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1 || opened.st_uid != ::geteuid()) return false;
  // The name must still be the file examined on the descriptor.
  struct stat named {};
  if (::lstat(next.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return false;
  }
  if (::unlink(next.c_str()) != 0) systemFailure("remove");
  syncParent(next);
  return true;
}

PrivateLogFiles::PrivateLogFiles(PrivateLogFiles&& other) noexcept : log_(other.log_), lock_(other.lock_) {
  other.log_ = other.lock_ = -1;
}

PrivateLogFiles& PrivateLogFiles::operator=(PrivateLogFiles&& other) noexcept {
  if (this != &other) {
    release();
    log_ = other.log_;
    lock_ = other.lock_;
    other.log_ = other.lock_ = -1;
  }
  return *this;
}

void PrivateLogFiles::release() noexcept {
  if (log_ >= 0) ::close(log_);
  log_ = -1;
  if (lock_ >= 0) {
    unlockFile(lock_);
    ::close(lock_);
  }
  lock_ = -1;
}

PrivateLogFiles::Descriptors PrivateLogFiles::detach() noexcept {
  Descriptors d{log_, lock_};
  log_ = -1;
  lock_ = -1;
  return d;
}

void PrivateLogFiles::close() {
  int rc = log_ >= 0 ? ::close(log_) : 0;
  int err = errno;
  log_ = -1;
  release();
  if (rc != 0) throw std::system_error(err, std::generic_category(), "close log");
}

namespace {

// Opens or creates a log file without following a link, then checks the
// open file again, so a file swapped in after the path check is refused.
int openPrivateFile(const std::string& path, int flags, const char* what) {
  int fd = ::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) throw Rejected("unsafe_journal_path");
    systemFailure(what);
  }
  try {
    privateRegularOpen(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

}  // namespace

PrivateLogFiles openPrivateLog(const std::string& dir, const std::string& lockName, const std::string& logName,
                               const PrivateLogCodes& codes) {
  std::string abs = std::filesystem::absolute(dir).lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(abs)) {
    partial /= part;
    struct stat st {};
    if (::lstat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw Rejected(codes.unsafeDirectory);
      continue;
    }
    if (errno != ENOENT) throw Rejected(codes.unsafeDirectory);
    if (!makePrivateDirectory(partial.string()) && errno != EEXIST) systemFailure("create log directory");
  }
  char resolved[PATH_MAX];
  if (::realpath(abs.c_str(), resolved) == nullptr || abs != resolved) throw Rejected(codes.unsafeDirectory);
  PrivateFault fault = privateDirectoryFault(abs);
  if (fault == PrivateFault::unsafe) throw Rejected(codes.unsafeDirectory);
  if (fault == PrivateFault::nonprivate) throw Rejected("nonprivate_journal");
  const std::string lockPath = abs + "/" + lockName, logPath = abs + "/" + logName;
  privateRegular(lockPath);
  privateRegular(logPath);

  PrivateLogFiles files;
  files.lock_ = openPrivateFile(lockPath, O_RDWR, "open log lock");
  if (!lockFile(files.lock_)) {
    ::close(files.lock_);
    files.lock_ = -1;
    throw Rejected(codes.inUse);
  }
  files.log_ = openPrivateFile(logPath, O_RDWR | O_APPEND, "open log");
  syncDirectory(abs);
  return files;
}

bool appendDurably(FileOps& ops, int fd, off_t length, std::string_view data) {
  ssize_t n = retryInterrupted([&] { return ops.write(fd, data.data(), data.size()); });
  if (n >= 0 && size_t(n) == data.size() && retryInterrupted([&] { return ops.sync(fd); }) == 0) return true;
  // Nothing of this append was acknowledged: take all of it back. A failed
  // cut is not reported; the caller refuses every later append anyway.
  if (retryInterrupted([&] { return ops.truncate(fd, length); }) == 0) {
    (void)retryInterrupted([&] { return ops.sync(fd); });
  }
  return false;
}

namespace {

// Follows a line's bytes far enough to find where its first JSON object
// ends: the object's closing brace, outside any string. Every line of a
// private log is one canonical JSON object written with its newline in one
// write, so a tail torn by a crash ends at that brace at the latest, while a
// written line whose newline was damaged has a byte after it.
class ObjectScan {
 public:
  // Feeds the next bytes and returns how many it read: all of them, or up
  // to and including the brace that closes the first object.
  size_t feed(const char* p, size_t n) {
    size_t i = 0;
    while (i < n && !closed_) {
      const char c = p[i++];
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          inString_ = false;
        }
      } else if (c == '"') {
        inString_ = depth_ > 0;
      } else if (c == '{') {
        ++depth_;
      } else if (c == '}' && depth_ > 0) {
        closed_ = --depth_ == 0;
      }
    }
    return i;
  }

  bool closed() const { return closed_; }

 private:
  size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool closed_ = false;
};

}  // namespace

off_t cutUnterminatedTail(int fd, const char* completeCode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) systemFailure("examine log");
  const off_t end = st.st_size;
  if (end == 0) return 0;
  // Walk back from the end a block at a time to the last newline.
  char block[4096];
  off_t keep = end;
  bool found = false;
  while (keep > 0 && !found) {
    off_t from = keep > off_t(sizeof block) ? keep - off_t(sizeof block) : 0;
    size_t want = size_t(keep - from);
    ssize_t got = retryInterrupted([&] { return ::pread(fd, block, want, from); });
    if (got < 0) systemFailure("read log");
    if (size_t(got) != want) throw std::system_error(EIO, std::generic_category(), "read log");
    for (size_t i = want; i > 0; --i) {
      if (block[i - 1] == '\n') {
        keep = from + off_t(i);
        found = true;
        break;
      }
    }
    if (!found) keep = from;
    if (keep == end) return 0;  // the file ends with a newline
  }
  // Read the tail forward. A whole object that ends the file lost only its
  // newline, which an append writes in the same write: it was torn like any
  // other tail and is cut. A whole object with a byte after it was written in
  // full and its newline damaged: it may be an acknowledged record, so
  // nothing is cut.
  ObjectScan scan;
  for (off_t at = keep; at < end;) {
    size_t want = size_t(std::min<off_t>(end - at, off_t(sizeof block)));
    ssize_t got = retryInterrupted([&] { return ::pread(fd, block, want, at); });
    if (got < 0) systemFailure("read log");
    if (size_t(got) != want) throw std::system_error(EIO, std::generic_category(), "read log");
    at += off_t(scan.feed(block, want));
    if (scan.closed() && at < end) throw Rejected(completeCode);
  }
  if (retryInterrupted([&] { return ::ftruncate(fd, keep); }) != 0) systemFailure("cut log");
  if (retryInterrupted([&] { return ::fsync(fd); }) != 0) systemFailure("flush log");
  return end - keep;
}

}  // namespace security
