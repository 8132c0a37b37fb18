// The embedding encoder's own costs, each beside a raw baseline measured in
// the same run: the full verification of a generated 1 GiB runtime tree
// against a plain SHA-256 of the same files, and one warm-session request to
// the stand-in encoder against one per-call run of the same stand-in.
// The trees are made under $ORV_BENCH_DIR (or the current directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/bench_dir.h"
#include "security/semantic/encoder_fixture.h"
#include "security/semantic/session.h"

namespace security::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Makes the runtime trees under the benchmark directory.
struct BenchTree {
  BenchDir dir;
  testing::RuntimeTree tree;
  explicit BenchTree(int64_t blobBytes) {
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    tree = testing::makeRuntimeTree();
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((i * 2654435761u) >> 13);
    constexpr int64_t kBlob = 64 << 20;
    for (int64_t done = 0, n = 0; done < blobBytes; done += kBlob, ++n) {
      std::string path = tree.root + "/python/lib/blob" + std::to_string(n) + ".bin";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      for (int64_t w = 0; w < kBlob; w += int64_t(chunk.size())) {
        chunk[0] = char(n);
        if (::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) throw std::runtime_error("write");
      }
      ::close(fd);
    }
    tree.refresh();
  }
  ~BenchTree() { std::filesystem::remove_all(tree.base); }
};

// A plain SHA-256 of every listed file through one 1 MiB buffer.
void rawHashes(const testing::RuntimeTree& t, std::string& buf) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (const auto& [name, file] : t.manifest.files) {
    int fd = ::open((t.root + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) EVP_DigestUpdate(ctx, buf.data(), size_t(n));
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    benchmark::DoNotOptimize(md);
    ::close(fd);
  }
  EVP_MD_CTX_free(ctx);
}

void FullVerification(benchmark::State& state) {
  BenchTree b(int64_t(1) << 30);
  std::string buf(1 << 20, '\0');
  rawHashes(b.tree, buf);  // both sides read from the page cache
  Clock::duration ours{}, raw{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    verifyEmbeddingRuntime(CallContext{}, true, b.tree.config);
    auto t1 = Clock::now();
    rawHashes(b.tree, buf);
    auto t2 = Clock::now();
    ours += t1 - t0;
    raw += t2 - t1;
  }
  reportSideBySide(state, "verify_us", ours, "raw_sha256_us", raw);
}
BENCHMARK(FullVerification)->Iterations(5)->Unit(benchmark::kMillisecond);

void WarmVersusPerCall(benchmark::State& state) {
  BenchTree b(0);
  auto session = OpenLocalEmbeddingSession(b.tree.config);
  auto perCall = NewLocalProcessEmbeddingEncoder(b.tree.config);
  const std::vector<std::string> texts = {"what did we decide about the release"};
  session->Encode(CallContext{}, "query", texts);  // the worker's start is not measured
  Clock::duration warm{}, call{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(session->Encode(CallContext{}, "query", texts));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(perCall->encode("query", texts));
    auto t2 = Clock::now();
    warm += t1 - t0;
    call += t2 - t1;
  }
  session->Close();
  reportSideBySide(state, "warm_us", warm, "per_call_us", call);
}
BENCHMARK(WarmVersusPerCall)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace security::bench

BENCHMARK_MAIN();
