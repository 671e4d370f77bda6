// The message log (edits and deletions of members' messages), the channel
// log (changes of a channel's settings) and the record of the bot's own
// deletions. The old text of a message comes from the Discord client's
// message cache, filled in on the event before a handler runs.
#include "bot/message_log.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "bot/bot.h"
#include "bot/message_rules.h"
#include "util/log.h"
#include "util/time.h"

namespace bot {

// ---- the bot's own deletions -------------------------------------------------

void OwnDeletions::PruneLocked(Clock::time_point now) {
  // order_ holds one entry per recording, oldest first as long as callers pass times that don't go
  // back, so the loop can stop at the first entry that may stay. The size limit counts ids_ only:
  // entries at the front whose ID was already consumed or forgotten are popped without shrinking
  // it, and the loop goes on until a waiting ID is dropped. An entry exactly kKeep old is already
  // expired.
  while (!order_.empty() && (now - order_.front().first >= kKeep || ids_.size() > kMax)) {
    auto it = ids_.find(order_.front().second);
    // Only the entry of this recording: a later Record of the same ID moved it.
    if (it != ids_.end() && it->second == order_.front().first) ids_.erase(it);
    order_.pop_front();
  }
}

// Recording an ID again moves its time in ids_ and appends a second entry to order_. Recorded at 0
// s and again at 5 s, the ID survives the popping of the 0 s entry, because ids_ then says 5 s. An
// empty ID is ignored.
void OwnDeletions::Record(discord::MessageId messageID, Clock::time_point now) {
  if (messageID.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  ids_[messageID] = now;
  order_.emplace_back(now, messageID);
  // Pruned after the insertion, so the size limit holds again on return; the new entry is at the
  // back and the oldest ones go first.
  PruneLocked(now);
}

// True once per recorded ID: the entry is taken out, so a second question about the same ID gets
// false. Pruning first makes an expired recording count as none.
bool OwnDeletions::Consume(discord::MessageId messageID, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  PruneLocked(now);
  auto it = ids_.find(messageID);
  if (it == ids_.end()) return false;
  ids_.erase(it);  // its entry in order_ goes when it expires
  return true;
}

// Takes back a recording. As in Consume, the entry in order_ stays behind and is skipped when it
// reaches the front; an ID that was not recorded changes nothing.
void OwnDeletions::Forget(discord::MessageId messageID) {
  std::lock_guard<std::mutex> lock(mu_);
  ids_.erase(messageID);
}

// Does not prune, so recordings that have expired since the last Record or Consume are still
// counted.
size_t OwnDeletions::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ids_.size();
}

// ---- pure helpers ------------------------------------------------------------

namespace msglog {
namespace {

// In UTF-8 the bytes after the first of a code point have the form 10xxxxxx; each other byte
// starts a new one, which is how cutToChars counts.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }


// A message's text for a field: "(metin yok)" for an empty one (an
// attachment alone), Discord refuses empty field values.
std::string fieldText(const std::string& content, size_t maxChars) {
  if (content.empty()) return "(metin yok)";
  return cutToChars(content, maxChars);
}

// An entry without an author ID is treated like no entry at all, even if it carries a name.
std::string authorLine(const std::optional<discord::CachedMessage>& cached) {
  if (!cached || cached->author_id.empty()) return "**Kullanıcı:** bilinmiyor";
  return "**Kullanıcı:** " + userMention(cached->author_id) + " (" + cutToChars(cached->author_name, 64) + ")";
}

std::string orNone(const std::string& s) { return s.empty() ? "(yok)" : s; }

std::string slowMode(int seconds) { return seconds <= 0 ? "kapalı" : std::to_string(seconds) + " sn"; }

}  // namespace

// Cuts to at most maxChars code points with the ellipsis counted among them, and never inside a
// UTF-8 sequence. "abcd" with 3 gives "ab…"; "abc" with 3 comes back whole.
std::string cutToChars(std::string_view text, size_t maxChars) {
  size_t chars = 0;
  size_t cut = std::string_view::npos;  // byte offset after maxChars - 1 code points
  for (size_t i = 0; i < text.size(); ++i) {
    if (isContinuation(static_cast<unsigned char>(text[i]))) continue;
    // Remembers where the last allowed code point starts, before it is known whether the text is
    // too long. For "abcd" and 3 that is byte 2; the fourth code point then ends the loop and the
    // ellipsis takes the place of "c".
    if (chars + 1 == maxChars) cut = i;
    if (++chars > maxChars) break;
  }
  if (chars <= maxChars) return std::string(text);
  // With a limit of 0 no cut position was ever set, and substr up to npos would return the whole
  // text.
  if (maxChars == 0) return "";
  return std::string(text.substr(0, cut)) + "…";
}

std::string messageLink(discord::GuildId guildID, discord::ChannelId channelID, discord::MessageId messageID) {
  return "https://discord.com/channels/" + guildID.str() + "/" + channelID.str() + "/" + messageID.str();
}

discord::Embed editEmbed(const discord::User& author, discord::GuildId guildID, discord::ChannelId channelID,
                         discord::MessageId messageID, const std::optional<std::string>& before,
                         const std::string& after, const std::string& timestamp) {
  discord::Embed embed;
  embed.title = "✏️ Mesaj Düzenlendi";
  embed.description = "**Kullanıcı:** " + userMention(author.id) + " (" + cutToChars(author.username, 64) +
                      ")\n**Kanal:** <#" + channelID.str() + "> · [mesaja git](" +
                      messageLink(guildID, channelID, messageID) + ")";
  embed.color = 0xFFFF00;
  // No value means the old text was not kept and shows kUnknownContent; an empty string means the
  // message was known to have no text. The two must stay distinct up to here.
  embed.fields.push_back({"Önceki", before ? fieldText(*before, kFieldValueChars) : kUnknownContent, false});
  embed.fields.push_back({"Sonraki", fieldText(after, kFieldValueChars), false});
  embed.footer_text = "Mesaj ID: " + messageID.str();
  embed.timestamp = timestamp;
  return embed;
}

discord::Embed deleteEmbed(discord::ChannelId channelID, discord::MessageId messageID,
                           const std::optional<discord::CachedMessage>& cached, const std::string& timestamp) {
  discord::Embed embed;
  embed.title = "🗑️ Mesaj Silindi";
  embed.description = authorLine(cached) + "\n**Kanal:** <#" + channelID.str() + ">";
  embed.color = 0xFF0000;
  embed.fields.push_back({"İçerik", cached ? fieldText(cached->content, kFieldValueChars) : kUnknownContent, false});
  embed.footer_text = "Mesaj ID: " + messageID.str();
  embed.timestamp = timestamp;
  return embed;
}

// `deleted` is expected to be filtered already: its size is given as the total, while only the
// first kBulkListed messages get a field of their own.
discord::Embed bulkDeleteEmbed(
    discord::ChannelId channelID,
    const std::vector<std::pair<discord::MessageId, std::optional<discord::CachedMessage>>>& deleted,
    const std::string& timestamp) {
  discord::Embed embed;
  embed.title = "🗑️ Mesaj Silindi";
  embed.description =
      "**Kanal:** <#" + channelID.str() + ">\n**Toplu silinen mesaj:** " + std::to_string(deleted.size());
  embed.color = 0xFF0000;
  const size_t listed = std::min(deleted.size(), kBulkListed);
  for (size_t i = 0; i < listed; ++i) {
    const auto& [id, cached] = deleted[i];
    std::string name = cached && !cached->author_id.empty() ? cutToChars(cached->author_name, 64)
                                                            : std::string("Bilinmeyen yazar");
    // The author's ID can be known while the name is empty; without this the field's name would be
    // just "1. ".
    if (name.empty()) name = "Bilinmeyen yazar";
    std::string value = cached ? fieldText(cached->content, kBulkValueChars) : kUnknownContent;
    embed.fields.push_back({std::to_string(i + 1) + ". " + name, std::move(value), false});
  }
  // Three messages more than are listed give "+3 mesaj daha".
  if (deleted.size() > listed) embed.description += "\n+" + std::to_string(deleted.size() - listed) + " mesaj daha";
  embed.timestamp = timestamp;
  return embed;
}

// One line for each difference, settings first and permissions after them, in a fixed order. An
// empty result means that nothing compared here differs, and onChannelUpdate then posts nothing.
// The two callbacks turn IDs into names, which keeps this function free of the session.
std::vector<std::string> channelChanges(const discord::Channel& before, const discord::Channel& after,
                                        const std::function<std::string(discord::ChannelId)>& categoryName,
                                        const std::function<std::string(const discord::PermissionOverwrite&)>& describe) {
  std::vector<std::string> lines;
  if (before.name != after.name) {
    lines.push_back("**Ad:** " + cutToChars(before.name, 100) + " → " + cutToChars(after.name, 100));
  }
  if (before.topic != after.topic) {
    lines.push_back("**Konu:** " + orNone(cutToChars(before.topic, 300)) + " → " + orNone(cutToChars(after.topic, 300)));
  }
  if (before.rate_limit_per_user != after.rate_limit_per_user) {
    lines.push_back("**Yavaş mod:** " + slowMode(before.rate_limit_per_user) + " → " + slowMode(after.rate_limit_per_user));
  }
  if (before.nsfw != after.nsfw) {
    lines.push_back(std::string("**NSFW:** ") + (before.nsfw ? "açık" : "kapalı") + " → " + (after.nsfw ? "açık" : "kapalı"));
  }
  if (before.parent_id != after.parent_id) {
    // An empty parent means no category; it is shown as "(yok)" without asking categoryName for an
    // empty ID.
    lines.push_back("**Kategori:** " + orNone(before.parent_id.empty() ? "" : categoryName(before.parent_id)) + " → " +
                    orNone(after.parent_id.empty() ? "" : categoryName(after.parent_id)));
  }
  // Overwrites are matched by whom they concern (type and ID).
  auto key = [](const discord::PermissionOverwrite& o) { return std::make_pair(o.type, o.id); };
  // Points into before.permission_overwrites, which is not changed while the map is in use. The
  // type is part of the key, so overwrites of different types with the same ID stay apart.
  std::map<std::pair<int, discord::AnyId>, const discord::PermissionOverwrite*> earlier;
  for (const auto& o : before.permission_overwrites) earlier[key(o)] = &o;
  std::set<std::pair<int, discord::AnyId>> now;
  for (const auto& o : after.permission_overwrites) {
    now.insert(key(o));
    auto it = earlier.find(key(o));
    if (it == earlier.end()) {
      lines.push_back("**İzin eklendi:** " + describe(o));
    } else if (it->second->allow != o.allow || it->second->deny != o.deny) {
      lines.push_back("**İzin değişti:** " + describe(o));
    }
  }
  // Walks the old list rather than the map, so that removed entries are reported in the order the
  // channel had them.
  for (const auto& o : before.permission_overwrites) {
    if (!now.count(key(o))) lines.push_back("**İzin kaldırıldı:** " + describe(o));
  }
  return lines;
}

discord::Embed channelUpdateEmbed(const discord::Channel& channel, const std::vector<std::string>& changes,
                                  const std::string& timestamp) {
  discord::Embed embed;
  embed.title = "✏️ Kanal Güncellendi";
  std::string text = "**Kanal:** <#" + channel.id.str() + "> (" + cutToChars(channel.name, 100) + ")";
  for (const std::string& line : changes) text += "\n" + line;
  // The cut is made on the joined text: with many changes the last lines are lost, while the
  // channel's line at the start stays.
  embed.description = cutToChars(text, kDescriptionChars);
  embed.color = 0xFFFF00;
  embed.timestamp = timestamp;
  return embed;
}

}  // namespace msglog

// ---- handlers ----------------------------------------------------------------

namespace {

// The channel ID and the embed are taken by value because the coroutine keeps its parameters while
// it is suspended in the request; the session is a reference and must outlive it.
util::Task<void> postEmbed(discord::Session& s, discord::ChannelId channelID, discord::Embed embed) {
  discord::CreateMessageParams params;
  params.embeds.push_back(std::move(embed));
  util::IgnoreError(co_await s.rest().CreateMessage(channelID, params),
                    "like the other log embeds: not retried, not logged");
}

}  // namespace

// Must run before the deletion events are handled: onMessageDelete and onMessageDeleteBulk skip
// only IDs they find recorded, and would log the others as ordinary deletions.
void Bot::noteOwnDeletions(const std::vector<discord::MessageId>& messageIDs) {
  const auto now = OwnDeletions::Clock::now();
  for (discord::MessageId id : messageIDs) ownDeletions.Record(id, now);
}

// Queues one row for the message log. A missing content (not known, or not applicable to the
// action) is passed on as no value, distinct from an empty text. `action` is captured as a bare
// pointer and read when the queued write runs, so it must be a string literal or live as long; the
// username is copied.
void Bot::logMessageRow(discord::GuildId guildID, discord::ChannelId channelID, discord::MessageId messageID,
                        discord::UserId userID, const std::string& username, const char* action,
                        std::optional<std::string> oldContent, std::optional<std::string> newContent) {
  queueKeyedWrite("Mesaj logu kaydedilirken hata: ",
                  WriteBacklog::Cost({username.size(), oldContent ? oldContent->size() : 0,
                                      newContent ? newContent->size() : 0}),
                  [guildID, channelID, messageID, userID, username, action, oldContent = std::move(oldContent),
                   newContent = std::move(newContent)](Database& db, const std::string& key) {
                    return db.LogMessage(guildID, channelID, messageID, userID, username, action, oldContent,
                                         newContent, key);
                  });
}

util::Task<void> Bot::onMessageUpdate(discord::Session& s, const discord::MessageUpdate& e) {
  const discord::Message& m = e.message;
  if (!e.has_content) co_return;  // an embed unfurl, a pin: the text is as it was
  discord::User author = m.author;
  // An update may come without its author; the cached message then supplies ID, name and bot flag
  // together, so that the bot check below still works.
  if (author.id.empty() && e.before) {
    author.id = e.before->author_id;
    author.username = e.before->author_name;
    author.bot = e.before->author_bot;
  }
  const discord::GuildId guildID = !m.guild_id.empty() ? m.guild_id : e.before ? e.before->guild_id : discord::GuildId();
  if (guildID.empty() || author.id.empty() || author.bot) co_return;  // direct messages, bots
  // Stays without a value when the message was not cached but has an edit time: the edit is still
  // logged, with its old text marked as unknown.
  std::optional<std::string> before;
  if (e.before) {
    if (e.before->content == m.content) co_return;  // the same text again
    before = e.before->content;
  } else if (m.edited_timestamp.empty()) {
    co_return;  // not kept and never edited: an unfurl of an old message
  }

  // Written before the channel is checked, so the database gets the row even when no log channel
  // is configured. The deletion handlers keep the same order.
  logMessageRow(guildID, m.channel_id, m.id, author.id, author.username, "edit", before, m.content);
  if (isUnset(config.GeneralLogChannel, kGeneralLogPlaceholder)) co_return;
  co_await postEmbed(s, ids.generalLog,
                     msglog::editEmbed(author, guildID, m.channel_id, m.id, before, m.content, util::Rfc3339LocalNow()));
}

util::Task<void> Bot::onMessageDelete(discord::Session& s, const discord::MessageDelete& e) {
  if (e.guild_id.empty()) co_return;
  // Asked before the bot check, so that the recording is used up even when the deleted message was
  // a bot's own.
  if (ownDeletions.Consume(e.id, OwnDeletions::Clock::now())) co_return;
  if (e.cached && e.cached->author_bot) co_return;
  // Stands in for a message that was not cached: the row gets an empty author ID and name. It is a
  // named object because `c` refers to it.
  const discord::CachedMessage none;
  const discord::CachedMessage& c = e.cached ? *e.cached : none;
  logMessageRow(e.guild_id, e.channel_id, e.id, c.author_id, c.author_name, "delete",
                e.cached ? std::optional<std::string>(c.content) : std::nullopt, std::nullopt);
  if (isUnset(config.GeneralLogChannel, kGeneralLogPlaceholder)) co_return;
  co_await postEmbed(s, ids.generalLog,
                     msglog::deleteEmbed(e.channel_id, e.id, e.cached, util::Rfc3339LocalNow()));
}

util::Task<void> Bot::onMessageDeleteBulk(discord::Session& s, const discord::MessageDeleteBulk& e) {
  if (e.guild_id.empty()) co_return;
  const auto now = OwnDeletions::Clock::now();
  std::vector<std::pair<discord::MessageId, std::optional<discord::CachedMessage>>> logged;
  for (size_t i = 0; i < e.ids.size(); ++i) {
    // e.cached runs parallel to e.ids; an index past its end counts as not cached.
    const std::optional<discord::CachedMessage> cached = i < e.cached.size() ? e.cached[i] : std::nullopt;
    if (ownDeletions.Consume(e.ids[i], now)) continue;
    if (cached && cached->author_bot) continue;
    logged.emplace_back(e.ids[i], cached);
  }
  // With ten IDs, three of them the bot's own deletions and two written by bots, five rows and one
  // embed saying 5 follow; with nothing left, neither.
  if (logged.empty()) co_return;
  for (const auto& [id, cached] : logged) {
    logMessageRow(e.guild_id, e.channel_id, id, cached ? cached->author_id : discord::UserId(),
                  cached ? cached->author_name : "",
                  "delete", cached ? std::optional<std::string>(cached->content) : std::nullopt, std::nullopt);
  }
  if (isUnset(config.GeneralLogChannel, kGeneralLogPlaceholder)) co_return;
  co_await postEmbed(s, ids.generalLog,
                     msglog::bulkDeleteEmbed(e.channel_id, logged, util::Rfc3339LocalNow()));
}

util::Task<void> Bot::onChannelUpdate(discord::Session& s, const discord::ChannelUpdate& e) {
  // Channel changes have no database row, so without a log channel there is nothing to do; without
  // the earlier state there is nothing to compare.
  if (!e.before || isUnset(config.GeneralLogChannel, kGeneralLogPlaceholder)) co_return;
  const discord::Channel& c = e.channel;
  auto categoryName = [&](discord::ChannelId id) {
    std::optional<discord::Channel> category = s.state().GetChannel(id);
    return category ? category->name : id.str();
  };
  auto describe = [&](const discord::PermissionOverwrite& o) -> std::string {
    // In Discord's permission overwrites type 1 is a member and type 0 a role.
    if (o.type == 1) return userMention(discord::AsUser(o));
    const discord::RoleId role_id = discord::AsRole(o);
    if (role_id == discord::EveryoneRole(c.guild_id)) return "@everyone";
    std::optional<discord::Role> role = s.state().GetRole(c.guild_id, role_id);
    // A role that the state does not hold is written as a mention by ID.
    return role ? "@" + role->name : "<@&" + role_id.str() + ">";
  };
  // The lambdas capture locals by reference; that holds because channelChanges calls them before
  // it returns and keeps neither.
  const std::vector<std::string> changes = msglog::channelChanges(*e.before, c, categoryName, describe);
  if (changes.empty()) co_return;
  co_await postEmbed(s, ids.generalLog,
                     msglog::channelUpdateEmbed(c, changes, util::Rfc3339LocalNow()));
}

}  // namespace bot
