#include "security/semantic/encoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <sstream>

#include "security/semantic/encoder_fixture.h"

namespace security {
namespace {

using testing::RuntimeTree;

// Covers both the stream operator and the printer GoogleTest uses in failure messages, so a
// failing assertion does not print the paths and hashes either.
TEST(LocalEmbeddingProcessTest, PrintsOnlyAFixedText) {
  LocalEmbeddingProcess c;
  c.executable = "/secret/python";
  c.modelHash = std::string(64, 'a');
  std::ostringstream s;
  s << c;
  EXPECT_EQ(s.str(), "<private-embedding-process>");
  EXPECT_EQ(::testing::PrintToString(c), "<private-embedding-process>");
}

// The pins go in as "/s", "/e" and must come out sorted. Empty runtime fields are left out, and
// once set they stand before the other keys. The identity is the hash of this exact text, so
// reordering a key would change it.
TEST(LocalEmbeddingProcessTest, KeyOrderAndOmission) {
  LocalEmbeddingProcess c;
  c.executable = "/e";
  c.script = "/s";
  c.directory = "/d";
  c.modelRoot = "/m";
  c.modelHash = "mh";
  c.manifestHash = "fh";
  c.dimensions = 384;
  c.pins = Map<std::string>{{"/s", "2"}, {"/e", "1"}};
  const std::string tail = R"("executable":"/e","script":"/s","directory":"/d","model_root":"/m",)"
                           R"("model_hash":"mh","manifest_hash":"fh","dimensions":384,"pins":{"/e":"1","/s":"2"}})";
  EXPECT_EQ(Canonical(c), "{" + tail);
  c.runtimeRoot = "/r";
  c.runtimeManifestHash = "rh";
  EXPECT_EQ(Canonical(c), R"({"runtime_root":"/r","runtime_manifest_hash":"rh",)" + tail);
  EXPECT_EQ(embeddingProcessIdentity(c), Hash(Canonical(c)));
}

// The accepted cases sit on the limits: 32 texts of 2048 bytes make exactly 65536. In the last
// case each text is valid alone and only the sum, 8 times 8192 plus 1, is too large. The NUL case
// passes an explicit length because the string would otherwise end at the NUL.
TEST(EmbeddingInputTest, Rules) {
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::string> texts;
    bool ok;
  } cases[] = {
      {"one query", "query", {"hello"}, true},
      {"passages", "passage", {"a", "b"}, true},
      {"32 texts of 2048 bytes", "query", std::vector<std::string>(32, std::string(2048, 'x')), true},
      {"a text of 8192 bytes", "query", {std::string(8192, 'x')}, true},
      {"mode Query", "Query", {"hello"}, false},
      {"no texts", "query", {}, false},
      {"33 texts", "query", std::vector<std::string>(33, "x"), false},
      {"an empty text", "query", {"a", ""}, false},
      {"a text of 8193 bytes", "query", {std::string(8193, 'x')}, false},
      {"a NUL", "query", {std::string("a\0b", 3)}, false},
      {"invalid UTF-8", "query", {"caf\xe9"}, false},
      {"65537 bytes in all", "query", {std::string(8192, 'x'), std::string(8192, 'x'), std::string(8192, 'x'),
                                       std::string(8192, 'x'), std::string(8192, 'x'), std::string(8192, 'x'),
                                       std::string(8192, 'x'), std::string(8192, 'x'), "y"},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { checkEmbeddingInput(c.mode, c.texts); }), c.ok ? "" : "embedding_process_input")
        << c.name;
  }
}

class EncoderTest : public testing::EncoderFixture {
 protected:
  // Builds a new encoder at each call, so the construction checks run again on the tree as it is
  // at that moment.
  std::shared_ptr<LocalEmbeddingEncoder> encoder(const EmbeddingTiming& timing = {}) {
    return NewLocalProcessEmbeddingEncoder(tree.config, timing);
  }
  // The code may come from construction or from the encode call; both run inside the lambda.
  std::string encodeCode(const std::vector<std::string>& texts = {"a query"}) {
    return CodeOf([&] { encoder()->encode("query", texts); });
  }
};

