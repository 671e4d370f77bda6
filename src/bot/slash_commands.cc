// Slash commands: the list, its registration after READY, and the
// dispatcher of INTERACTION_CREATE type 2 (slash_commands.h).
#include "bot/slash_commands.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include "bot/bot.h"
#include "bot/command_args.h"
#include "bot/commands.h"
#include "bot/message_rules.h"
#include "util/log.h"

namespace bot {

namespace {

using discord::ApplicationCommand;
using discord::ApplicationCommandOption;

// Discord's numbers for the option types. They go out with the registration and come back in each
// given option, where slashCommandText switches on them.
constexpr int kString = 3;
constexpr int kInteger = 4;
constexpr int kBoolean = 5;
constexpr int kUser = 6;
constexpr int kChannel = 7;
constexpr int kRole = 8;

// The message flag that shows an answer to the invoker alone.
constexpr int kEphemeral = 64;
// The response type that acknowledges an interaction now and lets the answer follow later; until
// then Discord shows the bot as thinking.
constexpr int kDeferredResponse = 5;

constexpr int kReasonLength = 500;

ApplicationCommandOption option(int type, std::string name, std::string description, bool required) {
  ApplicationCommandOption o;
  o.type = type;
  o.name = std::move(name);
  o.description = std::move(description);
  o.required = required;
  return o;
}

// Discord enforces both bounds, which are inclusive, before it sends the interaction.
ApplicationCommandOption integer(std::string name, std::string description, bool required, int64_t min,
                                 int64_t max) {
  ApplicationCommandOption o = option(kInteger, std::move(name), std::move(description), required);
  o.min_value = min;
  o.max_value = max;
  return o;
}

ApplicationCommandOption text(std::string name, std::string description, bool required, int maxLength) {
  ApplicationCommandOption o = option(kString, std::move(name), std::move(description), required);
  o.max_length = maxLength;
  return o;
}

// The names given here and in slashForms are also the keys by which slashCommandText finds the
// given values, so a renamed option must be renamed in argOrder too.
ApplicationCommandOption member(bool required = true) {
  return option(kUser, "üye", "İşlem yapılacak üye", required);
}
ApplicationCommandOption reason(bool required = false) {
  return text("sebep", required ? "Sebep" : "Sebep (isteğe bağlı)", required, kReasonLength);
}
ApplicationCommandOption role(bool required = true) { return option(kRole, "rol", "Rol", required); }

// A word's options in Discord's order (required ones first) and, where the
// typed form differs, the order of its arguments.
struct SlashForm {
  std::vector<ApplicationCommandOption> options;
  // Only duyuru needs it: its channel is optional and so has to be listed after the text, but is
  // typed before it.
  std::vector<std::string> argOrder;  // option names; empty: the options' order
};

// Built on the first call and constant afterwards. A word without options still needs its empty
// entry, because slashCommandText treats a missing one as a command that no longer exists. The
// transparent comparison lets command search with a string_view.
const std::map<std::string, SlashForm, std::less<>>& slashForms() {
  static const std::map<std::string, SlashForm, std::less<>> forms = {
      {"ban", {{member(), reason()}, {}}},
      {"unban", {{text("kullanıcı", "Yasağı kaldırılacak kullanıcının ID'si", true, 20), reason()}, {}}},
      {"kick", {{member(), reason()}, {}}},
      {"mute", {{member(), text("süre", "Süre: 30s, 10m, 2h, 1d (en çok 28 gün)", true, 12), reason()}, {}}},
      {"unmute", {{member()}, {}}},
      {"warn", {{member(), reason(true)}, {}}},
      {"warnsil", {{member()}, {}}},
      {"warnlist", {{member()}, {}}},
      {"warnsıfırla", {{member()}, {}}},
      {"temizle", {{integer("sayı", "Silinecek mesaj sayısı", true, 1, 100)}, {}}},
      {"temizlebot", {{integer("sayı", "Bakılacak mesaj sayısı (varsayılan 100)", false, 1, 100)}, {}}},
      {"slowmode", {{integer("saniye", "Yavaş mod süresi, saniye (0 kaldırır)", true, 0, 21600)}, {}}},
      {"slowmodeac", {}},
      {"sunucukilit", {{reason()}, {}}},
      {"sunucukilitac", {}},
      {"rolver", {{member(), role()}, {}}},
      {"rolal", {{member(), role()}, {}}},
      {"toplurol", {{role(false), option(kBoolean, "iptal", "Süren toplu rol işini iptal eder", false)}, {}}},
      {"toplurolal", {{role()}, {}}},
      {"kufurekle", {{text("kelime", "Eklenecek kelime veya söz", true, 255)}, {}}},
      {"sovus", {{text("yanıt", "Eklenecek yanıt", true, 1000)}, {}}},
      {"yetki", {{member()}, {}}},
      {"yetkisil", {{member()}, {}}},
      {"yetkilistesi", {}},
      {"site", {}},
      {"destek", {}},
      {"duyuru",
       {{text("metin", "Duyurunun metni", true, 4000),
         option(kChannel, "kanal", "Duyurunun gideceği kanal (varsayılan: bu kanal)", false)},
        {"kanal", "metin"}}},
      {"kanalbilgi", {{option(kChannel, "kanal", "Kanal (varsayılan: bu kanal)", false)}, {}}},
      {"ençokmesaj", {{integer("sayı", "Kaç kişi (varsayılan 10)", false, 1, 25)}, {}}},
      {"enaktif", {{integer("sayı", "Kaç kişi (varsayılan 10)", false, 1, 25)}, {}}},
      {"komutistatistik", {}},
      {"sunucubüyüme", {{integer("gün", "Kaç günlük grafik (varsayılan 30)", false, 1, 365)}, {}}},
      {"sunucuyedekle", {}},
      {"ticketpanel", {}},
      {"ticketkapat", {}},
  };
  return forms;
}

// Turns a permission into Discord's form, the bit set as a decimal string: 8192 becomes "8192". No
// value at all leaves the command open to everyone, whereas "0" hides it from all but
// administrators.
std::optional<std::string> permissionText(uint64_t permission) {
  if (permission == 0) return std::nullopt;
  if (permission == perm::kAll) return "0";  // no Discord permission grants it
  return std::to_string(permission);
}

// A word missing from slashForms is registered without options, but using it then gets the answer
// that the command is gone. A new command therefore needs an entry there as well.
ApplicationCommand command(std::string_view word, std::string description, uint64_t permission) {
  ApplicationCommand c;
  c.name = std::string(word);
  c.description = std::move(description);
  c.default_member_permissions = permissionText(permission);
  auto form = slashForms().find(word);
  if (form != slashForms().end()) c.options = form->second.options;
  return c;
}

// An option carrying other_fields on either side counts as different, since their content is not
// compared; the list is then written again.
bool sameOption(const ApplicationCommandOption& a, const ApplicationCommandOption& b) {
  return a.type == b.type && a.name == b.name && a.description == b.description && a.required == b.required &&
         a.min_value == b.min_value && a.max_value == b.max_value && a.min_length == b.min_length &&
         a.max_length == b.max_length && !a.other_fields && !b.other_fields;
}

// The options must match in order as well. Their counts are compared first because std::equal
// reads as many elements from b as a has.
bool sameCommand(const ApplicationCommand& a, const ApplicationCommand& b) {
  return a.name == b.name && a.description == b.description && a.type == b.type &&
         a.default_member_permissions == b.default_member_permissions && a.options.size() == b.options.size() &&
         std::equal(a.options.begin(), a.options.end(), b.options.begin(), sameOption);
}

}  // namespace

// Built once from allCommands plus the two ticket words, which are added by hand and which
// onSlashCommand likewise recognises by name. The same list serves each guild and both sides of
// the comparison in onReady.
const std::vector<ApplicationCommand>& slashCommands() {
  static const std::vector<ApplicationCommand> list = [] {
    std::vector<ApplicationCommand> out;
    for (const CommandSpec& spec : allCommands()) {
      out.push_back(command(spec.word, std::string(spec.summary), spec.permission));
    }
    out.push_back(command("ticketpanel", "Ticket panelini bu kanala gönderir", perm::kAll));
    out.push_back(command("ticketkapat", "Bu kanaldaki ticket'ı kapatır", 0));
    return out;
  }();
  return list;
}

// Checks Discord's rule for command names: 1 to 32 characters, in lower case where case exists.
// Code points are counted, not bytes, so "sunucubüyüme" has length 12 although it takes 14 bytes.
bool validCommandName(std::string_view name) {
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t len = static_cast<int32_t>(name.size());
  int32_t i = 0;
  int count = 0;
  while (i < len) {
    UChar32 c;
    // Moves i past one whole character and yields a negative value for malformed UTF-8.
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
    ++count;
    if (c == '-' || c == '_') continue;
    const int8_t type = u_charType(c);
    const bool letter = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
                        type == U_MODIFIER_LETTER || type == U_OTHER_LETTER;
    const bool number = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    UErrorCode err = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &err);
    // Vowel signs of these two scripts are combining marks, neither letters nor numbers by
    // category, so the script itself has to admit them.
    const bool script_ok = U_SUCCESS(err) && (script == USCRIPT_DEVANAGARI || script == USCRIPT_THAI);
    if (!letter && !number && !script_ok) return false;
    // Characters without case map to themselves and pass, as does the dotless "ı" of
    // "warnsıfırla"; "İ" maps to "i" and is refused.
    if (u_tolower(c) != c) return false;
  }
  return count >= 1 && count <= 32;
}

