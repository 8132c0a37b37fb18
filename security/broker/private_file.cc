#include "security/broker/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace security {
namespace {

[[noreturn]] void throwErrno(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the failure of close.
  int release() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Reads the open regular file `fd`, examined at `size` bytes, into `out`:
// sized by the examination, one byte more to see the end; a file that grew
// since is read on, up to one byte past the cap.
void readOpenFile(int fd, size_t size, size_t cap, std::string& out) {
  out.assign(size + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > cap) break;
      out.resize(std::min(cap + 1, std::max(out.size() * 2, size_t(4096))));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno(errno, "read");
    if (n == 0) break;
    got += size_t(n);
    // The open file is a regular file (checked by the caller): a read
    // shorter than asked ends at its end, so no further read is needed.
    if (got < out.size()) break;
  }
  if (got > cap) throw std::runtime_error(kPrivateFileRequired);
  out.resize(got);
}

// Reads the open file `fd` to its end, at most kMaxPrivateFile + 1 bytes:
// the strict decoder refuses anything above its byte limit, so reading one
// byte more than that is enough to get the same answer.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  while (out.size() <= kMaxPrivateFile) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxPrivateFile + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno(errno, "read");
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace

void writePrivateBytes(const std::string& path, std::string_view bytes, FileOps& ops) {
  struct stat st {};
  // Any failure to examine the path lets the write go on; only an existing
  // entry that is not a regular file stops it. The rename replaces a regular
  // file whatever its permission bits.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw std::runtime_error(kPrivateRegularFileRequired);
  const std::string next = path + ".new";
  writeNewFile(next, bytes, ops);
  if (::rename(next.c_str(), path.c_str()) != 0) throwErrno(errno, "rename");
  syncParent(path);
}

std::string readPrivateBytes(const std::string& path, size_t cap) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throwErrno(errno, "examine");
  if (!S_ISREG(st.st_mode) || size_t(st.st_size) > cap) throw std::runtime_error(kPrivateFileRequired);
  // The rule is checked on the open file (never opened through a link), so
  // a swap after the examination cannot slip a link or another file in.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) throw std::runtime_error(kPrivateFileRequired);
    throwErrno(errno, "open");
  }
  if (privateFileFault(fd.get()) != PrivateFault::none) throw std::runtime_error(kPrivateFileRequired);
  std::string out;
  readOpenFile(fd.get(), size_t(st.st_size), cap, out);
  return out;
}

void readPrivateBytesAt(int dir, const char* name, uid_t owner, std::string& out, size_t cap) {
  struct stat st {};
  readPrivateBytesAt(dir, name, owner, out, st, cap);
}

void readPrivateBytesAt(int dir, const char* name, uid_t owner, std::string& out, struct stat& st, size_t cap) {
  Descriptor fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) throw std::runtime_error(kPrivateFileRequired);
    throwErrno(errno, "open");
  }
  if (::fstat(fd.get(), &st) != 0) throwErrno(errno, "examine");
  if (privateFileFault(st, owner) != PrivateFault::none || size_t(st.st_size) > cap) {
    throw std::runtime_error(kPrivateFileRequired);
  }
  readOpenFile(fd.get(), size_t(st.st_size), cap, out);
}

std::string readWholeFile(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throwErrno(errno, "open");
  return readAll(fd.get());
}

std::string readWholeFile(const std::string& path, struct stat& seen) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throwErrno(errno, "open");
  if (::fstat(fd.get(), &seen) != 0) throwErrno(errno, "examine");
  return readAll(fd.get());
}

bool FileStamp::operator==(const FileStamp& o) const {
  return device == o.device && inode == o.inode && mode == o.mode && owner == o.owner && links == o.links &&
         size == o.size && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
         changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.mode = st.st_mode;
  s.owner = st.st_uid;
  s.links = st.st_nlink;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  s.changed = st.st_ctim;
  return s;
}

struct timespec stampClock() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool settledStamp(const FileStamp& stamp, const struct timespec& began) {
  // The step of the file's times is at most the largest power of ten that
  // divides the change time's nanoseconds (a whole second when they are
  // zero); twice that covers steps of two of those units as well.
  int64_t step = 1;
  for (int64_t n = stamp.changed.tv_nsec; step < 1000000000 && n % 10 == 0; n /= 10) step *= 10;
  step *= 2;
  constexpr int64_t kNano = 1000000000;
  const __int128 changed = __int128(stamp.changed.tv_sec) * kNano + stamp.changed.tv_nsec;
  const __int128 start = __int128(began.tv_sec) * kNano + began.tv_nsec;
  return changed + step < start;
}

void discardUnfinishedWritesIn(const std::string& dir, const std::function<bool(std::string_view name)>& owned) {
  // Never through a link: only the private directory's own entries count.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return;
    throwErrno(errno, "open");
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    throwErrno(err, "open");
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= 4 || !name.ends_with(".new")) continue;
    name.remove_suffix(4);
    if (!owned || owned(name)) names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) discardUnfinishedWrite(dir + "/" + name);
}

bool isMissing(const std::exception& e) {
  auto* s = dynamic_cast<const std::system_error*>(&e);
  return s != nullptr && s->code() == std::errc::no_such_file_or_directory;
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool entryExistsAt(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

}  // namespace security
