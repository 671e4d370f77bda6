/*
 * Turns a JSON text into a checked Config, and a Config into typed Discord IDs. loadConfig reads
 * the whole file and hands its bytes to parseConfig, which sets defaults, runs the SAX parser with
 * a ConfigReader, then fills and clamps values. The table kFields ties a key to a Config member,
 * so the reader learns from the last key seen where a value goes and which JSON type it must have.
 * The first mismatch stops the parse and no Config comes out. readConfigIds is a separate step on
 * the finished Config.
 */
#include "bot/config.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

namespace bot {
namespace {

// Decides both the JSON type a key accepts and which member pointer of Field is set. kTextList and
// kRolePair share the list pointer; they differ in the length check made in end_array.
enum class Kind { kText, kFlag, kInteger, kTextList, kRolePair };

// One row of the key table. The pointer that fits the kind is set and the rest stay null, so the
// kind must be checked before a pointer is used; ConfigReader does this in Expect and start_array.
struct Field {
  const char* key;
  Kind kind;
  std::string Config::*text = nullptr;
  bool Config::*flag = nullptr;
  int64_t Config::*integer = nullptr;
  std::vector<std::string> Config::*list = nullptr;
};

// These helpers fill Field by position, with nullptr for the pointers before the wanted one.
// Reordering the members of Field means changing them too.
constexpr Field Text(const char* key, std::string Config::*m) { return {key, Kind::kText, m}; }
constexpr Field Flag(const char* key, bool Config::*m) { return {key, Kind::kFlag, nullptr, m}; }
constexpr Field Integer(const char* key, int64_t Config::*m) {
  return {key, Kind::kInteger, nullptr, nullptr, m};
}
constexpr Field List(const char* key, Kind kind, std::vector<std::string> Config::*m) {
  return {key, kind, nullptr, nullptr, nullptr, m};
}

// A key without a row here is skipped by the reader with no error. The spelling given here is the
// one error texts show, and the row order decides which key wins when several match only by case
// folding.
const Field kFields[] = {
    Text("token", &Config::Token),
    Text("ownerId", &Config::OwnerID),
    Text("warnLogChannelId", &Config::WarnLogChannel),
    Text("banLogChannelId", &Config::BanLogChannel),
    Text("generalLogChannelId", &Config::GeneralLogChannel),
    Text("autoRoleId", &Config::AutoRoleID),
    Text("welcomeChannelId", &Config::WelcomeChannelID),
    Text("goodbyeChannelId", &Config::GoodbyeChannelID),
    Flag("antiSpamEnabled", &Config::AntiSpamEnabled),
    Flag("antiRaidEnabled", &Config::AntiRaidEnabled),
    Integer("maxMentions", &Config::MaxMentions),
    Integer("spamThreshold", &Config::SpamThreshold),
    Integer("spamTimeWindow", &Config::SpamTimeWindow),
    Integer("raidMemberThreshold", &Config::RaidMemberThreshold),
    Integer("raidTimeWindow", &Config::RaidTimeWindow),
    Integer("commandCooldown", &Config::CommandCooldown),
    Text("warn1RoleId", &Config::Warn1RoleID),
    Text("warn2RoleId", &Config::Warn2RoleID),
    Text("warn3RoleId", &Config::Warn3RoleID),
    Text("ticketChannelId", &Config::TicketChannelID),
    Text("ticketCategoryId", &Config::TicketCategoryID),
    Text("ticketLogChannelId", &Config::TicketLogChannelID),
    // Deployment settings.
    Text("databaseDSN", &Config::DatabaseDSN),
    Text("siteAddress", &Config::SiteAddress),
    Text("discordApiUrl", &Config::DiscordAPIURL),
    Text("discordCdnUrl", &Config::DiscordCDNURL),
    List("exemptUserIds", Kind::kTextList, &Config::ExemptUserIDs),
    List("authorizedRoleIds", Kind::kRolePair, &Config::AuthorizedRoleIDs),
    Text("ticketCategory", &Config::TicketCategory),
    Text("transcriptLogChannel", &Config::TranscriptLogChannel),
    Flag("discordRateLimits", &Config::DiscordRateLimits),
    Integer("transcriptMessageLimit", &Config::TranscriptMessageLimit),
    Integer("transcriptImageBytes", &Config::TranscriptImageBytes),
    Integer("databaseConnectTimeout", &Config::DatabaseConnectTimeout),
    Integer("databaseReadTimeout", &Config::DatabaseReadTimeout),
    Integer("databaseWriteTimeout", &Config::DatabaseWriteTimeout),
    Integer("databaseWriteQueueMiB", &Config::DatabaseWriteQueueMiB),
    Integer("stopTimeout", &Config::StopTimeout),
    Text("badWordMode", &Config::BadWordMode),
    Flag("badWordBoundaries", &Config::BadWordBoundaries),
    Integer("messageCacheMiB", &Config::MessageCacheMiB),
    Integer("logRetentionDays", &Config::LogRetentionDays),
    Integer("ticketRetentionDays", &Config::TicketRetentionDays),
    Text("metricsAddress", &Config::MetricsAddress),
};

// Equal under simple Unicode case folding, code point by code point (so
// "TOKEN" and "token" match, and so does the Kelvin sign with "k"). Invalid
// UTF-8 never matches.
bool EqualFold(std::string_view a, std::string_view b) {
  // The byte lengths are not compared first, because characters that fold together may differ in
  // length: the Kelvin sign takes three bytes, "k" one. U8_NEXT moves each index past one code
  // point and yields a negative value for invalid UTF-8.
  int32_t i = 0, j = 0;
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
  const auto na = static_cast<int32_t>(a.size());
  const auto nb = static_cast<int32_t>(b.size());
  while (i < na && j < nb) {
    UChar32 ca, cb;
    U8_NEXT(pa, i, na, ca);
    U8_NEXT(pb, j, nb, cb);
    if (ca < 0 || cb < 0) return false;
    if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  // Both texts must be used up, otherwise "token" would match "tokenX".
  return i == na && j == nb;
}

// An exact match wins; otherwise the first key equal ignoring case.
const Field* FindField(std::string_view key) {
  // The exact pass covers the whole table before folding is tried, so an earlier row that matches
  // only by folding can't take the value of a later exact one.
  for (const Field& f : kFields) {
    if (key == f.key) return &f;
  }
  for (const Field& f : kFields) {
    if (EqualFold(key, f.key)) return &f;
  }
  return nullptr;
}

// The words stand in error texts as the expected type. A role pair reads as a plain string list,
// since its length rule has its own message in end_array.
const char* TypeName(Kind kind) {
  switch (kind) {
    case Kind::kText: return "string";
    case Kind::kFlag: return "bool";
    case Kind::kInteger: return "int64";
    case Kind::kTextList:
    case Kind::kRolePair: return "[]string";
  }
  return "?";
}

// Decodes the SAX events of one JSON value into a Config. Returning false
// from any event stops the parse; `error` then says why.
class ConfigReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ConfigReader(Config* config) : config_(config) {}

  std::string error;

  bool null() override {
    if (Skipping()) return true;
    // A bare null as the whole document is refused, while a null under a key keeps the default
    // that parseConfig set before the parse.
    if (depth_ == 0) return TypeError("null");
    if (in_list_) {
      list_.emplace_back();  // a null element is the empty text
      return true;
    }
    // null leaves the field as it is (unknown keys alike).
    return true;
  }
  bool boolean(bool value) override {
    switch (Expect(Kind::kFlag, "bool")) {
      case Action::kFail: return false;
      case Action::kSkip: return true;
      case Action::kApply: break;
    }
    config_->*(current_->flag) = value;
    return true;
  }
  // The library reports negative integers here and the others through number_unsigned, so both are
  // needed: -5 arrives here, 5 there.
  bool number_integer(number_integer_t value) override {
    switch (Expect(Kind::kInteger, "number")) {
      case Action::kFail: return false;
      case Action::kSkip: return true;
      case Action::kApply: break;
    }
    config_->*(current_->integer) = value;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    switch (Expect(Kind::kInteger, "number")) {
      case Action::kFail: return false;
      case Action::kSkip: return true;
      case Action::kApply: break;
    }
    // The cast below would turn a larger value negative. 9223372036854775807 still passes,
    // 9223372036854775808 is refused.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail("json: cannot unmarshal a number beyond 64 bits into config key \"" + KeyName() +
                  "\" of type int64");
    }
    config_->*(current_->integer) = static_cast<int64_t>(value);
    return true;
  }
  bool number_float(number_float_t, const string_t&) override {
    // Expect comes first so that a fraction under an unknown key is skipped like any other value.
    // For an integer key even 5.0 fails, though its value is whole.
    switch (Expect(Kind::kInteger, "number")) {
      case Action::kFail: return false;
      case Action::kSkip: return true;
      case Action::kApply: break;
    }
    // A fraction, an exponent, or an integer beyond 64 bits.
    return Fail("json: cannot unmarshal a number with a fraction or exponent (or beyond 64 bits) into config key \"" +
                KeyName() + "\" of type int64");
  }
  bool string(string_t& value) override {
    // List elements are taken before Expect is asked, because Expect refuses every scalar inside a
    // list.
    if (!Skipping() && in_list_) {
      list_.push_back(std::move(value));
      return true;
    }
    switch (Expect(Kind::kText, "string")) {
      case Action::kFail: return false;
      case Action::kSkip: return true;
      case Action::kApply: break;
    }
    config_->*(current_->text) = std::move(value);
    return true;
  }
  // JSON text has no binary values; the SAX interface demands the method.
  bool binary(binary_t&) override { return Skipping() || TypeError("binary"); }

