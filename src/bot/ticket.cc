// The support-ticket desk: the staff test, the panel command, opening a
// ticket from a panel button, the closing command and the transcript.
//
// Every operation runs on the task of the event that triggered it and takes
// no lock: the configuration is read-only after start-up and the database
// object is thread-safe. The closing command sleeps 5 seconds on its own
// task; the client's task pool is elastic, so that blocks no other handler.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bot/bot.h"
#include "bot/transcript.h"
#include "util/log.h"
#include "util/time.h"

namespace bot {
namespace {

constexpr auto kCloseDelay = std::chrono::seconds(5);
constexpr int kFetchLimit = 100;
constexpr int kEphemeral = 64;

void sendText(discord::Client& s, const std::string& channelID, const std::string& text) {
  discord::CreateMessageParams p;
  p.content = text;
  (void)s.CreateMessage(channelID, p);
}

void answerPrivately(discord::Client& s, const discord::Interaction& in, const std::string& text) {
  discord::InteractionResponse r;
  r.type = 4;  // CHANNEL_MESSAGE_WITH_SOURCE
  r.content = text;
  r.flags = kEphemeral;
  (void)s.CreateInteractionResponse(in.id, in.token, r);
}

std::string nowRfc3339() { return util::Rfc3339Local(std::chrono::system_clock::now()); }

}  // namespace

bool Bot::hasTicketPermission(discord::Client& s, const std::string& guildID, const std::string& userID) {
  if (isOwner(userID)) return true;
  if (isAuthorizedUser(userID)) return true;
  auto member = s.GetGuildMember(guildID, userID);
  if (!member.ok()) return false;
  for (const std::string& role : member->roles) {
    for (const std::string& staff : config.AuthorizedRoleIDs) {
      if (role == staff) return true;
    }
  }
  return false;
}

void Bot::handleTicketPanel(discord::Client& s, const discord::MessageCreate& e) {
  const discord::Message& m = e.message;
  if (!hasTicketPermission(s, m.guild_id, m.author.id)) {
    sendText(s, m.channel_id, "Bu komutu kullanmak için yetkiniz yok!");
    return;
  }
  discord::CreateMessageParams panel;
  panel.embeds.push_back(ticketPanelEmbed(nowRfc3339()));
  panel.components.push_back(ticketPanelRow());
  auto posted = s.CreateMessage(m.channel_id, panel);
  if (!posted.ok()) {
    sendText(s, m.channel_id, "❌ Panel mesajı gönderilirken bir hata oluştu!");
    util::LogLine("Ticket panel hatası: " + posted.status().message());
    return;
  }
  (void)s.DeleteMessage(m.channel_id, m.id);
}

void Bot::onInteractionCreate(discord::Client& s, const discord::InteractionCreate& e) {
  const discord::Interaction& in = e.interaction;
  if (in.type != 3) return;  // MESSAGE_COMPONENT only
  if (in.custom_id.rfind("ticket_", 0) != 0) return;
  // The panel is only ever posted in guild channels; a press without member
  // data cannot come from it.
  if (!in.member) return;
  const discord::User& user = in.member->user;

  // The open-ticket test comes before the kind is matched, so any "ticket_"
  // button refuses a member who already has a ticket. A failed query is
  // taken as "no open ticket".
  auto open = db->GetUserOpenTicket(user.id);
  if (open.ok() && !open->empty()) {
    answerPrivately(s, in, "❌ Zaten açık bir ticket'ınız var! Ticket ID: `" + *open + "`");
    return;
  }

  const TicketKind* kind = ticketKindByCustomID(in.custom_id);
  if (kind == nullptr) return;

  const int64_t unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  const std::string ticketID = makeTicketID(user.id, unixSeconds);

  discord::CreateChannelParams params;
  params.name = ticketChannelName(user.username, *kind);
  params.type = 0;  // GUILD_TEXT
  params.parent_id = config.TicketCategoryID.empty() ? config.TicketCategory : config.TicketCategoryID;
  auto self = s.state().Self();
  params.permission_overwrites =
      ticketChannelOverwrites(in.guild_id, user.id, self ? self->id : "", config.AuthorizedRoleIDs);

  auto channel = s.CreateGuildChannel(in.guild_id, params);
  if (!channel.ok()) {
    util::LogLine("Ticket kanalı oluşturma hatası: " + channel.status().message());
    answerPrivately(s, in, "❌ Ticket kanalı oluşturulurken bir hata oluştu!");
    return;
  }
  const std::string channelID = channel->id;

  util::Status created = db->CreateTicket(ticketID, user.id, channelID, kind->typeKey);
  if (!created.ok()) {
    util::LogLine("Ticket oluşturma hatası: " + created.message());
    (void)s.DeleteChannel(channelID);
    answerPrivately(s, in, "❌ Ticket oluşturulurken bir hata oluştu!");
    return;
  }

  answerPrivately(s, in, "✅ Ticket başarıyla oluşturuldu! <#" + channelID + ">");
  sendText(s, channelID, staffRolePing(config.AuthorizedRoleIDs));
  discord::CreateMessageParams greeting;
  greeting.embeds.push_back(ticketGreetingEmbed(*kind, ticketID, user.id, nowRfc3339()));
  (void)s.CreateMessage(channelID, greeting);
}

void Bot::handleTicketKapat(discord::Client& s, const discord::MessageCreate& e,
                            const std::vector<std::string>& /*args*/) {
  const discord::Message& m = e.message;
  if (!hasTicketPermission(s, m.guild_id, m.author.id)) {
    sendText(s, m.channel_id, "❌ Bu komutu kullanmak için yetkiniz yok!");
    return;
  }
  TicketSummary ticket;
  if (!db->GetTicketByChannel(m.channel_id, &ticket).ok()) {
    sendText(s, m.channel_id, "❌ Bu kanalda açık bir ticket bulunamadı!");
    return;
  }
  if (ticket.Status == "closed") {
    sendText(s, m.channel_id, "❌ Bu ticket zaten kapatılmış!");
    return;
  }

  sendText(s, m.channel_id, "⏳ 5 saniye içerisinde talebiniz kapatılıyor..");
  std::this_thread::sleep_for(kCloseDelay);

  util::Status closed = db->CloseTicket(ticket.TicketID, m.author.id);
  if (!closed.ok()) {
    sendText(s, m.channel_id, "❌ Ticket kapatılırken bir hata oluştu!");
    util::LogLine("Ticket kapatma hatası: " + closed.message());
    return;
  }

  // The record is used as it comes back, even when the read failed part way.
  TicketDetails details;
  (void)db->GetTicket(ticket.TicketID, &details);
  sendTicketTranscript(s, ticket.TicketID, details);
  (void)s.DeleteChannel(m.channel_id);
}

void Bot::sendTicketTranscript(discord::Client& s, const std::string& ticketID, const TicketDetails& ticket) {
  std::vector<discord::Message> messages;
  auto fetched = s.GetChannelMessages(ticket.ChannelID, kFetchLimit);
  if (fetched.ok()) {
    messages = std::move(fetched).value();
  } else {
    util::LogLine("Ticket transcript mesajları alınırken hata: " + fetched.status().message());
  }

  // Store the members' messages once more (newest first, as fetched), so
  // that messages the live capture missed are kept too; stores of messages
  // already kept add nothing. They go through the write queue like the live
  // capture, so the close does not wait for them.
  for (const discord::Message& msg : messages) {
    if (msg.author.bot) continue;
    auto createdAt = util::ParseRfc3339(msg.timestamp);
    queueWrite("Ticket mesajı kaydedilirken hata: ",
               WriteBacklog::Cost({ticketID.size(), ticket.ChannelID.size(), msg.id.size(), msg.author.id.size(),
                                   msg.author.username.size(), msg.author.avatar.size(),
                                   msg.author.discriminator.size(), msg.content.size()}),
               [ticketID, channelID = ticket.ChannelID, id = msg.id, author = msg.author, content = msg.content,
                at = createdAt ? *createdAt : std::chrono::system_clock::now()](Database& db) {
                 return db.SaveTicketMessage(ticketID, channelID, id, author.id, author.username, author.avatar,
                                             author.discriminator.empty() ? "0" : author.discriminator, content,
                                             at);
               });
  }
  std::reverse(messages.begin(), messages.end());

  auto nameOf = [&s](const std::string& userID) -> std::string {
    auto user = s.GetUser(userID);
    return user.ok() ? user->username : "Bilinmiyor";
  };
  const std::string openerName = nameOf(ticket.UserID);
  const std::string closerName = nameOf(ticket.ClosedBy);
  const std::string typeName = ticketTypeName(ticket.TicketType);
  const size_t count = messages.size();

  TranscriptInput doc;
  doc.ticketID = ticketID;
  doc.typeName = typeName;
  doc.openerName = openerName;
  doc.closerName = closerName;
  doc.createdText = transcriptCreationText(ticket.CreatedAt);
  doc.closedText = util::FormatLocal(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
  doc.siteAddress = config.SiteAddress;
  doc.messages = std::move(messages);
  const std::string html = buildTranscriptHTML(doc);

  const std::string destination =
      config.TicketLogChannelID.empty() ? config.TranscriptLogChannel : config.TicketLogChannelID;

  discord::CreateMessageParams upload;
  upload.embeds.push_back(transcriptSummaryEmbed(ticketID, typeName, openerName, ticket.UserID,
                                                 closerName, ticket.ClosedBy, count, nowRfc3339()));
  upload.file = discord::Attachment{transcriptFileName(ticketID), "text/html", html};
  auto posted = s.CreateMessage(destination, upload);
  if (posted.ok()) return;

  util::LogLine("Ticket transcript gönderme hatası: " + posted.status().message());
  for (const std::string& text : transcriptFallbackMessages(html)) sendText(s, destination, text);
}

}  // namespace bot