TEST_F(EncoderTest, Construction) {
  using Edit = std::function<void(RuntimeTree&)>;
  // The cases that change files come last, each on a new tree.
  struct Case {
    const char* name;
    Edit edit;
    const char* code;
    // True when the edit damages files on disk, which restoring the configuration cannot undo.
    bool files = false;
  } cases[] = {
      {"model hash not hex", [](RuntimeTree& t) { t.config.modelHash = "abc"; }, "embedding_process_configuration"},
      {"manifest hash not hex", [](RuntimeTree& t) { t.config.manifestHash = std::string(64, 'G'); },
       "embedding_process_configuration"},
      {"383 dimensions", [](RuntimeTree& t) { t.config.dimensions = 383; }, "embedding_process_configuration"},
      {"two pins", [](RuntimeTree& t) { t.config.pins.erase(t.modelManifest()); },
       "embedding_process_configuration"},
      {"33 pins",
       [](RuntimeTree& t) {
         // Thirty more on top of the tree's three pins make 33, one over the limit. The paths need
         // not exist, because the configuration is refused before a file is opened.
         for (int i = 0; i < 30; ++i) t.config.pins["/pin/" + std::to_string(i)] = Hash("x");
       },
       "embedding_process_configuration"},
      {"script not pinned",
       [](RuntimeTree& t) {
         // One pin is removed and another added, so the count stays at three and the missing
         // script is the only broken rule.
         t.config.pins.erase(t.script());
         t.config.pins[t.root + "/python/lib/python3.11/os.py"] = Hash("x");
       },
       "embedding_process_configuration"},
      {"model manifest pinned with another hash",
       [](RuntimeTree& t) { t.config.manifestHash = Hash("another"); }, "embedding_process_configuration"},
      {"working directory with a trailing slash", [](RuntimeTree& t) { t.config.directory += "/"; },
       "embedding_process_directory"},
      {"working directory through a link",
       [](RuntimeTree& t) {
         ::symlink(t.work.c_str(), (t.base + "/work-link").c_str());
         t.config.directory = t.base + "/work-link";
       },
       "embedding_process_directory"},
      {"model directory a file",
       [](RuntimeTree& t) {
         // The manifest pin moves along with the model root so that the configuration check
         // passes. The directory check runs before the pins are probed, so the impossible path
         // below the script is not reached.
         t.config.modelRoot = t.script();
         t.config.pins.erase(t.modelManifest());
         t.config.pins[t.script() + "/manifest.json"] = t.config.manifestHash;
       },
       "embedding_process_directory"},
      {"a pinned file missing",
       [](RuntimeTree& t) { t.config.pins[t.base + "/missing"] = Hash("x"); }, "local_readiness_pin_unavailable"},
      {"the runtime's inventory changed", [](RuntimeTree& t) { t.config.runtimeManifestHash = Hash("x"); },
       "embedding_runtime_manifest"},
      {"model directory missing", [](RuntimeTree& t) { std::filesystem::remove_all(t.model); },
       "embedding_process_directory", true},
      {"a pinned file changed", [](RuntimeTree& t) { testing::writeText(t.script(), "# changed\n"); },
       "local_readiness_pin_changed", true},
  };
  LocalEmbeddingProcess valid = tree.config;
  for (const auto& c : cases) {
    if (c.files) {
      // A new tree gets a new random base directory, so the saved valid configuration must be
      // taken again as well; the old one names paths that are gone.
      std::filesystem::remove_all(tree.base);
      tree = testing::makeRuntimeTree();
      valid = tree.config;
    }
    tree.config = valid;
    c.edit(tree);
    EXPECT_EQ(CodeOf([&] { encoder(); }), c.code) << c.name;
  }
  // The last case left the script changed, yet the code is the one for the context: a missing
  // parent is refused before the files are looked at.
  EXPECT_EQ(CodeOf([&] { NewLocalProcessEmbeddingEncoderContext(std::nullopt, tree.config); }),
            "embedding_process_context");
}

