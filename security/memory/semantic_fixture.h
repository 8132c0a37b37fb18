// A store with two pinned authors, the table encoder, and builders of
// embedding events for the recall documents of a scope, shared by the tests
// of hybrid, configured and streaming recall.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench/memory_log.h"
#include "security/memory/embedding_payloads.h"
#include "security/memory/reader_fixture.h"
#include "security/memory/semantic_recall.h"
#include "security/memory/table_encoder.h"

namespace security::testing {

inline const std::string kModel(64, 'c');
inline const std::string kOtherModel(64, 'e');

inline MemoryPayload embeddingOf(const std::string& model, const std::string& document, std::vector<float> v) {
  MemoryPayload p;
  p.kind = "memory_embedding";
  p.embedding = MemoryEmbedding{1, model, document, List<float>(std::move(v))};
  return p;
}

// The unit vector at `angle` radians in the plane of the first two axes.
inline std::vector<float> planar(double angle) { return {float(std::cos(angle)), float(std::sin(angle))}; }

class SemanticTest : public ReaderTest {
 public:
  SemanticTest() {
    files.skipSync = true;
    s.reset();
    s = reopen("events");
  }
  // A store in a fresh directory whose appends are not flushed to disk, so
  // logs of many thousand events are written in seconds.
  std::unique_ptr<MemoryStore> reopen(const std::string& name) {
    MemoryStoreOptions options;
    options.files = &files;
    tasks.clear();
    return open(tmp.file(name), options);
  }

  // A store in a fresh directory whose log holds `count` account notes
  // "note <i>" (or the text given for each i; ids "n<i>") of the one author
  // "alpha" of `bulk`, and then what `more` writes, written straight into
  // the log file and replayed at open.
  std::unique_ptr<MemoryStore> notesStore(const std::string& name, size_t count,
                                          const std::function<std::string(size_t)>& text = {},
                                          const std::function<void(bench::LogWriter&)>& more = {}) {
    {
      bench::LogWriter w(tmp.file(name), bulk);
      for (size_t i = 0; i < count; ++i) {
        w.write("notes", "n" + std::to_string(i), workingMemory(text ? text(i) : "note " + std::to_string(i)));
      }
      if (more) more(w);
    }
    MemoryStoreOptions options;
    options.files = &files;
    options.streamingCacheBytes = streamingCacheBytes;
    bulkStore = true;
    return OpenMemoryStore(tmp.file(name), bulk.binding, bulk.pins, bulk.key, options);
  }

  ScriptedOps files;
  bench::Authors bulk;
  bool bulkStore = false;
  // The streaming recall bound of the stores notesStore opens.
  size_t streamingCacheBytes = kMaxStreamingCacheBytes;
  std::shared_ptr<TableEncoder> encoder = std::make_shared<TableEncoder>(kModel);

  MemoryRecallQuery query(const std::string& q, std::vector<std::string> conversations = {"chat-1"},
                          int64_t limit = 12, int64_t budget = 8192) {
    return MemoryRecallQuery{1, List<std::string>(conversations), q, limit, budget};
  }
  // The recall documents of a scope in walk order.
  std::vector<MemoryRecallHit> documents(const std::vector<std::string>& scope) {
    std::lock_guard<std::mutex> g(s->mutex());
    std::vector<MemoryRecallHit> out;
    s->visitRecallSourcesLocked(scope, [&](MemoryRecallHit&& d) { out.push_back(std::move(d)); });
    return out;
  }
  // The document of a scope with this note id.
  MemoryRecallHit document(const std::string& id, const std::vector<std::string>& scope = {"chat-1"}) {
    for (MemoryRecallHit& d : documents(scope)) {
      if (d.note.id == id) return d;
    }
    ADD_FAILURE() << "no document " << id;
    return {};
  }
  // An author's embedding of a document, under the document's conversation
  // unless another is given, with the canonical event id unless another is.
  Signed embed(const std::string& author, const MemoryRecallHit& doc, std::vector<float> v,
               const std::string& model = kModel, const std::string& id = "", const std::string& conversation = "") {
    std::string hash = memoryDocumentHash(doc);
    std::string in = conversation.empty() ? doc.conversation : conversation;
    std::lock_guard<std::mutex> g(s->mutex());
    return s->appendLocked(author, in, id.empty() ? embeddingEvent(author, in, model, hash) : id,
                           embeddingOf(model, hash, std::move(v)), bulkStore ? &bulk.signer : signer(author));
  }
  // A message of one part in a task of chat-1 (the task is created first).
  void say(const std::string& id, const std::string& text, const std::string& conversation = "chat-1") {
    if (tasks.insert(conversation).second) add("alpha", conversation, conversation + "-t", created("t1", "goal"));
    add("alpha", conversation, id + "-e", message("t1", id, "user", text));
  }
  std::vector<std::string> ids(const MemoryRecallResult& r) {
    std::vector<std::string> out;
    for (const MemoryRecallHit& h : r.matches) out.push_back(h.note.id);
    return out;
  }

  std::set<std::string> tasks;
};

}  // namespace security::testing