// Compares regardless of order by sorting pointers, which leaves both lists as they are. The size
// check comes first, so that each index into a is valid in b too.
bool sameCommands(const std::vector<ApplicationCommand>& want, const std::vector<ApplicationCommand>& have) {
  if (want.size() != have.size()) return false;
  auto byName = [](const ApplicationCommand* a, const ApplicationCommand* b) { return a->name < b->name; };
  std::vector<const ApplicationCommand*> a, b;
  for (const ApplicationCommand& c : want) a.push_back(&c);
  for (const ApplicationCommand& c : have) b.push_back(&c);
  std::sort(a.begin(), a.end(), byName);
  std::sort(b.begin(), b.end(), byName);
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameCommand(*a[i], *b[i])) return false;
  }
  return true;
}

// Rebuilds the message a user would have typed, so that slash and typed commands share one
// dispatcher. For mute with member 42 and duration 10m the result is "!mute <@42> 10m". Nothing is
// returned for a word without a form, for instance one still registered from an earlier list.
std::optional<std::string> slashCommandText(const discord::Interaction& in) {
  auto form = slashForms().find(in.command_name);
  if (form == slashForms().end()) return std::nullopt;
  std::vector<std::string> order = form->second.argOrder;
  if (order.empty()) {
    for (const ApplicationCommandOption& o : form->second.options) order.push_back(o.name);
  }
  std::string out = "!" + in.command_name;
  for (const std::string& name : order) {
    auto given = std::find_if(in.options.begin(), in.options.end(),
                              [&](const discord::InteractionOption& o) { return o.name == name; });
    // An omitted option leaves no gap and later arguments move up: duyuru without a channel
    // becomes "!duyuru Selam", with channel 7 "!duyuru <#7> Selam".
    if (given == in.options.end() || given->value.empty()) continue;
    std::string arg;
    switch (given->type) {
      case kUser: arg = "<@" + given->value + ">"; break;
      case kRole: arg = "<@&" + given->value + ">"; break;
      case kChannel: arg = "<#" + given->value + ">"; break;
      // A true flag is written as its own name, so iptal on toplurol gives "!toplurol iptal", the
      // form bulkRole looks for; false adds nothing.
      case kBoolean: arg = given->value == "true" ? name : ""; break;
      // Text goes in unquoted, so a reason of three words becomes three typed words.
      default: arg = given->value;
    }
    if (!arg.empty()) out += " " + arg;
  }
  return out;
}

