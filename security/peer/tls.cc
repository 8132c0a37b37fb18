#include "security/peer/tls.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "security/encoding.h"
#include "security/protected.h"
#include "security/unix_time.h"
#include "security/peer/tunnel_constants.h"

namespace security {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The UTF-8 values of every entry of `nid` in the name.
std::vector<std::string> nameValues(const X509_NAME* name, int nid) {
  std::vector<std::string> out;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (n < 0) {
      out.emplace_back();  // an unreadable value matches nothing
      continue;
    }
    out.emplace_back(reinterpret_cast<char*>(utf8), size_t(n));
    OPENSSL_free(utf8);
  }
  return out;
}

// The raw 32-byte key of an Ed25519 public key, or "".
std::string ed25519Public(const EVP_PKEY* k) {
  if (k == nullptr || EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) return "";
  unsigned char raw[32];
  size_t n = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(k, raw, &n) != 1 || n != sizeof raw) return "";
  return std::string(reinterpret_cast<char*>(raw), n);
}

// The three checks of a peer's certificate, at the end of its flight. The
// first failing check names the refusal.
std::string judgePeer(SSL* ssl, X509_STORE_CTX* store, const TlsConn::Pin& pin) {
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (SSL_version(ssl) != TLS1_3_VERSION || SSL_session_reused(ssl) ||
      std::string_view(reinterpret_cast<const char*>(alpn), alpnLen) != pin.protocol || chain == nullptr ||
      sk_X509_num(chain) != 1 || cert == nullptr || sk_X509_value(chain, 0) != cert) {
    return "tunnel_protocol_denied";
  }

  const ChannelBinding& b = *pin.binding;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  std::string raw = ed25519Public(key);
  const X509_NAME* subject = X509_get_subject_name(cert);
  if (raw.empty() || Encode(raw) != b.peerSigningKey ||
      nameValues(subject, NID_commonName) != std::vector<std::string>{b.peer} ||
      nameValues(subject, NID_organizationalUnitName) != std::vector<std::string>{b.network}) {
    return "tunnel_peer_denied";
  }

  time_t now = time_t(tunnelNow(*pin.options));
  // X509_cmp_time answers -1 for a time at or before `now`, 1 after it.
  if (X509_cmp_time(X509_get0_notBefore(cert), &now) != -1 || X509_cmp_time(X509_get0_notAfter(cert), &now) != 1 ||
      X509_verify(cert, key) != 1) {
    return "tunnel_certificate_denied";
  }
  return "";
}

// Replaces the library's chain verification on both sides: the pin check
// alone decides.
int pinCheck(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* pin = ssl ? static_cast<TlsConn::Pin*>(SSL_get_app_data(ssl)) : nullptr;
  if (pin == nullptr) return 0;
  pin->refusal = judgePeer(ssl, store, *pin);
  pin->accepted = pin->refusal.empty();
  if (!pin->accepted) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return pin->accepted ? 1 : 0;
}

// The server selects the pair's protocol or ends the handshake.
int selectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  auto* pin = static_cast<TlsConn::Pin*>(SSL_get_app_data(ssl));
  if (pin == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == pin->protocol) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

void addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) throw std::runtime_error("certificate extension");
}

[[noreturn]] void tlsFailure(const char* what) {
  ERR_clear_error();
  throw std::system_error(EPROTO, std::generic_category(), what);
}

}  // namespace

int64_t tunnelNow(const TunnelOptions& o) {
  return o.now ? o.now() : unixNow();
}

std::string pairProtocol(const ChannelBinding& b) {
  const std::string& lo = std::min(b.local, b.peer);
  const std::string& hi = std::max(b.local, b.peer);
  std::string input = b.network;
  input.push_back('\0');
  input += lo;
  input.push_back('\0');
  input += hi;
  return std::string(tunnel::kProtocolPrefix) + Hash(input).substr(0, tunnel::kProtocolHashDigits);
}

CertificateFields certificateFields(const ChannelBinding& b, int64_t now) {
  return CertificateFields{b.local, {b.network}, now - tunnel::kCertificateBackdate,
                         now + tunnel::kCertificateLifetime};
}

EvpPkeyPtr ed25519PrivateKey(std::string_view privateKey) {
  if (privateKey.size() != 64) throw Rejected("tunnel_signer_mismatch");
  EvpPkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(privateKey), 32));
  if (!k) throw Rejected("tunnel_signer_mismatch");
  return k;
}

