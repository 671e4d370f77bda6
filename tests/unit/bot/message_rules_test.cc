#include "bot/message_rules.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <regex>

#include "util/unicode.h"
#include "unit/id_text.h"

namespace bot {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// ---- links ------------------------------------------------------------------

TEST(CountLinks, Table) {
  struct Case {
    std::string content;
    size_t want;
  } cases[] = {
      {"", 0},
      {"merhaba", 0},
      {"http://", 1},
      {"https://", 1},
      {"www.", 1},
      {"HTTP://a HTTPS://b WWW.c", 0},  // case-sensitive
      {"Http://a wWw.b", 0},
      {"https://www.example.com", 2},   // both prefixes, one after the other
      {"http:/a http//b https:b", 0},
      {"httpss://a", 0},
      {"hhttp://a", 1},
      {"http://http://", 2},
      {"www.www.", 2},
      {"wwww.a", 1},
      {"ww.w.", 0},
      {"https://a https://b https://c", 3},
      {"https://a https://b https://c www.d", 4},
      {"https://www.a https://www.b", 4},
      {std::string("x\0https://a\0www.b", 17), 2},  // NUL bytes are ordinary bytes
      {"\xff\xfehttp://\xc3", 1},
      {"http", 0},
      {"https:/", 0},
      {"ww", 0},
      // Matches next to each other or sharing bytes with a near miss.
      {"www.http://", 2},
      {"http://www.", 2},
      {"wwww.", 1},
      {"wwwww.www.", 2},
      {"www.www", 1},
      {"httphttps://", 1},
      {"hthttp://", 1},
      {"https://https://", 2},
      {"https:///", 1},
      {"://", 0},
      {"http:://", 0},
      {"ttps://", 0},
      {"https//:", 0},
      {std::string(1000, 'w') + ".", 1},
      {std::string(1000, 'h') + "ttp://", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(countLinks(c.content), c.want) << c.content;
  }
}

// The hand scan must find exactly the leftmost, non-overlapping matches that
// a regular-expression engine finds for the pattern.
TEST(CountLinks, AgreesWithRegexSearch) {
  const std::regex linkPattern("(https?://|www\\.)");
  const std::string alphabet = "htps:/w.xH";
  std::mt19937 gen(12345);
  std::uniform_int_distribution<size_t> len(0, 40), pick(0, alphabet.size() - 1);
  for (int iter = 0; iter < 5000; ++iter) {
    std::string s;
    for (size_t n = len(gen); n > 0; --n) s.push_back(alphabet[pick(gen)]);
    const size_t want = std::distance(std::sregex_iterator(s.begin(), s.end(), linkPattern),
                                      std::sregex_iterator());
    ASSERT_EQ(countLinks(s), want) << s;
  }
}

// ---- windows ------------------------------------------------------------------

TEST(Window, KeepsOnlyTimesStrictlyLaterThanCutoffInOrder) {
  const Clock::time_point now = Clock::now();
  std::vector<Clock::time_point> times = {now - seconds(10), now - seconds(2), now - seconds(5),
                                          now - seconds(6), now};
  trimWindow(times, windowCutoff(now, 5));
  // now-5s is exactly on the cutoff and goes; the order is kept.
  EXPECT_EQ(times, (std::vector<Clock::time_point>{now - seconds(2), now}));
}

TEST(Window, ZeroAndNegativeWindows) {
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(windowCutoff(now, 0), now);
  EXPECT_EQ(windowCutoff(now, -3), now + seconds(3));
  std::vector<Clock::time_point> times = {now - seconds(1), now};
  trimWindow(times, windowCutoff(now, 0));
  EXPECT_TRUE(times.empty());
}

TEST(Window, HugeWindowsDoNotOverflow) {
  const Clock::time_point now = Clock::now();
  std::vector<Clock::time_point> times = {now - seconds(3600 * 24 * 365), now};
  trimWindow(times, windowCutoff(now, INT64_MAX));
  EXPECT_EQ(times.size(), 2u);
  EXPECT_LT(windowCutoff(now, INT64_MAX), now);
  trimWindow(times, windowCutoff(now, INT64_MIN));
  EXPECT_TRUE(times.empty());
  EXPECT_GT(windowCutoff(now, INT64_MIN), now);
}

// The spam state follows the authors active within the window: everyone
// else is dropped, so that a server's whole history of authors is not kept.
TEST(Window, PruningDropsAuthorsOutsideTheWindow) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point cutoff = windowCutoff(now, 5);
  // Authors: old, edge, mixed, fresh, empty.
  const discord::UserId old(1), edge(2), mixed(3), fresh(4), empty(5);
  const std::map<discord::UserId, std::vector<Clock::time_point>> before = {
      {old, {now - seconds(30), now - seconds(6)}},
      {edge, {now - seconds(5)}},
      {mixed, {now - seconds(9), now - seconds(1)}},
      {fresh, {now}},
      {empty, {}},
  };
  auto times = before;
  pruneAuthorTimes(times, cutoff, /*keepEmpty=*/false);
  EXPECT_EQ(times, (std::map<discord::UserId, std::vector<Clock::time_point>>{
                       {mixed, {now - seconds(1)}}, {fresh, {now}}}));
  // With a burst threshold of 1 an author seen before still counts as known.
  times = before;
  pruneAuthorTimes(times, cutoff, /*keepEmpty=*/true);
  EXPECT_EQ(times.size(), before.size());
  EXPECT_TRUE(times[old].empty());
  EXPECT_EQ(times[mixed], (std::vector<Clock::time_point>{now - seconds(1)}));

  std::map<discord::UserId, LastMessage> last = {
      {old, {TextDigest::Of("eski mesaj burada"), now - seconds(60)}},
      {edge, {TextDigest::Of("tam sınırda"), now - seconds(5)}},
      {fresh, {TextDigest::Of("yeni mesaj burada"), now - seconds(1)}},
  };
  pruneLastMessages(last, cutoff);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last.begin()->first, fresh);
  EXPECT_EQ(last.begin()->second.content, TextDigest::Of("yeni mesaj burada"));
}

