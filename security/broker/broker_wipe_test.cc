// The broker leaves no copy of a key, a password or a token in memory it
// gives back: the provisioning of the key file, the request line that
// carries a secret and the device vault's entries. The record of freed
// memory replaces the global allocation functions, so this is a test program
// of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "security/broker/connection.h"
#include "security/broker/server_fixture.h"
#include "security/broker/vault.h"
#include "security/broker/wire.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/test_freed_memory.h"

namespace security {
namespace {

using testing::Node;
using testing::TempDir;

TEST(ProvisionWipe, LeavesNoKeyOrKeyTextInFreedMemory) {
  TempDir base;
  const std::string dir = base.path() + "/node";
  // Whatever the writer gives back while it writes the key file is looked
  // into; the keys are known only afterwards, so the freed bytes are kept.
  testing::FreedMemory recording;
  Provision(dir, "dev-1", "net-1");
  const std::string freed(recording.Stop());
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
    EXPECT_EQ(testing::FindPartOf(freed, secret), std::string::npos) << name << " freed unwiped";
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
    EXPECT_FALSE(testing::LeaksIntoFreedMemory({c.secret}, [&] {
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
  EXPECT_FALSE(testing::LeaksIntoFreedMemory(
      {first, second},
      [&] {
        std::optional<std::string> got = ReadState(*s, stateKey(1));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, first);
        Wipe(*got);
      },
      &which))
      << "a read leaves an entry in freed memory: " << which;
  EXPECT_FALSE(testing::LeaksIntoFreedMemory({first, second}, [&] { WriteState(*s, stateKey(3), "third"); }, &which))
      << "a write leaves an entry in freed memory: " << which;
}

}  // namespace
}  // namespace security