X509Ptr makeCertificate(EVP_PKEY* key, const CertificateFields& wanted) {
  X509Ptr x(X509_new());
  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  if (!x || !serial || X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    throw std::runtime_error("certificate serial number");
  }
  // The names are set as UTF8String values directly: the character-set
  // conversion path would also apply the usual upper bounds of the two
  // attributes (64 characters), and device and network ids run to 100. For
  // shorter ids the encoding is the one that path chooses.
  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING, bytes(wanted.commonName),
                                 int(wanted.commonName.size()), -1, 0) != 1) {
    throw std::runtime_error("certificate name");
  }
  for (const auto& unit : wanted.units) {
    if (X509_NAME_add_entry_by_NID(name, NID_organizationalUnitName, V_ASN1_UTF8STRING, bytes(unit),
                                   int(unit.size()), -1, 0) != 1) {
      throw std::runtime_error("certificate name");
    }
  }
  if (X509_set_issuer_name(x.get(), name) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(x.get()), time_t(wanted.notBefore)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), time_t(wanted.notAfter)) == nullptr ||
      X509_set_pubkey(x.get(), key) != 1) {
    throw std::runtime_error("certificate fields");
  }
  addExtension(x.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(x.get(), NID_ext_key_usage, "clientAuth,serverAuth");
  addExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE");
  // Ed25519 signs the whole message: no digest is named.
  if (X509_sign(x.get(), key, nullptr) <= 0) throw std::runtime_error("certificate signature");
  return x;
}

SslCtxPtr pinnedTLSConfig(const ChannelBinding& b, EVP_PKEY* key, const TunnelOptions& o) {
  if (key == nullptr || !validContext(Context{1, "command", b.network, b.local, b.peer, "pinned-session"})) {
    throw Rejected("invalid_tunnel_binding");
  }
  std::string own = ed25519Public(key);
  if (own.empty() || Encode(own) != b.localSigningKey) throw Rejected("tunnel_signer_mismatch");
  std::string peer;
  if (!decodeCanonical(b.peerSigningKey, 32, peer)) throw Rejected("tunnel_peer_pin_required");

  X509Ptr cert = makeCertificate(key, certificateFields(b, tunnelNow(o)));
  SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) tlsFailure("tls configuration");
  std::string protocol = pairProtocol(b);
  std::string alpn(1, char(protocol.size()));
  alpn += protocol;
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1 || SSL_CTX_set_num_tickets(ctx.get(), 0) != 1 ||
      SSL_CTX_set_alpn_protos(ctx.get(), bytes(alpn), unsigned(alpn.size())) != 0) {
    tlsFailure("tls configuration");
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  // Each read of the stream underneath takes whatever has arrived, up to the
  // library's record buffer: a frame that came whole costs one read, where
  // reading a record's header and then its body costs two.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), pinCheck, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectProtocol, nullptr);
  if (o.adjust) o.adjust(ctx.get(), key);
  return ctx;
}

// The BIO that carries TLS records over a Conn. Stream errors are kept on
// the connection and rethrown after the TLS call that met them.
struct TlsBio {
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvande-conn");
      BIO_meth_set_write_ex(x, write);
      BIO_meth_set_read_ex(x, read);
      BIO_meth_set_ctrl(x, ctrl);
      BIO_meth_set_create(x, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return x;
    }();
    return m;
  }

  // The library writes a record at a time: the records are kept and go to
  // the stream together when the library flushes, before it reads, and at
  // the end of each call into it (TlsConn::flush).
  static int write(BIO* b, const char* data, size_t n, size_t* written) {
    auto* c = static_cast<TlsConn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    try {
      c->unsent_.append(data, n);
      *written = n;
      return 1;
    } catch (...) {
      c->streamError_ = std::current_exception();
      return 0;
    }
  }

  static bool flushed(TlsConn& c) {
    try {
      c.flush();
      return true;
    } catch (...) {
      c.streamError_ = std::current_exception();
      return false;
    }
  }

  static int read(BIO* b, char* data, size_t n, size_t* got) {
    auto* c = static_cast<TlsConn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!flushed(*c)) return 0;
    try {
      *got = c->inner_->read(data, n);
      return *got > 0 ? 1 : 0;
    } catch (...) {
      c->streamError_ = std::current_exception();
      return 0;
    }
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH && flushed(*static_cast<TlsConn*>(BIO_get_data(b))) ? 1 : 0;
  }
};

