/*
 * Runs a small HTTPS server on a thread of its own, so that tests can drive a real TLS client
 * against it. The constructor makes a certificate, derives the pin from it, starts the thread and
 * waits until the thread is listening or has failed. On that thread one coroutine accepts
 * connections and starts another for each of them, which reads requests, records them and sends
 * the reply the options ask for. The options stay unchanged once the thread runs; the request list
 * is shared with the test under a mutex, and the counters are atomic. The destructor stops the
 * event loop and joins the thread before the state goes away.
 */
#include "security/wake/test_firmware.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

// Before asio's awaitable, which uses std::exchange without including it.
#include <utility>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "security/wake/amt_internal.h"
#include "security/wake/https.h"
#include "security/wake/test_netns.h"

namespace security::wake::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// OpenSSL counts references to keys and certificates, so freeing drops just this holder's share.
// The TLS context takes its own when they are installed, and the constructor can let its pointers
// go afterwards.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

// A self-signed P-256 certificate whose validity window is placed around now.
std::pair<std::unique_ptr<EVP_PKEY, KeyFree>, std::unique_ptr<X509, CertFree>> makeCertificate(
    FirmwareOptions::Certificate kind) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("certificate generation failed");
  // Offsets in seconds from now. Valid runs from an hour ago to a day ahead, so it already holds
  // at the first handshake; Expired ended a day ago, and NotYetValid starts in a day.
  long from = -3600, to = 86400;
  if (kind == FirmwareOptions::Certificate::Expired) from = -2 * 86400, to = -86400;
  if (kind == FirmwareOptions::Certificate::NotYetValid) from = 86400, to = 2 * 86400;
  // X.509 counts versions from 0, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("firmware"), -1, -1, 0);
  // Using the subject as issuer makes the certificate self-issued. This and the fields above must
  // be set before signing, because the signature covers them.
  X509_set_issuer_name(cert.get(), name);
  // Returns the signature's size, so zero or less means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("certificate signing failed");
  return {std::move(key), std::move(cert)};
}

// Changes ASCII letters alone, whatever the locale: "sha-256" becomes "SHA-256".
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// State shared by the server thread and the test's thread. The port is written by the server
// thread before the constructor returns; the options and pin are set before that thread starts.
// After that, `seen` is the one member that needs `mu`.
struct TestFirmware::Impl {
  FirmwareOptions opt;
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  uint16_t port = 0;
  std::string pin;
  mutable std::mutex mu;
  std::vector<SeenRequest> seen;
  std::atomic<int> connections{0};
  std::atomic<int> handshakes{0};

  // A challenge without an algorithm means MD5 in Digest authentication. The challenge sends the
  // option as written, while the check uses this upper-case form.
  std::string algorithm() const { return opt.algorithm.empty() ? "MD5" : upper(opt.algorithm); }

  // A list given by the test replaces the built challenge entirely. Otherwise, with qop on and
  // algorithm "SHA-256", the text ends in stale="false", qop="auth", algorithm=SHA-256.
  std::vector<std::string> challenges() const {
    if (!opt.probeChallenges.empty()) return opt.probeChallenges;
    std::string c = "Digest realm=\"" + opt.realm + "\", nonce=\"" + opt.nonce + "\", stale=\"false\"";
    if (opt.qop) c += ", qop=\"auth\"";
    if (!opt.algorithm.empty()) c += ", algorithm=" + opt.algorithm;
    if (!opt.opaque.empty()) c += ", opaque=\"" + opt.opaque + "\"";
    return {c};
  }

