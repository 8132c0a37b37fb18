// Signed envelopes and the records they carry: grants, commands, outcomes
// and receipts, with the operations that sign and open them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/crypto.h"
#include "security/record.h"

namespace security {

// Largest canonical body a signer signs; verifiers read bodies up to the
// base64 limit of Decode.
inline constexpr size_t kMaxSignedBody = 131072;
// Largest outcome payload and request payload.
inline constexpr size_t kMaxPayload = 65536;

// An envelope: the base64 of the exact signed JSON bytes and the base64
// Ed25519 signature over them. Verifiers never re-encode the body.
struct Signed {
  std::string body;
  std::string signature;
  static constexpr auto fields() {
    return std::tuple{json::field("body", &Signed::body), json::field("signature", &Signed::signature)};
  }
  bool operator==(const Signed&) const = default;
};

// A grant envelope (signed by the network's owner key) and a command
// envelope (signed by the grant's subject key).
struct Request {
  Signed grant;
  Signed command;
  static constexpr auto fields() {
    return std::tuple{json::field("grant", &Request::grant), json::field("command", &Request::command)};
  }
  bool operator==(const Request&) const = default;
};

struct Grant {
  int64_t version = 0;
  std::string kind;
  std::string network;
  std::string id;
  uint64_t revision = 0;
  std::string subject;
  std::string subjectKey;
  std::string target;
  List<std::string> actions;
  List<std::string> resources;
  int64_t notBefore = 0;
  int64_t expires = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &Grant::version),         field("kind", &Grant::kind),
                      field("network", &Grant::network),         field("id", &Grant::id),
                      field("revision", &Grant::revision),       field("subject", &Grant::subject),
                      field("subject_key", &Grant::subjectKey),  field("target", &Grant::target),
                      field("actions", &Grant::actions),         field("resources", &Grant::resources),
                      field("not_before", &Grant::notBefore),    field("expires", &Grant::expires)};
  }
};

struct Command {
  int64_t version = 0;
  std::string kind;
  std::string network;
  std::string id;
  std::string subject;
  std::string target;
  std::string grantID;
  uint64_t grantRevision = 0;
  std::string action;
  std::string resource;
  uint64_t epoch = 0;
  int64_t issued = 0;
  int64_t expires = 0;
  std::string payloadHash;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &Command::version),
                      field("kind", &Command::kind),
                      field("network", &Command::network),
                      field("id", &Command::id),
                      field("subject", &Command::subject),
                      field("target", &Command::target),
                      field("grant_id", &Command::grantID),
                      field("grant_revision", &Command::grantRevision),
                      field("action", &Command::action),
                      field("resource", &Command::resource),
                      field("epoch", &Command::epoch),
                      field("issued", &Command::issued),
                      field("expires", &Command::expires),
                      field("payload_hash", &Command::payloadHash)};
  }
};

// The result of a handler.
struct Outcome {
  std::string state;  // "completed", "failed" or "unknown"
  std::string code;
  Bytes payload;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("state", &Outcome::state), field("code", &Outcome::code),
                      field("payload", &Outcome::payload)};
  }
};

// The device-signed receipt that binds an outcome to one command and
// request hash.
struct Receipt {
  int64_t version = 0;
  std::string kind;
  std::string network;
  std::string device;
  std::string subject;
  std::string id;
  std::string requestHash;
  uint64_t policyRevision = 0;
  Outcome outcome;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("version", &Receipt::version),
                      field("kind", &Receipt::kind),
                      field("network", &Receipt::network),
                      field("device", &Receipt::device),
                      field("subject", &Receipt::subject),
                      field("id", &Receipt::id),
                      field("request_hash", &Receipt::requestHash),
                      field("policy_revision", &Receipt::policyRevision),
                      field("outcome", &Receipt::outcome)};
  }
};

// A verified command with its request hash and policy hash (memory only).
struct Verified {
  Command command;
  std::string requestHash;
  std::string policyHash;
};

// Signs the canonical JSON of `body` with a raw 64-byte Ed25519 private key.
// Throws Rejected "invalid_signer", "invalid_body" or "signer_failed".
template <class T>
Signed Sign(const T& body, std::string_view privateKey);

// Signs the canonical JSON of `body` with any signer.
template <class T>
Signed SignWith(const T& body, const Signer* signer);

// Signs exact canonical bytes; the shared step of Sign and SignWith. A null
// body stands for a record that could not be encoded ("invalid_body" once
// the signer passed its check).
Signed signBytes(const std::string& body, const Signer* signer);
Signed signBytes(const std::string* body, const Signer* signer);

// Hash of the canonical JSON of an envelope: the identity of a memory event
// or of a memory packet.
std::string memoryDigest(const Signed& p);

// Opens an envelope signed by the 32-byte key given in base64 into `out`:
// Decode of body, signature and key (decodePublicKey), Ed25519 verification
// ("bad_signature"),
// then Strict decoding of the verified bytes.
template <class T>
void openSigned(const Signed& s, std::string_view key, T& out);

// The verified body bytes of an envelope (the first two steps of openSigned).
std::string verifiedBody(const Signed& s, std::string_view key);

// The raw 32 bytes of a public key given in base64. Throws Decode's codes,
// and "invalid_encoding" for a key of small order (publicKeyOK), which is as
// unusable as a malformed one.
std::string decodePublicKey(std::string_view key);

// Hash of the canonical JSON of the request, envelopes exactly as they travel.
std::string requestHash(const Request& r);

// A request decoded once. Each envelope's base64 is decoded and its body
// read strictly once, its signature verified at most once per key, and the
// request hash computed once; every later check of the same request reads
// the kept result. A failure is kept as its code and thrown again by each
// step that meets it, so checks over a DecodedRequest refuse exactly as
// checks over the Request would. The Request must outlive it.
class DecodedRequest {
 public:
  explicit DecodedRequest(const Request& r) : request_(r) {}
  const Request& request() const { return request_; }

  // The command body read without its signature: the codes of Decode, then
  // of Strict.
  const Command& unverifiedCommand();
  // openSigned of the grant envelope, and of the command envelope, with the
  // base64 public key `key`.
  const Grant& openGrant(std::string_view key);
  const Command& openCommand(std::string_view key);
  const std::string& hash();

 private:
  template <class T>
  struct Envelope {
    bool decoded = false;
    std::string bodyCode, signatureCode, recordCode;  // empty when it decoded
    std::string body, signature;
    T record;
    std::string verifiedKey;  // the base64 key its signature verified with
  };
  template <class T>
  static void decode(const Signed& s, Envelope<T>& e);
  template <class T>
  static const T& open(const Signed& s, Envelope<T>& e, std::string_view key);

  const Request& request_;
  Envelope<Grant> grant_;
  Envelope<Command> command_;
  std::string hash_;
};

// 1 to 128 distinct entries, each an action name (actions) or an id.
bool listOK(const std::vector<std::string>& xs, bool actions);

template <class T>
Signed SignWith(const T& body, const Signer* signer) {
  if (signer == nullptr) throw Rejected("invalid_signer");
  std::string encoded;
  try {
    encoded = Canonical(body);
  } catch (const Rejected&) {
    return signBytes(nullptr, signer);
  }
  return signBytes(&encoded, signer);
}

template <class T>
Signed Sign(const T& body, std::string_view privateKey) {
  if (privateKey.size() != 64) throw Rejected("invalid_signer");
  Ed25519Signer signer(privateKey);
  return SignWith(body, &signer);
}

template <class T>
void openSigned(const Signed& s, std::string_view key, T& out) {
  Strict(verifiedBody(s, key), out);
}

}  // namespace security
