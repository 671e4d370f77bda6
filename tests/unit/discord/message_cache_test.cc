// The message-content cache: entries, least-recently-written eviction, the
// byte budget and what its accounting is worth against the real heap.
#include "discord/message_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "unit/id_text.h"

namespace discord {
namespace {

CachedMessage Msg(uint64_t id, std::string content, std::string name = "ayse") {
  CachedMessage m;
  m.id = MessageId(id);
  m.channel_id = ChannelId(333);
  m.guild_id = GuildId(111);
  m.author_id = UserId(777);
  m.author_name = std::move(name);
  m.content = std::move(content);
  return m;
}

// About 1 KB of Turkish text (two-byte letters included).
std::string TurkishKB() {
  std::string s;
  while (s.size() < 1000) s += "Çağrı ışığı söndürdü, öğle güneşi İstanbul'u ısıttı. ";
  return s;
}

TEST(MessageCache, KeepsReplacesAndTakesEntries) {
  MessageCache cache(1 << 20);
  CachedMessage m = Msg(1300000000000000001, "merhaba dünya");
  cache.Put(m);
  std::optional<CachedMessage> got = cache.Get(m.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, m.id);
  EXPECT_EQ(got->channel_id, "333");
  EXPECT_EQ(got->guild_id, "111");
  EXPECT_EQ(got->author_id, "777");
  EXPECT_EQ(got->author_name, "ayse");
  EXPECT_EQ(got->content, "merhaba dünya");

  // A second write under the same ID replaces the first (an edit).
  cache.Put(Msg(1300000000000000001, "düzenlendi"));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.Get(m.id)->content, "düzenlendi");

  // Empty texts and a DM (no guild) are kept as such.
  CachedMessage empty = Msg(5, "", "");
  empty.guild_id = GuildId();
  cache.Put(empty);
  ASSERT_TRUE(cache.Get(MessageId(5)));
  EXPECT_EQ(cache.Get(MessageId(5))->content, "");
  EXPECT_EQ(cache.Get(MessageId(5))->guild_id, "");

  std::optional<CachedMessage> taken = cache.Take(m.id);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->content, "düzenlendi");
  EXPECT_FALSE(cache.Get(m.id));
  EXPECT_FALSE(cache.Take(m.id));
  EXPECT_EQ(cache.size(), 1u);

