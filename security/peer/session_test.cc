/*
 * Drives pinned sessions through key derivation, handshake, framing, routing, limits and closing,
 * over socket pairs and loopback TCP. Most tests open both ends at once, let a second thread
 * answer on the server end through serve, and send from the test thread; closing the client end
 * makes the serving loop fail and its future ready. RawServer leaves out the handshake and takes
 * hand-written frames, which reach the server's checks with input a session client would not send.
 * Where a request must not arrive, the server's call counter or the next answered exchange shows
 * it.
 */
#include "security/peer/session.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "security/receipt.h"
#include "security/peer/frame.h"
#include "security/peer/session_fixture.h"
#include "security/peer/tunnel_constants.h"

namespace security {
namespace {

using namespace std::chrono_literals;
using testing::CountingConn;
using testing::Keys;
using testing::openBoth;
using testing::Opened;
using testing::Pair;
using testing::serve;


// Gives the whole what() text, so a signed refusal keeps its "peer_rejected:" prefix. An empty
// result means f completed, which is why some tests only compare with "" to assert that something
// failed.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Tunnel, ProtocolAndKeysAgreeForEitherOrderOfIds) {
  // Both orders are tried so that the end called a is once the smaller id and once the larger.
  for (auto [local, peer] : {std::pair{"alpha", "beta"}, std::pair{"beta", "alpha"}}) {
    ChannelBinding a{"net-1", local, peer, "", "", ""}, b{"net-1", peer, local, "", "", ""};
    EXPECT_EQ(pairProtocol(a), pairProtocol(b));
    // The 15-character prefix is followed by 40 more characters.
    EXPECT_EQ(pairProtocol(a).size(), 55u);
    EXPECT_EQ(pairProtocol(a).substr(0, 15), tunnel::kProtocolPrefix);
    SecretBytes exported(RandomBytes(96));
    SessionKeys ka = deriveSessionKeys(exported, a), kb = deriveSessionKeys(exported, b);
    // One end's sending key must be the other's receiving key. If both ends cut the export in the
    // same order, each would send with the key the other also sends with, and nothing could be
    // opened.
    EXPECT_EQ(ka.transmit.view(), kb.receive.view());
    EXPECT_EQ(ka.receive.view(), kb.transmit.view());
    EXPECT_NE(ka.transmit.view(), ka.receive.view());
    EXPECT_EQ(ka.keyID, kb.keyID);
    // From 96 bytes, substr(64) leaves the last 32, which serve neither direction as a traffic
    // key.
    EXPECT_EQ(ka.keyID, Hash(exported.view().substr(64)));
  }
  // The smaller id sends with the first key.
  ChannelBinding small{"net-1", "a", "b", "", "", ""};
  SecretBytes exported(RandomBytes(96));
  // The loop above would also pass if both ends swapped the halves, so this fixes which half
  // belongs to the smaller id.
  EXPECT_EQ(deriveSessionKeys(exported, small).transmit.view(), exported.view().substr(0, 32));
  ChannelBinding other{"net-2", "a", "b", "", "", ""};
  // The network is part of the protocol name, so the same two devices get different names in
  // different networks.
  EXPECT_NE(pairProtocol(small), pairProtocol(other));
}

TEST(Tunnel, SessionsCarryExecuteAndRefusalsEndToEnd) {
  Pair p;
  auto both = openBoth(p.clientBinding(), p.clientKey(), p.serverBinding(), p.serverKey());
  Opened &client = both.first, &server = both.second;
  ASSERT_TRUE(client.session) << client.code;
  ASSERT_TRUE(server.session) << server.code;
  // Both bindings went in with an empty key id, so equal ids here show that both ends exported the
  // same bytes from the handshake.
  EXPECT_EQ(client.session->Binding().keyID, server.session->Binding().keyID);
  EXPECT_TRUE(isHashID(client.session->Binding().keyID));
  EXPECT_EQ(client.session->Binding().local, "device-2");
  EXPECT_FALSE(client.session->server());
  EXPECT_EQ(client.session->String(), "<pinned-secure-session>");
  std::ostringstream os;
  os << *server.session;
  EXPECT_EQ(os.str(), "<pinned-secure-session>");

  NativeSessionHandlers h;
  h.engine = p.engine.get();
  // The thread keeps a reference to the server session and uses p's engine through h, so it must
  // end before either is destroyed.
  auto served = serve(*server.session, h);
  Request r = p.request("files.write", "hello", "cmd-1");
  ReceiptEvidence ev = client.session->exchangeEvidence(Conn::kNoDeadline, "execute", r, "hello");
  EXPECT_EQ(ev.receipt.outcome.state, "completed");
  EXPECT_EQ(std::string(ev.receipt.outcome.payload), "hello");
  // Verifies the signed form again with the server's public key and compares canonical texts,
  // which shows that the parsed receipt handed to the caller is the one the signature covers.
  EXPECT_EQ(Canonical(VerifyReceipt(ev.signedReceipt, Keys::publicOf(p.serverKey()), testing::commandOf(r),
                                    requestHash(r))),
            Canonical(ev.receipt));
  EXPECT_EQ(p.server.calls.load(), 1);

  // The engine's refusal is authenticated, and it ends the session.
  Request unhandled = p.request("files.read", "x", "cmd-2");
  // The grant allows files.read, so this refusal comes from the engine having no adapter for it
  // and not from the policy.
  EXPECT_EQ(errorOf([&] { client.session->exchangeEvidence(Conn::kNoDeadline, "execute", unhandled, "x"); }),
            "peer_rejected:adapter_unavailable");
  // The request is the one that succeeded before. It fails now because exchangeEvidence closed the
  // transport on the refusal.
  EXPECT_NE(errorOf([&] { client.session->exchangeEvidence(Conn::kNoDeadline, "execute", r, "hello"); }), "");
  client.session->Close();
  // The loop in serve returns only on a failure, so this get depends on the stream having ended;
  // otherwise it would wait for the exchange timeout.
  EXPECT_NE(served.get(), "");
  server.session->Close();
}

TEST(Tunnel, LoopbackTcpCarriesASession) {
  Pair p;
  LoopbackListener listener;
  // The two ends must open at the same time. Each waits for handshake messages from the other, so
  // opening them one after the other on a single thread would stall until the handshake timeout.
  auto serverEnd = std::async(std::launch::async, [&] {
    return testing::openEnd(listener.accept(), p.serverBinding(), p.serverKey(), true);
  });
  Opened client = testing::openEnd(DialLoopback(listener.port()), p.clientBinding(), p.clientKey(), false);
  Opened server = serverEnd.get();
  ASSERT_TRUE(client.session && server.session) << client.code << server.code;
  NativeSessionHandlers h;
  h.engine = p.engine.get();
  auto served = serve(*server.session, h);
  Request r = p.request("files.write", "tcp", "cmd-1");
  EXPECT_EQ(client.session->exchangeEvidence(Conn::kNoDeadline, "execute", r, "tcp").receipt.outcome.code,
            "written");
  // Closing first ends the server's pending read; without it the next line would wait for the
  // exchange timeout.
  client.session->Close();
  served.get();
}

// Identifiers run to 100 characters, and the certificate carries the device
// id and the network id whole: a pair whose ids are longer than the 64
// characters a name attribute usually allows still opens its session, and
// each end's pin check still compares the names exactly.
TEST(Tunnel, IdsOfEveryValidLengthOpenASession) {
  const std::string longest(100, 'n');
  struct Case {
    const char* name;
    std::string network, server, client;
  } cases[] = {
      {"64-character ids", std::string(64, 'n'), std::string(64, 's'), std::string(64, 'c')},
      {"65-character device ids", "net-1", std::string(65, 's'), std::string(65, 'c')},
      {"100-character network", longest, "device-1", "device-2"},
      {"100 characters throughout", longest, std::string(100, 's'), std::string(100, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ChannelBinding cb = p.clientBinding(), sb = p.serverBinding();
    // The fields are set crosswise, because one end's local id has to be the other's peer id. No
    // request is sent in this test, as the engine's policy still knows only net-1 and device-2.
    cb.network = sb.network = c.network;
    cb.local = sb.peer = c.client;
    cb.peer = sb.local = c.server;
    auto [client, server] = openBoth(cb, p.clientKey(), sb, p.serverKey());
    ASSERT_TRUE(client.session && server.session) << client.code << " " << server.code;
    EXPECT_EQ(client.session->Binding().keyID, server.session->Binding().keyID);
    // The names are still compared: a server end that expects another
    // client of the same length refuses it.
    ChannelBinding other = sb;
    // The same length with other characters, so only a comparison of the content can tell the two
    // apart. Just the server's code is checked, since in TLS 1.3 the client may finish before it
    // is refused.
    other.peer = std::string(c.client.size(), 'x');
    auto refused = openBoth(cb, p.clientKey(), other, p.serverKey());
    EXPECT_EQ(refused.second.code, "tunnel_authentication_failed");
    client.session->Close();
    server.session->Close();
  }
}

// Once the session is open, a frame that fits one record costs its sender
// one write and its receiver one read of the stream underneath: the frame's
// header and body go out together, and the record's header and body come in
// together.
// Each flight of the handshake and each frame, however many records it
// takes, is one write of the stream; a frame of one record is one read.
TEST(Tunnel, AFrameCostsOneWriteAndOneReadOfTheStream) {
  // A TLS record holds at most 16384 bytes of plaintext. The payloads of 1 and 4000 bytes leave
  // room for the sealed frame around them, while 40000 bytes spread over several records.
  for (size_t size : {size_t(1), size_t(4000), size_t(40000)}) {
    SCOPED_TRACE(size);
    const bool oneRecord = size < 16000;
    Pair p;
    auto [a, b] = SocketPair();
    auto clientOwned = std::make_unique<CountingConn>(std::move(a));
    auto serverOwned = std::make_unique<CountingConn>(std::move(b));
    // Taken before the streams are moved into the sessions, which then own them. The references
    // stay good only while those sessions live.
    CountingConn &clientStream = *clientOwned, &serverStream = *serverOwned;
    auto serverEnd = std::async(std::launch::async, [&, conn = std::move(serverOwned)]() mutable {
      return testing::openEnd(std::move(conn), p.serverBinding(), p.serverKey(), true);
    });
    Opened client = testing::openEnd(std::move(clientOwned), p.clientBinding(), p.clientKey(), false);
    Opened server = serverEnd.get();
    ASSERT_TRUE(client.session && server.session) << client.code << server.code;
    // Both ends are open and idle at this point, so subtracting these values later leaves just the
    // traffic of the exchanges.
    const int clientReads = clientStream.reads, clientWrites = clientStream.writes;
    const int serverReads = serverStream.reads, serverWrites = serverStream.writes;
    // The client's hello, then its certificate through its finished; the
    // server's hello through its finished.
    EXPECT_EQ(clientWrites, 2);
    // A single write also means that the server sends nothing after the client's finished message,
    // such as the session tickets TLS 1.3 allows.
    EXPECT_EQ(serverWrites, 1);

    NativeSessionHandlers h;
    h.engine = p.engine.get();
    auto served = serve(*server.session, h);
    const std::string payload(size, 'p');
    constexpr int kExchanges = 3;
    for (int i = 0; i < kExchanges; ++i) {
      Request r = p.request("files.write", payload, "cmd-" + std::to_string(i));
      EXPECT_EQ(client.session->exchangeEvidence(Conn::kNoDeadline, "execute", r, payload).receipt.outcome.code,
                "written");
    }
    // The counters are compared after the serving thread has ended, so nothing still changes them.
    // As Close comes first, equal write counts also show that closing writes nothing to the
    // stream. The read that meets the end of the stream returns no bytes and CountingConn leaves
    // it out.
    client.session->Close();
    served.get();
    EXPECT_EQ(clientStream.writes - clientWrites, kExchanges);
    EXPECT_EQ(serverStream.writes - serverWrites, kExchanges);
    // A frame of several records may arrive in pieces, so its number of reads is not fixed and is
    // left unchecked.
    if (oneRecord) {
      EXPECT_EQ(clientStream.reads - clientReads, kExchanges);
      EXPECT_EQ(serverStream.reads - serverReads, kExchanges);
    }
    server.session->Close();
  }
}

// Replaces this side's certificate by one built from `wanted`, optionally
// with an extra chain certificate.
TunnelOptions presenting(std::function<void(CertificateFields&)> change, bool extraCertificate = false) {
  TunnelOptions o;
  // Copies the names out of the certificate already in the context and then lets change alter
  // them, so that each case departs from a good certificate in one point. The callback runs after
  // presenting has returned, hence the captures by value.
  o.adjust = [change, extraCertificate](SSL_CTX* ctx, EVP_PKEY* key) {
    X509* current = SSL_CTX_get0_certificate(ctx);
    X509_NAME* name = X509_get_subject_name(current);
    CertificateFields wanted;
    for (int nid : {NID_commonName, NID_organizationalUnitName}) {
      // The search starts at -1 and continues from the last hit until it returns a negative index,
      // so it collects repeated entries as well, one unit for each.
      for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
        const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        std::string v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
        (nid == NID_commonName ? wanted.commonName : wanted.units.emplace_back()) = v;
      }
    }
    int64_t now = testing::kNow;
    // Valid from 60 seconds before testing::kNow to 3600 after it. This precedes change, so that a
    // case could alter the dates too.
    wanted.notBefore = now - 60;
    wanted.notAfter = now + 3600;
    change(wanted);
    // Built with the key the context already uses. The peer's key pin therefore still matches, and
    // only the altered field or the extra certificate can cause a refusal.
    X509Ptr cert = makeCertificate(key, wanted);
    // A failing ASSERT leaves only this lambda; the handshake would still go on with the earlier
    // certificate.
    ASSERT_EQ(SSL_CTX_use_certificate(ctx, cert.get()), 1);
    if (extraCertificate) {
      X509Ptr extra = makeCertificate(key, wanted);
      // The add1 call takes a reference of its own, so extra may be released at the end of the
      // block.
      ASSERT_EQ(SSL_CTX_add1_chain_cert(ctx, extra.get()), 1);
    }
  };
  // The dates above are relative to testing::kNow, so this end must run on that clock, and the
  // other end of the case gets the same one.
  o.now = [] { return testing::kNow; };
  return o;
}

TEST(Tunnel, WrongPeersAreRefusedAndNeverReachTheEngine) {
  SecretBytes intruder = GenerateEd25519Key();
  TunnelOptions clock;
  clock.now = [] { return testing::kNow; };
  auto shifted = [](int64_t by) {
    TunnelOptions o;
    o.now = [by] { return testing::kNow + by; };
    return o;
  };
  struct Case {
    const char* name;
    bool serverRefuses;  // else the client refuses
    // The keys are passed as references to pointers, so a case can make an end use another key by
    // redirecting its pointer, without copying key bytes.
    std::function<void(Pair&, ChannelBinding& client, ChannelBinding& server, const SecretBytes*& clientKey,
                       const SecretBytes*& serverKey, TunnelOptions& co, TunnelOptions& so)>
        setup;
  } cases[] = {
      {"client pins another server key", false,
       [&](Pair&, ChannelBinding& c, ChannelBinding&, auto&, auto&, auto&, auto&) {
         // The server keeps its proper key and certificate; only the client's expectation is
         // wrong, so the client has to be the one that refuses.
         c.peerSigningKey = Keys::publicOf(intruder);
       }},
      {"server pins another client key", true,
       [&](Pair&, ChannelBinding&, ChannelBinding& s, auto&, auto&, auto&, auto&) {
         s.peerSigningKey = Keys::publicOf(intruder);
       }},
      {"intruder as server with the right name and network", false,
       [&](Pair&, ChannelBinding&, ChannelBinding& s, auto&, const SecretBytes*& sk, auto&, auto&) {
         // The binding's own public key changes together with the private key. Otherwise the
         // intruder's end would stop at "tunnel_signer_mismatch" before any handshake, and the
         // client's pin check would never run.
         s.localSigningKey = Keys::publicOf(intruder);
         sk = &intruder;
       }},
      {"intruder as client with the right name and network", true,
       [&](Pair&, ChannelBinding& c, ChannelBinding&, const SecretBytes*& ck, auto&, auto&, auto&) {
         c.localSigningKey = Keys::publicOf(intruder);
         ck = &intruder;
       }},
      {"server certificate names another device", false,
       [&](Pair&, auto&, auto&, auto&, auto&, auto& co, TunnelOptions& so) {
         so = presenting([](CertificateFields& s) { s.commonName = "device-9"; });
         co = clock;
       }},
      {"client certificate names another network", true,
       [&](Pair&, auto&, auto&, auto&, auto&, TunnelOptions& co, TunnelOptions& so) {
         co = presenting([](CertificateFields& s) { s.units = {"net-2"}; });
         so = clock;
       }},
      {"client certificate with two units", true,
       [&](Pair&, auto&, auto&, auto&, auto&, TunnelOptions& co, TunnelOptions& so) {
         // Appending gives two units that both say net-1. A check that merely looked for a
         // matching unit would accept this, so the case shows that their number counts as well.
         co = presenting([](CertificateFields& s) { s.units.push_back("net-1"); });
         so = clock;
       }},
      {"server presents two certificates", false,
       [&](Pair&, auto&, auto&, auto&, auto&, TunnelOptions& co, TunnelOptions& so) {
         // Leaves every field as it was; the second certificate is the only difference.
         so = presenting([](CertificateFields&) {}, true);
         co = clock;
       }},
      {"server certificate expired", false,
       [&](Pair&, auto&, auto&, auto&, auto&, TunnelOptions& co, TunnelOptions& so) {
         so = clock;
         // The server's certificate is made at kNow and judged by a client whose clock is an hour
         // later. In TLS 1.3 the server's certificate is sent before the client's, so the client
         // refuses first.
         co = shifted(3600);
       }},
      {"client clock more than a minute ahead", true,
       [&](Pair&, auto&, auto&, auto&, auto&, TunnelOptions& co, TunnelOptions& so) {
         co = shifted(61);
         so = clock;
       }},
      {"server certificate not signed by its key", false,
       [&](Pair&, auto&, auto&, auto&, auto&, TunnelOptions& co, TunnelOptions& so) {
         co = clock;
         so.now = clock.now;
         so.adjust = [](SSL_CTX* ctx, EVP_PKEY*) {
           // Flip a bit of the signature of the presented certificate.
           const ASN1_BIT_STRING* sig = nullptr;
           // The get0 call yields a pointer into the certificate itself, so the flipped bit is in
           // what the server presents. Names, dates and public key stay correct, which leaves the
           // signature as the only thing wrong.
           X509_get0_signature(&sig, nullptr, SSL_CTX_get0_certificate(ctx));
           const_cast<unsigned char*>(ASN1_STRING_get0_data(sig))[0] ^= 1;
         };
       }},
  };
  for (const auto& c : cases) {
    Pair p;
    ChannelBinding cb = p.clientBinding(), sb = p.serverBinding();
    const SecretBytes* ck = &p.clientKey();
    const SecretBytes* sk = &p.serverKey();
    TunnelOptions co, so;
    // Runs after the good values are in place, so a case writes only what it spoils.
    c.setup(p, cb, sb, ck, sk, co, so);
    auto both = openBoth(cb, *ck, sb, *sk, co, so);
    Opened &client = both.first, &server = both.second;
    Opened& refuser = c.serverRefuses ? server : client;
    Opened& other = c.serverRefuses ? client : server;
    EXPECT_EQ(refuser.code, "tunnel_authentication_failed") << c.name;
    EXPECT_FALSE(refuser.session) << c.name;
    // In TLS 1.3 a client may finish before the server judges it; its first
    // exchange then fails on the closed stream.
    if (other.session && !other.session->server()) {
      Request r = p.request("files.write", "x", "cmd-1");
      EXPECT_NE(errorOf([&] { other.session->exchangeEvidence(Conn::kNoDeadline, "execute", r, "x"); }), "")
          << c.name;
    } else {
      // A server end that did open also comes here, where its empty code fails the check: when the
      // client refuses, the server must not be left with a session.
      EXPECT_EQ(other.code, "tunnel_authentication_failed") << c.name;
    }
    EXPECT_EQ(p.server.calls.load(), 0) << c.name;
  }
}

TEST(Tunnel, OpenRefusesBadArgumentsAndClosesTheConnection) {
  Pair p;
  // The null connection is refused before the key or the binding is looked at, and there is
  // nothing to close.
  EXPECT_EQ(CodeOf([&] { OpenPinnedSession(nullptr, p.clientBinding(), p.clientKey().view(), false); }),
            "tunnel_unavailable");
  ChannelBinding b = p.clientBinding();
  // Each row spoils one argument of an otherwise good client end: a key of 63 bytes instead of 64,
  // a whole key that belongs to the other device, an id with a space, equal ids, or no pin.
  struct Case {
    const char* name;
    ChannelBinding binding;
    std::string key;
    const char* code;
  } cases[] = {
      {"short key", b, std::string(p.clientKey().view().substr(0, 63)), "tunnel_signer_mismatch"},
      {"key of another device", b, std::string(p.serverKey().view()), "tunnel_signer_mismatch"},
      {"bad local id", [&] { auto x = b; x.local = "dev ice"; return x; }(), std::string(p.clientKey().view()),
       "invalid_tunnel_binding"},
      {"local is peer", [&] { auto x = b; x.peer = x.local; return x; }(), std::string(p.clientKey().view()),
       "invalid_tunnel_binding"},
      {"peer pin missing", [&] { auto x = b; x.peerSigningKey = ""; return x; }(),
       std::string(p.clientKey().view()), "tunnel_peer_pin_required"},
  };
  for (const auto& c : cases) {
    auto ends = SocketPair();
    auto &mine = ends.first, &theirs = ends.second;
    EXPECT_EQ(CodeOf([&, conn = std::move(mine)]() mutable {
                OpenPinnedSession(std::move(conn), c.binding, c.key, false);
              }),
              c.code)
        << c.name;
    char byte;
    // Zero bytes read means the stream has ended. It also shows that no handshake message was sent
    // before the refusal.
    EXPECT_EQ(theirs->read(&byte, 1), 0u) << c.name << ": connection left open";
  }
}

// A server session over a plain socket pair: frames go in raw from `peer`.
struct RawServer {
  Pair pair;
  std::unique_ptr<SocketConn> peer;
  std::unique_ptr<SecureSession> session;
  RawServer() {
    auto ends = SocketPair();
    auto &a = ends.first, &b = ends.second;
    peer = std::move(a);
    ChannelBinding bound = pair.serverBinding();
    bound.keyID = std::string(64, 'a');
    // The server sends with the 'd' key and receives with the 'u' key. The other end holds no
    // channel at all, so a test can send plain frames, or sealed ones that cannot be opened.
    session = SecureSession::over(std::move(b), NewChannel(bound, std::string(32, 'd'), std::string(32, 'u')), true);
  }
  // Writes and serves on the same thread, which works only for frames small enough to fit into the
  // socket's buffer. The server's answer, if it sends one, stays there for the test to read from
  // peer.
  std::string serveOne(const std::string& frame, const NativeSessionHandlers& h) {
    writeFrame(*peer, frame);
    return CodeOf([&] { session->ServeNativeRequest(Conn::kNoDeadline, h); });
  }
};

TEST(Tunnel, FramesOfLengthZeroOrAboveTheLimitAreRefused) {
  auto ends = SocketPair();
  auto &a = ends.first, &b = ends.second;
  // An empty frame gets the same code as one that is too long. Both are refused before a byte is
  // written, since the reader below receives the largest frame as the first thing on the same
  // stream.
  EXPECT_EQ(CodeOf([&] { writeFrame(*a, ""); }), "tunnel_frame_oversize");
  EXPECT_EQ(CodeOf([&] { writeFrame(*a, std::string(tunnel::kMaxFrame + 1, 'x')); }), "tunnel_frame_oversize");
  std::string biggest(tunnel::kMaxFrame, 'x');
  // Reads on a thread of its own, because a frame of the full size may not fit into the socket's
  // buffer and the write would then wait for a reader.
  auto reader = std::async(std::launch::async, [&] { return readFrame(*b); });
  writeFrame(*a, biggest);
  EXPECT_EQ(reader.get(), biggest);

  // Zero, one above the limit, and the largest value four bytes can hold, which would be -1 if the
  // length were taken as signed.
  for (uint32_t n : {0u, uint32_t(tunnel::kMaxFrame + 1), 0xffffffffu}) {
    RawServer s;
    // The length goes out with its highest byte first; 0x01020304 would be sent as 01 02 03 04.
    unsigned char h[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    // No body follows, so the server has to refuse on the length alone instead of waiting for the
    // rest.
    s.peer->write(h, 4);
    EXPECT_EQ(CodeOf([&] { s.session->ServeNativeRequest(Conn::kNoDeadline, {}); }), "tunnel_frame_oversize") << n;
    char byte;
    // The session object still exists here, so the end of the stream comes from ServeNativeRequest
    // closing it and not from a destructor.
    EXPECT_EQ(s.peer->read(&byte, 1), 0u) << "the server end stays open";
  }
}

TEST(Tunnel, FramesAreRoutedByKind) {
  struct Case {
    const char* name;
    std::string frame;
    const char* code;
  } cases[] = {
      {"sealed message without an engine", R"({"context":{},"nonce":"","ciphertext":""})", "channel_unavailable"},
      {"events query", R"({"kind":"memory-events-query"})", "memory_events_fetch_required"},
      {"consent query", R"({"kind":"memory-consent-query"})", "memory_consent_lookup_required"},
      {"share transfer", R"({"kind":"memory-share-transfer"})", "memory_acceptor_required"},
      {"numeric kind", R"({"kind":7})", "memory_acceptor_required"},
      {"not an object", R"(["kind"])", "invalid_schema"},
      {"not JSON", "{", "invalid_json"},
  };
  for (const auto& c : cases) {
    RawServer s;
    // With no handlers set, each route stops at its own missing callback, and the code tells which
    // route the frame took. A numeric kind goes the way of the share transfer.
    EXPECT_EQ(s.serveOne(c.frame, {}), c.code) << c.name;
  }
  // With an engine a sealed message reaches the channel, which cannot open
  // this one.
  RawServer s;
  NativeSessionHandlers h;
  h.engine = s.pair.engine.get();
  EXPECT_EQ(s.serveOne(R"({"context":{},"nonce":"","ciphertext":""})", h), "channel_context_mismatch");
}

TEST(Tunnel, MemoryQueriesAreCheckedBeforeTheirCallbacks) {
  // The five malformed queries must be refused before the callback; only the query for offset 6
  // gets that far, so the count after the loop is 1.
  int fetches = 0;
  NativeSessionHandlers h;
  h.memoryEvents = [&](const ChannelBinding& b, int64_t offset) {
    ++fetches;
    EXPECT_EQ(b.peer, "device-2");
    // Offset 6 gets a page that claims too much.
    return MemoryEventPage{"net-1", List<Signed>(std::vector<Signed>{}), offset == 6 ? offset + 1 : offset, true};
  };
  const std::string nonce = Encode(std::string(16, 'n'));
  // Each query differs in one point from the good one for offset 5 at the end; 100001 is one past
  // the largest offset allowed. For offset 6 the query is fine, but the callback's page holds no
  // items and yet moves on to 7.
  struct Case {
    const char* name;
    std::string frame;
    const char* code;
  } cases[] = {
      {"offset too large", R"({"version":1,"kind":"memory-events-query","nonce":")" + nonce + R"(","offset":100001})",
       "memory_events_query_denied"},
      {"negative offset", R"({"version":1,"kind":"memory-events-query","nonce":")" + nonce + R"(","offset":-1})",
       "memory_events_query_denied"},
      {"version 2", R"({"version":2,"kind":"memory-events-query","nonce":")" + nonce + R"(","offset":5})",
       "memory_events_query_denied"},
      {"extra field", R"({"version":1,"kind":"memory-events-query","nonce":")" + nonce + R"(","offset":5,"x":1})",
       "memory_events_query_denied"},
      {"short nonce", R"({"version":1,"kind":"memory-events-query","nonce":"AAAA","offset":5})", "invalid_encoding"},
      {"page refused by the rule", R"({"version":1,"kind":"memory-events-query","nonce":")" + nonce +
                                       R"(","offset":6})",
       "invalid_native_memory_page"},
  };
  for (const auto& c : cases) {
    RawServer s;
    EXPECT_EQ(s.serveOne(c.frame, h), c.code) << c.name;
    // A failed events reply writes nothing and ends the stream.
    char byte;
    EXPECT_EQ(s.peer->read(&byte, 1), 0u) << c.name;
  }
  EXPECT_EQ(fetches, 1);

