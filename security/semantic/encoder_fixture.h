// Test support for the embedding encoder: a generated packaged runtime with
// the stand-in encoder as its interpreter, a model directory and a working
// directory, the configuration that pins them, and the check that no child
// of a test is left running. Every tree is built whole and valid; a test
// breaks one rule at a time through the manifest, the files or the
// configuration and writes the manifest again.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "security/encoding.h"
#include "security/runtime/process_fixture.h"
#include "security/semantic/encoder.h"
#include "security/semantic/stand_in_encoder.h"

namespace security::testing {

// Writes a file with the given mode.
inline void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  writeText(path, content);
  ::chmod(path.c_str(), mode);
}

inline void makeDirectory(const std::string& path) {
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), 0700);
}

// The inventory of every file under `root` but the manifest itself.
inline Map<EmbeddingRuntimeFile> inventoryOf(const std::string& root) {
  Map<EmbeddingRuntimeFile> files;
  files.markPresent();
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(e.path(), root).string();
    if (rel == kRuntimeManifestName) continue;
    std::string content = readAll(e.path().string());
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    files[rel] = EmbeddingRuntimeFile{int64_t(content.size()), Hash(content), (st.st_mode & 0111) != 0};
  }
  return files;
}

struct RuntimeTree {
  std::string base;   // the test's private directory
  std::string root;   // the packaged runtime
  std::string model;  // the model directory
  std::string work;   // the encoder's working directory
  EmbeddingRuntimeManifest manifest;
  LocalEmbeddingProcess config;

  std::string interpreter() const { return root + "/python/bin/python3.11"; }
  std::string script() const { return root + "/encoder/embeddings.py"; }
  std::string modelManifest() const { return model + "/manifest.json"; }

  // Writes `manifest` as the runtime's inventory and pins its hash.
  void writeManifest() {
    std::string raw = Canonical(manifest);
    writeFile(root + "/" + kRuntimeManifestName, raw, 0600);
    config.runtimeManifestHash = Hash(raw);
  }
  // Takes the inventory and the pins from the files as they are now.
  void refresh() {
    manifest.files = inventoryOf(root);
    writeManifest();
    config.pins = Map<std::string>{{interpreter(), Hash(readAll(interpreter()))},
                                   {script(), Hash(readAll(script()))},
                                   {modelManifest(), Hash(readAll(modelManifest()))}};
  }
  void setFaults(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += n + "\n";
    writeFile(work + "/" + kStandInFaults, text, 0600);
  }
  // How many request lines the stand-in's workers have read so far.
  size_t requests() const {
    std::string log = readAll(work + "/" + kStandInRequests);
    return size_t(std::count(log.begin(), log.end(), '\n'));
  }
  // Waits (a few seconds at most) until the workers have read `n` requests.
  bool awaitRequests(size_t n) const {
    for (int i = 0; i < 500 && requests() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return requests() >= n;
  }
  // Every start of the stand-in so far.
  std::vector<StandInStart> starts() const {
    std::vector<StandInStart> out;
    std::string log = readAll(work + "/" + kStandInStarts);
    size_t at = 0;
    while (at < log.size()) {
      size_t nl = log.find('\n', at);
      out.push_back(Strict<StandInStart>(std::string_view(log).substr(at, nl - at)));
      at = nl + 1;
    }
    return out;
  }
};

// A valid tree under a new private directory: the stand-in as the
// interpreter (0700), a few library files and the script (0600), every
// directory 0700, a model whose manifest names `Hash("stand-in model")`.
// With `launcher` the interpreter is a two-line shell script that executes
// the built stand-in in its place (same process, its own arguments): every
// verification of the tree hashes the interpreter, and the script is a few
// bytes where the copy is megabytes. The stand-in then records the built
// program's path, not the tree's, as its first argument: tests that read
// its starts use the copy.
inline RuntimeTree makeRuntimeTree(bool launcher = false) {
  RuntimeTree t;
  std::string pattern = std::filesystem::temp_directory_path().string() + "/orv-encoder-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  t.base = resolved(pattern);
  t.root = t.base + "/runtime";
  t.model = t.base + "/model";
  t.work = t.base + "/work";
  for (const auto& d : {t.root + "/python/bin", t.root + "/python/lib/python3.11/site-packages/torch",
                        t.root + "/encoder", t.model, t.work}) {
    makeDirectory(d);
  }
  makeDirectory(t.root + "/python/lib/python3.11");
  makeDirectory(t.root + "/python/lib/python3.11/site-packages");
  makeDirectory(t.root + "/python/lib");
  makeDirectory(t.root + "/python");
  makeDirectory(t.root);
  if (launcher) {
    writeFile(t.interpreter(), std::string("#!/bin/sh\nexec '") + ORV_STAND_IN_ENCODER + "' \"$@\"\n", 0700);
  } else {
    std::filesystem::copy_file(ORV_STAND_IN_ENCODER, t.interpreter());
    ::chmod(t.interpreter().c_str(), 0700);
  }
  writeFile(t.root + "/python/lib/python3.11/os.py", "# the standard library\n", 0600);
  writeFile(t.root + "/python/lib/python3.11/site-packages/torch/version.py", "__version__ = '2.3.1+cpu'\n", 0600);
  writeFile(t.script(), "# the encoder script\n", 0600);
  StandInModel m{Hash("stand-in model")};
  writeFile(t.modelManifest(), Canonical(m), 0600);

  t.manifest.workerProtocol = 1;
  t.manifest.version = 1;
  t.manifest.kind = "velmoren-memory-runtime";
  t.manifest.platform = "linux";
  t.manifest.architecture = "amd64";
  t.manifest.executable = "python/bin/python3.11";
  t.manifest.encoder = "encoder/embeddings.py";
  t.manifest.versions = Map<std::string>{{"python", "3.11.9"},     {"torch", "2.3.1+cpu"},
                                         {"transformers", "4.44.2"}, {"tokenizers", "0.19.1"},
                                         {"safetensors", "0.4.4"},   {"numpy", "1.26.4"}};
  t.config.runtimeRoot = t.root;
  t.config.executable = t.interpreter();
  t.config.script = t.script();
  t.config.directory = t.work;
  t.config.modelRoot = t.model;
  t.config.modelHash = m.modelHash;
  t.config.manifestHash = Hash(readAll(t.modelManifest()));
  t.config.dimensions = 384;
  t.refresh();
  return t;
}

// How much longer a call may take in a thread sanitizer build: there the
// stand-in starts several times slower, and a warm worker's first request,
// which includes that start, came within half a second of a 3 s limit on a
// loaded machine. The longer limit is still far below the stand-in's 60 s
// sleep and 600 s hang, so every deadline path stays a deadline path.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kCallSlowdown = 3;
#else
inline constexpr int kCallSlowdown = 1;
#endif

// Timing short enough for tests that wait for a deadline.
inline EmbeddingTiming shortTiming() {
  EmbeddingTiming t;
  t.call = std::chrono::milliseconds(3000 * kCallSlowdown);
  t.pipeClose = std::chrono::milliseconds(300);
  return t;
}

class EncoderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    tree = makeRuntimeTree();
  }
  void TearDown() override {
    expectNoChildren();
    std::filesystem::remove_all(tree.base);
  }
  RuntimeTree tree;
};

}  // namespace security::testing