// The repeat rule keeps a digest of the last text: equal texts compare
// equal, and a text that differs anywhere, in case or only in length, does
// not.
TEST(TextDigest, EqualOnlyForTheSameBytes) {
  const std::string base = "Merhaba arkadaşlar, bugün toplantı var mı?";
  struct Case {
    std::string other;
    bool same;
  };
  const std::vector<Case> cases = {
      {base, true},
      {std::string(base), true},
      {base + " ", false},
      {base.substr(0, base.size() - 1), false},
      {"merhaba arkadaşlar, bugün toplantı var mı?", false},
      {"Merhaba arkadaşlar, bugün toplanti var mı?", false},
      {std::string(base.size(), 'a'), false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextDigest::Of(base) == TextDigest::Of(c.other), c.same) << c.other;
  }
  EXPECT_EQ(TextDigest::Of(""), TextDigest::Of(std::string()));
  // Texts with a zero byte are compared in full, not as C strings.
  EXPECT_NE(TextDigest::Of(std::string("ab\0c", 4)), TextDigest::Of(std::string("ab\0d", 4)));
}

// ---- mentions -----------------------------------------------------------------

TEST(MentionsUser, Table) {
  const discord::UserId bot(1234);
  struct Case {
    std::string content;
    std::vector<std::string> mentionIDs;
    bool want;
  } cases[] = {
      {"selam", {}, false},
      {"selam", {"99", "1234"}, true},  // mention list alone
      {"<@1234>", {}, true},
      {"<@!1234> naber", {}, true},
      {"a<@<@1234>", {}, true},
      {"<@1234", {}, false},
      {"<@12345>", {}, false},
      {"<@123>", {}, false},
      {"<@&1234>", {}, false},  // a role mention
      {"<#1234>", {}, false},   // a channel mention
      {"<@ 1234>", {}, false},
      {"<@!!1234>", {}, false},
      {"<@99>", {"99"}, false},
  };
  for (const Case& c : cases) {
    discord::Message m;
    m.content = c.content;
    for (const std::string& id : c.mentionIDs) m.mentions.push_back(discord::User{discord::IdOf<discord::UserId>(id)});
    EXPECT_EQ(mentionsUser(m, bot), c.want) << c.content;
  }
}