// Sets, clears or removes environment variables for one test.
class ScopedEnvironment {
 public:
  // A null value removes the variable. Set each name only once per object: the destructor restores
  // in the order of saving, so a second entry for a name would put back the test's value instead
  // of the original.
  void set(const char* name, const char* value) {
    remember(name);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* v = ::getenv(name);
    // The value is copied because a later setenv may invalidate the pointer getenv returned. An
    // empty optional records that the variable was not set.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EncoderTest, ExactCommandLineEnvironmentAndDirectory) {
  auto e = encoder();
  // Set after the encoder was built, which shows that the environment is read at each call. TMPDIR
  // and PYTHONPATH are set but must not reach the child, the empty PATH is passed on as "PATH=",
  // and the unset names are left out.
  ScopedEnvironment env;
  env.set("PATH", "");
  env.set("LANG", nullptr);
  env.set("LC_ALL", "C.UTF-8");
  env.set("SYSTEMROOT", nullptr);
  env.set("WINDIR", nullptr);
  env.set("TEMP", "/var/tmp");
  env.set("TMP", nullptr);
  env.set("TMPDIR", "/tmp");
  env.set("PYTHONPATH", "/elsewhere");
  LocalEmbeddingBatch b = e->encode("passage", {"first text", "second text"});
  EXPECT_EQ(b.dimensions, 384);
  EXPECT_EQ(b.mode, "passage");
  EXPECT_EQ(b.textHashes, (std::vector<std::string>{Hash("first text"), Hash("second text")}));
  // Exactly one start for construction and one encode together, so building the encoder started no
  // child.
  ASSERT_EQ(tree.starts().size(), 1u);
  testing::StandInStart s = tree.starts()[0];
  EXPECT_EQ(s.argv, (std::vector<std::string>{tree.interpreter(), "-I", "-B", tree.script(), "--model-root",
                                              tree.model, "--model-hash", tree.config.manifestHash,
                                              "--runtime-root", tree.root}));
  EXPECT_EQ(s.env, (std::vector<std::string>{"HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1",
                                             "HF_HUB_DISABLE_TELEMETRY=1", "CUDA_VISIBLE_DEVICES=",
                                             "TOKENIZERS_PARALLELISM=false", "PATH=", "LC_ALL=C.UTF-8",
                                             "TEMP=/var/tmp"}));
  EXPECT_EQ(s.cwd, tree.work);
}

TEST_F(EncoderTest, WithoutPackagedRuntime) {
  tree.config.runtimeRoot.clear();
  tree.config.runtimeManifestHash.clear();
  // Reported versions are not compared without a runtime.
  tree.setFaults({"extra_version"});
  LocalEmbeddingBatch b = encoder()->encode("query", {"hello"});
  EXPECT_EQ(b.vectors.size(), 1u);
  ASSERT_EQ(tree.starts().size(), 1u);
  // Without a runtime root the last argument is the manifest hash, as no further pair follows it.
  EXPECT_EQ(tree.starts()[0].argv.back(), tree.config.manifestHash);
}

// The first two texts share "red" and "fox", while the first and third have no word in common. The
// vectors have a length close to 1, so the dot product serves as their cosine similarity.
TEST_F(EncoderTest, VectorsFollowSharedWords) {
  LocalEmbeddingBatch b = encoder()->encode("passage", {"the red fox", "a red fox jumps", "quiet blue lake"});
  auto dot = [&](size_t i, size_t j) {
    double s = 0;
    for (size_t k = 0; k < 384; ++k) s += double(b.vectors[i][k]) * b.vectors[j][k];
    return s;
  };
  EXPECT_GT(dot(0, 1), dot(0, 2));
  EXPECT_GT(dot(0, 1), 0.5);
}

TEST_F(EncoderTest, InvalidInputStartsNoChild) {
  EXPECT_EQ(CodeOf([&] { encoder()->encode("Query", {"hello"}); }), "embedding_process_input");
  EXPECT_EQ(encodeCode({""}), "embedding_process_input");
  // An empty log after both refusals shows that the input is checked before a child is started.
  EXPECT_TRUE(tree.starts().empty());
}

// An empty code means that the reply must be accepted in spite of the fault.
struct FaultCase {
  const char* fault;
  const char* code;
};

class EncoderFaultTest : public EncoderTest {
 protected:
  // Each case builds its own encoder, whose construction checks the pins. The script must
  // therefore be put back byte for byte as the tree was made, or the case after one that changed
  // it would fail before its own fault took effect.
  void run(const std::vector<FaultCase>& cases) {
    for (const auto& c : cases) {
      // The pinned script changed by a case is restored.
      testing::writeFile(tree.script(), "# the encoder script\n", 0600);
      tree.setFaults({c.fault});
      EXPECT_EQ(CodeOf([&] { encoder(testing::shortTiming())->encode("query", {"a query"}); }), c.code) << c.fault;
      // A grandchild holds standard output for two seconds.
      testing::expectNoChildren();
    }
  }
};

// The codes show which step refuses. Malformed JSON, a wrong manifest hash and wrong dimensions
// stop in encode itself, while the model hash, the text hashes, the vector length and the
// authorization flag stop in the batch check. A length of 1.0015 passes and 1.0025 does not, so
// the tolerance lies between them.
TEST_F(EncoderFaultTest, Replies) {
  run({
      {"length_1.0015", ""},
      {"bad_json", "embedding_process_reply"},
      {"extra_key", "embedding_process_reply"},
      {"duplicate_key", "embedding_process_reply"},
      {"second_value", "embedding_process_reply"},
      {"wrong_manifest_hash", "embedding_process_reply"},
      {"wrong_dimensions", "embedding_process_reply"},
      {"wrong_model_hash", "embedding_encoder_binding"},
      {"upper_text_hashes", "embedding_encoder_binding"},
      {"length_1.0025", "embedding_encoder_binding"},
      {"execution_authorized", "embedding_encoder_binding"},
  });
}

// The extra version fails on the count alone, seven against the inventory's six. In the last case
// the run and the reply are in order, and only the file check after the child finds the changed
// script.
TEST_F(EncoderFaultTest, Processes) {
  run({
      {"extra_version", "embedding_runtime_versions"},
      {"changed_version", "embedding_runtime_versions"},
      {"oversize", "embedding_process_unavailable"},
      {"exit_1", "embedding_process_unavailable"},
      {"grandchild", "embedding_process_unavailable"},
      {"touch_pin", "local_readiness_pin_changed"},
  });
}

// Ten vectors of 384 numbers make 3840 values and fit the reply's limit of 4096; eleven make 4224.
// Eleven texts are valid input, so the child does run and the refusal comes from decoding its
// reply.
TEST_F(EncoderTest, ValueBudgetAllowsTenTexts) {
  EXPECT_EQ(encodeCode(std::vector<std::string>(10, "some words")), "");
  EXPECT_EQ(encodeCode(std::vector<std::string>(11, "some words")), "embedding_process_reply");
}

// The measured time also includes building the encoder and its checks, which the margin of seven
// seconds has to cover.
TEST_F(EncoderTest, DeadlineKillsTheChild) {
  tree.setFaults({"sleep"});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CodeOf([&] { encoder(testing::shortTiming())->encode("query", {"hello"}); }),
            "embedding_process_unavailable");
  // The call's limit plus the kill and the drain, still far below the
  // child's 60 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::shortTiming().call + std::chrono::seconds(7));
}