  bool start_object(std::size_t) override {
    if (Skipping()) return Enter();
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    // A known key never takes an object, nor does a list element. Nested objects are thus either
    // skipped or refused, and depth_ never goes above 1.
    if (current_ == nullptr && !in_list_) return Enter();  // an unknown key's object
    return TypeError("object");
  }
  bool end_object() override {
    // Closing events first unwind the skipped containers, objects and arrays on one counter. For
    // an unknown key holding [{"a": 1}] it runs 1, 2, 1, 0, and the next closing brace ends the
    // top-level object.
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    depth_ = 0;
    return true;
  }
  bool key(string_t& key) override {
    // Keys inside a skipped object are not looked up, so a "token" nested under an unknown key
    // can't set Token.
    if (Skipping()) return true;
    current_ = FindField(key);
    return true;
  }
  bool start_array(std::size_t) override {
    if (Skipping()) return Enter();
    if (depth_ == 0) return TypeError("array");
    // This test must stand before the kind check, which dereferences current_.
    if (current_ == nullptr) return Enter();  // an unknown key's array
    if (in_list_) return TypeError("array");
    if (current_->kind != Kind::kTextList && current_->kind != Kind::kRolePair) return TypeError("array");
    in_list_ = true;
    list_.clear();
    return true;
  }
  bool end_array() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    in_list_ = false;
    // An empty array fails here with "not 0", whereas null or a missing key keeps the two empty
    // texts set by parseConfig. After a successful parse AuthorizedRoleIDs therefore has exactly
    // two entries.
    if (current_->kind == Kind::kRolePair && list_.size() != 2) {
      return Fail("json: config key \"" + KeyName() + "\" must hold exactly two role IDs, not " +
                  std::to_string(list_.size()));
    }
    // The field is replaced as a whole once the array closes, so a repeated key keeps its last
    // list rather than joining both.
    config_->*(current_->list) = std::move(list_);
    list_.clear();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // The library's own text quotes what it last read, which may be the
    // token: only the position is kept.
    if (error.empty()) error = "json: syntax error at byte " + std::to_string(position);
    return false;
  }

 private:
  bool Skipping() const { return skip_depth_ > 0; }
  // Error texts name a key by its canonical spelling, never by the file's
  // text.
  std::string KeyName() const { return current_ ? current_->key : "?"; }
  // Skips the value of an unknown key (or a nested container inside one).
  bool Enter() {
    ++skip_depth_;
    return true;
  }
  enum class Action { kApply, kSkip, kFail };
  // A scalar value arrived: apply it to the current field, skip it (inside
  // a skipped container, or the value of an unknown key) or fail because
  // its JSON type does not fit.
  Action Expect(Kind kind, const char* json_type) {
    // The order matters: skipped content is never judged, a scalar as the whole document or in a
    // list fails before current_ is read, and an unknown key is skipped before its kind would be
    // dereferenced. kApply thus guarantees a current field of the wanted kind.
    if (Skipping()) return Action::kSkip;
    if (depth_ == 0 || in_list_) return TypeError(json_type), Action::kFail;
    if (current_ == nullptr) return Action::kSkip;
    if (current_->kind != kind) return TypeError(json_type), Action::kFail;
    return Action::kApply;
  }
  bool TypeError(const std::string& json_type) {
    if (depth_ == 0) return Fail("json: cannot unmarshal " + json_type + " into the config object");
    // Inside a list the misfit is the element, so the expected type is string. Otherwise it is the
    // field's own: "maxMentions": "5" gives "cannot unmarshal string into config key "maxMentions"
    // of type int64".
    const char* type = in_list_ ? "string" : TypeName(current_ ? current_->kind : Kind::kText);
    return Fail("json: cannot unmarshal " + json_type + " into config key \"" + KeyName() + "\" of type " + type);
  }
  bool Fail(std::string message) {
    // The first error is kept, as it names the cause. The false result goes back to the parser and
    // stops it.
    if (error.empty()) error = std::move(message);
    return false;
  }

  // Not owned; it must outlive the reader. Values are written as they arrive, so after a failed
  // parse the Config may be half filled.
  Config* config_;
  int depth_ = 0;       // 1 inside the top-level object
  int skip_depth_ = 0;  // nesting inside a skipped container
  // Set by each key outside skipped containers; null before the first key and for an unknown one,
  // which makes the value be skipped.
  const Field* current_ = nullptr;
  bool in_list_ = false;
  std::vector<std::string> list_;
};

}  // namespace

