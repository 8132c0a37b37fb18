// The broker leaves no copy of a key, a password or a token in memory it
// gives back: the provisioning of the key file, the request line that
// carries a secret and the device vault's entries. This binary replaces the
// global allocation functions to look into every buffer as it is freed, so
// it is a test program of its own.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "security/broker/connection.h"
#include "security/broker/server_fixture.h"
#include "security/broker/vault.h"
#include "security/broker/wire.h"
#include "security/crypto.h"
#include "security/encoding.h"

namespace {

// Freed bytes while tracking is on, copied before the memory goes back.
std::atomic<bool> tracking{false};
char freedBytes[1 << 22];
size_t freedUsed = 0;

void remember(void* p, size_t n) {
  if (!p || !tracking.load()) return;
  n = std::min(n, sizeof freedBytes - freedUsed);
  std::memcpy(freedBytes + freedUsed, p, n);
  freedUsed += n;
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) remember(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t n) noexcept {
  remember(p, n);
  std::free(p);
}

namespace security {
namespace {

using testing::Node;
using testing::TempDir;

// Whether any 16-byte run of one of `secrets` lies in the memory freed
// while `use` ran; the first one found is named in `which`.
template <class Use>
bool leaksIntoFreedMemory(std::initializer_list<std::string_view> secrets, Use use, std::string* which = nullptr) {
  freedUsed = 0;
  tracking = true;
  use();
  tracking = false;
  EXPECT_LT(freedUsed, sizeof freedBytes) << "the record of freed memory is full";
  std::string_view freed(freedBytes, freedUsed);
  for (std::string_view secret : secrets) {
    for (size_t at = 0; at + 16 <= secret.size(); at += 8) {
      if (size_t where = freed.find(secret.substr(at, 16)); where != std::string_view::npos) {
        if (which) *which = std::string(freed.substr(where > 64 ? where - 64 : 0, 200));
        return true;
      }
    }
  }
  return false;
}

TEST(ProvisionWipe, LeavesNoKeyOrKeyTextInFreedMemory) {
  TempDir base;
  const std::string dir = base.path() + "/node";
  // Whatever the writer gives back while it writes the key file is looked
  // into; the keys are known only afterwards, so the freed bytes are kept.
  freedUsed = 0;
  tracking = true;
  Provision(dir, "dev-1", "net-1");
  tracking = false;
  const std::string freed(freedBytes, freedUsed);
  Credentials c;
  readPrivate(dir + "/" + kCredentialsFile, c);
  const SecretBytes owner = c.ownerKey(), device = c.deviceKey();
  const SecretBytes journal(Decode(c.journal, 32));
  const std::pair<const char*, std::string_view> secrets[] = {
      {"owner key text", std::string_view(c.owner).substr(0, 43)},
      {"device key text", std::string_view(c.device).substr(0, 43)},
      {"journal key text", c.journal},
      {"owner key", owner.view().substr(0, 32)},
      {"device key", device.view().substr(0, 32)},
      {"journal key", journal.view()},
  };
  for (const auto& [name, secret] : secrets) {
    bool found = false;
    for (size_t at = 0; at + 16 <= secret.size(); at += 8) {
      found = found || freed.find(secret.substr(at, 16)) != std::string::npos;
    }
    EXPECT_FALSE(found) << name << " freed unwiped";
  }
}

// Printable text without '"' or '\' made of `n` random bytes.
std::string randomText(size_t n) {
  std::string out = RandomBytes(n);
  for (char& c : out) c = char('a' + (static_cast<unsigned char>(c) % 26));
  return out;
}

// A connected pair of stream sockets: the broker's end and the client's.
struct SocketPair {
  int broker = -1, client = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      broker = fds[0];
      client = fds[1];
    }
  }
  ~SocketPair() {
    if (client >= 0) ::close(client);
  }
  void send(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(client, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += size_t(n);
    }
  }
};

TEST(RequestLineWipe, ARequestsSecretIsNotLeftInFreedMemory) {
  const std::string password = randomText(48);
  const std::string token = randomText(64);
  struct Case {
    const char* name;
    std::string line;
    std::string secret;
  };
  const std::string amt = R"({"op":"wake.amt.configure","amt":{"endpoint":"https://10.0.0.7:16993/wsman",)"
                          R"("certificate_sha256":")" +
                          std::string(64, 'a') + R"(","username":"admin","password":")" + password + R"("}})";
  const std::string runtime = R"({"op":"memory.runtime.configure","runtime":{"scope":"scope-1","network":"net-1",)"
                              R"("device":"dev-1","origin":"https://app.example","token":")" +
                              token + R"("}})";
  const std::string stored = randomText(64);
  const std::string vault = R"({"op":"vault.write","key":"velmoren-device-v1-)" + std::string(64, 'b') +
                            R"(.state","value":")" + stored + "\"}";
  // A line longer than one read of the connection, so its buffer grows.
  const std::string padding(40000, 'p');
  const Case cases[] = {
      {"password", amt + "\n", password},
      {"token", runtime + "\n", token},
      {"vault value", vault + "\n", stored},
      {"password in a long line", amt.substr(0, amt.size() - 1) + R"(,"network":")" + padding + "\"}\n", password},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    ASSERT_GE(pair.broker, 0);
    pair.send(c.line);
    bool decoded = false;
    EXPECT_FALSE(leaksIntoFreedMemory({c.secret}, [&] {
      Connection conn(pair.broker, std::chrono::seconds(5));
      Wire w;
      read(conn, w);
      decoded = (w.amt && w.amt->password.view() == password) || (w.runtime && w.runtime->token == token) ||
                w.value == stored;
    })) << c.name;
    EXPECT_TRUE(decoded) << c.name;
  }
}

std::string stateKey(int i) { return "velmoren-device-v1-" + Hash(std::to_string(i)) + ".state"; }

TEST(VaultWipe, EntriesReadOrRewrittenAreNotLeftInFreedMemory) {
  Node node;
  std::unique_ptr<Server> s = node.open();
  const std::string first = randomText(64), second = randomText(64);
  WriteState(*s, stateKey(1), first);
  WriteState(*s, stateKey(2), second);
  std::string which;
  EXPECT_FALSE(leaksIntoFreedMemory(
      {first, second},
      [&] {
        std::optional<std::string> got = ReadState(*s, stateKey(1));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, first);
        Wipe(*got);
      },
      &which))
      << "a read leaves an entry in freed memory: " << which;
  EXPECT_FALSE(leaksIntoFreedMemory({first, second}, [&] { WriteState(*s, stateKey(3), "third"); }, &which))
      << "a write leaves an entry in freed memory: " << which;
}

}  // namespace
}  // namespace security
