// The in-memory set of open tickets' channels: the answers before and after
// its load, and changes made while the load's rows were being read.
#include "bot/open_tickets.h"

#include <gtest/gtest.h>

#include <string>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace bot {
namespace {

using Found = OpenTickets::Found;

// Channels by name: each name its own ID, the same one every time.
discord::ChannelId C(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, uint64_t> ids;
  std::lock_guard<std::mutex> lock(mu);
  return discord::ChannelId(ids.try_emplace(name, ids.size() + 1).first->second);
}

// Rows as the database gives them: (channel, ticket ID).
std::vector<std::pair<discord::ChannelId, std::string>> Rows(
    const std::vector<std::pair<std::string, std::string>>& named) {
  std::vector<std::pair<discord::ChannelId, std::string>> rows;
  for (const auto& [name, ticket] : named) rows.emplace_back(C(name), ticket);
  return rows;
}

Found FindIn(const OpenTickets& t, const std::string& channel, std::string* ticket = nullptr) {
  std::string id;
  Found f = t.Find(C(channel), &id);
  if (ticket) *ticket = id;
  return f;
}

TEST(OpenTickets, UnknownUntilLoadedThenEveryOtherChannelIsNone) {
  OpenTickets t;
  EXPECT_FALSE(t.loaded());
  // Not loaded: the caller must look the channel up itself.
  EXPECT_EQ(FindIn(t, "c1"), Found::kUnknown);
  t.Load(Rows({{"c1", "T-1"}, {"c2", "T-2"}}));
  EXPECT_TRUE(t.loaded());
  std::string ticket;
  EXPECT_EQ(FindIn(t, "c1", &ticket), Found::kTicket);
  EXPECT_EQ(ticket, "T-1");
  EXPECT_EQ(FindIn(t, "general"), Found::kNone);

  t.Opened(C("c3"), "T-3");
  EXPECT_EQ(FindIn(t, "c3", &ticket), Found::kTicket);
  EXPECT_EQ(ticket, "T-3");
  t.Forget(C("c1"));  // closed
  EXPECT_EQ(FindIn(t, "c1"), Found::kNone);
  t.Forget(C("never-a-ticket"));  // any deleted channel
  EXPECT_EQ(t.size(), 2u);

  // A second load (there is none in the bot) changes nothing.
  t.Load(Rows({{"c1", "T-1"}}));
  EXPECT_EQ(FindIn(t, "c1"), Found::kNone);
}

// The rows of a load were read before changes the bot made meanwhile: a
// ticket opened meanwhile stays, one closed (or whose channel went) is not
// brought back by an older row, and the newest ticket of a channel wins.
TEST(OpenTickets, ChangesMadeBeforeTheLoadWinOverItsRows) {
  OpenTickets t;
  t.Opened(C("opened"), "T-new");
  EXPECT_EQ(FindIn(t, "opened"), Found::kTicket);  // known before the load
  EXPECT_EQ(FindIn(t, "other"), Found::kUnknown);
  t.Opened(C("closed"), "T-c");
  t.Forget(C("closed"));
  t.Forget(C("deleted"));
  EXPECT_EQ(FindIn(t, "closed"), Found::kUnknown);

  // Newest first, as Database::OpenTicketChannels reads them.
  t.Load(Rows({{"opened", "T-old"}, {"closed", "T-c"}, {"deleted", "T-d"}, {"kept", "T-newer"}, {"kept", "T-older"}}));
  std::string ticket;
  EXPECT_EQ(FindIn(t, "opened", &ticket), Found::kTicket);
  EXPECT_EQ(ticket, "T-new");
  EXPECT_EQ(FindIn(t, "closed"), Found::kNone);
  EXPECT_EQ(FindIn(t, "deleted"), Found::kNone);
  EXPECT_EQ(FindIn(t, "kept", &ticket), Found::kTicket);
  EXPECT_EQ(ticket, "T-newer");

  // Once loaded, a forgotten channel is simply gone; a later open counts.
  t.Forget(C("kept"));
  t.Opened(C("kept"), "T-again");
  EXPECT_EQ(FindIn(t, "kept", &ticket), Found::kTicket);
  EXPECT_EQ(ticket, "T-again");
}

// Readers and writers at once (for the thread sanitizer).
TEST(OpenTickets, ConcurrentReadersAndWriters) {
  OpenTickets t;
  // The channels of writer w: channels[w][0..49] (named before the threads start).
  std::vector<discord::ChannelId> channels[2];
  for (int w = 0; w < 2; ++w) {
    for (int k = 0; k < 50; ++k) channels[w].push_back(C("c" + std::to_string(w) + "-" + std::to_string(k)));
  }
  const std::vector<std::pair<discord::ChannelId, std::string>> rows = Rows({{"c0-1", "T"}});
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&t, &channels, w] {
      for (int i = 0; i < 2000; ++i) {
        const discord::ChannelId ch = channels[w][i % 50];
        t.Opened(ch, "T" + std::to_string(i));
        t.Forget(ch);
      }
    });
  }
  threads.emplace_back([&t, &rows] { t.Load(rows); });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&t, &channels] {
      std::string id;
      for (int i = 0; i < 4000; ++i) (void)t.Find(channels[1][i % 50], &id);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_TRUE(t.loaded());
  EXPECT_EQ(t.size(), 0u);  // every writer ended with Forget; the load's row was forgotten before or after
}

}  // namespace
}  // namespace bot