  // "0" is a snowflake and kept like any other. (Text that is no snowflake
  // never gets this far: the decoder refuses it.)
  cache.Put(Msg(0, "x"));
  EXPECT_TRUE(cache.Get(MessageId(0)));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(MessageCache, EvictsTheLeastRecentlyWrittenFirst) {
  const size_t cost = MessageCache::EntryCost(100, 4);
  // Room for about 10 entries and the bucket array.
  MessageCache cache(10 * cost + 512);
  const std::string text(100, 'a');
  for (uint64_t id = 1; id <= 20; ++id) cache.Put(Msg(id, text));
  const size_t kept = cache.size();  // as many as fit
  ASSERT_GE(kept, 8u);
  ASSERT_LT(kept, 20u);
  ASSERT_LE(cache.bytes(), cache.budget());

  // Reading the oldest does not save it; writing the second oldest again does.
  const uint64_t oldest = 20 - kept + 1;
  ASSERT_TRUE(cache.Get(MessageId(oldest)));
  cache.Put(Msg(oldest + 1, text));
  cache.Put(Msg(100, text));
  EXPECT_FALSE(cache.Get(MessageId(oldest))) << "the oldest write goes first";
  EXPECT_TRUE(cache.Get(MessageId(oldest + 1))) << "rewritten, so now among the newest";
  EXPECT_TRUE(cache.Get(MessageId(100)));
  EXPECT_GE(cache.evictions(), 1u);

  // Filling it up again with new IDs leaves only the newest ones.
  for (uint64_t id = 1000; id < 1100; ++id) cache.Put(Msg(id, text));
  EXPECT_LE(cache.bytes(), cache.budget());
  EXPECT_EQ(cache.size(), kept);
  for (uint64_t id = 1100 - kept; id < 1100; ++id) {
    EXPECT_TRUE(cache.Get(MessageId(id))) << id;
  }
  EXPECT_FALSE(cache.Get(MessageId(1100 - kept - 1)));
}

TEST(MessageCache, BudgetHoldsAndTooLargeEntriesAreNotKept) {
  const std::string kb = TurkishKB();
  MessageCache cache(1 << 20);  // 1 MiB
  for (uint64_t id = 1; id <= 100000; ++id) {
    cache.Put(Msg(id, kb));
    if (id % 997 == 0) {
      ASSERT_LE(cache.bytes(), cache.budget()) << id;
    }
  }
  EXPECT_LE(cache.bytes(), cache.budget());
  // Full: within one entry of the budget.
  EXPECT_GT(cache.bytes() + MessageCache::EntryCost(kb.size(), 4), cache.budget());
  const size_t perEntry = MessageCache::EntryCost(kb.size(), 4);
  EXPECT_GT(perEntry, kb.size() + 64) << "records, list links and heap headers count too";
  EXPECT_NEAR(static_cast<double>(cache.size()), (1 << 20) / static_cast<double>(perEntry + 8),
              cache.size() * 0.05);

  // An entry larger than the whole budget is not kept, and its older copy
  // goes with it (it is out of date).
  MessageCache small(4096);
  small.Put(Msg(7, "kısa"));
  ASSERT_TRUE(small.Get(MessageId(7)));
  small.Put(Msg(7, std::string(5000, 'x')));
  EXPECT_FALSE(small.Get(MessageId(7)));
  EXPECT_EQ(small.size(), 0u);

  // Taking everything out gives the entries' bytes back.
  MessageCache drained(1 << 20);
  for (uint64_t id = 1; id <= 50; ++id) drained.Put(Msg(id, kb));
  for (uint64_t id = 1; id <= 50; ++id) ASSERT_TRUE(drained.Take(MessageId(id)));
  EXPECT_LT(drained.bytes(), 1024u);  // the bucket array alone
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MUHAFIZ_REAL_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MUHAFIZ_REAL_MALLOC 0
#endif
#endif
#ifndef MUHAFIZ_REAL_MALLOC
#define MUHAFIZ_REAL_MALLOC 1
#endif

// The accounting against glibc's own count of the bytes in use: the cache
// says what it really holds, not just the lengths of its texts.
TEST(MessageCache, AccountingMatchesTheHeap) {
  if (!MUHAFIZ_REAL_MALLOC) GTEST_SKIP() << "a sanitizer replaces malloc";
  for (const std::string& content : {TurkishKB(), std::string(100, 'm')}) {
    SCOPED_TRACE(content.size());
    std::vector<CachedMessage> input;
    for (uint64_t id = 1; id <= 20000; ++id) input.push_back(Msg(1300000000000000000 + id, content));
    const size_t before = mallinfo2().uordblks;
    auto cache = std::make_unique<MessageCache>(size_t{1} << 30);
    for (const CachedMessage& m : input) cache->Put(m);
    const size_t used = mallinfo2().uordblks - before;
    if (used == 0) GTEST_SKIP() << "mallinfo2 reports nothing here";
    const double ratio = static_cast<double>(cache->bytes()) / static_cast<double>(used);
    EXPECT_GT(ratio, 0.95) << "accounted " << cache->bytes() << ", heap " << used;
    EXPECT_LT(ratio, 1.05) << "accounted " << cache->bytes() << ", heap " << used;
  }
}

TEST(MessageCache, ManyThreadsAtOnceKeepTheBudget) {
  const std::string text(300, 'z');
  MessageCache cache(64 * 1024);
  std::atomic<bool> overBudget{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 1; i <= 5000; ++i) {
        const uint64_t id = t * 1000000 + i;
        cache.Put(Msg(id, text));
        if (i % 3 == 0) (void)cache.Get(MessageId(id - 1));
        if (i % 7 == 0) (void)cache.Take(MessageId(id - 2));
        if (cache.bytes() > cache.budget()) overBudget = true;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(overBudget);
  EXPECT_GT(cache.size(), 0u);
  EXPECT_LE(cache.bytes(), cache.budget());
}

}  // namespace
}  // namespace discord