  // Checks a Digest response against what this firmware knows, computing the
  // expected response itself.
  bool digestAccepted(const std::string& header, const std::string& method, SeenRequest& s) const {
    if (header.rfind("Digest ", 0) != 0) return false;
    std::map<std::string, std::string> p;
    // Matches name="quoted" or name=bare, where a bare value ends at a comma or space. So
    // nc=00000001 lands in the third group and realm="r" in the second.
    static const std::regex param(R"re(([a-z]+)=(?:"([^"]*)"|([^,\s]*)))re");
    for (std::sregex_iterator it(header.begin() + 7, header.end(), param), end; it != end; ++it) {
      // Asks whether the group matched and not whether it is empty, so a quoted empty value counts
      // as present. A repeated name keeps its last value.
      p[(*it)[1]] = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
    }
    std::string alg = algorithm();
    // Reading a missing parameter yields an empty string, which fails against any non-empty
    // expected value. The algorithm has to be named in the response even when the challenge left
    // it out.
    if (p["username"] != opt.user || p["realm"] != opt.realm || p["nonce"] != opt.nonce || p["uri"] != "/wsman" ||
        p["algorithm"] != alg || (!opt.opaque.empty() && p["opaque"] != opt.opaque)) {
      return false;
    }
    std::string ha1 = HexDigest(alg, opt.user + ":" + opt.realm + ":" + opt.password);
    std::string ha2 = HexDigest(alg, method + ":" + p["uri"]);
    std::string want;
    if (opt.qop) {
      // Just the first use of the nonce is accepted: a client that counts on to 00000002 is
      // refused.
      if (p["qop"] != "auth" || p["nc"] != "00000001" || p["cnonce"].empty()) return false;
      want = HexDigest(alg, ha1 + ":" + opt.nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
    } else {
      // Without an offered qop the response must use the older form, with none of these three
      // present. count() can tell missing from empty here because this path has not yet read them
      // with [], which would have inserted them.
      if (p.count("qop") || p.count("nc") || p.count("cnonce")) return false;
      want = HexDigest(alg, ha1 + ":" + opt.nonce + ":" + ha2);
    }
    s.cnonce = p["cnonce"];
    return p["response"] == want;
  }

  // Fills in `s` while choosing the reply. serve() later uses the authorization and digestAccepted
  // set here to pick the delay, so this has to run first.
  http::response<http::string_body> answer(const http::request<http::string_body>& req, SeenRequest& s) {
    s.method = std::string(req.method_string());
    s.target = std::string(req.target());
    s.contentType = std::string(req[http::field::content_type]);
    s.authorization = std::string(req[http::field::authorization]);
    s.body = req.body();
    static const std::regex messageID("<a:MessageID>uuid:([0-9a-f]{32})</a:MessageID>");
    std::smatch m;
    // Keeps the 32 digits without the "uuid:" prefix. With no match the id stays empty.
    if (std::regex_search(s.body, m, messageID)) s.messageID = m[1];

    http::response<http::string_body> res;
    res.version(11);
    res.set(http::field::content_type, "application/soap+xml;charset=UTF-8");
    // The target is another host, so a client that followed it would leave this server.
    auto redirectIf = [&](int status) {
      if (status >= 300 && status < 400) res.set(http::field::location, "https://10.9.9.9:16993/wsman");
    };
    // An absent header reads as empty, which marks the request as the probe.
    if (s.authorization.empty()) {
      res.result(unsigned(opt.probeStatus));
      redirectIf(opt.probeStatus);
      // insert() adds a further header of the same name, where set() would replace the earlier one
      // and leave a single challenge.
      for (const auto& c : challenges()) res.insert(http::field::www_authenticate, c);
      res.body() = opt.probeBody;
      return res;
    }
    s.digestAccepted = digestAccepted(s.authorization, s.method, s);
    if (!s.digestAccepted) {
      res.result(http::status::unauthorized);
      for (const auto& c : challenges()) res.insert(http::field::www_authenticate, c);
      return res;
    }
    res.result(unsigned(opt.actionStatus));
    redirectIf(opt.actionStatus);
    // The custom body function gets the bare id, while Reply() gets it with "uuid:" put back, in
    // the form the request used.
    res.body() = opt.actionBody ? opt.actionBody(s.messageID) : Reply("uuid:" + s.messageID, opt.returnValue);
    return res;
  }

  // Sends the raw probe reply and its flood, then waits for the client to go.
  asio::awaitable<void> flood(ssl::stream<tcp::socket>& stream) {
    co_await asio::async_write(stream, asio::buffer(opt.rawProbe), asio::use_awaitable);
    const std::string piece(16384, opt.floodByte);
    // Sends 16 KiB at a time, so 16 MiB takes 1024 writes; the last piece is shorter when the
    // total is not a multiple. A client that hangs up early makes a write throw, which ends the
    // flood.
    for (size_t sent = 0; sent < opt.floodBytes;) {
      size_t n = std::min(piece.size(), opt.floodBytes - sent);
      co_await asio::async_write(stream, asio::buffer(piece.data(), n), asio::use_awaitable);
      sent += n;
    }
    // What arrives is dropped. The loop below has no exit of its own: the read throws once the
    // client leaves, and serve() catches it.
    char ignored[256];
    while (true) co_await stream.async_read_some(asio::buffer(ignored), asio::use_awaitable);
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    try {
      ssl::stream<tcp::socket> stream(std::move(sock), tls);
      co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      // A failed handshake throws on the line above, so it counts as a connection but not here.
      ++handshakes;
      // Outlives the loop because a read may take in the start of the next request, which would be
      // lost with a new buffer each time.
      beast::flat_buffer buffer;
      while (true) {
        http::request<http::string_body> req;
        co_await http::async_read(stream, buffer, req, asio::use_awaitable);
        SeenRequest s;
        auto res = answer(req, s);
        {
          // Recorded before any delay or reply, so a test can see that its request arrived while
          // the answer is still held. The block releases the lock before the coroutine suspends.
          std::lock_guard lock(mu);
          seen.push_back(s);
        }
        if (s.authorization.empty() && !opt.rawProbe.empty()) {
          co_await flood(stream);
          break;
        }
        // A wrong Digest response is answered without delay; the two options apply to the probe
        // and to an accepted request.
        auto delay = s.authorization.empty() ? opt.probeDelay : s.digestAccepted ? opt.actionDelay : 0ms;
        if (delay.count() > 0) {
          // The timer suspends this coroutine alone. A sleep would block the single server thread
          // and with it the other connections.
          asio::steady_timer wait(ioc, delay);
          co_await wait.async_wait(asio::use_awaitable);
        }
        // False makes the reply carry "Connection: close", which tells the client not to reuse the
        // connection closed below.
        res.keep_alive(!opt.closeAfterReply);
        if (opt.chunked) {
          res.chunked(true);
        } else {
          // Sets Content-Length from the body, which must therefore be complete by now.
          res.prepare_payload();
        }
        co_await http::async_write(stream, res, asio::use_awaitable);
        if (opt.closeAfterReply) {
          co_await stream.async_shutdown(asio::use_awaitable);
          break;
        }
      }
    } catch (...) {
      // The client went away, or failed the handshake on purpose.
    }
  }

  asio::awaitable<void> acceptLoop() {
    while (true) {
      tcp::socket sock = co_await acceptor->async_accept(asio::use_awaitable);
      ++connections;
      // Detached, so the loop can accept the next connection while this one is still being served.
      asio::co_spawn(ioc, serve(std::move(sock)), asio::detached);
    }
  }
};

TestFirmware::TestFirmware(FirmwareOptions options, const std::string& address, uint16_t port, const std::string& netns)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.opt = std::move(options);
  auto [key, cert] = makeCertificate(m.opt.certificate);
  m.pin = CertificateDigest(cert.get());
  if (SSL_CTX_use_certificate(m.tls.native_handle(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(m.tls.native_handle(), key.get()) != 1) {
    throw std::runtime_error("firmware certificate not usable");
  }
  std::promise<std::string> ready;
  auto started = ready.get_future();
  // A thread of its own also keeps the namespace change away from the caller, since a network
  // namespace is a property of the thread.
  m.thread = std::thread([&m, &ready, address, port, netns] {
    try {
      // Has to come before the acceptor is opened: a socket belongs to the namespace in which it
      // was created.
      if (!netns.empty() && !EnterNetns(netns)) throw std::runtime_error("cannot enter " + netns);
      tcp::endpoint at(asio::ip::make_address(address), port);
      m.acceptor.emplace(m.ioc, at);
      // Reads the port back, because with port 0 the system chooses it during the bind.
      m.port = m.acceptor->local_endpoint().port();
      asio::co_spawn(m.ioc, m.acceptLoop(), asio::detached);
      // An empty string reports success, and anything else is the reason for the failure.
      ready.set_value("");
    } catch (const std::exception& e) {
      ready.set_value(e.what());
      return;
    }
    // The pending accept keeps this from running out of work, so it goes on until the destructor
    // stops it.
    m.ioc.run();
  });
  std::string failure = started.get();
  if (!failure.empty()) {
    // The thread has returned without running the loop. It must still be joined before the throw,
    // since destroying a joinable std::thread ends the process.
    m.thread.join();
    throw std::runtime_error("firmware cannot listen: " + failure);
  }
}

TestFirmware::~TestFirmware() {
  // Can be called from another thread. Held replies are abandoned, so a long delay in the options
  // does not hold up the end of a test.
  impl_->ioc.stop();
  impl_->thread.join();
}

uint16_t TestFirmware::port() const { return impl_->port; }
std::string TestFirmware::pin() const { return impl_->pin; }
int TestFirmware::connections() const { return impl_->connections; }
int TestFirmware::handshakes() const { return impl_->handshakes; }

std::vector<SeenRequest> TestFirmware::requests() const {
  // Copies under the lock, so a test may poll this while the server thread adds requests.
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

// Both values go into the XML unescaped, so they must already be valid XML text. relatesTo
// includes its "uuid:" prefix.
std::string TestFirmware::Reply(const std::string& relatesTo, const std::string& returnValue) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<a:Envelope xmlns:a=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:b=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:g=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService\">"
         "<a:Header><b:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</b:To>"
         "<b:RelatesTo>" +
         relatesTo +
         "</b:RelatesTo>"
         "<b:Action a:mustUnderstand=\"true\">http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/"
         "CIM_PowerManagementService/RequestPowerStateChangeResponse</b:Action>"
         "<b:MessageID>uuid:00000000-8086-8086-8086-00000000A1B2</b:MessageID></a:Header>"
         "<a:Body><g:RequestPowerStateChange_OUTPUT><g:ReturnValue>" +
         returnValue + "</g:ReturnValue></g:RequestPowerStateChange_OUTPUT></a:Body></a:Envelope>";
}

}  // namespace security::wake::testing