  RawServer s;
  // An empty last page keeps its position: no items, next_offset still 5, and done.
  EXPECT_EQ(
      s.serveOne(R"({"version":1,"kind":"memory-events-query","nonce":")" + nonce + R"(","offset":5})", h), "");
  // Compared as text, which fixes the order of the members and shows the nonce coming back
  // unchanged.
  EXPECT_EQ(readFrame(*s.peer),
            R"({"version":1,"kind":"memory-events-reply","nonce":")" + nonce +
                R"(","page":{"network":"net-1","items":[],"next_offset":5,"done":true}})");
}

TEST(Tunnel, RefusedShareIsAcknowledgedBeforeTheSessionEnds) {
  NativeSessionHandlers h;
  std::vector<std::string> seen;
  h.acceptMemory = [&](const Signed& packet, const ChannelBinding&) {
    // Called for both packets; throwing for the second is how a handler turns a share down.
    seen.push_back(packet.body);
    if (packet.body == "bad") throw Rejected("memory_share_denied");
  };
  Signed good{"good", "sig"}, bad{"bad", "sig"};
  auto transfer = [](const Signed& s) {
    return R"({"version":1,"kind":"memory-share-transfer","packet":)" + Canonical(s) + "}";
  };
  RawServer s;
  // The accepted share goes first and the same session then serves the refused one, so an accepted
  // share leaves the session open.
  EXPECT_EQ(s.serveOne(transfer(good), h), "");
  EXPECT_EQ(readFrame(*s.peer), Canonical(memoryShareAck{1, "memory-share-ack", memoryDigest(good), true}));
  EXPECT_EQ(s.serveOne(transfer(bad), h), "memory_share_denied");
  // The server has already thrown and closed its end, but what it wrote before that can still be
  // read. The digest ties the refusal to this packet.
  EXPECT_EQ(readFrame(*s.peer), Canonical(memoryShareAck{1, "memory-share-ack", memoryDigest(bad), false}));
  char byte;
  EXPECT_EQ(s.peer->read(&byte, 1), 0u);
  EXPECT_EQ(seen.size(), 2u);

  // Needs a new server, because the refused share closed the first one.
  RawServer t;
  EXPECT_EQ(t.serveOne(R"({"version":1,"kind":"memory-share-offer","packet":{"body":"","signature":""}})", h),
            "invalid_memory_transfer");
}

