// Renders a ticket transcript outside the bot, for tests that look at the
// page in a browser. Reads one JSON object on standard input:
//   {"ticketID": "...", "typeName": "...", "openerName": "...",
//    "closerName": "...", "createdText": "...", "closedText": "...",
//    "siteAddress": "...",
//    "messages": [{"author": "...", "bot": false,
//                  "timestamp": "2026-01-05T10:21:33.512000+00:00",
//                  "content": "...", "deleted": false,
//                  "attachments": [{"id", "filename", "size", "url",
//                                   "contentType"}],
//                  "embeds": [{"title", "description",
//                              "fields": [{"name", "value"}]}]}, ...],
//    "images": {"<attachment id>": "data:image/png;base64,..."},
//    "messageLimit": 0}                         (messages oldest first)
// and writes buildTranscriptHTML's document to standard output.
// Exit status 2 on malformed input.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "bot/transcript.h"

int main() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  nlohmann::json in = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!in.is_object()) {
    std::cerr << "transcript_driver: input is not a JSON object\n";
    return 2;
  }
  try {
    bot::TranscriptInput doc;
    doc.ticketID = in.value("ticketID", "");
    doc.typeName = in.value("typeName", "");
    doc.openerName = in.value("openerName", "");
    doc.closerName = in.value("closerName", "");
    doc.createdText = in.value("createdText", "");
    doc.closedText = in.value("closedText", "");
    doc.siteAddress = in.value("siteAddress", "");
    for (const auto& m : in.value("messages", nlohmann::json::array())) {
      discord::Message msg;
      msg.author.username = m.value("author", "");
      msg.author.bot = m.value("bot", false);
      msg.timestamp = m.value("timestamp", "");
      msg.content = m.value("content", "");
      for (const auto& a : m.value("attachments", nlohmann::json::array())) {
        discord::MessageAttachment att;
        att.id = discord::AnyId::Parse(a.value("id", "")).value_or(discord::AnyId());
        att.filename = a.value("filename", "");
        att.size = a.value("size", int64_t{0});
        att.url = a.value("url", "");
        att.content_type = a.value("contentType", "");
        msg.attachments.push_back(std::move(att));
      }
      for (const auto& e : m.value("embeds", nlohmann::json::array())) {
        discord::Embed embed;
        embed.title = e.value("title", "");
        embed.description = e.value("description", "");
        for (const auto& f : e.value("fields", nlohmann::json::array())) {
          embed.fields.push_back({f.value("name", ""), f.value("value", ""), f.value("inline", false)});
        }
        msg.embeds.push_back(std::move(embed));
      }
      doc.messages.push_back(bot::TranscriptMessage{std::move(msg), m.value("deleted", false)});
    }
    for (const auto& [id, uri] : in.value("images", nlohmann::json::object()).items()) {
      doc.images.emplace(discord::AnyId::Parse(id).value_or(discord::AnyId()), uri.get<std::string>());
    }
    doc.messageLimit = in.value("messageLimit", int64_t{0});
    std::cout << bot::buildTranscriptHTML(doc);
  } catch (const nlohmann::json::exception& e) {
    std::cerr << "transcript_driver: " << e.what() << "\n";
    return 2;
  }
  return std::cout.good() ? 0 : 1;
}
