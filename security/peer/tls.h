// TLS 1.3 pinned to one device pair, over any byte-stream connection. Each
// side presents a fresh self-signed Ed25519 certificate and accepts only the
// other device's pinned key, name and network; no certificate authority, no
// resumption, one ALPN protocol derived from the pair.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "security/crypto.h"
#include "security/peer/channel.h"
#include "security/peer/conn.h"

namespace security {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The pair's protocol id: the fixed prefix and the first 40 hex digits of
// Hash(network, 0, smaller id, 0, larger id). 55 bytes.
std::string pairProtocol(const ChannelBinding& b);

// What goes into one side's certificate.
struct CertificateFields {
  std::string commonName;
  std::vector<std::string> units;
  int64_t notBefore = 0;
  int64_t notAfter = 0;
};

// The certificate fields of this side of `b` at Unix time `now`.
CertificateFields certificateFields(const ChannelBinding& b, int64_t now);

// A self-signed certificate of `key` (an Ed25519 private key) with a random
// 128-bit serial number, digital-signature key usage, client and server
// authentication and no certificate authority.
X509Ptr makeCertificate(EVP_PKEY* key, const CertificateFields& wanted);

// An OpenSSL Ed25519 private key from the 64-byte form (seed, public key).
EvpPkeyPtr ed25519PrivateKey(std::string_view privateKey);

// The choices of a tunnel that tests replace.
struct TunnelOptions {
  // Unix seconds for certificates, their checks and the session's age.
  std::function<int64_t()> now;
  // Runs on the finished TLS configuration with this side's key, before any
  // connection uses it; tests present other certificates through it.
  std::function<void(SSL_CTX*, EVP_PKEY*)> adjust;
};

// The current Unix time of the options.
int64_t tunnelNow(const TunnelOptions& o);

// The TLS configuration of one side: TLS 1.3 only, the certificate of
// `key`, a peer certificate required and judged only by the pin check,
// tickets off, the pair's ALPN protocol. Throws "invalid_tunnel_binding",
// "tunnel_signer_mismatch" or "tunnel_peer_pin_required".
SslCtxPtr pinnedTLSConfig(const ChannelBinding& b, EVP_PKEY* key, const TunnelOptions& o);

// A TLS connection over a byte-stream connection, itself a connection.
// Reads and writes run on one thread at a time (the session's lock); close
// may come from any thread and closes the stream underneath at once,
// without a close notification.
class TlsConn : public Conn {
 public:
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Runs the handshake as client or server over `inner` until `deadline`.
  // Any failure, a refusal of the pin check included, closes `inner` and
  // throws "tunnel_authentication_failed".
  static std::unique_ptr<TlsConn> Handshake(std::unique_ptr<Conn> inner, SSL_CTX* ctx, const ChannelBinding& b,
                                            bool server, Deadline deadline, const TunnelOptions& o);

  // The 96 bytes of keying material under the exporter label, with the
  // protocol id as context.
  SecretBytes exportKeys();

  size_t read(void* p, size_t n) override;
  void write(const void* p, size_t n) override;
  void setDeadline(Deadline t) override { inner_->setDeadline(t); }
  void setReadDeadline(Deadline t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(Deadline t) override { inner_->setWriteDeadline(t); }
  void close() noexcept override { inner_->close(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

  // What the pin check of this connection decided ("" for acceptance).
  struct Pin {
    const ChannelBinding* binding = nullptr;
    std::string protocol;
    const TunnelOptions* options = nullptr;
    bool accepted = false;
    std::string refusal;
  };

 private:
  friend struct TlsBio;
  TlsConn(std::unique_ptr<Conn> inner, const ChannelBinding& b, const TunnelOptions& o);
  // Rethrows the stream error that a BIO callback caught, if any.
  void rethrowStreamError();
  // Writes the records the library has written since the last flush, in
  // one write of the stream; the quiet form drops a failure.
  void flush();
  void flushQuietly() noexcept;

  std::unique_ptr<Conn> inner_;
  SSL* ssl_ = nullptr;
  std::exception_ptr streamError_;
  std::string unsent_;  // records not yet written to inner_
  ChannelBinding binding_;
  TunnelOptions options_;
  Pin pin_;
};

}  // namespace security
