#include "security/wake/https.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <stop_token>
#include <utility>

#include "security/encoding.h"

namespace security::wake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = Context::Clock;
using Stream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace

std::string CertificateDigest(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return "";
  std::string der(size_t(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &p) != n) return "";
  return Hash(der);
}

bool PinnedLeafAccepted(X509* cert, std::string_view pinLowerHex) {
  if (cert == nullptr) return false;
  // X509_cmp_current_time: negative when the time is not after now, positive
  // when it is after now, zero when it cannot be read.
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) return false;
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) return false;
  std::string digest = CertificateDigest(cert);
  return !digest.empty() && digest == pinLowerHex;
}

struct PinnedHttpsClient::Impl {
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
  bool usable = false;
  tcp::endpoint endpoint;
  std::string authority;
  std::string path;
  std::string pin;
  HttpsTimeouts timeouts;
  std::unique_ptr<Stream> stream;
  beast::flat_buffer buffer{kReplyBufferLimit};
  std::atomic<bool> cancelled{false};

  // Starts one asynchronous operation through `start` and runs the I/O
  // context until it completes; returns its error.
  template <class Start>
  beast::error_code run(Start&& start) {
    beast::error_code result = asio::error::operation_aborted;
    bool done = false;
    start([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    ioc.restart();
    ioc.run();
    return done ? result : beast::error_code(asio::error::operation_aborted);
  }

  void drop() {
    if (stream) {
      beast::error_code ignored;
      beast::get_lowest_layer(*stream).socket().close(ignored);
      stream.reset();
    }
    buffer.clear();
  }

  // Whether the open connection may carry another request: the peer has
  // neither closed it nor sent anything unasked.
  bool idleUsable() {
    if (!stream || buffer.size() != 0) return false;
    auto& sock = beast::get_lowest_layer(*stream).socket();
    if (!sock.is_open()) return false;
    pollfd p{sock.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  bool connect(Clock::time_point deadline) {
    stream = std::make_unique<Stream>(ioc, tls);
    auto& lowest = beast::get_lowest_layer(*stream);
    lowest.expires_at(deadline);
    if (run([&](auto&& h) { lowest.async_connect(endpoint, std::move(h)); }) || cancelled) return false;
    // A request leaves as a header record and a body record, and a reused
    // connection carries the next request right after a reply: neither
    // waits for the acknowledgement of what went before.
    beast::error_code ignored;
    lowest.socket().set_option(tcp::no_delay(true), ignored);
    lowest.expires_at(std::min(Clock::now() + timeouts.handshake, deadline));
    if (run([&](auto&& h) { stream->async_handshake(ssl::stream_base::client, std::move(h)); }) || cancelled) {
      return false;
    }
    lowest.expires_at(deadline);
    // The connection check after the handshake: a leaf was presented and it
    // passes the pin (the verification callback ran the same check).
    return PinnedLeafAccepted(SSL_get0_peer_certificate(stream->native_handle()), pin);
  }

  std::optional<HttpsReply> exchange(const Context& ctx, std::string_view body, std::string_view contentType,
                                     std::string_view authorization) {
    Clock::time_point deadline = ctx.bound(Clock::now() + timeouts.request);
    if (!idleUsable()) {
      drop();
      if (!connect(deadline)) return std::nullopt;
    }
    auto& lowest = beast::get_lowest_layer(*stream);
    lowest.expires_at(deadline);

    http::request<http::string_body> req{http::verb::post, path, 11};
    req.set(http::field::host, authority);
    req.set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
    if (!authorization.empty())
      req.set(http::field::authorization, beast::string_view(authorization.data(), authorization.size()));
    req.body() = std::string(body);
    req.prepare_payload();
    if (run([&](auto&& h) { http::async_write(*stream, req, std::move(h)); }) || cancelled) return std::nullopt;

    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxReplyBody);
    parser.header_limit(std::uint32_t(kMaxReplyHeader));
    beast::error_code ec = run([&](auto&& h) { http::async_read_header(*stream, buffer, parser, std::move(h)); });
    if (ec || cancelled) return std::nullopt;
    // The parser's own limit covers chunked and to-the-end bodies; a declared
    // length is checked here before any of the body is read.
    if (auto length = parser.content_length(); length && *length > kMaxReplyBody) return std::nullopt;
    if (!parser.is_done()) {
      ec = run([&](auto&& h) { http::async_read(*stream, buffer, parser, std::move(h)); });
    }
    if (ec == ssl::error::stream_truncated && parser.is_header_done() && parser.need_eof()) {
      // A body that runs to the end of the connection, closed without a TLS
      // close notification: the end of the connection still ends the body.
      ec = {};
      parser.put_eof(ec);
    }
    if (ec || cancelled || !parser.is_done()) return std::nullopt;

    auto& res = parser.get();
    if (res.body().size() > kMaxReplyBody) return std::nullopt;
    HttpsReply reply;
    reply.code = int(res.result_int());
    if (reply.code >= 300 && reply.code < 400) return std::nullopt;  // redirects are refused
    if (auto it = res.find(http::field::www_authenticate); it != res.end()) reply.challenge = std::string(it->value());
    reply.body = std::move(res.body());
    if (!res.keep_alive()) drop();
    return reply;
  }
};

PinnedHttpsClient::PinnedHttpsClient(std::string address, uint16_t port, std::string authority, std::string path,
                                     std::string pinLowerHex, HttpsTimeouts timeouts)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.authority = std::move(authority);
  m.path = std::move(path);
  m.pin = std::move(pinLowerHex);
  m.timeouts = timeouts;
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return;
  m.endpoint = tcp::endpoint(ip, port);
  if (SSL_CTX_set_min_proto_version(m.tls.native_handle(), TLS1_2_VERSION) != 1) return;
  // The usual chain and host-name verification is replaced by the pin: the
  // callback accepts a chain exactly when its leaf passes the pin check.
  m.tls.set_verify_mode(ssl::verify_peer);
  m.tls.set_verify_callback([pin = m.pin](bool, ssl::verify_context& vc) {
    return PinnedLeafAccepted(X509_STORE_CTX_get0_cert(vc.native_handle()), pin);
  });
  m.usable = true;
}

PinnedHttpsClient::~PinnedHttpsClient() { impl_->drop(); }

std::optional<HttpsReply> PinnedHttpsClient::post(const Context& ctx, std::string_view body,
                                                  std::string_view contentType, std::string_view authorization) {
  Impl& m = *impl_;
  if (!m.usable || m.cancelled || ctx.ended()) return std::nullopt;
  // Cancellation from another thread closes the connection on the I/O
  // thread, which ends the operation under way.
  std::stop_callback onStop(ctx.stop, [&m] {
    m.cancelled = true;
    asio::post(m.ioc, [&m] {
      if (m.stream) beast::get_lowest_layer(*m.stream).close();
    });
  });
  std::optional<HttpsReply> reply;
  try {
    reply = m.exchange(ctx, body, contentType, authorization);
  } catch (...) {
    reply.reset();
  }
  if (!reply) m.drop();
  return reply;
}

void PinnedHttpsClient::closeIdle() { impl_->drop(); }

}  // namespace security::wake
