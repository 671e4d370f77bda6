// A multi-pattern substring test: "does any of these byte strings occur in
// this text?", answered in one pass over the text whatever the number of
// patterns (Aho-Corasick).
//
// Patterns and texts are raw bytes: no case folding, no Unicode awareness
// (callers lower-case both sides themselves). The answer is exactly that of
// testing every pattern with std::string_view::find, including the empty
// pattern, which occurs in every text (the empty text too).
//
// Compiled once by the constructor; afterwards immutable, so ContainsAny may
// be called from any number of threads at once. Copying shares nothing and
// costs a full copy; moving is cheap.
//
// Layout: states are numbered in breadth-first order. The shallow states,
// where a scan spends most of its time, get full transition rows over byte
// classes (bytes that occur in no pattern form one class that always leads
// back to the start); deeper states keep only their own edges plus a failure
// link. `dense_budget_bytes` bounds the rows' memory (at least the start
// state is always dense); tests vary it to cover both kinds of state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {

class AhoCorasick {
 public:
  static constexpr size_t kDefaultDenseBudgetBytes = 1 << 20;

  // Matches nothing.
  AhoCorasick();
  explicit AhoCorasick(const std::vector<std::string>& patterns,
                       size_t dense_budget_bytes = kDefaultDenseBudgetBytes);

  // True when at least one pattern occurs in `text` as a contiguous run of
  // bytes.
  bool ContainsAny(std::string_view text) const;

  size_t state_count() const { return state_count_; }
  size_t dense_state_count() const { return dense_count_; }
  // Bytes held by the compiled tables (for metrics and benchmarks).
  size_t MemoryBytes() const;

 private:
  // A transition target meaning "a pattern ends here": scanning stops.
  static constexpr uint32_t kHit = 0xFFFFFFFFu;

  bool match_all_ = false;       // an empty pattern was given
  bool match_none_ = true;       // no pattern at all
  size_t state_count_ = 0;
  size_t dense_count_ = 0;
  uint16_t class_count_ = 1;     // class 0: bytes of no pattern
  uint16_t byte_class_[256] = {};
  // Rows of the dense states: dense_[state * class_count_ + class].
  std::vector<uint32_t> dense_;
  // Sparse states s >= dense_count_ (index s - dense_count_): their edges
  // sorted by class in edge_class_/edge_target_[edge_begin_[i], edge_begin_[i+1]),
  // and their failure link.
  std::vector<uint32_t> edge_begin_;
  std::vector<uint16_t> edge_class_;
  std::vector<uint32_t> edge_target_;
  std::vector<uint32_t> fail_;
};

}  // namespace util
