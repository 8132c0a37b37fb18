// A store with two pinned authors and builders of transcript records and
// notes, shared by the tests of the conversation reader, checkpoints, the
// catalog and account notes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "security/ledger_fixture.h"
#include "security/memory/memory_fixture.h"
#include "security/memory/store.h"
#include "security/memory/transcript_builders.h"

namespace security::testing {

// The text of a removal record naming a note.
inline std::string removalText(const std::string& author, const std::string& eventID, const std::string& noteText) {
  return Canonical(NoteRemoval{1, author, eventID, Hash(noteText)});
}

class ReaderTest : public ::testing::Test {
 public:
  TempDir tmp;
  MemoryKeys k;
  std::string dir = tmp.file("events");
  std::unique_ptr<MemoryStore> s = open();

  std::unique_ptr<MemoryStore> open(const std::string& at = "", const MemoryStoreOptions& options = {}) {
    return OpenMemoryStore(at.empty() ? dir : at, k.binding, k.pins, k.key, options);
  }
  // Closes the store and opens an empty one in its place.
  void reopenEmpty() {
    s->Close();
    s.reset();
    std::filesystem::remove_all(dir);
    s = open();
  }
  const Signer* signer(const std::string& author) const {
    return author == "alpha" ? static_cast<const Signer*>(&k.alpha) : &k.beta;
  }
  // Appends through the node's own path, which takes every part.
  Signed add(const std::string& author, const std::string& conversation, const std::string& id,
             const MemoryPayload& p, MemoryStore* store = nullptr) {
    MemoryStore& into = store ? *store : *s;
    std::lock_guard<std::mutex> g(into.mutex());
    return into.appendLocked(author, conversation, id, p, signer(author));
  }
  Signed add(const std::string& author, const std::string& conversation, const std::string& id,
             const ConversationEvent& e, MemoryStore* store = nullptr) {
    return add(author, conversation, id, transcriptPayload(e), store);
  }

  // The JSON of a value with every event digest and every registered text
  // hash replaced by a readable label, so golden texts stay fixed although
  // each event is sealed under a fresh nonce.
  std::string labelled(const std::string& json, MemoryStore* store = nullptr) {
    std::map<std::string, std::string> labels = texts;
    for (const Signed& e : (store ? *store : *s).Events()) {
      OpenedMemory o = OpenMemory(e, k.binding, k.pins, k.key);
      labels[memoryDigest(e)] = "H:" + o.header.eventID;
    }
    std::string out = json;
    for (const auto& [hash, label] : labels) {
      for (size_t at; (at = out.find(hash)) != std::string::npos;) out.replace(at, hash.size(), label);
    }
    return out;
  }
  // Registers a text whose hash a golden text names as "T:<text>".
  void text(const std::string& t) { texts[Hash(t)] = "T:" + t; }
  // Registers any other hash under a label.
  void label(const std::string& hash, const std::string& name) { texts[hash] = name; }

  std::map<std::string, std::string> texts;
};

}  // namespace security::testing
