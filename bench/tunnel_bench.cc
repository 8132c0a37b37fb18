// One "execute" exchange over an open pinned session on loopback TCP (seal,
// frame, TLS, the server's engine with its fsyncs, the signed receipt back
// and its verification) next to the engine's Execute alone on the same disk
// in the same run; the same without flushes in the process's CPU time (the
// client's and the server's threads); and the time of one pinned handshake
// (both sides, fresh certificates, over a new loopback connection). Files go
// under $ORV_BENCH_DIR (see bench_dir.h).
//
// Beside the exchange, in the same iterations and on the same clock, the two
// checks the client cannot leave out, done raw: the Ed25519 verification of
// its own command before it seals it and that of the receipt it gets back.
// floor_ratio is (engine + those checks) / engine, the least the exchange
// can cost against the engine before any transport, and ratio_to_floor the
// exchange against that floor. The counters *_verifies give the Ed25519
// verifications per exchange on the client, on the serving side (channel and
// engine) and in the in-process engine.
//
// Also in the same iterations: the wire alone, one round trip of exactly the
// bytes the exchange put on its stream and got back (TLS records included),
// between this thread and a thread of its own over another loopback TCP
// connection. Moving the bytes across and waking the peer each way is what
// any exchange between two threads pays; wire_floor_ratio adds it to the
// floor and ratio_to_wire_floor sets the exchange against that. Here the
// far end answers at once, so this thread is woken while it is still going
// to sleep, a different wake from the one after a whole engine run that the
// exchange pays.
//
// So the wire is also timed held: the far end sleeps for as long as the
// in-process engine took in the iteration before, then answers, and the
// time it held the answer (its own wall clock, or its own thread's CPU time
// for the CPU variant) is taken off the round trip. It sleeps rather than
// spins: a thread spinning for an engine's time in every iteration takes a
// core from the machine and slowed the session's own leg. What is left is what a
// round trip of these bytes costs when the answer comes after an engine's
// run, as the exchange's does: this thread's wait has gone to sleep before
// it is woken. held_wire_floor_ratio and ratio_to_held_wire_floor set the
// exchange against that floor. The held wire runs right after the checks,
// as the exchange runs after the other legs of the iteration before; the
// immediate one comes after it and so finds the socket paths warm. Both
// wire legs go through the same counting stream as the session's, so
// neither pays a layer the other does not.
//
// The full floor adds, raw and in the same iterations, the rest of what the
// exchange must do on this machine. The session runs over TLS 1.3, so each
// of its records is sealed by one side and opened by the other with the
// negotiated suite's AEAD: the suite is read off the session's own
// handshake and the record sizes off its own records (tls_us). Every
// channel message is a protected envelope under a directional key: the
// request and the reply are each sealed with a fresh random nonce and
// opened with the channel's cipher, kept for the session (channel_us). And
// each side decodes strictly, once, what it verifies: the client its
// command and grant bodies, the reply's envelope, the reply and the
// receipt's body; the server the request's envelope and the request
// (decode_us). full_floor_ratio is (engine + checks + held wire + these) /
// engine, and ratio_to_full_floor the exchange against that: what is left
// over it is what the exchange does beyond what it must. The protection is
// timed once as the exchange meets it, right after a wait on the peer, and
// then again warm (tls_warm_us, channel_warm_us): warm_full_floor_ratio and
// ratio_to_warm_full_floor take the warm figures, the least they can cost.
//
// client_thread_cpu_us and server_thread_cpu_us split the exchange's CPU
// between its two threads (the server's per request, its wait for the next
// frame included); engine_thread_cpu_us is the in-process engine's.
//
// ExecuteOverSessionVersusEngineOneCpu is the same run with every thread of
// it on the one CPU the benchmark's thread starts on. No thread is then woken
// on another CPU, so its ratio_to_full_floor is what the exchange's code
// costs beyond its floor, apart from where the scheduler puts the serving
// thread. On a virtual machine that placement alone moves the unpinned
// figure: a serving thread woken on a CPU that has been idle runs the same
// instructions slower than the benchmark's own thread, which never waits
// long enough for its CPU to go cold.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_dir.h"
#include "security/encoding.h"
#include "security/engine.h"
#include "security/protected.h"
#include "security/request_fixture.h"
#include "securetransport/bridge/bridge_fixture.h"
#include "security/peer/frame.h"
#include "security/peer/session.h"
#include "security/peer/session_fixture.h"
#include "security/peer/socket_conn.h"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;

