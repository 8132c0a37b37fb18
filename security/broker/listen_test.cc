/*
 * Runs the broker's socket listeners and path checks against real directories, modes, owners and
 * Unix sockets, with no mocks. The private-directory tests run as whatever user starts them, while
 * the tests that need files of chosen owners build a RootTree and are skipped unless the effective
 * user is root. Most cases start from a state that passes, change one property, compare the exact
 * error text and put the property back, so their order matters. The last two tests go on to real
 * connections, from child processes under other uids and over socketpairs, to show which peers get
 * a reply.
 */
#include "security/broker/listen.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "security/broker/socket_fixture.h"

namespace security {
namespace {

namespace fs = std::filesystem;
using testing::dialUnix;
using testing::errorText;
using testing::LineClient;
using testing::modeOf;
using testing::Node;
using testing::TempDir;

// A socket file left behind by a listener that is gone.
void leaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroing the address matters: copy writes no terminator and stops one byte short of the array,
  // so a NUL is left after the path.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  // bind creates the socket file and close does not unlink it, so the path stays behind with
  // nothing accepting on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(Listen, PrivateDirectoryRules) {
  TempDir base;
  const std::string dir = base.path() + "/d";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0750);
  EXPECT_EQ(errorText([&] { Listen(dir); }), "private directory required");
  ::chmod(dir.c_str(), 0700);
  fs::create_directory_symlink(dir, base.path() + "/link");
  // The link's target is already 0700 here, so it is the link itself that is refused, not the
  // mode.
  EXPECT_EQ(errorText([&] { Listen(base.path() + "/link"); }), "private directory required");
  EXPECT_EQ(errorText([&] { Listen(base.path() + "/missing"); }), "private directory required");

  // From inside the base, "d" names the same 0700 directory, so only its relative form can be at
  // fault. The working directory belongs to the whole process and is put back for the tests that
  // follow.
  const std::string cwd = fs::current_path();
  fs::current_path(base.path());
  EXPECT_EQ(errorText([&] { Listen("d"); }), "absolute directory required");
  fs::current_path(cwd);

  // A regular file under the socket's name is refused, unlike a stale socket, which the next test
  // shows being replaced.
  testing::writeFile(dir + "/broker.sock", "x");
  EXPECT_EQ(errorText([&] { Listen(dir); }), "unsafe socket path");
}

TEST(Listen, StaleSocketIsReplacedLiveOneRefused) {
  TempDir base;
  const std::string dir = base.path() + "/d";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  const std::string sock = dir + "/broker.sock";
  leaveStaleSocket(sock);
  Listener l = Listen(dir);
  EXPECT_EQ(modeOf(sock), 0600u);
  EXPECT_EQ(l.path(), sock);

  EXPECT_EQ(errorText([&] { Listen(dir); }), "socket already active");
  EXPECT_TRUE(fs::exists(sock));  // the live socket is left alone

  l.close();
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_LT(dialUnix(sock), 0);
}

TEST(Listen, ClosingWakesABlockedAccept) {
  TempDir base;
  const std::string dir = base.path() + "/d";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  Listener l = Listen(dir);
  int got = 0;
  std::thread t([&] { got = l.accept(); });
  // The pause makes it likely, though not certain, that the thread is already blocked in accept
  // when the listener closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  l.close();
  // Joining first makes the thread's write to got visible here without a lock.
  t.join();
  EXPECT_LT(got, 0);
}

// A scratch directory whose every parent is root-owned and not writable by
// group or others (the protected-mode rules). As root it is made under a
// system directory whose chain passes those rules, whatever directory the
// tests run in, and removed afterwards. Only root can make one.
class RootTree {
 public:
  // Takes the first parent whose chain passes and in which mkdtemp succeeds; a failure of either
  // moves on to the next one.
  RootTree() {
    for (const char* parent : {"/run", "/var/lib", "/"}) {
      if (!rootChain(parent)) continue;
      // The root becomes an empty prefix, so its pattern starts with one slash instead of two.
      std::string pattern = std::string(parent == std::string("/") ? "" : parent) + "/orvande-protected-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) continue;
      path_ = pattern;
      // A constructor that throws never gets its destructor run, so the new directory is removed
      // by hand before this throw.
      if (!rootChain(path_)) {
        ::rmdir(path_.c_str());
        throw std::runtime_error("not root-owned: " + path_);
      }
      // mkdtemp made it 0700 and root's: others may pass, never write.
      if (::chmod(path_.c_str(), 0755) != 0) throw std::runtime_error("chmod " + path_);
      return;
    }
    throw std::runtime_error("no root-owned directory to hold the protected tree");
  }
  ~RootTree() {
    // With an error_code a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  static bool rootChain(const std::string& path) {
    try {
      // For "/var/lib" this checks "/var/lib" and "/var"; the root ends the loop and is checked
      // after it. One refusal anywhere makes the whole chain fail.
      for (std::string p = path; p != "/"; p = fs::path(p).parent_path().string()) rootFile(p, true);
      rootFile("/", true);
      return true;
    } catch (...) {
      return false;
    }
  }
  std::string path_;
};

