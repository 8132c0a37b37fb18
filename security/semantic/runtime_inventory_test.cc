/*
 * Drives the packaged runtime's checks with GoogleTest: the name rule, quick and full
 * verification, the question whether the walk has already checked a pin, and the inventory cache.
 * The fixture supplies a valid tree on disk with a matching manifest and configuration; a table
 * case edits one of these and compares the error code that comes out, an empty code meaning that
 * nothing was thrown. The tables lean on the order of the checks, since an edit must get past the
 * earlier ones to show its own code. Edits touch real files, so the loops restore or rebuild the
 * tree between cases.
 */
#include "security/semantic/runtime_inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "security/semantic/encoder_fixture.h"

namespace security {
namespace {

using testing::RuntimeTree;
using testing::writeFile;

TEST(RuntimeRelativeTest, NameRule) {
  // Some refused names would still resolve inside the root, such as "python//x" and "python/./x".
  // The rule accepts only the clean spelling, so one file cannot be listed under two names.
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"python/bin/python3.11", true}, {"encoder/embeddings.py", true}, {"a", true},
      {"", false},                     {"/python/x", false},            {"python\\x", false},
      {".", false},                    {"..", false},                   {"../python", false},
      {"./python/x", false},           {"python/../x", false},          {"python//x", false},
      {"python/x/", false},            {"python/./x", false},           {"python/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runtimeRelative(c.name), c.ok) << c.name;
}

class RuntimeInventoryTest : public testing::EncoderFixture {
 protected:
  // Reduces a verification to its error code and drops the returned inventory; tests that need the
  // inventory call verifyEmbeddingRuntime themselves.
  std::string verify(bool full) {
    return CodeOf([&] { verifyEmbeddingRuntime(CallContext{}, full, tree.config); });
  }
};

TEST_F(RuntimeInventoryTest, ValidTreePassesBothModes) {
  EXPECT_EQ(verify(false), "");
  EXPECT_EQ(verify(true), "");
  auto m = verifyEmbeddingRuntime(CallContext{}, true, tree.config);
  // An ASSERT, because the pointer is dereferenced right below.
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->workerProtocol, 1);
  // The "two files" case in QuickModeRules relies on this count: it erases two of the four entries
  // and expects the remaining two to be refused.
  EXPECT_EQ(m->files.size(), 4u);
  EXPECT_EQ(CodeOf([&] { VerifyLocalEmbeddingRuntime(tree.config); }), "");
}

TEST_F(RuntimeInventoryTest, NoPackagedRuntime) {
  LocalEmbeddingProcess c = tree.config;
  // Root and hash must be cleared together. With only one of them empty the configuration is
  // refused, as the first two cases of QuickModeRules show.
  c.runtimeRoot.clear();
  c.runtimeManifestHash.clear();
  EXPECT_EQ(verifyEmbeddingRuntime(CallContext{}, true, c), nullptr);
}

// One rule broken at a time, in quick mode (and so in full mode too).
TEST_F(RuntimeInventoryTest, QuickModeRules) {
  using Edit = std::function<void(RuntimeTree&)>;
  // Edits the decoded manifest and writes it out again. The cases built on it expect codes from
  // checks after the hash comparison, so the configured hash has to follow the new text. The
  // callback is captured by value because the returned Edit outlives this call.
  auto manifest = [](std::function<void(EmbeddingRuntimeManifest&)> f) {
    return Edit([f](RuntimeTree& t) {
      f(t.manifest);
      t.writeManifest();
    });
  };
  // Stores any text as the manifest and configures its true hash, so a refusal comes from the size
  // or the decoding and not from a hash mismatch. The text of 8388609 bytes is one byte over
  // kRuntimeManifestMaxBytes.
  auto rawManifest = [](std::string raw) {
    return Edit([raw](RuntimeTree& t) {
      writeFile(t.root + "/runtime-manifest.json", raw, 0600);
      t.config.runtimeManifestHash = Hash(raw);
    });
  };
  // Adds an inventory entry without creating the file. Full mode must still give the inventory's
  // own code, which shows that the entry is judged before the tree is compared with it.
  auto entry = [](std::string name, EmbeddingRuntimeFile f) {
    return Edit([name, f](RuntimeTree& t) {
      t.manifest.files[name] = f;
      t.writeManifest();
    });
  };
  // Size and hash are well formed here, so a case using this entry can fail only on its name.
  const EmbeddingRuntimeFile small{1, Hash("x"), false};
  struct Case {
    const char* name;
    Edit edit;
    const char* code;
  } cases[] = {
      {"only the root", [](RuntimeTree& t) { t.config.runtimeManifestHash.clear(); },
       "embedding_runtime_configuration"},
      {"only the hash", [](RuntimeTree& t) { t.config.runtimeRoot.clear(); }, "embedding_runtime_configuration"},
      {"root with a trailing slash", [](RuntimeTree& t) { t.config.runtimeRoot += "/"; },
       "embedding_runtime_configuration"},
      {"relative root", [](RuntimeTree& t) { t.config.runtimeRoot = "runtime"; }, "embedding_runtime_configuration"},
      {"uppercase hash",
       [](RuntimeTree& t) {
         // The cast matters because toupper is undefined for negative char values. The digest
         // keeps its value, so only the spelling in capitals is refused.
         for (char& c : t.config.runtimeManifestHash) c = char(std::toupper(static_cast<unsigned char>(c)));
       },
       "embedding_runtime_configuration"},
      {"root through a link",
       [](RuntimeTree& t) {
         // The link leads to the valid tree, so the link itself is the only thing wrong. A failed
         // ASSERT inside a lambda leaves the lambda, not the test.
         ASSERT_EQ(::symlink(t.root.c_str(), (t.base + "/link").c_str()), 0);
         t.config.runtimeRoot = t.base + "/link";
       },
       "embedding_runtime_path"},
      {"missing root", [](RuntimeTree& t) { t.config.runtimeRoot = t.base + "/none"; }, "embedding_runtime_path"},
      {"manifest missing", [](RuntimeTree& t) { ::unlink((t.root + "/runtime-manifest.json").c_str()); },
       "embedding_runtime_manifest"},
      {"manifest hash differs", [](RuntimeTree& t) { t.config.runtimeManifestHash = Hash("other"); },
       "embedding_runtime_manifest"},
      {"manifest of 8388609 bytes", rawManifest(std::string(8388609, ' ')), "embedding_runtime_manifest"},
      {"manifest a link",
       [](RuntimeTree& t) {
         std::string path = t.root + "/runtime-manifest.json";
         ::rename(path.c_str(), (t.base + "/manifest.json").c_str());
         // The moved manifest still has the configured hash when read through the link, so the
         // refusal is for the link and not for the content.
         ASSERT_EQ(::symlink((t.base + "/manifest.json").c_str(), path.c_str()), 0);
       },
       "embedding_runtime_manifest"},
      {"manifest not JSON", rawManifest("{\"version\":1"), "embedding_runtime_schema"},
      {"manifest with an extra key", rawManifest("{\"version\":1,\"extra\":true}"), "embedding_runtime_schema"},
      {"version 2", manifest([](auto& m) { m.version = 2; }), "embedding_runtime_schema"},
      {"kind", manifest([](auto& m) { m.kind = "memory-runtime"; }), "embedding_runtime_schema"},
      {"platform", manifest([](auto& m) { m.platform = "darwin"; }), "embedding_runtime_schema"},
      {"architecture", manifest([](auto& m) { m.architecture = "arm64"; }), "embedding_runtime_schema"},
      {"executable name", manifest([](auto& m) { m.executable = "python/bin/python3"; }), "embedding_runtime_schema"},
      {"encoder name", manifest([](auto& m) { m.encoder = "encoder/main.py"; }), "embedding_runtime_schema"},
      {"a seventh package", manifest([](auto& m) { m.versions["pillow"] = "10.4.0"; }), "embedding_runtime_schema"},
      {"two files", manifest([](auto& m) { m.files.erase("python/lib/python3.11/os.py"); m.files.erase(m.encoder); }),
       "embedding_runtime_schema"},
      {"torch without +cpu", manifest([](auto& m) { m.versions["torch"] = "2.3.1"; }), "embedding_runtime_versions"},
      {"an empty version", manifest([](auto& m) { m.versions["numpy"] = ""; }), "embedding_runtime_versions"},
      {"a version of 97 bytes", manifest([](auto& m) { m.versions["tokenizers"] = std::string(97, '1'); }),
       "embedding_runtime_versions"},
      {"a version with NUL", manifest([](auto& m) { m.versions["python"] = std::string("3.11\0x", 6); }),
       "embedding_runtime_versions"},
      {"a package missing",
       manifest([](auto& m) {
         // Swapping one package for another keeps the count, so this gets past the count rule that
         // makes "a seventh package" a schema error and is caught by the missing name.
         m.versions.erase("safetensors");
         m.versions["pillow"] = "10.4.0";
       }),
       "embedding_runtime_versions"},
      {"configured interpreter elsewhere",
       [](RuntimeTree& t) { t.config.executable = t.root + "/python/bin/../bin/python3.11"; },
       "embedding_runtime_entry"},
      {"configured script elsewhere", [](RuntimeTree& t) { t.config.script = t.base + "/embeddings.py"; },
       "embedding_runtime_entry"},
      {"an entry for the manifest itself", entry("runtime-manifest.json", small), "embedding_runtime_inventory"},
      {"a second file beside the encoder", entry("encoder/helpers.py", small), "embedding_runtime_inventory"},
      {"a name beginning with ./", entry("./python/x.py", small), "embedding_runtime_inventory"},
      {"a name under python/ with ..", entry("python/../encoder/x.py", small), "embedding_runtime_inventory"},
      {"a size over 512 MiB", entry("python/big", {536870913, Hash("x"), false}), "embedding_runtime_inventory"},
      {"a negative size", entry("python/neg", {-1, Hash("x"), false}), "embedding_runtime_inventory"},
      {"an uppercase hash", entry("python/upper", {1, std::string(64, 'A'), false}), "embedding_runtime_inventory"},
      {"a total over 2 GiB",
       manifest([](auto& m) {
         // Each part is exactly at the per-file limit of 536870912, so no single entry is refused.
         // Five of them make 2684354560, over the total limit of 2147483648.
         for (int i = 0; i < 5; ++i) m.files["python/part" + std::to_string(i)] = {536870912, Hash("x"), false};
       }),
       "embedding_runtime_inventory"},
      {"interpreter not executable", manifest([](auto& m) { m.files[m.executable].executable = false; }),
       "embedding_runtime_entry"},
      {"interpreter pin differs", [](RuntimeTree& t) { t.config.pins[t.interpreter()] = Hash("other"); },
       "embedding_runtime_entry"},
      {"script pin differs", manifest([](auto& m) { m.files[m.encoder].sha256 = Hash("other"); }),
       "embedding_runtime_entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies only the in-memory description; what an edit does on disk is undone separately below.
    RuntimeTree saved = tree;
    c.edit(tree);
    EXPECT_EQ(verify(false), c.code);
    // Full mode must report the same code, as it makes the quick checks before it walks the tree.
    EXPECT_EQ(verify(true), c.code);
    // Undo on disk what the edit changed there.
    ::unlink((tree.base + "/link").c_str());
    if (::access((tree.base + "/manifest.json").c_str(), F_OK) == 0) ::unlink((tree.base + "/manifest.json").c_str());
    ::unlink((tree.root + "/runtime-manifest.json").c_str());
    // The clean manifest and configuration must be back before the rewrite, or the edited
    // inventory would be written out again.
    tree = saved;
    tree.writeManifest();
    // Stops the test if the undo failed, since later cases would then show the leftovers of this
    // one.
    ASSERT_EQ(verify(false), "");
  }
}

TEST_F(RuntimeInventoryTest, TorchWithCpuSuffixPasses) {
  // Differs from the refused "2.3.1" in number as well as suffix, so the rule is seen to ask for
  // the suffix and not for one fixed release.
  tree.manifest.versions["torch"] = "2.4.0+cpu";
  tree.writeManifest();
  EXPECT_EQ(verify(true), "");
}

// The full walk against a tree changed after its inventory was written;
// quick mode does not look at the tree.
TEST_F(RuntimeInventoryTest, FullModeRules) {
  using Edit = std::function<void(RuntimeTree&)>;
  const std::string lib = "/python/lib/python3.11/os.py";
  // The two content cases separate size from hash. "librarx" keeps the text at 23 bytes, so only
  // hashing finds it; the "!" makes 24 bytes, which already contradicts the inventory. Likewise
  // mode 0700 on the library passes the owner-only rule that refuses 0640, but contradicts the
  // listed executable flag.
  struct Case {
    const char* name;
    Edit edit;
    const char* code;
  } cases[] = {
      {"an unlisted file", [](RuntimeTree& t) { writeFile(t.root + "/python/extra.py", "", 0600); },
       "embedding_runtime_inventory"},
      {"a listed file removed", [&](RuntimeTree& t) { ::unlink((t.root + lib).c_str()); },
       "embedding_runtime_inventory"},
      {"a file of mode 0640", [&](RuntimeTree& t) { ::chmod((t.root + lib).c_str(), 0640); },
       "embedding_runtime_path"},
      {"a directory of mode 0750", [](RuntimeTree& t) { ::chmod((t.root + "/encoder").c_str(), 0750); },
       "embedding_runtime_path"},
      {"the root of mode 0701", [](RuntimeTree& t) { ::chmod(t.root.c_str(), 0701); }, "embedding_runtime_path"},
      {"a link in the tree",
       [](RuntimeTree& t) { ASSERT_EQ(::symlink("os.py", (t.root + "/python/lib/link.py").c_str()), 0); },
       "embedding_runtime_path"},
      {"an execute bit added", [&](RuntimeTree& t) { ::chmod((t.root + lib).c_str(), 0700); },
       "embedding_runtime_inventory"},
      {"a different size", [&](RuntimeTree& t) { writeFile(t.root + lib, "# the standard library!\n", 0600); },
       "embedding_runtime_inventory"},
      {"one byte changed", [&](RuntimeTree& t) { writeFile(t.root + lib, "# the standard librarx\n", 0600); },
       "embedding_runtime_changed"},
      {"a listed file replaced by a directory",
       [&](RuntimeTree& t) {
         ::unlink((t.root + lib).c_str());
         // Mode 0700 is acceptable for a directory, so the code comes from the listed file being
         // absent and not from the permissions.
         ASSERT_EQ(::mkdir((t.root + lib).c_str(), 0700), 0);
       },
       "embedding_runtime_inventory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These edits damage the tree itself, so it is built anew for each case. The old one is
    // removed first, while its base path is still known.
    std::filesystem::remove_all(tree.base);
    tree = testing::makeRuntimeTree();
    c.edit(tree);
    // Quick mode passing proves that the edit left the manifest and configuration intact, even
    // where the root's own mode was changed.
    EXPECT_EQ(verify(false), "");
    EXPECT_EQ(verify(true), c.code);
  }
}

// Only a pin the full walk has hashed to the same value counts as checked:
// a listed runtime file whose inventory hash is the pin.
TEST_F(RuntimeInventoryTest, PinsTheWalkChecks) {
  auto m = verifyEmbeddingRuntime(CallContext{}, true, tree.config);
  ASSERT_NE(m, nullptr);
  // Reused below with wrong paths, so that in those cases only the path can make the answer false.
  const std::string interpreterPin = tree.config.pins.at(tree.interpreter());
  struct Case {
    std::string path, pin;
    bool checked;
  } cases[] = {
      {tree.interpreter(), interpreterPin, true},
      {tree.script(), tree.config.pins.at(tree.script()), true},
      {tree.root + "/python/lib/python3.11/os.py", m->files.at("python/lib/python3.11/os.py").sha256, true},
      // Outside the runtime: hashed by the pin check alone.
      {tree.modelManifest(), tree.config.pins.at(tree.modelManifest()), false},
      // The listed file with another hash than the inventory's.
      {tree.interpreter(), Hash("another interpreter"), false},
      // Not a listed name: the manifest itself, a directory, an unlisted file.
      {tree.root + "/runtime-manifest.json", tree.config.runtimeManifestHash, false},
      {tree.root + "/python/bin", interpreterPin, false},
      {tree.root + "/python/bin/python3", interpreterPin, false},
      // A sibling of the root that shares its name as a prefix.
      {tree.root + "x/python/bin/python3.11", interpreterPin, false},
      {tree.root + "//python/bin/python3.11", interpreterPin, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pinCheckedByWalk(tree.config, *m, c.path, c.pin), c.checked) << c.path;

  LocalEmbeddingProcess none = tree.config;
  // Joining an empty root with the listed name gives exactly the path asked about, and the pin
  // matches too. An empty root therefore has to be ruled out by itself.
  none.runtimeRoot.clear();
  EXPECT_FALSE(pinCheckedByWalk(none, *m, "/python/bin/python3.11", interpreterPin));
}

TEST_F(RuntimeInventoryTest, EndedContextStopsTheWalk) {
  std::stop_source stop;
  CallContext ctx;
  ctx.stop = stop.get_token();
  // The token shares its state with the source, so the context handed out earlier sees this
  // request.
  stop.request_stop();
  // Quick mode succeeds under an ended context because only the walk consults it.
  EXPECT_EQ(CodeOf([&] { verifyEmbeddingRuntime(ctx, false, tree.config); }), "");
  EXPECT_EQ(CodeOf([&] { verifyEmbeddingRuntime(ctx, true, tree.config); }), "embedding_process_cancelled");
  // A negative timeout puts the deadline in the past. It replaces the stopped context, so the
  // deadline alone must end the walk.
  ctx = CallContext::WithTimeout(std::chrono::seconds(-1));
  EXPECT_EQ(CodeOf([&] { verifyEmbeddingRuntime(ctx, true, tree.config); }), "embedding_process_cancelled");
}

// The cache answers a known hash without decoding, keeps at most two
// inventories and stores only a text that hashes to its key.
TEST(RuntimeManifestCacheTest, KeepsTwoVerifiedEntries) {
  // These texts lack most fields, yet they decode: the parser leaves the rules on kind, versions
  // and files to the verification.
  std::string a = R"({"version":1,"kind":"a"})", b = R"({"version":1,"kind":"b"})", c = R"({"version":1,"kind":"c"})";
  const std::string garbage = "not json";
  EXPECT_EQ(parseEmbeddingRuntimeManifest(a, Hash(a))->kind, "a");
  // Text that cannot be decoded serves as a probe: an inventory can come back only from the cache.
  EXPECT_EQ(parseEmbeddingRuntimeManifest(garbage, Hash(a))->kind, "a");
  EXPECT_EQ(parseEmbeddingRuntimeManifest(b, Hash(b))->kind, "b");
  // Starting from an empty cache, a and b fill its two places, so c finds it full.
  EXPECT_EQ(parseEmbeddingRuntimeManifest(c, Hash(c))->kind, "c");
  // Storing the third emptied the cache first.
  EXPECT_EQ(CodeOf([&] { parseEmbeddingRuntimeManifest(garbage, Hash(a)); }), "embedding_runtime_schema");
  EXPECT_EQ(CodeOf([&] { parseEmbeddingRuntimeManifest(garbage, Hash(b)); }), "embedding_runtime_schema");
  // The two failed decodings in between stored nothing and left c in place.
  EXPECT_EQ(parseEmbeddingRuntimeManifest(garbage, Hash(c))->kind, "c");
  // A text under another text's hash is decoded but not stored.
  std::string d = R"({"version":1,"kind":"d"})";
  EXPECT_EQ(parseEmbeddingRuntimeManifest(d, Hash("elsewhere"))->kind, "d");
  // The same key now fails, which shows that the successful decoding of d above left no entry
  // under a hash that is not its own.
  EXPECT_EQ(CodeOf([&] { parseEmbeddingRuntimeManifest(garbage, Hash("elsewhere")); }), "embedding_runtime_schema");
}

}  // namespace
}  // namespace security
