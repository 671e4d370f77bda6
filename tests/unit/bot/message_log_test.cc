// The message and channel log's pure parts: cutting texts to Discord's
// limits, the embeds, what counts as a channel change, and the record of the
// bot's own deletions (alone, and between a Bot's deletions and its
// MESSAGE_DELETE handler, against the test server and a fake session).
#include "bot/message_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bot/bot.h"
#include "unit/discord/fake_session.h"
#include "unit/id_text.h"
#include "unit/mysql/test_server.h"

namespace bot {
namespace {

using discord::AnyId;
using discord::ChannelId;
using discord::GuildId;
using discord::MessageId;
using discord::UserId;
using msglog::cutToChars;

// Counts the bytes that do not have the form 10xxxxxx, so a UTF-8 character counts once, by its
// first byte: "ğ" is two bytes and "😀" four, and each gives 1.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// What Discord counts against its 6000-character limit.
size_t embedChars(const discord::Embed& e) {
  size_t n = codePoints(e.title) + codePoints(e.description) + codePoints(e.footer_text) + codePoints(e.author_name);
  for (const auto& f : e.fields) n += codePoints(f.name) + codePoints(f.value);
  return n;
}

TEST(MessageLogCut, CutsAtCharacterBoundariesWithAnEllipsis) {
  struct Case {
    std::string text;
    // Counted in characters, not bytes, with the ellipsis included.
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"", 5, ""},
      {"kısa", 4, "kısa"},                 // exactly the limit: untouched
      {"kısalık", 4, "kıs…"},              // 4 characters, the last one the ellipsis
      {"ğğğğğ", 3, "ğğ…"},                 // two-byte letters are never split
      {"İstanbul", 1, "…"},
      {"😀😀😀", 2, "😀…"},                // four-byte characters
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
    const std::string got = cutToChars(c.text, c.max);
    EXPECT_EQ(got, c.want);
    // Holds whatever the table says, so a wrong expected text that is too long cannot pass.
    EXPECT_LE(codePoints(got), c.max);
  }
  // A long Turkish text cut to a field's 1024 characters.
  std::string longText;
  while (codePoints(longText) < 3000) longText += "çığ öğüş İıŞ ";
  // The phrase has 13 characters, so the loop stops after 231 copies at 3003, well past the limit.
  const std::string cut = cutToChars(longText, 1024);
  EXPECT_EQ(codePoints(cut), 1024u);
  // The ellipsis takes three bytes in UTF-8, hence the last three bytes.
  EXPECT_EQ(cut.substr(cut.size() - 3), "…");
}

TEST(MessageLogEmbeds, EditDeleteAndBulkStayWithinDiscordsLimits) {
  std::string huge;
  while (codePoints(huge) < 4000) huge += "Ağır bir öğle güneşi İzmir'i ısıtıyordu. ";
  discord::User author{UserId(777), "ayse", "0", "", false};

  discord::Embed edit = msglog::editEmbed(author, GuildId(111), ChannelId(333), MessageId(10), std::string("eski"), huge, "t");
  EXPECT_EQ(edit.title, "✏️ Mesaj Düzenlendi");
  EXPECT_NE(edit.description.find("<@777> (ayse)"), std::string::npos);
  EXPECT_NE(edit.description.find("https://discord.com/channels/111/333/10"), std::string::npos);
  ASSERT_EQ(edit.fields.size(), 2u);
  EXPECT_EQ(edit.fields[0].value, "eski");
  // Equal to the limit, not just within it: no more of the long text is dropped than has to be.
  EXPECT_EQ(codePoints(edit.fields[1].value), 1024u);
  EXPECT_LE(embedChars(edit), 6000u);
  // Old text not known; emptied text (an attachment alone) is never an empty field.
  discord::Embed unknown = msglog::editEmbed(author, GuildId(111), ChannelId(333), MessageId(10), std::nullopt, "", "t");
  // Discord refuses an embed with an empty field value, so both cases need a placeholder. They
  // differ: nullopt means the old text was never known, while "" is a known text without content.
  EXPECT_EQ(unknown.fields[0].value, "içerik bilinmiyor");
  EXPECT_EQ(unknown.fields[1].value, "(metin yok)");

  // Used again in the bulk loop below, where its long content makes each known message compete for
  // the embed's total.
  discord::CachedMessage kept{MessageId(10), ChannelId(333), GuildId(111), UserId(777), "ayse", false, huge};
  discord::Embed del = msglog::deleteEmbed(ChannelId(333), MessageId(10), kept, "t");
  EXPECT_EQ(del.title, "🗑️ Mesaj Silindi");
  EXPECT_NE(del.description.find("<@777> (ayse)"), std::string::npos);
  EXPECT_NE(del.description.find("<#333>"), std::string::npos);
  EXPECT_EQ(codePoints(del.fields[0].value), 1024u);
  discord::Embed gone = msglog::deleteEmbed(ChannelId(333), MessageId(10), std::nullopt, "t");
  EXPECT_EQ(gone.fields[0].value, "içerik bilinmiyor");
  // Without a cached message the author is unknown too, so the description has to say so as well
  // as the field.
  EXPECT_NE(gone.description.find("bilinmiyor"), std::string::npos);

  // 10 and 11 lie on either side of the limit of ten listed messages; 1 and 25 are well away from
  // it.
  for (size_t n : {1u, 10u, 11u, 25u}) {
    SCOPED_TRACE(n);
    std::vector<std::pair<MessageId, std::optional<discord::CachedMessage>>> deleted;
    for (size_t i = 0; i < n; ++i) {
      // Indexes 2, 5, 8 and so on have no cached message. Index 2 is the first of them, which is
      // why the check on fields[2] below needs n > 2.
      if (i % 3 == 2) {
        deleted.emplace_back(MessageId(100 + i), std::nullopt);
      } else {
        deleted.emplace_back(MessageId(100 + i), kept);
      }
    }
    discord::Embed bulk = msglog::bulkDeleteEmbed(ChannelId(333), deleted, "t");
    EXPECT_EQ(bulk.title, "🗑️ Mesaj Silindi");
    EXPECT_EQ(bulk.fields.size(), std::min<size_t>(n, 10));
    // The limit per field is not enough here. With n = 10, seven messages have the long text, and
    // 7 * 1024 = 7168 characters would already break the total of 6000, so a bulk embed has to cut
    // its texts shorter.
    EXPECT_LE(embedChars(bulk), 6000u);
    for (const auto& f : bulk.fields) EXPECT_LE(codePoints(f.value), 1024u);
    if (n > 2) {
      EXPECT_EQ(bulk.fields[2].value, "içerik bilinmiyor");
    }
    // 11 gives "+1 mesaj daha" and 25 gives "+15 mesaj daha". At 10 the text would be "+0", and at
    // 1 the unsigned subtraction wraps to a huge number; for both the check below wants the text
    // to be absent.
    const std::string more = "+" + std::to_string(n - 10) + " mesaj daha";
    EXPECT_EQ(bulk.description.find(more) != std::string::npos, n > 10) << bulk.description;
  }
}

TEST(ChannelLog, EachKindOfChangeIsNamedAndAPositionShiftIsNot) {
  discord::Channel base;
  base.id = ChannelId(333);
  base.guild_id = GuildId(111);
  base.name = "sohbet";
  base.parent_id = ChannelId(400);
  base.topic = "Genel sohbet";
  base.position = 3;
  // Type 0 is a role and type 1 a member. In Discord the @everyone role has the guild's own id, so
  // the overwrite for 111 is the one for everyone.
  base.permission_overwrites = {{AnyId(111), 0, "0", "1024"}, {AnyId(777), 1, "2048", "0"}};
  // Names are looked up through callbacks, so the comparison runs here without a session or a
  // guild cache.
  auto categoryName = [](ChannelId id) {
    return id == ChannelId(400) ? "Genel" : id == ChannelId(401) ? "Oyun" : id.str();
  };
  auto describe = [](const discord::PermissionOverwrite& o) {
    return o.type == 1 ? "<@" + o.id.str() + ">" : o.id == AnyId(111) ? std::string("@everyone") : "@rol" + o.id.str();
  };

  struct Case {
    const char* what;
    std::function<void(discord::Channel&)> change;
    std::vector<std::string> want;
  };
  // An empty list means that nothing is worth logging. Reordered overwrites belong there, so
  // overwrites have to be matched by id and not by their place in the list.
  const std::vector<Case> cases = {
      {"position only", [](discord::Channel& c) { c.position = 7; }, {}},
      {"nothing", [](discord::Channel&) {}, {}},
      {"name", [](discord::Channel& c) { c.name = "muhabbet"; }, {"**Ad:** sohbet → muhabbet"}},
      {"topic", [](discord::Channel& c) { c.topic = "Yeni konu"; }, {"**Konu:** Genel sohbet → Yeni konu"}},
      {"topic cleared", [](discord::Channel& c) { c.topic = ""; }, {"**Konu:** Genel sohbet → (yok)"}},
      {"slow mode", [](discord::Channel& c) { c.rate_limit_per_user = 30; }, {"**Yavaş mod:** kapalı → 30 sn"}},
      {"nsfw", [](discord::Channel& c) { c.nsfw = true; }, {"**NSFW:** kapalı → açık"}},
      {"category", [](discord::Channel& c) { c.parent_id = ChannelId(401); }, {"**Kategori:** Genel → Oyun"}},
      {"category removed", [](discord::Channel& c) { c.parent_id = ChannelId(); }, {"**Kategori:** Genel → (yok)"}},
      {"overwrite added",
       [](discord::Channel& c) { c.permission_overwrites.push_back({AnyId(555), 0, "1024", "0"}); },
       {"**İzin eklendi:** @rol555"}},
      {"overwrite removed", [](discord::Channel& c) { c.permission_overwrites.pop_back(); },
       {"**İzin kaldırıldı:** <@777>"}},
      {"overwrite changed", [](discord::Channel& c) { c.permission_overwrites[0].deny = "3072"; },
       {"**İzin değişti:** @everyone"}},
      {"overwrites reordered only",
       [](discord::Channel& c) { std::swap(c.permission_overwrites[0], c.permission_overwrites[1]); }, {}},
      {"several at once with a move",
       [](discord::Channel& c) {
         // The move comes along with real changes and still must not add a line of its own.
         c.position = 1;
         c.name = "duyuru";
         c.nsfw = true;
       },
       {"**Ad:** sohbet → duyuru", "**NSFW:** kapalı → açık"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that changes do not pile up from one case to the next.
    discord::Channel after = base;
    c.change(after);
    // Comparing whole lists also fixes the order of the lines and rules out extra ones.
    EXPECT_EQ(msglog::channelChanges(base, after, categoryName, describe), c.want);
  }

  discord::Channel renamed = base;
  renamed.name = "muhabbet";
  // The embed does no comparing itself: it takes finished lines, as channelChanges returns them,
  // and puts them below the line that names the channel.
  discord::Embed e = msglog::channelUpdateEmbed(renamed, {"**Ad:** sohbet → muhabbet"}, "t");
  EXPECT_EQ(e.title, "✏️ Kanal Güncellendi");
  EXPECT_EQ(e.description, "**Kanal:** <#333> (muhabbet)\n**Ad:** sohbet → muhabbet");
}

TEST(OwnDeletions, RecordedOnceForALimitedTime) {
  OwnDeletions own;
  // The time is passed to each call, so a made-up start replaces the real clock and expiry is
  // tested without sleeping.
  const auto t0 = OwnDeletions::Clock::time_point{} + std::chrono::hours(1);
  own.Record(MessageId(10), t0);
  own.Record(MessageId(11), t0);
  EXPECT_TRUE(own.Consume(MessageId(10), t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(own.Consume(MessageId(10), t0 + std::chrono::seconds(2))) << "once only";
  // Never recorded, so this is someone else's deletion.
  EXPECT_FALSE(own.Consume(MessageId(12), t0));
  // Expired after kKeep.
  EXPECT_FALSE(own.Consume(MessageId(11), t0 + OwnDeletions::kKeep));
  // A refused deletion is forgotten.
  own.Record(MessageId(13), t0);
  // Leaves the entry unusable well before its time is up, unlike the expiry above.
  own.Forget(MessageId(13));
  EXPECT_FALSE(own.Consume(MessageId(13), t0));
  // Recorded again: the later recording counts.
  own.Record(MessageId(14), t0);
  // At minute 12 this recording is 3 minutes old and the first one 12. The check tells them apart
  // only while kKeep is more than 3 and at most 12 minutes.
  own.Record(MessageId(14), t0 + std::chrono::minutes(9));
  EXPECT_TRUE(own.Consume(MessageId(14), t0 + std::chrono::minutes(12)));
  // Bounded.
  for (size_t i = 0; i < OwnDeletions::kMax + 50; ++i) own.Record(MessageId(1000 + i), t0 + std::chrono::minutes(20));
  EXPECT_LE(own.size(), OwnDeletions::kMax);
  // The last id the loop recorded. Making room has to cost other entries, not the newest, whose
  // delete event may still be on its way.
  EXPECT_TRUE(own.Consume(MessageId(1000 + OwnDeletions::kMax + 49), t0 + std::chrono::minutes(20)));
}

// The bot leaves its own deletions out of the log, but only those Discord
// carried out: a refused one is logged when the message goes later.
TEST(OwnDeletions, OnlyDeletionsThatWentAreLeftOutOfTheLog) {
  REQUIRE_TEST_SERVER();
  // Locals go in reverse order: the session before the Bot whose executor it uses, and the Bot
  // before its database.
  testing_db::TestDatabase tdb;
  Config config;
  config.Token = "test-token";
  config.DatabaseDSN = tdb.dsn();
  config.GeneralLogChannel = "900";
  util::Result<std::unique_ptr<Bot>> created = Bot::NewBot(config);
  ASSERT_TRUE(created.ok()) << created.status().message();
  Bot& b = **created;
  const util::Executor ex = b.runtime->executor();
  discord::testing::FakeSession session(ex);
  // Counts over all requests so far, and counts a post even when the fake refuses it. An unchanged
  // number therefore means that no new post was tried.
  auto logPosts = [&] {
    int n = 0;
    for (const discord::RestRequest& r : session.requests()) n += r.method == "POST" && r.path == "/channels/900/messages";
    return n;
  };

  // The fake answers nothing: Discord refused the deletion.
  ASSERT_FALSE(util::RunBlocking(ex, b.deleteMessage(session, ChannelId(333), MessageId(10))));
  // The same message is now deleted after all. Had the refused attempt left its record behind, the
  // handler would take this event for the bot's own and log nothing.
  const discord::MessageDelete first{MessageId(10), ChannelId(333), GuildId(111), std::nullopt};
  util::RunBlocking(ex, b.onMessageDelete(session, first));
  EXPECT_EQ(logPosts(), 1) << "a deletion that did not happen is not the bot's";

  // Deletions now succeed with an empty body, while a log post would still fail but be counted.
  session.SetAnswer([](const discord::RestRequest& r) -> util::Result<std::string> {
    if (r.method == "DELETE") return std::string();
    return util::Status::Unavailable("the fake sends nothing");
  });
  // Has to finish before the handler runs, as the handler looks for the record this call leaves.
  ASSERT_TRUE(util::RunBlocking(ex, b.deleteMessage(session, ChannelId(333), MessageId(11))));
  const discord::MessageDelete second{MessageId(11), ChannelId(333), GuildId(111), std::nullopt};
  util::RunBlocking(ex, b.onMessageDelete(session, second));
  // Still 1, the post for message 10.
  EXPECT_EQ(logPosts(), 1) << "the bot's own deletion is not logged";
}

}  // namespace
}  // namespace bot
