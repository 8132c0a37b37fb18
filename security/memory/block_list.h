// A list that only grows, kept in fixed blocks that a store and its read
// snapshots share: copying a list copies the block pointers only, and an
// append first copies the one block it changes when another copy still
// holds it. A copy sees the items the list held when it was made and none
// added later. It answers like the vector it replaces for reading (size,
// operator[], back, iteration).
//
// Copies may be read from different threads; a list is written only by its
// owner, under the lock that also guards every copy made from it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

namespace security {

template <class T>
class BlockList {
  static constexpr size_t kBlock = 256;
  using Block = std::array<T, kBlock>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const_iterator(const BlockList* list, size_t index) : list_(list), index_(index) {}
    const T& operator*() const { return (*list_)[index_]; }
    const T* operator->() const { return &(*list_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& o) const { return index_ == o.index_; }

   private:
    const BlockList* list_ = nullptr;
    size_t index_ = 0;
  };

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return (*blocks_[i / kBlock])[i % kBlock]; }
  const T& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  void push_back(T value) {
    const size_t block = size_ / kBlock;
    if (block == blocks_.size()) {
      blocks_.push_back(std::make_shared<Block>());
    } else if (blocks_[block].use_count() != 1) {
      blocks_[block] = std::make_shared<Block>(*blocks_[block]);
    } else {
      // Every other copy's reads of the block end before its release.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    (*blocks_[block])[size_ % kBlock] = std::move(value);
    ++size_;
  }
  // Drops this copy's hold on every block; other copies keep theirs.
  void clear() {
    blocks_.clear();
    size_ = 0;
  }

 private:
  std::vector<std::shared_ptr<Block>> blocks_;
  size_t size_ = 0;
};

}  // namespace security
