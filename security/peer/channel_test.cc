#include "security/peer/channel.h"

#include <gtest/gtest.h>

#include <sstream>

#include "security/receipt.h"
#include "security/text_stop.h"
#include "security/peer/session_fixture.h"

namespace security {
namespace {

using testing::codeOfRejection;
using testing::Keys;
using testing::Pair;

const std::string kUp(32, 'u'), kDown(32, 'd');

ChannelBinding keyed(ChannelBinding b) {
  b.keyID = std::string(64, 'a');
  return b;
}

// The client's and the server's channel of one pair, keys mirrored.
struct Channels {
  Pair pair;
  std::unique_ptr<Channel> client = NewChannel(keyed(pair.clientBinding()), kUp, kDown);
  std::unique_ptr<Channel> server = NewChannel(keyed(pair.serverBinding()), kDown, kUp);

  Receipt execute(const Request& r, const std::string& payload, const std::string& op = "execute") {
    std::string answer = server->Handle(client->SealRequest(op, r, payload), pair.engine.get());
    return client->OpenReceipt(answer, op, r, payload);
  }

  // Seals any plaintext as the client (a command) or the server (a reply)
  // would, bypassing the checks of SealRequest and Handle.
  std::string sealAs(bool fromClient, const std::string& plaintext) const {
    const Channel& from = fromClient ? *client : *server;
    Context c = from.context(fromClient ? "command" : "receipt", true);
    return Canonical(Protect(plaintext, c, fromClient ? kUp : kDown));
  }
};

TEST(Channel, CreationRefusesBadBindingsAndKeys) {
  Pair p;
  ChannelBinding good = keyed(p.clientBinding());
  struct Case {
    const char* name;
    ChannelBinding b;
    std::string tx, rx;
    const char* code;
  } cases[] = {
      {"equal keys", good, kUp, kUp, "invalid_channel_binding"},
      {"short key", good, kUp, std::string(31, 'd'), "invalid_channel_binding"},
      {"local is peer", [&] { auto b = good; b.peer = b.local; return b; }(), kUp, kDown, "invalid_channel_binding"},
      {"empty key id", p.clientBinding(), kUp, kDown, "invalid_channel_binding"},
      {"bad network", [&] { auto b = good; b.network = "net 1"; return b; }(), kUp, kDown,
       "invalid_channel_binding"},
      {"local pin not canonical", [&] { auto b = good; b.localSigningKey += "="; return b; }(), kUp, kDown,
       "invalid_channel_signing_pin"},
      {"peer pin short", [&] { auto b = good; b.peerSigningKey = Encode(std::string(31, 'k')); return b; }(), kUp,
       kDown, "invalid_channel_signing_pin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { NewChannel(c.b, c.tx, c.rx); }), c.code) << c.name;
  }
  EXPECT_EQ(CodeOf([&] { NewChannel(good, kUp, kDown); }), "");
}

TEST(Channel, ExecuteReachesTheEngineOnceAndReturnsAVerifiedReceipt) {
  Channels ch;
  Request r = ch.pair.request("files.write", "hello", "cmd-1");
  Receipt first = ch.execute(r, "hello");
  EXPECT_EQ(first.outcome.state, "completed");
  EXPECT_EQ(std::string(first.outcome.payload), "hello");
  EXPECT_EQ(first.device, "device-1");
  EXPECT_EQ(first.subject, "device-2");
  // Repeated, and read back as a result: the stored answer, no second run.
  EXPECT_EQ(Canonical(ch.execute(r, "hello")), Canonical(first));
  EXPECT_EQ(Canonical(ch.execute(r, "hello", "result")), Canonical(first));
  EXPECT_EQ(ch.pair.server.calls.load(), 1);
}

TEST(Channel, EachSideVerifiesEachSignatureOnce) {
  Channels ch;
  Request r = ch.pair.request("files.write", "hello", "cmd-once");
  // The calls of one exchange, all on this thread; each counts the curve
  // verifications it did.
  auto verificationsOf = [](auto&& f) {
    uint64_t before = ed25519ThreadVerifications();
    f();
    return ed25519ThreadVerifications() - before;
  };
  DecodedRequest decoded(r);
  std::string wire, answer;
  ReceiptEvidence evidence;
  uint64_t sealing = verificationsOf([&] { wire = ch.client->SealRequest("execute", decoded, "hello"); });
  uint64_t serving = verificationsOf([&] { answer = ch.server->Handle(wire, ch.pair.engine.get()); });
  uint64_t opening = verificationsOf([&] { evidence = ch.client->openEvidence(answer, "execute", decoded, "hello"); });
  EXPECT_EQ(evidence.receipt.outcome.state, "completed");
  // The client: the command when sealing, then only the receipt.
  EXPECT_EQ(sealing, 1u);
  EXPECT_EQ(opening, 1u);
  // Opening with the command the sealing checked gives the same evidence.
  Request again = ch.pair.request("files.write", "hello", "cmd-twice");
  DecodedRequest decodedAgain(again);
  Command checked;
  wire = ch.client->SealRequest("execute", decodedAgain, "hello", checked);
  answer = ch.server->Handle(wire, ch.pair.engine.get());
  ReceiptEvidence second;
  opening = verificationsOf([&] { second = ch.client->openEvidence(answer, "execute", decodedAgain, checked); });
  EXPECT_EQ(opening, 1u);
  EXPECT_EQ(second.receipt.id, "cmd-twice");
  EXPECT_EQ(second.receipt.outcome.state, "completed");
  // The server: the command (the pair check, which the engine's checks
  // before and after the attempt reuse), the grant, and the signer's check
  // of its own receipt signature.
  EXPECT_EQ(serving, 3u);
}

TEST(Channel, EngineRefusalsComeBackAsAuthenticatedRejections) {
  Channels ch;
  struct Case {
    const char* name;
    std::string op;
    Request r;
    const char* error;
  } cases[] = {
      {"no handler", "execute", ch.pair.request("files.read", "x", "cmd-1"), "peer_rejected:adapter_unavailable"},
      {"never attempted", "result", ch.pair.request("files.write", "x", "cmd-2"),
       "peer_rejected:result_unavailable"},
      {"not a recovery read", "recover", ch.pair.request("files.write", "x", "cmd-3"),
       "peer_rejected:recovery_action_denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeOfRejection([&] { ch.execute(c.r, "x", c.op); }), c.error) << c.name;
  }
  EXPECT_EQ(ch.pair.server.calls.load(), 0);
}

TEST(Channel, PairCheckBindsPayloadDirectionAndNetwork) {
  Channels ch;
  std::string max(kMaxPayload, 'p');
  Request fits = ch.pair.request("files.write", max, "cmd-1");
  EXPECT_EQ(CodeOf([&] { ch.client->SealRequest("execute", fits, max); }), "");
  std::string over(kMaxPayload + 1, 'p');
  Request big = ch.pair.request("files.write", over, "cmd-2");
  EXPECT_EQ(CodeOf([&] { ch.client->SealRequest("execute", big, over); }), "channel_command_binding");
  EXPECT_EQ(CodeOf([&] { ch.client->SealRequest("execute", fits, "other"); }), "channel_command_binding");
  EXPECT_EQ(CodeOf([&] { ch.client->SealRequest("inspect", fits, max); }), "channel_operation_denied");

  // Signed by the peer's key but addressed from the server to the peer:
  // the wrong direction for a request the server receives.
  Grant g = testing::sampleGrant(ch.pair.server.keys);
  Command c = testing::sampleCommand("x", "cmd-3");
  c.subject = "device-1";
  c.target = "device-2";
  Request wrongWay = testing::signRequest(ch.pair.server.keys, g, c);
  channelRequest req{1, "execute", wrongWay, Bytes(std::string("x"))};
  EXPECT_EQ(CodeOf([&] { ch.server->Handle(ch.sealAs(true, Canonical(req)), ch.pair.engine.get()); }),
            "channel_command_binding");

  // A request version other than 1.
  req = channelRequest{2, "execute", ch.pair.request("files.write", "x", "cmd-4"), Bytes(std::string("x"))};
  EXPECT_EQ(CodeOf([&] { ch.server->Handle(ch.sealAs(true, Canonical(req)), ch.pair.engine.get()); }),
            "channel_operation_denied");
  EXPECT_EQ(ch.pair.server.calls.load(), 0);
}

TEST(Channel, ServerRefusesAnEngineOfAnotherDevice) {
  Pair p;
  // The server end claims another signing key than the engine signs with.
  SecretBytes other = GenerateEd25519Key();
  ChannelBinding s = keyed(p.serverBinding()), c = keyed(p.clientBinding());
  s.localSigningKey = c.peerSigningKey = Keys::publicOf(other);
  auto client = NewChannel(c, kUp, kDown);
  auto server = NewChannel(s, kDown, kUp);
  Request r = p.request("files.write", "x", "cmd-1");
  EXPECT_EQ(CodeOf([&] { server->Handle(client->SealRequest("execute", r, "x"), p.engine.get()); }),
            "channel_engine_binding");
  EXPECT_EQ(p.server.calls.load(), 0);
}

TEST(Channel, RepliesMustAnswerTheRequest) {
  Channels ch;
  Request r = ch.pair.request("files.write", "x", "cmd-1");
  Signed good = ch.pair.engine->Execute(r, "x");
  Command cmd = testing::commandOf(r);
  Verified v{cmd, requestHash(r), ""};
  Ed25519Signer device(ch.pair.serverKey().view());
  auto withOutcome = [&](Outcome o) { return SignWith(receiptFor(v, ch.pair.server.policy, o), &device); };
  Signed rejection = ch.pair.engine->reject(cmd, r, "execute", "some_code");

  struct Case {
    const char* name;
    channelReply reply;
    const char* error;
  } cases[] = {
      {"good", {1, "execute", good, std::nullopt}, ""},
      {"unknown outcome", {1, "execute", withOutcome({"unknown", "lost", {}}), std::nullopt}, ""},
      {"other operation", {1, "result", good, std::nullopt}, "channel_reply_binding"},
      {"other version", {2, "execute", good, std::nullopt}, "channel_reply_binding"},
      {"rejection and receipt", {1, "execute", good, rejection}, "channel_reply_binding"},
      {"rejection", {1, "execute", Signed{}, rejection}, "peer_rejected:some_code"},
      {"rejection of another operation", {1, "execute", Signed{}, ch.pair.engine->reject(cmd, r, "result", "x")},
       "channel_rejection_binding"},
      {"bad state", {1, "execute", withOutcome({"done", "ok", {}}), std::nullopt}, "channel_receipt_outcome"},
      {"empty code", {1, "execute", withOutcome({"completed", "", {}}), std::nullopt}, "channel_receipt_outcome"},
      {"payload too big",
       {1, "execute", withOutcome({"completed", "ok", Bytes(std::string(kMaxPayload + 1, 'x'))}), std::nullopt},
       "channel_receipt_outcome"},
      {"receipt of another key",
       {1, "execute", SignWith(receiptFor(v, ch.pair.server.policy, {"completed", "ok", {}}),
                               std::make_shared<Ed25519Signer>(ch.pair.clientKey().view()).get()),
        std::nullopt},
       "bad_signature"},
  };
  // The opening of the answer to a request just sealed, which keeps the
  // command the sealing checked, refuses every reply as the full opening
  // does.
  DecodedRequest decoded(r);
  Command checked;
  ch.client->SealRequest("execute", decoded, "x", checked);
  EXPECT_EQ(checked.id, "cmd-1");
  for (const auto& c : cases) {
    std::string wire = ch.sealAs(false, Canonical(c.reply));
    EXPECT_EQ(codeOfRejection([&] { ch.client->OpenReceipt(wire, "execute", r, "x"); }), c.error) << c.name;
    EXPECT_EQ(codeOfRejection([&] { ch.client->openEvidence(wire, "execute", decoded, checked); }), c.error)
        << c.name << " (after sealing)";
  }
  // A reply sealed in the request's direction does not open.
  std::string mirrored = ch.sealAs(true, Canonical(channelReply{1, "execute", good, std::nullopt}));
  EXPECT_EQ(CodeOf([&] { ch.client->OpenReceipt(mirrored, "execute", r, "x"); }), "channel_context_mismatch");
  EXPECT_EQ(CodeOf([&] { ch.client->openEvidence(mirrored, "execute", decoded, checked); }),
            "channel_context_mismatch");
  // The operation is still checked before the answer is read.
  EXPECT_EQ(CodeOf([&] { ch.client->openEvidence(mirrored, "delete", decoded, checked); }),
            "channel_operation_denied");
}

// A text stop registry that signs refusals with the device key and fails
// every request with an error that is no refusal.
class FailingStops : public TextStopRegistry {
 public:
  explicit FailingStops(const SecretBytes& key) : signer_(key.view()) {}
  Signed request(const Request&, std::string_view, const PolicySource&, int64_t, MemoryStore&) override {
    ++requests;
    throw std::runtime_error("disk on fire");
  }
  void policy(const LocalPolicy&) override {}
  void close() override {}
  LocalPolicy channelPolicy(const PolicySource& source) override {
    ++lookups;
    return source();
  }
  Signed reject(const Request& r, const Command& c, const std::string& op, const std::string& code) override {
    ++rejections;
    rejectionBody body{1, "channel-rejection", op, c.network, c.target, c.subject, c.id, requestHash(r), code, false};
    return SignWith(body, &signer_);
  }
  int requests = 0, lookups = 0, rejections = 0;

 private:
  Ed25519Signer signer_;
};

TEST(Channel, TextStopExecuteTakesTheRegistryPath) {
  Channels ch;
  Request stop = ch.pair.request("agent.text.stop", "s", "stop-1");
  // Without a registry the request has no reply at all.
  EXPECT_EQ(CodeOf([&] {
              ch.server->Handle(ch.client->SealRequest("execute", stop, "s"), ch.pair.engine.get());
            }),
            "task_text_stop_unsupported");

  FailingStops stops(ch.pair.serverKey());
  int memory = 0;  // the registry never touches the store
  ch.pair.engine->setTextStop(&stops, reinterpret_cast<MemoryStore*>(&memory));
  // An error that is not a refusal travels as "internal_error", signed by
  // the registry.
  EXPECT_EQ(codeOfRejection([&] { ch.execute(stop, "s"); }), "peer_rejected:internal_error");
  EXPECT_EQ(stops.requests, 1);
  EXPECT_EQ(stops.lookups, 1);
  EXPECT_EQ(stops.rejections, 1);
  // As a result read it takes the engine's ordinary path.
  EXPECT_EQ(codeOfRejection([&] { ch.execute(stop, "s", "result"); }), "peer_rejected:result_unavailable");
  EXPECT_EQ(stops.lookups, 1);
  ch.pair.engine->setTextStop(nullptr, nullptr);
}

// The hook before a peer's text command runs for an executed
// "agent.text.generate" or "agent.text.stop" only, with the command as the
// peer signed it, and whatever it throws leaves the answer as it is
// without it.
TEST(Channel, TheHookBeforeATextCommandRunsForGenerationsAndStopsOnly) {
  Channels ch;
  FailingStops stops(ch.pair.serverKey());
  int memory = 0;  // the registry never touches the store
  ch.pair.engine->setTextStop(&stops, reinterpret_cast<MemoryStore*>(&memory));
  struct Case {
    const char* name;
    std::string op;
    std::string action;
    bool throws;
    int calls;
    std::string code;  // of the answer, when the hook ran
  } cases[] = {
      // The grant names no generation; the stop registry fails every stop.
      {"an executed generation", "execute", "agent.text.generate", false, 1, "peer_rejected:local_grant_denied"},
      {"a hook that throws", "execute", "agent.text.generate", true, 1, "peer_rejected:local_grant_denied"},
      {"an executed stop", "execute", "agent.text.stop", false, 1, "peer_rejected:internal_error"},
      {"a stop whose hook throws", "execute", "agent.text.stop", true, 1, "peer_rejected:internal_error"},
      {"another action", "execute", "files.write", false, 0, ""},
      {"a result read of a generation", "result", "agent.text.generate", false, 0, ""},
      {"a recovery of a generation", "recover", "agent.text.generate", false, 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "cmd-" + std::to_string(++n);
    const Request r = ch.pair.request(c.action, "x", id);
    int calls = 0;
    std::string seen;
    auto hook = [&](const Command& cmd) {
      ++calls;
      seen = cmd.id + " " + cmd.action;
      if (c.throws) throw Rejected("sync_failed");
    };
    std::string answer;
    std::string code = CodeOf([&] {
      answer = ch.server->handleFrame(json::ParseStrict(ch.client->SealRequest(c.op, r, "x")), ch.pair.engine.get(),
                                      hook);
    });
    if (code.empty()) code = codeOfRejection([&] { ch.client->OpenReceipt(answer, c.op, r, "x"); });
    EXPECT_EQ(calls, c.calls) << c.name;
    if (c.calls > 0) {
      EXPECT_EQ(seen, id + " " + c.action) << c.name;
      EXPECT_EQ(code, c.code) << c.name;
    }
  }
  // Both stops reached the registry after their hook.
  EXPECT_EQ(stops.requests, 2);
  ch.pair.engine->setTextStop(nullptr, nullptr);
}

TEST(Channel, ClosedChannelRefusesEverythingAndPrintsNothing) {
  Channels ch;
  std::ostringstream os;
  os << *ch.client;
  EXPECT_EQ(os.str(), "<encrypted-channel>");
  EXPECT_EQ(ch.client->String(), "<encrypted-channel>");

  Request r = ch.pair.request("files.write", "x", "cmd-1");
  std::string wire = ch.client->SealRequest("execute", r, "x");
  std::string answer = ch.server->Handle(wire, ch.pair.engine.get());
  ch.client->Close();
  ch.client->Close();
  ch.server->Close();
  EXPECT_EQ(CodeOf([&] { ch.client->SealRequest("execute", r, "x"); }), "channel_closed");
  EXPECT_EQ(CodeOf([&] { ch.client->OpenReceipt(answer, "execute", r, "x"); }), "channel_closed");
  DecodedRequest decoded(r);
  EXPECT_EQ(CodeOf([&] { ch.client->openEvidence(answer, "execute", decoded, testing::commandOf(r)); }),
            "channel_closed");
  EXPECT_EQ(CodeOf([&] { ch.server->Handle(wire, ch.pair.engine.get()); }), "channel_unavailable");
  EXPECT_EQ(CodeOf([&] { NewChannel(keyed(ch.pair.serverBinding()), kDown, kUp)->Handle(wire, nullptr); }),
            "channel_unavailable");
}

}  // namespace
}  // namespace security