TEST(Protected, RootFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  RootTree tree;
  const std::string d = tree.path();
  testing::writeFile(d + "/f", "x");
  ::chmod((d + "/f").c_str(), 0644);
  fs::create_symlink(d + "/f", d + "/l");
  EXPECT_EQ(errorText([&] { rootFile(d + "/f", false); }), "");
  EXPECT_EQ(errorText([&] { rootFile(d, true); }), "");
  // The flag says whether a directory is expected: a file passed as a directory is refused, and so
  // is the reverse.
  EXPECT_EQ(errorText([&] { rootFile(d + "/f", true); }), "root-owned immutable path required");
  EXPECT_EQ(errorText([&] { rootFile(d, false); }), "root-owned immutable path required");
  // The file behind the link has just passed, so the link alone causes the refusal.
  EXPECT_EQ(errorText([&] { rootFile(d + "/l", false); }), "root-owned immutable path required");
  ::chmod((d + "/f").c_str(), 0664);
  EXPECT_EQ(errorText([&] { rootFile(d + "/f", false); }), "root-owned immutable path required");
  ::chmod((d + "/f").c_str(), 0644);
  // The mode is back at 0644, which leaves the foreign owner as the only difference.
  ASSERT_EQ(::chown((d + "/f").c_str(), 1000, 0), 0);
  EXPECT_EQ(errorText([&] { rootFile(d + "/f", false); }), "root-owned immutable path required");
  EXPECT_NE(errorText([&] { rootFile(d + "/missing", false); }), "");
}

TEST(Protected, ValidateProtected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  RootTree tree;
  const std::string base = tree.path();
  const std::string dir = base + "/state";
  Provision(dir, "dev-1", "net-1");
  const std::string bin = base + "/bin";
  fs::create_directory(bin);
  ::chmod(bin.c_str(), 0755);
  const std::string exe = bin + "/orvande";
  testing::writeFile(exe, "#!");
  ::chmod(exe.c_str(), 0755);
  // This has to pass first, or the refusals below could not be put down to the single change
  // before each.
  EXPECT_EQ(errorText([&] { ValidateProtected(dir, exe); }), "");

  EXPECT_EQ(errorText([&] { ValidateProtected("state", exe); }), "absolute path required");
  EXPECT_EQ(errorText([&] { ValidateProtected(dir + "/", exe); }), "absolute path required");
  fs::create_directory_symlink(dir, base + "/state-link");
  EXPECT_EQ(errorText([&] { ValidateProtected(base + "/state-link", exe); }), "canonical path required");

  // An executable whose directory its group may write.
  ::chmod(bin.c_str(), 0775);
  EXPECT_EQ(errorText([&] { ValidateProtected(dir, exe); }), "root-owned immutable path required");
  ::chmod(bin.c_str(), 0755);

  const std::string policy = dir + "/policy.json";
  ASSERT_EQ(::chown(policy.c_str(), 1000, 0), 0);
  EXPECT_EQ(errorText([&] { ValidateProtected(dir, exe); }), "root-owned immutable path required");
  // Ownership goes back to root so that the next refusal comes from the credentials' mode alone.
  ASSERT_EQ(::chown(policy.c_str(), 0, 0), 0);

  const std::string creds = dir + "/credentials.json";
  ::chmod(creds.c_str(), 0640);
  EXPECT_EQ(errorText([&] { ValidateProtected(dir, exe); }), "private protected files required");
  ::chmod(creds.c_str(), 0600);

  // The session origin is checked only when it exists.
  const std::string origin = dir + "/session-origin.json";
  testing::writeFile(origin, "{}");
  ::chmod(origin.c_str(), 0644);
  EXPECT_EQ(errorText([&] { ValidateProtected(dir, exe); }), "private protected files required");
  ::chmod(origin.c_str(), 0600);
  EXPECT_EQ(errorText([&] { ValidateProtected(dir, exe); }), "");

  ::chmod(dir.c_str(), 0710);
  // Mode 0710 gives the group nothing but search permission, and even that is refused.
  EXPECT_EQ(errorText([&] { ValidateProtected(dir, exe); }), "private protected state required");
  ::chmod(dir.c_str(), 0700);
}

