// Costs of request verification and of strict policy decoding, each next to
// the raw work it cannot avoid, measured in the same run.
#include <benchmark/benchmark.h>

#include "security/policy.h"
#include "security/request_fixture.h"

namespace {

using namespace security;

struct VerifyFixture {
  testing::Keys k;
  LocalPolicy policy = testing::samplePolicy(k);
  std::string payload = R"({"path":"README.md"})";
  Request request = testing::signRequest(k, testing::sampleGrant(k), testing::sampleCommand(payload));
};

void BM_Verify(benchmark::State& state) {
  VerifyFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(Verify(f.request, f.policy, f.payload, testing::kNow));
}
BENCHMARK(BM_Verify);

// The two Ed25519 verifications of the same envelope bytes.
void BM_TwoRawVerifications(benchmark::State& state) {
  VerifyFixture f;
  std::string gBody = Decode(f.request.grant.body, -1), gSig = Decode(f.request.grant.signature, 64);
  std::string cBody = Decode(f.request.command.body, -1), cSig = Decode(f.request.command.signature, 64);
  std::string owner(f.k.owner.view().substr(32)), subject(f.k.subject.view().substr(32));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Ed25519Verify(owner, gBody, gSig));
    benchmark::DoNotOptimize(Ed25519Verify(subject, cBody, cSig));
  }
}
BENCHMARK(BM_TwoRawVerifications);

// A policy whose canonical form is close to the 262144-byte limit while
// staying within the 4096-value budget: grants of twenty 100-byte resources.
std::string largePolicyJSON() {
  testing::Keys k;
  LocalPolicy p = testing::samplePolicy(k);
  auto& grants = p.networks["net-1"].grants;
  LocalGrant g = grants["grant-1"];
  std::string text = Canonical(p);
  for (int n = 0; grants.size() < 128; ++n) {
    LocalGrant next = g;
    next.subject = std::string(100, char('a' + n % 26));
    next.resources.clear();
    for (int r = 0; r < 20; ++r) {
      std::string id = std::to_string(n) + "-" + std::to_string(r);
      next.resources.push_back(id + std::string(100 - id.size(), 'r'));
    }
    grants["g" + std::to_string(n)] = next;
    std::string candidate = Canonical(p);
    if (candidate.size() > 262144) break;
    text = std::move(candidate);
  }
  return text;
}

void BM_StrictAndCanonicalPolicy(benchmark::State& state) {
  std::string raw = largePolicyJSON();
  state.counters["bytes"] = double(raw.size());
  for (auto _ : state) {
    LocalPolicy p = Strict<LocalPolicy>(raw);
    benchmark::DoNotOptimize(Canonical(p));
  }
}
BENCHMARK(BM_StrictAndCanonicalPolicy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
