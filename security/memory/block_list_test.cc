// The event lists a store shares with its read snapshots: a copy keeps the
// items it held when taken, whatever either side appends later.
#include "security/memory/block_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace security {
namespace {

std::shared_ptr<const std::string> item(size_t i) { return std::make_shared<const std::string>("e" + std::to_string(i)); }

std::vector<std::string> contents(const BlockList<std::shared_ptr<const std::string>>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(*e);
  return out;
}

std::vector<std::string> expected(size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t i = from; i < to; ++i) out.push_back("e" + std::to_string(i));
  return out;
}

TEST(BlockListTest, ACopyKeepsWhatItHeldAtEveryBlockBoundary) {
  // Copies taken empty, inside the first block, at its last slot, exactly at
  // a block's end, just past it and several blocks in.
  for (size_t taken : {0u, 1u, 255u, 256u, 257u, 600u}) {
    BlockList<std::shared_ptr<const std::string>> store;
    for (size_t i = 0; i < taken; ++i) store.push_back(item(i));
    BlockList<std::shared_ptr<const std::string>> snapshot = store;
    // Both sides append afterwards, into the shared block and past it.
    for (size_t i = taken; i < taken + 300; ++i) store.push_back(item(i));
    for (size_t i = 0; i < 10; ++i) snapshot.push_back(std::make_shared<const std::string>("own"));
    ASSERT_EQ(store.size(), taken + 300) << taken;
    EXPECT_EQ(contents(store), expected(0, taken + 300)) << taken;
    ASSERT_EQ(snapshot.size(), taken + 10) << taken;
    std::vector<std::string> mine = expected(0, taken);
    mine.insert(mine.end(), 10, "own");
    EXPECT_EQ(contents(snapshot), mine) << taken;
    EXPECT_EQ(*snapshot.back(), "own");
    EXPECT_EQ(*store.back(), "e" + std::to_string(taken + 299));
  }
}

TEST(BlockListTest, ClearDropsOnlyItsOwnHold) {
  BlockList<std::shared_ptr<const std::string>> store;
  for (size_t i = 0; i < 300; ++i) store.push_back(item(i));
  BlockList<std::shared_ptr<const std::string>> snapshot = store;
  std::weak_ptr<const std::string> first = store[0];
  snapshot.clear();
  EXPECT_TRUE(snapshot.empty());
  EXPECT_EQ(snapshot.begin(), snapshot.end());
  EXPECT_EQ(contents(store), expected(0, 300));
  // Once the last copy lets go the items go too.
  store.clear();
  EXPECT_TRUE(first.expired());
}

}  // namespace
}  // namespace security
