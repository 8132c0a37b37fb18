// A minimal HTTPS/1.1 client for one fixed peer whose TLS leaf certificate is
// pinned by its SHA-256. It replaces chain and host-name verification with the
// pin check, never follows redirects, never uses a proxy, bounds every request
// in time and caps the reply body.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "security/wake/context.h"

struct x509_st;

namespace security::wake {

// Largest reply body a request accepts.
inline constexpr size_t kMaxReplyBody = 65536;
// Largest reply header (status line and fields) a request accepts.
inline constexpr size_t kMaxReplyHeader = 8192;
// The most reply bytes buffered at once: the body cap with room for the
// header and the chunk framing. A chunk-size line, chunk extension or trailer
// that never ends fills it and fails the request.
inline constexpr size_t kReplyBufferLimit = kMaxReplyBody + 2 * kMaxReplyHeader;

struct HttpsReply {
  int code = 0;           // HTTP status code
  std::string challenge;  // first "WWW-Authenticate" value, or empty
  std::string body;
};

struct HttpsTimeouts {
  std::chrono::milliseconds handshake{5000};
  std::chrono::milliseconds request{12000};  // connection, request, reply headers and body
};

// Lowercase hex SHA-256 of the certificate's DER bytes; empty when it cannot
// be encoded.
std::string CertificateDigest(x509_st* cert);

// Whether `cert` is acceptable as the pinned leaf: valid at this moment and
// the lowercase hex SHA-256 of its DER bytes equals `pinLowerHex`.
bool PinnedLeafAccepted(x509_st* cert, std::string_view pinLowerHex);

class PinnedHttpsClient {
 public:
  // `address` is an IP literal without brackets; `authority` is the Host
  // header value; `path` the request target; `pinLowerHex` the 64 lowercase
  // hex digits of the leaf's SHA-256.
  PinnedHttpsClient(std::string address, uint16_t port, std::string authority, std::string path,
                    std::string pinLowerHex, HttpsTimeouts timeouts = {});
  ~PinnedHttpsClient();
  PinnedHttpsClient(const PinnedHttpsClient&) = delete;
  PinnedHttpsClient& operator=(const PinnedHttpsClient&) = delete;

  // One POST of `body`. The connection of an earlier request is reused while
  // the peer keeps it open. Empty when the request failed in any way: a
  // transport or TLS fault, the pin check, the time-out, the context ending,
  // a 3xx reply, a reply body over kMaxReplyBody bytes, a reply header over
  // kMaxReplyHeader bytes, or more than kReplyBufferLimit bytes of the reply
  // that do not complete a piece of it.
  std::optional<HttpsReply> post(const Context& ctx, std::string_view body, std::string_view contentType,
                                 std::string_view authorization);

  // Closes the idle connection, if any.
  void closeIdle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace security::wake
