/*
 * Drives the file primitives against real files, links and directories in temporary directories
 * and compares what they return, throw and leave on disk. Tables hold the cases: refusals are
 * compared by their code, where an empty code stands for a call that refuses nothing, and the log
 * tests also read the file back. Only the append test puts a scripted FileOps between the code and
 * the system, to make writes, flushes and cuts fail and to count them. The tests share no state,
 * but within a test the order of steps matters, since later cases use entries made by earlier
 * ones.
 */
#include "security/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "security/ledger_fixture.h"

namespace security {
namespace {

using testing::ScriptedOps;
using testing::TempDir;

TEST(PrivateRegular, Table) {
  TempDir dir;
  // The explicit chmod after the write gives each file exactly the listed mode, whatever the umask
  // of the test run is.
  auto file = [&](const char* name, mode_t mode) {
    std::string p = dir.file(name);
    testing::writeFile(p, "x");
    ::chmod(p.c_str(), mode);
    return p;
  };
  std::string target = file("target", 0600);
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
  // The dangling link tells a missing file from a link to one: an absent path passes, but this
  // name exists as a link and has to be refused although its target is absent.
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  // The pipe and the directory above have owner-only modes, so their type alone can cause the
  // refusal.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    const char* code;
  } cases[] = {
      {dir.file("absent"), ""},
      {file("owner-only", 0600), ""},
      {file("owner-read", 0400), ""},
      {file("owner-exec", 0700), ""},
      {file("group-read", 0640), "nonprivate_journal"},
      {file("group-write", 0620), "nonprivate_journal"},
      {file("other-read", 0604), "nonprivate_journal"},
      {file("other-exec", 0601), "nonprivate_journal"},
      {dir.file("link"), "unsafe_journal_path"},
      {dir.file("dangling"), "unsafe_journal_path"},
      {dir.file("sub"), "unsafe_journal_path"},
      {dir.file("fifo"), "unsafe_journal_path"},
      {"/dev/null", "unsafe_journal_path"},
      // A path through a regular file cannot be examined.
      {target + "/inner", "unsafe_journal_path"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(CodeOf([&] { privateRegular(tc.path); }), tc.code) << tc.path;
  }
}

TEST(PrivateRegular, OpenDescriptor) {
  TempDir dir;
  std::string p = dir.file("f");
  // A umask can only take bits away from 0600, so the new file starts without group or other bits.
  // Widening the mode later through the same descriptor must be noticed, which shows that the
  // check takes a fresh status on each call.
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);
  EXPECT_EQ(CodeOf([&] { privateRegularOpen(fd); }), "");
  ::fchmod(fd, 0660);
  EXPECT_EQ(CodeOf([&] { privateRegularOpen(fd); }), "nonprivate_journal");
  ::close(fd);
  int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(CodeOf([&] { privateRegularOpen(dfd); }), "unsafe_journal_path");
  ::close(dfd);
}

TEST(LockFile, ExclusiveAcrossOpenFilesOfOneProcess) {
  TempDir dir;
  std::string p = dir.file("lock");
  int a = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);
  // A second open, not a dup: duplicated descriptors share one open file description and so one
  // lock, and would not conflict.
  int b = ::open(p.c_str(), O_RDWR);
  ASSERT_TRUE(lockFile(a));
  EXPECT_FALSE(lockFile(b));
  // The repeated attempt shows that a refused try neither takes the lock nor disturbs its holder.
  EXPECT_FALSE(lockFile(b));
  unlockFile(a);
  EXPECT_TRUE(lockFile(b));
  EXPECT_FALSE(lockFile(a));
  ::close(b);  // closing the last descriptor of a description drops its lock
  EXPECT_TRUE(lockFile(a));
  ::close(a);
  // A bad descriptor must not look like a lock held elsewhere, so it throws and does not return
  // false.
  EXPECT_THROW(lockFile(-1), std::system_error);
}

TEST(SyncDirectory, FlushesOrReports) {
  TempDir dir;
  EXPECT_NO_THROW(syncDirectory(dir.path()));
  EXPECT_THROW(syncDirectory(dir.file("missing")), std::system_error);
  testing::writeFile(dir.file("plain"), "x");
  // A regular file can be flushed as such, so success here would mean that a path which is no
  // directory had been accepted.
  EXPECT_THROW(syncDirectory(dir.file("plain")), std::system_error);
}