TEST(Tunnel, ExchangeLimitsAndRolesAreEnforced) {
  Pair p;
  auto both = openBoth(p.clientBinding(), p.clientKey(), p.serverBinding(), p.serverKey());
  Opened &client = both.first, &server = both.second;
  ASSERT_TRUE(client.session && server.session);
  Request r = p.request("files.write", "x", "cmd-1");
  // Each end is asked to play the other's part. begin refuses this before counting and without
  // closing, so both sessions still work below and the client's count is untouched.
  EXPECT_EQ(CodeOf([&] { server.session->exchangeEvidence(Conn::kNoDeadline, "execute", r, "x"); }),
            "tunnel_role_denied");
  EXPECT_EQ(CodeOf([&] { client.session->ServeNativeRequest(Conn::kNoDeadline, {}); }), "tunnel_role_denied");

  NativeSessionHandlers h;
  h.engine = p.engine.get();
  auto served = serve(*server.session, h);
  // Puts the client's count at 65534. The expired exchange raises it to 65535 and the successful
  // one to 65536, so the third finds the limit reached. The server keeps a count of its own, which
  // stays low.
  client.session->spendForTesting(tunnel::kMaxExchanges - 2, 0s);
  // An exchange whose deadline has already passed still counts.
  EXPECT_EQ(errorOf([&] { client.session->exchangeEvidence(Conn::Clock::now() - 1s, "execute", r, "x"); }),
            std::string(std::generic_category().message(ETIMEDOUT)).insert(0, "deadline passed: "));
  // The 65536th exchange succeeds, the 65537th is refused and ends the
  // transport.
  EXPECT_EQ(CodeOf([&] { client.session->exchangeEvidence(Conn::kNoDeadline, "execute", r, "x"); }), "");
  EXPECT_EQ(CodeOf([&] { client.session->exchangeEvidence(Conn::kNoDeadline, "execute", r, "x"); }),
            "tunnel_rekey_required");
  // No Close is needed here: the refused exchange closed the client's transport, and that ended
  // the serving loop.
  served.get();
  // Of the three attempts only the second was sent.
  EXPECT_EQ(p.server.calls.load(), 1);
}

