#include "util/aho_corasick.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace util {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kHit = 0xFFFFFFFFu;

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
  for (const std::string& p : patterns) {
    total += p.size();
    longest_ = std::max(longest_, p.size());
  }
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
  // (a scan stops at the first hit), so only those are numbered (get a
  // place in `order`); a hit state's failure target is never needed. Any failure target of a
  // numbered state is itself numbered and lies at a smaller depth, so it
  // comes earlier in this order.
  std::vector<uint32_t> fail(nodes, 0);
  std::vector<uint8_t> hit(nodes, 0);
  std::vector<uint32_t> order;  // numbered trie nodes, breadth first
  order.reserve(nodes);
  order.push_back(0);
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
      if (!hit[v]) order.push_back(v);
    }
  }
  state_count_ = order.size();

  // Rows in 16 bits when every id fits below the hit value there, else in
  // 32 bits; the budget buys twice the rows in 16 bits.
  const size_t k = class_count_;
  auto denseCount = [&](size_t entry_bytes) {
    return std::clamp<size_t>(dense_budget_bytes / (k * entry_bytes), 1, state_count_);
  };
  size_t dense = denseCount(sizeof(uint16_t));
  const bool narrow = dense * k + (state_count_ - dense) < std::numeric_limits<uint16_t>::max();
  if (!narrow) dense = denseCount(sizeof(uint32_t));
  dense_count_ = dense;
  dense_end_ = static_cast<uint32_t>(dense * k);
  const uint32_t hit_id = narrow ? std::numeric_limits<uint16_t>::max() : kHit;
  // The id of every numbered trie node, and of the hit states.
  std::vector<uint32_t> id(nodes, hit_id);
  for (size_t s = 0; s < state_count_; ++s) {
    id[order[s]] = s < dense ? static_cast<uint32_t>(s * k) : dense_end_ + static_cast<uint32_t>(s - dense);
  }

  // Dense rows: the full transition function. A missing edge of state s
  // leads where the failure state's row leads (the start state: to itself).
  std::vector<uint32_t> rows(dense * k, 0);
  for (size_t s = 0; s < dense; ++s) {
    const uint32_t u = order[s];
    uint32_t* row = &rows[s * k];
    if (s != 0) {
      const uint32_t* fail_row = &rows[id[fail[u]]];
      std::copy(fail_row, fail_row + k, row);
    }
    row[0] = 0;
    for (uint32_t v = trie.nodes[u].first_child; v != kNone; v = trie.nodes[v].next_sibling) {
      row[trie.nodes[v].cls] = id[v];
    }
  }
  if (narrow) {
    rows16_.assign(rows.begin(), rows.end());
  } else {
    rows32_ = std::move(rows);
  }

  // Sparse states: their own edges, sorted by class, and a failure link.
  const size_t sparse = state_count_ - dense;
  edge_begin_.reserve(sparse + 1);
  fail_.reserve(sparse);
  edge_begin_.push_back(0);
  size_t edges = 0;
  for (size_t s = dense; s < state_count_; ++s) {
    for (uint32_t v = trie.nodes[order[s]].first_child; v != kNone; v = trie.nodes[v].next_sibling) ++edges;
  }
  edge_class_.reserve(edges);
  edge_target_.reserve(edges);
  std::vector<std::pair<uint16_t, uint32_t>> own;
  for (size_t s = dense; s < state_count_; ++s) {
    const uint32_t u = order[s];
    own.clear();
    for (uint32_t v = trie.nodes[u].first_child; v != kNone; v = trie.nodes[v].next_sibling) {
      own.emplace_back(trie.nodes[v].cls, id[v]);
    }
    std::sort(own.begin(), own.end());
    for (auto [cls, target] : own) {
      edge_class_.push_back(cls);
      edge_target_.push_back(target);
    }
    edge_begin_.push_back(static_cast<uint32_t>(edge_class_.size()));
    fail_.push_back(id[fail[u]]);
  }
}

bool AhoCorasick::ContainsAny(std::string_view text) const {
  return ContainsAnyOf([text](auto& scanner) {
    for (unsigned char b : text) {
      if (scanner.Step(b)) return true;
    }
    return false;
  });
}

size_t AhoCorasick::MemoryBytes() const {
  return sizeof(*this) + rows16_.capacity() * sizeof(uint16_t) + rows32_.capacity() * sizeof(uint32_t) + edge_begin_.capacity() * sizeof(uint32_t) +
         edge_class_.capacity() * sizeof(uint16_t) + edge_target_.capacity() * sizeof(uint32_t) +
         fail_.capacity() * sizeof(uint32_t);
}

}  // namespace util
