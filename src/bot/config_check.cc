#include "bot/config_check.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>

#include "bot/config.h"
#include "bot/metrics_server.h"
#include "mysql/dsn.h"

namespace bot {
namespace {

constexpr std::string_view kReadPrefix = "config dosyası okunamadı: ";

std::string WithoutReadPrefix(const std::string& message) {
  if (message.rfind(kReadPrefix, 0) == 0) return message.substr(kReadPrefix.size());
  return message;
}

// A Discord ID: a snowflake written in decimal.
bool IsSnowflake(const std::string& s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return s.size() < 20 || s <= "18446744073709551615";
}

std::string Quoted(const char* key) { return std::string("\"") + key + "\""; }

class Checker {
 public:
  std::vector<ConfigProblem> errors, warnings;
  // Keys whose value could not be decoded: already reported, so the checks
  // of what their default would mean are left out.
  std::set<std::string> failed;

  void Error(std::string text) {
    if (!AboutFailedKey(text)) errors.push_back({true, std::move(text)});
  }
  void Warning(std::string text) {
    if (!AboutFailedKey(text)) warnings.push_back({false, std::move(text)});
  }

  // The semantic checks of a decoded config.
  void Check(const Config& c) {
    if (isUnset(c.Token, kTokenPlaceholder)) {
      Error("\"token\" boş ya da yer tutucusu (\"" + std::string(kTokenPlaceholder) +
            "\") duruyor: bot başlamaz");
    }
    for (size_t i = 0; i < c.AuthorizedRoleIDs.size(); ++i) {
      const std::string& id = c.AuthorizedRoleIDs[i];
      if (!id.empty() && !IsSnowflake(id)) {
        Error("\"authorizedRoleIds\" listesinin " + std::to_string(i + 1) + ". öğesi bir Discord rol ID'si değil");
      }
    }
    if (util::Result<mysql::Dsn> dsn = mysql::ParseDsn(c.DatabaseDSN); !dsn.ok()) {
      Error("\"databaseDSN\" çözümlenemedi: " + dsn.status().message());
    }
    if (!c.MetricsAddress.empty()) {
      std::string host;
      uint16_t port = 0;
      if (util::Status st = parseListenAddress(c.MetricsAddress, &host, &port); !st.ok()) {
        Error("\"metricsAddress\" çözümlenemedi: " + st.message());
      }
    }

    Feature(c.GeneralLogChannel, kGeneralLogPlaceholder, "generalLogChannelId", "kanal",
            "log embed'leri gönderilmez, rol değişiklikleri kaydedilmez");
    Feature(c.AutoRoleID, kAutoRolePlaceholder, "autoRoleId", "rol", "yeni üyelere otomatik rol verilmez");
    Feature(c.WelcomeChannelID, kWelcomePlaceholder, "welcomeChannelId", "kanal", "hoş geldin mesajları gönderilmez");
    Feature(c.GoodbyeChannelID, kGoodbyePlaceholder, "goodbyeChannelId", "kanal", "güle güle mesajları gönderilmez");

    size_t staff = 0;
    for (const std::string& id : c.AuthorizedRoleIDs) staff += id.empty() ? 0 : 1;
    if (staff == 0) {
      Warning("\"authorizedRoleIds\" boş: ticket sistemi hazır değil (yetkili rolleri ayarlanmamış)");
    } else if (staff == 1) {
      Warning("\"authorizedRoleIds\" içinde yalnızca bir yetkili rolü ayarlı");
    }
    if (c.TicketLogChannelID.empty() && c.TranscriptLogChannel.empty()) {
      Warning("\"ticketLogChannelId\" ve \"transcriptLogChannel\" boş: ticket sistemi hazır değil "
              "(transcript kanalı ayarlanmamış)");
    }
    if (c.TicketCategoryID.empty() && c.TicketCategory.empty()) {
      Warning("\"ticketCategoryId\" ve \"ticketCategory\" boş: ticket kanalları bir kategori altında açılmaz");
    }

    Id(c.OwnerID, "ownerId", "kullanıcı");
    Id(c.TicketCategoryID, "ticketCategoryId", "kategori");
    Id(c.TicketLogChannelID, "ticketLogChannelId", "kanal");
    Id(c.TicketCategory, "ticketCategory", "kategori");
    Id(c.TranscriptLogChannel, "transcriptLogChannel", "kanal");
    for (size_t i = 0; i < c.ExemptUserIDs.size(); ++i) {
      if (!IsSnowflake(c.ExemptUserIDs[i])) {
        Warning("\"exemptUserIds\" listesinin " + std::to_string(i + 1) + ". öğesi bir Discord kullanıcı ID'si değil");
      }
    }
    if (!c.DiscordRateLimits) {
      Warning("\"discordRateLimits\" kapalı: Discord hız sınırları uygulanmaz (yalnızca test sunucusuna karşı ölçüm için)");
    }
  }