TEST(Tunnel, OldSessionsMustBeRenewed) {
  for (bool asServer : {false, true}) {
    Pair p;
    auto both = openBoth(p.clientBinding(), p.clientKey(), p.serverBinding(), p.serverKey());
  Opened &client = both.first, &server = both.second;
    ASSERT_TRUE(client.session && server.session);
    SecureSession& s = asServer ? *server.session : *client.session;
    // The limit is 900 seconds and an age of exactly 900 still passes, so 901 is the first whole
    // second that is refused.
    s.spendForTesting(0, 901s);
    Request r = p.request("files.write", "x", "cmd-1");
    EXPECT_EQ(CodeOf([&] {
                if (asServer) {
                  // Empty handlers are enough, because begin throws before a frame is read.
                  s.ServeNativeRequest(Conn::kNoDeadline, {});
                } else {
                  s.exchangeEvidence(Conn::kNoDeadline, "execute", r, "x");
                }
              }),
              "tunnel_rekey_required");
  }
}

TEST(Tunnel, CloseUnblocksAWaitingExchange) {
  Pair p;
  auto both = openBoth(p.clientBinding(), p.clientKey(), p.serverBinding(), p.serverKey());
  Opened &client = both.first, &server = both.second;
  ASSERT_TRUE(client.session && server.session);
  auto blocked = serve(*server.session, {});
  // Gives the thread time to block in its read while holding the session's mutex. If Close came
  // first, the test would pass without having tested a blocked exchange.
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  server.session->Close();
  // One second is far below the 30-second exchange timeout, so a prompt end can only come from
  // Close. If Close took the mutex before closing the transport, it would wait for the blocked
  // read.
  EXPECT_EQ(blocked.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  blocked.get();
  // Closed, every exchange fails; the peer sees the stream end.
  EXPECT_NE(CodeOf([&] { server.session->ServeNativeRequest(Conn::kNoDeadline, {}); }), "");
  Request r = p.request("files.write", "x", "cmd-1");
  EXPECT_NE(errorOf([&] { client.session->exchangeEvidence(Conn::kNoDeadline, "execute", r, "x"); }), "");
  EXPECT_EQ(p.server.calls.load(), 0);
}

TEST(SocketConn, DeadlinesAndCloseEndBlockedCalls) {
  auto ends = SocketPair();
  auto &a = ends.first, &b = ends.second;
  char buf[8];
  auto t0 = std::chrono::steady_clock::now();
  a->setReadDeadline(Conn::Clock::now() + 50ms);
  // A read that reaches its deadline returns 0, just as at the end of the stream, while a write in
  // the same position throws.
  EXPECT_EQ(a->read(buf, sizeof buf), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  // A writer blocked on a full socket gets ETIMEDOUT at its deadline.
  std::string chunk(1 << 20, 'x');
  a->setWriteDeadline(Conn::Clock::now() + 100ms);
  try {
    // Up to 64 MiB are written while nobody reads from b, so the socket's buffers fill up and one
    // of the writes has to block until the deadline.
    for (int i = 0; i < 64; ++i) a->write(chunk.data(), chunk.size());
    ADD_FAILURE() << "the socket never filled";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ETIMEDOUT);
  }

  // The deadlines set above would otherwise still apply to a.
  a->setDeadline(Conn::kNoDeadline);
  // Has data at once, because the writes above left their bytes in the socket.
  auto reader = std::async(std::launch::async, [&] { return b->read(buf, sizeof buf); });
  // A read of zero bytes returns 0 without waiting.
  EXPECT_EQ(b->read(buf, 0), 0u);
  auto readerNoData = std::async(std::launch::async, [&] {
    // A pair of its own, whose other end stays open and silent. The blocked read can therefore
    // only end because close is called on the same end from another thread.
    auto ends = SocketPair();
    auto& c = ends.first;
    auto closer = std::async(std::launch::async, [&c] {
      std::this_thread::sleep_for(50ms);
      c->close();
    });
    size_t n = c->read(buf, sizeof buf);
    closer.get();
    return n;
  });
  EXPECT_EQ(readerNoData.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(readerNoData.get(), 0u);
  EXPECT_GT(reader.get(), 0u);

  a->close();
  // The second call checks that closing twice does no harm.
  a->close();
  try {
    a->write("x", 1);
    ADD_FAILURE() << "write after close";
  } catch (const std::system_error& e) {
    // The failure arrives as an exception the caller can handle, not as a SIGPIPE that would end
    // the process.
    EXPECT_EQ(e.code().value(), EPIPE);
  }
}

}  // namespace
}  // namespace security