// ---- InteractionAnswer ------------------------------------------------------------

InteractionAnswer::InteractionAnswer(discord::Session& s, const discord::Interaction& in, std::string word)
    : s_(s), in_(in), word_(std::move(word)), applicationID_(in.application_id) {
  // The edit, delete and follow-up calls address the answer by this ID; only defer works without
  // it.
  if (applicationID_.empty()) {
    // An application's bot user has the application's ID.
    if (std::optional<discord::User> self = s.state().Self()) applicationID_ = discord::id_cast<discord::ApplicationId>(self->id);
  }
}

// Acknowledges the interaction and fixes whether the pending answer is private, which a later edit
// cannot change. On failure deferred_ stays false, so send uses follow-ups and finish does
// nothing.
util::Task<util::Status> InteractionAnswer::defer(bool privately) {
  discord::InteractionResponse deferred;
  deferred.type = kDeferredResponse;
  deferred.flags = privately ? kEphemeral : 0;
  util::Status st = co_await s_.rest().CreateInteractionResponse(in_.id, in_.token, deferred);
  if (!st.ok()) {
    util::LogLine("Komut etkileşimi yanıtlanamadı (/" + word_ + "): " + st.message());
    co_return st;
  }
  deferred_ = true;
  deferredPrivately_ = privately;
  co_return st;
}

