/*
 * Runs the staff, owner and information commands, with a few text helpers declared for use
 * elsewhere too. The wrappers in staffcmd at the end pair a handler with an audience; run checks
 * the caller against it, packs the command context into a StaffRequest and awaits the handler.
 * Handlers check arguments first, then do database and other blocking work through dbCall and
 * answer through reply, replyEmbed or the context itself. Error details go to the log while the
 * user gets a short text. The leaderboards share sendBoard, and the free-text commands read their
 * text with commandText.
 */
#include "bot/commands_staff.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <type_traits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "bot/backup.h"
#include "bot/bot.h"
#include "bot/commands.h"
#include "bot/events_internal.h"
#include "bot/growth_chart.h"
#include "bot/message_rules.h"
#include "discord/snowflake.h"
#include "util/log.h"
#include "util/time.h"
#include "util/unicode.h"

namespace bot {

// ---- pure helpers ------------------------------------------------------------

namespace {

// Bytes of the white-space character at `pos` (ICU's White_Space, as
// util::SplitWhitespace, which parseCommand uses), 0 when there is none.
size_t blankAt(std::string_view s, size_t pos) {
  // The end of the text counts as "no blank", which is what stops the loops that skip white space.
  if (pos >= s.size()) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c;
  // Moves `i` past one whole character and sets `c` negative for malformed UTF-8, which then
  // counts as text. A plain space returns 1, a no-break space (U+00A0) 2 and an ideographic space
  // (U+3000) 3.
  U8_NEXT(p, i, len, c);
  return c >= 0 && u_isUWhiteSpace(c) ? static_cast<size_t>(i) - pos : 0;
}

// The length of the white space that ends `s`.
size_t trailingBlanks(std::string_view s) {
  // Walks backwards one character at a time. For "ab" followed by U+3000 and a space, `end` goes
  // 6, 5, 2 and the result is 4.
  size_t end = s.size();
  while (end > 0) {
    // The start of the last character before `end`.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // The blank has to reach from `start` exactly to `end`; a malformed tail or a visible
    // character ends the walk. Cutting the view at `end` keeps the decoder from reading into what
    // was already counted.
    if (blankAt(s.substr(0, end), start) != end - start) break;
    end = start;
  }
  return s.size() - end;
}

}  // namespace

std::string commandText(std::string_view content, const std::vector<std::string>& args, size_t skipArgs) {
  // Past the prefix and the command word.
  size_t pos = content.empty() ? 0 : 1;
  while (size_t n = blankAt(content, pos)) pos += n;
  while (pos < content.size() && blankAt(content, pos) == 0) ++pos;
  // Skips arguments by finding them in the raw text, each search starting behind the previous hit,
  // so repeated words are matched in order. The rest keeps its line breaks and double spaces,
  // which joining `args` would lose: "!duyuru <#5>  iki  kelime" with one skipped gives "iki
  // kelime".
  for (size_t i = 0; i < skipArgs && i < args.size(); ++i) {
    const size_t at = content.find(args[i], pos);
    // An argument that does not occur in the content ends the skipping; the text then starts after
    // the last one found.
    if (at == std::string_view::npos) break;
    pos = at + args[i].size();
  }
  while (size_t n = blankAt(content, pos)) pos += n;
  std::string_view rest = content.substr(std::min(pos, content.size()));
  rest.remove_suffix(trailingBlanks(rest));
  return std::string(rest);
}

// Equal neighbours share a rank and the next value skips ahead: 50, 40, 40, 10 gives 1, 2, 2, 4.
// Values must already be sorted, as only the one before is compared.
std::vector<int> competitionRanks(const std::vector<long long>& values) {
  std::vector<int> ranks(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    ranks[i] = (i > 0 && values[i] == values[i - 1]) ? ranks[i - 1] : static_cast<int>(i) + 1;
  }
  return ranks;
}

// Puts a dot wherever a multiple of three digits remains. For 1234567 that is before i = 1 (6
// left) and i = 4 (3 left), giving 1.234.567.
std::string groupedCount(long long n) {
  const bool negative = n < 0;
  std::string digits = std::to_string(negative ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  // The sign is added last so that it does not take part in the grouping: -1234 becomes -1.234.
  return negative ? "-" + out : out;
}

std::string signedChange(long long n) {
  // Only gains need a sign here; groupedCount brings the minus itself, and 0 stays a bare "0".
  if (n > 0) return "+" + groupedCount(n);
  return groupedCount(n);
}

// The numbers are Discord's channel types; 10 to 12 are the three kinds of thread. A type not
// listed is shown with its number instead of failing.
std::string channelTypeName(int type) {
  switch (type) {
    case 0: return "Metin kanalı";
    case 2: return "Ses kanalı";
    case 4: return "Kategori";
    case 5: return "Duyuru kanalı";
    case 10:
    case 11:
    case 12: return "Alt başlık";
    case 13: return "Sahne kanalı";
    case 15: return "Forum kanalı";
    case 16: return "Medya kanalı";
    default: return "Diğer (" + std::to_string(type) + ")";
  }
}

// ---- the commands ------------------------------------------------------------

namespace {

// Who may run a command.
enum class Audience { kAnyone, kStaff, kOwner };

// What a handler works with: the command message, its arguments and who
// gave it.
struct StaffRequest {
  // Mostly references into the CommandContext, so a request must not outlive the command it was
  // made for. run fills the struct by position: a new or moved field needs the same change there.
  Bot& bot;
  discord::Session& s;
  const discord::Message& message;
  const std::vector<std::string>& args;
  discord::UserId invokerID;
  std::string invokerName;
  std::string_view usage;  // the command's usage line
  const CommandContext& ctx;  // where the answers go
};

constexpr const char* kRefusal = "❌ Bu komutu kullanmak için yetkiniz yok!";
constexpr int kInfoColor = 0x5865F2;
constexpr int kOkColor = 0x00FF00;
// Counted in characters with utf8Length, not in bytes, so Turkish letters don't use up the room
// twice.
constexpr size_t kMaxBadWordChars = 255;  // the column's length
constexpr int kDefaultBoard = 10;
// Upper limit for the number a user may ask for; it keeps a leaderboard within one embed.
constexpr int kMaxBoard = 25;
constexpr int kDefaultGrowthDays = 30;
constexpr int kMaxGrowthDays = 365;
// The changes shown beside the chart: over the last day, week and month.
constexpr int kGrowthSpans[] = {1, 7, 30};
// Discord's View Channel permission bit.
constexpr uint64_t kViewChannel = 1ull << 10;

// Both answers log a failed send themselves; the callers need nothing back.
util::Task<void> reply(StaffRequest& r, const std::string& text) {
  util::IgnoreError(co_await r.ctx.reply(text), "reply logs a failed send itself");
}

// The embed is taken by value so that the coroutine owns it across the await. A timestamp the
// caller has set is kept.
util::Task<void> replyEmbed(StaffRequest& r, discord::Embed embed) {
  if (embed.timestamp.empty()) embed.timestamp = util::Rfc3339LocalNow();
  discord::CreateMessageParams p;
  p.embeds.push_back(std::move(embed));
  util::IgnoreError(co_await r.ctx.answer(std::move(p)), "answer logs a failed send itself");
}

util::Task<void> usage(StaffRequest& r, std::string_view line) {
  co_await reply(r, "❌ Kullanım: `" + std::string(line) + "`");
}

discord::Embed embed(const std::string& title, const std::string& description, int color = kInfoColor) {
  discord::Embed e;
  e.title = title;
  e.description = description;
  e.color = color;
  return e;
}

// A Discord time tag that each reader sees in their own zone.
std::string timeTag(long long unixSeconds, char style) {
  // Style 'f' shows date and time, 'R' a relative time such as "5 minutes ago".
  return "<t:" + std::to_string(unixSeconds) + ":" + std::string(1, style) + ">";
}

// nullopt means the text is not a valid time. Callers deal with that themselves: they leave the
// time out, write "bilinmiyor" or rank it as 0.
std::optional<long long> unixOf(const std::string& rfc3339) {
  std::optional<util::SystemTime> t = util::ParseRfc3339(rfc3339);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

size_t utf8Length(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one per character: "ş" has
  // two bytes and adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A user-given number of rows, or the default; nullopt (after the usage
// line) for anything else.
util::Task<std::optional<int>> boardSize(StaffRequest& r, std::string_view usageLine, int fallback, int max) {
  // With no argument the caller's default applies: 10 rows for the leaderboards, 30 days for the
  // growth chart, which uses this helper for its days.
  if (r.args.empty()) co_return fallback;
  std::optional<int64_t> n = r.args.size() == 1 ? parseCount(r.args[0], 1, max) : std::nullopt;
  if (!n) {
    co_await usage(r, usageLine);
    co_return std::nullopt;
  }
  co_return static_cast<int>(*n);
}

// ---- staff lists ----

util::Task<void> kufurekle(StaffRequest& r) {
  const std::string text = commandText(r.message.content, r.args, 0);
  // The word must not stay in the channel, whatever happens next.
  if (!r.message.id.empty()) {  // none for a slash command
    co_await r.bot.deleteMessage(r.s, r.message.channel_id, r.message.id);  // logs a failure itself
  }
  if (text.empty()) {
    co_await usage(r, r.usage);
    co_return;
  }
  // The lowered form is what gets stored, so the length limit is checked on it and not on the text
  // as typed.
  const std::string word = util::SimpleLower(text);
  if (utf8Length(word) > kMaxBadWordChars) {
    co_await reply(r, "❌ Kelime en fazla " + std::to_string(kMaxBadWordChars) + " karakter olabilir.");
    co_return;
  }
  // An empty result means the word was added; otherwise it is the entry already in the list that
  // counts as the same word.
  util::Result<std::string> stored = co_await r.bot.dbCall([&] { return r.bot.db->AddBadWord(word, r.invokerID); });
  if (!stored.ok()) {
    util::LogLine("Küfür listesine eklenirken hata: " + stored.status().message());
    co_await reply(r, "❌ Kelime kaydedilemedi, lütfen daha sonra tekrar deneyin.");
    co_return;
  }
  if (!stored->empty()) {
    // An identical entry and one that is merely treated as equal get different answers, so that
    // staff don't look in vain for their own spelling.
    co_await reply(r, *stored == word ? "ℹ️ Bu kelime zaten küfür listesinde."
                             : "ℹ️ Bu kelime, listedeki bir kelimeyle aynı sayıldığı için eklenmedi.");
    co_return;
  }
  // The filter works from a loaded copy of the list, so a stored word has no effect until the
  // reload. If that fails, the word stays in the database and the answer says when it will apply.
  if (util::Status reloaded = co_await r.bot.reloadBadWords(); !reloaded.ok()) {
    util::LogLine("Küfür listesi yenilenirken hata: " + reloaded.message());
    co_await reply(r, "⚠️ Kelime kaydedildi, ancak filtre yenilenemedi; bot yeniden başlatıldığında geçerli olacak.");
    co_return;
  }
  co_await replyEmbed(r, embed("✅ Küfür Listesi", "Kelime listeye eklendi ve filtrede hemen geçerli.", kOkColor));
}

util::Task<void> sovus(StaffRequest& r) {
  // Takes everything after the command word as one response, stored as typed; unlike a bad word it
  // is neither lowered nor limited in length here.
  const std::string text = commandText(r.message.content, r.args, 0);
  if (text.empty()) {
    co_await usage(r, r.usage);
    co_return;
  }
  if (util::Status st = co_await r.bot.dbCall([&] { return r.bot.db->AddSovusResponse(text, r.invokerID); });
      !st.ok()) {
    util::LogLine("Sovus yanıtı eklenirken hata: " + st.message());
    co_await reply(r, "❌ Yanıt kaydedilemedi, lütfen daha sonra tekrar deneyin.");
    co_return;
  }
  co_await replyEmbed(r, embed("✅ Yanıt Eklendi", "Yeni yanıt satırı listeye eklendi.", kOkColor));
}

util::Task<void> yetki(StaffRequest& r) {
  std::optional<discord::UserId> user = r.args.size() == 1 ? parseUserArg(r.args[0]) : std::nullopt;
  if (!user) {
    co_await usage(r, r.usage);
    co_return;
  }
  // The cached state is asked first and Discord only when the member is missing there, so that a
  // member not yet cached is not turned away.
  if (!r.s.state().GetMember(r.message.guild_id, *user)) {
    util::Result<discord::Member> fetched = co_await r.s.rest().GetGuildMember(r.message.guild_id, *user);
    if (!fetched.ok()) {
      co_await reply(r, "❌ Bu kullanıcı sunucuda bulunamadı.");
      co_return;
    }
  }
  util::Result<bool> added = co_await r.bot.dbCall([&] { return r.bot.db->AddAuthorizedUser(*user, r.invokerID); });
  if (!added.ok()) {
    util::LogLine("Yetkili eklenirken hata: " + added.status().message());
    co_await reply(r, "❌ Yetki kaydedilemedi, lütfen daha sonra tekrar deneyin.");
    co_return;
  }
  // False is no error: the user was on the list already, and the answer says so instead of
  // confirming a change.
  if (!*added) {
    co_await reply(r, "ℹ️ " + userMention(*user) + " zaten yetkili listesinde.");
    co_return;
  }
  co_await replyEmbed(r, embed("✅ Yetki Verildi", userMention(*user) + " yetkili listesine eklendi.", kOkColor));
}

util::Task<void> yetkisil(StaffRequest& r) {
  std::optional<discord::UserId> user = r.args.size() == 1 ? parseUserArg(r.args[0]) : std::nullopt;
  if (!user) {
    co_await usage(r, r.usage);
    co_return;
  }
  // Membership is not checked as it is in yetki, so someone who has left the server can still be
  // taken off the list.
  util::Result<bool> removed = co_await r.bot.dbCall([&] { return r.bot.db->RemoveAuthorizedUser(*user); });
  if (!removed.ok()) {
    util::LogLine("Yetkili silinirken hata: " + removed.status().message());
    co_await reply(r, "❌ Yetki kaldırılamadı, lütfen daha sonra tekrar deneyin.");
    co_return;
  }
  if (!*removed) {
    co_await reply(r, "ℹ️ " + userMention(*user) + " yetkili listesinde değil.");
    co_return;
  }
  co_await replyEmbed(r, embed("✅ Yetki Kaldırıldı", userMention(*user) + " yetkili listesinden çıkarıldı.", kOkColor));
}

util::Task<void> yetkilistesi(StaffRequest& r) {
  util::Result<std::vector<AuthorizedUser>> users = co_await r.bot.dbCall([&] { return r.bot.db->GetAuthorizedUsers(); });
  if (!users.ok()) {
    util::LogLine("Yetkili listesi okunurken hata: " + users.status().message());
    co_await reply(r, "❌ Yetkili listesi okunamadı, lütfen daha sonra tekrar deneyin.");
    co_return;
  }
  constexpr size_t kShown = 40;  // keeps the embed below Discord's 4096 characters
  std::string lines;
  for (size_t i = 0; i < users->size() && i < kShown; ++i) {
    const AuthorizedUser& u = (*users)[i];
    lines += std::to_string(i + 1) + ". " + userMention(u.UserID) + " — ekleyen: " +
             (u.AddedBy.empty() ? "bilinmiyor" : userMention(u.AddedBy));
    // A time that can't be parsed is left out and the rest of the line stays.
    if (std::optional<long long> at = unixOf(u.AddedAt)) lines += ", " + timeTag(*at, 'f');
    lines += "\n";
  }
  // With 47 users there are 40 lines and a closing "7 kişi daha"; the footer still gives the full
  // 47.
  if (users->size() > kShown) lines += "… ve " + std::to_string(users->size() - kShown) + " kişi daha\n";
  if (users->empty()) lines = "Yetkili listesinde kimse yok.";
  discord::Embed e = embed("👮 Yetkili Listesi", lines);
  std::string roles;
  for (const std::string& role : r.bot.config.AuthorizedRoleIDs) {
    // Blank configuration entries would turn into broken role mentions.
    if (role.empty()) continue;
    if (!roles.empty()) roles += " ";
    roles += "<@&" + role + ">";
  }
  e.fields.push_back({"Yetkili rolleri", roles.empty() ? "Ayarlanmamış" : roles, false});
  e.footer_text = "Toplam " + std::to_string(users->size()) + " kişi";
  co_await replyEmbed(r, std::move(e));
}

// ---- information ----

util::Task<void> site(StaffRequest& r) { co_await reply(r, "🌐 Web sitemiz: " + r.bot.config.SiteAddress); }

util::Task<void> destek(StaffRequest& r) {
  util::Result<discord::ChannelId> panel = co_await r.bot.dbCall([&] { return r.bot.db->GetTicketPanelChannel(); });
  // A failed read is logged and then treated like "no panel yet", so the user gets an answer
  // either way.
  if (!panel.ok()) util::LogLine("Ticket paneli kanalı okunurken hata: " + panel.status().message());
  // A channel deleted since then is no way to support.
  if (panel.ok() && !panel->empty() && r.s.state().GetChannel(*panel)) {
    co_await reply(r, "🎫 Destek için <#" + panel->str() + "> kanalındaki panelden bir ticket açabilirsiniz.");
    co_return;
  }
  co_await reply(r, "🎫 Henüz bir destek paneli paylaşılmadı. Yetkililer `!ticketpanel` komutuyla bir panel paylaşabilir.");
}

util::Task<void> duyuru(StaffRequest& r) {
  // The command's own channel is the target unless the first argument is a channel mention.
  discord::ChannelId target = r.message.channel_id;
  size_t skip = 0;
  if (!r.args.empty()) {
    // Only a mention names the channel: a bare number at the start is text.
    std::optional<discord::ChannelId> channel =
        r.args[0].starts_with("<#") ? parseChannelArg(r.args[0]) : std::nullopt;
    // A mention that does not parse leaves `skip` at 0, so it stays part of the announcement and
    // the target is unchanged.
    if (channel) {
      target = *channel;
      skip = 1;
    }
  }
  const std::string text = commandText(r.message.content, r.args, skip);
  if (text.empty()) {
    co_await usage(r, r.usage);
    co_return;
  }
  // Stays below the 4096 characters Discord allows in an embed description.
  if (utf8Length(text) > 4000) {
    co_await reply(r, "❌ Duyuru metni en fazla 4000 karakter olabilir.");
    co_return;
  }
  // Another target must be a known channel of the same server; without the comparison of guild IDs
  // a channel ID from a different server the bot is in would be accepted.
  if (target != r.message.channel_id) {
    std::optional<discord::Channel> ch = r.s.state().GetChannel(target);
    if (!ch || ch->guild_id != r.message.guild_id) {
      co_await reply(r, "❌ Bu kanal sunucuda bulunamadı.");
      co_return;
    }
  }
  discord::Embed e = embed("📢 Duyuru", text, 0xFFA500);
  e.author_name = r.invokerName.empty() ? r.invokerID.str() : r.invokerName;
  e.author_icon_url = events::avatarURL(r.bot.config.DiscordCDNURL, r.message.author, "128");
  e.timestamp = util::Rfc3339LocalNow();
  discord::CreateMessageParams p;
  p.embeds.push_back(std::move(e));
  util::Result<discord::Message> sent = co_await r.s.rest().CreateMessage(target, p);
  if (!sent.ok()) {
    util::LogLine("Duyuru gönderilemedi (kanal " + target.str() + "): " + sent.status().message());
    // 403 means the bot lacks the right to post there, which staff can fix themselves; other
    // errors get the general text.
    co_await reply(r, sent.status().http_status() == 403 ? "❌ Bu kanala mesaj gönderme iznim yok."
                                                 : "❌ Duyuru gönderilemedi, lütfen daha sonra tekrar deneyin.");
    co_return;
  }
  // In the same channel the announcement itself is the confirmation.
  if (target != r.message.channel_id) co_await reply(r, "✅ Duyuru <#" + target.str() + "> kanalına gönderildi.");
}

// Whether @everyone may see the channel: the guild-wide right of the
// @everyone role, then the channel's own overwrite for it.
bool visibleToMembers(StaffRequest& r, const discord::Channel& ch) {
  // Stays true when the @everyone role is not in the cached state; the channel's overwrite below
  // can still change it.
  bool visible = true;
  const discord::RoleId everyoneID = discord::EveryoneRole(r.message.guild_id);
  if (std::optional<discord::Role> everyone = r.s.state().GetRole(r.message.guild_id, everyoneID)) {
    visible = (everyone->permissions & (kViewChannel | (1ull << 3))) != 0;
  }
  for (const discord::PermissionOverwrite& o : ch.permission_overwrites) {
    // Type 0 marks a role overwrite, 1 one for a member. The @everyone role has the same ID as the
    // server, so its overwrite is the one that speaks for ordinary members.
    if (o.type != 0 || discord::AsRole(o) != everyoneID) continue;
    uint64_t allow = 0, deny = 0;
    // Discord sends the permission sets as decimal text. Text that does not parse leaves the set
    // at 0, which changes nothing.
    std::from_chars(o.allow.data(), o.allow.data() + o.allow.size(), allow);
    std::from_chars(o.deny.data(), o.deny.data() + o.deny.size(), deny);
    // Deny comes before allow, as Discord applies them, so an overwrite with both bits leaves the
    // channel visible.
    if (deny & kViewChannel) visible = false;
    if (allow & kViewChannel) visible = true;
  }
  return visible;
}

util::Task<void> kanalbilgi(StaffRequest& r) {
  discord::ChannelId id = r.message.channel_id;
  if (r.args.size() > 1) {
    co_await usage(r, r.usage);
    co_return;
  }
  if (r.args.size() == 1) {
    std::optional<discord::ChannelId> channel = parseChannelArg(r.args[0]);
    if (!channel) {
      co_await usage(r, r.usage);
      co_return;
    }
    id = *channel;
  }
  // Asks Discord instead of the cached state, so that topic, slow mode and overwrites are current.
  util::Result<discord::Channel> ch = co_await r.s.rest().GetChannel(id);
  // A channel of another server is answered like one that does not exist, so no details of it are
  // shown here.
  if (!ch.ok() || ch->guild_id != r.message.guild_id) {
    // A 404 is just a wrong ID and stays out of the log; other failures are logged even though the
    // user gets the same answer.
    if (!ch.ok() && ch.status().http_status() != 404) {
      util::LogLine("Kanal bilgisi alınamadı (kanal " + id.str() + "): " + ch.status().message());
    }
    co_await reply(r, "❌ Bu kanal sunucuda bulunamadı.");
    co_return;
  }
  std::string category = "Yok";
  if (!ch->parent_id.empty()) {
    // The name comes from the cached state; without an entry there the parent's ID is shown.
    std::optional<discord::Channel> parent = r.s.state().GetChannel(ch->parent_id);
    category = parent ? parent->name : ch->parent_id.str();
  }
  discord::Embed e = embed("📋 Kanal Bilgisi", "<#" + ch->id.str() + ">");
  // The creation time needs no request, as the channel's ID carries it.
  const long long created =
      std::chrono::duration_cast<std::chrono::seconds>(discord::SnowflakeTime(ch->id).time_since_epoch()).count();
  e.fields = {
      {"Ad", ch->name.empty() ? "-" : ch->name, true},
      {"ID", ch->id.str(), true},
      {"Tür", channelTypeName(ch->type), true},
      {"Konu", ch->topic.empty() ? "Yok" : ch->topic.substr(0, 1000), false},
      {"Kategori", category, true},
      {"Oluşturulma", timeTag(created, 'f'), true},
      {"Yavaş mod", ch->rate_limit_per_user > 0 ? std::to_string(ch->rate_limit_per_user) + " saniye" : "Kapalı", true},
      {"Üyelere görünür", visibleToMembers(r, *ch) ? "Evet" : "Hayır", true},
  };
  co_await replyEmbed(r, std::move(e));
}

// A leaderboard embed from ranked rows.
template <class KeyT>
util::Task<void> sendBoard(StaffRequest& r, const std::string& title, const std::vector<Ranked<KeyT>>& rows,
               const std::string& emptyText, std::type_identity_t<std::string (*)(const Ranked<KeyT>&)> line,
               bool rankByTime) {
  std::vector<long long> values;
  // Ranks by the number itself or, with `rankByTime`, by the time in seconds, so people last
  // active in the same second share a rank. An unreadable time counts as 0.
  for (const Ranked<KeyT>& e : rows) values.push_back(rankByTime ? unixOf(e.At).value_or(0) : e.Count);
  // competitionRanks compares neighbours, so the rows must come from the query in the order they
  // are to be shown.
  const std::vector<int> ranks = competitionRanks(values);
  std::string text;
  for (size_t i = 0; i < rows.size(); ++i) text += "**" + std::to_string(ranks[i]) + ".** " + line(rows[i]) + "\n";
  co_await replyEmbed(r, embed(title, rows.empty() ? emptyText : text));
}

util::Task<void> encokmesaj(StaffRequest& r) {
  std::optional<int> n = co_await boardSize(r, r.usage, kDefaultBoard, kMaxBoard);
  if (!n) co_return;
  util::Result<std::vector<RankedUser>> rows = co_await r.bot.dbCall([&] { return r.bot.db->TopMessageCounts(*n); });
  if (!rows.ok()) {
    util::LogLine("Mesaj sıralaması okunurken hata: " + rows.status().message());
    co_await reply(r, "❌ Sıralama okunamadı, lütfen daha sonra tekrar deneyin.");
    co_return;
  }
  // The row formatter must not capture anything, as sendBoard takes a plain function pointer. Its
  // parameter is wrapped in type_identity_t, so the key type is deduced from the rows alone and
  // the lambda can convert to it.
  co_await sendBoard(r, "🏆 En Çok Mesaj Yazanlar", *rows, "Henüz sayılmış bir mesaj yok.",
            [](const RankedUser& e) { return userMention(e.Key) + " — " + groupedCount(e.Count) + " mesaj"; },
            false);
}

util::Task<void> enaktif(StaffRequest& r) {
  std::optional<int> n = co_await boardSize(r, r.usage, kDefaultBoard, kMaxBoard);
  if (!n) co_return;
  util::Result<std::vector<RankedUser>> rows = co_await r.bot.dbCall([&] { return r.bot.db->RecentlyActive(*n); });
  if (!rows.ok()) {
    util::LogLine("Aktiflik sıralaması okunurken hata: " + rows.status().message());
    co_await reply(r, "❌ Sıralama okunamadı, lütfen daha sonra tekrar deneyin.");
    co_return;
  }
  // Passes true to rank by `At` instead of `Count`; the line shows the same time as a relative
  // tag.
  co_await sendBoard(r, "⏱️ En Son Aktif Olanlar", *rows, "Henüz kimsenin etkinliği kaydedilmedi.",
            [](const RankedUser& e) {
              std::optional<long long> at = unixOf(e.At);
              return userMention(e.Key) + " — " + (at ? timeTag(*at, 'R') : std::string("bilinmiyor"));
            },
            true);
}

util::Task<void> komutistatistik(StaffRequest& r) {
  if (!r.args.empty()) {
    co_await usage(r, r.usage);
    co_return;
  }
  util::Result<std::vector<RankedCommand>> rows = co_await r.bot.dbCall([&] { return r.bot.db->TopCommands(15); });
  if (!rows.ok()) {
    util::LogLine("Komut istatistikleri okunurken hata: " + rows.status().message());
    co_await reply(r, "❌ İstatistikler okunamadı, lütfen daha sonra tekrar deneyin.");
    co_return;
  }
  co_await sendBoard(r, "📊 En Çok Kullanılan Komutlar", *rows, "Henüz kullanılmış bir komut yok.",
            [](const RankedCommand& e) {
              // Any word typed after "!" is counted: shown as code, without
              // its backticks and cut short.
              std::string word;
              // A backtick would close the code formatting around the word early, so it becomes an
              // apostrophe.
              for (char c : e.Key) word += c == '`' ? '\'' : c;
              if (utf8Length(word) > 32) {
                size_t bytes = 0, chars = 0;
                // Steps over one lead byte and its continuation bytes at a time, so the cut never
                // falls inside a character: 32 letters of two bytes each end at byte 64.
                while (bytes < word.size() && chars < 32) {
                  ++bytes;
                  while (bytes < word.size() && (static_cast<unsigned char>(word[bytes]) & 0xC0) == 0x80) ++bytes;
                  ++chars;
                }
                word = word.substr(0, bytes) + "…";
              }
              return "`!" + word + "` — " + groupedCount(e.Count) + " kez";
            },
            false);
}

// Today's local date and the local midnight that starts the day `daysBack`
// days before it.
std::chrono::sys_days localToday() {
  // The date goes through local-time text on purpose: the sys_days stands for a local calendar
  // day, not an instant. At 00:30 on 5 March it is 5 March even where UTC still has the 4th.
  const std::string today = util::FormatLocal(std::chrono::system_clock::now(), "%Y-%m-%d");
  int y = 0;
  unsigned m = 0, d = 0;
  std::sscanf(today.c_str(), "%d-%u-%u", &y, &m, &d);
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
}

std::optional<std::chrono::sys_days> parseDay(const std::string& text) {
  int y = 0;
  unsigned m = 0, d = 0;
  // All three numbers are needed, while text behind them is ignored. The ok() check below then
  // turns away dates that don't exist, such as 2024-02-30.
  if (std::sscanf(text.c_str(), "%d-%u-%u", &y, &m, &d) != 3) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

util::Task<void> sunucubuyume(StaffRequest& r) {
  std::optional<int> days = co_await boardSize(r, r.usage, kDefaultGrowthDays, kMaxGrowthDays);
  if (!days) co_return;
  const auto now = std::chrono::system_clock::now();
  const std::chrono::sys_days last = localToday();
  // Both ends count, hence the minus one: 30 days up to 30 June start on 1 June.
  const std::chrono::sys_days first = last - std::chrono::days(*days - 1);
  // The day before the first one is read too; the query's bound is a point
  // in time and the local day boundary is cut again below.
  const std::chrono::system_clock::time_point since = now - std::chrono::hours(24) * (*days + 1);
  util::Result<std::vector<DailyCount>> rows =
      co_await r.bot.dbCall([&] { return r.bot.db->DailyMemberCounts(r.message.guild_id, since); });
  if (!rows.ok()) {
    util::LogLine("Sunucu büyüme kayıtları okunurken hata: " + rows.status().message());
    co_await reply(r, "❌ Büyüme kayıtları okunamadı, lütfen daha sonra tekrar deneyin.");
    co_return;
  }
  std::vector<GrowthPoint> points;
  for (const DailyCount& d : *rows) {
    // Drops unreadable days and the extra ones the wider query brought in, so the chart gets no
    // point before `first`.
    if (std::optional<std::chrono::sys_days> day = parseDay(d.Day); day && *day >= first) {
      points.push_back({*day, d.Members});
    }
  }
  // Drawing takes a while (fonts, PNG encoding): on the blocking threads.
  const std::string title = "Sunucu büyümesi — son " + std::to_string(*days) + " gün";
  util::Result<std::string> png = co_await r.bot.dbCall([&] { return DrawGrowthChart(points, first, last, title); });
  if (!png.ok()) {
    util::LogLine("Büyüme grafiği çizilemedi: " + png.status().message());
    co_await reply(r, "❌ Grafik çizilemedi.");
    co_return;
  }

  int64_t current = 0;
  if (std::optional<discord::Guild> g = r.s.state().GetGuild(r.message.guild_id)) current = events::memberCountOf(*g);
  discord::Embed e = embed("📈 Sunucu Büyümesi", "Son " + std::to_string(*days) + " günün üye sayısı");
  e.fields.push_back({"Şu anki üye sayısı", groupedCount(current), true});
  // These spans don't depend on the number of days asked for: a 7-day chart still shows the 30-day
  // change.
  for (int span : kGrowthSpans) {
    const std::chrono::system_clock::time_point at = now - std::chrono::hours(24) * span;
    util::Result<int64_t> then = co_await r.bot.dbCall([&] { return r.bot.db->MemberCountAt(r.message.guild_id, at); });
    std::string value = "Kayıt yok";
    // Three outcomes: a failed read says "Okunamadı", a negative count means nothing was recorded
    // by then and keeps "Kayıt yok", anything else gives the difference. 1250 now against 1180
    // then shows +70.
    if (!then.ok()) {
      util::LogLine("Sunucu büyüme kaydı okunurken hata: " + then.status().message());
      value = "Okunamadı";
    } else if (*then >= 0) {
      value = signedChange(current - *then);
    }
    e.fields.push_back({span == 1 ? "Son 1 gün" : "Son " + std::to_string(span) + " gün", value, true});
  }
  // Must match the file name of the attachment below, or the embed shows no picture.
  e.image_url = "attachment://sunucu-buyume.png";
  e.color = kInfoColor;
  e.timestamp = util::Rfc3339Local(now);
  discord::CreateMessageParams p;
  p.embeds.push_back(std::move(e));
  p.file = discord::Attachment{"sunucu-buyume.png", "image/png", std::move(png).value()};
  util::IgnoreError(co_await r.ctx.answer(std::move(p)), "answer logs a failed send itself");
}

// Writes `data` to `dir/name` through a temporary file; the error says why
// not.
util::Status writeBackupFile(const std::filesystem::path& dir, const std::string& name, const std::string& data) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::Status::IOError("klasör oluşturulamadı: " + ec.message());
  const std::filesystem::path target = dir / name;
  // Next to the target, so that the rename stays within one file system and swaps the file in as a
  // whole.
  const std::filesystem::path temp = dir / (name + ".tmp");
  {
    // The inner block closes the stream before the rename. The flush makes a full disk or a failed
    // open show in the stream's state while the final name is still untouched.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) return util::Status::IOError("dosya yazılamadı");
  }
  // The final name appears only once the data is written, so a reader of the folder doesn't meet a
  // half-written backup under it.
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return util::Status::IOError("dosya yazılamadı");
  }
  return util::Status::OK();
}

util::Task<void> sunucuyedekle(StaffRequest& r) {
  if (!r.args.empty()) {
    co_await usage(r, r.usage);
    co_return;
  }
  const discord::GuildId guildID = r.message.guild_id;
  discord::Guild guild;
  if (std::optional<discord::Guild> cached = r.s.state().GetGuild(guildID)) guild = *cached;
  // Set in both cases: without a cached server the rest of `guild` stays at its defaults, but the
  // backup still has the right ID.
  guild.id = guildID;
  util::Result<std::vector<discord::Role>> roles = co_await r.s.rest().GetGuildRoles(guildID);
  // If the roles can't be read, the channels are not requested and `channels` keeps that same
  // error. Both lists are needed, so either failure ends the command without a backup.
  util::Result<std::vector<discord::Channel>> channels(roles.status());
  if (roles.ok()) channels = co_await r.s.rest().GetGuildChannels(guildID);
  if (!roles.ok() || !channels.ok()) {
    util::LogLine("Sunucu yedeği için roller/kanallar alınamadı: " +
                  (roles.ok() ? channels.status() : roles.status()).message());
    co_await reply(r, "❌ Sunucu bilgileri Discord'dan alınamadı, yedek oluşturulmadı.");
    co_return;
  }
  // One time for the JSON, the file name and the embed, so the three agree.
  const auto now = std::chrono::system_clock::now();
  const std::string json = buildBackupJson(guild, *roles, *channels, r.bot.config, now);
  const std::string name = backupFileName(now);
  // The file goes to disk on the blocking threads.
  const util::Status saved = co_await r.bot.dbCall([&] { return writeBackupFile("backups", name, json); });
  // A failed write does not end the command: the same JSON is still sent as an attachment, and the
  // embed says that the disk copy is missing.
  if (!saved.ok()) util::LogLine("Sunucu yedeği diske yazılamadı (backups/" + name + "): " + saved.message());

  size_t categories = 0;
  // Type 4 is a category. They come in the channel list, so they are counted apart and subtracted:
  // 12 entries with 3 categories read as 3 and 9.
  for (const discord::Channel& c : *channels) categories += c.type == 4;
  discord::Embed e = embed("💾 Sunucu Yedeği",
                           std::to_string(roles->size()) + " rol, " + std::to_string(categories) + " kategori, " +
                               std::to_string(channels->size() - categories) + " kanal yedeklendi.",
                           kOkColor);
  e.fields.push_back({"Dosya", "`" + name + "`", true});
  e.fields.push_back({"Sunucudaki kopya", saved.ok() ? "`backups/" + name + "`" : "Yazılamadı (log'a bakın)", true});
  e.timestamp = util::Rfc3339Local(now);
  discord::CreateMessageParams p;
  p.embeds.push_back(std::move(e));
  p.file = discord::Attachment{name, "application/json", json};
  // Such a failure may concern the attachment alone, so a plain text follows. It points to the
  // disk copy and is therefore sent only when that exists.
  if (util::Result<discord::Message> sent = co_await r.ctx.answer(std::move(p)); !sent.ok()) {
    if (saved.ok()) co_await reply(r, "⚠️ Yedek dosyası gönderilemedi; sunucudaki `backups/" + name + "` kopyası duruyor.");
  }
}

// Checks the audience, then runs `handler` with the request of `c`.
util::Task<void> run(Audience audience, CommandContext& c, util::Task<void> (*handler)(StaffRequest&)) {
  // kStaff looks at the staff flag and kOwner at the owner flag; neither stands in for the other
  // here, so an owner needs the staff flag as well for a staff command.
  const bool allowed = audience == Audience::kAnyone || (audience == Audience::kStaff && c.invoker.staff) ||
                       (audience == Audience::kOwner && c.invoker.owner);
  if (!allowed) {
    util::IgnoreError(co_await c.reply(kRefusal), "reply logs a failed send itself");
    co_return;
  }
  // Filled by position, so the order must follow the fields of StaffRequest. The request lives in
  // this coroutine's frame, which stays alive until the handler is done.
  StaffRequest r{c.bot, c.s, c.message, c.args, c.invoker.id, c.invoker.name, c.spec.usage, c};
  co_await handler(r);
}

}  // namespace

namespace staffcmd {

// The audience given here is the access rule for the command. The handler must be named with bot::
// because the wrapper has the same name and would otherwise be found first.
util::Task<void> kufurekle(CommandContext& c) { co_await run(Audience::kStaff, c, &bot::kufurekle); }
util::Task<void> sovus(CommandContext& c) { co_await run(Audience::kStaff, c, &bot::sovus); }
util::Task<void> yetki(CommandContext& c) { co_await run(Audience::kOwner, c, &bot::yetki); }
util::Task<void> yetkisil(CommandContext& c) { co_await run(Audience::kOwner, c, &bot::yetkisil); }
util::Task<void> yetkilistesi(CommandContext& c) { co_await run(Audience::kStaff, c, &bot::yetkilistesi); }
util::Task<void> site(CommandContext& c) { co_await run(Audience::kAnyone, c, &bot::site); }
util::Task<void> destek(CommandContext& c) { co_await run(Audience::kAnyone, c, &bot::destek); }
util::Task<void> duyuru(CommandContext& c) { co_await run(Audience::kStaff, c, &bot::duyuru); }
util::Task<void> kanalbilgi(CommandContext& c) { co_await run(Audience::kAnyone, c, &bot::kanalbilgi); }
util::Task<void> encokmesaj(CommandContext& c) { co_await run(Audience::kAnyone, c, &bot::encokmesaj); }
util::Task<void> enaktif(CommandContext& c) { co_await run(Audience::kAnyone, c, &bot::enaktif); }
util::Task<void> komutistatistik(CommandContext& c) { co_await run(Audience::kStaff, c, &bot::komutistatistik); }
util::Task<void> sunucubuyume(CommandContext& c) { co_await run(Audience::kAnyone, c, &bot::sunucubuyume); }
util::Task<void> sunucuyedekle(CommandContext& c) { co_await run(Audience::kOwner, c, &bot::sunucuyedekle); }

}  // namespace staffcmd
}  // namespace bot
