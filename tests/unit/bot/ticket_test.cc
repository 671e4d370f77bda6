// Pure rules of the ticket desk: kinds, IDs, channel names and the payloads
// it posts. The flows themselves run end to end in
// tests/integration/ticket*.test.mjs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bot/transcript.h"
#include "unit/id_text.h"

namespace bot {
namespace {

using discord::UserId;

TEST(TicketKinds, TableAndLookup) {
  const auto& kinds = ticketKinds();
  // Fatal on purpose: the lines below index both entries.
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_STREQ(kinds[0].customID, "ticket_sales");
  EXPECT_STREQ(kinds[0].typeKey, "sales");
  EXPECT_STREQ(kinds[0].displayName, "Satış Öncesi Destek");
  EXPECT_STREQ(kinds[0].channelPrefix, "satis-");
  EXPECT_STREQ(kinds[1].customID, "ticket_sponsor");
  EXPECT_STREQ(kinds[1].typeKey, "sponsor");
  EXPECT_STREQ(kinds[1].displayName, "Sponsorluk/İşbirliği");
  EXPECT_STREQ(kinds[1].channelPrefix, "sponsorluk-");

  // Compares addresses, not contents: the lookup must return a pointer into the very table that
  // ticketKinds() refers to, so that table has to stay in place between calls.
  EXPECT_EQ(ticketKindByCustomID("ticket_sales"), &kinds[0]);
  EXPECT_EQ(ticketKindByCustomID("ticket_sponsor"), &kinds[1]);
  // The match is exact, with no trimming, case folding or prefix matching, and a miss gives a null
  // pointer that callers have to check.
  for (const char* other : {"ticket_", "ticket_Sales", "ticket_sales ", "sales", ""})
    EXPECT_EQ(ticketKindByCustomID(other), nullptr) << other;

  EXPECT_EQ(ticketTypeName("sales"), "Satış Öncesi Destek");
  EXPECT_EQ(ticketTypeName("sponsor"), "Sponsorluk/İşbirliği");
  // An unknown key comes back unchanged, so a ticket stored with a type outside the table still
  // shows some text.
  EXPECT_EQ(ticketTypeName("other"), "other");
  EXPECT_EQ(ticketTypeName(""), "");
}

// The cut applies to the decimal text of the user ID, and a shorter ID is used whole: 1234 stays
// "1234" without padding.
TEST(TicketID, FirstEightCharactersAndUnixSeconds) {
  EXPECT_EQ(makeTicketID(UserId(123456789012345678), 1767225600), "TICKET-12345678-1767225600");
  EXPECT_EQ(makeTicketID(UserId(12345678), 5), "TICKET-12345678-5");
  EXPECT_EQ(makeTicketID(UserId(1234), 0), "TICKET-1234-0");
  // Users sharing their first eight digits get the same ID in one second.
  EXPECT_EQ(makeTicketID(UserId(111111119), 7), makeTicketID(UserId(111111112), 7));
}

// Blanks and underscores each become one hyphen and runs are not merged, so "a  b__c" gives
// "a--b--c". Letters outside ASCII are kept, only lowered.
TEST(TicketChannelName, Rule) {
  const TicketKind& sales = ticketKinds()[0];
  const TicketKind& sponsor = ticketKinds()[1];
  struct Case { const char* user; const TicketKind* kind; std::string want; } cases[] = {
      {"Ali_Veli Test", &sponsor, "sponsorluk-ali-veli-test"},
      {"ali", &sales, "satis-ali"},
      // Simple lower case without Turkish rules: I and İ both become i.
      {"IŞIK_İlker", &sales, "satis-işik-ilker"},
      {"a  b__c", &sales, "satis-a--b--c"},
      {"ÇĞÖÜ", &sales, "satis-çğöü"},
  };
  for (const auto& c : cases) EXPECT_EQ(ticketChannelName(c.user, *c.kind), c.want) << c.user;
}

TEST(TicketChannelName, CutToHundredBytesAtACharacterBoundary) {
  // "satis-" is 6 bytes; 46 two-byte characters would end at byte 98, the
  // 47th would straddle byte 100.
  std::string user;
  // 120 bytes, well past what fits after the prefix, so the cut is sure to happen.
  for (int i = 0; i < 60; ++i) user += "ş";
  // The extra "x" makes the fixed part 7 bytes long and leaves 93, an odd number. 46 two-byte
  // letters fill 92 of them, and the last byte stays unused rather than holding half a letter.
  std::string name = ticketChannelName("x" + user, ticketKinds()[0]);
  EXPECT_EQ(name.size(), 99u);  // "satis-x" (7) + 46 * 2
  EXPECT_EQ(name.rfind("satis-xş", 0), 0u);
  // A lead byte has its two top bits set (11xxxxxx), while the second byte of "ş", 9F, has 10.
  EXPECT_NE(static_cast<unsigned char>(name.back()) & 0xC0, 0xC0);  // no dangling lead byte

  std::string ascii = ticketChannelName(std::string(200, 'A'), ticketKinds()[1]);
  // One-byte letters use the limit up to its last byte: 11 for the prefix and 89 letters make 100.
  EXPECT_EQ(ascii, "sponsorluk-" + std::string(89, 'a'));
}

TEST(TicketPanel, EmbedAndButtons) {
  discord::Embed e = ticketPanelEmbed("2026-12-14T11:16:28+03:00");
  EXPECT_EQ(e.title, "🎫 Ticket Sistemi");
  EXPECT_EQ(e.description,
            "Aşağıdaki butonlardan birini seçerek ticket oluşturabilirsiniz.\n\n"
            "**Satış Öncesi Destek:** Ürünlerimiz hakkında bilgi almak için\n"
            "**Sponsorluk/İşbirliği:** İşbirliği ve sponsorluk teklifleri için");
  // 0x5865F2 in decimal, the same colour as #5865f2 in the transcript's style sheet.
  EXPECT_EQ(e.color, 5793266);
  EXPECT_EQ(e.timestamp, "2026-12-14T11:16:28+03:00");
  // These parts must stay empty so that the panel shows nothing but title, text and time.
  EXPECT_TRUE(e.fields.empty());
  EXPECT_TRUE(e.footer_text.empty());
  EXPECT_TRUE(e.author_name.empty());
  EXPECT_TRUE(e.thumbnail_url.empty());

  // The custom IDs are the keys that ticketKindByCustomID looks up, so a button whose ID drifted
  // from the table would open no ticket. Styles 1 and 3 are Discord's primary and success buttons.
  discord::ActionRow row = ticketPanelRow();
  ASSERT_EQ(row.buttons.size(), 2u);
  EXPECT_EQ(row.buttons[0].label, "Satış Öncesi Destek");
  EXPECT_EQ(row.buttons[0].style, 1);
  EXPECT_EQ(row.buttons[0].emoji_name, "\xF0\x9F\x92\xAC");  // U+1F4AC
  EXPECT_EQ(row.buttons[0].custom_id, "ticket_sales");
  EXPECT_EQ(row.buttons[1].label, "Sponsorluk/İşbirliği");
  EXPECT_EQ(row.buttons[1].style, 3);
  EXPECT_EQ(row.buttons[1].emoji_name, "\xF0\x9F\xA4\x9D");  // U+1F91D
  EXPECT_EQ(row.buttons[1].custom_id, "ticket_sponsor");
}

// The @everyone role shares the guild's ID, which is why the first entry has ID 100. It denies
// access to the whole server, and the entries after it give access back to the opener, the bot and
// the staff.
TEST(TicketChannel, OverwritesInOrder) {
  // Guild 100 (its @everyone role), member 200, bot 300, staff roles 401 and 402.
  using discord::RoleId;
  const discord::GuildId g(100);
  const discord::UserId u(200), b(300);
  const RoleId r1(401), r2(402);
  auto o = ticketChannelOverwrites(g, u, b, {r1, r2});
  ASSERT_EQ(o.size(), 5u);
  // Type 0 is a role and 1 a member; a wrong type would make Discord apply the entry to the wrong
  // kind of ID. Allow and deny are decimal bit sets sent as text.
  struct Want { const char* id; int type; const char* allow; const char* deny; } want[] = {
      {"100", 0, "0", "261120"},
      {"200", 1, "68608", "0"},
      {"300", 1, "257040", "0"},
      {"401", 0, "261120", "0"},
      {"402", 0, "261120", "0"},
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(o[i].id, want[i].id) << i;
    EXPECT_EQ(o[i].type, want[i].type) << i;
    EXPECT_EQ(o[i].allow, want[i].allow) << i;
    EXPECT_EQ(o[i].deny, want[i].deny) << i;
  }
  // The bit sets are what their names say.
  EXPECT_EQ(261120u, 0x3FC00u);
  // View channel, send messages and read history: 1024 + 2048 + 65536 = 68608. The opener gets
  // these three, against the eight bits (10 to 17) that staff get.
  EXPECT_EQ(68608u, (1u << 10) | (1u << 11) | (1u << 16));
  // The bot: manage channels (4), view (10), send (11), manage messages
  // (13), embed links (14), attach files (15), read history (16), mention
  // all roles (17); no Administrator (3), no Manage Roles (28).
  EXPECT_EQ(257040u, (1u << 4) | (1u << 10) | (1u << 11) | (1u << 13) | (1u << 14) | (1u << 15) | (1u << 16) |
                         (1u << 17));
  EXPECT_EQ(staffRolePing({r1, r2}), "<@&401> <@&402>");
  // A staff role that is not set gets no overwrite and no mention.
  auto one = ticketChannelOverwrites(g, u, b, {RoleId(), r2});
  // The unset role is dropped rather than left as a gap, so 402 moves up to index 3.
  ASSERT_EQ(one.size(), 4u);
  EXPECT_EQ(one[3].id, "402");
  // No blank is left where the unset role would have stood.
  EXPECT_EQ(staffRolePing({RoleId(), r2}), "<@&402>");
}

// The kind supplies the title, while the ticket ID is put in backquotes so that Discord shows it
// as code. The time is copied as given, which is why a plain "T" will do here.
TEST(TicketChannel, GreetingEmbed) {
  discord::Embed e = ticketGreetingEmbed(ticketKinds()[1], "TICKET-1-2", UserId(42), "T");
  EXPECT_EQ(e.title, "🎫 Sponsorluk/İşbirliği");
  EXPECT_EQ(e.description,
            "Merhaba, bizimle iletişime geçtiğiniz için teşekkür ederiz. Sizlere nasıl yardımcı olabiliriz?");
  EXPECT_EQ(e.color, 5793266);
  ASSERT_EQ(e.fields.size(), 2u);
  EXPECT_EQ(e.fields[0].name, "Ticket ID");
  EXPECT_EQ(e.fields[0].value, "`TICKET-1-2`");
  EXPECT_TRUE(e.fields[0].inline_);
  EXPECT_EQ(e.fields[1].name, "Kullanıcı");
  EXPECT_EQ(e.fields[1].value, "<@!42>");
  EXPECT_TRUE(e.fields[1].inline_);
  EXPECT_EQ(e.footer_text, "Ticket'ı kapatmak için !ticketkapat komutunu kullanabilirsiniz.");
  EXPECT_EQ(e.timestamp, "T");
}

// An embed is not HTML, so "a<b" stays as it is here, unlike in the transcript page. Each name is
// paired with its own user ID in brackets, which still identifies the user when the name is a
// placeholder such as "Bilinmiyor".
TEST(Transcript, SummaryEmbedAndFileName) {
  EXPECT_EQ(transcriptFileName("TICKET-1-2"), "ticket-TICKET-1-2.html");
  discord::Embed e = transcriptSummaryEmbed("TICKET-1-2", "Satış Öncesi Destek", "a<b", UserId(1),
                                            "Bilinmiyor", UserId(2), 7, "T");
  EXPECT_EQ(e.title, "📋 Ticket Transcript - TICKET-1-2");
  EXPECT_EQ(e.description,
            "Ticket transcript HTML dosyası olarak ekte gönderilmiştir.\n\n**Dosya:** `ticket-TICKET-1-2.html`");
  EXPECT_EQ(e.color, 5793266);
  // Guards the loop below, which reads four fields.
  ASSERT_EQ(e.fields.size(), 4u);
  const char* want[][2] = {{"Ticket Tipi", "Satış Öncesi Destek"},
                           {"Açan Kullanıcı", "a<b (1)"},
                           {"Kapatan Kullanıcı", "Bilinmiyor (2)"},
                           {"Mesaj Sayısı", "7 mesaj"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(e.fields[i].name, want[i][0]);
    EXPECT_EQ(e.fields[i].value, want[i][1]);
    EXPECT_TRUE(e.fields[i].inline_);
  }
  EXPECT_EQ(e.timestamp, "T");
}

}  // namespace
}  // namespace bot
