/*
 * Pins the rules of embeddings: which vectors, records and batches pass, and the exact JSON,
 * hashes and event ids they lead to. The record and batch tables start from one valid value and
 * change a single thing per row, so a wrong verdict points at one rule. Golden strings guard
 * values that must come out the same on every installation, and the float tests fix how numbers
 * are written and read back.
 */
#include "security/memory/embedding_payloads.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "security/json_float.h"
#include "security/memory/embedding_encoder.h"

namespace security {
namespace {

const std::string kPayloadModel(64, 'c');
const std::string kDocument(64, 'd');

// The squares sum to exactly 1 for every n, so 768 against 769 tests only the size limit. n must
// be at least 1, because v[0] is written.
std::vector<float> unit(size_t n) {
  std::vector<float> v(n, 0.0f);
  v[0] = 1.0f;
  return v;
}

TEST(NormalizedVector, Table) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each component is about 0.036; 768 squares of 1/768 sum to 1, and the rounding to float stays
  // well inside 0.002.
  std::vector<float> spread(768, float(1 / std::sqrt(768.0)));
  struct Case {
    const char* name;
    std::vector<float> v;
    bool ok;
  };
  // The number in brackets is the squared length. 0.998001 misses 1 by 0.001999 and passes, while
  // 0.996004 misses it by 0.003996; above 1, 1.0018 passes and 1.0022 does not.
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"one component", {1.0f}, true},
      {"768 components", unit(768), true},
      {"768 spread components", spread, true},
      {"769 components", unit(769), false},
      {"0.999 (0.998001)", {0.999f}, true},
      {"0.998 (0.996004)", {0.998f}, false},
      {"0.6 and 0.8", {0.6f, 0.8f}, true},
      {"1.0009 (1.0018)", {1.0009f}, true},
      {"1.0011 (1.0022)", {1.0011f}, false},
      {"negative unit", {-1.0f, 0.0f}, true},
      {"NaN", {1.0f, nan}, false},
      {"NaN first", {nan, 1.0f}, false},
      {"infinity", {1.0f, inf}, false},
      {"minus infinity", {-inf, 0.0f}, false},
      {"zero", {0.0f, 0.0f}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizedVector(c.v), c.ok) << c.name;
}