namespace security {
namespace {

// A request sent through one of a session's bound methods (observations,
// text stops) whose command leaves the session's binding or the method's
// actions is refused with "resource_observation_scope" before anything is
// sent. `build` makes the method's well-bound request with one change.
using BoundSend = std::function<void(const Request&, std::string_view payload)>;
using BoundRequest = std::function<Request(const std::function<void(Command&)>&)>;
// Checks only the code of each refusal. That nothing was sent is shown by the callers, which run
// an ordinary exchange on the same session afterwards.
void expectRefusedUnsent(const BoundSend& send, const BoundRequest& build, const std::string& payload,
                         const std::vector<std::string>& otherActions) {
  struct Case {
    std::string name;
    std::function<void(Command&)> change;
    std::string payload;
  };
  // The change is made before build signs the command, so each request is properly signed and only
  // its binding is wrong. In the last row the command is good, but the payload given to send is
  // not the one it was hashed from.
  std::vector<Case> refused = {
      {"another network", [](Command& c) { c.network = "net-2"; }, payload},
      {"another subject", [](Command& c) { c.subject = "device-3"; }, payload},
      {"another target than the session's peer", [](Command& c) { c.target = "device-3"; }, payload},
      {"a payload of another hash", [](Command&) {}, "other"},
  };
  for (const std::string& action : otherActions) {
    refused.push_back({"the action " + action, [action](Command& c) { c.action = action; }, payload});
  }
  for (const Case& tc : refused) {
    EXPECT_EQ(CodeOf([&] { send(build(tc.change), tc.payload); }), "resource_observation_scope") << tc.name;
  }
  Request unreadable = build([](Command&) {});
  // Replaced after signing, so the body cannot be decoded. executeBound turns the decoder's error
  // into the same scope code.
  unreadable.command.body = "not base64";
  EXPECT_EQ(CodeOf([&] { send(unreadable, payload); }), "resource_observation_scope");
}

TEST(Tunnel, ObservationsSendOnlyTheTwoObservationActions) {
  Pair p;
  p.server.policy.networks["net-1"].grants["grant-1"].actions = {"files.write", "security.task.prepare",
                                                                  "security.task.resources"};
  p.server.policy.revision += 1;
  auto both = openBoth(p.clientBinding(), p.clientKey(), p.serverBinding(), p.serverKey());
  Opened &client = both.first, &server = both.second;
  ASSERT_TRUE(client.session && server.session);
  // A request of the client with one field of its command changed.
  auto observation = [&](const std::function<void(Command&)>& change) {
    Grant g = testing::sampleGrant(p.server.keys);
    g.subject = "device-2";
    // The grant also names the two actions this method must not send, so their refusal comes from
    // the method's own list.
    g.actions = {"security.task.prepare", "security.task.resources", "agent.text.stop", "files.write"};
    Command c = testing::sampleCommand("probe", "observe-1");
    c.subject = "device-2";
    c.action = "security.task.resources";
    change(c);
    return testing::signRequest(p.server.keys, g, c);
  };
  expectRefusedUnsent(
      [&](const Request& r, std::string_view payload) {
        client.session->ObserveResource(Conn::kNoDeadline, r, payload);
      },
      observation, "probe", {"agent.text.stop", "files.write"});

  // Nothing reached the server: the next frame it reads is this exchange's.
  NativeSessionHandlers h;
  h.engine = p.engine.get();
  auto served = serve(*server.session, h);
  Request write = p.request("files.write", "hello", "cmd-1");
  // Had a refused observation been sent, the server would have read it first and this answer would
  // not be for cmd-1. The success also shows that the refusals left the session open.
  EXPECT_EQ(client.session->exchangeEvidence(Conn::kNoDeadline, "execute", write, "hello").receipt.id, "cmd-1");
  EXPECT_EQ(p.server.calls.load(), 1);

  client.session->Close();
  served.get();
  server.session->Close();

  // A well-bound observation goes out as one execute exchange: the engine's
  // own task read refuses the probe payload, and the refusal is signed.
  const std::pair<const char*, const char*> sent[] = {
      {"security.task.prepare", "peer_rejected:task_preparation_query"},
      {"security.task.resources", "peer_rejected:resource_query_invalid"},
  };
  for (const auto& [action, code] : sent) {
    // A signed refusal ends the session, so each action gets a new pair of ends.
    auto fresh = openBoth(p.clientBinding(), p.clientKey(), p.serverBinding(), p.serverKey());
    ASSERT_TRUE(fresh.first.session && fresh.second.session);
    auto answering = serve(*fresh.second.session, h);
    // Names the capture explicitly, because a C++17 lambda cannot capture a structured binding
    // directly.
    Request r = observation([&action = action](Command& c) { c.action = action; });
    // Keeps the "peer_rejected:" prefix, which proves that the request passed the local checks and
    // was refused by the peer.
    EXPECT_EQ(testing::codeOfRejection([&] { fresh.first.session->ObserveResource(Conn::kNoDeadline, r, "probe"); }),
              code)
        << action;
    fresh.first.session->Close();
    answering.get();
    fresh.second.session->Close();
  }
}

// The stop of a text generation is the one action its sibling sends, under
// the same bindings; a well-bound stop reaches the peer's stop path.
TEST(Tunnel, TextStopsSendOnlyTheStopAction) {
  Pair p;
  auto both = openBoth(p.clientBinding(), p.clientKey(), p.serverBinding(), p.serverKey());
  Opened &client = both.first, &server = both.second;
  ASSERT_TRUE(client.session && server.session);
  auto stop = [&](const std::function<void(Command&)>& change) {
    Grant g = testing::sampleGrant(p.server.keys);
    g.subject = "device-2";
    // Lists two of the actions tried below, so a grant that allows them does not make the method
    // send them. The third, agent.text.generate, is missing here, but the method's check comes
    // before the request is sealed.
    g.actions = {"agent.text.stop", "security.task.resources", "files.write"};
    Command c = testing::sampleCommand("stop body", "stop-1");
    c.subject = "device-2";
    c.action = "agent.text.stop";
    change(c);
    return testing::signRequest(p.server.keys, g, c);
  };
  expectRefusedUnsent(
      [&](const Request& r, std::string_view payload) {
        client.session->StopTextGeneration(Conn::kNoDeadline, r, payload);
      },
      stop, "stop body", {"security.task.resources", "agent.text.generate", "files.write"});

  // Nothing reached the server; then the well-bound stop goes out as one
  // execute exchange and the server takes its stop path, which an engine
  // without a stop registry refuses.
  NativeSessionHandlers h;
  h.engine = p.engine.get();
  auto served = serve(*server.session, h);
  Request write = p.request("files.write", "hello", "cmd-1");
  EXPECT_EQ(client.session->exchangeEvidence(Conn::kNoDeadline, "execute", write, "hello").receipt.id, "cmd-1");
  // The client only has to fail; the exact reason is read from the server's end below.
  EXPECT_NE(CodeOf([&] { client.session->StopTextGeneration(Conn::kNoDeadline, stop([](Command&) {}), "stop body"); }),
            "");
  // The serving loop ends by itself on this error, so the result can be fetched before the client
  // closes.
  EXPECT_EQ(served.get(), "task_text_stop_unsupported");
  // Counts the files.write exchange alone; the stop added no call.
  EXPECT_EQ(p.server.calls.load(), 1);
  client.session->Close();
  server.session->Close();
}

}  // namespace
}  // namespace security
