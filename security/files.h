// Small file primitives shared by every private log of the node: the private
// regular file check, the exclusive advisory lock, the directory flush, and
// the write and flush calls behind a seam so tests can make them fail.
#pragma once

#include <sys/types.h>

#include <string>

namespace security {

// The write and flush calls of the private logs. The system implementation
// calls write(2) and fsync(2); tests substitute one that fails on demand.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // As write(2): bytes written, or -1 with errno set.
  virtual ssize_t write(int fd, const void* data, size_t n) = 0;
  // As fsync(2): 0, or -1 with errno set.
  virtual int sync(int fd) = 0;
};

// The process-wide system implementation.
FileOps& systemFileOps();

// Nothing when no file exists at `path`. Throws Rejected
// "unsafe_journal_path" when the path cannot be examined without following a
// link or is not a regular file, "nonprivate_journal" when the file has any
// group or other permission bit.
void privateRegular(const std::string& path);

// The same checks on an open descriptor, which closes the gap between the
// check of the path and the open.
void privateRegularOpen(int fd);

// An exclusive, non-blocking advisory lock on the whole open file. The lock
// belongs to the open file description, so a second open of the same file
// conflicts with the first even within one process. Returns false when the
// lock is held elsewhere; throws std::system_error on any other failure.
bool lockFile(int fd);

// Releases the lock of lockFile; its result is ignored.
void unlockFile(int fd) noexcept;

// Opens the directory read-only, flushes it to stable storage and closes it.
// Throws std::system_error when the open or the flush fails.
void syncDirectory(const std::string& path);

// Writes all of `data` with one call at the end of an append-mode file and
// flushes it. False on an error, a short write or a failed flush.
bool writeAndSync(FileOps& ops, int fd, const std::string& data);

}  // namespace security