TEST(MentionsUser, EmptyIDIsNeverMentioned) {
  discord::Message m;
  m.content = "<@> <@!>";
  m.mentions.push_back(discord::User{});
  EXPECT_FALSE(mentionsUser(m, discord::UserId()));
}

// ---- bad words (with the message's lower-case mapping) --------------------------

TEST(BadWords, CaseRulesAndSubstrings) {
  struct Case {
    std::vector<std::string> words;
    std::string content;
    bool want;
  } cases[] = {
      {{"kötü"}, "bu KÖTÜ bir şey", true},     // stored lower case hits capitals
      {{"Kötü"}, "Kötü", false},              // a stored capital never hits
      {{"kız"}, "KIZ", false},                // capital I is i, never ı
      {{"kız"}, "kız", true},
      {{"kiz"}, "KIZ", true},
      {{"istanbul"}, "İSTANBUL", true},       // İ becomes i as well
      {{"amk"}, "hamkadın", true},            // inside a longer word
      {{"xyz", "abc"}, "ABC", true},          // any word of the list
      {{"xyz", "abc"}, "ab c", false},
      {{""}, "", true},                       // an empty word hits everything
      {{""}, "temiz", true},
      {{}, "herhangi", false},
      {{"\xff"}, "a\xff" "b", true},           // invalid bytes compare as bytes
      {{"küfür"}, "KÜFÜR\xff", true},
      {{"ß"}, "ẞ", true},                     // capital sharp s maps to ß
  };
  for (const Case& c : cases) {
    EXPECT_EQ(containsBadWord(util::SimpleLower(c.content), c.words), c.want) << c.content;
  }
}

// ---- commands -------------------------------------------------------------------

TEST(ParseCommand, WordsAndCase) {
  struct Case {
    std::string content;
    bool any;
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"!", false, "", {}},
      {"!   \t\n", false, "", {}},
      {"!\u00a0\u2003", false, "", {}},  // Unicode white space only
      {"", false, "", {}},
      {"!ticketpanel", true, "ticketpanel", {}},
      {"!TicketPanel", true, "ticketpanel", {}},
      {"!   ticketpanel  ", true, "ticketpanel", {}},
      {"!ticketpanel ticketkapat", true, "ticketpanel", {"ticketkapat"}},
      {"!TICKETKAPAT Çözüldü  Tamam", true, "ticketkapat", {"Çözüldü", "Tamam"}},
      {"!ticketkapat\u00a0a\u2003B", true, "ticketkapat", {"a", "B"}},
      {"!KOMUTİSTATİSTİK", true, "komutistatistik", {}},
      {"!WARNSIFIRLA", true, "warnsifirla", {}},  // capital I is i, never ı
      {"!ençokmesaj", true, "ençokmesaj", {}},
      {"!\xff\xfe x", true, "\xff\xfe", {"x"}},
  };
  for (const Case& c : cases) {
    std::optional<ParsedCommand> cmd = parseCommand(c.content);
    ASSERT_EQ(cmd.has_value(), c.any) << c.content;
    if (!cmd) continue;
    EXPECT_EQ(cmd->name, c.name) << c.content;
    EXPECT_EQ(cmd->args, c.args) << c.content;
  }
}

TEST(UserMention, Form) {
  EXPECT_EQ(userMention("42"), "<@42>");
  EXPECT_EQ(userMention("42", MentionForm::kPlain), "<@42>");
  EXPECT_EQ(userMention("42", MentionForm::kNickname), "<@!42>");
}

}  // namespace
}  // namespace bot
