// The private directory's file rules: the atomic writer of private JSON
// records, the directory flush and the validating reader.
//
// A private file is a regular file with one link, reached without a symbolic
// link, owned by the running user, without group or other permission bits
// and at most kMaxPrivateFile bytes. Every rewrite goes through a sibling ".new" file
// created exclusively with mode 0600, flushed, moved over the file, and is
// followed by a flush of the directory. A leftover ".new" makes the next
// rewrite fail until something removes it: the server removes its own at
// open (discardUnfinishedWrite).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "security/crypto.h"
#include "security/files.h"
#include "security/record.h"

namespace security {

inline constexpr size_t kMaxPrivateFile = 262144;

// Plain error texts (not refusals) of the writer and the reader.
inline constexpr const char* kPrivateRegularFileRequired = "private_regular_file_required";
inline constexpr const char* kPrivateFileRequired = "private_file_required";

// The atomic write of a private file with the given bytes: an existing path
// that is not a regular file gives the plain error
// "private_regular_file_required"; then "<path>.new" is created, written and
// flushed, renamed over the path, and the directory flushed. Operating-system
// failures are thrown as std::system_error; a ".new" file is never removed.
void writePrivateBytes(const std::string& path, std::string_view bytes, FileOps& ops = systemFileOps());

// The whole content of a private file of at most `cap` bytes. A failure to
// examine the path is thrown as std::system_error (ENOENT for a missing file,
// which callers test with isMissing); a file that breaks the rules gives the
// plain error "private_file_required".
std::string readPrivateBytes(const std::string& path, size_t cap = kMaxPrivateFile);

// readPrivateBytes of the entry `name` relative to the open directory `dir`
// (or AT_FDCWD), into `out`, for the user `owner`, with the same errors. The
// rule is checked once, on the open file: the name is opened without
// following a link and without blocking, and nothing but a private regular
// file is read.
void readPrivateBytesAt(int dir, const char* name, uid_t owner, std::string& out, size_t cap = kMaxPrivateFile);

// readPrivateBytesAt that also gives the examination of the open file it
// read, in `seen`.
void readPrivateBytesAt(int dir, const char* name, uid_t owner, std::string& out, struct stat& seen,
                        size_t cap = kMaxPrivateFile);

// The content of a file with a plain read: no link or mode check; at most
// kMaxPrivateFile + 1 bytes are read, which the strict decoder refuses
// as too long. Failures are thrown as std::system_error.
std::string readWholeFile(const std::string& path);

// readWholeFile that also gives the examination of the open file it read,
// taken before the read, in `seen`.
std::string readWholeFile(const std::string& path, struct stat& seen);

// What one examination of a file tells of its content without reading it:
// which file it is, its owner, mode and links, its size and the times of
// its last write and last change. Any write, truncation, rename, link or
// mode change sets the change time to the current time, which the file's
// owner cannot set back.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  nlink_t links = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};
  bool operator==(const FileStamp& o) const;
};

FileStamp stampOf(const struct stat& st);

// The clock a stamp is measured against: the coarse real-time clock the
// system sets file times from, read before the file is examined.
struct timespec stampClock();

// Bytes read after an examination that gave `stamp`, begun at `began`
// (stampClock), are the file's content for as long as a later examination
// gives an equal stamp, when `stamp` is settled: its change time lies
// before `began` by more than the time step of the file's times (guessed,
// to the larger side, from the change time's digits). A change after
// `began` then gets a later change time. A stamp that is not settled
// (changed within the same step of the clock) proves nothing, and the file
// has to be read again.
bool settledStamp(const FileStamp& stamp, const struct timespec& began);

// discardUnfinishedWrite for every "<name>.new" entry of directory `dir`
// whose <name> is `owned` (every one when `owned` is empty). A missing
// directory holds none.
void discardUnfinishedWritesIn(const std::string& dir, const std::function<bool(std::string_view name)>& owned = {});

// Whether an error is the system's "does not exist".
bool isMissing(const std::exception& e);

// Whether anything is at `path`: false only when examining it (without
// following a link) answers "does not exist".
bool entryExists(const std::string& path);

// entryExists of the entry `name` relative to the open directory `dir` (or
// AT_FDCWD).
bool entryExistsAt(int dir, const char* name);

// Writes the compact JSON of a record as a private file.
template <class T>
void privateJSON(const std::string& path, const T& v, FileOps& ops = systemFileOps()) {
  writePrivateBytes(path, Canonical(v), ops);
}

// Reads a private file into a record with the strict decoder (262144 bytes,
// 4096 values); its refusal codes pass unchanged. The raw bytes, which may
// hold keys, are wiped.
template <class T>
void readPrivate(const std::string& path, T& out) {
  std::string raw = readPrivateBytes(path);
  try {
    Strict(raw, out);
  } catch (...) {
    Wipe(raw);
    throw;
  }
  Wipe(raw);
}

}  // namespace security