TEST_F(EncoderTest, ParentContext) {
  std::stop_source stop;
  CallContext parent;
  parent.stop = stop.get_token();
  auto e = NewLocalProcessEmbeddingEncoderContext(parent, tree.config, testing::shortTiming());
  tree.setFaults({"sleep"});
  // Cancelled once the child runs (not during the verification before it).
  std::chrono::steady_clock::time_point stopped;
  std::thread canceller([&] {
    // Gives up after about five seconds and then cancels anyway, so the thread can be joined even
    // if no child starts.
    for (int i = 0; i < 500 && tree.starts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopped = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  EXPECT_EQ(CodeOf([&] { e->encode("query", {"hello"}); }), "embedding_process_unavailable");
  auto ended = std::chrono::steady_clock::now();
  // The other thread writes the stop time, so it may be read only after the join. The end time is
  // taken before it, to leave the join out of the measurement.
  canceller.join();
  EXPECT_LT(ended - stopped, std::chrono::milliseconds(2500));
  size_t started = tree.starts().size();
  // The same cancelled parent now gives another code: the first call lost a running child, while
  // this one is refused at the start of encode, and the unchanged count of starts confirms it.
  EXPECT_EQ(CodeOf([&] { e->encode("query", {"hello"}); }), "embedding_process_cancelled");
  EXPECT_EQ(tree.starts().size(), started);
}

TEST_F(EncoderTest, ConfigurationIsCopied) {
  LocalEmbeddingProcess c = tree.config;
  auto e = NewLocalProcessEmbeddingEncoder(c);
  // If the encoder still looked at the caller's object, the changed pin would fail the file check
  // and the changed model hash would fail the batch check.
  c.pins[tree.script()] = Hash("changed");
  c.modelHash = Hash("changed");
  EXPECT_EQ(CodeOf([&] { e->encode("query", {"hello"}); }), "");
}

}  // namespace
}  // namespace security
