// Recall documents: one note of a working memory, and a document that
// recall and the prompt context draw from the memory log (an account note,
// a message, a checkpoint or a decision) with the events it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "security/json_float.h"
#include "security/memory/references.h"
#include "security/record.h"

namespace security {

// One note of a working memory; also the body of every recall document.
// "conversation" and "sources" are set only on a note recalled from another
// conversation.
struct WorkingMemoryNote {
  std::string conversation;
  List<EventReference> sources;
  std::string kind;
  std::string task;
  std::string id;
  std::string author;
  std::string role;
  std::string textHash;
  std::string text;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("conversation", &WorkingMemoryNote::conversation, json::omitEmpty),
                      field("sources", &WorkingMemoryNote::sources, json::omitEmpty),
                      field("kind", &WorkingMemoryNote::kind),
                      field("task", &WorkingMemoryNote::task),
                      field("id", &WorkingMemoryNote::id),
                      field("author", &WorkingMemoryNote::author),
                      field("role", &WorkingMemoryNote::role),
                      field("text_hash", &WorkingMemoryNote::textHash),
                      field("text", &WorkingMemoryNote::text)};
  }
  bool operator==(const WorkingMemoryNote&) const = default;
};

// One recall document: the conversation it belongs to, its note and the
// events it was built from. A stored document counts no matched terms and
// has no semantic score; recall sets the count, and hybrid recall the
// cosine similarity to the query vector, on the copies it returns.
struct MemoryRecallHit {
  std::string conversation;
  WorkingMemoryNote note;
  List<EventReference> sources;
  int64_t matchedTerms = 0;
  std::optional<double> semanticScore;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("conversation", &MemoryRecallHit::conversation), field("note", &MemoryRecallHit::note),
                      field("sources", &MemoryRecallHit::sources),
                      field("matched_terms", &MemoryRecallHit::matchedTerms),
                      field("semantic_score", &MemoryRecallHit::semanticScore, json::omitEmpty)};
  }
  bool operator==(const MemoryRecallHit&) const = default;
};

}  // namespace security
