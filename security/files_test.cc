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
  auto file = [&](const char* name, mode_t mode) {
    std::string p = dir.file(name);
    testing::writeFile(p, "x");
    ::chmod(p.c_str(), mode);
    return p;
  };
  std::string target = file("target", 0600);
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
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
  int b = ::open(p.c_str(), O_RDWR);
  ASSERT_TRUE(lockFile(a));
  EXPECT_FALSE(lockFile(b));
  EXPECT_FALSE(lockFile(b));
  unlockFile(a);
  EXPECT_TRUE(lockFile(b));
  EXPECT_FALSE(lockFile(a));
  ::close(b);  // closing the last descriptor of a description drops its lock
  EXPECT_TRUE(lockFile(a));
  ::close(a);
  EXPECT_THROW(lockFile(-1), std::system_error);
}

TEST(SyncDirectory, FlushesOrReports) {
  TempDir dir;
  EXPECT_NO_THROW(syncDirectory(dir.path()));
  EXPECT_THROW(syncDirectory(dir.file("missing")), std::system_error);
  testing::writeFile(dir.file("plain"), "x");
  EXPECT_THROW(syncDirectory(dir.file("plain")), std::system_error);
}

TEST(WriteAndSync, Outcomes) {
  struct Case {
    ScriptedOps::Mode mode;
    bool ok;
    const char* onDisk;
    int writes, syncs;
  } cases[] = {
      {ScriptedOps::pass, true, "line\n", 1, 1},
      {ScriptedOps::fail, false, "", 1, 0},
      {ScriptedOps::shortWrite, false, "li", 1, 0},
      {ScriptedOps::interrupted, true, "line\n", 2, 1},
      {ScriptedOps::syncFails, false, "line\n", 1, 1},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    int fd = ::open(dir.file("log").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    ScriptedOps ops;
    ops.mode = tc.mode;
    EXPECT_EQ(writeAndSync(ops, fd, "line\n"), tc.ok) << tc.mode;
    EXPECT_EQ(testing::readFile(dir.file("log")), tc.onDisk) << tc.mode;
    EXPECT_EQ(ops.writes, tc.writes) << tc.mode;
    EXPECT_EQ(ops.syncs, tc.syncs) << tc.mode;
    ::close(fd);
  }
}

}  // namespace
}  // namespace security
