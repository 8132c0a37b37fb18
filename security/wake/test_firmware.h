// Test support: an HTTPS stand-in for the management firmware. It answers
// the unauthenticated probe with a Digest challenge, checks the Digest
// response of the authenticated request, and answers the power-state change
// with a WS-Management reply that each test can vary.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace security::wake::testing {

struct FirmwareOptions {
  std::string user = "admin";
  std::string password = "P@ss word-1";
  std::string realm = "Digest:A1B2C3D4E5F60000000000000000000";
  std::string nonce = "Pq7Tn2Xa9bQ4cR8sV1wY5zK3mL6nJ0hG";
  std::string algorithm;  // value of "algorithm" in the challenge; empty leaves it out (MD5)
  bool qop = true;        // offer qop="auth"
  std::string opaque;     // offered when not empty and then required back

  // The status and "WWW-Authenticate" headers of the probe reply; when the
  // list is empty the challenge is built from the fields above.
  int probeStatus = 401;
  std::vector<std::string> probeChallenges;
  std::string probeBody;
  std::chrono::milliseconds probeDelay{0};

  // The authenticated request with a right Digest response gets this status
  // and body; a wrong response gets 401 with the challenge again.
  int actionStatus = 200;
  std::string returnValue = "0";
  // Replaces the reply body; given the message id of the request.
  std::function<std::string(const std::string& messageID)> actionBody;
  std::chrono::milliseconds actionDelay{0};

  // When not empty, replaces the whole probe reply: these bytes are sent
  // verbatim, then `floodBytes` bytes of `floodByte`, and the connection is
  // then held open until the client leaves.
  std::string rawProbe;
  size_t floodBytes = 0;
  char floodByte = 'a';

  bool chunked = false;          // send reply bodies with chunked transfer coding
  bool closeAfterReply = false;  // "Connection: close" and end the connection after each reply
  enum class Certificate { Valid, Expired, NotYetValid } certificate = Certificate::Valid;
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::string contentType;
  std::string authorization;
  std::string body;
  bool digestAccepted = false;
  std::string cnonce;     // the client nonce of an accepted Digest response
  std::string messageID;  // the 32 hex digits of the request's MessageID, if any
};

class TestFirmware {
 public:
  // Listens on address:port (port 0 picks one), inside the network namespace
  // `netns` when it is not empty. Throws when it cannot listen.
  TestFirmware(FirmwareOptions options, const std::string& address, uint16_t port, const std::string& netns = "");
  ~TestFirmware();
  TestFirmware(const TestFirmware&) = delete;
  TestFirmware& operator=(const TestFirmware&) = delete;

  uint16_t port() const;
  // Lowercase hex SHA-256 of the DER bytes of its certificate.
  std::string pin() const;
  std::vector<SeenRequest> requests() const;
  int connections() const;  // TCP connections accepted
  int handshakes() const;   // TLS handshakes completed

  // A well-formed reply to the power-state change.
  static std::string Reply(const std::string& relatesTo, const std::string& returnValue);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace security::wake::testing