TEST(AppendDurably, FailedAppendsLeaveTheGoodLength) {
  struct Case {
    ScriptedOps::Mode mode;
    bool cutFails;
    bool ok;
    const char* onDisk;
    // Expected calls per append. An interrupted write is retried, hence 2 writes. A failed flush
    // counts 2 syncs: the one that failed and the one after the cut. When the cut itself fails
    // there is no second flush, hence 0 syncs after a short write.
    int writes, syncs, cuts;
  } cases[] = {
      {ScriptedOps::pass, false, true, "good\nline\n", 1, 1, 0},
      {ScriptedOps::interrupted, false, true, "good\nline\n", 2, 1, 0},
      {ScriptedOps::fail, false, false, "good\n", 1, 1, 1},
      {ScriptedOps::shortWrite, false, false, "good\n", 1, 1, 1},
      // Written whole but not flushed: never acknowledged, so cut as well.
      {ScriptedOps::syncFails, false, false, "good\n", 1, 2, 1},
      // A cut that fails leaves at worst an unterminated tail for the next
      // open to cut.
      {ScriptedOps::shortWrite, true, false, "good\nli", 1, 0, 1},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    std::string path = dir.file("log");
    testing::writeFile(path, "good\n");
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND);
    ScriptedOps ops;
    ops.mode = tc.mode;
    ops.cutFails = tc.cutFails;
    // 5 is the size of "good\n", the length to cut back to. The short write puts "li" on disk,
    // making 7 bytes: a working cut returns the file to 5, a failing one leaves "good\nli".
    EXPECT_EQ(appendDurably(ops, fd, 5, "line\n"), tc.ok) << tc.mode;
    EXPECT_EQ(testing::readFile(path), tc.onDisk) << tc.mode;
    EXPECT_EQ(ops.writes, tc.writes) << tc.mode;
    EXPECT_EQ(ops.syncs, tc.syncs) << tc.mode;
    EXPECT_EQ(ops.cuts, tc.cuts) << tc.mode;
    ::close(fd);
  }
}

TEST(CutUnterminatedTail, CutsAfterTheLastNewline) {
  const std::string longLine(10000, 'x');
  // The object cases need a scan that knows JSON strings: in {"a":"}" the brace is text and the
  // object stays open, and in {"a":"\"} the escaped quote does not end the string, so the brace
  // after it is still text.
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"empty", "", ""},
      {"terminated", "a\nb\n", "a\nb\n"},
      {"torn tail", "a\nbc", "a\n"},
      {"torn only line", "abc", ""},
      {"lone newline", "\n", "\n"},
      {"torn tail over several blocks", "a\n" + longLine, "a\n"},
      {"torn line of several blocks after a long line", longLine + "\n" + longLine, longLine + "\n"},
      {"newline at a block edge", std::string(4095, 'y') + "\n" + std::string(4096, 'z'),
       std::string(4095, 'y') + "\n"},
      {"terminated long line", longLine + "\n", longLine + "\n"},
      {"object without its closing brace", "{}\n{\"a\":{\"b\":1}", "{}\n"},
      {"brace inside a string", "{}\n{\"a\":\"}\"", "{}\n"},
      {"escaped quote before a brace", "{}\n{\"a\":\"\\\"}", "{}\n"},
      {"zeros of an unwritten extension", "{}\n" + std::string(5000, '\0'), "{}\n"},
      {"closing brace outside an object", "{}\n}}", "{}\n"},
      // A whole object that ends the file lost only its newline, written in
      // the same write: it was never acknowledged either.
      {"whole object as the only line", "{}", ""},
      {"whole object ending the file", "{}\n{\"a\":1}", "{}\n"},
      {"whole object with braces and quotes in strings", "{}\n{\"a\":\"}\\\"{\",\"b\":{\"c\":[]}}", "{}\n"},
      {"whole object over several blocks", "{}\n{\"a\":\"" + std::string(10000, 'v') + "\"}", "{}\n"},
      {"whole object ending at a block edge", "{}\n{\"a\":\"" + std::string(4096 - 8, 'v') + "\"}", "{}\n"},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    std::string path = dir.file("log");
    testing::writeFile(path, tc.before);
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND);
    // The result is the number of bytes removed, not the new length: "a\nbc" has 4 bytes, keeps 2
    // and returns 2. Files that end in a newline return 0.
    EXPECT_EQ(cutUnterminatedTail(fd, "recovery"), off_t(tc.before.size() - tc.after.size())) << tc.name;
    EXPECT_EQ(testing::readFile(path), tc.after) << tc.name;
    ::close(fd);
  }
  EXPECT_THROW(cutUnterminatedTail(-1, "recovery"), std::system_error);
}

// Here the bytes after the last newline start with a complete object and go on. In the block edge
// case the object has 6 bytes before the value, 4088 in it and 2 after, 4096 in all, so the block
// is counted from the start of that line, not of the file.
TEST(CutUnterminatedTail, RefusesAWholeObjectFollowedByAByteOtherThanItsNewline) {
  const std::string longValue(10000, 'v');
  const std::string cases[] = {
      "{}x",
      "{}\n{\"a\":1}x",
      "{}\n{\"a\":1}" + std::string(1, '\0'),
      "{}\n{\"a\":1}{\"b\":2}",
      "{}\n{\"a\":\"}\\\"{\",\"b\":{\"c\":[]}}x",
      "{}\n{\"a\":\"" + longValue + "\"}" + std::string(5000, 'x'),
      // The object ends at the last byte of a block, its damaged newline is
      // the first of the next.
      "{}\n{\"a\":\"" + std::string(4096 - 8, 'v') + "\"}x",
  };
  for (const auto& before : cases) {
    TempDir dir;
    std::string path = dir.file("log");
    testing::writeFile(path, before);
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND);
    EXPECT_EQ(CodeOf([&] { cutUnterminatedTail(fd, "recovery"); }), "recovery") << before.substr(0, 40);
    // The refusal must come before any change: the file keeps every byte, including the damaged
    // tail.
    EXPECT_EQ(testing::readFile(path), before) << before.substr(0, 40);
    ::close(fd);
  }
}