// chown and setuid take plain numbers, so neither id needs an account on the machine.
constexpr uint32_t kOwner = 4242;
constexpr uint32_t kStranger = 4343;

// Runs a client in a child with the given uid: it sends a status request
// and exits 0 when a reply line came, 1 when the stream ended empty, 2 when
// it could not connect.
int clientAs(uid_t uid, const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first: once setuid has given up root, setgid would no longer be
    // permitted.
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    int fd = dialUnix(path);
    if (fd < 0) ::_exit(2);
    const char req[] = "{\"op\":\"status\"}\n";
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would kill the child and be
    // reported as -1.
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) < 0) ::_exit(1);  // already dropped
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n > 0 && buf[0] == '{' ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Protected, ListenProtectedAndServeOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  RootTree tree;
  const std::string run = tree.path() + "/run";
  fs::create_directory(run);
  ::chmod(run.c_str(), 0755);
  const std::string sock = run + "/orvande.sock";

  EXPECT_EQ(errorText([&] { ListenProtected(sock, 0); }), "invalid protected socket owner");
  EXPECT_EQ(errorText([&] { ListenProtected("run/orvande.sock", kOwner); }), "invalid protected socket owner");
  fs::create_directory_symlink(run, tree.path() + "/run-link");
  EXPECT_EQ(errorText([&] { ListenProtected(tree.path() + "/run-link/x.sock", kOwner); }),
            "root-owned immutable path required");

  // A stale socket of another uid is not touched.
  leaveStaleSocket(sock);
  // The stale file was created by root, so its uid is 0 and not 4242; after the chown below the
  // same path is accepted.
  EXPECT_EQ(errorText([&] { ListenProtected(sock, kOwner); }), "unsafe existing protected socket");
  ASSERT_EQ(::chown(sock.c_str(), kOwner, 0), 0);

  Node node;
  auto server = node.open();
  Listener l = ListenProtected(sock, kOwner);
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(errorText([&] { ListenProtected(sock, kOwner); }), "socket already active");

  std::thread acceptor([&] {
    for (;;) {
      int fd = l.accept();
      if (fd < 0) return;
      ServeOwner(*server, fd, kOwner);
    }
  });
  EXPECT_EQ(clientAs(kOwner, sock), 0);     // served
  EXPECT_EQ(clientAs(kStranger, sock), 2);  // the socket's mode keeps others out
  // Root may connect, but its uid is not the owner's: dropped silently.
  EXPECT_EQ(clientAs(0, sock), 1);
  // The acceptor leaves its loop only when accept fails, so the listener must close before the
  // join.
  l.close();
  acceptor.join();
  EXPECT_FALSE(fs::exists(sock));
}

TEST(Protected, ServeOwnerDropsOtherPeersWithoutReply) {
  Node node;
  auto server = node.open();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // A socketpair's peer is this process; any other uid is refused.
  ASSERT_EQ(::write(pair[1], "{\"op\":\"status\"}\n", 16), 16);
  // Adding one to this process's uid gives an owner that cannot match the peer.
  ServeOwner(*server, pair[0], ::getuid() + 1);
  char buf[8];
  // Closed with the request unread: the end of the stream or a reset.
  EXPECT_LE(::read(pair[1], buf, sizeof buf), 0);
  ::close(pair[1]);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::write(pair[1], "{\"op\":\"status\"}\n", 16), 16);
  ServeOwner(*server, pair[0], ::getuid());
  // ServeOwner has already returned on this thread, so the reply is waiting in the socket buffer.
  EXPECT_GT(::read(pair[1], buf, sizeof buf), 0);
  ::close(pair[1]);

  // A datagram socket is not a stream connection.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  ASSERT_EQ(::write(pair[1], "{\"op\":\"status\"}\n", 16), 16);
  ServeOwner(*server, pair[0], ::getuid());
  // MSG_DONTWAIT makes an absent reply show as -1 instead of blocking the test.
  EXPECT_EQ(::recv(pair[1], buf, sizeof buf, MSG_DONTWAIT), -1);
  ::close(pair[1]);
}

}  // namespace
}  // namespace security
