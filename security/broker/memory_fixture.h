// Test support for the memory operations: a served node whose semantic
// service records the writes it is told of, a client that asks one memory
// request per connection and reads the reply's members, and helpers that
// rewrite the network's memory configuration before its store opens.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "security/broker/socket_fixture.h"
#include "security/memory/reader_fixture.h"

namespace security::testing {

// The semantic service stand-in: records every write the dispatcher marks.
struct RecordedWrites : SemanticServices {
  std::mutex mu;
  std::vector<std::string> marks;  // "network op"
  void memoryWriteOccurredLocked(Server&, const std::string& network, const std::string& op) override {
    std::lock_guard<std::mutex> lock(mu);
    marks.push_back(network + " " + op);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    out.swap(marks);
    return out;
  }
};

// A reply value decoded strictly into a record.
template <class T>
T decodedValue(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  json::writeValue(w, v);
  return Strict<T>(out);
}

// A parsed reply object.
struct ReplyView {
  json::Value v;
  std::string line;

  const json::Value* find(const std::string& key) const {
    for (const auto& m : v.members) {
      if (m.key == key) return &m.value;
    }
    return nullptr;
  }
  const json::Value& at(const std::string& key) const {
    const json::Value* x = find(key);
    if (!x) throw std::runtime_error("reply lacks " + key + ": " + line.substr(0, 300));
    return *x;
  }
  bool allowed() const { return find("allowed") && at("allowed").boolean; }
  // The refusal code, "" for an allowed reply.
  std::string code() const { return allowed() ? "" : at("code").text; }
  bool flag(const std::string& key) const { return at(key).boolean; }
  int64_t number(const std::string& key) const { return std::stoll(at(key).text); }
  const std::string& text(const std::string& key) const { return at(key).text; }
  const std::vector<json::Value>& items(const std::string& key = "items") const { return at(key).items; }
  // A member decoded strictly into a record.
  template <class T>
  T record(const std::string& key) const {
    return decodedValue<T>(at(key));
  }
};

inline ReplyView parseReply(const std::string& line) {
  ReplyView r;
  r.line = line;
  if (!json::ParseLoose(line, r.v)) throw std::runtime_error("reply is not JSON: " + line.substr(0, 300));
  return r;
}

// A served node with write recording and one-request memory clients.
struct MemoryNode {
  std::shared_ptr<RecordedWrites> writes = std::make_shared<RecordedWrites>();
  ServedNode served{[this] {
    Services s;
    s.semantic = writes;
    return s;
  }()};

  Server& server() { return *served.server; }
  std::string memoryDir(const std::string& network = "net-1") const {
    return served.node.dir + "/memory-v1/" + Hash(network);
  }

  ReplyView ask(const Wire& w) { return parseReply(askOnce(served.socket(), Canonical(w))); }
  ReplyView ask(const std::string& op, const std::function<void(Wire&)>& fill = {}) {
    Wire w;
    w.op = op;
    w.network = "net-1";
    if (fill) fill(w);
    return ask(w);
  }
  std::string code(const std::string& op, const std::function<void(Wire&)>& fill = {}) { return ask(op, fill).code(); }

  // Creates the configuration without opening the store, lets `edit`
  // change it and seals it again.
  memoryConfig configure(const std::function<void(memoryConfig&)>& edit) {
    std::lock_guard<std::mutex> lock(server().mu);
    server().initializeMemory("net-1");
    memoryConfig c = server().loadMemoryConfig("net-1");
    edit(c);
    server().saveMemoryConfig(c);
    return c;
  }
  memoryConfig config() {
    std::lock_guard<std::mutex> lock(server().mu);
    return server().loadMemoryConfig("net-1");
  }

  // Appends a payload as this device through the socket; the stored packet.
  Signed append(const std::string& conversation, const std::string& id, const MemoryPayload& p) {
    ReplyView r = ask("memory.append", [&](Wire& w) {
      w.conversation = conversation;
      w.eventID = id;
      w.memoryPayload = p;
    });
    if (!r.allowed()) throw std::runtime_error("append refused: " + r.line);
    return r.record<Signed>("packet");
  }
  Signed append(const std::string& conversation, const std::string& id, const ConversationEvent& e) {
    return append(conversation, id, transcriptPayload(e));
  }
};

// An author pinned beside the device: its key and a sealer of its chain.
struct OtherAuthor {
  std::string id = "dev-2";
  SecretBytes key = GenerateEd25519Key();
  Ed25519Signer signer{key.view()};
  std::string previous = kZeros;
  uint64_t sequence = 0;

  std::string publicKey() const { return Encode(signer.publicKey()); }
  // The next event of this author's chain under the configuration.
  Signed next(const memoryConfig& c, const std::string& eventID, const MemoryPayload& p) {
    SecretBytes content(Decode(c.contentKey, 32));
    MemoryHeader h = eventHeader(MemoryBinding{c.network, c.agent}, content.view(), id, ++sequence, previous, eventID);
    Signed s = SealMemory(h, p, content.view(), &signer);
    previous = memoryDigest(s);
    return s;
  }
};

}  // namespace security::testing
