// The event hashes of one author's chain by sequence, kept in fixed blocks
// that a store and its read snapshots share: copying a chain copies the
// block pointers only, and a write first copies the one block it changes
// when another copy still holds it. It answers like the map it replaces
// (find, end, at, operator[]) for the sequences a chain holds, which run
// from 1 without a gap.
//
// Copies may be read from different threads; a chain is written only by its
// owner, under the lock that also guards every copy made from it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace security {

class HashChain {
 public:
  // A sequence and its hash; an empty hash is a slot not yet set.
  struct Slot {
    uint64_t first = 0;
    std::string second;
  };
  using const_iterator = const Slot*;

  const_iterator end() const { return nullptr; }
  const_iterator find(uint64_t sequence) const {
    if (sequence == 0) return end();
    const size_t block = size_t((sequence - 1) / kBlock);
    if (block >= blocks_.size()) return end();
    const Slot& slot = (*blocks_[block])[size_t((sequence - 1) % kBlock)];
    return slot.second.empty() ? end() : &slot;
  }
  const std::string& at(uint64_t sequence) const {
    const_iterator found = find(sequence);
    if (found == end()) throw std::out_of_range("hash chain sequence");
    return found->second;
  }
  // The hash of a sequence for writing; the slot's block is the chain's
  // own afterwards.
  std::string& operator[](uint64_t sequence) {
    if (sequence == 0) throw std::out_of_range("hash chain sequence");
    const size_t block = size_t((sequence - 1) / kBlock);
    while (blocks_.size() <= block) blocks_.push_back(std::make_shared<Block>());
    std::shared_ptr<Block>& held = blocks_[block];
    if (held.use_count() != 1) {
      held = std::make_shared<Block>(*held);
    } else {
      // Every other copy's reads of the block end before its release.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    Slot& slot = (*held)[size_t((sequence - 1) % kBlock)];
    slot.first = sequence;
    return slot.second;
  }

 private:
  static constexpr size_t kBlock = 256;
  using Block = std::array<Slot, kBlock>;
  std::vector<std::shared_ptr<Block>> blocks_;
};

}  // namespace security