// The first answer fills in the deferred message if both have the same visibility; otherwise that
// message is removed and a follow-up is sent. With a public deferral and a private refusal, the
// placeholder disappears and the refusal arrives as an ephemeral follow-up. Later answers are
// follow-ups too.
util::Task<util::Status> InteractionAnswer::send(discord::CreateMessageParams params, bool privately) {
  util::Status st;
  if (answers_ == 0 && deferred_ && privately == deferredPrivately_) {
    params.flags = 0;  // the deferral decided it
    st = co_await s_.rest().EditOriginalInteractionMessage(applicationID_, in_.token, params);
  } else {
    if (answers_ == 0 && deferred_ && !originalGone_) {
      // A deferred response of the other kind would keep "thinking".
      util::Status gone = co_await s_.rest().DeleteOriginalInteractionResponse(applicationID_, in_.token);
      if (!gone.ok()) util::LogLine("Komut yanıtı kaldırılamadı (/" + word_ + "): " + gone.message());
      originalGone_ = true;
    }
    params.flags = privately ? kEphemeral : 0;
    st = co_await s_.rest().CreateFollowupMessage(applicationID_, in_.token, params);
  }
  // Counts failed sends as well, so that finish does not afterwards report the command as done.
  ++answers_;
  if (!st.ok()) util::LogLine("Komut yanıtı gönderilemedi (/" + word_ + "): " + st.message());
  co_return st;
}

// Ends the "thinking" state for a command that answered nothing through this object. A private
// placeholder becomes a short confirmation, a public one is deleted from the channel. After an
// answer, or without a deferral, there is nothing to end.
util::Task<void> InteractionAnswer::finish() {
  if (answers_ > 0 || !deferred_) co_return;
  if (deferredPrivately_) {
    discord::CreateMessageParams done;
    done.content = "✅ Komut çalıştırıldı.";
    // The visibility equals the deferral's, so send edits the placeholder and does not add a
    // second message.
    util::IgnoreError(co_await send(std::move(done), true), "send logs a failure itself");
    co_return;
  }
  util::Status gone = co_await s_.rest().DeleteOriginalInteractionResponse(applicationID_, in_.token);
  if (!gone.ok()) util::LogLine("Komut yanıtı kaldırılamadı (/" + word_ + "): " + gone.message());
}

// ---- registration and dispatch (Bot) ---------------------------------------------------

util::Task<void> Bot::onReady(discord::Session& s, const discord::json::Ready& e) {
  if (slashCommandsRegistered.load()) co_return;  // once per run; a failed attempt is repeated at the next READY
  const discord::ApplicationId applicationID =
      e.application_id.empty() ? discord::id_cast<discord::ApplicationId>(e.user.id) : e.application_id;
  // One failed guild keeps the flag unset for all. At the next READY the guilds already done cost
  // only the read, since their lists then compare equal.
  bool allDone = true;
  for (discord::GuildId guildID : e.guild_ids) {
    const std::vector<discord::ApplicationCommand>& want = slashCommands();
    util::Result<std::vector<discord::ApplicationCommand>> have =
        co_await s.rest().GetGuildApplicationCommands(applicationID, guildID);
    if (!have.ok()) {
      util::LogLine("Slash komutları kaydedilemedi: " + have.status().message());
      allDone = false;
      continue;
    }
    // Comparing first avoids rewriting an unchanged list at each start.
    if (sameCommands(want, *have)) {
      util::LogLine("Slash komutları güncel (" + std::to_string(want.size()) + " komut)");
      continue;
    }
    // The overwrite replaces the guild's whole list, so commands no longer in want disappear from
    // Discord.
    util::Result<std::vector<discord::ApplicationCommand>> put =
        co_await s.rest().BulkOverwriteGuildApplicationCommands(applicationID, guildID, want);
    if (!put.ok()) {
      util::LogLine("Slash komutları kaydedilemedi: " + put.status().message());
      allDone = false;
      continue;
    }
    util::LogLine("Slash komutları kaydedildi: " + std::to_string(want.size()) + " komut");
  }
  if (allDone) slashCommandsRegistered.store(true);
}

