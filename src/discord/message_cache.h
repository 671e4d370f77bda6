// The content of recent messages, kept in memory because Discord sends the
// old text neither with an edit (MESSAGE_UPDATE) nor with a deletion
// (MESSAGE_DELETE, MESSAGE_DELETE_BULK).
//
// Keyed by message ID. Bounded by a byte budget: when an insert takes the
// cache above it, the least recently written entries (inserted or replaced
// longest ago; reading does not count) are evicted until it fits again. An
// entry larger than the whole budget is not kept.
//
// The accounting counts what an entry really costs on the heap, not only
// its texts: the hash node with the record and its list links, the heap
// block holding the texts (rounded up like the allocator does, with its
// header), and the hash table's bucket array. bytes() therefore tracks the
// process memory the cache holds to within a few per cent.
//
// Thread-safe: every operation takes one mutex for its own duration only
// and does no I/O. Results are copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "discord/types.h"

namespace discord {

class MessageCache {
 public:
  explicit MessageCache(size_t budget_bytes);
  ~MessageCache();
  MessageCache(const MessageCache&) = delete;
  MessageCache& operator=(const MessageCache&) = delete;

  // Inserts or replaces the message `m.id` (channel, guild, author ID and
  // name, content) and makes it the most recently written. A message larger
  // than the budget is ignored (an older copy under the same ID is then
  // dropped too: it is out of date).
  void Put(const CachedMessage& m);
  // A copy of the entry; nullopt when it is not (or no longer) kept.
  std::optional<CachedMessage> Get(MessageId message_id) const;
  // Removes the entry and returns it (nullopt when it was not kept).
  std::optional<CachedMessage> Take(MessageId message_id);

  size_t size() const;    // entries kept
  // Their accounted memory: at most budget() whenever an entry is kept (an
  // emptied cache still counts its bucket array).
  size_t bytes() const;
  size_t budget() const { return budget_; }
  uint64_t evictions() const;  // entries evicted to keep the budget, ever

  // The accounted cost of one entry with texts of these lengths (bucket
  // array not included). Exposed for tests and the benchmark.
  static size_t EntryCost(size_t content_bytes, size_t author_name_bytes);

 private:
  struct Entry;
  using Map = std::unordered_map<MessageId, Entry>;

  size_t BucketBytes() const;                  // requires mu_
  void Unlink(Entry& e);                       // requires mu_
  void PushFront(MessageId id, Entry& e);       // requires mu_
  void EraseLocked(Map::iterator it);          // requires mu_
  CachedMessage ToMessage(MessageId id, const Entry& e) const;

  const size_t budget_;
  mutable std::mutex mu_;
  std::unique_ptr<Map> map_;  // guarded by mu_
  // The recency list through the entries: head = newest write.
  Entry* head_ = nullptr;     // guarded by mu_
  Entry* tail_ = nullptr;     // guarded by mu_
  size_t entry_bytes_ = 0;    // sum of EntryCost; guarded by mu_
  uint64_t evictions_ = 0;    // guarded by mu_
};

}  // namespace discord
