// Feeds arbitrary bytes to the embedding record's reader and check, and to
// recall queries answered by meaning over a small store that holds vectors.
// The input is an embedding record's JSON, a newline, and a recall query's
// JSON. An accepted embedding must be accepted again in its canonical form;
// a recall must answer within its limit and budget, and the cached and the
// streaming recall must agree (the store holds no identical documents, no
// disagreeing replicas and eight documents, so that no count changes its
// number of digits between the two measures of the budget, where the two forms
// are meant to answer alike).
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/memory/embedding_payloads.h"
#include "security/memory/semantic_recall.h"
#include "security/memory/store.h"
#include "security/rejected.h"

namespace {

using namespace security;

const std::string kModel(64, 'c');

ConversationEvent transcript(const std::string& kind, const std::string& id, const std::string& text) {
  ConversationEvent e;
  e.version = 1;
  e.kind = kind;
  e.taskID = "t1";
  if (kind == "message.chunk") {
    e.message = ConversationChunk{id, "user", 0, 1, text, Hash(text), ""};
  } else {
    e.text = text;
  }
  return e;
}

MemoryPayload payloadOf(const ConversationEvent& e) {
  MemoryPayload p;
  p.kind = "conversation_event";
  p.transcript = e;
  return p;
}

struct Fixture {
  std::string dir;
  std::string key = RandomBytes(32);
  SecretBytes signingKey = GenerateEd25519Key();
  Ed25519Signer signer{signingKey.view()};
  std::unique_ptr<MemoryStore> store;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "semantic-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) abort();
    dir = pattern;
    store = OpenMemoryStore(dir + "/events", MemoryBinding{"net-1", "agent-1"},
                            {{"alpha", Encode(signer.publicKey())}}, key);
    std::lock_guard<std::mutex> g(store->mutex());
    auto add = [&](const std::string& conversation, const std::string& id, const MemoryPayload& p) {
      store->appendLocked("alpha", conversation, id, p, &signer);
    };
    const char* texts[] = {"apple banana", "banana cherry", "cherry date"};
    for (const char* conversation : {"chat-1", "chat-2"}) {
      std::string c = conversation;
      ConversationEvent created;
      created.version = 1;
      created.kind = "task.created";
      created.taskID = "t1";
      created.text = "goal";
      add(c, c + "-t", payloadOf(created));
      for (int i = 0; i < 3; ++i) {
        std::string id = c + "-m" + std::to_string(i);
        add(c, id, payloadOf(transcript("message.chunk", id, texts[i])));
      }
      add(c, c + "-d", payloadOf(transcript("task.decision", "", "banana decision")));
    }
    // Vectors for some documents: three axes, one document each.
    std::vector<MemoryRecallHit> docs;
    store->visitRecallSourcesLocked({"chat-1", "chat-2"}, [&](MemoryRecallHit&& d) { docs.push_back(d); });
    for (size_t i = 0; i < docs.size(); i += 2) {
      std::vector<float> v(3, 0.0f);
      v[i % 3] = 1.0f;
      std::string hash = memoryDocumentHash(docs[i]);
      MemoryPayload p;
      p.kind = "memory_embedding";
      p.embedding = MemoryEmbedding{1, kModel, hash, List<float>(v)};
      add(docs[i].conversation, embeddingEvent("alpha", docs[i].conversation, kModel, hash), p);
    }
  }
  ~Fixture() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Runs f; a refusal gives its code, any other error is a finding.
template <class F>
std::string refusal(F&& f) {
  try {
    f();
    return "";
  } catch (const Rejected& e) {
    return e.code();
  } catch (...) {
    abort();
  }
}

void checkAnswer(const MemoryRecallQuery& q, const MemoryRecallResult& r) {
  if (int64_t(r.matches.size()) > q.limit || r.omitted != r.totalMatches - int64_t(r.matches.size())) abort();
  int64_t room = r.matches.empty() ? q.budgetBytes : q.budgetBytes - kRecallBudgetSlack;
  if (int64_t(Canonical(r).size()) > room) abort();
  if (r.indexKind != kHybridIndexKind || r.indexedDocuments < 1 || r.modelHash != kModel) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\n');
  std::string embeddingText = input.substr(0, cut);
  std::string queryText = cut == std::string::npos ? "" : input.substr(cut + 1);

  std::vector<float> vector{1.0f, 0.0f, 0.0f};
  MemoryEmbedding e;
  if (refusal([&] { e = Strict<MemoryEmbedding>(embeddingText); }).empty() && memoryEmbeddingOK(&e)) {
    std::string canonical = Canonical(e);
    MemoryEmbedding back = Strict<MemoryEmbedding>(canonical);
    if (!(back == e) || !memoryEmbeddingOK(&back) || Canonical(back) != canonical) abort();
    vector = e.vector;
  }

  MemoryRecallQuery q;
  if (!refusal([&] { q = Strict<MemoryRecallQuery>(queryText); }).empty()) return 0;
  MemoryStore& store = *fixture.store;
  MemoryRecallResult cached, streamed;
  std::string cachedCode = refusal([&] { cached = store.RecallSemantic(q, kModel, vector, {}); });
  std::string streamedCode = normalizedVector(vector) ? "" : "embedding_query_invalid";
  if (streamedCode.empty() && cachedCode != "recall_query" && cachedCode != "recall_query_terms" &&
      cachedCode != "recall_scope") {
    std::lock_guard<std::mutex> g(store.mutex());
    streamedCode = refusal([&] { streamed = store.recallSemanticStreamingLocked(q, kModel, vector); });
  } else {
    streamedCode = cachedCode;
  }
  if (cachedCode != streamedCode) abort();
  if (!cachedCode.empty()) return 0;
  checkAnswer(q, cached);
  if (Canonical(cached) != Canonical(streamed)) abort();
  return 0;
}