struct Devices {
  testing::Keys keys;  // device: the server; subject: the client device
  LocalPolicy policy;
  Devices() : policy(testing::samplePolicy(keys)) { policy.networks["net-1"].grants["grant-1"].subject = "device-2"; }

  bench::UnsyncedOps unsynced;
  std::unique_ptr<Engine> engine(const std::string& dir, bool flush) {
    JournalOptions options;
    if (!flush) options.files = &unsynced;
    return Engine::newEngine(
        dir, RandomBytes(32), std::make_shared<Ed25519Signer>(keys.device.view()), [this] { return policy; },
        [] { return testing::kNow; },
        {{"files.write", [](const Command&, std::string_view) { return Outcome{"completed", "ok", {}}; }}}, false,
        options);
  }
  Request request(int i) const {
    char id[24];
    std::snprintf(id, sizeof id, "c%d", i);
    Grant g = testing::sampleGrant(keys);
    g.subject = "device-2";
    Command c = testing::sampleCommand("p", id);
    c.subject = "device-2";
    return testing::signRequest(keys, g, c);
  }
  ChannelBinding server() const {
    return {"net-1", "device-1", "device-2", "", testing::Keys::publicOf(keys.device),
            testing::Keys::publicOf(keys.subject)};
  }
  ChannelBinding client() const {
    return {"net-1", "device-2", "device-1", "", testing::Keys::publicOf(keys.subject),
            testing::Keys::publicOf(keys.device)};
  }
};

// Keeps the calling thread, and every thread it starts meanwhile, on the CPU
// it runs on now; gives the thread back its own CPUs at the end.
class OnOneCpu {
 public:
  OnOneCpu() {
    if (pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) != 0) {
      throw std::runtime_error("the thread's CPUs cannot be read");
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) {
      throw std::runtime_error("the thread cannot be kept on one CPU");
    }
  }
  ~OnOneCpu() { pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_); }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;

 private:
  cpu_set_t saved_;
};

// The far end of the raw wire: reads `request` bytes and answers `answer`
// bytes until the stream ends. Before it answers, it sleeps for `hold`
// nanoseconds and leaves in `held` how long that took on HoldTimer.
template <class HoldTimer>
void echo(Conn& c, size_t request, size_t answer, const std::atomic<int64_t>& hold, std::atomic<int64_t>& held) {
  std::string in(request, '\0'), out(answer, 'a');
  try {
    for (;;) {
      readFull(c, in.data(), in.size());
      const auto wanted = std::chrono::nanoseconds(hold.load());
      const auto h0 = HoldTimer::now();
      if (wanted.count() > 0) std::this_thread::sleep_for(wanted);
      held = std::chrono::duration_cast<std::chrono::nanoseconds>(HoldTimer::now() - h0).count();
      c.write(out.data(), out.size());
    }
  } catch (...) {
  }
}

// What the client's TLS configuration saw of its session: the negotiated
// suite, and while `recording`, the length field of each record it wrote
// and read (the record's protected body: its content, content type and tag).
struct RecordLog {
  std::string suite;
  bool recording = false;
  std::vector<size_t> written, read;
};

void logRecord(int writeP, int, int contentType, const void* buf, size_t len, SSL* ssl, void* arg) {
  auto* log = static_cast<RecordLog*>(arg);
  if (!log->recording || contentType != SSL3_RT_HEADER || len != 5) return;
  const auto* h = static_cast<const unsigned char*>(buf);
  (writeP ? log->written : log->read).push_back(size_t(h[3]) << 8 | size_t(h[4]));
  log->suite = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
}

