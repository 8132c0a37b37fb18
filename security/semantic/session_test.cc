#include "security/semantic/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "security/semantic/encoder_fixture.h"

namespace security {
namespace {

using SteadyClock = std::chrono::steady_clock;
using testing::RuntimeTree;

// Each test opens the session itself, so it can edit the tree or choose the timing beforehand.
class SessionTest : public testing::EncoderFixture {
 protected:
  void TearDown() override {
    // The session is null in the test that opens its own ones. Closing twice is harmless, and
    // closing here stops the worker before the base fixture's teardown runs.
    if (session) session->Close();
    testing::EncoderFixture::TearDown();
  }
  void open(const EmbeddingTiming& timing = {}) { session = OpenLocalEmbeddingSession(tree.config, timing); }
  // Returns the refusal code, or an empty string when the request succeeds. Passing std::nullopt
  // exercises a request without a context.
  std::string encodeCode(std::optional<CallContext> parent = CallContext{}) {
    return CodeOf([&] { session->Encode(parent, "query", {"what did we decide"}); });
  }
  // The private directory the worker of the n-th start was given.
  std::string scratch(size_t n) {
    auto starts = tree.starts();
    // Relies on the session placing TMPDIR first in the worker's environment. "TMPDIR=" has seven
    // characters, so "TMPDIR=/tmp/a" yields "/tmp/a"; a start that was not logged yields an empty
    // path.
    if (starts.size() <= n || starts[n].env.empty()) return "";
    const std::string& first = starts[n].env[0];
    return first.starts_with("TMPDIR=") ? first.substr(7) : "";
  }
  static bool exists(const std::string& path) { return std::filesystem::exists(path); }
  std::shared_ptr<LocalEmbeddingSession> session;
};

TEST_F(SessionTest, OpeningNeedsWorkerProtocolOne) {
  struct Case {
    const char* name;
    std::function<void(RuntimeTree&)> edit;
    const char* code;
  } cases[] = {
      {"protocol 1", [](RuntimeTree&) {}, ""},
      {"no protocol",
       [](RuntimeTree& t) {
         t.manifest.workerProtocol = 0;
         t.writeManifest();
       },
       "embedding_worker_protocol"},
      {"protocol 2",
       [](RuntimeTree& t) {
         t.manifest.workerProtocol = 2;
         t.writeManifest();
       },
       "embedding_worker_protocol"},
      {"no packaged runtime",
       [](RuntimeTree& t) {
         // Both the root and its hash are cleared, which describes a configuration without a
         // packaged runtime instead of a half-filled one.
         t.config.runtimeRoot.clear();
         t.config.runtimeManifestHash.clear();
       },
       "embedding_worker_protocol"},
      {"a construction refusal", [](RuntimeTree& t) { t.config.dimensions = 768; },
       "embedding_process_configuration"},
      {"a changed pin", [](RuntimeTree& t) { testing::writeText(t.modelManifest(), "{}"); },
       "local_readiness_pin_changed"},
  };
  for (const auto& c : cases) {
    // Edits change both files and configuration, so every case gets a new tree. The old one is
    // removed first, while tree.base still names it.
    std::filesystem::remove_all(tree.base);
    tree = testing::makeRuntimeTree();
    c.edit(tree);
    // A refusal throws before Close is reached; an accepted configuration gives the empty code and
    // is closed at once.
    EXPECT_EQ(CodeOf([&] { OpenLocalEmbeddingSession(tree.config)->Close(); }), c.code) << c.name;
  }
  EXPECT_TRUE(tree.starts().empty()) << "opening started a process";
}

TEST_F(SessionTest, StartsLazilyAndServesRepeatedRequestsOnOneWorker) {
  open();
  EXPECT_TRUE(tree.starts().empty());
  for (int i = 0; i < 3; ++i) {
    LocalEmbeddingBatch b = session->Encode(CallContext{}, "passage", {"text " + std::to_string(i)});
    // The hash of the text in the batch ties each reply to its own request, so a reply left over
    // from the previous round would fail here.
    EXPECT_EQ(b.textHashes, std::vector<std::string>{Hash("text " + std::to_string(i))});
    EXPECT_EQ(b.modelHash, tree.config.modelHash);
  }
  auto starts = tree.starts();
  ASSERT_EQ(starts.size(), 1u);
  // The value after "--model-hash" is the configuration's manifestHash, not the modelHash that the
  // batch reports above.
  EXPECT_EQ(starts[0].argv,
            (std::vector<std::string>{tree.interpreter(), "-I", "-B", tree.script(), "--model-root", tree.model,
                                      "--model-hash", tree.config.manifestHash, "--runtime-root", tree.root,
                                      "--worker"}));
  // Guards the iterator range below, which takes entries 1 to 5. Entry 0 is TMPDIR, which differs
  // per start and is checked separately.
  ASSERT_GE(starts[0].env.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(starts[0].env.begin() + 1, starts[0].env.begin() + 6),
            (std::vector<std::string>{"HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1", "HF_HUB_DISABLE_TELEMETRY=1",
                                      "CUDA_VISIBLE_DEVICES=", "TOKENIZERS_PARALLELISM=false"}));
  EXPECT_EQ(starts[0].cwd, tree.work);
  std::string dir = scratch(0);
  std::string prefix = std::filesystem::temp_directory_path().string() + "/velmoren-embedding-";
  EXPECT_TRUE(dir.starts_with(prefix)) << dir;
  struct stat st {};
  // The directory lives as long as its worker, so its mode has to be read before Close.
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The worker writes this file through its own TMPDIR. It proves the directory was usable, and
  // makes Close remove one that is not empty.
  EXPECT_TRUE(exists(dir + "/worker-scratch"));
  // The session's encoder goes through the same worker.
  EXPECT_EQ(session->Encoder()->encode("query", {"again"}).vectors.size(), 1u);
  EXPECT_EQ(tree.starts().size(), 1u);
  session->Close();
  EXPECT_FALSE(exists(dir));
}

// Every failure of a request stops the worker and removes its directory;
// the next request starts a new worker in a new directory.
TEST_F(SessionTest, FailuresStopTheWorker) {
  // The codes fall into groups: a wrong ready frame, output that is no acceptable frame or a
  // worker that died, and a well-formed reply that does not fit the request or the configuration.
  // A changed library version has a code of its own.
  struct Case {
    const char* fault;
    const char* code;
  } cases[] = {
      {"bad_ready", "embedding_session_ready"},
      {"ready_request_id", "embedding_session_ready"},
      {"stale_id", "embedding_session_binding"},
      {"log_line", "embedding_session_unavailable"},
      {"die", "embedding_session_unavailable"},
      {"bad_json", "embedding_session_unavailable"},
      {"extra_key", "embedding_session_unavailable"},
      {"wrong_model_hash", "embedding_session_binding"},
      {"wrong_manifest_hash", "embedding_session_binding"},
      {"wrong_dimensions", "embedding_session_binding"},
      {"execution_authorized", "embedding_session_binding"},
      {"length_1.0025", "embedding_session_binding"},
      {"extra_version", "embedding_session_binding"},
      {"changed_version", "embedding_runtime_versions"},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each case starts a worker of its own.
    session->Suspend();
    session->Resume(CallContext{});
    tree.setFaults({c.fault});
    // Each case uses two starts: the first case has before = 0, fails on start 0 and recovers on
    // start 1, so the second case begins with before = 2.
    size_t before = tree.starts().size();
    EXPECT_EQ(encodeCode(), c.code);
    // Fatal, because scratch(before) below is meaningful once that start is in the log.
    ASSERT_EQ(tree.starts().size(), before + 1);
    EXPECT_FALSE(exists(scratch(before)));
    EXPECT_TRUE(testing::runningChildren().empty());
    tree.setFaults({});
    // No Resume is needed here: a failed request stops the worker but leaves the run active.
    EXPECT_EQ(encodeCode(), "");
    ASSERT_EQ(tree.starts().size(), before + 2);
    EXPECT_NE(scratch(before + 1), scratch(before));
  }
}

TEST_F(SessionTest, HungWorkerIsKilledAtTheDeadline) {
  open(testing::shortTiming());
  // Warms the worker, so the hang hits a request on a running worker and not its start.
  EXPECT_EQ(encodeCode(), "");
  tree.setFaults({"hang"});
  auto start = SteadyClock::now();
  EXPECT_EQ(encodeCode(), "embedding_session_cancelled");
  // The lower bound shows that the deadline ended the request and not some earlier failure; the
  // 500 ms are slack for timing.
  EXPECT_GE(SteadyClock::now() - start, testing::shortTiming().call - std::chrono::milliseconds(500));
  EXPECT_FALSE(exists(scratch(0)));
  EXPECT_TRUE(testing::runningChildren().empty());
}

TEST_F(SessionTest, WaitingForTheRequestLockEndsWithItsContext) {
  open(testing::shortTiming());
  EXPECT_EQ(encodeCode(), "");
  tree.setFaults({"hang"});
  auto first = std::async(std::launch::async, [&] { return encodeCode(); });
  // The log holds one line from the warm-up and one from the hanging request. Once both are there,
  // the first request holds the request lock and the next one has to wait for it.
  ASSERT_TRUE(tree.awaitRequests(2));
  auto start = SteadyClock::now();
  // The waiter brings a 300 ms context of its own; the bound below shows that it did not wait for
  // the first request to finish.
  EXPECT_EQ(encodeCode(CallContext::WithTimeout(std::chrono::milliseconds(300))), "embedding_session_cancelled");
  EXPECT_LT(SteadyClock::now() - start, std::chrono::milliseconds(1500));
  // The worker still serves the first request, which ends at its deadline.
  EXPECT_TRUE(exists(scratch(0)));
  EXPECT_EQ(first.get(), "embedding_session_cancelled");
  EXPECT_EQ(tree.starts().size(), 1u);
}

TEST_F(SessionTest, SuspendDuringARequest) {
  open();
  EXPECT_EQ(encodeCode(), "");
  tree.setFaults({"hang"});
  auto request = std::async(std::launch::async, [&] { return encodeCode(); });
  ASSERT_TRUE(tree.awaitRequests(2));
  auto start = SteadyClock::now();
  // Suspend needs the request lock that the hanging request holds, so it has to end the run first;
  // otherwise it would wait for the call deadline.
  session->Suspend();
  EXPECT_EQ(request.get(), "embedding_session_cancelled");
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(exists(scratch(0)));
  EXPECT_TRUE(testing::runningChildren().empty());
  tree.setFaults({});
  // The fault is gone, so this refusal comes from the suspended state alone, and the unchanged
  // start count shows that no worker was launched for it.
  EXPECT_EQ(encodeCode(), "embedding_session_cancelled");
  EXPECT_EQ(tree.starts().size(), 1u);
  session->Resume(CallContext{});
  EXPECT_EQ(encodeCode(), "");
  EXPECT_EQ(tree.starts().size(), 2u);
}

TEST_F(SessionTest, StateTable) {
  open();
  EXPECT_EQ(CodeOf([&] { session->Resume(CallContext{}); }), "embedding_session_already_active");
  // The session is still active here, yet the missing context is what gets reported, so the
  // context is checked before the state.
  EXPECT_EQ(CodeOf([&] { session->Resume(std::nullopt); }), "embedding_session_context");
  EXPECT_EQ(encodeCode(std::nullopt), "embedding_session_context");
  session->Suspend();
  session->Suspend();
  EXPECT_EQ(encodeCode(), "embedding_session_cancelled");
  // An expired context is refused and leaves the session suspended, which lets the next Resume
  // succeed.
  EXPECT_EQ(CodeOf([&] { session->Resume(CallContext::WithTimeout(std::chrono::seconds(-1))); }),
            "embedding_session_context");
  session->Resume(CallContext{});
  EXPECT_EQ(encodeCode(), "");
  session->Close();
  session->Close();
  EXPECT_EQ(encodeCode(), "embedding_session_closed");
  EXPECT_EQ(CodeOf([&] { session->Resume(CallContext{}); }), "embedding_session_context");
  EXPECT_FALSE(exists(scratch(0)));
  EXPECT_EQ(CodeOf([&] { session->Encode(CallContext{}, "query", {""}); }), "embedding_session_closed");
}

// The end of the context a run was resumed under kills the worker; the
// session is then suspended until the next Resume.
TEST_F(SessionTest, RunEndsWithItsParent) {
  open();
  session->Suspend();
  std::stop_source lending;
  CallContext parent;
  // Ties the run to a stop source the test controls, in the way a caller would lend the session
  // for a limited time.
  parent.stop = lending.get_token();
  session->Resume(parent);
  EXPECT_EQ(encodeCode(), "");
  lending.request_stop();
  // No session method is called between the stop and this check, so the session has to notice the
  // end of its parent by itself.
  testing::expectNoChildren();
  EXPECT_EQ(encodeCode(), "embedding_session_cancelled");
  // Works without a Suspend, because the end of the parent has already ended the run.
  session->Resume(CallContext{});
  EXPECT_EQ(encodeCode(), "");
  EXPECT_EQ(tree.starts().size(), 2u);
  EXPECT_FALSE(exists(scratch(0)));
}

// The worker's private directory lies in the node's temporary directory
// (TMPDIR): one that does not exist is a refusal of the session, and a
// relative one is taken from the node's working directory, so the worker,
// which runs elsewhere, is handed the directory the node made.
TEST_F(SessionTest, PrivateDirectoryFollowsTheNodesTemporaryDirectory) {
  // TMPDIR and the working directory belong to the whole process, so they are put back even when
  // an ASSERT leaves the test early. The destructor runs before TearDown. The optional tells an
  // unset variable from an empty one.
  struct Restore {
    std::optional<std::string> tmpdir;
    std::filesystem::path cwd = std::filesystem::current_path();
    Restore() {
      if (const char* v = ::getenv("TMPDIR")) tmpdir = v;
    }
    ~Restore() {
      if (tmpdir) {
        ::setenv("TMPDIR", tmpdir->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
      std::filesystem::current_path(cwd);
    }
  } restore;
  open();

  // Set after opening: the temporary directory is looked up when a worker starts, not when the
  // session opens.
  ASSERT_EQ(::setenv("TMPDIR", (tree.base + "/missing").c_str(), 1), 0);
  EXPECT_EQ(encodeCode(), "embedding_session_unavailable");
  EXPECT_TRUE(tree.starts().empty());

  ASSERT_EQ(::mkdir((tree.base + "/relative").c_str(), 0700), 0);
  std::filesystem::current_path(tree.base);
  ASSERT_EQ(::setenv("TMPDIR", "relative", 1), 0);
  EXPECT_EQ(encodeCode(), "");
  const std::string dir = scratch(0);
  // The worker must be handed the absolute path, as "relative" would name another place from its
  // own working directory.
  EXPECT_TRUE(dir.starts_with(tree.base + "/relative/velmoren-embedding-")) << dir;
  EXPECT_TRUE(exists(dir + "/worker-scratch")) << dir;
  session->Close();
  EXPECT_FALSE(exists(dir));
}

TEST_F(SessionTest, InputRulesLeaveTheWorker) {
  open();
  EXPECT_EQ(encodeCode(), "");
  // Too many texts for one request. The refusal concerns the caller's input, so the worker stays
  // up, as the single start below confirms.
  EXPECT_EQ(CodeOf([&] { session->Encode(CallContext{}, "query", std::vector<std::string>(33, "x")); }),
            "embedding_process_input");
  EXPECT_EQ(encodeCode(), "");
  EXPECT_EQ(tree.starts().size(), 1u);
}

TEST_F(SessionTest, ChangedPinStopsTheWorkerBeforeSending) {
  open();
  EXPECT_EQ(encodeCode(), "");
  // Rewrites a pinned file under a running worker; the check made at opening would not notice
  // this.
  testing::writeText(tree.modelManifest(), R"({"model_hash":"changed"})");
  EXPECT_EQ(encodeCode(), "local_readiness_pin_changed");
  EXPECT_FALSE(exists(scratch(0)));
  EXPECT_TRUE(testing::runningChildren().empty());
}

TEST_F(SessionTest, ChangedRuntimeFileStopsTheWorker) {
  open();
  EXPECT_EQ(encodeCode(), "");
  // A changed file of the packaged runtime is reported with a different code than a changed pin.
  testing::writeText(tree.root + "/python/lib/python3.11/os.py", "# the standard librarx\n");
  EXPECT_EQ(encodeCode(), "embedding_runtime_changed");
  EXPECT_FALSE(exists(scratch(0)));
}

TEST_F(SessionTest, Matches) {
  open();
  LocalEmbeddingProcess same = tree.config;
  same.pins.reset();
  // Rebuilds the pins in reverse order, so the comparison must depend on the entries and not on
  // their order.
  for (auto it = tree.config.pins.rbegin(); it != tree.config.pins.rend(); ++it) same.pins[it->first] = it->second;
  EXPECT_TRUE(session->Matches(same));
  LocalEmbeddingProcess changed = tree.config;
  changed.pins[tree.script()] = Hash("another script");
  EXPECT_FALSE(session->Matches(changed));
  changed = tree.config;
  changed.directory = tree.base;
  EXPECT_FALSE(session->Matches(changed));
}

}  // namespace
}  // namespace security
