#include "security/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "security/rejected.h"

namespace security {
namespace {

class SystemFileOps : public FileOps {
 public:
  ssize_t write(int fd, const void* data, size_t n) override { return ::write(fd, data, n); }
  int sync(int fd) override { return ::fsync(fd); }
};

void checkPrivate(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) throw Rejected("unsafe_journal_path");
  if ((st.st_mode & 077) != 0) throw Rejected("nonprivate_journal");
}

}  // namespace

FileOps& systemFileOps() {
  static SystemFileOps ops;
  return ops;
}

void privateRegular(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw Rejected("unsafe_journal_path");
  }
  checkPrivate(st);
}

void privateRegularOpen(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw Rejected("unsafe_journal_path");
  checkPrivate(st);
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

bool writeAndSync(FileOps& ops, int fd, const std::string& data) {
  ssize_t n;
  do {
    n = ops.write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || size_t(n) != data.size()) return false;
  int rc;
  do {
    rc = ops.sync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace security
