/*
 * Exercises the private-file writer, its validating readers, the plain reader and the file stamps,
 * mostly on real files in temporary directories. Tests typically lay down a file with chosen bytes
 * and mode through writeRaw, then compare what the reader or writer answers. plainError turns that
 * answer into a string, so acceptance, a broken rule and an operating-system failure can be told
 * apart in one comparison. Failed writes are staged with scripted file operations, and
 * settledStamp is checked on fixed times without touching a file.
 */
#include "security/broker/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <system_error>

#include "security/broker/sealed.h"
#include "security/ledger_fixture.h"

namespace security {
namespace {

using testing::readFile;
using testing::TempDir;

// lstat reports a link's own mode, not its target's. The mask keeps the set-id and sticky bits
// too, so a stray one would fail a comparison with 0600.
mode_t checkedModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The explicit chmod gives exactly the wanted mode, whatever the umask or the mode of a file
// already there. ASSERT_EQ returns from this helper only; the calling test goes on.
void writeRaw(const std::string& path, const std::string& bytes, mode_t mode) {
  testing::writeFile(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Gives "" when f throws nothing, "system" for an operating-system error and otherwise the
// exception's text. std::system_error derives from std::exception, so its handler has to come
// first; otherwise errno texts would be compared with the plain error codes.
std::string plainError(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::system_error& e) {
    return "system";
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PrivateFile, WritesCompactJSONWithMode0600AndNoSibling) {
  TempDir dir;
  std::string path = dir.file("rec.json");
  privateJSON(path, MemoryVault{"n", "d"});
  EXPECT_EQ(readFile(path), R"({"nonce":"n","data":"d"})");
  EXPECT_EQ(checkedModeOf(path), 0600u);
  EXPECT_FALSE(entryExists(path + ".new"));
  MemoryVault back;
  readPrivate(path, back);
  EXPECT_EQ(back.nonce, "n");
}

TEST(PrivateFile, RewriteReplacesAnOpenFileWhateverItsMode) {
  TempDir dir;
  std::string path = dir.file("rec.json");
  // Mode 0644 would be refused by the reader, but the writer only asks for a regular file. The
  // 0600 checked below comes from the new sibling that is renamed over this one.
  writeRaw(path, "old", 0644);
  privateJSON(path, MemoryVault{"x", "y"});
  EXPECT_EQ(checkedModeOf(path), 0600u);
  EXPECT_EQ(readFile(path), R"({"nonce":"x","data":"y"})");
}

TEST(PrivateFile, ReaderRefusesFilesThatBreakTheRules) {
  TempDir dir;
  // Valid content in every case that holds a record, so a refusal can only come from the file's
  // own attributes and not from the decoder.
  const std::string good = R"({"nonce":"n","data":"d"})";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"0640", [&](const std::string& p) { writeRaw(p, good, 0640); }},
      {"0604", [&](const std::string& p) { writeRaw(p, good, 0604); }},
      {"link to a good file",
       [&](const std::string& p) {
         writeRaw(p + ".target", good, 0600);
         ASSERT_EQ(::symlink((p + ".target").c_str(), p.c_str()), 0);
       }},
      {"another owner",
       [&](const std::string& p) {
         writeRaw(p, good, 0600);
         // Giving a file to another user needs privilege; without it this assertion fails.
         ASSERT_EQ(::chown(p.c_str(), 12345, 12345), 0);
       }},
      {"second hard link",
       [&](const std::string& p) {
         writeRaw(p, good, 0600);
         ASSERT_EQ(::link(p.c_str(), (p + ".other").c_str()), 0);
       }},
      {"directory", [&](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      // Never waited on: the reader opens without blocking.
      {"named pipe", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  // The reader relative to an open directory gives the same answers, by
  // name through the descriptor and by full path.
  const int at = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  const uid_t me = ::geteuid();
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name per case, case0 onwards, keeps leftovers such as ".target" and ".other" away
    // from later cases.
    const std::string name = "case" + std::to_string(n++);
    std::string path = dir.file(name);
    c.make(path);
    MemoryVault v;
    EXPECT_EQ(plainError([&] { readPrivate(path, v); }), kPrivateFileRequired) << c.name;
    std::string out;
    EXPECT_EQ(plainError([&] { readPrivateBytesAt(at, name.c_str(), me, out); }), kPrivateFileRequired) << c.name;
    EXPECT_EQ(plainError([&] { readPrivateBytesAt(AT_FDCWD, path.c_str(), me, out); }), kPrivateFileRequired)
        << c.name;
  }
  // The same good file with mode 0600 is read.
  std::string path = dir.file("good");
  writeRaw(path, good, 0600);
  MemoryVault v;
  EXPECT_EQ(plainError([&] { readPrivate(path, v); }), "");
  // Into a buffer that held longer bytes before: exactly the file's bytes.
  std::string out(4 * good.size(), 'z');
  // The buffer starts four times as long as the file, so stale 'z' bytes would show if the reader
  // did not shrink it.
  EXPECT_EQ(plainError([&] { readPrivateBytesAt(at, "good", me, out); }), "");
  EXPECT_EQ(out, good);
  // The owner is the one the caller names: for any other user the same file
  // breaks the rule.
  EXPECT_EQ(plainError([&] { readPrivateBytesAt(at, "good", me + 1, out); }), kPrivateFileRequired);
  ::close(at);
}

TEST(PrivateFile, RelativeReaderCapAndMissingFile) {
  TempDir dir;
  const int at = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  // With a cap of 100, an empty file and one of exactly 100 bytes are read, and 101 bytes break
  // the rule.
  for (size_t size : {size_t(0), size_t(100), size_t(100) + 1}) {
    const std::string name = "f" + std::to_string(size);
    writeRaw(dir.file(name), std::string(size, 'a'), 0600);
    std::string out;
    EXPECT_EQ(plainError([&] { readPrivateBytesAt(at, name.c_str(), ::geteuid(), out, 100); }),
              size <= 100 ? "" : kPrivateFileRequired)
        << size;
    if (size <= 100) {
      EXPECT_EQ(out, std::string(size, 'a'));
    }
  }
  std::string out;
  try {
    readPrivateBytesAt(at, "absent", ::geteuid(), out);
    // A non-fatal failure, so the entry checks below still run and the directory descriptor is
    // still closed.
    ADD_FAILURE() << "read a missing file";
  } catch (const std::exception& e) {
    EXPECT_TRUE(isMissing(e));
  }
  EXPECT_FALSE(entryExistsAt(at, "absent"));
  EXPECT_TRUE(entryExistsAt(at, "f0"));
  ASSERT_EQ(::symlink("absent", dir.file("dangling").c_str()), 0);
  // A dangling link is an entry: it is examined, never followed.
  EXPECT_TRUE(entryExistsAt(at, "dangling"));
  ::close(at);
}

TEST(PrivateFile, WriterRefusesALinkAndLeavesItsTarget) {
  TempDir dir;
  std::string target = dir.file("target");
  writeRaw(target, "keep", 0600);
  std::string path = dir.file("rec.json");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  // The link is refused before the sibling is created, which is why no ".new" is left to block a
  // later write.
  EXPECT_EQ(plainError([&] { privateJSON(path, MemoryVault{"n", "d"}); }), kPrivateRegularFileRequired);
  EXPECT_EQ(readFile(target), "keep");
  EXPECT_FALSE(entryExists(path + ".new"));
}

TEST(PrivateFile, SizeCapIsInclusive) {
  TempDir dir;
  // These 22 bytes are the record around an empty nonce. At the cap the filler is 262144 - 22 =
  // 262122 bytes, so the text is valid JSON of exactly the wanted size.
  const std::string frame = R"({"nonce":"","data":""})";
  for (size_t size : {kMaxPrivateFile, kMaxPrivateFile + 1}) {
    std::string filler(size - frame.size(), 'a');
    std::string text = R"({"nonce":")" + filler + R"(","data":""})";
    ASSERT_EQ(text.size(), size);
    std::string path = dir.file("big" + std::to_string(size));
    writeRaw(path, text, 0600);
    MemoryVault v;
    std::string got = plainError([&] { readPrivate(path, v); });
    // One byte over the cap is refused by the file reader itself, hence its plain error and not a
    // decoder code.
    EXPECT_EQ(got, size == kMaxPrivateFile ? "" : kPrivateFileRequired) << size;
  }
}

TEST(PrivateFile, MissingFileIsTheSystemsNotFound) {
  TempDir dir;
  MemoryVault v;
  try {
    readPrivate(dir.file("absent"), v);
    FAIL() << "read a missing file";
  } catch (const std::exception& e) {
    EXPECT_TRUE(isMissing(e));
  }
}

TEST(PrivateFile, StrictDecoderCodesPass) {
  TempDir dir;
  std::string path = dir.file("rec.json");
  writeRaw(path, R"({"nonce":"n","data":"d","extra":1})", 0600);
  MemoryVault v;
  EXPECT_EQ(CodeOf([&] { readPrivate(path, v); }), "invalid_schema");
  // This record also lacks "data", yet the repeated key is what gets reported.
  writeRaw(path, R"({"nonce":"n","nonce":"m"})", 0600);
  EXPECT_EQ(CodeOf([&] { readPrivate(path, v); }), "duplicate_or_invalid_key");
}

TEST(PrivateFile, FailedWriteOrFlushLeavesTheOldFileAndBlocksTheNextWrite) {
  // Both failures strike before the rename, so the path still holds the old record while the
  // unfinished sibling stays behind.
  for (auto mode : {testing::ScriptedOps::fail, testing::ScriptedOps::syncFails}) {
    TempDir dir;
    std::string path = dir.file("rec.json");
    privateJSON(path, MemoryVault{"old", "old"});
    testing::ScriptedOps ops;
    ops.mode = mode;
    EXPECT_THROW(privateJSON(path, MemoryVault{"new", "new"}, ops), std::system_error);
    EXPECT_TRUE(entryExists(path + ".new"));
    EXPECT_EQ(readFile(path), R"({"nonce":"old","data":"old"})");
    // This write uses the system's own operations, so its failure comes only from the exclusive
    // creation of ".new" meeting the leftover.
    try {
      privateJSON(path, MemoryVault{"again", "again"});
      ADD_FAILURE() << "a leftover sibling did not block the write";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(readFile(path), R"({"nonce":"old","data":"old"})");
  }
}


// The step is guessed from the trailing zeros of the change time's nanoseconds, and the start must
// lie more than two steps later. A change at 100.120 s suggests 10 ms steps, so the limit is
// 100.140 s: a start at 100.135 s is unsettled, one at 100.145 s settled. Zero nanoseconds suggest
// whole seconds, which puts the limit for 100 s at 102 s.
TEST(FileStamp, SettledOnlyWhenChangedBeforeTheClockStep) {
  struct Case {
    const char* name;
    struct timespec changed;
    struct timespec began;
    bool settled;
  } cases[] = {
      {"nanosecond times, changed long before", {100, 123456789}, {100, 200000000}, true},
      {"nanosecond times, changed at the start", {100, 123456789}, {100, 123456789}, false},
      {"nanosecond times, changed after the start", {100, 123456789}, {100, 100000000}, false},
      {"nanosecond times, within twice the step", {100, 123456781}, {100, 123456782}, false},
      {"nanosecond times, past twice the step", {100, 123456781}, {100, 123456784}, true},
      {"times in steps of 10 ms, within two steps", {100, 120000000}, {100, 135000000}, false},
      {"times in steps of 10 ms, past two steps", {100, 120000000}, {100, 145000000}, true},
      {"whole seconds, within two", {100, 0}, {101, 900000000}, false},
      {"whole seconds, past two", {100, 0}, {102, 100000000}, true},
      {"across a second, changed before", {99, 999999999}, {100, 10}, true},
  };
  for (const auto& c : cases) {
    FileStamp stamp;
    // The other fields stay zero: the answer is expected to rest on the change time alone.
    stamp.changed = c.changed;
    EXPECT_EQ(settledStamp(stamp, c.began), c.settled) << c.name;
  }
}

TEST(FileStamp, EveryChangeOfTheFileChangesItsStamp) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  writeRaw(path, "one", 0600);
  const auto stampNow = [&] {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return stampOf(st);
  };
  const struct timespec before = stampClock();
  FileStamp last = stampNow();
  EXPECT_EQ(last, stampNow());
  // The system sets change times from the clock stamps are measured by.
  EXPECT_GE(last.changed.tv_sec, before.tv_sec - 1);
  const std::function<void()> changes[] = {
      [&] { testing::writeFile(path, "two"); },
      [&] { ASSERT_EQ(::chmod(path.c_str(), 0640), 0); },
      [&] { ASSERT_EQ(::link(path.c_str(), (path + "2").c_str()), 0); },
      [&] {
        // The new file exists beside the old one before the rename, so the path ends up with a
        // different inode.
        writeRaw(path + ".new", "one", 0600);
        ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
      },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    changes[i]();
    const FileStamp now = stampNow();
    EXPECT_FALSE(now == last) << i;
    // Each change is compared with the state just before it, not with the first stamp, so one
    // change cannot hide behind another.
    last = now;
  }
  // What stampOf takes from an examination.
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  const FileStamp s = stampOf(st);
  EXPECT_EQ(s.inode, st.st_ino);
  EXPECT_EQ(s.size, st.st_size);
  EXPECT_EQ(s.links, st.st_nlink);
  EXPECT_EQ(s.changed.tv_nsec, st.st_ctim.tv_nsec);
}

TEST(PrivateFile, ReadersGiveTheExaminationOfTheFileTheyRead) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  writeRaw(path, "{}", 0600);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  struct stat whole {};
  EXPECT_EQ(readWholeFile(path, whole), "{}");
  // Reading may move the access time, which a stamp leaves out, so the examination taken before
  // the reads still matches.
  EXPECT_EQ(stampOf(whole), stampOf(st));
  struct stat at {};
  std::string out;
  readPrivateBytesAt(AT_FDCWD, path.c_str(), ::geteuid(), out, at);
  EXPECT_EQ(out, "{}");
  EXPECT_EQ(stampOf(at), stampOf(st));
}

}  // namespace
}  // namespace security