 private:
  // Problem texts of the checks start with the key they are about.
  bool AboutFailedKey(const std::string& text) const {
    if (text.empty() || text[0] != '"') return false;
    size_t end = text.find('"', 1);
    return end != std::string::npos && failed.count(text.substr(1, end - 1)) > 0;
  }

  // A feature that is off while its setting is empty or its placeholder; a
  // value that is set must look like an ID.
  void Feature(const std::string& value, const char* placeholder, const char* key, const char* what,
               const char* effect) {
    if (isUnset(value, placeholder)) {
      Warning(Quoted(key) + " boş ya da yer tutucusu duruyor: " + effect);
      return;
    }
    Id(value, key, what);
  }
  void Id(const std::string& value, const char* key, const char* what) {
    if (!value.empty() && !IsSnowflake(value)) {
      Warning(Quoted(key) + " bir Discord " + std::string(what) + " ID'si değil");
    }
  }
};

// The top-level members of `data` in file order, when it decodes as an
// object the way loadConfig reads it (only the first JSON value counts).
std::optional<nlohmann::ordered_json> Members(const std::string& data) {
  nlohmann::ordered_json doc;
  nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json> sax(doc, /*allow_exceptions=*/false);
  bool ok = false;
  try {
    ok = nlohmann::ordered_json::sax_parse(data, &sax, nlohmann::ordered_json::input_format_t::json,
                                           /*strict=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || sax.is_errored() || !doc.is_object()) return std::nullopt;
  return doc;
}

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::vector<ConfigProblem> checkConfig(const std::string& path) {
  Checker checker;
  util::Result<Config> whole = loadConfig(path);
  if (whole.ok()) {
    checker.Check(whole.value());
  } else {
    // The file could be opened, but not decoded: each member is decoded on
    // its own to name every key of the wrong type, and the rest is checked
    // without them.
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool bom = data.rfind("\xEF\xBB\xBF", 0) == 0;
    std::optional<nlohmann::ordered_json> members;
    if (in && !bom && whole.status().message().rfind(kReadPrefix, 0) == 0) members = Members(data);
    std::vector<std::string> type_errors;
    nlohmann::ordered_json good = nlohmann::ordered_json::object();
    if (members) {
      for (auto& [key, value] : members->items()) {
        nlohmann::ordered_json one = nlohmann::ordered_json::object();
        one[key] = value;
        util::Result<Config> alone = parseConfig(Dump(one));
        if (alone.ok()) {
          good[key] = value;
        } else {
          std::string message = WithoutReadPrefix(alone.status().message());
          // The texts name the key as `config key "NAME"`, spelt canonically.
          constexpr std::string_view kNamed = "config key \"";
          if (size_t at = message.find(kNamed); at != std::string::npos) {
            size_t from = at + kNamed.size();
            checker.failed.insert(message.substr(from, message.find('"', from) - from));
          }
          type_errors.push_back(std::move(message));
        }
      }
    }
    util::Result<Config> rest = members ? parseConfig(Dump(good)) : util::Status::InvalidArgument("");
    if (type_errors.empty() || !rest.ok()) {
      // Only the file as a whole fails (it is not a JSON object, or a key
      // given twice failed on its earlier value): loadConfig's own error.
      std::string message = whole.status().message();
      checker.Error(message.rfind(kReadPrefix, 0) == 0 ? WithoutReadPrefix(message) : message);
    } else {
      for (std::string& e : type_errors) checker.errors.push_back({true, std::move(e)});
      checker.Check(rest.value());
    }
  }
  std::vector<ConfigProblem> all = std::move(checker.errors);
  all.insert(all.end(), std::make_move_iterator(checker.warnings.begin()),
             std::make_move_iterator(checker.warnings.end()));
  return all;
}

int runConfigCheck(const std::string& path, std::FILE* out) {
  std::vector<ConfigProblem> problems = checkConfig(path);
  size_t errors = 0;
  for (const ConfigProblem& p : problems) {
    errors += p.error ? 1 : 0;
    std::fprintf(out, "%s: %s\n", p.error ? "HATA" : "UYARI", p.text.c_str());
  }
  size_t warnings = problems.size() - errors;
  if (problems.empty()) {
    std::fprintf(out, "%s: sorun yok\n", path.c_str());
  } else {
    std::fprintf(out, "%s: %zu hata, %zu uyarı\n", path.c_str(), errors, warnings);
  }
  std::fflush(out);
  return errors > 0 ? 1 : 0;
}

}  // namespace bot
