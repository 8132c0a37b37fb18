// Small file primitives shared by every private log of the node: the private
// file and directory rule, the exclusive advisory lock, the durable directory
// creation and flush, the durable append with its cut-back on failure, the
// cut of a torn last line at open, and the write, flush and cut calls behind
// a seam so tests can make them fail.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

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
  // As ftruncate(2): 0, or -1 with errno set.
  virtual int truncate(int fd, off_t length);
};

// The process-wide system implementation.
FileOps& systemFileOps();

// What the private rule finds wrong with a file or directory. Each log maps
// these to its own refusal codes.
enum class PrivateFault {
  none,
  // Cannot be examined without following a link, a link itself, not of the
  // expected type, or (a file) with more than one hard link, so another name
  // could change or restore it behind the log's back.
  unsafe,
  // Owned by another user than the effective one, or with any group or
  // other permission bit.
  nonprivate,
};

// The rule for a private file: a regular file with exactly one link, owned
// by the effective user, without group or other permission bits. On an open
// descriptor (opened with O_NOFOLLOW, so never a link).
PrivateFault privateFileFault(int fd);

// The rule for a private directory, examined without following a link: a
// directory owned by the effective user without group or other permission
// bits. A missing path is `unsafe`.
PrivateFault privateDirectoryFault(const std::string& path);

// The same two rules on a status already taken, for the user `owner`: a
// caller that examines several entries in one go asks for the effective
// user once and passes it to each.
PrivateFault privateFileFault(const struct stat& st, uid_t owner);
PrivateFault privateDirectoryFault(const struct stat& st, uid_t owner);

// The ledger's codes for the file rule. Nothing when no file exists at
// `path`. Throws Rejected "unsafe_journal_path" when the path cannot be
// examined without following a link, is not a regular file or has more than
// one link, "nonprivate_journal" when the file belongs to another user or
// has any group or other permission bit.
void privateRegular(const std::string& path);

// The same checks on an open descriptor, which closes the gap between the
// check of the path and the open.
void privateRegularOpen(int fd);

// Creates the directory with mode 0700 and flushes its parent, so the new
// entry survives a crash. False, with errno set, when mkdir fails (EEXIST
// when something already stands there); throws std::system_error when the
// parent cannot be flushed.
bool makePrivateDirectory(const std::string& path);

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

// Flushes the directory that holds `path`. Throws std::system_error.
void syncParent(const std::string& path);

// Creates `path` exclusively (never through a link) with mode 0600, writes
// all of `bytes`, flushes and closes it. The first failure of write or flush
// is thrown, otherwise a failure of close. A failed file is left in place.
// When `created` is given, the status of the new file is stored there right
// after it was created (st_ino stays 0 if that status cannot be taken), so a
// caller can recognise the very file it made.
void writeNewFile(const std::string& path, std::string_view bytes, FileOps& ops = systemFileOps(),
                  struct stat* created = nullptr);

// Removes "<path>.new", the unfinished rewrite of a private file, when it is
// a regular file of the running user with one link; returns whether it did.
// Such a file was never renamed, so its write was never acknowledged. Only
// a caller that excludes every other writer of the file may call it (the
// server holds the ledger's lock). Anything else at that name is left for
// the next write to refuse; failures to examine it are thrown as
// std::system_error, except that nothing there returns false.
bool discardUnfinishedWrite(const std::string& path);

// The refusal codes one private log gives for its directory and its lock.
struct PrivateLogCodes {
  const char* unsafeDirectory;  // a link in the path, or not a directory
  const char* inUse;            // the lock is held elsewhere
};

// The open files of a private log directory: the log, open for reading and
// appending, and the lock file, held with lockFile. Destroying it closes
// both and releases the lock.
class PrivateLogFiles {
 public:
  PrivateLogFiles() = default;
  PrivateLogFiles(PrivateLogFiles&& other) noexcept;
  PrivateLogFiles& operator=(PrivateLogFiles&& other) noexcept;
  ~PrivateLogFiles() { release(); }

  int log() const { return log_; }
  bool open() const { return lock_ >= 0; }
  // Closes the log, releases and closes the lock; a failed close of the log
  // is thrown as std::system_error once both are closed. A second call does
  // nothing.
  void close();
  void release() noexcept;
  // Hands both descriptors to a caller that keeps them itself: it then
  // closes the log and unlocks and closes the lock. Leaves this empty.
  struct Descriptors {
    int log;
    int lock;
  };
  Descriptors detach() noexcept;

 private:
  friend PrivateLogFiles openPrivateLog(const std::string& dir, const std::string& lockName,
                                        const std::string& logName, const PrivateLogCodes& codes);
  int log_ = -1;
  int lock_ = -1;
};

// The open sequence of a private log: makes `dir` absolute, creates it and
// its missing parents with mode 0700 (each flushed into its parent; a link
// or a non-directory on the way is refused before anything is made), checks
// that it resolves to itself and passes the private directory rule
// (codes.unsafeDirectory, "nonprivate_journal"), checks both files with
// privateRegular, opens or creates them with mode 0600 without following a
// link and checks the open files again, takes the lock without waiting
// (codes.inUse), opens the log for reading and appending and flushes the
// directory. Every failure closes what was opened. Throws those codes or
// std::system_error.
PrivateLogFiles openPrivateLog(const std::string& dir, const std::string& lockName, const std::string& logName,
                               const PrivateLogCodes& codes);

// Appends `data` with one write to an append-mode file whose good length is
// `length`, and flushes it. On an error, a short write or a failed flush it
// cuts the file back to `length`, flushes again and returns false: nothing of
// a failed append stays in the file unless the cut itself fails (and then
// only an unterminated tail, which cutUnterminatedTail removes at open, or a
// complete line that was never acknowledged).
bool appendDurably(FileOps& ops, int fd, off_t length, std::string_view data);

// At open: when the file does not end with a newline, cuts it after its last
// newline (or to empty), flushes, and returns the number of bytes cut. A log
// acknowledges a line only after it is written whole and flushed, so an
// unterminated last line that was torn by a crash was never acknowledged;
// that holds too for a tail that ends exactly where a whole JSON object (every
// line is one) ends, since the newline goes out in the same write. A whole
// object followed by any byte was written in full and its newline damaged:
// it may be an acknowledged record, so nothing is cut and Rejected
// `completeCode` (the log's recovery code) is thrown. Throws
// std::system_error when the file cannot be read, cut or flushed.
off_t cutUnterminatedTail(int fd, const char* completeCode);

}  // namespace security
