// Execute of a trivial handler end to end (verification, attempt and
// terminal records with fsync, receipt signature) next to its unavoidable
// parts measured raw in the same run: two Ed25519 verifications, one
// signature with the verification of it that every signer must do, and two
// write+fsync of lines of the same sizes in the same directory; and the same
// without any flush. Files go under $ORV_BENCH_DIR (see bench_dir.h).
//
// Beside them, in the same iterations and on the same clock, the crypto the
// ledger's line format adds to every Execute, done raw: the request hash, and
// for each of the two lines a 12-byte random nonce, the AES-GCM seal of a
// plaintext of the line's size and the SHA-256 of the line that chains the
// next one. ratio_with_ledger_crypto is Execute against the parts and that
// crypto together, which leaves the engine's own bookkeeping.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "bench/bench_dir.h"
#include "security/engine.h"
#include "security/ledger_line.h"
#include "security/protected.h"
#include "security/request_fixture.h"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;

// With `flush`, the ledger and the raw lines are flushed as in service; without
// it neither side flushes, which shows the CPU cost that the disk hides.
// Timer is the wall clock or the thread's CPU time.
template <class Timer = Clock>
void executeVersusParts(benchmark::State& state, bool flush) {
  bench::BenchDir dir;
  testing::Keys keys;
  LocalPolicy policy = testing::samplePolicy(keys);
  bench::UnsyncedOps unsynced;
  JournalOptions options;
  if (!flush) options.files = &unsynced;
  auto signer = std::make_shared<Ed25519Signer>(keys.device.view());
  auto engine = Engine::newEngine(
      dir.path() + "/ledger", RandomBytes(32), signer, [&] { return policy; }, [] { return testing::kNow; },
      {{"files.write", [](const Command&, std::string_view) { return Outcome{"completed", "ok", {}}; }}}, false,
      options);

  const int n = int(state.max_iterations) + 1;  // one more for the sample below
  std::vector<Request> requests;
  Grant g = testing::sampleGrant(keys);
  for (int i = 0; i < n; ++i) {
    char id[24];
    std::snprintf(id, sizeof id, "c%d", i);
    requests.push_back(testing::signRequest(keys, g, testing::sampleCommand("p", id)));
  }

  // The raw parts of one request.
  std::string gBody = Decode(requests[0].grant.body, -1), gSig = Decode(requests[0].grant.signature, 64);
  std::string cBody = Decode(requests[0].command.body, -1), cSig = Decode(requests[0].command.signature, 64);
  std::string owner(keys.owner.view().substr(32)), subject(keys.subject.view().substr(32));
  std::string devicePublic(keys.device.view().substr(32));
  Signed sample = engine->Execute(requests[0], "p");
  std::string receiptBody = Decode(sample.body, -1);
  // Line sizes of the attempt and terminal records, measured on the log.
  std::string raw = dir.path() + "/ledger/raw.log";
  int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::vector<size_t> sizes;
  {
    std::ifstream in(dir.path() + "/ledger/actions.log", std::ios::binary);
    for (std::string line; std::getline(in, line);) sizes.push_back(line.size() + 1);
  }
  std::string attemptLine(sizes.at(sizes.size() - 2), 'a'), terminalLine(sizes.back(), 't');
  // The plaintext sizes of the same two lines: their sealed data less the tag.
  std::vector<size_t> plaintextSizes;
  {
    std::ifstream in(dir.path() + "/ledger/actions.log", std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      diskRow row;
      Strict(line, row);
      plaintextSizes.push_back(Decode(row.data, -1).size() - AEAD::kTagBytes);
    }
  }
  std::string attemptPlain(plaintextSizes.at(plaintextSizes.size() - 2), 'a');
  std::string terminalPlain(plaintextSizes.back(), 't');
  AEAD ledgerCipher(RandomBytes(32));
  const std::string aad = R"({"previous":")" + std::string(64, '0') + R"(","sequence":12})";
  auto ledgerCrypto = [&](const Request& r) {
    benchmark::DoNotOptimize(requestHash(r));
    for (const std::string* plain : {&attemptPlain, &terminalPlain}) {
      std::string sealed = ledgerCipher.seal(RandomBytes(AEAD::kNonceBytes), *plain, aad);
      benchmark::DoNotOptimize(sealed);
      benchmark::DoNotOptimize(Hash(plain == &attemptPlain ? attemptLine : terminalLine));
    }
  };
  auto writeLine = [&](const std::string& line) {
    return ::write(fd, line.data(), line.size()) == ssize_t(line.size()) && (!flush || ::fsync(fd) == 0);
  };

  typename Timer::duration executeTime{}, partsTime{}, ledgerTime{};
  int i = 1;
  for (auto _ : state) {
    auto t0 = Timer::now();
    benchmark::DoNotOptimize(engine->Execute(requests[i++], "p"));
    auto t1 = Timer::now();
    benchmark::DoNotOptimize(Ed25519Verify(owner, gBody, gSig));
    benchmark::DoNotOptimize(Ed25519Verify(subject, cBody, cSig));
    std::string receiptSignature = signer->sign(receiptBody);
    benchmark::DoNotOptimize(Ed25519Verify(devicePublic, receiptBody, receiptSignature));
    if (!writeLine(attemptLine) || !writeLine(terminalLine)) {
      state.SkipWithError("raw write failed");
      break;
    }
    auto t2 = Timer::now();
    ledgerCrypto(requests[i - 1]);
    auto t3 = Timer::now();
    executeTime += t1 - t0;
    partsTime += t2 - t1;
    ledgerTime += t3 - t2;
  }
  ::close(fd);
  bench::reportSideBySide(state, "execute_us", executeTime, "parts_us", partsTime);
  double ledgerUs = std::chrono::duration<double, std::micro>(ledgerTime).count() / double(state.iterations());
  state.counters["ledger_crypto_us"] = ledgerUs;
  state.counters["ratio_with_ledger_crypto"] = state.counters["execute_us"] / (state.counters["parts_us"] + ledgerUs);
}

void ExecuteVersusParts(benchmark::State& state) { executeVersusParts(state, true); }
BENCHMARK(ExecuteVersusParts)->Unit(benchmark::kMicrosecond)->Iterations(1000);

void ExecuteVersusPartsWithoutFlush(benchmark::State& state) { executeVersusParts(state, false); }
BENCHMARK(ExecuteVersusPartsWithoutFlush)->Unit(benchmark::kMicrosecond)->Iterations(3000);

// The CPU alone: the thread's CPU time of each side, without flushes.
void ExecuteVersusPartsCpu(benchmark::State& state) { executeVersusParts<bench::ThreadCpuClock>(state, false); }
BENCHMARK(ExecuteVersusPartsCpu)->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
