// The support-ticket desk: the staff test, the panel command, opening a
// ticket from a panel button, the closing command and the transcript.
//
// Every operation is a coroutine of the event that triggered it: the
// configuration is read-only after start-up, and the database is reached
// through the database threads (dbCall). Two steps run one at a time: the
// presses of one user, in turn under the user's lock of ticketOpenings (so
// that quick presses open one ticket), and the closing of one channel, by a
// claim taken under ticketStepsMu, which is never held across a wait. The
// closing command's 5 seconds are a timer: the waiting handler holds no
// thread.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bot/bot.h"
#include "bot/transcript.h"
#include "util/async.h"
#include "util/keyed_locks.h"
#include "util/log.h"
#include "util/time.h"

namespace bot {
namespace {

constexpr auto kCloseDelay = std::chrono::seconds(5);
// The pause before the open tickets are read again after a failed read.
constexpr auto kOpenTicketsRetry = std::chrono::seconds(5);
constexpr int kPageSize = 100;  // Discord's most messages per request
constexpr int kEphemeral = 64;
constexpr int kDeferredResponse = 5;  // DEFERRED_CHANNEL_MESSAGE_WITH_SOURCE
// A press waits this long for an earlier press of the same user.
constexpr auto kPressWait = std::chrono::seconds(60);
// Discord's default largest file; the transcript (inlined images included)
// stays below it so that its upload is not refused for its size.
constexpr size_t kUploadLimit = 10u << 20;
constexpr size_t kUploadMargin = 64u << 10;  // the multipart envelope and the summary

constexpr const char* kNoStaffRoles =
    "❌ Ticket sistemi henüz hazır değil: yetkili rolleri ayarlanmamış. Lütfen sunucu yönetimine bildirin.";
constexpr const char* kNoTranscriptChannel =
    "❌ Ticket sistemi henüz hazır değil: transcript kanalı ayarlanmamış. Lütfen sunucu yönetimine bildirin.";

util::Task<void> sendText(discord::Session& s, discord::ChannelId channelID, const std::string& text) {
  discord::CreateMessageParams p;
  p.content = text;
  util::IgnoreError(co_await s.rest().CreateMessage(channelID, p), "ticket notices are best effort");
}

// Puts `text` into a button press's deferred answer.
util::Task<void> answerPress(discord::Session& s, discord::ApplicationId applicationID, const std::string& token,
                             const std::string& text) {
  discord::EditInteractionResponseParams p;
  p.content = text;
  util::Status st = co_await s.rest().EditOriginalInteractionResponse(applicationID, token, p);
  if (!st.ok()) util::LogLine("Ticket buton yanıtı güncellenemedi: " + st.message());
}

// Whether a staff role is set (the setting's text: a text that is no ID
// counts as set, as it always has).
bool staffRolesSet(const std::vector<std::string>& roles) {
  return std::any_of(roles.begin(), roles.end(), [](const std::string& r) { return !r.empty(); });
}

// Claims one ticket-desk step (a key of `running`, guarded by `mu`) for the
// lifetime of the object.
class StepClaim {
 public:
  StepClaim(std::mutex& mu, std::set<discord::ChannelId>& running, discord::ChannelId key)
      : mu_(mu), running_(running), key_(key) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = running_.insert(key_).second;
  }
  ~StepClaim() {
    if (!held_) return;
    std::lock_guard<std::mutex> lock(mu_);
    running_.erase(key_);
  }
  StepClaim(const StepClaim&) = delete;
  StepClaim& operator=(const StepClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::mutex& mu_;
  std::set<discord::ChannelId>& running_;
  discord::ChannelId key_;
  bool held_ = false;
};

}  // namespace

util::Task<bool> Bot::hasTicketPermission(discord::Session& s, discord::GuildId guildID, discord::UserId userID) {
  if (isOwner(userID)) co_return true;
  if (co_await isAuthorizedUser(userID)) co_return true;
  auto member = co_await s.rest().GetGuildMember(guildID, userID);
  if (!member.ok()) co_return false;
  for (discord::RoleId role : member->roles) {
    for (discord::RoleId staff : ids.staffRoles) {
      if (role == staff) co_return true;
    }
  }
  co_return false;
}

util::Task<void> Bot::handleTicketPanel(discord::Session& s, const discord::MessageCreate& e) {
  const discord::Message& m = e.message;
  const bool allowed = co_await hasTicketPermission(s, m.guild_id, m.author.id);
  if (!allowed) {
    co_await sendText(s, m.channel_id, "Bu komutu kullanmak için yetkiniz yok!");
    co_return;
  }
  discord::CreateMessageParams panel;
  panel.embeds.push_back(ticketPanelEmbed(util::Rfc3339LocalNow()));
  panel.components.push_back(ticketPanelRow());
  auto posted = co_await s.rest().CreateMessage(m.channel_id, panel);
  if (!posted.ok()) {
    co_await sendText(s, m.channel_id, "❌ Panel mesajı gönderilirken bir hata oluştu!");
    util::LogLine("Ticket panel hatası: " + posted.status().message());
    co_return;
  }
  if (!m.id.empty()) noteOwnDeletions({m.id});  // a slash command has no message
  // Remembered for !destek, across restarts. An upsert: safe to send again
  // when the connection was lost under it.
  queueRepeatableWrite("Ticket paneli kanalı kaydedilirken hata: ", WriteBacklog::Cost({}),
             [channel = m.channel_id](Database& db) { return db.SetTicketPanelChannel(channel); });
  if (!m.id.empty()) {
    util::IgnoreError(co_await s.rest().DeleteMessage(m.channel_id, m.id), "the panel command may be gone already");
  }
}

util::Task<void> Bot::onInteractionCreate(discord::Session& s, const discord::InteractionCreate& e) {
  const discord::Interaction& in = e.interaction;
  if (in.type == 2) {  // APPLICATION_COMMAND
    co_await onSlashCommand(s, in);
    co_return;
  }
  if (in.type != 3) co_return;  // MESSAGE_COMPONENT only
  if (in.custom_id.rfind("ticket_", 0) != 0) co_return;

  // Discord wants an answer within 3 seconds: acknowledge at once (only the
  // member sees it), then put the real answer into that response.
  discord::InteractionResponse deferred;
  deferred.type = kDeferredResponse;
  deferred.flags = kEphemeral;
  util::Status acked = co_await s.rest().CreateInteractionResponse(in.id, in.token, deferred);
  if (!acked.ok()) util::LogLine("Ticket butonu yanıtlanamadı: " + acked.message());
  discord::ApplicationId applicationID = in.application_id;
  if (applicationID.empty()) {
    // An application's bot user has the application's ID.
    auto self = s.state().Self();
    if (self) applicationID = discord::id_cast<discord::ApplicationId>(self->id);
  }

  // The panel is only ever posted in guild channels; a press without member
  // data cannot come from it.
  if (!in.member) {
    co_await answerPress(s, applicationID, in.token, "❌ Ticket yalnızca sunucudaki ticket panelinden açılabilir.");
    co_return;
  }
  const discord::User& user = in.member->user;

  if (!staffRolesSet(config.AuthorizedRoleIDs)) {
    co_await answerPress(s, applicationID, in.token, kNoStaffRoles);
    co_return;
  }
  if (config.TicketLogChannelID.empty() && config.TranscriptLogChannel.empty()) {
    co_await answerPress(s, applicationID, in.token, kNoTranscriptChannel);
    co_return;
  }

  // One press of a user at a time, in arrival order: a quicker second press
  // waits until the first is handled and then finds its ticket.
  std::optional<util::KeyedLocks::Guard> turn = co_await ticketOpenings.LockFor(user.id.str(), kPressWait);
  if (!turn) {
    co_await answerPress(s, applicationID, in.token,
                         "⏳ Önceki isteğiniz hâlâ işleniyor, lütfen biraz sonra tekrar deneyin.");
    co_return;
  }

  // The open-ticket test comes before the kind is matched, so any "ticket_"
  // button refuses a member who already has a ticket. A failed query is
  // taken as "no open ticket".
  auto open = co_await dbCall([&] { return db->GetUserOpenTicket(user.id); });
  if (open.ok() && !open->empty()) {
    co_await answerPress(s, applicationID, in.token, "❌ Zaten açık bir ticket'ınız var! Ticket ID: `" + *open + "`");
    co_return;
  }

  const TicketKind* kind = ticketKindByCustomID(in.custom_id);
  if (kind == nullptr) {
    co_await answerPress(s, applicationID, in.token, "❌ Bu buton tanınmadı; lütfen güncel ticket panelini kullanın.");
    co_return;
  }

  const int64_t unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  const std::string ticketID = makeTicketID(user.id, unixSeconds);

  discord::CreateChannelParams params;
  params.name = ticketChannelName(user.username, *kind);
  params.type = 0;  // GUILD_TEXT
  params.parent_id = ids.ticketCategory;
  auto self = s.state().Self();
  params.permission_overwrites =
      ticketChannelOverwrites(in.guild_id, user.id, self ? self->id : discord::UserId(), ids.staffRoles);
  // A category setting that names no channel is refused as Discord refuses
  // an unknown parent.
  const std::string& categoryText = config.TicketCategoryID.empty() ? config.TicketCategory : config.TicketCategoryID;
  if (!categoryText.empty() && ids.ticketCategory.empty()) {
    util::LogLine("Ticket kanalı oluşturma hatası: the ticket category setting is not a channel ID");
    co_await answerPress(s, applicationID, in.token, "❌ Ticket kanalı oluşturulurken bir hata oluştu!");
    co_return;
  }

  auto channel = co_await s.rest().CreateGuildChannel(in.guild_id, params);
  if (!channel.ok()) {
    util::LogLine("Ticket kanalı oluşturma hatası: " + channel.status().message());
    co_await answerPress(s, applicationID, in.token, "❌ Ticket kanalı oluşturulurken bir hata oluştu!");
    co_return;
  }
  const discord::ChannelId channelID = channel->id;

  util::Status created =
      co_await dbCall([&] { return db->CreateTicket(ticketID, user.id, channelID, kind->typeKey); });
  if (!created.ok()) {
    util::LogLine("Ticket oluşturma hatası: " + created.message());
    util::IgnoreError(co_await s.rest().DeleteChannel(channelID), "the creation error is logged and answered above");
    co_await answerPress(s, applicationID, in.token, "❌ Ticket oluşturulurken bir hata oluştu!");
    co_return;
  }

  openTickets.Opened(channelID, ticketID);
  co_await answerPress(s, applicationID, in.token, "✅ Ticket başarıyla oluşturuldu! <#" + channelID.str() + ">");
  discord::CreateMessageParams ping;
  ping.content = staffRolePing(ids.staffRoles);
  ping.allowed_mentions.roles = ids.staffRoles;  // the staff roles, nobody else
  util::IgnoreError(co_await s.rest().CreateMessage(channelID, ping), "the ticket is open; the ping is best effort");
  discord::CreateMessageParams greeting;
  greeting.embeds.push_back(ticketGreetingEmbed(*kind, ticketID, user.id, util::Rfc3339LocalNow()));
  util::IgnoreError(co_await s.rest().CreateMessage(channelID, greeting),
                    "the ticket is open; the greeting is best effort");
}

util::Task<void> Bot::handleTicketKapat(discord::Session& s, const discord::MessageCreate& e,
                                        const std::vector<std::string>& /*args*/) {
  const discord::Message& m = e.message;
  TicketSummary ticket;
  util::Status found = co_await dbCall([&] { return db->GetTicketByChannel(m.channel_id, &ticket); });
  // The member who opened the ticket may close it; everybody else must be
  // staff.
  bool allowed = found.ok() && !ticket.UserID.empty() && ticket.UserID == m.author.id;
  if (!allowed) allowed = co_await hasTicketPermission(s, m.guild_id, m.author.id);
  if (!allowed) {
    co_await sendText(s, m.channel_id, "❌ Bu komutu kullanmak için yetkiniz yok!");
    co_return;
  }
  if (!found.ok()) {
    if (found.code() == util::Status::Code::kNotFound) {
      co_await sendText(s, m.channel_id, "❌ Bu kanalda açık bir ticket bulunamadı!");
    } else {
      util::LogLine("Ticket aranırken veritabanı hatası: " + found.message());
      co_await sendText(s, m.channel_id,
                        "❌ Ticket kaydı veritabanından okunamadı; lütfen biraz sonra tekrar deneyin.");
    }
    co_return;
  }
  if (ticket.Status == "closed") {
    co_await sendText(s, m.channel_id, "❌ Bu ticket zaten kapatılmış!");
    co_return;
  }
  StepClaim closing(ticketStepsMu, ticketClosings, m.channel_id);
  if (!closing.held()) {
    co_await sendText(s, m.channel_id, "⏳ Bu ticket zaten kapatılıyor.");
    co_return;
  }

  co_await sendText(s, m.channel_id, "⏳ 5 saniye içerisinde talebiniz kapatılıyor..");
  co_await util::SleepFor(kCloseDelay);

  // The channel goes only once its record is safe: the transcript has
  // reached the transcript channel and the ticket is closed. Until then a
  // failure leaves the channel and the open ticket for another try.
  std::string keepWhy;
  TicketDetails details;
  util::Status read = co_await dbCall([&] { return db->GetTicket(ticket.TicketID, &details); });
  if (!read.ok()) {
    util::LogLine("Ticket bilgisi okunamadı: " + read.message());
    keepWhy = "ticket kaydı veritabanından okunamadı";
  } else {
    details.ClosedBy = m.author.id;
    util::Status delivered = co_await sendTicketTranscript(s, ticket.TicketID, details);
    if (!delivered.ok()) keepWhy = delivered.message();
  }
  if (!keepWhy.empty()) {
    util::LogLine("Ticket kapatılamadı (" + ticket.TicketID + "): " + keepWhy);
    co_await sendText(s, m.channel_id,
                      "❌ Ticket kapatılamadı: " + keepWhy +
                          ". Kanal silinmedi ve ticket açık kaldı; sorun giderildikten sonra !ticketkapat ile "
                          "tekrar deneyebilirsiniz.");
    co_return;
  }

  util::Status closed = co_await dbCall([&] { return db->CloseTicket(ticket.TicketID, m.author.id); });
  if (!closed.ok()) {
    co_await sendText(s, m.channel_id, "❌ Ticket kapatılırken bir hata oluştu!");
    util::LogLine("Ticket kapatma hatası: " + closed.message());
    co_return;
  }
  // A closed ticket's channel takes no more messages, even when it stays.
  openTickets.Forget(m.channel_id);
  util::IgnoreError(co_await s.rest().DeleteChannel(m.channel_id), "a channel that stays can be deleted by hand");
}

namespace {

// A stored copy of a message that is no longer in the channel.
discord::Message fromStored(const StoredTicketMessage& stored, discord::ChannelId channelID) {
  discord::Message m;
  m.id = stored.MessageID;
  m.channel_id = channelID;
  m.content = stored.Content;
  m.author.id = stored.UserID;
  m.author.username = stored.Username;
  if (auto t = util::ParseRfc3339(stored.CreatedAt)) m.timestamp = util::Rfc3339Local(*t);
  return m;
}

// A user's name for the transcript; "Bilinmiyor" when Discord does not say.
util::Task<std::string> userName(discord::Session& s, discord::UserId userID) {
  auto user = co_await s.rest().GetUser(userID);
  co_return user.ok() ? user->username : "Bilinmiyor";
}

}  // namespace

util::Task<util::Status> Bot::sendTicketTranscript(discord::Session& s, const std::string& ticketID,
                                                   const TicketDetails& ticket) {
  const discord::ChannelId destination = ids.ticketLog;
  if (config.TicketLogChannelID.empty() && config.TranscriptLogChannel.empty()) {
    co_return util::Status::InvalidArgument(
        "transcript kanalı ayarlanmamış (ticketLogChannelId veya transcriptLogChannel)");
  }

  // Every message of the channel, newest first, page by page, up to the
  // limit. One more than the limit is asked for, to know whether it cut
  // anything off.
  const auto limit = static_cast<size_t>(config.TranscriptMessageLimit);
  std::vector<discord::Message> fetched;
  bool cut = false;
  const discord::ChannelId channelID = ticket.ChannelID;
  discord::MessageId before;
  for (;;) {
    const int want = static_cast<int>(std::min<size_t>(kPageSize, limit - fetched.size() + 1));
    auto page = co_await s.rest().GetChannelMessages(channelID, want, before);
    if (!page.ok()) {
      util::LogLine("Ticket transcript mesajları alınırken hata: " + page.status().message());
      co_return util::Status::IOError("kanalın mesajları Discord'dan alınamadı");
    }
    const size_t got = page->size();
    for (discord::Message& msg : *page) fetched.push_back(std::move(msg));
    if (fetched.size() > limit) {
      fetched.resize(limit);
      cut = true;
      break;
    }
    if (got < static_cast<size_t>(want) || got == 0) break;
    before = fetched.back().id;
  }

  // Store the members' messages once more (newest first, as fetched), so
  // that messages the live capture missed are kept too; stores of messages
  // already kept add nothing. They go through the write queue like the live
  // capture, so the close does not wait for them.
  for (const discord::Message& msg : fetched) {
    if (msg.author.bot) continue;
    auto createdAt = util::ParseRfc3339(msg.timestamp);
    queueRepeatableWrite("Ticket mesajı kaydedilirken hata: ",
               WriteBacklog::Cost({ticketID.size(), msg.author.username.size(), msg.author.avatar.size(),
                                   msg.author.discriminator.size(), msg.content.size()}),
               [ticketID, channelID, id = msg.id, author = msg.author, content = msg.content,
                at = createdAt ? *createdAt : std::chrono::system_clock::now()](Database& db) {
                 return db.SaveTicketMessage(ticketID, channelID, id, author.id, author.username,
                                             author.avatar,
                                             author.discriminator.empty() ? "0" : author.discriminator, content,
                                             at);
               });
  }

  std::vector<TranscriptMessage> messages;
  messages.reserve(fetched.size());
  std::set<discord::MessageId> present;
  for (discord::Message& msg : fetched) {
    present.insert(msg.id);
    messages.push_back(TranscriptMessage{std::move(msg), false});
  }
  // Messages stored while the ticket was open but gone from the channel
  // were deleted by somebody: they are shown too, marked. When the limit cut
  // the channel short, only those newer than the oldest collected count.
  const discord::MessageId oldest = messages.empty() ? discord::MessageId() : messages.back().message.id;
  auto stored = co_await dbCall([&] { return db->GetTicketMessages(ticketID); });
  if (!stored.ok()) {
    util::LogLine("Ticket mesajları veritabanından okunamadı: " + stored.status().message());
  } else {
    for (const StoredTicketMessage& row : *stored) {
      const discord::MessageId id = row.MessageID;
      if (present.count(id) != 0) continue;
      if (cut && !(oldest < id)) continue;
      messages.push_back(TranscriptMessage{fromStored(row, channelID), true});
    }
  }
  std::sort(messages.begin(), messages.end(), [](const TranscriptMessage& a, const TranscriptMessage& b) {
    return a.message.id < b.message.id;  // snowflakes grow with time
  });

  const std::string openerName = co_await userName(s, ticket.UserID);
  const std::string closerName = co_await userName(s, ticket.ClosedBy);
  const std::string typeName = ticketTypeName(ticket.TicketType);
  const size_t count = messages.size();

  TranscriptInput doc;
  doc.ticketID = ticketID;
  doc.typeName = typeName;
  doc.openerName = openerName;
  doc.closerName = closerName;
  doc.createdText = transcriptCreationText(ticket.CreatedAt);
  doc.closedText = util::FormatLocal(std::chrono::system_clock::now(), kTranscriptTimeFormat);
  doc.siteAddress = config.SiteAddress;
  doc.messageLimit = cut ? config.TranscriptMessageLimit : 0;
  doc.messages = std::move(messages);

  // Attachment links expire: images are fetched now and put into the page,
  // oldest first, while the budget and Discord's file size limit allow.
  const size_t plainSize = buildTranscriptHTML(doc).size();
  size_t budget = static_cast<size_t>(config.TranscriptImageBytes);
  size_t room = plainSize + kUploadMargin < kUploadLimit ? kUploadLimit - plainSize - kUploadMargin : 0;
  for (const TranscriptMessage& entry : doc.messages) {
    if (entry.message.author.bot) continue;
    for (const discord::MessageAttachment& a : entry.message.attachments) {
      std::string type = inlineImageType(a.content_type, a.filename);
      if (type.empty() || a.size <= 0) continue;
      const auto size = static_cast<size_t>(a.size);
      // Base64 needs no HTML escaping: the data URI's length is exact.
      if (size > budget || dataURILength(type, size) > room) continue;
      auto file = co_await s.rest().FetchCdnFile(a.url, std::min(budget, size));
      if (!file.ok()) {
        util::LogLine("Ticket transcript görseli alınamadı (" + a.id.str() + "): " + file.status().message());
        continue;
      }
      if (!file->content_type.empty() && inlineImageType(file->content_type, a.filename).empty()) continue;
      std::string uri = dataURI(type, file->data);
      if (uri.size() > room) continue;
      budget -= file->data.size();
      room -= uri.size();
      doc.images.emplace(a.id, std::move(uri));
    }
  }
  const std::string html = buildTranscriptHTML(doc);

  discord::CreateMessageParams upload;
  upload.embeds.push_back(transcriptSummaryEmbed(ticketID, typeName, openerName, ticket.UserID,
                                                 closerName, ticket.ClosedBy, count, util::Rfc3339LocalNow()));
  upload.file = discord::Attachment{transcriptFileName(ticketID), "text/html", html};
  auto posted = co_await s.rest().CreateMessage(destination, upload);
  if (posted.ok()) co_return util::Status::OK();

  // The text fallback carries the page without the inlined images: they
  // would turn into thousands of messages.
  util::LogLine("Ticket transcript gönderme hatası: " + posted.status().message());
  doc.images.clear();
  for (const std::string& text : transcriptFallbackMessages(buildTranscriptHTML(doc))) {
    discord::CreateMessageParams part;
    part.content = text;
    auto sent = co_await s.rest().CreateMessage(destination, part);
    if (!sent.ok()) {
      util::LogLine("Ticket transcript yedek mesajı gönderilemedi: " + sent.status().message());
      co_return util::Status::IOError("transcript, transcript kanalına gönderilemedi");
    }
  }
  co_return util::Status::OK();
}

util::Task<void> Bot::loadOpenTickets(int attempt) {
  auto read = [this] { return db->OpenTicketChannels(); };
  util::Result<std::vector<std::pair<discord::ChannelId, std::string>>> rows = co_await dbCall(read);
  if (rows.ok()) {
    openTickets.Load(*rows);
    if (attempt > 0) util::LogLine("Açık ticket kanalları yüklendi");
    co_return;
  }
  if (attempt == 0) {
    util::LogLine("Açık ticket kanalları yüklenemedi, ticket mesajları yüklenene dek veritabanından aranacak: " +
                  rows.status().message());
  }
  spawnAfter(kOpenTicketsRetry, "open tickets load",
             [this, attempt] { return loadOpenTickets(attempt + 1); });
}

void Bot::logTicketSetup() const {
  if (!staffRolesSet(config.AuthorizedRoleIDs)) {
    util::LogLine("Uyarı: yetkili rolleri (authorizedRoleIds) ayarlanmamış; ticket açılamaz.");
  }
  if (config.TicketLogChannelID.empty() && config.TranscriptLogChannel.empty()) {
    util::LogLine(
        "Uyarı: transcript kanalı (ticketLogChannelId veya transcriptLogChannel) ayarlanmamış; ticket açılamaz "
        "ve kapatılamaz.");
  }
}

}  // namespace bot
