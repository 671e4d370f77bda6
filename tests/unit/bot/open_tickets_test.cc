// The in-memory set of open tickets' channels: the answers before and after
// its load, and changes made while the load's rows were being read.
#include "bot/open_tickets.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace bot {
namespace {

using Found = OpenTickets::Found;

Found FindIn(const OpenTickets& t, const std::string& channel, std::string* ticket = nullptr) {
  std::string id;
  Found f = t.Find(channel, &id);
  if (ticket) *ticket = id;
  return f;
}

TEST(OpenTickets, UnknownUntilLoadedThenEveryOtherChannelIsNone) {
  OpenTickets t;
  EXPECT_FALSE(t.loaded());
  // Not loaded: the caller must look the channel up itself.
  EXPECT_EQ(FindIn(t, "c1"), Found::kUnknown);
  t.Load({{"c1", "T-1"}, {"c2", "T-2"}});
  EXPECT_TRUE(t.loaded());
  std::string ticket;
  EXPECT_EQ(FindIn(t, "c1", &ticket), Found::kTicket);
  EXPECT_EQ(ticket, "T-1");
  EXPECT_EQ(FindIn(t, "general"), Found::kNone);

  t.Opened("c3", "T-3");
  EXPECT_EQ(FindIn(t, "c3", &ticket), Found::kTicket);
  EXPECT_EQ(ticket, "T-3");
  t.Forget("c1");  // closed
  EXPECT_EQ(FindIn(t, "c1"), Found::kNone);
  t.Forget("never-a-ticket");  // any deleted channel
  EXPECT_EQ(t.size(), 2u);

  // A second load (there is none in the bot) changes nothing.
  t.Load({{"c1", "T-1"}});
  EXPECT_EQ(FindIn(t, "c1"), Found::kNone);
}

// The rows of a load were read before changes the bot made meanwhile: a
// ticket opened meanwhile stays, one closed (or whose channel went) is not
// brought back by an older row, and the newest ticket of a channel wins.
TEST(OpenTickets, ChangesMadeBeforeTheLoadWinOverItsRows) {
  OpenTickets t;
  t.Opened("opened", "T-new");
  EXPECT_EQ(FindIn(t, "opened"), Found::kTicket);  // known before the load
  EXPECT_EQ(FindIn(t, "other"), Found::kUnknown);
  t.Opened("closed", "T-c");
  t.Forget("closed");
  t.Forget("deleted");
  EXPECT_EQ(FindIn(t, "closed"), Found::kUnknown);

  // Newest first, as Database::OpenTicketChannels reads them.
  t.Load({{"opened", "T-old"}, {"closed", "T-c"}, {"deleted", "T-d"}, {"kept", "T-newer"}, {"kept", "T-older"}});
  std::string ticket;
  EXPECT_EQ(FindIn(t, "opened", &ticket), Found::kTicket);
  EXPECT_EQ(ticket, "T-new");
  EXPECT_EQ(FindIn(t, "closed"), Found::kNone);
  EXPECT_EQ(FindIn(t, "deleted"), Found::kNone);
  EXPECT_EQ(FindIn(t, "kept", &ticket), Found::kTicket);
  EXPECT_EQ(ticket, "T-newer");

  // Once loaded, a forgotten channel is simply gone; a later open counts.
  t.Forget("kept");
  t.Opened("kept", "T-again");
  EXPECT_EQ(FindIn(t, "kept", &ticket), Found::kTicket);
  EXPECT_EQ(ticket, "T-again");
}

// Readers and writers at once (for the thread sanitizer).
TEST(OpenTickets, ConcurrentReadersAndWriters) {
  OpenTickets t;
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&t, w] {
      for (int i = 0; i < 2000; ++i) {
        const std::string ch = "c" + std::to_string(w) + "-" + std::to_string(i % 50);
        t.Opened(ch, "T" + std::to_string(i));
        t.Forget(ch);
      }
    });
  }
  threads.emplace_back([&t] { t.Load({{"c0-1", "T"}}); });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&t] {
      std::string id;
      for (int i = 0; i < 4000; ++i) (void)t.Find("c1-" + std::to_string(i % 50), &id);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_TRUE(t.loaded());
  EXPECT_EQ(t.size(), 0u);  // every writer ended with Forget; the load's row was forgotten before or after
}

}  // namespace
}  // namespace bot