TEST(MemoryEmbeddingOK, Table) {
  // Each row gets its own copy of a valid record, whose vector has squares 0.36 + 0.64 = 1, with
  // one change made to it.
  auto with = [](auto change) {
    MemoryEmbedding e{1, kPayloadModel, kDocument, List<float>(std::vector<float>{0.6f, 0.8f})};
    change(e);
    return e;
  };
  struct Case {
    const char* name;
    MemoryEmbedding e;
    bool ok;
  };
  // The upper-case rows keep the same hex value, so they show that spelling counts. With 0.5 in
  // place of 0.6 the squares sum to 0.25 + 0.64 = 0.89.
  const std::vector<Case> cases = {
      {"valid", with([](MemoryEmbedding&) {}), true},
      {"version 2", with([](MemoryEmbedding& e) { e.version = 2; }), false},
      {"version 0", with([](MemoryEmbedding& e) { e.version = 0; }), false},
      {"upper-case model hash", with([](MemoryEmbedding& e) { e.modelHash[5] = 'C'; }), false},
      {"upper-case document hash", with([](MemoryEmbedding& e) { e.documentHash[0] = 'D'; }), false},
      {"model hash of 63 digits", with([](MemoryEmbedding& e) { e.modelHash.pop_back(); }), false},
      {"document hash of 63 digits", with([](MemoryEmbedding& e) { e.documentHash.pop_back(); }), false},
      {"document hash not hex", with([](MemoryEmbedding& e) { e.documentHash[3] = 'g'; }), false},
      {"vector not unit", with([](MemoryEmbedding& e) { e.vector[0] = 0.5f; }), false},
      {"no vector", with([](MemoryEmbedding& e) { e.vector.reset(); }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(memoryEmbeddingOK(&c.e), c.ok) << c.name;
  EXPECT_FALSE(memoryEmbeddingOK(nullptr));
}

// A document of every field kind, with the escapes of the writer.
MemoryRecallHit sampleDocument() {
  MemoryRecallHit h;
  h.conversation = "chat-1";
  // The text mixes a two-byte UTF-8 character, which the writer leaves as it is, with <, >, &,
  // quotes and a newline, which it escapes. The two empty members at the front do not appear in
  // the JSON.
  h.note = WorkingMemoryNote{"", {}, "message", "t1", "m1", "alpha", "user", std::string(64, '1'),
                             "Caf\xc3\xa9 <b> & \"q\"\n"};
  h.sources = List<EventReference>({EventReference{"alpha", "a1", 2, std::string(64, '2')}});
  return h;
}

TEST(MemoryDocumentHash, GoldenAndIndependentOfMatchFields) {
  MemoryRecallHit h = sampleDocument();
  // The JSON is compared before its hash, so a changed writer shows up as readable text and not
  // only as a different digest.
  EXPECT_EQ(Canonical(h),
            R"({"conversation":"chat-1","note":{"kind":"message","task":"t1","id":"m1","author":"alpha",)"
            R"("role":"user","text_hash":"1111111111111111111111111111111111111111111111111111111111111111",)"
            "\"text\":\"Caf\xc3\xa9 \\u003cb\\u003e \\u0026 \\\"q\\\"\\n\"},"
            R"("sources":[{"author":"alpha","event_id":"a1","sequence":2,)"
            R"("hash":"2222222222222222222222222222222222222222222222222222222222222222"}],"matched_terms":0})");
  const std::string golden = "3ea8e5a786a2ef8e885d394a4ff6611091742cf649d6304acba1163582bed641";
  EXPECT_EQ(memoryDocumentHash(h), golden);

  MemoryRecallHit matched = h;
  // Three matched terms and a score take the path that copies the document fields, which must end
  // in the same hash as the direct path.
  matched.matchedTerms = 3;
  matched.semanticScore = 0.25;
  EXPECT_EQ(memoryDocumentHash(matched), golden);
  MemoryRecallHit zeroScore = h;
  zeroScore.semanticScore = 0.0;
  EXPECT_EQ(memoryDocumentHash(zeroScore), golden);

  // No sources are written as null.
  MemoryRecallHit note;
  note.conversation = "notes";
  note.note = WorkingMemoryNote{"", {}, "account_note", "notes", "n1", "beta", "context", std::string(64, '3'), "x"};
  EXPECT_EQ(memoryDocumentHash(note), "6beeee39d72b387721a47b4977af5db50d2469423a5bd9aac67ee4bab02caffa");

  // Any change of a note field or a source gives another hash.
  std::vector<std::function<void(MemoryRecallHit&)>> changes = {
      [](MemoryRecallHit& x) { x.conversation = "chat-2"; },
      [](MemoryRecallHit& x) { x.note.text += " "; },
      [](MemoryRecallHit& x) { x.note.role = "assistant"; },
      [](MemoryRecallHit& x) { x.note.id = "m2"; },
      [](MemoryRecallHit& x) { x.sources[0].sequence = 3; },
      [](MemoryRecallHit& x) { x.sources.push_back(x.sources[0]); },
      [](MemoryRecallHit& x) { x.sources.reset(); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // Every change works on a fresh copy; carried over, an earlier change would hide a later one
    // that has no effect.
    MemoryRecallHit changed = h;
    changes[i](changed);
    EXPECT_NE(memoryDocumentHash(changed), golden) << i;
  }
}

TEST(EmbeddingEvent, GoldenIds) {
  const std::string alpha = embeddingEvent("alpha", "chat-1", kPayloadModel, kDocument);
  EXPECT_EQ(alpha, "embedding-c31047e54693fc7c51761403c79a7dd1e6383a8b2df9df13d7f245e3d044b11d");
  EXPECT_EQ(embeddingEvent("beta", "chat-1", kPayloadModel, kDocument),
            "embedding-3f49424336b6424cf96506d888c5ec01505e8c5aa1f4039b04134cfcbba7b5ec");
  EXPECT_EQ(embeddingEvent("alpha", "chat-1", kPayloadModel, kDocument), alpha);
  // memoryHeaderOK demands isID of an event id, so the derived id must pass it.
  EXPECT_TRUE(isID(alpha));
  // Each of the four parts counts, and they cannot be shifted into another.
  EXPECT_NE(embeddingEvent("alpha", "chat-2", kPayloadModel, kDocument), alpha);
  EXPECT_NE(embeddingEvent("alpha", "chat-1", kDocument, kPayloadModel), alpha);
  // Joined without separators, "alph" and "achat-1" read the same as "alpha" and "chat-1".
  EXPECT_NE(embeddingEvent("alph", "achat-1", kPayloadModel, kDocument), alpha);
}

// F is deduced from the argument, so 0.1f is written as a float; widened to double it would need
// 0.10000000149011612.
template <class F>
std::string encoded(F x) {
  std::string out;
  json::Writer w(out);
  json::encodeValue(w, x);
  return out;
}

TEST(FloatCodec, ShortestFormsWithExponentOnlyAtTheExtremes) {
  struct Case {
    double x;
    const char* text64;
  };
  // The rows sit on both sides of each switch: 1e-6 is still written out and 1e-7 takes an
  // exponent; at the upper end 1e20 is written out and 1e21 takes one.
  const std::vector<Case> cases = {
      {0.1, "0.1"},       {-0.5, "-0.5"},        {3, "3"},         {0, "0"},
      {1e-6, "0.000001"}, {1.5e-5, "0.000015"}, {1e-7, "1e-7"},   {-2.5e-10, "-2.5e-10"},
      {1e20, "100000000000000000000"},           {1e21, "1e+21"},  {1.25e300, "1.25e+300"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(c.x), c.text64) << c.text64;
    double back = 0;
    EXPECT_TRUE(json::decodeValue(json::ParseStrict(c.text64), back)) << c.text64;
    EXPECT_EQ(back, c.x) << c.text64;
  }
  // A 32-bit float is written by its own shortest form.
  EXPECT_EQ(encoded(0.1f), "0.1");
  EXPECT_EQ(encoded(1e-7f), "1e-7");
  EXPECT_EQ(encoded(-3e+25f), "-3e+25");
  // Values that are not finite never decode and are written as null.
  EXPECT_EQ(encoded(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(encoded(std::numeric_limits<float>::infinity()), "null");
  float f = 0;
  // 1e39 fits a double but exceeds the largest float, about 3.4e38; 1e309 exceeds the largest
  // double, about 1.8e308.
  EXPECT_FALSE(json::decodeValue(json::ParseStrict("1e39"), f));
  double d = 0;
  EXPECT_FALSE(json::decodeValue(json::ParseStrict("1e309"), d));
  EXPECT_FALSE(json::decodeValue(json::ParseStrict("\"1\""), d));
}

TEST(CheckedEmbeddingBatch, Table) {
  const std::vector<std::string> texts{"first", "second"};
  auto with = [&](auto change) {
    LocalEmbeddingBatch b;
    b.dimensions = 2;
    b.modelHash = kPayloadModel;
    b.mode = "query";
    b.textHashes = {Hash("first"), Hash("second")};
    b.vectors = {{0.6f, 0.8f}, {1.0f, 0.0f}};
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    LocalEmbeddingBatch b;
    bool ok;
  };
  // The other model is still 64 hex letters, and {1.0f} is still a unit vector, so only the
  // comparisons with the request and with dimensions can refuse them. 1.00125 squared is about
  // 1.0025, outside the tolerance; 1.00075 squared is about 1.0015, inside it.
  const std::vector<Case> cases = {
      {"valid", with([](LocalEmbeddingBatch&) {}), true},
      {"no dimensions", with([](LocalEmbeddingBatch& b) { b.dimensions = 0; }), false},
      {"769 dimensions", with([](LocalEmbeddingBatch& b) { b.dimensions = 769; }), false},
      {"execution authorized", with([](LocalEmbeddingBatch& b) { b.executionAuthorized = true; }), false},
      {"other model", with([](LocalEmbeddingBatch& b) { b.modelHash[0] = 'a'; }), false},
      {"other mode", with([](LocalEmbeddingBatch& b) { b.mode = "passage"; }), false},
      {"mode of other case", with([](LocalEmbeddingBatch& b) { b.mode = "Query"; }), false},
      {"a hash missing", with([](LocalEmbeddingBatch& b) { b.textHashes.pop_back(); }), false},
      {"a vector missing", with([](LocalEmbeddingBatch& b) { b.vectors.pop_back(); }), false},
      {"hashes swapped", with([](LocalEmbeddingBatch& b) { std::swap(b.textHashes[0], b.textHashes[1]); }), false},
      {"upper-case hash",
       with([](LocalEmbeddingBatch& b) {
         for (char& c : b.textHashes[1]) c = char(std::toupper(c));
       }),
       false},
      {"vector of other length", with([](LocalEmbeddingBatch& b) { b.vectors[1] = {1.0f}; }), false},
      {"squared length 1.0025", with([](LocalEmbeddingBatch& b) { b.vectors[1] = {1.00125f, 0.0f}; }), false},
      {"squared length 1.0015", with([](LocalEmbeddingBatch& b) { b.vectors[1] = {1.00075f, 0.0f}; }), true},
      {"squared length 0.9975", with([](LocalEmbeddingBatch& b) { b.vectors[1] = {0.99875f, 0.0f}; }), false},
      {"a NaN component", with([](LocalEmbeddingBatch& b) { b.vectors[0][1] = std::nanf(""); }), false},
  };
  for (const Case& c : cases) {
    // An empty code stands for a check that returned without throwing.
    EXPECT_EQ(CodeOf([&] { checkedEmbeddingBatch(c.b, kPayloadModel, "query", texts); }),
              c.ok ? "" : "embedding_encoder_binding")
        << c.name;
  }
}

}  // namespace
}  // namespace security
