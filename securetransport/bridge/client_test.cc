/*
 * Runs one command from one device to another through the relay, end to end: the server side
 * answers it inside the listener's handler, on an accept thread, while the test thread dials,
 * opens the session and checks the receipt. A promise carries the handler's result back, and the
 * server's call count is read only after it arrives.
 */
#include "securetransport/bridge/client.h"

#include <gtest/gtest.h>

#include "securetransport/bridge/bridge_fixture.h"
#include "security/peer/session_fixture.h"

namespace security::bridge {
namespace {

using namespace std::chrono_literals;

// A pinned session whose bytes travel through the relay: the server device
// listens, the client device dials, and both open the session over the
// relayed stream with the opener of their Client.
TEST(Client, PinnedSessionOverARelayedStream) {
  security::testing::Pair p;
  TestRelay relay;
  relay.setToken("token-device-1", "device-1");
  relay.setToken("token-device-2", "device-2");

  // The opener keeps a reference to the key but a copy of the binding, so the fixture pair must
  // outlive both clients.
  auto opener = [](ChannelBinding binding, const SecretBytes& key) -> NativeOpen {
    return [binding, &key](const Context& ctx, std::unique_ptr<Conn> stream, const std::string& peer, bool server) {
      EXPECT_EQ(peer, binding.peer);
      return OpenPinnedSession(std::move(stream), binding, key.view(), server,
                               ctx.deadline.value_or(Conn::kNoDeadline));
    };
  };
  Client server{testing::MakeConnector(relay, "device-1"), opener(p.serverBinding(), p.serverKey())};
  Client client{testing::MakeConnector(relay, "device-2"), opener(p.clientBinding(), p.clientKey())};

  std::promise<std::string> served;
  testing::Listening listening(server.Transport, [&](const Context& ctx, const std::string& peer,
                                                     std::unique_ptr<Conn> stream) {
    // The accept task drops whatever a handler throws, so a failure here is turned into its code
    // for the test to see.
    try {
      auto session = server.Open(ctx, std::move(stream), peer, true);
      NativeSessionHandlers h;
      h.engine = p.engine.get();
      session->ServeNativeRequest(Conn::kNoDeadline, h);
      served.set_value("");
    } catch (...) {
      served.set_value(Code(std::current_exception()));
    }
  });
  // A dial made before the relay knows the listener would find nobody to accept it.
  ASSERT_TRUE(relay.waitListener("device-1", 5s));

  Context ctx = Context::WithTimeout(20s);
  auto session = client.Open(ctx, client.Transport->Dial(ctx, "device-1"), "device-1", false);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Binding().keyID.size(), 64u);
  ReceiptEvidence ev = session->exchangeEvidence(Conn::kNoDeadline, "execute",
                                                 p.request("files.write", "hello", "cmd-1"), "hello");
  EXPECT_EQ(ev.receipt.outcome.state, "completed");
  EXPECT_EQ(std::string(ev.receipt.outcome.payload), "hello");
  EXPECT_EQ(served.get_future().get(), "");
  EXPECT_EQ(p.server.calls.load(), 1);
  session->Close();
}

}  // namespace
}  // namespace security::bridge
