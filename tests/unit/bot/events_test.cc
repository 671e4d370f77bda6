// Pure helpers of the membership and audit-log handlers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bot/events_internal.h"
#include "unit/id_text.h"

namespace bot::events {
namespace {

// Fills only the four user fields these tests vary and leaves the rest as the type's defaults. The
// id is given as text and becomes a typed ID through `IdOf`, so "777" here is what later shows up
// in the URL path or as a mention.
discord::User makeUser(std::string id, std::string avatar, std::string discriminator,
                       std::string username = "ayse") {
  discord::User u;
  u.id = discord::IdOf<discord::UserId>(id);
  u.avatar = std::move(avatar);
  u.discriminator = std::move(discriminator);
  u.username = std::move(username);
  return u;
}

// Two paths are covered. A non-empty avatar hash gives `/avatars/<id>/<hash>`, and an empty one
// falls back to `/embed/avatars/<n>`, where n is the discriminator modulo 5. The requested size is
// appended to both.
TEST(AvatarURL, Variants) {
  struct Case {
    const char* name;
    std::string base;
    discord::User user;
    std::string size;
    std::string want;
  };
  const std::string cdn = "https://cdn.example";
  // Worked fallbacks: "1237" gives 1237 % 5 = 2 and "0005" gives 0. "-3" must give 2, whereas a
  // plain C++ `-3 % 5` is -3. "12x4" has to be rejected as a whole, since reading just the leading
  // 12 would give 2 instead of the expected 0. "ba_x" stays a png because only a leading "a_"
  // marks an animated avatar.
  const Case cases[] = {
      {"custom png", cdn, makeUser("777", "abc123", "0"), "256", cdn + "/avatars/777/abc123.png?size=256"},
      {"animated gif", cdn, makeUser("777", "a_1f2e", "0"), "128", cdn + "/avatars/777/a_1f2e.gif?size=128"},
      {"a_ only at the start", cdn, makeUser("7", "ba_x", "1"), "128", cdn + "/avatars/7/ba_x.png?size=128"},
      {"default by discriminator", cdn, makeUser("7", "", "1237"), "256", cdn + "/embed/avatars/2.png?size=256"},
      {"default discriminator 0", cdn, makeUser("7", "", "0"), "256", cdn + "/embed/avatars/0.png?size=256"},
      {"default multiple of five", cdn, makeUser("7", "", "0005"), "128", cdn + "/embed/avatars/0.png?size=128"},
      {"no discriminator", cdn, makeUser("7", "", ""), "128", cdn + "/embed/avatars/0.png?size=128"},
      {"discriminator not a number", cdn, makeUser("7", "", "12x4"), "128",
       cdn + "/embed/avatars/0.png?size=128"},
      {"discriminator too long", cdn, makeUser("7", "", "99999999999999999999999"), "128",
       cdn + "/embed/avatars/0.png?size=128"},
      {"negative never yields a negative index", cdn, makeUser("7", "", "-3"), "128",
       cdn + "/embed/avatars/2.png?size=128"},
      {"trailing slash on the base", cdn + "/", makeUser("777", "abc", "0"), "256",
       cdn + "/avatars/777/abc.png?size=256"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(avatarURL(c.base, c.user, c.size), c.want) << c.name;
  }
}

// A count is used only when it is positive. Zero and negative values both mean unknown, so {-1, 7}
// falls through to 7, and {-1, -1} ends at 0 rather than returning a negative number.
TEST(MemberCount, PrefersExactThenApproximate) {
  struct Case {
    int64_t exact, approximate, want;
  };
  const Case cases[] = {{42, 40, 42}, {0, 40, 40}, {0, 0, 0}, {-1, 7, 7}, {-1, -1, 0}, {3, 0, 3}};
  for (const Case& c : cases) {
    discord::Guild g;
    g.member_count = c.exact;
    g.approximate_member_count = c.approximate;
    EXPECT_EQ(memberCountOf(g), c.want) << c.exact << "/" << c.approximate;
  }
}

TEST(RaidDescription, Format) {
  // The two arguments differ so that swapping them would fail: the window in seconds comes first,
  // then the number of joins.
  EXPECT_EQ(raidDescription(10, 5), "10 saniyede 5 üye katıldı! Sunucu otomatik olarak kilitlendi!");
}

// An empty channel ID stands for not being in voice. The kind follows from which side is empty,
// and equal IDs on both sides, including two empty ones, are no change.
TEST(VoiceChangeKind, Table) {
  struct Case {
    std::string earlier, current;
    VoiceChange want;
  };
  const Case cases[] = {
      {"", "1", VoiceChange::kJoin},  {"1", "", VoiceChange::kLeave}, {"1", "2", VoiceChange::kMove},
      {"1", "1", VoiceChange::kNone}, {"", "", VoiceChange::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(voiceChangeKind(discord::IdOf<discord::ChannelId>(c.earlier), discord::IdOf<discord::ChannelId>(c.current)),
              c.want)
        << "'" << c.earlier << "' -> '" << c.current << "'";
  }
}

// Vectors compare element by element, so the order of the results is part of the contract, not
// just their contents.
TEST(DiffRoles, AddedInCurrentOrderRemovedInEarlierOrder) {
  struct Case {
    const char* name;
    std::vector<discord::RoleId> earlier, current, added, removed;
  };
  // Roles 1-5, a and b; g is the guild's own ID.
  const discord::RoleId r1(1), r2(2), r3(3), r4(4), r5(5), a(11), b(12), g(100);
  const Case cases[] = {
      {"two added one removed", {r1, r2, r3}, {r5, r1, r4, r3}, {r5, r4}, {r2}},
      {"no earlier record", {}, {b, a}, {b, a}, {}},
      {"all removed", {b, a}, {}, {}, {b, a}},
      {"reordered only", {a, b}, {b, a}, {}, {}},
      {"one replaced by another", {r1}, {r2}, {r2}, {r1}},
      // Some servers list the guild's own ID (the @everyone role) among a
      // member's roles; it is never a change.
      {"@everyone appears", {r1}, {g, r1}, {}, {}},
      {"@everyone disappears", {g, r1}, {r1, r2}, {r2}, {}},
      {"@everyone with no earlier record", {}, {g}, {}, {}},
  };
  for (const Case& c : cases) {
    const RoleChanges got = diffRoles(c.earlier, c.current, discord::GuildId(100));
    EXPECT_EQ(got.added, c.added) << c.name;
    EXPECT_EQ(got.removed, c.removed) << c.name;
  }
}

TEST(Embeds, WelcomeAndFarewell) {
  const discord::Embed w = welcomeEmbed(discord::UserId(42), 17, "T");
  EXPECT_EQ(w.title, "🎉 Sunucuya Hoş Geldin!");
  EXPECT_EQ(w.description, "<@!42> sunucuya katıldı! Şu anda 17 üyemiz var!");
  EXPECT_EQ(w.color, 0x00FF00);
  EXPECT_EQ(w.timestamp, "T");
  // The welcome embed leaves these fields empty, unlike the farewell embed, which fills all three.
  EXPECT_TRUE(w.thumbnail_url.empty() && w.author_name.empty() && w.footer_text.empty());

  // Markdown in a user name goes in unchanged.
  const discord::Embed f = farewellEmbed(makeUser("42", "", "0", "*_ali_*"), "URL", "T");
  EXPECT_EQ(f.title, "👋 Sunucudan Ayrıldı");
  // The three asterisks on each side are the embed's own bold `**` followed by the first or last
  // character of the name `*_ali_*`.
  EXPECT_EQ(f.description, "***_ali_*** sunucumuzdan ayrıldı.\n\nGörüşmek üzere! 👋");
  EXPECT_EQ(f.color, 0xFF0000);
  EXPECT_EQ(f.thumbnail_url, "URL");
  EXPECT_EQ(f.author_name, "*_ali_*");
  EXPECT_EQ(f.author_icon_url, "URL");
  EXPECT_EQ(f.footer_text, "Kullanıcı ID: 42");
  EXPECT_EQ(f.footer_icon_url, "URL");
}

TEST(Embeds, VoiceAndRole) {
  const discord::User u = makeUser("42", "", "0", "ali");
  struct Case {
    VoiceChange kind;
    std::string title, description;
    int color;
  };
  // Each kind picks its channel from the pair passed below: a join shows the new one, a leave the
  // old one, and a move both on separate lines.
  const Case cases[] = {
      {VoiceChange::kJoin, "🎤 Ses Kanalına Katıldı", "**Kullanıcı:** <@!42> (ali)\n**Kanal:** Yeni", 0x00FF00},
      {VoiceChange::kLeave, "🎤 Ses Kanalından Ayrıldı", "**Kullanıcı:** <@!42> (ali)\n**Kanal:** Eski", 0xFF9900},
      {VoiceChange::kMove, "🎤 Ses Kanalı Değiştirdi",
       "**Kullanıcı:** <@!42> (ali)\n**Eski Kanal:** Eski\n**Yeni Kanal:** Yeni", 0x0099FF},
  };
  for (const Case& c : cases) {
    // Both channel names are passed for every kind, so a join that printed "Eski" would be caught.
    const discord::Embed e = voiceEmbed(c.kind, u, "Eski", "Yeni", "URL", "T");
    EXPECT_EQ(e.title, c.title);
    EXPECT_EQ(e.description, c.description);
    EXPECT_EQ(e.color, c.color);
    EXPECT_EQ(e.thumbnail_url, "URL");
    EXPECT_TRUE(e.author_name.empty() && e.footer_text.empty());
  }

  // The first argument selects the variant: true gives the green "added" embed, false the red
  // "removed" one.
  const discord::Embed added = roleChangeEmbed(true, u, "Üye", "URL", "T");
  EXPECT_EQ(added.title, "➕ Rol Eklendi");
  EXPECT_EQ(added.description, "**Kullanıcı:** <@!42> (ali)\n**Rol:** Üye");
  EXPECT_EQ(added.color, 0x00FF00);
  const discord::Embed removed = roleChangeEmbed(false, u, "Üye", "URL", "T");
  EXPECT_EQ(removed.title, "➖ Rol Kaldırıldı");
  EXPECT_EQ(removed.color, 0xFF0000);
  EXPECT_EQ(removed.thumbnail_url, "URL");
}

}  // namespace
}  // namespace bot::events