namespace {

// Whether the answer will likely be a refusal, from what is known without
// asking Discord or the database: then the deferral is private. Members
// allowed only through authorized_users are not known here; their answers
// then come as follow-ups.
bool likelyRefused(Bot& b, discord::Session& s, const discord::Interaction& in, const CommandSpec& spec) {
  // Dereferences in.member, so the caller must have checked it. The result only chooses how the
  // deferral looks; after a wrong guess, send replaces the placeholder.
  if (spec.permission == 0 || b.isOwner(in.member->user.id)) return false;
  for (discord::RoleId role : in.member->roles) {
    for (discord::RoleId staff : b.ids.staffRoles) {
      // An empty ID in staffRoles is passed over and matches nobody.
      if (!staff.empty() && role == staff) return false;
    }
  }
  // Owners and staff have returned by now, and no Discord permission can satisfy this value.
  if (spec.permission == perm::kAll) return true;
  // Taken from the cache. If the guild is unknown there, the empty owner ID matches no one and the
  // roles alone decide.
  std::optional<discord::Guild> guild = s.state().GetGuild(in.guild_id);
  const uint64_t have = memberPermissions(in.guild_id, guild ? guild->owner_id : discord::UserId(),
                                          in.member->user.id, in.member->roles, s.state().GetRoles(in.guild_id));
  return !grants(have, spec.permission);
}

// The words whose answers only the invoker needs (the typed form removes
// them after a few seconds); answered privately, which also keeps the
// answer out of the messages the command deletes.
bool briefAnswers(std::string_view word) { return word == "temizle" || word == "temizlebot"; }

}  // namespace

// Defers first, then rebuilds the typed command and passes it through the same steps as a message:
// resolve the invoker, check the server lock, dispatch. The slow parts come after the deferral
// because of Discord's short time limit.
util::Task<void> Bot::onSlashCommand(discord::Session& s, const discord::Interaction& in) {
  InteractionAnswer answer(s, in, in.command_name);
  std::optional<std::string> typed = slashCommandText(in);
  const CommandSpec* spec = findCommand(in.command_name);
  const bool ticketWord = in.command_name == "ticketpanel" || in.command_name == "ticketkapat";
  // Past this check typed and in.member hold values, and spec is null only for a ticket word; the
  // code below relies on that.
  if (!typed || !in.member || in.guild_id.empty() || (!spec && !ticketWord)) {
    // Deferred first: Discord waits 3 seconds at most.
    const util::Status deferred = co_await answer.defer(true);
    // Without an accepted deferral there is no response that an answer could complete.
    if (deferred.ok()) {
      discord::CreateMessageParams p;
      p.content = !typed ? "❌ Bu komut artık yok." : "❌ Bu komut yalnızca sunucuda kullanılabilir.";
      util::IgnoreError(co_await answer.send(std::move(p), true), "send logs a failure itself");
    }
    co_return;
  }
  // The order matters: ticketWord is tested first, so a null spec is never dereferenced.
  const bool privately = ticketWord || briefAnswers(in.command_name) || likelyRefused(*this, s, in, *spec);
  util::IgnoreError(co_await answer.defer(privately), "defer logs a failure itself; the command still runs");

  // Stands in for the typed message with only these four fields set. It has no message ID, since
  // no such message exists in the channel.
  discord::MessageCreate e;
  e.message.channel_id = in.channel_id;
  e.message.guild_id = in.guild_id;
  e.message.author = in.member->user;
  e.message.content = *typed;
  Invoker invoker = co_await resolveInvoker(s, in.guild_id, in.member->user, &*in.member);
  // As for a command message: while the server is locked only staff and
  // exempt users get through (the typed form's message is deleted
  // uncounted).
  bool locked;
  {
    // The flag is copied and the lock released before the next co_await; a coroutine may resume on
    // another thread, and a shared_mutex must be unlocked by the thread that locked it.
    std::shared_lock<std::shared_mutex> lock(serverLockedMu);
    locked = serverLocked;
  }
  if (locked && !invoker.staff && !isExemptUser(invoker.id)) {
    discord::CreateMessageParams p;
    p.content = "🔒 Sunucu şu anda kilitli; komutlar yalnızca yetkililere açık.";
    // Sent privately even after a public deferral, in which case send removes the placeholder
    // first. It counts as the answer, so finish is not needed on this path.
    util::IgnoreError(co_await answer.send(std::move(p), true), "send logs a failure itself");
    co_return;
  }
  // The ticket words answer in the channel, as typed.
  co_await dispatchCommand(s, e, std::move(invoker), ticketWord ? nullptr : &answer);
  // The ticket words were dispatched without the answer object, so nothing has been counted for
  // them and their private placeholder turns into the confirmation here.
  co_await answer.finish();
}

}  // namespace bot
