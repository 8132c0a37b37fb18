// Feeds arbitrary bytes to the server side of a secure session after its
// handshake: as a raw stream of frames read by the frame reader and routed
// by ServeNativeRequest, as the plaintext of a sealed channel request that
// the session opens and checks against its engine, and as frames for a
// session whose memory callbacks are all installed; with a first byte of
// 0xF0 or more, as the replies that a client session reads to its memory
// queries, or as a reply text given straight to the strict decoder of each
// memory reply and the rules behind it. Every failure must be a refusal
// code or a stream error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "security/peer/frame.h"
#include "security/peer/session.h"
#include "security/peer/session_fixture.h"

namespace {

using security::Conn;

// A stream that reads the fuzz input and swallows what is written.
class InputConn : public Conn {
 public:
  explicit InputConn(std::string_view in) : in_(in) {}
  size_t read(void* p, size_t n) override {
    n = std::min(n, in_.size());
    std::memcpy(p, in_.data(), n);
    in_.remove_prefix(n);
    return n;
  }
  void write(const void*, size_t n) override {
    if (closed_) throw std::system_error(EPIPE, std::generic_category(), "closed");
    written_ += n;
  }
  void setDeadline(Deadline) override {}
  void setReadDeadline(Deadline) override {}
  void setWriteDeadline(Deadline) override {}
  void close() noexcept override {
    closed_ = true;
    in_ = {};
  }
  std::string remoteAddress() const override { return "fuzz"; }

 private:
  std::string_view in_;
  size_t written_ = 0;
  bool closed_ = false;
};

const std::string kUp(32, 'u'), kDown(32, 'd');

security::testing::Pair& pair() {
  static auto* p = new security::testing::Pair();
  return *p;
}

security::ChannelBinding keyed(security::ChannelBinding b) {
  b.keyID = std::string(64, 'a');
  return b;
}

security::NativeSessionHandlers allHandlers() {
  security::NativeSessionHandlers h;
  h.engine = pair().engine.get();
  h.memoryEvents = [](const security::ChannelBinding& b, int64_t offset) {
    return security::MemoryEventPage{b.network, security::List<security::Signed>(std::vector<security::Signed>{}), offset, true};
  };
  h.memoryConsent = [](const security::ChannelBinding&) {
    return security::MemoryConsentInfo{true, "request-1", false, ""};
  };
  h.acceptMemory = [](const security::Signed& packet, const security::ChannelBinding&) {
    if (packet.body.empty()) throw security::Rejected("memory_share_denied");
  };
  return h;
}

void serveAll(std::string stream, const security::NativeSessionHandlers& h) {
  auto session = security::SecureSession::over(std::make_unique<InputConn>(stream),
                                               security::NewChannel(keyed(pair().serverBinding()), kDown, kUp), true);
  for (;;) {
    try {
      session->ServeNativeRequest(Conn::kNoDeadline, h);
    } catch (const security::Rejected&) {
      return;
    } catch (const std::system_error&) {
      return;
    } catch (...) {
      abort();
    }
  }
}

// The first byte from which an input drives the client side.
constexpr uint8_t kClientModes = 0xF0;

// Runs f; anything but a refusal or a stream error is a finding.
template <class F>
void refusalsOnly(F&& f) {
  try {
    f();
  } catch (const security::Rejected&) {
  } catch (const std::system_error&) {
  } catch (...) {
    abort();
  }
}

// A client session whose peer's frames are the input: one memory query.
void clientSide(uint8_t mode, std::string_view replies) {
  auto session = security::SecureSession::over(std::make_unique<InputConn>(replies),
                                               security::NewChannel(keyed(pair().clientBinding()), kUp, kDown), false);
  refusalsOnly([&] {
    switch (mode % 4) {
      case 0:
        session->QueryMemoryConsent(Conn::kNoDeadline);
        break;
      case 1:
        session->FetchMemoryEvents(Conn::kNoDeadline, 6);
        break;
      case 2:
        session->ExchangeMemoryShare(Conn::kNoDeadline, security::Signed{"e30=", "c2ln"});
        break;
      default: {
        // The reply text itself, through each decoder and rule.
        const std::string text(replies);
        refusalsOnly([&] {
          auto r = security::Strict<security::memoryConsentResponse>(text);
          security::validMemoryConsent(r.consent);
        });
        refusalsOnly([&] {
          auto r = security::Strict<security::memoryEventsResponse>(text);
          security::ValidMemoryEventPage(r.page, "net-1", 6);
        });
        refusalsOnly([&] { security::Strict<security::memoryShareAck>(text); });
      }
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] >= kClientModes) {
    clientSide(uint8_t(data[0] - kClientModes), rest);
    return 0;
  }
  switch (data[0] % 3) {
    case 0: {
      security::NativeSessionHandlers h;
      h.engine = pair().engine.get();
      serveAll(std::string(rest), h);
      break;
    }
    case 1: {
      // The input as the plaintext of a request sealed by the client.
      if (rest.size() > security::kMaxProtectedPayload) return 0;
      auto client = security::NewChannel(keyed(pair().clientBinding()), kUp, kDown);
      std::string wire = security::Canonical(security::Protect(rest, client->context("command", true), kUp));
      std::string frame(4, '\0');
      const auto n = uint32_t(wire.size());
      frame[0] = char(n >> 24), frame[1] = char(n >> 16), frame[2] = char(n >> 8), frame[3] = char(n);
      security::NativeSessionHandlers h;
      h.engine = pair().engine.get();
      serveAll(frame + wire, h);
      break;
    }
    default:
      serveAll(std::string(rest), allHandlers());
  }
  return 0;
}
