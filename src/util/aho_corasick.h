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
// state is always dense); tests vary it to cover both kinds of state. A
// transition holds the offset of its target's row (no multiplication per
// byte), in 16 bits when every state fits (a few thousand states: lists of
// some hundred words, whose rows then fit in the processor's first-level
// cache), else in 32 bits. So a byte in a dense state costs one table load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace util {

class AhoCorasick {
 public:
  // 512 KiB of rows: for 10,000 words about 4,000 rows in 32 bits (the
  // states of the first three bytes, where a scan of ordinary text spends
  // most of its time); twice that saves about a sixth of the scan's time
  // for half a MiB more.
  static constexpr size_t kDefaultDenseBudgetBytes = 512 << 10;

  // Matches nothing.
  AhoCorasick();
  explicit AhoCorasick(const std::vector<std::string>& patterns,
                       size_t dense_budget_bytes = kDefaultDenseBudgetBytes);

  // True when at least one pattern occurs in `text` as a contiguous run of
  // bytes.
  bool ContainsAny(std::string_view text) const;

  // The same answer for a text produced on the fly rather than held in one
  // string (e.g. one transformed while it is read). `feed(scanner)` is
  // called at most once and passes the text's bytes in order to
  // `scanner.Step(byte)`, which returns true when a pattern has occurred;
  // `feed` then returns true at once, and false at the end of the text. Not called at all when the answer does
  // not depend on the text (no pattern, or the empty one).
  template <class Feed>
  bool ContainsAnyOf(Feed&& feed) const;

  size_t state_count() const { return state_count_; }
  // The longest pattern's length in bytes (0 without patterns).
  size_t longest_pattern() const { return longest_; }
  size_t dense_state_count() const { return dense_count_; }
  // Whether transitions are held in 16 bits.
  bool narrow() const { return !rows16_.empty(); }
  // Bytes held by the compiled tables (for metrics and benchmarks).
  size_t MemoryBytes() const;

  // One scan in progress over transitions of type Entry (uint16_t when
  // narrow(), else uint32_t); see ContainsAnyOf. Borrows the automaton.
  template <class Entry>
  class Scanner {
   public:
    explicit Scanner(const AhoCorasick& m)
        : m_(&m), rows_(m.rows<Entry>()), byte_class_(m.byte_class_), dense_end_(m.dense_end_) {}

    // Reads one byte; true when a pattern ends with it. After true the
    // scan is over: Step must not be called again.
    bool Step(uint8_t byte) {
      const uint32_t c = byte_class_[byte];
      if (c == 0) {
        // A byte of no pattern (in text: mostly blanks and punctuation) ends
        // every partial match. Taken as a branch, not a load, so that the
        // chain of dependent loads ends here and the processor can run the
        // next word's loads ahead of this one's.
        at_ = 0;
        return false;
      }
      if (at_ < dense_end_) [[likely]] {
        at_ = rows_[at_ + c];
      } else {
        at_ = m_->SparseStep<Entry>(at_, c);
      }
      return at_ == kHit;
    }

   private:
    static constexpr uint32_t kHit = std::numeric_limits<Entry>::max();
    const AhoCorasick* m_;
    const Entry* rows_;
    const uint16_t* byte_class_;
    uint32_t dense_end_;
    uint32_t at_ = 0;  // the state: a row offset below dense_end_, else sparse
  };

 private:
  template <class Entry>
  const Entry* rows() const;
  // The successor of the sparse state `at` by class `c` (not 0).
  template <class Entry>
  uint32_t SparseStep(uint32_t at, uint32_t c) const;

  bool match_all_ = false;       // an empty pattern was given
  bool match_none_ = true;       // no pattern at all
  size_t state_count_ = 0;
  size_t dense_count_ = 0;
  size_t longest_ = 0;
  uint16_t class_count_ = 1;     // class 0: bytes of no pattern
  uint16_t byte_class_[256] = {};
  // A state's id: dense state s (s < dense_count_) is its row's offset
  // s * class_count_; sparse state s is dense_end_ + (s - dense_count_);
  // "a pattern ends here" is the largest value of the entry type.
  uint32_t dense_end_ = 0;
  // The rows of the dense states, row by row: the ids of the targets, in
  // rows16_ (16 bits) or rows32_ (32 bits).
  std::vector<uint16_t> rows16_;
  std::vector<uint32_t> rows32_;
  // Sparse states s >= dense_count_ (index s - dense_count_): their edges
  // sorted by class in edge_class_/edge_target_[edge_begin_[i], edge_begin_[i+1]),
  // and their failure link (ids).
  std::vector<uint32_t> edge_begin_;
  std::vector<uint16_t> edge_class_;
  std::vector<uint32_t> edge_target_;
  std::vector<uint32_t> fail_;
};

template <>
inline const uint16_t* AhoCorasick::rows<uint16_t>() const {
  return rows16_.data();
}
template <>
inline const uint32_t* AhoCorasick::rows<uint32_t>() const {
  return rows32_.data();
}

template <class Entry>
uint32_t AhoCorasick::SparseStep(uint32_t at, uint32_t c) const {
  // A sparse state follows its own edge or falls back along failure links;
  // failure targets lie at smaller depths, so a dense state is reached at
  // the latest.
  while (at >= dense_end_) {
    const uint32_t i = at - dense_end_;
    const uint32_t end = edge_begin_[i + 1];
    for (uint32_t e = edge_begin_[i]; e < end; ++e) {
      if (edge_class_[e] == c) return edge_target_[e];
    }
    at = fail_[i];
  }
  return rows<Entry>()[at + c];
}

template <class Feed>
bool AhoCorasick::ContainsAnyOf(Feed&& feed) const {
  if (match_all_) return true;
  if (match_none_) return false;
  if (!rows16_.empty()) {
    Scanner<uint16_t> scanner(*this);
    return feed(scanner);
  }
  Scanner<uint32_t> scanner(*this);
  return feed(scanner);
}

}  // namespace util