// Fails with IOError when the file can't be opened or read, and with InvalidArgument from
// parseConfig when its content is refused.
util::Result<Config> loadConfig(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return util::Status::IOError("config dosyası açılamadı: open " + path + ": " + std::strerror(errno));
  }
  std::string data;
  char buf[65536];
  bool read_failed = false;
  int read_errno = 0;
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, file);
    data.append(buf, n);
    // A short count means end of file or an error, and ferror tells which. A file of exactly 65536
    // bytes needs a second read that returns 0.
    if (n < sizeof buf) {
      if (std::ferror(file)) {
        read_failed = true;
        // Saved at once, because fclose may overwrite errno before the message is built.
        read_errno = errno;
      }
      break;
    }
  }
  std::fclose(file);
  if (read_failed) {
    return util::Status::IOError("config dosyası okunamadı: read " + path + ": " + std::strerror(read_errno));
  }
  return parseConfig(data);
}

util::Result<Config> parseConfig(std::string_view data) {

  // The JSON library would skip a byte-order mark; a config file starting
  // with one is refused instead, as not being JSON.
  if (data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xEF &&
      static_cast<unsigned char>(data[1]) == 0xBB && static_cast<unsigned char>(data[2]) == 0xBF) {
    return util::Status::InvalidArgument(
        "config dosyası okunamadı: json: invalid character 'ï' looking for beginning of value "
        "(the file starts with a UTF-8 byte-order mark)");
  }

  Config config;
  // Set before the parse, so a missing key or a null keeps these values. A key that is present
  // replaces them, even with an empty text.
  config.DiscordAPIURL = kDefaultDiscordAPIURL;
  config.DiscordCDNURL = kDefaultDiscordCDNURL;
  config.SiteAddress = kDefaultSiteAddress;
  config.AuthorizedRoleIDs = {"", ""};
  config.TranscriptMessageLimit = kDefaultTranscriptMessageLimit;
  config.TranscriptImageBytes = kDefaultTranscriptImageBytes;

  ConfigReader reader(&config);
  bool ok = false;
  try {
    // strict = false: the parse ends after the first JSON value; whatever
    // follows it is not looked at.
    ok = nlohmann::json::sax_parse(data.begin(), data.end(), &reader, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception&) {  // its text may quote the input
    if (reader.error.empty()) reader.error = "json: invalid config";
    ok = false;
  }
  if (!ok) {
    if (reader.error.empty()) reader.error = "json: invalid config";
    return util::Status::InvalidArgument("config dosyası okunamadı: " + reader.error);
  }
  // Unlike the addresses above, an empty text also gets the default here. This must follow the
  // parse, which could have stored one.
  if (config.DatabaseDSN.empty()) config.DatabaseDSN = kDefaultDatabaseDSN;
  // A limit of 0 or less falls back to the default, while for the image bytes 0 is a valid value
  // and negatives become 0.
  if (config.TranscriptMessageLimit < 1) config.TranscriptMessageLimit = kDefaultTranscriptMessageLimit;
  if (config.TranscriptImageBytes < 0) config.TranscriptImageBytes = 0;
  // Time-outs and the queue budget have a floor (a time-out of 0 would mean
  // none at all); 0 s for the stop means "do not wait".
  constexpr int64_t kMaxSeconds = 24 * 3600;
  // The loop goes over addresses so that the members themselves change: 0 becomes 1 and 90000
  // becomes 86400, one day.
  for (int64_t* seconds : {&config.DatabaseConnectTimeout, &config.DatabaseReadTimeout, &config.DatabaseWriteTimeout}) {
    *seconds = std::clamp<int64_t>(*seconds, 1, kMaxSeconds);
  }
  // The upper bound is 1048576 MiB, or 2^40 bytes, so the budget still fits 64 bits when turned
  // into bytes.
  config.DatabaseWriteQueueMiB = std::clamp<int64_t>(config.DatabaseWriteQueueMiB, 1, 1 << 20);
  config.StopTimeout = std::clamp<int64_t>(config.StopTimeout, 0, kMaxSeconds);
  if (config.BadWordMode.empty()) config.BadWordMode = "exact";
  // Values are compared exactly, unlike keys: "Exact" is refused. An unknown mode fails the load
  // instead of falling back to a default.
  if (config.BadWordMode != "exact" && config.BadWordMode != "normalized") {
    return util::Status::InvalidArgument("config dosyası okunamadı: badWordMode \"exact\" ya da \"normalized\" olmalı");
  }
  config.MessageCacheMiB = std::clamp<int64_t>(config.MessageCacheMiB, 0, 1 << 20);
  // Negative days keep everything, like 0; the upper bound keeps the cut-off
  // date computable.
  config.LogRetentionDays = std::clamp<int64_t>(config.LogRetentionDays, 0, 100000);
  config.TicketRetentionDays = std::clamp<int64_t>(config.TicketRetentionDays, 0, 100000);
  return config;
}

// Works on the texts as they stand and reports no error, so bad values have to be noticed by
// whoever uses the resulting IDs.
ConfigIds readConfigIds(const Config& c) {
  ConfigIds ids;
  ids.owner = configId<discord::UserId>(c.OwnerID);
  ids.warnLog = configId<discord::ChannelId>(c.WarnLogChannel);
  ids.banLog = configId<discord::ChannelId>(c.BanLogChannel);
  ids.generalLog = configId<discord::ChannelId>(c.GeneralLogChannel);
  ids.autoRole = configId<discord::RoleId>(c.AutoRoleID);
  ids.welcome = configId<discord::ChannelId>(c.WelcomeChannelID);
  ids.goodbye = configId<discord::ChannelId>(c.GoodbyeChannelID);
  ids.warnRoles[0] = configId<discord::RoleId>(c.Warn1RoleID);
  ids.warnRoles[1] = configId<discord::RoleId>(c.Warn2RoleID);
  ids.warnRoles[2] = configId<discord::RoleId>(c.Warn3RoleID);
  // The choice depends on the text being empty, not on whether it gives a usable ID: a filled
  // TicketCategoryID wins even if malformed. The ticket log below follows the same rule.
  ids.ticketCategory = configId<discord::ChannelId>(c.TicketCategoryID.empty() ? c.TicketCategory : c.TicketCategoryID);
  ids.ticketLog =
      configId<discord::ChannelId>(c.TicketLogChannelID.empty() ? c.TranscriptLogChannel : c.TicketLogChannelID);
  for (const std::string& text : c.ExemptUserIDs) {
    // Empty IDs are dropped, such as those that come out of unusable entries, so exemptUsers may
    // be shorter than the list in the config.
    if (auto id = configId<discord::UserId>(text); !id.empty()) ids.exemptUsers.push_back(id);
  }
  // Nothing is dropped here, so positions match AuthorizedRoleIDs and a parsed Config yields two
  // entries. An entry may be empty, which code comparing roles has to allow for.
  for (const std::string& text : c.AuthorizedRoleIDs) ids.staffRoles.push_back(configId<discord::RoleId>(text));
  return ids;
}

}  // namespace bot
