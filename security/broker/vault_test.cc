/*
 * Exercises the sealed device-state file and the proofs and audience check that rely on a pinned
 * session origin. Each test builds its own Vault, so the state file starts out absent. The tests
 * then alternate calls on the server with direct changes to the files on disk, so that a refusal
 * can be traced to one change. Failures are compared as text through errorText or as codes through
 * CodeOf. The later tests pin an origin file first, because the audience a proof may name comes
 * from that file and not from the caller.
 */
#include "security/broker/vault.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "security/broker/server_fixture.h"

namespace security {
namespace {

using testing::errorText;
using testing::modeOf;
using testing::Node;
using testing::readFile;
using testing::ScriptedOps;
using testing::writeFile;

// Different numbers hash to different digits, so each call with a new number yields a new key that
// the pattern accepts.
std::string key(int i) { return "velmoren-device-v1-" + Hash(std::to_string(i)) + ".state"; }

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The member order matters: server and file are both initialised from node, and since members are
// destroyed in reverse, the server goes away before the node it was opened from.
struct Vault {
  Node node;
  std::unique_ptr<Server> server = node.open();
  std::string file = node.file(kDeviceVaultFile);
};

TEST(Vault, MissingFileIsEmptyAndTheFirstWriteCreatesIt) {
  Vault v;
  // An absent file reads as "no entry" and not as an error. The check on the file afterwards shows
  // that reading alone does not create it.
  EXPECT_EQ(ReadState(*v.server, key(1)), std::nullopt);
  EXPECT_TRUE(stateData(*v.server).empty());
  EXPECT_FALSE(entryExists(v.file));

  WriteState(*v.server, key(1), "first");
  EXPECT_EQ(modeOf(v.file), 0600u);
  EXPECT_EQ(ReadState(*v.server, key(1)), "first");
  EXPECT_EQ(ReadState(*v.server, key(2)), std::nullopt);
  // An empty string is a stored value of its own. The read below must return "" and not nullopt,
  // which stands for a key that was never written.
  WriteState(*v.server, key(1), "");
  WriteState(*v.server, key(2), "second");
  // Writing key(2) must carry key(1) along, since all entries share one sealed file that is
  // replaced as a whole.
  EXPECT_EQ(ReadState(*v.server, key(1)), "");
  EXPECT_EQ(ReadState(*v.server, key(2)), "second");
  EXPECT_FALSE(entryExists(v.file + ".new"));

  // The file is the nonce and the seal, never the plain entries, and each
  // write draws a new nonce.
  const std::string before = readFile(v.file);
  EXPECT_EQ(before.find("second"), std::string::npos);
  WriteState(*v.server, key(2), "second");
  // The first 12 bytes are the nonce. Key and value are the same as in the write before, so a
  // difference here cannot come from the content.
  EXPECT_NE(readFile(v.file).substr(0, 12), before.substr(0, 12));

  // A server opened later reads the same vault.
  v.server->Close();
  auto again = v.node.open();
  EXPECT_EQ(ReadState(*again, key(2)), "second");
}

TEST(Vault, KeyPatternAndValueSize) {
  Vault v;
  const std::string hex = Hash("x");
  std::string upper = hex;
  // The digits must be lowercase, so one capital breaks the pattern while the length stays right.
  upper[0] = 'A';
  // Each key but the empty one departs from the valid form in one place: a capital digit, 63
  // digits instead of 64, another version, a cut suffix, a trailing newline. The newline case
  // would slip through a match that lets the end anchor stand before a final line break.
  for (const std::string& bad : {"velmoren-device-v1-" + upper + ".state", "velmoren-device-v1-" + hex.substr(1) + ".state",
                                 "velmoren-device-v2-" + hex + ".state", "velmoren-device-v1-" + hex + ".stat",
                                 "velmoren-device-v1-" + hex + ".state\n", std::string()}) {
    EXPECT_FALSE(stateKeyOK(bad)) << bad;
    // A malformed key is an error on reads too. Returning nullopt would make it look like a valid
    // key without an entry.
    EXPECT_EQ(errorText([&] { ReadState(*v.server, bad); }), kInvalidStateKey) << bad;
    EXPECT_EQ(errorText([&] { WriteState(*v.server, bad, "v"); }), kInvalidStateKey) << bad;
  }
  EXPECT_TRUE(stateKeyOK("velmoren-device-v1-" + hex + ".state"));
  // 262145 is 256 * 1024 + 1. The key is valid here, so the size of the value alone causes the
  // refusal, which shares its error text with a bad key.
  EXPECT_EQ(errorText([&] { WriteState(*v.server, key(1), std::string(262145, 'v')); }), kInvalidStateKey);
  // None of the refused writes may have created the file, so key and size are judged before
  // anything reaches the disk.
  EXPECT_FALSE(entryExists(v.file));
}

TEST(Vault, EightKeysAtMost) {
  Vault v;
  // Keys 0 to 7 fill the eight places, which makes key(8) the ninth.
  for (int i = 0; i < 8; ++i) WriteState(*v.server, key(i), "v" + std::to_string(i));
  EXPECT_EQ(errorText([&] { WriteState(*v.server, key(8), "nine"); }), kStateScopeLimit);
  // Replacing an entry at the limit is allowed because the count stays at eight; only a new key is
  // refused.
  WriteState(*v.server, key(3), "replaced");
  EXPECT_EQ(ReadState(*v.server, key(3)), "replaced");
  EXPECT_EQ(ReadState(*v.server, key(8)), std::nullopt);
  EXPECT_EQ(stateData(*v.server).size(), 8u);
}

TEST(Vault, TheWriteThatCrossesTheSizeLimitKeepsThePreviousContent) {
  Vault v;
  // Four values make 240000 bytes and fit; a fifth would bring 300000. The limit therefore applies
  // to the whole content, as each value alone is well within the size allowed for one. Adding 1000
  // bytes instead gives 241000, which fits again.
  const std::string big(60000, 'b');
  for (int i = 0; i < 4; ++i) WriteState(*v.server, key(i), big);
  const std::string before = readFile(v.file);
  EXPECT_EQ(errorText([&] { WriteState(*v.server, key(4), big); }), kStateSizeLimit);
  // Equal bytes include an equal nonce, so the file was not even rewritten with the same entries.
  EXPECT_EQ(readFile(v.file), before);
  EXPECT_EQ(stateData(*v.server).size(), 4u);
  // A smaller value still fits.
  WriteState(*v.server, key(4), std::string(1000, 's'));
}

TEST(Vault, DamagedOrForeignFilesRefuseReadsAndWrites) {
  struct Case {
    const char* name;
    // Runs on a vault that already holds one valid entry, so the error checked afterwards stems
    // from this change.
    std::function<void(Vault&)> damage;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"27 bytes", [](Vault& v) { writeFile(v.file, std::string(27, 'x')); }, kStateCorrupt},
      {"mode 0640", [](Vault& v) { ::chmod(v.file.c_str(), 0640); }, kPrivateStateRequired},
      {"symbolic link",
       [](Vault& v) {
         ::rename(v.file.c_str(), (v.file + ".real").c_str());
         ASSERT_EQ(::symlink((v.file + ".real").c_str(), v.file.c_str()), 0);
       },
       kPrivateStateRequired},
      {"larger than the cap", [](Vault& v) { writeFile(v.file, std::string(kMaxVaultFile + 1, 'x')); },
       kPrivateStateRequired},
      {"flipped byte",
       [](Vault& v) {
         std::string b = readFile(v.file);
         // Byte 20 lies behind the 12-byte nonce, inside the sealed part. The length stays the
         // same, so only the authentication can notice the change.
         b[20] ^= 1;
         writeFile(v.file, b);
       },
       kStateUnauthenticated},
  };
  for (const auto& tc : cases) {
    Vault v;
    WriteState(*v.server, key(1), "value");
    tc.damage(v);
    EXPECT_EQ(errorText([&] { ReadState(*v.server, key(1)); }), tc.error) << tc.name;
    // A write to a different key must fail as well. It has to read the existing entries first, and
    // going ahead without them would replace the file and lose them.
    EXPECT_EQ(errorText([&] { WriteState(*v.server, key(2), "w"); }), tc.error) << tc.name;
  }
}

TEST(Vault, AVaultOfAnotherDeviceDoesNotOpen) {
  Vault a;
  WriteState(*a.server, key(1), "value");
  // Same keys, another device id: only the additional data differs.
  Node b("dev-2");
  // Credentials and device key are made equal to those of the first node before the server is
  // opened, which leaves the device id as the one difference that can stop the vault from opening.
  b.writeCredentials(a.node.credentials());
  LocalPolicy p = b.policy();
  p.deviceKey = a.node.policy().deviceKey;
  b.writePolicy(p);
  auto server = b.open();
  writeFile(b.file(kDeviceVaultFile), readFile(a.file));
  ::chmod(b.file(kDeviceVaultFile).c_str(), 0600);
  EXPECT_EQ(errorText([&] { ReadState(*server, key(1)); }), kStateUnauthenticated);
  EXPECT_EQ(errorText([&] { WriteState(*server, key(2), "w"); }), kStateUnauthenticated);
  // Back on its own device it opens.
  EXPECT_EQ(ReadState(*a.server, key(1)), "value");
}

TEST(Vault, FailedWritesKeepTheOldFileAndOnlyAnEmptyNewFileIsRemoved) {
  // leavesNew says whether the ".new" file outlives the failed write. With fail it is still empty
  // and gets removed; after a short write or a failed sync it stays in place.
  struct Case {
    ScriptedOps::Mode mode;
    bool leavesNew;
  };
  for (const Case& tc : {Case{ScriptedOps::fail, false}, Case{ScriptedOps::shortWrite, true},
                         Case{ScriptedOps::syncFails, true}}) {
    Vault v;
    WriteState(*v.server, key(1), "old");
    const std::string before = readFile(v.file);
    ScriptedOps ops;
    ops.mode = tc.mode;
    EXPECT_NE(errorText([&] { WriteState(*v.server, key(1), "new", ops); }), "") << tc.mode;
    // The new content goes to ".new" first, so a failure before the rename leaves the old file
    // byte for byte as it was.
    EXPECT_EQ(readFile(v.file), before) << tc.mode;
    EXPECT_EQ(entryExists(v.file + ".new"), tc.leavesNew) << tc.mode;
    EXPECT_EQ(ReadState(*v.server, key(1)), "old") << tc.mode;
    if (tc.leavesNew) {
      // A leftover ".new" blocks every write until it is removed.
      EXPECT_NE(errorText([&] { WriteState(*v.server, key(1), "next"); }), "") << tc.mode;
      ::unlink((v.file + ".new").c_str());
    }
    WriteState(*v.server, key(1), "next");
    EXPECT_EQ(ReadState(*v.server, key(1)), "next") << tc.mode;
  }
}

TEST(Vault, CleanupTouchesOnlyTheEmptyFileItCreated) {
  Vault v;
  const std::string path = v.file + ".new";
  writeFile(path, "");
  struct stat created {};
  ASSERT_EQ(::lstat(path.c_str(), &created), 0);

  writeFile(path, "x");  // written meanwhile: kept
  cleanupEmptyStateTemp(path, created);
  EXPECT_TRUE(entryExists(path));

  ::unlink(path.c_str());
  writeFile(v.file + ".other", "");  // another empty file moved into place: kept
  ::rename((v.file + ".other").c_str(), path.c_str());
  struct stat other {};
  ASSERT_EQ(::lstat(path.c_str(), &other), 0);
  // The file system may give the new file the inode number of the one just unlinked. The two could
  // then not be told apart, so the check runs only when the numbers differ.
  if (other.st_ino != created.st_ino) {
    cleanupEmptyStateTemp(path, created);
    EXPECT_TRUE(entryExists(path));
  }
  cleanupEmptyStateTemp(path, other);
  EXPECT_FALSE(entryExists(path));
  cleanupEmptyStateTemp(path, other);  // nothing there: nothing happens
}

// A remembered context that the node signs now.
RememberedContext rememberedNow(const LocalPolicy& p, const std::string& audience) {
  RememberedContext c;
  c.version = 1;
  c.kind = "remembered-session";
  c.purpose = "refresh";
  c.audience = audience;
  c.network = "net-1";
  c.device = p.device;
  c.requestID = "request-00000001";
  c.publicKey = p.deviceKey;
  c.nonce = EncodeURL(std::string(32, 'n'));
  c.generation = 4;
  c.resultKeyHash = Hash("k");
  c.issued = now();
  // Derived from the stored issue time and not from a second clock reading, so the lifetime is
  // exactly 30 seconds even if the clock ticks in between.
  c.expires = c.issued + 30;
  return c;
}

[[maybe_unused]] SessionContext sessionNow(const LocalPolicy& p, const std::string& audience) {
  SessionContext c;
  c.version = 1;
  c.kind = "session";
  c.purpose = "restore";
  c.audience = audience;
  c.network = "net-1";
  c.device = p.device;
  c.loginDevice = "phone-1";
  c.requestID = "request-00000001";
  c.nonce = EncodeURL(std::string(32, 'n'));
  c.generation = 1;
  c.resultKeyHash = Hash("k");
  c.issued = now();
  c.expires = c.issued + 30;
  return c;
}

void pinOrigin(const Node& node, const std::string& audience) {
  privateJSON(node.file(kSessionOriginFile), SessionOrigin{audience});
}

TEST(RememberedProof, SignsForThePinnedAudience) {
  Vault v;
  const std::string audience = "https://app.example.test/";
  RememberedContext c = rememberedNow(v.server->Policy, audience);

  // No origin: the file's own failure, before the device key is touched.
  v.server->credentials.device = "not a key";
  try {
    RememberedProof(*v.server, c);
    ADD_FAILURE() << "signed without an origin";
  } catch (const std::exception& e) {
    // With the device credential spoiled above, touching the key first would give another failure
    // than a missing file.
    EXPECT_TRUE(isMissing(e)) << e.what();
  }
  v.server->credentials.device = v.node.credentials().device;

  pinOrigin(v.node, "http://app.example.test/");
  // This origin also differs from the context's audience, yet the code is not
  // "remembered_context_denied": the pinned origin is judged by itself before the two are
  // compared.
  EXPECT_EQ(CodeOf([&] { RememberedProof(*v.server, c); }), "invalid_audience");

  pinOrigin(v.node, audience);
  Signed proof = RememberedProof(*v.server, c);
  EXPECT_EQ(verifiedBody(proof, v.server->Policy.deviceKey), Canonical(c));

  c.audience = "https://elsewhere.example.test/";
  EXPECT_EQ(CodeOf([&] { RememberedProof(*v.server, c); }), "remembered_context_denied");
}

TEST(SessionProof, OriginFileMustBePinnedPrivately) {
  Vault v;
  const std::string audience = "https://app.example.test/";
  const std::string origin = v.node.file(kSessionOriginFile);
  // Here a missing file gets the same code as a file that breaks the rules, whereas
  // RememberedProof above lets the missing-file failure through.
  EXPECT_EQ(CodeOf([&] { pinnedAudience(*v.server); }), "session_origin_not_pinned");
  pinOrigin(v.node, audience);
  EXPECT_EQ(pinnedAudience(*v.server), audience);

  // The JSON text is 40 bytes long: 13 before the audience, 25 for it and 2 after. Adding 4097 -
  // 40 = 4057 spaces gives exactly one byte more than is read, and trailing spaces keep the JSON
  // valid.
  const std::vector<std::pair<const char*, std::function<void()>>> breaks = {
      {"mode 0640", [&] { ::chmod(origin.c_str(), 0640); }},
      {"4097 bytes", [&] { writeFile(origin, "{\"audience\":\"" + audience + "\"}" + std::string(4097 - 40, ' ')); }},
      {"symbolic link",
       [&] {
         ::rename(origin.c_str(), (origin + ".real").c_str());
         ASSERT_EQ(::symlink((origin + ".real").c_str(), origin.c_str()), 0);
       }},
      {"unknown key", [&] { writeFile(origin, "{\"audience\":\"" + audience + "\",\"x\":1}"); }},
  };
  for (const auto& [name, breakIt] : breaks) {
    ::unlink(origin.c_str());
    ::unlink((origin + ".real").c_str());
    // Both names are unlinked first, so the link left by one case cannot redirect this write, and
    // every case starts from a good file.
    pinOrigin(v.node, audience);
    breakIt();
    EXPECT_EQ(CodeOf([&] { pinnedAudience(*v.server); }), "session_origin_not_pinned") << name;
  }
  // 4096 bytes are still read.
  ::unlink(origin.c_str());
  const std::string body = "{\"audience\":\"" + audience + "\"}";
  writeFile(origin, body + std::string(4096 - body.size(), ' '));
  ::chmod(origin.c_str(), 0600);
  EXPECT_EQ(pinnedAudience(*v.server), audience);
}

}  // namespace
}  // namespace security
