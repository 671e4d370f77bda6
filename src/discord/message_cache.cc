#include "discord/message_cache.h"

#include <algorithm>
#include <cstring>
#include <limits>


namespace discord {
namespace {

// What the allocator (glibc malloc) takes for a request of `n` bytes: the
// request plus its 8-byte header, rounded up to 16, at least 32. 0 bytes are
// never requested.
constexpr size_t HeapBlock(size_t n) { return n == 0 ? 0 : std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }

// The record keeps the name's length in 16 bits and the content's in 32
// (Discord's own limits are far below both); anything longer is cut at a
// UTF-8 boundary rather than widening every record.
constexpr size_t kMaxName = std::numeric_limits<uint16_t>::max();
constexpr size_t kMaxContent = std::numeric_limits<uint32_t>::max();

std::string_view Clamp(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

// One message: IDs as numbers, the author's name and the content in one
// heap block, and the links of the recency list.
struct MessageCache::Entry {
  MessageId id;
  ChannelId channel;
  GuildId guild;
  UserId author;
  std::unique_ptr<char[]> texts;  // author name, then content
  Entry* newer = nullptr;
  Entry* older = nullptr;
  uint32_t content_len = 0;
  uint16_t name_len = 0;
  bool author_bot = false;
};

size_t MessageCache::EntryCost(size_t content_bytes, size_t author_name_bytes) {
  // A node of std::unordered_map<uint64_t, Entry> holds its next pointer and
  // the pair (the hash of an integer key is not stored).
  constexpr size_t kNode = sizeof(void*) + sizeof(std::pair<const MessageId, Entry>);
  return HeapBlock(kNode) + HeapBlock(content_bytes + author_name_bytes);
}

MessageCache::MessageCache(size_t budget_bytes) : budget_(budget_bytes), map_(std::make_unique<Map>()) {}

MessageCache::~MessageCache() = default;

size_t MessageCache::BucketBytes() const {
  const size_t buckets = map_->bucket_count();
  return buckets <= 1 ? 0 : HeapBlock(buckets * sizeof(void*));
}

void MessageCache::Unlink(Entry& e) {
  (e.newer ? e.newer->older : head_) = e.older;
  (e.older ? e.older->newer : tail_) = e.newer;
  e.newer = e.older = nullptr;
}

void MessageCache::PushFront(MessageId id, Entry& e) {
  e.id = id;
  e.newer = nullptr;
  e.older = head_;
  if (head_ != nullptr) head_->newer = &e;
  head_ = &e;
  if (tail_ == nullptr) tail_ = &e;
}

void MessageCache::EraseLocked(Map::iterator it) {
  Entry& e = it->second;
  Unlink(e);
  entry_bytes_ -= EntryCost(e.content_len, e.name_len);
  map_->erase(it);
}

CachedMessage MessageCache::ToMessage(MessageId id, const Entry& e) const {
  CachedMessage m;
  m.id = id;
  m.channel_id = e.channel;
  m.guild_id = e.guild;
  m.author_id = e.author;
  m.author_bot = e.author_bot;
  const char* at = e.texts.get();
  if (e.name_len) m.author_name.assign(at, e.name_len);
  if (e.content_len) m.content.assign(at + e.name_len, e.content_len);
  return m;
}

void MessageCache::Put(const CachedMessage& m) {
  const MessageId id = m.id;
  const std::string_view name = Clamp(m.author_name, kMaxName);
  const std::string_view content = Clamp(m.content, kMaxContent);
  const size_t cost = EntryCost(content.size(), name.size());

  // The record is built before the lock is taken.
  Entry fresh;
  fresh.channel = m.channel_id;
  fresh.guild = m.guild_id;
  fresh.author = m.author_id;
  fresh.author_bot = m.author_bot;
  if (cost <= budget_ && name.size() + content.size() > 0) {
    fresh.texts.reset(new char[name.size() + content.size()]);
    if (!name.empty()) std::memcpy(fresh.texts.get(), name.data(), name.size());
    if (!content.empty()) std::memcpy(fresh.texts.get() + name.size(), content.data(), content.size());
  }
  fresh.name_len = static_cast<uint16_t>(name.size());
  fresh.content_len = static_cast<uint32_t>(content.size());

  std::unique_ptr<char[]> old_texts;  // freed after the lock is released
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_->find(id);
  if (cost > budget_) {
    if (it != map_->end()) EraseLocked(it);
    return;
  }
  if (it != map_->end()) {
    Entry& e = it->second;
    Unlink(e);
    entry_bytes_ -= EntryCost(e.content_len, e.name_len);
    old_texts = std::move(e.texts);
    e.channel = fresh.channel;
    e.guild = fresh.guild;
    e.author = fresh.author;
    e.author_bot = fresh.author_bot;
    e.texts = std::move(fresh.texts);
    e.name_len = fresh.name_len;
    e.content_len = fresh.content_len;
    PushFront(id, e);
  } else {
    auto pos = map_->emplace(id, std::move(fresh)).first;
    PushFront(id, pos->second);
  }
  entry_bytes_ += cost;
  // Evict from the oldest write until the cache fits (last of all the entry
  // just written, when it and the bucket array do not fit together).
  while (entry_bytes_ + BucketBytes() > budget_ && tail_ != nullptr) {
    EraseLocked(map_->find(tail_->id));
    ++evictions_;
  }
}

std::optional<CachedMessage> MessageCache::Get(MessageId id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_->find(id);
  if (it == map_->end()) return std::nullopt;
  return ToMessage(id, it->second);
}

std::optional<CachedMessage> MessageCache::Take(MessageId id) {
  std::unique_ptr<char[]> texts;  // freed after the lock is released
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_->find(id);
  if (it == map_->end()) return std::nullopt;
  CachedMessage m = ToMessage(id, it->second);
  texts = std::move(it->second.texts);
  EraseLocked(it);
  return m;
}

size_t MessageCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return map_->size();
}

size_t MessageCache::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entry_bytes_ + BucketBytes();
}

uint64_t MessageCache::evictions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return evictions_;
}

}  // namespace discord
