/*
 * Tests the consent query, the events query and the share transfer of a secure session at three
 * levels. The rule tables call the validators alone on hand-built values. The client tests run one
 * session against a raw peer on a socket pair: the peer parses the query and answers with a good
 * reply or one altered in a single respect. The last two tests open both ends, serve handlers on
 * the server end and check what either side learns when a handler throws. Failures are compared as
 * code strings, where an empty string means that the call went through.
 */
#include "security/peer/memory_frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "security/encoding.h"
#include "security/peer/frame.h"
#include "security/peer/session.h"
#include "security/peer/session_fixture.h"
#include "security/peer/tunnel_constants.h"

namespace security {
namespace {

using testing::openBoth;
using testing::Opened;
using testing::Pair;
using testing::serve;

// A parsed frame decoded strictly into its record.
template <class T>
T decoded(const json::Value& v) {
  T out;
  // A failed decode marks the test as failed but does not stop it, so the caller goes on with a
  // record that may be only partly filled.
  EXPECT_TRUE(json::decodeValue(v, out));
  return out;
}

// Builds n events with numbered bodies, "b0", "b1" and so on, so that order and count can be
// checked. The signature is a fixed text, so these events suit only checks that do not verify
// signatures.
List<Signed> events(size_t n, const std::string& body = "b") {
  // The list starts from an explicit empty vector because a list without one counts as null: the
  // page table accepts an empty page but refuses the one whose items are null.
  List<Signed> out(std::vector<Signed>{});
  for (size_t i = 0; i < n; ++i) out.push_back(Signed{body + std::to_string(i), "sig"});
  return out;
}

// The next offset is passed in, not computed from the item count, so that a case can state a wrong
// one.
MemoryEventPage page(size_t items, int64_t next, bool done, const std::string& network = "net-1") {
  return MemoryEventPage{network, events(items), next, done};
}

// An unavailable consent must leave the other three fields empty or false. An available one needs
// a well-formed request id and may carry a digest, which is either empty or 64 lower-case hex
// digits. The invalid rows break one of these conditions each, so a failure names the condition
// that changed.
TEST(MemoryConsentRule, Table) {
  // The letter a is also a hex digit, so 64 of them have the form of a digest.
  const std::string digest(64, 'a');
  struct Case {
    const char* name;
    MemoryConsentInfo info;
    bool valid;
  } cases[] = {
      {"unavailable and empty", {false, "", false, ""}, true},
      {"available, unused", {true, "req-1", false, ""}, true},
      {"available writer with a digest", {true, "req-1", true, digest}, true},
      {"unavailable with a request id", {false, "req-1", false, ""}, false},
      {"unavailable with a write right", {false, "", true, ""}, false},
      {"unavailable with a digest", {false, "", false, digest}, false},
      {"available without a request id", {true, "", false, ""}, false},
      {"request id not an id", {true, "req 1", false, ""}, false},
      {"request id of 101 characters", {true, std::string(101, 'r'), false, ""}, false},
      {"upper-case digest", {true, "req-1", false, std::string(64, 'A')}, false},
      {"digest of 63 digits", {true, "req-1", false, std::string(63, 'a')}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validMemoryConsent(c.info), c.valid) << c.name;
}

// A valid page belongs to the asked network, holds at most six events and has a next offset equal
// to the offset plus the item count: six events at 10 must give 16. An empty page must also be
// done, or a reader would ask for the same offset again. Five events at 99996 add up correctly to
// 100001 and are still refused, since that lies past the last offset.
TEST(MemoryPageRule, Table) {
  struct Case {
    const char* name;
    MemoryEventPage page;
    int64_t offset;
    bool valid;
  } cases[] = {
      {"empty and done", page(0, 3, true), 3, true},
      {"empty and done at the last offset", page(0, 100000, true), 100000, true},
      {"empty and not done", page(0, 3, false), 3, false},
      {"six events", page(6, 16, false), 10, true},
      {"seven events", page(7, 17, false), 10, false},
      {"next offset short", page(2, 11, true), 10, false},
      {"next offset long", page(2, 13, true), 10, false},
      {"next offset 100001", page(5, 100001, true), 99996, false},
      {"offset 100001", page(0, 100001, true), 100001, false},
      {"offset -1", page(1, 0, true), -1, false},
      {"other network", page(1, 1, true, "net-2"), 0, false},
      {"items null", MemoryEventPage{"net-1", {}, 3, true}, 3, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidMemoryEventPage(c.page, "net-1", c.offset), c.valid) << c.name;

  // The compact JSON may hold 131072 bytes, not one more.
  MemoryEventPage big = page(1, 1, true);
  // The size of everything around the body. The filler x needs no escaping in JSON, so each one
  // adds exactly one byte, and a body of the limit minus this rest lands on the limit itself. One
  // event at offset 0 with next offset 1 keeps the other page rules satisfied, which leaves size
  // as the only reason for a refusal.
  const size_t rest = Canonical(big).size() - big.items[0].body.size();
  big.items[0].body.assign(kMaxMemoryPageBytes - rest, 'x');
  ASSERT_EQ(Canonical(big).size(), kMaxMemoryPageBytes);
  EXPECT_TRUE(ValidMemoryEventPage(big, "net-1", 0));
  // One byte over the limit, with nothing else changed.
  big.items[0].body.push_back('x');
  EXPECT_FALSE(ValidMemoryEventPage(big, "net-1", 0));
}

// A client session over a plain socket pair: the test reads each query from
// `peer` and writes the reply it wants.
struct RawClient {
  Pair pair;
  std::unique_ptr<SocketConn> peer;
  std::unique_ptr<SecureSession> session;
  explicit RawClient(bool server = false) {
    auto ends = SocketPair();
    peer = std::move(ends.first);
    ChannelBinding bound = server ? pair.serverBinding() : pair.clientBinding();
    bound.keyID = std::string(64, 'a');
    // No handshake runs here: the binding and the two fixed 32-byte keys are handed straight to
    // the session. The raw peer never needs those keys, because it parses and writes the memory
    // frames as plain JSON.
    session = SecureSession::over(std::move(ends.second),
                                  NewChannel(bound, std::string(32, 'u'), std::string(32, 'd')), server);
  }
  // Runs `call` while the peer reads one query and answers with `reply`
  // built from it; the query is stored in `query`.
  std::string exchange(const std::function<void()>& call, const std::function<std::string(const json::Value&)>& reply) {
    // The peer needs a thread of its own. The call blocks until its reply arrives, so a deferred
    // task, which would start only at get(), would leave both sides waiting without a deadline.
    auto answering = std::async(std::launch::async, [&] {
      // The query is stored before the reply is built, which lets a reply callback use nonce() to
      // echo the value just received.
      query = json::ParseStrict(readFrame(*peer));
      writeFrame(*peer, reply(query));
    });
    // The call must be one that sends a frame, since the peer waits for one. Calls refused before
    // sending are tested with CodeOf directly.
    std::string code = CodeOf(call);
    // Joins the peer before returning, so the caller can read the stored query without a race. An
    // exception thrown on the peer's thread surfaces here.
    answering.get();
    return code;
  }
  // Searches the top level of the last query. The result is empty when no query has been read or
  // when it has no such member, as in a share transfer.
  std::string nonce() const {
    for (const auto& m : query.members) {
      if (m.key == "nonce") return m.value.text;
    }
    return "";
  }
  json::Value query;
};

// The reply texts of a consent and an events query, with a nonce.
std::string consentReply(const std::string& nonce, const MemoryConsentInfo& info = {true, "req-1", true, ""}) {
  // The nonce is the caller's choice, so the same builder serves matching and mismatching replies.
  return Canonical(memoryConsentResponse{1, "memory-consent-reply", nonce, info});
}
std::string eventsReply(const std::string& nonce, const MemoryEventPage& p) {
  return Canonical(memoryEventsResponse{1, "memory-events-reply", nonce, p});
}

// The text with its first `from` replaced by `to`.
std::string edited(std::string text, const std::string& from, const std::string& to) {
  // The match is on exact text, including key order and the absence of spaces in the canonical
  // form. If the pattern is not found, the reply goes out unaltered and the case that expected a
  // refusal fails, so a changed encoding does not go unnoticed.
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Another nonce that differs from `nonce` in one character.
std::string flipped(std::string nonce) {
  // A leading A becomes B and anything else becomes A, so the result differs every time and keeps
  // its length. The nonce must not be empty.
  nonce[0] = nonce[0] == 'A' ? 'B' : 'A';
  return nonce;
}

// First a good reply, to show that the client returns the peer's consent and that its query has
// the right form, then replies with one defect each.
TEST(MemoryExchangeClient, ConsentQueryAndItsReplies) {
  RawClient ok;
  MemoryConsentInfo got;
  EXPECT_EQ(ok.exchange([&] { got = ok.session->QueryMemoryConsent(Conn::kNoDeadline); },
                        [&](const json::Value&) { return consentReply(ok.nonce(), {true, "req-9", true, ""}); }),
            "");
  EXPECT_EQ(got.requestID, "req-9");
  EXPECT_TRUE(got.available && got.allowWrite);
  auto q = decoded<memoryConsentQuery>(ok.query);
  EXPECT_EQ(q.version, 1);
  EXPECT_EQ(q.kind, "memory-consent-query");
  // The nonce must decode to exactly 16 bytes.
  EXPECT_EQ(Decode(q.nonce, 16).size(), 16u);

  struct Case {
    const char* name;
    std::function<std::string(const std::string& nonce)> reply;
  } cases[] = {
      {"nonce differs in one character", [](const std::string& n) { return consentReply(flipped(n)); }},
      {"extra key",
       [](const std::string& n) { return edited(consentReply(n), R"("version":1,)", R"("version":1,"x":1,)"); }},
      {"repeated key",
       [](const std::string& n) { return edited(consentReply(n), R"("version":1,)", R"("version":1,"version":1,)"); }},
      {"version 2", [](const std::string& n) { return edited(consentReply(n), R"("version":1)", R"("version":2)"); }},
      {"query kind", [](const std::string& n) {
         // The nonce and the consent stay valid, so the kind alone must cause the refusal: a reply
         // may not carry the kind of a query.
         return edited(consentReply(n), "memory-consent-reply", "memory-consent-query");
       }},
      {"consent failing the rule",
       [](const std::string& n) { return consentReply(n, {false, "req-1", false, ""}); }},
      {"not JSON", [](const std::string&) { return std::string("{"); }},
  };
  for (const auto& c : cases) {
    // A new session for each case, so that no case depends on what an earlier refused reply left
    // behind.
    RawClient s;
    // Malformed JSON, a wrong nonce and a consent that breaks the rule all end in the same code,
    // so the caller cannot tell them apart.
    EXPECT_EQ(s.exchange([&] { s.session->QueryMemoryConsent(Conn::kNoDeadline); },
                         [&](const json::Value&) { return c.reply(s.nonce()); }),
              "memory_consent_reply_denied")
        << c.name;
  }
}

TEST(MemoryExchangeClient, EventsQueryAndItsReplies) {
  RawClient ok;
  MemoryEventPage got;
  // Six events from offset 12 give the next offset 18, a page that passes the page rule for this
  // query.
  EXPECT_EQ(ok.exchange([&] { got = ok.session->FetchMemoryEvents(Conn::kNoDeadline, 12); },
                        [&](const json::Value&) { return eventsReply(ok.nonce(), page(6, 18, false)); }),
            "");
  EXPECT_EQ(got.items.size(), 6u);
  EXPECT_EQ(got.nextOffset, 18);
  auto q = decoded<memoryEventsQuery>(ok.query);
  EXPECT_EQ(q.offset, 12);
  EXPECT_EQ(q.kind, "memory-events-query");

  struct Case {
    const char* name;
    std::function<std::string(const std::string& nonce)> reply;
  } cases[] = {
      {"nonce differs in one character",
       [](const std::string& n) { return eventsReply(flipped(n), page(1, 13, true)); }},
      {"extra key",
       [](const std::string& n) {
         // The extra key sits inside the page object, not at the top level of the reply, so this
         // shows that strict decoding reaches nested records.
         return edited(eventsReply(n, page(1, 13, true)), R"("done":true)", R"("done":true,"x":1)");
       }},
      {"page of another network", [](const std::string& n) { return eventsReply(n, page(1, 13, true, "net-2")); }},
      {"empty page not done", [](const std::string& n) { return eventsReply(n, page(0, 12, false)); }},
      {"seven events", [](const std::string& n) { return eventsReply(n, page(7, 19, false)); }},
      {"next offset of another query", [](const std::string& n) { return eventsReply(n, page(1, 1, true)); }},
  };
  // The client must check the page against its own query. One event with next offset 1 is a
  // correct page for offset 0 but is refused here, because the query asked for 12 and one event
  // must lead to 13.
  for (const auto& c : cases) {
    RawClient s;
    EXPECT_EQ(s.exchange([&] { s.session->FetchMemoryEvents(Conn::kNoDeadline, 12); },
                         [&](const json::Value&) { return c.reply(s.nonce()); }),
              "memory_events_reply_denied")
        << c.name;
  }
}

TEST(MemoryExchangeClient, ShareTransferNeedsTheAcknowledgementOfThisPacket) {
  const Signed packet{"Ym9keQ==", "c2ln"};
  // A share transfer is tied to its acknowledgement by this digest of the packet instead of a
  // nonce, which is why the replies can be built before the exchange runs.
  const std::string digest = memoryDigest(packet);
  // The extra-key row edits the first closing brace. That works because the acknowledgement is a
  // flat object, so its first brace is also its last.
  struct Case {
    const char* name;
    std::string ack;
    const char* code;
  } cases[] = {
      {"accepted", Canonical(memoryShareAck{1, "memory-share-ack", digest, true}), ""},
      {"refused", Canonical(memoryShareAck{1, "memory-share-ack", digest, false}), "memory_share_unconfirmed"},
      {"other packet", Canonical(memoryShareAck{1, "memory-share-ack", memoryDigest(Signed{"eA==", "c2ln"}), true}),
       "memory_share_unconfirmed"},
      {"extra key", edited(Canonical(memoryShareAck{1, "memory-share-ack", digest, true}), "}", R"(,"x":1})"),
       "memory_share_unconfirmed"},
      {"version 2", Canonical(memoryShareAck{2, "memory-share-ack", digest, true}), "memory_share_unconfirmed"},
      {"kind", Canonical(memoryShareAck{1, "memory-share-nack", digest, true}), "memory_share_unconfirmed"},
  };
  for (const auto& c : cases) {
    RawClient s;
    EXPECT_EQ(s.exchange([&] { s.session->ExchangeMemoryShare(Conn::kNoDeadline, packet); },
                         [&](const json::Value&) { return c.ack; }),
              c.code)
        << c.name;
    // Checked for the refused rows too: the packet has already left when the acknowledgement is
    // judged, so an unconfirmed share does not mean that the peer never received it.
    auto sent = decoded<memoryShareTransfer>(s.query);
    EXPECT_EQ(sent.kind, "memory-share-transfer") << c.name;
    EXPECT_EQ(Canonical(sent.packet), Canonical(packet)) << c.name;
  }

  // A stream that ends before the acknowledgement closes the session's
  // stream: the peer sees it end.
  RawClient cut;
  // The peer reads the transfer before it closes, so the client fails while waiting for the
  // acknowledgement and not while sending.
  auto dropping = std::async(std::launch::async, [&] {
    readFrame(*cut.peer);
    cut.peer->close();
  });
  EXPECT_NE(CodeOf([&] { cut.session->ExchangeMemoryShare(Conn::kNoDeadline, packet); }), "");
  dropping.get();
}

TEST(MemoryExchangeClient, RolesBoundsAndTheExchangeCount) {
  RawClient server(true);
  // These calls have no peer answering, so a refusal that came only after sending would leave the
  // test waiting.
  EXPECT_EQ(CodeOf([&] { server.session->QueryMemoryConsent(Conn::kNoDeadline); }), "tunnel_role_denied");
  EXPECT_EQ(CodeOf([&] { server.session->ExchangeMemoryShare(Conn::kNoDeadline, Signed{"a", "b"}); }),
            "tunnel_role_denied");
  // Offset 0 is within range, so the server role is the cause here, although the code is that of a
  // bad request and not tunnel_role_denied.
  EXPECT_EQ(CodeOf([&] { server.session->FetchMemoryEvents(Conn::kNoDeadline, 0); }),
            "memory_events_request_denied");

  RawClient s;
  // 65535 exchanges done: out-of-range offsets are refused before anything
  // is counted or sent.
  s.session->spendForTesting(tunnel::kMaxExchanges - 1, std::chrono::seconds(0));
  // Had either refusal been counted, the exchange below would find the count used up and fail with
  // tunnel_rekey_required instead of reaching the peer.
  for (int64_t offset : {int64_t(-1), kMaxMemoryOffset + 1}) {
    EXPECT_EQ(CodeOf([&] { s.session->FetchMemoryEvents(Conn::kNoDeadline, offset); }),
              "memory_events_request_denied")
        << offset;
  }
  // The 65536th exchange goes out (the first frame the peer sees) and is
  // counted although its reply is refused; the 65537th is refused.
  EXPECT_EQ(s.exchange([&] { s.session->FetchMemoryEvents(Conn::kNoDeadline, kMaxMemoryOffset); },
                       [&](const json::Value&) { return eventsReply(flipped(s.nonce()), page(0, 100000, true)); }),
            "memory_events_reply_denied");
  // The offset proves that the first frame to reach the peer came from this call and not from one
  // of the two refused ones.
  EXPECT_EQ(decoded<memoryEventsQuery>(s.query).offset, kMaxMemoryOffset);
  EXPECT_EQ(CodeOf([&] { s.session->QueryMemoryConsent(Conn::kNoDeadline); }), "tunnel_rekey_required");

  RawClient old;
  // No exchanges are spent, so the age of the session alone brings the refusal.
  old.session->spendForTesting(0, std::chrono::seconds(901));
  EXPECT_EQ(CodeOf([&] { old.session->ExchangeMemoryShare(Conn::kNoDeadline, Signed{"a", "b"}); }),
            "tunnel_rekey_required");
}


// Runs the client calls against real handlers on an opened pair of sessions. The order matters:
// the refused share ends the session, so it comes after the exchanges that must succeed.
TEST(MemoryExchange, ThreeExchangesOverOnePinnedSession) {
  Pair p;
  auto both = openBoth(p.clientBinding(), p.clientKey(), p.serverBinding(), p.serverKey());
  Opened &client = both.first, &server = both.second;
  // Stops the test here if either side failed to open, since the sessions are dereferenced below.
  ASSERT_TRUE(client.session && server.session);

  // The server pages a list of 8 events.
  std::vector<Signed> log;
  for (const auto& e : events(8, "event-")) log.push_back(e);
  std::vector<Signed> accepted;
  // The handlers capture log and accepted by reference, so both must outlive the serving task.
  NativeSessionHandlers h;
  h.memoryConsent = [](const ChannelBinding& b) {
    EXPECT_EQ(b.peer, "device-2");
    return MemoryConsentInfo{true, "req-1", false, ""};
  };
  // Cuts the log into pages. With 8 events and six to a page, offset 0 yields events 0 to 5, next
  // offset 6 and not done; offset 6 yields the last two, next offset 8 and done.
  h.memoryEvents = [&](const ChannelBinding& b, int64_t offset) {
    MemoryEventPage out{b.network, List<Signed>(std::vector<Signed>{}), offset, false};
    for (int64_t i = offset; i < int64_t(log.size()) && out.items.size() < kMaxMemoryPageItems; ++i) {
      out.items.push_back(log[size_t(i)]);
    }
    out.nextOffset = offset + int64_t(out.items.size());
    // Done means that the next offset is exactly the end of the log. The flag has to be right on
    // the last page, because the reader stops on it alone.
    out.done = out.nextOffset == int64_t(log.size());
    return out;
  };
  // Throwing is how a handler refuses a packet. The throw comes before push_back, so a refused
  // packet is not recorded.
  h.acceptMemory = [&](const Signed& packet, const ChannelBinding&) {
    if (packet.body == "refused") throw Rejected("memory_consent_expired");
    accepted.push_back(packet);
  };
  auto served = serve(*server.session, h);

  MemoryConsentInfo consent = client.session->QueryMemoryConsent(Conn::kNoDeadline);
  EXPECT_EQ(consent.requestID, "req-1");
  std::vector<Signed> pulled;
  // Only the done flag ends the loop. It still makes progress, because the page rule refuses an
  // empty page that is not done and ties the next offset to the number of items.
  for (int64_t offset = 0;;) {
    MemoryEventPage got = client.session->FetchMemoryEvents(Conn::kNoDeadline, offset);
    pulled.insert(pulled.end(), got.items.begin(), got.items.end());
    offset = got.nextOffset;
    if (got.done) break;
  }
  ASSERT_EQ(pulled.size(), log.size());
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(pulled[i].body, log[i].body);
  client.session->ExchangeMemoryShare(Conn::kNoDeadline, Signed{"c2hhcmU=", "c2ln"});
  // Reads accepted while the server is still serving. This counts on the handler having finished
  // before the acknowledgement reached the client.
  ASSERT_EQ(accepted.size(), 1u);

  // A refused share: the sender learns only that it was not accepted, and
  // the receiver ends the session with its own code.
  EXPECT_EQ(CodeOf([&] { client.session->ExchangeMemoryShare(Conn::kNoDeadline, Signed{"refused", "c2ln"}); }),
            "memory_share_unconfirmed");
  // Waits until the server has stopped serving, so the query below meets a session that is already
  // over.
  EXPECT_EQ(served.get(), "memory_consent_expired");
  EXPECT_NE(CodeOf([&] { client.session->QueryMemoryConsent(Conn::kNoDeadline); }), "");
}

// When a handler throws, the server must end the session without telling the client why. Each pass
// opens a fresh pair, since the failure uses up the session.
TEST(MemoryExchange, AFailedConsentOrEventsReplyWritesNoFrame) {
  for (bool consent : {true, false}) {
    Pair p;
    auto both = openBoth(p.clientBinding(), p.clientKey(), p.serverBinding(), p.serverKey());
    Opened &client = both.first, &server = both.second;
    ASSERT_TRUE(client.session && server.session);
    NativeSessionHandlers h;
    // The return type is spelled out because the body only throws: the lambda would otherwise
    // return void and not fit the handler type.
    h.memoryConsent = [](const ChannelBinding&) -> MemoryConsentInfo { throw Rejected("memory_consent_binding_denied"); };
    h.memoryEvents = [](const ChannelBinding&, int64_t) -> MemoryEventPage {
      throw Rejected("memory_events_unavailable");
    };
    auto served = serve(*server.session, h);
    std::string code = CodeOf([&] {
      if (consent) {
        client.session->QueryMemoryConsent(Conn::kNoDeadline);
      } else {
        client.session->FetchMemoryEvents(Conn::kNoDeadline, 0);
      }
    });
    // The client sees the stream end, not the server's code.
    EXPECT_NE(code, "");
    EXPECT_NE(code, "memory_consent_binding_denied");
    EXPECT_NE(code, "memory_events_unavailable");
    // The handler's own code stays on the server side, where it is the result of serving.
    EXPECT_EQ(served.get(), consent ? "memory_consent_binding_denied" : "memory_events_unavailable");
  }
}

}  // namespace
}  // namespace security
