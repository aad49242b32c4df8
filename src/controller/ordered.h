// An insertion-ordered map from text keys: an index from key to slot and the slots in
// insertion order, each with its key, its value and whether it is gone. Not locked: the
// controller keeps its ordered maps under its own lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvantis::controller {

template <typename V>
class ordered {
 public:
  // An existing key has its value replaced in place, keeping its position; a new key
  // gets a new slot at the end.
  void set(const std::string& key, V val) {
    if (auto it = index_.find(key); it != index_.end()) {
      slots_[it->second].val = std::move(val);
      return;
    }
    index_.emplace(key, slots_.size());
    slots_.push_back(slot{key, std::move(val), false});
  }

  V* get(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &slots_[it->second].val;
  }
  const V* get(std::string_view key) const { return const_cast<ordered*>(this)->get(key); }

  // Marks the key's slot gone; once fewer than half the slots (less 8) are live, the
  // slots are rebuilt from the live ones, in order. False when the key was absent.
  bool remove(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    slot& s = slots_[it->second];
    s.gone = true;
    s.val = V();
    index_.erase(it);
    if (visiting_ == 0) compact();
    return true;
  }

  size_t len() const { return index_.size(); }
  // How many slots are held, live or gone.
  size_t slots() const { return slots_.size(); }

  // The key of the first slot that is not gone, or nothing when the map is empty.
  const std::string* oldest() const {
    while (head_ < slots_.size() && slots_[head_].gone) ++head_;
    return head_ < slots_.size() ? &slots_[head_].key : nullptr;
  }

  // Visits the live slots in insertion order as fn(key, value). The visitor may remove
  // entries (the current one among them) but must not add any.
  template <typename F>
  void each(F&& fn) {
    ++visiting_;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].gone) fn(std::as_const(slots_[i].key), slots_[i].val);
    }
    if (--visiting_ == 0) compact();
  }
  template <typename F>
  void each(F&& fn) const {
    for (const slot& s : slots_) {
      if (!s.gone) fn(s.key, s.val);
    }
  }

 private:
  struct slot {
    std::string key;
    V val;
    bool gone = false;
  };
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void compact() {
    if (2 * index_.size() + 16 >= slots_.size()) return;
    std::vector<slot> live;
    live.reserve(index_.size());
    for (slot& s : slots_) {
      if (!s.gone) {
        index_[s.key] = live.size();
        live.push_back(std::move(s));
      }
    }
    slots_ = std::move(live);
    head_ = 0;
  }

  std::unordered_map<std::string, size_t, hash, std::equal_to<>> index_;
  std::vector<slot> slots_;
  mutable size_t head_ = 0;  // no live slot lies before it
  int visiting_ = 0;
};

}  // namespace corvantis::controller
