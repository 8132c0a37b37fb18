// The check of the firmware's reply to the power-state change: a strict,
// namespace-aware walk over the SOAP document with expat.
#include <expat.h>

#include <climits>
#include <string>

#include "security/wake/amt.h"
#include "security/wake/amt_internal.h"

namespace security::wake {
namespace {

// Separator that expat puts between a namespace URI and a local name; a local
// name never contains it, so the last one splits the pair.
constexpr char kSeparator = '\n';
constexpr int kMaxLevel = 16;

struct Name {
  std::string_view ns;
  std::string_view local;
  bool is(std::string_view n, std::string_view l) const { return ns == n && local == l; }
};

Name split(const XML_Char* raw) {
  std::string_view s(raw);
  size_t sep = s.rfind(kSeparator);
  if (sep == std::string_view::npos) return {{}, s};
  return {s.substr(0, sep), s.substr(sep + 1)};
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The state of one walk. Elements are counted by level (the root is level 1).
// RelatesTo and ReturnValue are consumed whole: their direct text is
// collected and whatever they contain is skipped.
struct Walk {
  enum class Capture { None, RelatesTo, ReturnValue };

  XML_Parser parser = nullptr;
  std::string wantRelatesTo;
  bool failed = false;
  int level = 0;
  int envelope = 0, body = 0, output = 0, returned = 0, related = 0;
  bool inBody = false, inOutput = false;
  Capture capture = Capture::None;
  int captureLevel = 0;
  std::string text;

  void fail() {
    if (!failed) {
      failed = true;
      XML_StopParser(parser, XML_FALSE);
    }
  }

  void start(const XML_Char* raw) {
    ++level;
    if (failed) return;
    if (level > kMaxLevel) return fail();
    if (capture != Capture::None) return;  // inside a consumed element
    Name n = split(raw);
    if (level == 1) {
      if (!n.is(kSOAPEnvelopeNS, "Envelope")) return fail();
      ++envelope;
      return;
    }
    if (n.is(kSOAPEnvelopeNS, "Body")) {
      if (level != 2) return fail();
      inBody = true;
      ++body;
      return;
    }
    if (n.is(kAddressingNS, "RelatesTo")) return beginCapture(Capture::RelatesTo);
    if (inBody && level == 3) {
      if (!n.is(kPowerServiceURI, "RequestPowerStateChange_OUTPUT")) return fail();
      inOutput = true;
      ++output;
      return;
    }
    if (inOutput && n.local == "ReturnValue") {
      if (n.ns != kPowerServiceURI || level != 4) return fail();
      return beginCapture(Capture::ReturnValue);
    }
  }

  void beginCapture(Capture c) {
    capture = c;
    captureLevel = level;
    text.clear();
  }

  void end(const XML_Char* raw) {
    int closing = level--;
    if (failed) return;
    if (capture != Capture::None) {
      if (closing != captureLevel) return;
      if (capture == Capture::RelatesTo) {
        if (text != wantRelatesTo) return fail();
        ++related;
      } else {
        if (trimSpace(text) != "0") return fail();
        ++returned;
      }
      capture = Capture::None;
      return;
    }
    Name n = split(raw);
    if (n.is(kSOAPEnvelopeNS, "Body")) inBody = false;
    if (n.is(kPowerServiceURI, "RequestPowerStateChange_OUTPUT")) inOutput = false;
  }

  void characters(const XML_Char* s, int len) {
    if (!failed && capture != Capture::None && level == captureLevel) text.append(s, size_t(len));
  }

  bool confirmed() const {
    return !failed && level == 0 && envelope == 1 && body == 1 && output == 1 && returned == 1 && related == 1;
  }
};

void XMLCALL onStart(void* w, const XML_Char* name, const XML_Char**) { static_cast<Walk*>(w)->start(name); }
void XMLCALL onEnd(void* w, const XML_Char* name) { static_cast<Walk*>(w)->end(name); }
void XMLCALL onText(void* w, const XML_Char* s, int len) { static_cast<Walk*>(w)->characters(s, len); }

// A document type (and with it every entity declaration) is refused.
void XMLCALL onDoctype(void* w, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Walk*>(w)->fail();
}

// Only UTF-8 documents are read: a declaration that names another encoding
// is refused (the parser itself reads every document as UTF-8).
void XMLCALL onDeclaration(void* w, const XML_Char*, const XML_Char* encoding, int) {
  if (encoding != nullptr && !equalsFoldASCII(encoding, "UTF-8")) static_cast<Walk*>(w)->fail();
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

void validatePowerResponse(std::string_view body, std::string_view messageID) {
  if (body.size() > size_t(INT_MAX)) throw ErrAMT;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreateNS("UTF-8", kSeparator));
  if (!parser) throw ErrAMT;
  Walk walk;
  walk.parser = parser.get();
  walk.wantRelatesTo = "uuid:" + std::string(messageID);
  XML_SetUserData(parser.get(), &walk);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  XML_SetXmlDeclHandler(parser.get(), onDeclaration);
  XML_Status status = XML_Parse(parser.get(), body.data(), int(body.size()), XML_TRUE);
  if (status != XML_STATUS_OK || !walk.confirmed()) throw ErrAMT;
}

}  // namespace security::wake
