#include "util/aho_corasick.h"

#include <algorithm>
#include <utility>

namespace util {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// The trie while it is being built: children as sibling lists, about a
// dozen bytes per node, so that compiling a long list needs little memory
// beyond the tables it produces.
struct Trie {
  struct Node {
    uint32_t first_child = kNone;
    uint32_t next_sibling = kNone;
    uint16_t cls = 0;
    uint8_t terminal = 0;
  };
  std::vector<Node> nodes;

  // The child of `node` by `cls`, or kNone.
  uint32_t Child(uint32_t node, uint16_t cls) const {
    for (uint32_t v = nodes[node].first_child; v != kNone; v = nodes[v].next_sibling) {
      if (nodes[v].cls == cls) return v;
    }
    return kNone;
  }

  uint32_t AddChild(uint32_t node, uint16_t cls) {
    uint32_t v = Child(node, cls);
    if (v != kNone) return v;
    v = static_cast<uint32_t>(nodes.size());
    nodes.push_back(Node{kNone, nodes[node].first_child, cls, 0});
    nodes[node].first_child = v;
    return v;
  }
};

}  // namespace

AhoCorasick::AhoCorasick() = default;

AhoCorasick::AhoCorasick(const std::vector<std::string>& patterns, size_t dense_budget_bytes) {
  if (patterns.empty()) return;  // matches nothing
  match_none_ = false;
  for (const std::string& p : patterns) {
    if (p.empty()) {
      match_all_ = true;
      return;
    }
  }

  // Byte classes: one per byte value used by some pattern, in byte order;
  // class 0 for the rest.
  bool used[256] = {};
  for (const std::string& p : patterns) {
    for (unsigned char b : p) used[b] = true;
  }
  class_count_ = 1;
  for (int b = 0; b < 256; ++b) {
    if (used[b]) byte_class_[b] = class_count_++;
  }

  Trie trie;
  size_t total = 1;
  for (const std::string& p : patterns) total += p.size();
  trie.nodes.reserve(total);  // an upper bound: no reallocation while building
  trie.nodes.emplace_back();
  for (const std::string& p : patterns) {
    uint32_t node = 0;
    for (unsigned char b : p) node = trie.AddChild(node, byte_class_[b]);
    trie.nodes[node].terminal = 1;
  }
  const size_t nodes = trie.nodes.size();

  // Failure links and "a pattern ends here or at a suffix" (hit), breadth
  // first. Only states reached through non-hit states can ever be entered
  // (a scan stops at the first hit), so only those get a number; a hit
  // state's failure target is never needed. Any failure target of a
  // numbered state is itself numbered and lies at a smaller depth, so it
  // comes earlier in this order.
  std::vector<uint32_t> fail(nodes, 0);
  std::vector<uint8_t> hit(nodes, 0);
  std::vector<uint32_t> order;  // numbered trie nodes, breadth first
  std::vector<uint32_t> number(nodes, kHit);
  order.reserve(nodes);
  order.push_back(0);
  number[0] = 0;
  for (size_t head = 0; head < order.size(); ++head) {
    const uint32_t u = order[head];
    for (uint32_t v = trie.nodes[u].first_child; v != kNone; v = trie.nodes[v].next_sibling) {
      const uint16_t cls = trie.nodes[v].cls;
      uint32_t f = 0;
      if (u != 0) {
        uint32_t w = fail[u];
        for (;;) {
          const uint32_t next = trie.Child(w, cls);
          if (next != kNone) {
            f = next;
            break;
          }
          if (w == 0) break;
          w = fail[w];
        }
      }
      fail[v] = f;
      hit[v] = trie.nodes[v].terminal || hit[f];
      if (!hit[v]) {
        number[v] = static_cast<uint32_t>(order.size());
        order.push_back(v);
      }
    }
  }
  state_count_ = order.size();

  const size_t row_bytes = size_t{class_count_} * sizeof(uint32_t);
  dense_count_ = std::clamp<size_t>(dense_budget_bytes / row_bytes, 1, state_count_);

  // Dense rows: the full transition function. A missing edge of state s
  // leads where the failure state's row leads (the start state: to itself).
  const size_t k = class_count_;
  dense_.assign(dense_count_ * k, 0);
  for (size_t s = 0; s < dense_count_; ++s) {
    const uint32_t u = order[s];
    uint32_t* row = &dense_[s * k];
    if (s != 0) {
      const uint32_t* fail_row = &dense_[size_t{number[fail[u]]} * k];
      std::copy(fail_row, fail_row + k, row);
    }
    row[0] = 0;
    for (uint32_t v = trie.nodes[u].first_child; v != kNone; v = trie.nodes[v].next_sibling) {
      row[trie.nodes[v].cls] = number[v];  // kHit for hit states
    }
  }

  // Sparse states: their own edges, sorted by class, and a failure link.
  const size_t sparse = state_count_ - dense_count_;
  edge_begin_.reserve(sparse + 1);
  fail_.reserve(sparse);
  edge_begin_.push_back(0);
  size_t edges = 0;
  for (size_t s = dense_count_; s < state_count_; ++s) {
    for (uint32_t v = trie.nodes[order[s]].first_child; v != kNone; v = trie.nodes[v].next_sibling) ++edges;
  }
  edge_class_.reserve(edges);
  edge_target_.reserve(edges);
  std::vector<std::pair<uint16_t, uint32_t>> own;
  for (size_t s = dense_count_; s < state_count_; ++s) {
    const uint32_t u = order[s];
    own.clear();
    for (uint32_t v = trie.nodes[u].first_child; v != kNone; v = trie.nodes[v].next_sibling) {
      own.emplace_back(trie.nodes[v].cls, number[v]);
    }
    std::sort(own.begin(), own.end());
    for (auto [cls, target] : own) {
      edge_class_.push_back(cls);
      edge_target_.push_back(target);
    }
    edge_begin_.push_back(static_cast<uint32_t>(edge_class_.size()));
    fail_.push_back(number[fail[u]]);
  }
}

bool AhoCorasick::ContainsAny(std::string_view text) const {
  if (match_all_) return true;
  if (match_none_) return false;
  const uint32_t* dense = dense_.data();
  const size_t k = class_count_;
  const uint32_t dense_count = static_cast<uint32_t>(dense_count_);
  uint32_t s = 0;
  for (unsigned char b : text) {
    const uint16_t c = byte_class_[b];
    if (c == 0) {  // a byte of no pattern: every partial match ends here
      s = 0;
      continue;
    }
    // A sparse state follows its own edge or falls back along failure
    // links; failure targets lie at smaller depths, so a dense state is
    // reached at the latest.
    bool moved = false;
    while (s >= dense_count) {
      const uint32_t i = s - dense_count;
      const uint32_t end = edge_begin_[i + 1];
      for (uint32_t e = edge_begin_[i]; e < end; ++e) {
        if (edge_class_[e] == c) {
          s = edge_target_[e];
          moved = true;
          break;
        }
      }
      if (moved) break;
      s = fail_[i];
    }
    if (!moved) s = dense[size_t{s} * k + c];
    if (s == kHit) return true;
  }
  return false;
}

size_t AhoCorasick::MemoryBytes() const {
  return sizeof(*this) + dense_.capacity() * sizeof(uint32_t) + edge_begin_.capacity() * sizeof(uint32_t) +
         edge_class_.capacity() * sizeof(uint16_t) + edge_target_.capacity() * sizeof(uint32_t) +
         fail_.capacity() * sizeof(uint32_t);
}

}  // namespace util
