// Bot::reloadBadWords against the real test server: words added while the
// message filter reads the list are in use after the last reload, and
// readers never see a half-swapped list (run under ThreadSanitizer too).
// The reloads run as the commands run them: coroutines on the bot's
// runtime, the database calls on its database threads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bot/bot.h"
#include "unit/mysql/test_server.h"

namespace bot {
namespace {

using testing_db::TestDatabase;

TEST(BadWordReload, WordsAddedWhileMessagesAreFilteredAreAllInUseAfterwards) {
  REQUIRE_TEST_SERVER();
  TestDatabase tdb;
  Config config;
  config.Token = "test-token";
  config.DatabaseDSN = tdb.dsn();
  util::Result<std::unique_ptr<Bot>> created = Bot::NewBot(config);
  ASSERT_TRUE(created.ok()) << created.status().message();
  Bot& b = **created;

  constexpr int kWriters = 4, kWordsEach = 15;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // Readers do what the message filter does, as often as they can.
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::shared_lock<std::shared_mutex> lock(b.badWordsMu);
        (void)b.badWordMatcher.Matches("bu mesajda kelime-0-0 olabilir");
        if (b.badWords.size() > kWriters * kWordsEach) failures.fetch_add(1);
      }
    });
  }
  // Writers add a word and reload, like !kufurekle, all at once.
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWordsEach; ++i) {
        const std::string word = "kelime-" + std::to_string(w) + "-" + std::to_string(i);
        if (!b.db->AddBadWord(word, discord::UserId(1)).ok() || !util::RunBlocking(b.runtime->executor(), b.reloadBadWords()).ok()) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);

  // The reload that started last saw every word, and its list is the one in use.
  std::shared_lock<std::shared_mutex> lock(b.badWordsMu);
  EXPECT_EQ(b.badWords.size(), static_cast<size_t>(kWriters * kWordsEach));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kWordsEach; ++i) {
      const std::string word = "kelime-" + std::to_string(w) + "-" + std::to_string(i);
      EXPECT_TRUE(b.badWordMatcher.Matches("şunu yazdı: " + word + "!")) << word;
    }
  }
}

}  // namespace
}  // namespace bot
