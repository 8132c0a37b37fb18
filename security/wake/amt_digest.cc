// HTTP Digest access authentication for the firmware's challenge: the
// challenge parser and the response of the MD5 and SHA-256 algorithms.
#include <openssl/evp.h>

#include <map>
#include <string>

#include "security/crypto.h"
#include "security/wake/amt.h"
#include "security/wake/amt_internal.h"

namespace security::wake {
namespace {

// Turns the firmware's Digest challenge into the Authorization header value that answers it.
// DigestAuthorization cuts off the scheme, has parseParameters split the rest into a map, picks
// the algorithm and quality of protection from that map, and hashes credentials and request with
// HexDigest. A fault in the list comes back as an empty optional and becomes ErrAMT. Nothing is
// kept between calls, so an answer is built as the first use of its nonce.
constexpr size_t kMaxChallenge = 4096;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string caseASCII(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Reads the parameter list of a challenge: name=value pairs separated by
// commas, each value either double-quoted (without '"' or '\' inside) or a
// bare run of characters other than ',' and white space. Names are
// lower-cased and may not repeat. Empty on any fault.
std::optional<std::map<std::string, std::string>> parseParameters(std::string_view s) {
  std::map<std::string, std::string> out;
  while (true) {
    // At this point s starts at a name without leading white space: the caller trims for the first
    // round, the end of the loop for later ones.
    if (s.empty() || !isLetter(s.front())) return std::nullopt;
    size_t i = 1;
    while (i < s.size() && isNameChar(s[i])) ++i;
    std::string name = caseASCII(s.substr(0, i), false);
    if (i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;

    std::string_view value;
    size_t end = 0;
    bool quoted = false;
    if (i < s.size() && s[i] == '"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"' && s[j] != '\\') ++j;
      if (j < s.size() && s[j] == '"') {
        quoted = true;
        // For realm="r" the opening quote is at i = 6 and the closing one at j = 8, so value is
        // the one byte at 7 and end is 9.
        value = s.substr(i + 1, j - i - 1);
        end = j + 1;
      }
    }
    if (!quoted) {
      size_t j = i;
      while (j < s.size() && s[j] != ',' && !isSpace(s[j])) ++j;
      // A bare value may not be empty, while a quoted one may: algorithm="" is stored as an empty
      // string.
      if (j == i) return std::nullopt;
      value = s.substr(i, j - i);
      end = j;
    }
    // Realm, nonce and opaque are echoed into the request header, where a line break would end the
    // header early.
    if (value.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    // Names are already lower-cased, so realm followed by Realm is a duplicate and refuses the
    // whole list.
    if (!out.emplace(std::move(name), std::string(value)).second) return std::nullopt;

    s = trim(s.substr(end));
    if (s.empty()) return out;
    if (s.front() != ',') return std::nullopt;
    s = trim(s.substr(1));  // a trailing comma leaves nothing, which the next round refuses
  }
}

// A missing parameter and an empty one look the same to the caller, so qop="" counts as no qop.
std::string param(const std::map<std::string, std::string>& ps, const char* name) {
  auto it = ps.find(name);
  return it == ps.end() ? std::string() : it->second;
}

// Compares whole trimmed items: "auth-int , auth" matches on its second item, "auth-int" alone
// does not.
bool offersAuth(std::string_view qop) {
  while (true) {
    size_t comma = qop.find(',');
    if (trim(qop.substr(0, comma)) == "auth") return true;
    if (comma == std::string_view::npos) return false;
    qop.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string HexDigest(std::string_view algorithm, std::string_view data) {
  const EVP_MD* md = algorithm == "MD5" ? EVP_md5() : algorithm == "SHA-256" ? EVP_sha256() : nullptr;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return "";
  std::string hex = LowerHex(std::string_view(reinterpret_cast<const char*>(out), n));
  // The digest may be HA1, which is as good as the password for this realm.
  OPENSSL_cleanse(out, sizeof out);
  return hex;
}

std::string DigestAuthorization(std::string_view challenge, std::string_view user, std::string_view password,
                                std::string_view method, std::string_view path, std::string_view clientNonce) {
  if (challenge.size() > kMaxChallenge || challenge.substr(0, 7) != "Digest ") throw ErrAMT;
  auto ps = parseParameters(trim(challenge.substr(7)));
  if (!ps) throw ErrAMT;

  std::string algorithm = caseASCII(param(*ps, "algorithm"), true);
  if (algorithm.empty()) algorithm = "MD5";
  if (algorithm != "MD5" && algorithm != "SHA-256") throw ErrAMT;
  std::string realm = param(*ps, "realm");
  std::string nonce = param(*ps, "nonce");
  if (realm.empty() || nonce.empty()) throw ErrAMT;
  std::string qop = param(*ps, "qop");
  bool withQop = !qop.empty();
  if (withQop && !offersAuth(qop)) throw ErrAMT;

  // HA1 stands for the password, so it and its input are wiped after use.
  std::string secret;
  // Room for both colons too, so no append reallocates and leaves an unwiped copy of the password
  // behind.
  secret.reserve(user.size() + realm.size() + password.size() + 2);
  secret.append(user).append(":").append(realm).append(":").append(password);
  std::string ha1 = HexDigest(algorithm, secret);
  Wipe(secret);
  std::string ha2 = HexDigest(algorithm, std::string(method) + ":" + std::string(path));
  if (ha1.empty() || ha2.empty()) throw ErrAMT;

  std::string material;
  // Separators, count and "auth" take at most 17 bytes, so 24 spare ones keep HA1 from being
  // copied by a reallocation.
  material.reserve(ha1.size() + nonce.size() + clientNonce.size() + ha2.size() + 24);
  material.append(ha1).append(":").append(nonce).append(":");
  Wipe(ha1);
  // The count, client nonce and "auth" hashed here must equal those sent in the header below, or
  // the firmware computes another response.
  if (withQop) material.append("00000001:").append(clientNonce).append(":auth:");
  material += ha2;
  std::string response = HexDigest(algorithm, material);
  Wipe(material);

  std::string header = "Digest username=\"";
  header += user;
  header += "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"";
  header += path;
  header += "\", response=\"" + response + "\", algorithm=" + algorithm;
  if (withQop) {
    header += ", qop=auth, nc=00000001, cnonce=\"";
    header += clientNonce;
    header += "\"";
  }
  std::string opaque = param(*ps, "opaque");
  if (!opaque.empty()) header += ", opaque=\"" + opaque + "\"";
  return header;
}

}  // namespace security::wake