TEST(PrivateRule, FilesAndDirectories) {
  TempDir dir;
  auto make = [&](const std::string& name, bool directory, mode_t mode, uid_t owner) {
    std::string p = dir.file(name);
    if (directory) {
      EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
    } else {
      testing::writeFile(p, "x");
    }
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    // Giving an entry to another user needs privilege, so the cases with `other` pass only in a
    // run that has it, such as root. The group id -1 leaves the group unchanged.
    EXPECT_EQ(::lchown(p.c_str(), owner, gid_t(-1)), 0);
    return p;
  };
  const uid_t me = ::geteuid();
  const uid_t other = me + 1000;
  std::string linked = make("linked", false, 0600, me);
  // The second name raises the link count to 2; owner and mode stay correct, so only the count can
  // make this file unsafe.
  ASSERT_EQ(::link(linked.c_str(), dir.file("second-name").c_str()), 0);
  std::string realDir = make("real-dir", true, 0700, me);
  ASSERT_EQ(::symlink(realDir.c_str(), dir.file("dir-link").c_str()), 0);

  struct FileCase {
    std::string path;
    PrivateFault fault;
    const char* code;
  } files[] = {
      {make("mine", false, 0600, me), PrivateFault::none, ""},
      {make("group", false, 0640, me), PrivateFault::nonprivate, "nonprivate_journal"},
      {make("theirs", false, 0600, other), PrivateFault::nonprivate, "nonprivate_journal"},
      {linked, PrivateFault::unsafe, "unsafe_journal_path"},
      {realDir, PrivateFault::unsafe, "unsafe_journal_path"},
  };
  for (const auto& tc : files) {
    // O_NOFOLLOW is what the descriptor rule expects of its callers, and it would make the open of
    // a link fail, so links are tried only in the path checks.
    int fd = ::open(tc.path.c_str(), O_RDONLY | O_NOFOLLOW);
    ASSERT_GE(fd, 0) << tc.path;
    EXPECT_EQ(privateFileFault(fd), tc.fault) << tc.path;
    EXPECT_EQ(CodeOf([&] { privateRegularOpen(fd); }), tc.code) << tc.path;
    EXPECT_EQ(CodeOf([&] { privateRegular(tc.path); }), tc.code) << tc.path;
    ::close(fd);
  }

  // The "mine" entry relies on the file table above having created that file, so it meets a
  // regular file and not a missing path. Unlike privateRegular, which accepts an absent file, the
  // directory rule calls a missing path unsafe.
  struct DirCase {
    std::string path;
    PrivateFault fault;
  } dirs[] = {
      {realDir, PrivateFault::none},
      {make("group-dir", true, 0750, me), PrivateFault::nonprivate},
      {make("other-search-dir", true, 0701, me), PrivateFault::nonprivate},
      {make("their-dir", true, 0700, other), PrivateFault::nonprivate},
      {dir.file("dir-link"), PrivateFault::unsafe},
      {dir.file("mine"), PrivateFault::unsafe},
      {dir.file("missing"), PrivateFault::unsafe},
  };
  for (const auto& tc : dirs) EXPECT_EQ(privateDirectoryFault(tc.path), tc.fault) << tc.path;
}

TEST(MakePrivateDirectory, CreatesOwnerOnlyOrReports) {
  TempDir dir;
  // With an empty umask the permission bits come from the tested function alone. The old mask is
  // restored before the assertion, which could leave the test early and let the process-wide
  // change leak into later tests.
  mode_t old = ::umask(0);
  bool made = makePrivateDirectory(dir.file("fresh"));
  ::umask(old);
  ASSERT_TRUE(made);
  EXPECT_EQ(privateDirectoryFault(dir.file("fresh")), PrivateFault::none);
  // The trailing slash checks that the parent to flush is still found when the path does not end
  // in a name.
  EXPECT_TRUE(makePrivateDirectory(dir.file("fresh/inner/")));
  EXPECT_EQ(privateDirectoryFault(dir.file("fresh/inner")), PrivateFault::none);

  // Clearing errno keeps a stale value from passing for EEXIST. The later ENOENT needs no reset,
  // because it differs from the value checked before it.
  errno = 0;
  EXPECT_FALSE(makePrivateDirectory(dir.file("fresh")));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(makePrivateDirectory(dir.file("missing/child")));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace security