void TlsConn::flush() {
  if (unsent_.empty()) return;
  // Taken out first: after a failed write the stream is of no further use,
  // and no later flush may send the rest of these records.
  std::string out;
  out.swap(unsent_);
  inner_->write(out.data(), out.size());
  out.clear();
  unsent_.swap(out);  // the buffer serves the next records
}

void TlsConn::flushQuietly() noexcept {
  try {
    flush();
  } catch (...) {
  }
}

TlsConn::TlsConn(std::unique_ptr<Conn> inner, const ChannelBinding& b, const TunnelOptions& o)
    : inner_(std::move(inner)), binding_(b), options_(o) {
  pin_.binding = &binding_;
  pin_.options = &options_;
  pin_.protocol = pairProtocol(binding_);
}

TlsConn::~TlsConn() {
  inner_->close();
  SSL_free(ssl_);
}

void TlsConn::rethrowStreamError() {
  if (streamError_) {
    ERR_clear_error();
    std::rethrow_exception(std::exchange(streamError_, nullptr));
  }
}

std::unique_ptr<TlsConn> TlsConn::Handshake(std::unique_ptr<Conn> inner, SSL_CTX* ctx, const ChannelBinding& b,
                                            bool server, Deadline deadline, const TunnelOptions& o) {
  Conn* raw = inner.get();
  std::unique_ptr<TlsConn> c;
  try {
    c.reset(new TlsConn(std::move(inner), b, o));
    raw->setDeadline(deadline);
    c->ssl_ = SSL_new(ctx);
    BIO* bio = BIO_new(TlsBio::method());
    if (c->ssl_ == nullptr || bio == nullptr) {
      BIO_free(bio);
      throw Rejected("tunnel_authentication_failed");
    }
    BIO_set_data(bio, c.get());
    SSL_set_bio(c->ssl_, bio, bio);
    SSL_set_app_data(c->ssl_, &c->pin_);
    if (server) {
      SSL_set_accept_state(c->ssl_);
    } else {
      SSL_set_connect_state(c->ssl_);
    }
    ERR_clear_error();
    // A finished handshake must also have passed the pin check: the library
    // calls it for every peer certificate, and a peer certificate is
    // demanded on both sides.
    const bool done = SSL_do_handshake(c->ssl_) == 1;
    // The last flight, or the alert that refuses the peer.
    c->flush();
    if (!done || !c->pin_.accepted) throw Rejected("tunnel_authentication_failed");
  } catch (...) {
    ERR_clear_error();
    if (c) c->flushQuietly();
    raw->close();
    throw Rejected("tunnel_authentication_failed");
  }
  return c;
}

SecretBytes TlsConn::exportKeys() {
  std::string out(tunnel::kExportBytes, '\0');
  int ok = SSL_export_keying_material(ssl_, reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                      tunnel::kExporterLabel.data(), tunnel::kExporterLabel.size(),
                                      bytes(pin_.protocol), pin_.protocol.size(), 1);
  if (ok != 1) {
    Wipe(out);
    tlsFailure("tls key export");
  }
  SecretBytes keys(out);
  Wipe(out);
  return keys;
}

size_t TlsConn::read(void* p, size_t n) {
  if (n == 0) return 0;
  ERR_clear_error();
  size_t got = 0;
  if (SSL_read_ex(ssl_, p, n, &got) == 1) {
    // What the library answered while it read (a key update).
    flush();
    return got;
  }
  int err = SSL_get_error(ssl_, 0);
  rethrowStreamError();
  flushQuietly();
  // The peer's close notification, or the stream ending underneath (a
  // passed deadline or a close among them), ends the stream.
  if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL ||
      ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return 0;
  }
  tlsFailure("tls read");
}

void TlsConn::write(const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ERR_clear_error();
    size_t done = 0;
    if (SSL_write_ex(ssl_, b, n, &done) != 1) {
      rethrowStreamError();
      ERR_clear_error();
      throw std::system_error(EPIPE, std::generic_category(), "tls write");
    }
    b += done;
    n -= done;
  }
  // Every record of this write in one write of the stream.
  flush();
}

}  // namespace security
