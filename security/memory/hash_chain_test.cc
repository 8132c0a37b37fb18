// The chain hashes a store shares with its read snapshots: a copy keeps
// answering what it held when taken, whatever the store writes later.
#include "security/memory/hash_chain.h"

#include <gtest/gtest.h>

#include <string>

namespace security {
namespace {

std::string hashOf(uint64_t sequence) { return "h" + std::to_string(sequence); }

TEST(HashChainTest, AnswersLikeAMapOfTheSequences) {
  HashChain chain;
  EXPECT_EQ(chain.find(1), chain.end());
  for (uint64_t s = 1; s <= 600; ++s) chain[s] = hashOf(s);
  for (uint64_t s : {1u, 255u, 256u, 257u, 512u, 600u}) {
    ASSERT_NE(chain.find(s), chain.end()) << s;
    EXPECT_EQ(chain.find(s)->first, s);
    EXPECT_EQ(chain.at(s), hashOf(s));
  }
  // Sequence 0 and sequences past the last, in the last block or beyond it.
  for (uint64_t s : {0u, 601u, 768u, 769u, 100000u}) {
    EXPECT_EQ(chain.find(s), chain.end()) << s;
    EXPECT_THROW(chain.at(s), std::out_of_range) << s;
  }
  EXPECT_THROW(chain[0], std::out_of_range);
}

TEST(HashChainTest, ACopyKeepsWhatItHeld) {
  HashChain store;
  for (uint64_t s = 1; s <= 300; ++s) store[s] = hashOf(s);
  HashChain snapshot = store;
  // A write into a shared block, one into a block of the store's own, and
  // one that starts a new block.
  store[300] = "changed";
  store[301] = hashOf(301);
  store[513] = hashOf(513);
  store[5] = "rewritten";
  EXPECT_EQ(snapshot.at(300), hashOf(300));
  EXPECT_EQ(snapshot.at(5), hashOf(5));
  EXPECT_EQ(snapshot.find(301), snapshot.end());
  EXPECT_EQ(snapshot.find(513), snapshot.end());
  EXPECT_EQ(store.at(300), "changed");
  EXPECT_EQ(store.at(5), "rewritten");
  EXPECT_EQ(store.at(513), hashOf(513));
  // Once the copy is gone the store writes its blocks in place again, and a
  // later copy sees every write.
  snapshot = HashChain();
  store[6] = "again";
  HashChain later = store;
  EXPECT_EQ(later.at(6), "again");
  EXPECT_EQ(later.at(301), hashOf(301));
}

}  // namespace
}  // namespace security
