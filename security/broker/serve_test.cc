/*
 * Drives the broker's line protocol from the client's side: most cases start a ServedNode, connect
 * to its socket, send a JSON line and compare the reply with the expected text. Single requests go
 * through askOnce, while dispatch cases keep a LineClient open, because an admitted dispatch reads
 * further lines from the same connection until one of them decides the outcome. A dispatch has to
 * be prepared first, and its envelope is then reused for repeats and for "result", so that a later
 * answer can be held against the first. Encoding, decoding and waitForIssued are also called
 * directly, the last with a clock that stands still, so that second boundaries do not depend on
 * the machine.
 */
#include "security/broker/serve.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <set>

#include "security/broker/dispatch.h"
#include "security/broker/reply.h"
#include "security/broker/socket_fixture.h"
#include "security/broker/wire.h"

namespace security {
namespace {

using testing::askOnce;
using testing::dispatchRequest;
using testing::kAdmittedLine;
using testing::preparedOn;
using testing::ReceiptLine;
using testing::errorText;
using testing::LineClient;
using testing::runIntent;
using testing::ServedNode;

using testing::refused;

std::string request(const Wire& w) { return Canonical(w); }

Wire op(const std::string& name) {
  Wire w;
  w.op = name;
  return w;
}

// Throws instead of recording a failed expectation, so a reply that is not JSON ends the test
// before member() is asked about an empty value.
json::Value parsed(const std::string& line) {
  json::Value v;
  if (!json::ParseLoose(line, v)) throw std::runtime_error("reply is not JSON: " + line);
  return v;
}

// The result points into v, so v must outlive it. A null pointer means that the key is absent,
// which is not the same as a key whose value is null.
const json::Value* member(const json::Value& v, const std::string& key) {
  for (const auto& m : v.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Unpacks two layers: the line must decode strictly as a ReceiptLine, and the encoded body inside
// it holds the Receipt itself. The checks are EXPECTs, so a wrong outer code is reported and the
// inner outcome is still decoded for the caller to compare.
Receipt receiptOf(const std::string& line) {
  ReceiptLine r = Strict<ReceiptLine>(line);
  EXPECT_FALSE(r.admitted);
  EXPECT_EQ(r.code, "dispatch_receipt");
  EXPECT_TRUE(r.terminal);
  return Strict<Receipt>(Decode(r.receipt.body, -1));
}

TEST(Operations, OneTableOfEightyFourWithSixUnlocked) {
  std::set<std::string_view> names;
  int unlocked = 0;
  for (const auto& o : Operations()) {
    // insert tells whether the name was new, so a duplicate is reported here by name and the size
    // compared below is a count of distinct names.
    EXPECT_TRUE(names.insert(o.name).second) << o.name;
    if (o.lock == OperationLock::none) ++unlocked;
  }
  EXPECT_EQ(names.size(), 84u);
  EXPECT_EQ(unlocked, 6);
  // The count alone would accept six wrong names. Names are distinct and six are unlocked, so
  // finding each of these six unlocked shows that the unlocked set is exactly this list.
  for (const char* name : {"memory.runtime.configure", "memory.runtime.stop", "memory.runtime.status",
                           "memory.task.resolve", "task.chat.submit", "task.runtime.prepare"}) {
    bool found = false;
    for (const auto& o : Operations()) found = found || (o.name == name && o.lock == OperationLock::none);
    EXPECT_TRUE(found) << name;
  }
}

TEST(Wire, DecodesEveryDeclaredKeyAndRefusesOthers) {
  // The owner inside an owner shows that the record nests to more than one level, and
  // "message_ids":null shows that a list may be null, in contrast to "intent":null in the refused
  // lines below.
  Wire w = Strict<Wire>(
      R"({"op":"x","owner":{"op":"status","owner":{"op":"y"}},"resource_result":{"a":[1,{"b":null}],"c":"<"},)"
      R"("amt":{"endpoint":"e","certificate_sha256":"h","username":"u","password":"p"},"message_ids":null,)"
      R"("rotation":{"version":1,"previous":{"provider":"p","project":"q","thread":"t"}},"wake_policy_until":-4})");
  ASSERT_TRUE(w.owner);
  EXPECT_EQ(w.owner->op, "status");
  ASSERT_TRUE(w.owner->owner);
  EXPECT_EQ(w.owner->owner->op, "y");
  EXPECT_EQ(w.amt->password.view(), "p");
  EXPECT_EQ(w.rotation->previous.thread, "t");
  EXPECT_EQ(w.wakePolicyUntil, -4);
  // Every non-empty key is written back, "op" always.
  EXPECT_EQ(Canonical(Strict<Wire>(Canonical(w))), Canonical(w));
  EXPECT_EQ(Canonical(op("")), R"({"op":""})");
  EXPECT_NE(Canonical(w).find(R"("resource_result":{"a":[1,{"b":null}],"c":"\u003c"})"), std::string::npos);

  // Each line breaks one rule: an unknown key, a key that differs in case, null for a record, an
  // unknown key inside the nested owner, and a number where text is due. The fourth shows that
  // strictness reaches into nested records.
  for (const char* bad : {R"({"op":"x","unknown":1})", R"({"Op":"status"})", R"({"intent":null})",
                          R"({"owner":{"op":"s","nope":1}})", R"({"amt":{"password":1}})"}) {
    EXPECT_EQ(CodeOf([&] { Strict<Wire>(bad); }), "invalid_schema") << bad;
  }
}

TEST(Wire, EmptyOwnerWire) {
  EXPECT_TRUE(emptyOwnerWire(Wire{}));
  Wire w;
  w.messageIDs.markPresent();  // an empty list is empty
  EXPECT_TRUE(emptyOwnerWire(w));
  // Every change starts from a new Wire, so each must make it non-empty by itself. A present owner
  // or source counts even when all its fields are at their defaults, unlike the present but empty
  // list above.
  for (auto change : std::vector<std::function<void(Wire&)>>{
           [](Wire& x) { x.op = "status"; }, [](Wire& x) { x.offset = 1; },
           [](Wire& x) { x.owner = Wire{}; }, [](Wire& x) { x.source = ConversationSource{}; },
           [](Wire& x) { x.resourceResult["k"] = json::Value{}; }}) {
    Wire changed;
    change(changed);
    EXPECT_FALSE(emptyOwnerWire(changed)) << Canonical(changed);
  }
}

TEST(Serve, StatusAndSingleLineRefusals) {
  ServedNode served;
  const std::string sock = served.socket();

  json::Value status = parsed(askOnce(sock, R"({"op":"status"})"));
  // A successful status carries no "allowed" member, and its absence is what tells this reply from
  // a refusal.
  EXPECT_EQ(member(status, "allowed"), nullptr);
  ASSERT_NE(member(status, "device"), nullptr);
  EXPECT_EQ(member(status, "device")->text, "dev-1");

  std::string exact = R"({"op":"status","query":")";
  // The text before the padding is 24 bytes, and 3 more are kept for the closing quote, the brace
  // and the newline that is sent after the line. So 262117 letters are added, the string has
  // 262143 bytes, and the line on the wire has 262144.
  exact += std::string(262144 - exact.size() - 3, 'q') + "\"}";
  ASSERT_EQ(exact.size() + 1, 262144u);
  // Cuts off the closing quote and brace, adds one more letter and closes the text again. The line
  // is still valid JSON but takes 262145 bytes with its newline, so its refusal in the table can
  // only come from its length.
  std::string overlong = exact.substr(0, exact.size() - 2) + "q\"}";

  struct Case {
    std::string line;  // sent with a newline
    std::string reply;
  } cases[] = {
      {R"({"op":"nope"})", refused("operation_denied")},
      {"{}", refused("operation_denied")},
      {R"({"op":"Status"})", refused("operation_denied")},
      {R"({"op":"status "})", refused("operation_denied")},
      {R"({"op":"dispatch.owner"})", refused("operation_denied")},
      {R"({"op":"finish","state":"dispatched"})", refused("operation_denied")},
      {R"({"op":"status","color":"red"})", refused("invalid_schema")},
      {R"({"op":"status","op":"status"})", refused("duplicate_or_invalid_key")},
      {R"({"op":"status"} {})", refused("trailing_json")},
      {R"({"op":)", refused("invalid_json")},
      {overlong, refused("invalid_json")},
      {R"({"op":"prepare"})", refused("missing_intent")},
      {R"({"op":"dispatch","intent":{"type":"command"}})", refused("signature_required", "admitted")},
      {R"({"op":"result"})", refused("signature_required", "admitted")},
      {R"({"op":"remembered.proof"})", refused("missing_remembered_context")},
      {R"({"op":"session.proof"})", refused("missing_session_context")},
      {R"({"op":"peer.enroll"})", refused("missing_pair_packet")},
      {R"({"op":"desktop.prepare"})", refused("missing_desktop_intent")},
      {R"({"op":"power.prepare"})", refused("missing_power_intent")},
      {R"({"op":"desktop.open","network":"net-1","peer":"dev-2"})", refused("desktop_signature_required")},
      // Services not installed answer their own refusals through the table.
      {R"({"op":"desktop.open","network":"net-1","peer":"dev-2","signed":{"body":"","signature":""}})",
       refused("peer_not_enrolled")},
      {R"({"op":"vault.read","key":"k"})", refused("protected_state_unavailable")},
      {R"({"op":"vault.write","key":"k","value":"v"})", refused("protected_state_write_failed")},
      {R"({"op":"peer.invite","network":"net-2"})", refused("network_denied")},  // rule T: text
      {R"({"op":"memory.status","network":"net-9"})", refused("memory_network_denied")},     // rule R
      {R"({"op":"power.network.root","network":"net-9"})", refused("network_denied")},
      {R"({"op":"power.network.enable","network":"net-1","value":"maybe"})", refused("invalid_power_consent")},
      {R"({"op":"task.chat.submit"})", refused("task_runtime_not_configured")},
      {R"({"op":"task.runtime.start"})", refused("task_runtime_not_configured")},
      {R"({"op":"memory.task.resolve"})", refused("task_runtime_not_configured")},
      {R"({"op":"memory.runtime.status","key":"s"})", refused("memory_runtime_unavailable")},
      {R"({"op":"wake.routes"})", refused("wake_request_denied")},
  };
  for (const auto& c : cases) {
    // The label is cut to 120 characters so that a failure of the overlong case does not print a
    // quarter of a megabyte.
    EXPECT_EQ(askOnce(sock, c.line), c.reply) << c.line.substr(0, 120);
  }

  // A line of exactly 262144 bytes with its newline is decoded.
  EXPECT_EQ(member(parsed(askOnce(sock, exact)), "allowed"), nullptr);

  // The granted counterpart of the "net-9" row above: for a network that is in the policy, the
  // same operation returns the owner key which the policy holds for it.
  json::Value root = parsed(askOnce(sock, R"({"op":"power.network.root","network":"net-1"})"));
  EXPECT_TRUE(member(root, "allowed")->boolean);
  EXPECT_EQ(member(root, "owner_key")->text, served.node.policy().networks.at("net-1").ownerKey);
}

TEST(Serve, UnreadableLinesGetInternalError) {
  ServedNode served;
  {
    // No newline within the read buffer.
    LineClient c(served.socket());
    // The reply is internal_error and not invalid_json: the line could not be read at all, so its
    // content was not judged.
    c.write(std::string(kReadBuffer, ' '));
    EXPECT_EQ(c.line(), refused("internal_error"));
  }
  {
    // The input ends before a newline.
    LineClient c(served.socket());
    c.write(R"({"op":"status"})");
    // Closes only the sending side, so the server sees the end of input while the client can still
    // read the answer. The text is a complete request, which leaves the missing newline as the one
    // reason for the refusal.
    c.shutdownWrite();
    EXPECT_EQ(c.line(), refused("internal_error"));
  }
}

TEST(Serve, OneReplyPerConnection) {
  ServedNode served;
  LineClient c(served.socket());
  // Both lines leave in one write, so the second may already be waiting when the first is
  // answered. Reading to the end of the connection shows that it gets no reply.
  c.write("{\"op\":\"nope\"}\n{\"op\":\"status\"}\n");
  EXPECT_EQ(c.rest(), refused("operation_denied") + "\n");
}

TEST(Serve, DeadlineEndsAHalfWrittenLine) {
  ServedNode served({}, std::chrono::milliseconds(300));
  LineClient c(served.socket());
  c.write(R"({"op":"sta)");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.line(), refused("internal_error"));
  // The client's clock starts after it has connected and written, by which time part of the
  // server's 300 ms may have passed. The lower bound of 250 ms allows for that difference.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(c.rest(), "");
}

TEST(Serve, RepliesEscapeMarkupCharacters) {
  // The members are put in as "b" and then "a" but expected as "a" and then "b": the encoding
  // follows the order of the keys, not the order of insertion.
  Reply r;
  r["b"] = reply::text("<&>");
  r["a"] = reply::integer(-3);
  EXPECT_EQ(encodeReply(r), R"({"a":-3,"b":"\u003c\u0026\u003e"})");
}

// Whatever the values (escaped strings longer than their text, nested
// lists and objects, encoded records, empty containers), the reply line is
// the compact encoding and one newline, byte for byte.
TEST(Serve, ReplyLineIsTheEncodingAndANewline) {
  json::Value emptyList;
  // The kind has to be set by hand, because a default json::Value encodes as null, as the "z"
  // member below does, and not as an empty list.
  emptyList.kind = json::Value::Kind::Array;
  json::Value nested = reply::object({{"k\"", reply::texts({"\n", "<\x01>"})}, {"z", json::Value{}}});
  json::Value list;
  list.kind = json::Value::Kind::Array;
  list.items = {json::Value::encoded(R"({"a":[1,2]})"), nested, reply::boolean(false), emptyList};
  struct Case {
    const char* name;
    Reply reply;
    std::string line;
  };
  const Case cases[] = {
      {"empty", {}, "{}\n"},
      {"scalars",
       {{"a", reply::integer(-3)}, {"b", reply::boolean(true)}, {"c", json::Value{}}},
       "{\"a\":-3,\"b\":true,\"c\":null}\n"},
      {"escapes outgrow the text",
       {{"t", reply::text(std::string(200, '<') + "\"\\\t")}},
       "{\"t\":\"" + [] {
         // Each "<" grows from one byte to six. With the quote, backslash and tab at the end, 203
         // bytes of text become 200 * 6 + 3 * 2 = 1206, so room reckoned from the length of the
         // text would not be enough.
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\\u003c";
         return s;
       }() + "\\\"\\\\\\t\"}\n"},
      {"nested", {{"items", list}, {"done", reply::boolean(true)}},
       "{\"done\":true,\"items\":[{\"a\":[1,2]},{\"k\\\"\":[\"\\n\",\"\\u003c\\u0001\\u003e\"],\"z\":null},false,[]]}\n"},
      {"large encoded record",
       {{"page", json::Value::encoded("[\"" + std::string(100000, 'x') + "\"]")}},
       "{\"page\":[\"" + std::string(100000, 'x') + "\"]}\n"},
  };
  for (const Case& c : cases) {
    // The literal pins the exact bytes, and the second comparison ties replyLine to encodeReply,
    // so neither can change its output without the other.
    EXPECT_EQ(replyLine(c.reply), c.line) << c.name;
    EXPECT_EQ(replyLine(c.reply), encodeReply(c.reply) + "\n") << c.name;
  }
}

TEST(Serve, ClosedServerAnswersOnlyUnlockedOperations) {
  ServedNode served;
  // Closing the server does not close the socket: every connection below is made after this call.
  // A locked operation then ends without a reply, while an unlocked one still runs and answers for
  // itself.
  served.server->Close();
  const std::string sock = served.socket();
  {
    LineClient c(sock);
    c.write("{\"op\":\"status\"}\n");
    EXPECT_EQ(c.rest(), "");
  }
  {
    LineClient c(sock);
    // An unknown name is met with silence here, although an open server answers it with
    // operation_denied.
    c.write("{\"op\":\"nope\"}\n");
    EXPECT_EQ(c.rest(), "");
  }
  EXPECT_EQ(askOnce(sock, R"({"op":"task.chat.submit"})"), refused("broker_closed"));
  EXPECT_EQ(askOnce(sock, R"({"op":"memory.runtime.status","key":"s"})"), refused("memory_runtime_unavailable"));
  EXPECT_EQ(askOnce(sock, R"({"op":"memory.task.resolve"})"), refused("broker_closed"));
  // A line that does not decode is still answered, so decoding happens before the closed state
  // matters.
  EXPECT_EQ(askOnce(sock, "{"), refused("invalid_json"));
}

// A device service that signs session proofs and answers owner queries, to
// show what the socket passes and how it shapes the replies.
class RecordingDevice : public DeviceServices {
 public:
  // Stores the audience that the socket side passed in, and checks that the signer it was given
  // belongs to the device key in the policy.
  Signed SignSession(const SessionContext& context, const LocalPolicy& policy, const std::string& audience,
                     const Signer& signer, int64_t) override {
    seenAudience = audience;
    EXPECT_EQ(Encode(signer.publicKey()), policy.deviceKey);
    return signBytes(Canonical(context), &signer);
  }
  // Echoes the op of the nested query and the id of the intent, so the reply shows that the
  // handler was given the whole query together with the intent admitted on that connection.
  Reply dispatchOwnerRead(Server&, const Wire& query, const Intent& intent) override {
    Reply r;
    r["allowed"] = reply::boolean(true);
    r["inner"] = reply::text(query.owner ? query.owner->op : "");
    r["intent"] = reply::text(intent.id);
    return r;
  }
  std::string seenAudience;
};

TEST(Serve, SessionProofReadsThePinnedOrigin) {
  // The test keeps its own pointer of the concrete type, so that it can read seenAudience after
  // the server has called the device through its base class.
  auto device = std::make_shared<RecordingDevice>();
  Services services;
  services.device = device;
  ServedNode served(services);
  const std::string origin = served.node.file("session-origin.json");
  Wire w = op("session.proof");
  w.session = SessionContext{};
  w.session->kind = "session";
  const std::string line = request(w);

  EXPECT_EQ(askOnce(served.socket(), line), refused("session_origin_not_pinned"));  // missing
  struct Case {
    const char* name;
    std::function<void()> place;
  } unpinned[] = {
      {"mode 0640", [&] { testing::writeFile(origin, R"({"audience":"https://a/"})"); ::chmod(origin.c_str(), 0640); }},
      {"4097 bytes",
       [&] {
         std::string body = R"({"audience":"https://a/"})";
         // Trailing spaces leave the JSON valid, so size is the only thing wrong: 25 bytes of
         // record and 4072 spaces make 4097, one more than the file that is accepted at the end of
         // the test.
         testing::writeFile(origin, body + std::string(4097 - body.size(), ' '));
         ::chmod(origin.c_str(), 0600);
       }},
      {"not a record", [&] { testing::writeFile(origin, R"({"audience":1})"); }},
      {"a link",
       [&] {
         // The target is a valid record with mode 0600, so the refusal is caused by the link and
         // not by what it leads to.
         testing::writeFile(origin + ".real", R"({"audience":"https://a/"})");
         ::chmod((origin + ".real").c_str(), 0600);
         // create_symlink fails when the path already exists, so the file of the case before has
         // to go first.
         std::filesystem::remove(origin);
         std::filesystem::create_symlink(origin + ".real", origin);
       }},
  };
  for (const auto& c : unpinned) {
    c.place();
    EXPECT_EQ(askOnce(served.socket(), line), refused("session_origin_not_pinned")) << c.name;
  }
  // The last case left a link here. It is removed so that the accepted file, padded to exactly
  // 4096 bytes, is a plain one.
  std::filesystem::remove(origin);
  std::string body = R"({"audience":"https://a/"})";
  testing::writeFile(origin, body + std::string(4096 - body.size(), ' '));
  ::chmod(origin.c_str(), 0600);
  json::Value r = parsed(askOnce(served.socket(), line));
  EXPECT_TRUE(member(r, "allowed")->boolean);
  EXPECT_EQ(member(r, "public_key")->text, served.node.policy().deviceKey);
  ASSERT_NE(member(r, "proof"), nullptr);
  EXPECT_EQ(device->seenAudience, "https://a/");
}

TEST(Dispatch, ScriptedClientGetsOneReceiptForARequest) {
  ServedNode served;
  const std::string sock = served.socket();
  Intent intent = runIntent("cmd-1");
  Envelope env = preparedOn(sock, intent);

  std::string receiptLine;
  {
    LineClient c(sock);
    c.write(dispatchRequest("dispatch", intent, env) + "\n");
    EXPECT_EQ(c.line(), kAdmittedLine);
    c.write(R"({"op":"finish","state":"dispatched"})" "\n");
    receiptLine = c.line();
    // Nothing follows the receipt: the server ends the connection after it, just as it does after
    // a single reply.
    EXPECT_EQ(c.rest(), "");
  }
  Receipt r = receiptOf(receiptLine);
  EXPECT_EQ(r.outcome.state, "completed");
  EXPECT_EQ(r.outcome.code, "dispatch_acknowledged");
  EXPECT_EQ(r.id, "cmd-1");

  // A repeat returns the stored receipt without the admission line.
  EXPECT_EQ(askOnce(sock, dispatchRequest("dispatch", intent, env)), receiptLine);
  // Whole lines are compared, so "result" and the repeated dispatch must return the same receipt
  // body and signature that the first client received.
  EXPECT_EQ(askOnce(sock, dispatchRequest("result", intent, env)), receiptLine);
}

TEST(Dispatch, ClientLinesDecideTheOutcome) {
  ServedNode served;
  const std::string sock = served.socket();
  // Only a plain "finish" decides the outcome: "dispatched" completes it and "failed" fails it.
  // Another state, a finish that carries an owner, broken JSON or another operation leaves it
  // unknown, since the server cannot tell whether the work was done. An owner query is answered,
  // and the dispatch goes on.
  struct Case {
    const char* id;
    std::vector<std::string> lines;  // sent after the admission line
    int ownerAnswers;
    const char* state;
    const char* code;
  } cases[] = {
      {"c-failed", {R"({"op":"finish","state":"failed"})"}, 0, "failed", "dispatch_failed"},
      {"c-done", {R"({"op":"finish","state":"done"})"}, 0, "unknown", "dispatch_unconfirmed"},
      {"c-owner", {R"({"op":"finish","state":"dispatched","owner":{"op":"status"}})"}, 0, "unknown",
       "dispatch_unconfirmed"},
      {"c-junk", {"{"}, 0, "unknown", "dispatch_unconfirmed"},
      {"c-status", {R"({"op":"status"})"}, 0, "unknown", "dispatch_unconfirmed"},
      {"c-queries",
       {R"({"op":"dispatch.owner","owner":{"op":"memory.read"}})", R"({"op":"finish","state":"dispatched"})"}, 1,
       "completed", "dispatch_acknowledged"},
  };
  for (const auto& c : cases) {
    // Each case has its own id, because a repeated dispatch of an id that was already journaled
    // gets its earlier receipt and no admission line.
    Intent intent = runIntent(c.id);
    Envelope env = preparedOn(sock, intent);
    LineClient client(sock);
    client.write(dispatchRequest("dispatch", intent, env) + "\n");
    ASSERT_EQ(client.line(), kAdmittedLine) << c.id;
    for (const auto& l : c.lines) client.write(l + "\n");
    for (int i = 0; i < c.ownerAnswers; ++i) {
      // No device service is installed here, so the query itself is denied. The denial goes into
      // owner_response and does not end the dispatch, which the following "finish" still
      // completes.
      EXPECT_EQ(client.line(), R"({"dispatch_owner_protocol":1,"owner_response":{"allowed":false,"code":"dispatch_owner_operation_denied"}})");
    }
    Receipt r = receiptOf(client.line());
    EXPECT_EQ(r.outcome.state, c.state) << c.id;
    EXPECT_EQ(r.outcome.code, c.code) << c.id;
  }
}

TEST(Dispatch, OwnerQueriesAreCountedAndAnswered) {
  auto device = std::make_shared<RecordingDevice>();
  Services services;
  services.device = device;
  ServedNode served(services);
  const std::string sock = served.socket();
  Intent intent = runIntent("cmd-q");
  Envelope env;
  // Hands back the envelope as well, so that the same request can be sent again after this
  // dispatch has ended.
  auto client = testing::admittedOn(sock, intent, &env);
  LineClient& c = *client;
  for (int i = 0; i < kMaxOwnerQueries; ++i) {
    c.write(R"({"op":"dispatch.owner","owner":{"op":"task.chat.state"}})" "\n");
    EXPECT_EQ(c.line(),
              R"({"dispatch_owner_protocol":1,"owner_response":{"allowed":true,"inner":"task.chat.state","intent":"cmd-q"}})");
  }
  // One query more than kMaxOwnerQueries. It gets no owner_response: the terminal receipt comes in
  // its place.
  c.write(R"({"op":"dispatch.owner","owner":{"op":"status"}})" "\n");
  Receipt r = receiptOf(c.line());
  EXPECT_EQ(r.outcome.state, "unknown");
  EXPECT_EQ(r.outcome.code, "dispatch_owner_limit");

  // Only the attempt was recorded: a repeat gets the unconfirmed receipt
  // without admission.
  Receipt again = receiptOf(askOnce(sock, dispatchRequest("dispatch", intent, env)));
  EXPECT_EQ(again.outcome.state, "unknown");
  EXPECT_EQ(again.outcome.code, "unconfirmed_previous_dispatch");
  Receipt result = receiptOf(askOnce(sock, dispatchRequest("result", intent, env)));
  EXPECT_EQ(result.outcome.code, "unconfirmed_previous_dispatch");
}

TEST(Dispatch, FrontRefusals) {
  ServedNode served;
  const std::string sock = served.socket();
  Intent intent = runIntent("cmd-f");
  Envelope env = preparedOn(sock, intent);

  Intent changed = intent;
  changed.text = "something else";
  EXPECT_EQ(askOnce(sock, dispatchRequest("dispatch", changed, env)),
            refused("transport_intent_mismatch", "admitted"));
  Envelope respaced = env;
  std::string spaced = Canonical(intent);
  // Adds a space after the opening brace. The JSON still means the same intent, so this shows that
  // the payload must match the intent's canonical bytes and not just decode to an equal value.
  spaced.insert(1, " ");
  respaced.payload = Encode(spaced);
  EXPECT_EQ(askOnce(sock, dispatchRequest("dispatch", intent, respaced)),
            refused("transport_intent_mismatch", "admitted"));
  Envelope undecodable = env;
  undecodable.payload = "***";
  EXPECT_EQ(askOnce(sock, dispatchRequest("dispatch", intent, undecodable)),
            refused("transport_intent_mismatch", "admitted"));

  // Never journaled: "result" has nothing to return.
  EXPECT_EQ(askOnce(sock, dispatchRequest("result", intent, env)), refused("result_unavailable", "admitted"));

  // A command issued 6 s ahead of the node's clock is refused before
  // anything is journaled (the exact boundary, 5 against 6 seconds, is shown
  // with a fixed clock in WaitForIssued; here the node's clock may have
  // passed into the next second since the command was prepared).
  Command c = Strict<Command>(Decode(env.request.command.body, -1));
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  // At 400 ms into a second this sleeps for 600 ms. Starting in the first 300 ms leaves about 700
  // ms to sign and send before the second changes, after which the command would be just 5 s ahead
  // and no longer refused for its time.
  if (wall % std::chrono::seconds(1) > std::chrono::milliseconds(300)) {  // start early in a second
    std::this_thread::sleep_for(std::chrono::seconds(1) - wall % std::chrono::seconds(1));
    wall = std::chrono::system_clock::now().time_since_epoch();
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(wall).count();
  // The lifetime is taken from the old "issued", so this line must come before the next one. With
  // issued 100, expires 145 and now 103, the result is 154 and 109. In the other order, expires
  // would stay at 145.
  c.expires = now + 6 + (c.expires - c.issued);
  c.issued = now + 6;
  Envelope ahead = env;
  // Signed again with the device key, so the changed times do not spoil the signature and the
  // refusal is due to the issue time.
  ahead.request.command = Sign(c, Decode(served.node.credentials().device, 64));
  EXPECT_EQ(askOnce(sock, dispatchRequest("dispatch", intent, ahead)), refused("command_denied", "admitted"));
  EXPECT_EQ(askOnce(sock, dispatchRequest("result", intent, ahead)), refused("command_denied", "admitted"));
  // The refused command had the same id as this one, so the unchanged answer shows that neither
  // refusal left anything in the journal.
  EXPECT_EQ(askOnce(sock, dispatchRequest("result", intent, env)), refused("result_unavailable", "admitted"));
}

TEST(Dispatch, OtherRequestsWaitForARunningDispatch) {
  ServedNode served;
  const std::string sock = served.socket();
  auto client = testing::admittedOn(sock, runIntent("cmd-w"));
  LineClient& c = *client;

  std::atomic<bool> answered{false};
  std::thread other([&] {
    askOnce(sock, R"({"op":"status"})");
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // An EXPECT and not an ASSERT: an early return here would destroy a thread that is still
  // joinable, which terminates the process.
  EXPECT_FALSE(answered);
  // The finish has to be sent before the join, because the other request is answered only after
  // this dispatch ends. Joining first would leave both sides waiting.
  c.write(R"({"op":"finish","state":"dispatched"})" "\n");
  EXPECT_EQ(receiptOf(c.line()).outcome.code, "dispatch_acknowledged");
  other.join();
  EXPECT_TRUE(answered);
}

TEST(Dispatch, WaitForIssued) {
  testing::Node node;
  auto s = node.open();
  Envelope env = s->Prepare(runIntent("cmd-i"));
  Command c = Strict<Command>(Decode(env.request.command.body, -1));
  const std::string deviceKey = Decode(node.credentials().device, 64);
  // Moves both times by the same amount and signs the result, so the command keeps its lifetime
  // and still verifies.
  auto at = [&](int64_t ahead) {
    Command moved = c;
    moved.issued += ahead;
    moved.expires += ahead;
    Envelope e = env;
    e.request.command = Sign(moved, deviceKey);
    return e;
  };
  // The clock stands 250 ms into the second in which the command was issued, so a command 5 s
  // ahead must wait 5000 - 250 = 4750 ms.
  const auto clockAt = std::chrono::system_clock::time_point(std::chrono::seconds(c.issued)) +
                       std::chrono::milliseconds(250);
  // Counts how often the policy is read: a command that is already due and one that is too far
  // ahead are both settled without it.
  int policyReads = 0;
  PolicySource policy = [&] {
    ++policyReads;
    return node.policy();
  };
  std::vector<std::chrono::nanoseconds> waits;
  auto run = [&](const Envelope& e, const PolicySource& source) {
    return CodeOf([&] {
      // The wait function only notes the duration it was given, so no real time passes and the
      // test can check both the number and the length of the waits.
      waitForIssued(e, source, [&] { return clockAt; }, [&](std::chrono::nanoseconds d) { waits.push_back(d); });
    });
  };

  EXPECT_EQ(run(at(0), policy), "");  // due: left to the engine
  EXPECT_EQ(policyReads, 0);
  EXPECT_EQ(run(at(6), policy), "command_denied");
  EXPECT_EQ(policyReads, 0);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(run(at(5), policy), "");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0], std::chrono::milliseconds(4750));
  // A request that would not verify is refused before any wait.
  Envelope forged = at(3);
  // The payload no longer matches the hash in the signed command, while the command itself stays
  // intact.
  forged.payload = Encode("{}");
  EXPECT_EQ(run(forged, policy), "command_denied");
  EXPECT_EQ(run(at(3), [] () -> LocalPolicy { throw std::runtime_error("unreadable"); }), "internal_error");
  // Still the single wait from the command 5 s ahead: neither the forged payload nor the
  // unreadable policy got as far as waiting.
  EXPECT_EQ(waits.size(), 1u);
  Envelope garbled = env;
  garbled.request.command.body = "!";
  EXPECT_EQ(run(garbled, policy), "invalid_encoding");
}

TEST(Dispatch, WaitForIssuedTakesAnyIssueTimeOfAnUnverifiedCommand) {
  // The command is read before any signature is checked, so its "issued"
  // may be any 64-bit integer: far ahead it is refused, far behind it is
  // left to the engine, and neither is turned into a clock time first.
  testing::Node node;
  auto s = node.open();
  Envelope env = s->Prepare(runIntent("cmd-x"));
  Command c = Strict<Command>(Decode(env.request.command.body, -1));
  const auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  // The values lie where plain arithmetic would overflow: the 64-bit minimum less 1700000000
  // cannot be represented, and 2^62 seconds is far beyond the roughly 9.2e9 seconds that a 64-bit
  // count of nanoseconds can hold.
  struct Case {
    int64_t issued;
    const char* code;
  } cases[] = {
      {std::numeric_limits<int64_t>::max(), "command_denied"},
      {int64_t(1) << 62, "command_denied"},
      {kMaxSafeInteger, "command_denied"},
      {std::numeric_limits<int64_t>::min(), ""},
      {-(int64_t(1) << 62), ""},
  };
  for (const Case& k : cases) {
    Command moved = c;
    moved.issued = k.issued;
    Envelope e = env;
    e.request.command.body = Encode(Canonical(moved));
    bool waited = false;
    EXPECT_EQ(CodeOf([&] {
                waitForIssued(e, [&] { return node.policy(); }, clock, [&](std::chrono::nanoseconds) { waited = true; });
              }),
              k.code)
        << k.issued;
    EXPECT_FALSE(waited) << k.issued;
  }
}

TEST(Dispatch, HandlerOnAnotherThreadDoesNotSeeTheConnection) {
  // A handler run for any other engine call (a peer's request on its own
  // thread) finds no dispatching connection while a dispatch is admitted.
  ServedNode served;
  const std::string sock = served.socket();
  auto client = testing::admittedOn(sock, runIntent("cmd-a"));
  LineClient& c = *client;

  Intent other = runIntent("cmd-b");
  // Prepared on the server object and not over the socket, where the request would wait for the
  // dispatch that is still running.
  Envelope otherEnv = served.server->Prepare(other);
  Command command = Strict<Command>(Decode(otherEnv.request.command.body, -1));
  std::string seen;
  std::thread peer([&] {
    seen = errorText([&] { served.server->dispatchHandler(command, Decode(otherEnv.payload, -1)); });
  });
  // The join comes before "seen" is read, so the two threads do not touch the string at the same
  // time.
  peer.join();
  EXPECT_EQ(seen, "no dispatching connection");
  c.write(R"({"op":"finish","state":"dispatched"})" "\n");
  EXPECT_EQ(receiptOf(c.line()).outcome.code, "dispatch_acknowledged");
}

}  // namespace
}  // namespace security