// The AEAD of a TLS 1.3 suite, with a key schedule per side kept for the
// connection as a TLS stack keeps one, sealing and opening record bodies
// under a 12-byte per-record nonce with the record header as additional data.
class RecordCipher {
 public:
  explicit RecordCipher(const std::string& suite) {
    const char* name = suite == "TLS_AES_128_GCM_SHA256"         ? "AES-128-GCM"
                       : suite == "TLS_AES_256_GCM_SHA384"       ? "AES-256-GCM"
                       : suite == "TLS_CHACHA20_POLY1305_SHA256" ? "ChaCha20-Poly1305"
                                                                 : nullptr;
    if (name == nullptr) throw std::runtime_error("unexpected TLS suite " + suite);
    cipher_ = EVP_CIPHER_fetch(nullptr, name, nullptr);
    seal_ = EVP_CIPHER_CTX_new();
    open_ = EVP_CIPHER_CTX_new();
    std::string key(size_t(EVP_CIPHER_get_key_length(cipher_)), 'k');
    if (EVP_EncryptInit_ex2(seal_, cipher_, u(key), nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(open_, cipher_, u(key), nullptr, nullptr) != 1) {
      throw std::runtime_error("record cipher setup failed");
    }
  }
  ~RecordCipher() {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
    EVP_CIPHER_free(cipher_);
  }
  // Seals a record body of `bodyBytes` (content, type and tag) with the
  // sealing side's schedule and opens it with the other's; false if it
  // does not open.
  bool roundTrip(size_t bodyBytes, uint64_t seq) {
    const size_t n = bodyBytes - kTag;
    plain_.assign(n, 'p');
    sealed_.resize(n + kTag);
    opened_.resize(n);
    unsigned char iv[12] = {};
    for (int i = 0; i < 8; ++i) iv[11 - i] = (unsigned char)(seq >> (8 * i));
    const unsigned char header[5] = {23, 3, 3, (unsigned char)(bodyBytes >> 8), (unsigned char)bodyBytes};
    int len = 0, tail = 0;
    bool ok = EVP_EncryptInit_ex2(seal_, nullptr, nullptr, iv, nullptr) == 1 &&
              EVP_EncryptUpdate(seal_, nullptr, &len, header, 5) == 1 &&
              EVP_EncryptUpdate(seal_, u(sealed_), &len, u(plain_), int(n)) == 1 &&
              EVP_EncryptFinal_ex(seal_, u(sealed_) + len, &tail) == 1 &&
              EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, kTag, u(sealed_) + n) == 1;
    ok = ok && EVP_DecryptInit_ex2(open_, nullptr, nullptr, iv, nullptr) == 1 &&
         EVP_DecryptUpdate(open_, nullptr, &len, header, 5) == 1 &&
         EVP_DecryptUpdate(open_, u(opened_), &len, u(sealed_), int(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, kTag, u(sealed_) + n) == 1 &&
         EVP_DecryptFinal_ex(open_, u(opened_) + len, &tail) == 1;
    return ok && opened_ == plain_;
  }

 private:
  static constexpr int kTag = 16;
  static unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* seal_ = nullptr;
  EVP_CIPHER_CTX* open_ = nullptr;
  std::string plain_, sealed_, opened_;
};

// A channel message's protection done raw with the channel's cipher: a
// fresh random nonce, the seal by the sender and the open by the receiver.
bool channelRoundTrip(const AEAD& sender, const AEAD& receiver, std::string_view plaintext, std::string_view aad) {
  std::string nonce = RandomBytes(AEAD::kNonceBytes);
  std::string sealed = sender.seal(nonce, plaintext, aad), opened;
  return receiver.open(nonce, sealed, aad, opened) && opened.size() == plaintext.size();
}

// With `flush`, both ledgers flush as in service; without it neither does,
// which shows the CPU cost that the disk hides. Timer is the wall clock or
// the process's CPU time (client and server threads together); HoldTimer
// times the held wire's far end: the wall clock, or that thread's CPU time.
template <class Timer = Clock, class HoldTimer = Clock>
void executeOverSessionVersusEngine(benchmark::State& state, bool flush) {
  bench::BenchDir dir;
  Devices d;
  auto direct = d.engine(dir.path() + "/direct", flush);
  auto remote = d.engine(dir.path() + "/remote", flush);

  LoopbackListener listener;
  // The server thread's Ed25519 verifications once its session is open, and
  // how many requests it served; its CPU time in the requests after the
  // first (waits for the next frame included).
  std::atomic<uint64_t> serverVerifications{0}, served{0};
  std::atomic<int64_t> serverCpuNs{0};
  auto serverEnd = std::async(std::launch::async, [&] {
    auto s = OpenPinnedSession(listener.accept(), d.server(), d.keys.device.view(), true);
    NativeSessionHandlers h;
    h.engine = remote.get();
    uint64_t before = ed25519ThreadVerifications();
    try {
      for (;;) {
        auto c0 = bench::ThreadCpuClock::now();
        s->ServeNativeRequest(Conn::kNoDeadline, h);
        if (served > 0) serverCpuNs += (bench::ThreadCpuClock::now() - c0).count();
        served = served + 1;
        serverVerifications = ed25519ThreadVerifications() - before;
      }
    } catch (...) {
    }
  });
  auto counted = std::make_unique<testing::CountingConn>(DialLoopback(listener.port()));
  testing::CountingConn& stream = *counted;
  RecordLog records;
  TunnelOptions observed;
  observed.adjust = [&records](SSL_CTX* ctx, EVP_PKEY*) {
    SSL_CTX_set_msg_callback(ctx, logRecord);
    SSL_CTX_set_msg_callback_arg(ctx, &records);
  };
  auto client =
      OpenPinnedSession(std::move(counted), d.client(), d.keys.subject.view(), false, Conn::kNoDeadline, observed);

  const int n = int(state.max_iterations) + 1;
  std::vector<Request> requests;
  for (int i = 0; i < n; ++i) requests.push_back(d.request(i));
  direct->Execute(requests[0], "p");

  // The raw parts of the client's own checks: its command's signature, and
  // a receipt of the serving engine's.
  std::string cBody = Decode(requests[0].command.body, -1), cSig = Decode(requests[0].command.signature, 64);
  std::string clientPublic(d.keys.subject.view().substr(32)), devicePublic(d.keys.device.view().substr(32));
  const uint64_t out0 = stream.bytesOut, in0 = stream.bytesIn;
  records.recording = true;
  Signed sampleReceipt = client->exchangeEvidence(Conn::kNoDeadline, "execute", requests[0], "p").signedReceipt;
  records.recording = false;
  std::string rBody = Decode(sampleReceipt.body, -1), rSig = Decode(sampleReceipt.signature, 64);

  // The raw wire, sized by that exchange's bytes each way.
  const size_t requestBytes = stream.bytesOut - out0, answerBytes = stream.bytesIn - in0;
  LoopbackListener wireListener;
  std::unique_ptr<Conn> wireFar;
  std::atomic<int64_t> hold{0}, held{0};
  auto wireEnd = std::async(std::launch::async, [&] {
    wireFar = wireListener.accept();
    echo<HoldTimer>(*wireFar, requestBytes, answerBytes, hold, held);
  });
  auto wire = std::make_unique<testing::CountingConn>(DialLoopback(wireListener.port()));
  std::string wireOut(requestBytes, 'r'), wireIn(answerBytes, '\0');
  // The full floor's parts: the session's record cipher and record sizes,
  // the channel's cipher each way over messages of the exchange's sizes,
  // and the wire forms each side decodes.
  // Each direction has its own sealing and opening sides, as in service.
  RecordCipher upRecords(records.suite), downRecords(records.suite);
  uint64_t recordSeq = 0;
  const std::string upKey = RandomBytes(AEAD::kKeyBytes), downKey = RandomBytes(AEAD::kKeyBytes);
  const AEAD upSend(upKey), upReceive(upKey), downSend(downKey), downReceive(downKey);
  const ChannelBinding clientBinding = client->Binding();
  const Context requestContext{1, "command", clientBinding.network, clientBinding.local, clientBinding.peer,
                               clientBinding.keyID};
  const Context replyContext{1, "receipt", clientBinding.network, clientBinding.peer, clientBinding.local,
                             clientBinding.keyID};
  const std::string requestAad = Canonical(requestContext), replyAad = Canonical(replyContext);
  const std::string requestPlain = Canonical(channelRequest{1, "execute", requests[0], Bytes(std::string("p"))});
  const std::string replyPlain = Canonical(channelReply{1, "execute", sampleReceipt, std::nullopt});
  const std::string requestWire = Canonical(Protect(requestPlain, requestContext, upKey));
  const std::string replyWire = Canonical(Protect(replyPlain, replyContext, downKey));
  if (records.suite.empty() || records.written.empty() || records.read.empty()) {
    state.SkipWithError("the session's records were not seen");
    return;
  }

  // The first held round trip holds for the engine's warm-up execute.
  auto w0 = Timer::now();
  direct->Execute(d.request(n), "p");
  auto lastEngine = Timer::now() - w0;

  typename Timer::duration sessionTime{}, engineTime{}, checksTime{}, wireTime{}, heldWireTime{}, tlsTime{},
      channelTime{}, decodeTime{}, tlsWarmTime{}, channelWarmTime{};
  uint64_t clientVerifications = 0, engineVerifications = 0;
  // This thread's CPU time in the exchange and in the in-process engine.
  bench::ThreadCpuClock::duration clientCpu{}, engineCpu{};
  int i = 1;
  for (auto _ : state) {
    uint64_t v0 = ed25519ThreadVerifications();
    auto c0 = bench::ThreadCpuClock::now();
    auto t0 = Timer::now();
    benchmark::DoNotOptimize(client->exchangeEvidence(Conn::kNoDeadline, "execute", requests[i], "p"));
    auto t1 = Timer::now();
    auto c1 = bench::ThreadCpuClock::now();
    uint64_t v1 = ed25519ThreadVerifications();
    // The engine's leg starts after the clock reads that close the exchange's.
    auto t1e = Timer::now();
    benchmark::DoNotOptimize(direct->Execute(requests[i], "p"));
    auto t2 = Timer::now();
    auto c2 = bench::ThreadCpuClock::now();
    uint64_t v2 = ed25519ThreadVerifications();
    bool checked = ed25519VerifyUncached(clientPublic, cBody, cSig) && ed25519VerifyUncached(devicePublic, rBody, rSig);
    auto t3 = Timer::now();
    // The held wire first, after the other legs, as the exchange comes after
    // them; the immediate one then follows it.
    hold = std::chrono::duration_cast<std::chrono::nanoseconds>(lastEngine).count();
    auto t5 = Timer::now();
    wire->write(wireOut.data(), wireOut.size());
    readFull(*wire, wireIn.data(), wireIn.size());
    auto t6 = Timer::now();
    const auto heldFor = std::chrono::nanoseconds(held.load());
    hold = 0;
    auto t3w = Timer::now();
    wire->write(wireOut.data(), wireOut.size());
    readFull(*wire, wireIn.data(), wireIn.size());
    auto t4 = Timer::now();
    // The full floor's raw parts, after the wire legs: the TLS records and
    // the channel's protection each way, each part timed into its own sum.
    bool protectedOK = true;
    auto protectBothWays = [&](typename Timer::duration& tls, typename Timer::duration& channel) {
      auto a = Timer::now();
      for (size_t body : records.written) protectedOK &= upRecords.roundTrip(body, recordSeq++);
      for (size_t body : records.read) protectedOK &= downRecords.roundTrip(body, recordSeq++);
      auto b = Timer::now();
      protectedOK &= channelRoundTrip(upSend, upReceive, requestPlain, requestAad);
      protectedOK &= channelRoundTrip(downSend, downReceive, replyPlain, replyAad);
      auto c = Timer::now();
      tls += b - a;
      channel += c - b;
    };
    protectBothWays(tlsTime, channelTime);
    auto t9 = Timer::now();
    {
      // The client: its own command and grant bodies, then the answer.
      Command command;
      Grant grant;
      Strict(Decode(requests[i].command.body, -1), command);
      Strict(Decode(requests[i].grant.body, -1), grant);
      Protected replyEnvelope;
      Strict(replyWire, replyEnvelope);
      channelReply reply;
      Strict(replyPlain, reply);
      Receipt receipt;
      Strict(Decode(reply.receipt.body, -1), receipt);
      // The server: the request's envelope and the request.
      Protected requestEnvelope;
      Strict(requestWire, requestEnvelope);
      channelRequest request;
      Strict(requestPlain, request);
      protectedOK &= command.subject == clientBinding.local && grant.subject == clientBinding.local &&
                     receipt.network == clientBinding.network && request.operation == "execute" &&
                     requestEnvelope.context == requestContext && replyEnvelope.context == replyContext;
    }
    auto t10 = Timer::now();
    // The same protection again, now warm: the least it can cost, which the
    // exchange, meeting each once after a wait, does not get.
    protectBothWays(tlsWarmTime, channelWarmTime);
    if (!checked) state.SkipWithError("raw checks failed");
    if (!protectedOK) state.SkipWithError("raw protection failed");
    ++i;
    clientCpu += c1 - c0;
    engineCpu += c2 - c1;
    sessionTime += t1 - t0;
    engineTime += t2 - t1e;
    checksTime += t3 - t2;
    wireTime += t4 - t3w;
    heldWireTime += (t6 - t5) - std::chrono::duration_cast<typename Timer::duration>(heldFor);
    decodeTime += t10 - t9;
    lastEngine = t2 - t1e;
    clientVerifications += v1 - v0;
    engineVerifications += v2 - v1;
  }
  client->Close();
  serverEnd.get();
  wire->close();
  wireEnd.get();
  // Verifications per exchange on each side: the client's, the serving
  // side's (channel and engine) and the in-process engine's.
  state.counters["client_verifies"] = double(clientVerifications) / double(state.iterations());
  state.counters["server_verifies"] = double(serverVerifications) / double(std::max<uint64_t>(1, served) );
  state.counters["engine_verifies"] = double(engineVerifications) / double(state.iterations());
  double count = double(state.iterations());
  // Where the exchange's CPU goes: the client thread's, the server thread's
  // per request, and the in-process engine's on this thread.
  state.counters["client_thread_cpu_us"] = std::chrono::duration<double, std::micro>(clientCpu).count() / count;
  state.counters["server_thread_cpu_us"] =
      double(serverCpuNs) / 1000.0 / double(std::max<uint64_t>(1, served > 0 ? served - 1 : 0));
  state.counters["engine_thread_cpu_us"] = std::chrono::duration<double, std::micro>(engineCpu).count() / count;
  double sessionUs = std::chrono::duration<double, std::micro>(sessionTime).count() / count;
  double engineUs = std::chrono::duration<double, std::micro>(engineTime).count() / count;
  state.counters["session_us"] = sessionUs;
  state.counters["engine_us"] = engineUs;
  state.counters["ratio"] = sessionUs / engineUs;
  double checksUs = std::chrono::duration<double, std::micro>(checksTime).count() / count;
  state.counters["client_checks_us"] = checksUs;
  state.counters["floor_ratio"] = (engineUs + checksUs) / engineUs;
  state.counters["ratio_to_floor"] = sessionUs / (engineUs + checksUs);
  double wireUs = std::chrono::duration<double, std::micro>(wireTime).count() / count;
  state.counters["wire_us"] = wireUs;
  state.counters["wire_bytes"] = double(requestBytes + answerBytes);
  state.counters["wire_floor_ratio"] = (engineUs + checksUs + wireUs) / engineUs;
  state.counters["ratio_to_wire_floor"] = sessionUs / (engineUs + checksUs + wireUs);
  double heldWireUs = std::chrono::duration<double, std::micro>(heldWireTime).count() / count;
  state.counters["held_wire_us"] = heldWireUs;
  state.counters["held_wire_floor_ratio"] = (engineUs + checksUs + heldWireUs) / engineUs;
  state.counters["ratio_to_held_wire_floor"] = sessionUs / (engineUs + checksUs + heldWireUs);
  double tlsUs = std::chrono::duration<double, std::micro>(tlsTime).count() / count;
  double channelUs = std::chrono::duration<double, std::micro>(channelTime).count() / count;
  double decodeUs = std::chrono::duration<double, std::micro>(decodeTime).count() / count;
  state.counters["tls_us"] = tlsUs;
  state.counters["tls_records"] = double(records.written.size() + records.read.size());
  state.counters["channel_us"] = channelUs;
  state.counters["decode_us"] = decodeUs;
  const double fullFloor = engineUs + checksUs + heldWireUs + tlsUs + channelUs + decodeUs;
  state.counters["full_floor_ratio"] = fullFloor / engineUs;
  state.counters["ratio_to_full_floor"] = sessionUs / fullFloor;
  double tlsWarmUs = std::chrono::duration<double, std::micro>(tlsWarmTime).count() / count;
  double channelWarmUs = std::chrono::duration<double, std::micro>(channelWarmTime).count() / count;
  state.counters["tls_warm_us"] = tlsWarmUs;
  state.counters["channel_warm_us"] = channelWarmUs;
  const double warmFloor = engineUs + checksUs + heldWireUs + tlsWarmUs + channelWarmUs + decodeUs;
  state.counters["warm_full_floor_ratio"] = warmFloor / engineUs;
  state.counters["ratio_to_warm_full_floor"] = sessionUs / warmFloor;
  state.SetLabel(records.suite);
}
void ExecuteOverSessionVersusEngine(benchmark::State& state) { executeOverSessionVersusEngine(state, true); }
BENCHMARK(ExecuteOverSessionVersusEngine)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same with every thread on one CPU.
void ExecuteOverSessionVersusEngineOneCpu(benchmark::State& state) {
  OnOneCpu pinned;
  executeOverSessionVersusEngine(state, true);
}
BENCHMARK(ExecuteOverSessionVersusEngineOneCpu)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The CPU alone: the process's CPU time of each side, without flushes.
void ExecuteOverSessionVersusEngineCpu(benchmark::State& state) {
  executeOverSessionVersusEngine<bench::ProcessCpuClock, bench::ThreadCpuClock>(state, false);
}
BENCHMARK(ExecuteOverSessionVersusEngineCpu)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A pinned session's server end on a stream: opens it and serves its
// requests with `engine` until the stream ends.
void serveSession(std::unique_ptr<Conn> stream, const Devices& d, Engine* engine) {
  try {
    auto s = OpenPinnedSession(std::move(stream), d.server(), d.keys.device.view(), true);
    NativeSessionHandlers h;
    h.engine = engine;
    for (;;) s->ServeNativeRequest(Conn::kNoDeadline, h);
  } catch (...) {
  }
}

// Two installations' pinned session through the stand-in relay (each
// side's connector, a relayed stream, the relay's two sockets) against the
// same session over an in-process connection (a socket pair), in the same
// iterations, each with its own engine on the same disk. "exchange": one
// "execute" exchange over the open session, ratio = relay / in-process.
// "open": a fresh stream, the handshake and one exchange, then the close
// (through the relay the dial of the stream, its hellos and the listener's
// notice included), open_ratio the same way.
template <bool kOpen>
void throughRelayVersusInProcess(benchmark::State& state, bool flush) {
  bench::BenchDir dir;
  Devices d;
  auto relayEngine = d.engine(dir.path() + "/relay", flush);
  auto localEngine = d.engine(dir.path() + "/local", flush);
  const std::string server = d.server().local, client = d.client().local;
  bridge::TestRelay relay;
  relay.setToken("token-" + server, server);
  relay.setToken("token-" + client, client);
  auto serverConnector = bridge::testing::MakeConnector(relay, server);
  auto clientConnector = bridge::testing::MakeConnector(relay, client);
  bridge::testing::Listening listening(serverConnector, [&](const bridge::Context&, const std::string&,
                                                            std::unique_ptr<Conn> stream) {
    serveSession(std::move(stream), d, relayEngine.get());
  });
  if (!relay.waitListener(server, std::chrono::seconds(10))) {
    state.SkipWithError("the relay listener did not come up");
    return;
  }
  std::vector<std::future<void>> localServers;
  auto openLocal = [&] {
    auto [near, far] = SocketPair();
    localServers.push_back(std::async(std::launch::async, [&d, &localEngine, far = std::move(far)]() mutable {
      serveSession(std::move(far), d, localEngine.get());
    }));
    return OpenPinnedSession(std::move(near), d.client(), d.keys.subject.view(), false);
  };
  auto openRelayed = [&] {
    return OpenPinnedSession(clientConnector->Dial(bridge::Context{}, server), d.client(), d.keys.subject.view(),
                             false);
  };
  std::unique_ptr<SecureSession> relayed, local;
  if (!kOpen) {
    relayed = openRelayed();
    local = openLocal();
  }
  const int n = int(state.max_iterations) + 1;
  std::vector<Request> requests;
  for (int i = 0; i < n; ++i) requests.push_back(d.request(i));
  Clock::duration relayTime{}, localTime{};
  int i = 0;
  auto exchange = [&](std::unique_ptr<SecureSession>& session, auto open, Clock::duration& sum) {
    auto t0 = Clock::now();
    if (kOpen) session = open();
    benchmark::DoNotOptimize(session->exchangeEvidence(Conn::kNoDeadline, "execute", requests[i], "p"));
    if (kOpen) session->Close();
    sum += Clock::now() - t0;
  };
  // The first exchange of each road warms its engine and its path.
  exchange(relayed, openRelayed, relayTime);
  exchange(local, openLocal, localTime);
  relayTime = localTime = {};
  for (auto _ : state) {
    ++i;
    // Each road goes first in every other iteration.
    if (i % 2 == 0) {
      exchange(relayed, openRelayed, relayTime);
      exchange(local, openLocal, localTime);
    } else {
      exchange(local, openLocal, localTime);
      exchange(relayed, openRelayed, relayTime);
    }
  }
  if (relayed) relayed->Close();
  if (local) local->Close();
  for (auto& f : localServers) f.get();
  bench::reportSideBySide(state, "relay_us", std::chrono::duration_cast<std::chrono::nanoseconds>(relayTime),
                          "in_process_us", std::chrono::duration_cast<std::chrono::nanoseconds>(localTime));
}
void ExchangeThroughRelayVersusInProcess(benchmark::State& state) {
  throughRelayVersusInProcess<false>(state, true);
}
BENCHMARK(ExchangeThroughRelayVersusInProcess)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Without flushes: the transport's share where no disk hides it.
void ExchangeThroughRelayVersusInProcessUnflushed(benchmark::State& state) {
  throughRelayVersusInProcess<false>(state, false);
}
BENCHMARK(ExchangeThroughRelayVersusInProcessUnflushed)
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
void OpenAndExchangeThroughRelayVersusInProcess(benchmark::State& state) {
  throughRelayVersusInProcess<true>(state, true);
}
BENCHMARK(OpenAndExchangeThroughRelayVersusInProcess)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

void PinnedHandshake(benchmark::State& state) {
  Devices d;
  LoopbackListener listener;
  const int n = int(state.max_iterations);
  auto serverEnd = std::async(std::launch::async, [&] {
    for (int i = 0; i < n; ++i) {
      auto s = OpenPinnedSession(listener.accept(), d.server(), d.keys.device.view(), true);
    }
  });
  for (auto _ : state) {
    auto s = OpenPinnedSession(DialLoopback(listener.port()), d.client(), d.keys.subject.view(), false);
    benchmark::DoNotOptimize(s->Binding().keyID);
  }
  serverEnd.get();
}
BENCHMARK(PinnedHandshake)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace security

BENCHMARK_MAIN();
