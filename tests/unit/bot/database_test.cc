// Database against the real test server: opening, schema, operations.
#include "bot/database.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "unit/id_text.h"
#include "unit/mysql/test_server.h"
#include "util/time.h"

namespace bot {
namespace {

using discord::ChannelId;
using discord::GuildId;
using discord::MessageId;
using discord::RoleId;
using discord::UserId;
using mysql::Param;
using testing_db::ScopedTz;
using testing_db::TestDatabase;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Values of a query as text ("NULL" for NULL), row by row, columns joined
// by " | ".
std::vector<std::string> Rows(mysql::Connection& conn, std::string_view sql,
                              std::initializer_list<Param> params = {}) {
  std::vector<std::string> out;
  auto rows = conn.Query(sql, params);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.status().message();
  if (!rows.ok()) return out;
  while (true) {
    auto more = rows->Next();
    EXPECT_TRUE(more.ok());
    if (!more.ok() || !*more) break;
    std::string line;
    for (size_t i = 0; i < rows->ColumnCount(); ++i) {
      if (i > 0) line += " | ";
      line += rows->IsNull(i) ? "NULL" : rows->Text(i).value();
    }
    out.push_back(line);
  }
  return out;
}

// A loopback TCP port on which nothing listens.
unsigned ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// ------------------------------------------------------------ opening ---

TEST(NewDatabase, MalformedDsnIsAConnectionError) {
  auto db = Database::NewDatabase("mysql://bot:Gizli-99@h:99999/x");
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(db.status().message(), StartsWith("MySQL bağlantı hatası: invalid DSN: "));
  EXPECT_EQ(db.status().message().find("Gizli"), std::string::npos);
}

TEST(NewDatabase, UnreachableServerIsAPingError) {
  auto db = Database::NewDatabase("mysql://bot:Gizli-99@127.0.0.1:" + std::to_string(ClosedPort()) + "/x");
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(db.status().message(), StartsWith("MySQL ping hatası: "));
  EXPECT_EQ(db.status().message().find("Gizli"), std::string::npos);
}

TEST(NewDatabase, RefusedLoginAndMissingDatabaseArePingErrors) {
  REQUIRE_TEST_SERVER();
  auto admin = mysql::ParseDsn(testing_db::AdminDsn()).value();
  const std::string base = "mysql://root:Gizli-99@127.0.0.1:" + std::to_string(admin.port) + "/";
  for (const std::string& dsn : {base + "mysql", testing_db::WithDatabase(testing_db::AdminDsn(), "muhafiz_yok")}) {
    SCOPED_TRACE(dsn);
    auto db = Database::NewDatabase(dsn);
    ASSERT_FALSE(db.ok());
    EXPECT_THAT(db.status().message(), StartsWith("MySQL ping hatası: "));
    EXPECT_EQ(db.status().message().find("Gizli"), std::string::npos) << db.status().message();
  }
}

// Which failures lost the connection (a keyed or repeatable write is then
// sent again), and which did not reach the server at all.
TEST(Database, ConnectionLostAndNotSent) {
  struct Case {
    util::Status status;
    bool lost;
    bool notSent;
  };
  const Case cases[] = {
      {util::Status::Unavailable("Can't connect to server", 2002), true, true},
      {util::Status::Timeout("sql: no free database connection within 5000 ms"), true, true},
      {util::Status::Remote("MySQL server has gone away", 0, 2006), true, false},
      {util::Status::Remote("Lost connection to server during query", 0, 2013), true, false},
      {util::Status::Remote("Lost connection to server at 'handshake'", 0, 2055), true, false},
      {util::Status::Remote("Server shutdown in progress", 0, 1053), true, false},
      {util::Status::Remote("Connection was killed", 0, 1927), true, false},
      {util::Status::Remote("Duplicate entry", 0, 1062), false, false},
      {util::Status::Remote("Lock wait timeout exceeded", 0, 1205), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.message());
    EXPECT_EQ(Database::ConnectionLost(c.status), c.lost);
    EXPECT_EQ(Database::NotSent(c.status), c.notSent);
  }
}

// ------------------------------------------------------------- schema ---

// The expected schema: per table its columns as "name type nullable
// default extra" and its indexes as "name [unique] (columns)".
struct TableSchema {
  const char* name;
  std::vector<std::string> columns;
  std::vector<std::string> indexes;
};

const std::vector<TableSchema>& ExpectedSchema() {
  static const std::vector<TableSchema> schema = {
      {"badwords",
       {"id int(11) NO - auto_increment", "word varchar(255) NO - ", "added_by varchar(255) NO - ",
        "added_at datetime YES current_timestamp() "},
       {"PRIMARY unique (id)", "word unique (word)"}},
      {"warns",
       {"id int(11) NO - auto_increment", "user_id varchar(255) NO - ", "moderator_id varchar(255) NO - ",
        "reason text NO - ", "warn_count int(11) NO - ", "created_at datetime YES current_timestamp() "},
       {"PRIMARY unique (id)", "idx_created_at (created_at)", "idx_moderator_id (moderator_id)",
        "idx_user_id (user_id)"}},
      {"user_warns",
       {"user_id varchar(255) NO - ", "warn_count int(11) YES 0 "},
       {"PRIMARY unique (user_id)", "idx_warn_count (warn_count)"}},
      {"authorized_users",
       {"user_id varchar(255) NO - ", "added_by varchar(255) NO - ", "added_at datetime YES current_timestamp() "},
       {"PRIMARY unique (user_id)", "idx_added_at (added_at)"}},
      {"sovus",
       {"id int(11) NO - auto_increment", "response text NO - ", "added_by varchar(255) NO - ",
        "added_at datetime YES current_timestamp() "},
       {"PRIMARY unique (id)"}},
      {"user_stats",
       {"user_id varchar(255) NO - ", "message_count int(11) YES 0 ",
        "last_active datetime YES current_timestamp() ", "joined_at datetime YES current_timestamp() "},
       {"PRIMARY unique (user_id)", "idx_last_active (last_active)", "idx_message_count (message_count)"}},
      {"command_stats",
       {"command_name varchar(255) NO - ", "usage_count int(11) YES 0 ",
        "last_used datetime YES current_timestamp() "},
       {"PRIMARY unique (command_name)", "idx_usage_count (usage_count)"}},
      {"server_growth",
       {"id int(11) NO - auto_increment", "guild_id varchar(255) NO - ", "member_count int(11) NO - ",
        "recorded_at datetime YES current_timestamp() "},
       {"PRIMARY unique (id)", "idx_guild_id (guild_id)", "idx_recorded_at (recorded_at)"}},
      {"tickets",
       {"id int(11) NO - auto_increment", "ticket_id varchar(255) NO - ", "user_id varchar(255) NO - ",
        "channel_id varchar(255) NO - ", "ticket_type varchar(255) NO - ", "status varchar(50) YES 'open' ",
        "created_at datetime YES current_timestamp() ", "closed_at datetime YES NULL ",
        "closed_by varchar(255) YES NULL "},
       {"PRIMARY unique (id)", "idx_created_at (created_at)", "idx_status (status)", "idx_ticket_id (ticket_id)",
        "idx_user_id (user_id)", "ticket_id unique (ticket_id)"}},
      {"ticket_messages",
       {"id int(11) NO - auto_increment", "ticket_id varchar(255) NO - ", "channel_id varchar(255) NO - ",
        "message_id varchar(255) NO - ", "user_id varchar(255) NO - ", "username varchar(255) NO - ",
        "avatar varchar(255) YES NULL ", "discriminator varchar(10) YES '0' ", "content text YES NULL ",
        "created_at datetime NO - ", "saved_at datetime YES current_timestamp() "},
       {"PRIMARY unique (id)", "idx_channel_id (channel_id)", "idx_created_at (created_at)",
        "idx_message_id (message_id)", "idx_ticket_id (ticket_id)", "idx_user_id (user_id)",
        "unique_message unique (ticket_id,message_id)"}},
      {"message_logs",
       {"id int(11) NO - auto_increment", "guild_id varchar(255) NO - ", "channel_id varchar(255) NO - ",
        "message_id varchar(255) NO - ", "user_id varchar(255) NO - ", "username varchar(255) NO - ",
        "action_type enum('edit','delete') NO - ", "old_content text YES NULL ", "new_content text YES NULL ",
        "created_at datetime YES current_timestamp() "},
       {"PRIMARY unique (id)", "idx_action_type (action_type)", "idx_channel_id (channel_id)",
        "idx_created_at (created_at)", "idx_guild_id (guild_id)", "idx_user_id (user_id)"}},
      {"role_logs",
       {"id int(11) NO - auto_increment", "guild_id varchar(255) NO - ", "user_id varchar(255) NO - ",
        "username varchar(255) NO - ", "role_id varchar(255) NO - ", "role_name varchar(255) NO - ",
        "action_type enum('add','remove','update') NO - ", "moderator_id varchar(255) YES NULL ",
        "moderator_username varchar(255) YES NULL ", "created_at datetime YES current_timestamp() "},
       {"PRIMARY unique (id)", "idx_action_type (action_type)", "idx_created_at (created_at)",
        "idx_guild_id (guild_id)", "idx_role_id (role_id)", "idx_user_id (user_id)"}},
      {"voice_logs",
       {"id int(11) NO - auto_increment", "guild_id varchar(255) NO - ", "user_id varchar(255) NO - ",
        "username varchar(255) NO - ", "channel_id varchar(255) NO - ", "channel_name varchar(255) NO - ",
        "action_type enum('join','leave','move') NO - ", "old_channel_id varchar(255) YES NULL ",
        "old_channel_name varchar(255) YES NULL ", "created_at datetime YES current_timestamp() "},
       {"PRIMARY unique (id)", "idx_action_type (action_type)", "idx_channel_id (channel_id)",
        "idx_created_at (created_at)", "idx_guild_id (guild_id)", "idx_user_id (user_id)"}},
      {"bot_state",
       {"name varchar(64) NO - ", "value text NO - ", "updated_at datetime YES current_timestamp() "},
       {"PRIMARY unique (name)"}},
      {"applied_writes",
       {"write_key varchar(64) NO - ", "applied_at datetime YES current_timestamp() "},
       {"PRIMARY unique (write_key)", "idx_applied_at (applied_at)"}},
  };
  return schema;
}

std::vector<std::string> ActualColumns(mysql::Connection& conn, const std::string& db, const std::string& table) {
  return Rows(conn,
              "SELECT CONCAT_WS(' ', COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, IFNULL(COLUMN_DEFAULT, '-'), EXTRA) "
              "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
              {Param::Text(db), Param::Text(table)});
}

std::vector<std::string> ActualIndexes(mysql::Connection& conn, const std::string& db, const std::string& table) {
  return Rows(conn,
              "SELECT CONCAT(INDEX_NAME, IF(MAX(NON_UNIQUE) = 0, ' unique', ''), ' (', "
              "GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX SEPARATOR ','), ')') "
              "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? "
              "GROUP BY INDEX_NAME ORDER BY BINARY INDEX_NAME",
              {Param::Text(db), Param::Text(table)});
}

std::vector<std::string> TableNames(mysql::Connection& conn, const std::string& db) {
  return Rows(conn, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? ORDER BY BINARY TABLE_NAME",
              {Param::Text(db)});
}

// Everything about the tables that a re-run could change.
std::vector<std::string> SchemaSnapshot(mysql::Connection& conn, const std::string& db) {
  std::vector<std::string> out;
  for (const std::string& table : TableNames(conn, db)) {
    auto rows = conn.Query("SHOW CREATE TABLE `" + table + "`");
    EXPECT_TRUE(rows.ok());
    if (rows.ok() && *rows->Next()) out.push_back(*rows->Text(1));
    for (const std::string& line :
         Rows(conn, "SELECT CONCAT_WS(' ', TABLE_NAME, CREATE_TIME, TABLE_ROWS) FROM information_schema.TABLES "
                    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
              {Param::Text(db), Param::Text(table)})) {
      out.push_back(line);
    }
  }
  return out;
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_SERVER();
    tdb_ = std::make_unique<TestDatabase>();
    auto db = Database::NewDatabase(tdb_->dsn());
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(db.value());
    conn_ = tdb_->Connect();
    ASSERT_NE(conn_, nullptr);
  }

  void Sql(const std::string& sql) {
    auto s = conn_->ExecPlain(sql);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }
  std::vector<std::string> Select(std::string_view sql, std::initializer_list<Param> params = {}) {
    return Rows(*conn_, sql, params);
  }

  std::unique_ptr<TestDatabase> tdb_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<mysql::Connection> conn_;
};

TEST_F(DatabaseTest, CreatesTheFifteenTablesExactly) {
  std::vector<std::string> expected_names;
  for (const TableSchema& t : ExpectedSchema()) expected_names.push_back(t.name);
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(TableNames(*conn_, tdb_->name()), expected_names);

  for (const TableSchema& t : ExpectedSchema()) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(ActualColumns(*conn_, tdb_->name(), t.name), t.columns);
    EXPECT_EQ(ActualIndexes(*conn_, tdb_->name(), t.name), t.indexes);
    EXPECT_THAT(Select("SELECT CONCAT_WS(' ', ENGINE, TABLE_COLLATION) FROM information_schema.TABLES "
                       "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                       {Param::Text(tdb_->name()), Param::Text(t.name)}),
                ElementsAre("InnoDB utf8mb4_unicode_ci"));
  }
}

TEST_F(DatabaseTest, ASecondStartChangesNothing) {
  Sql("INSERT INTO badwords (word, added_by) VALUES ('kelime', '1')");
  ASSERT_TRUE(db_->CreateTicket("t-1", UserId(1), ChannelId(2), "sales").ok());
  auto before = SchemaSnapshot(*conn_, tdb_->name());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // CREATE_TIME has whole seconds
  auto again = Database::NewDatabase(tdb_->dsn());
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(SchemaSnapshot(*conn_, tdb_->name()), before);
  EXPECT_THAT(Select("SELECT word FROM badwords"), ElementsAre("kelime"));
  EXPECT_THAT(Select("SELECT ticket_id FROM tickets"), ElementsAre("t-1"));
}

TEST(DatabaseSchema, ExistingTableWithOtherColumnsIsLeftAlone) {
  REQUIRE_TEST_SERVER();
  TestDatabase tdb;
  auto conn = tdb.Connect();
  ASSERT_TRUE(conn->ExecPlain("CREATE TABLE tickets (something INT)").ok());
  auto db = Database::NewDatabase(tdb.dsn());
  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_THAT(ActualColumns(*conn, tdb.name(), "tickets"), ElementsAre("something int(11) YES NULL "));
  // The mismatch shows only when an operation runs.
  auto s = (*db)->CreateTicket("t", UserId(1), ChannelId(2), "sales");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.remote_code(), 1054);  // unknown column
}

TEST(DatabaseSchema, AFailingCreateStopsThereAndIsReturnedUnprefixed) {
  REQUIRE_TEST_SERVER();
  TestDatabase tdb;
  // A user that may create only the first eight tables.
  const std::string user = "mh_" + tdb.name().substr(10);
  const std::string password = "Gizli-99-parola";
  testing_db::AdminExec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + password + "'");
  const char* allowed[] = {"badwords", "warns", "user_warns", "authorized_users",
                           "sovus", "user_stats", "command_stats", "server_growth"};
  for (const char* table : allowed) {
    testing_db::AdminExec("GRANT CREATE ON " + tdb.name() + "." + table + " TO '" + user + "'@'127.0.0.1'");
  }
  auto admin = mysql::ParseDsn(testing_db::AdminDsn()).value();
  std::string dsn = "mysql://" + user + ":" + password + "@127.0.0.1:" + std::to_string(admin.port) + "/" + tdb.name();

  auto db = Database::NewDatabase(dsn);
  testing_db::AdminExec("DROP USER '" + user + "'@'127.0.0.1'");
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(db.status().message(), StartsWith("CREATE command denied"));
  EXPECT_NE(db.status().message().find("tickets"), std::string::npos);
  EXPECT_EQ(db.status().message().find("Gizli"), std::string::npos);
  auto conn = tdb.Connect();
  EXPECT_THAT(TableNames(*conn, tdb.name()),
              ElementsAre("authorized_users", "badwords", "command_stats", "server_growth", "sovus", "user_stats",
                          "user_warns", "warns"));
}

// --------------------------------------------------------------- reads ---

TEST_F(DatabaseTest, BadWordsComeBackAsStored) {
  auto empty = db_->GetBadWords();
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(*empty, IsEmpty());
  Sql("INSERT INTO badwords (word, added_by) VALUES ('Kötü', '1'), ('  boşluklu ', '1'), ('İĞNE', '1'), "
      "('🤬', '1')");
  auto words = db_->GetBadWords();
  ASSERT_TRUE(words.ok());
  EXPECT_THAT(*words, UnorderedElementsAre("Kötü", "  boşluklu ", "İĞNE", "🤬"));
}

TEST_F(DatabaseTest, SovusResponsesAndAuthorizedUsers) {
  auto none = db_->GetSovusResponses();
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
  Sql("INSERT INTO sovus (response, added_by) VALUES ('selam 👋', '1'), ('nasılsın?', '1')");
  auto lines = db_->GetSovusResponses();
  ASSERT_TRUE(lines.ok());
  EXPECT_THAT(*lines, UnorderedElementsAre("selam 👋", "nasılsın?"));

  EXPECT_EQ(db_->IsAuthorizedUser(UserId(42)).value(), false);
  Sql("INSERT INTO authorized_users (user_id, added_by) VALUES ('42', '1')");
  EXPECT_EQ(db_->IsAuthorizedUser(UserId(42)).value(), true);
  EXPECT_EQ(db_->IsAuthorizedUser(UserId(4)).value(), false);
  EXPECT_EQ(db_->IsAuthorizedUser(UserId(420)).value(), false);
}

// ------------------------------------------------------------ counters ---

TEST_F(DatabaseTest, CountersStartAtOneAndCountUp) {
  ASSERT_TRUE(db_->IncrementUserMessageCount(UserId(11)).ok());
  EXPECT_THAT(Select("SELECT message_count, last_active IS NOT NULL, joined_at IS NOT NULL FROM user_stats"),
              ElementsAre("1 | 1 | 1"));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(db_->IncrementUserMessageCount(UserId(11)).ok());
  EXPECT_THAT(Select("SELECT message_count FROM user_stats WHERE user_id = '11'"), ElementsAre("10"));

  ASSERT_TRUE(db_->IncrementCommandUsage("ticketpanel").ok());
  ASSERT_TRUE(db_->IncrementCommandUsage("ticketpanel").ok());
  ASSERT_TRUE(db_->IncrementCommandUsage("yardım").ok());
  EXPECT_THAT(Select("SELECT command_name, usage_count FROM command_stats ORDER BY usage_count"),
              ElementsAre("yardım | 1", "ticketpanel | 2"));
}

TEST_F(DatabaseTest, MergedMessageCountsAddUpInOneStatementEach) {
  ASSERT_TRUE(db_->AddUserMessages(UserId(11), 250).ok());  // a new user starts at the merged count
  EXPECT_THAT(Select("SELECT message_count FROM user_stats WHERE user_id = '11'"), ElementsAre("250"));
  ASSERT_TRUE(db_->AddUserMessages(UserId(11), 3).ok());
  ASSERT_TRUE(db_->IncrementUserMessageCount(UserId(11)).ok());
  EXPECT_THAT(Select("SELECT message_count FROM user_stats WHERE user_id = '11'"), ElementsAre("254"));
}

// A batch of users' counts goes out in a few multi-row statements (300
// rows: 256 + 32 + 8 + 4) in one transaction; with a key it applies once.
TEST_F(DatabaseTest, ABatchOfUsersCountsAddsUpAndTakesEffectOncePerKey) {
  ASSERT_TRUE(db_->AddUserMessages(UserId(1007), 10).ok());
  std::vector<std::pair<UserId, int64_t>> batch;
  for (int i = 299; i >= 0; --i) batch.emplace_back(UserId(1000 + i), i + 1);
  for (int attempt = 0; attempt < 2; ++attempt) ASSERT_TRUE(db_->AddUserMessages(batch, "batch-1").ok());
  EXPECT_THAT(Select("SELECT COUNT(*), SUM(message_count) FROM user_stats"), ElementsAre("300 | 45160"));
  ASSERT_TRUE(db_->AddUserMessages(std::vector<std::pair<UserId, int64_t>>{{UserId(1007), 2}, {UserId(5), 1}}).ok());
  EXPECT_THAT(Select("SELECT user_id, message_count FROM user_stats WHERE user_id IN ('1007', '1299', '5') "
                     "ORDER BY user_id"),
              ElementsAre("1007 | 20", "1299 | 300", "5 | 1"));
  EXPECT_TRUE(db_->AddUserMessages(std::vector<std::pair<UserId, int64_t>>{}, "batch-2").ok());
}

// Each user's row is keyed by the ID's decimal text (none as ""), with its
// own count, whatever the order of the text ("10" before "9") and of the
// numbers.
TEST_F(DatabaseTest, ABatchStoresEachUserUnderItsDecimalText) {
  const std::vector<std::pair<UserId, int64_t>> batch = {
      {UserId(10), 1}, {UserId(9), 2}, {UserId(18446744073709551615u), 3}, {UserId(), 4}, {UserId(100), 5}};
  ASSERT_TRUE(db_->AddUserMessages(batch, "batch-1").ok());
  EXPECT_THAT(Select("SELECT CONCAT(QUOTE(user_id), '=', message_count) FROM user_stats ORDER BY user_id"),
              ElementsAre("''=4", "'10'=1", "'100'=5", "'18446744073709551615'=3", "'9'=2"));
}

// A keyed count takes effect once, however often it is sent: the retry of a
// write whose connection was lost.
TEST_F(DatabaseTest, KeyedCountersTakeEffectOncePerKey) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db_->AddUserMessages(UserId(1), 40, "boot-1").ok());
    ASSERT_TRUE(db_->IncrementCommandUsage("yardım", "boot-2").ok());
  }
  ASSERT_TRUE(db_->AddUserMessages(UserId(1), 2, "boot-3").ok());
  ASSERT_TRUE(db_->AddUserMessages(UserId(2), 5, "other-1").ok());
  ASSERT_TRUE(db_->IncrementCommandUsage("yardım", "boot-4").ok());
  EXPECT_THAT(Select("SELECT user_id, message_count FROM user_stats ORDER BY user_id"),
              ElementsAre("1 | 42", "2 | 5"));
  EXPECT_THAT(Select("SELECT command_name, usage_count FROM command_stats"), ElementsAre("yardım | 2"));
  EXPECT_THAT(Select("SELECT write_key FROM applied_writes ORDER BY write_key"),
              ElementsAre("boot-1", "boot-2", "boot-3", "boot-4", "other-1"));

  // Keys are kept for a while, then deleted in batches, oldest first.
  Sql("UPDATE applied_writes SET applied_at = NOW() - INTERVAL 2 DAY WHERE write_key <> 'other-1'");
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24);
  EXPECT_EQ(db_->DeleteOldRows(Database::Retained::kAppliedWrites, cutoff, 3).value(), 3);
  EXPECT_EQ(db_->DeleteOldRows(Database::Retained::kAppliedWrites, cutoff, 3).value(), 1);
  EXPECT_THAT(Select("SELECT write_key FROM applied_writes"), ElementsAre("other-1"));
}

// A keyed log row is written once, however often it is sent; another key
// writes another row. A refused write records no key, so it is not taken
// for done.
TEST_F(DatabaseTest, KeyedLogRowsAreWrittenOncePerKey) {
  struct Kind {
    const char* table;
    std::function<util::Status(Database&, const std::string& key)> write;
  };
  const std::vector<Kind> kinds = {
      {"server_growth",
       [](Database& db, const std::string& key) { return db.RecordServerGrowth(GuildId(1), 100, key); }},
      {"role_logs",
       [](Database& db, const std::string& key) {
         return db.LogRole(GuildId(1), UserId(2), "Üye", RoleId(3), "Yetkili ⭐", "add", UserId(4), "Mod", key);
       }},
      {"voice_logs",
       [](Database& db, const std::string& key) {
         return db.LogVoice(GuildId(1), UserId(2), "Ses", ChannelId(5), "Genel 🔊", "join", ChannelId(), "", key);
       }},
      {"message_logs",
       [](Database& db, const std::string& key) {
         return db.LogMessage(GuildId(1), ChannelId(5), MessageId(6), UserId(2), "Üye", "edit", "eski", "yeni", key);
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.table);
    const std::string table = kind.table;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(kind.write(*db_, table + "-1").ok());
    EXPECT_THAT(Select("SELECT COUNT(*) FROM " + table), ElementsAre("1"));
    ASSERT_TRUE(kind.write(*db_, table + "-2").ok());
    EXPECT_THAT(Select("SELECT COUNT(*) FROM " + table), ElementsAre("2"));
    EXPECT_THAT(Select("SELECT COUNT(*) FROM applied_writes WHERE write_key LIKE '" + table + "-%'"),
                ElementsAre("2"));
  }

  EXPECT_FALSE(db_->LogVoice(GuildId(1), UserId(2), "n", ChannelId(5), "c", "teleport", ChannelId(), "", "refused-1").ok());
  EXPECT_THAT(Select("SELECT COUNT(*) FROM applied_writes WHERE write_key = 'refused-1'"), ElementsAre("0"));
  ASSERT_TRUE(db_->LogVoice(GuildId(1), UserId(2), "n", ChannelId(5), "c", "leave", ChannelId(), "", "refused-1").ok());
  EXPECT_THAT(Select("SELECT COUNT(*) FROM voice_logs WHERE action_type = 'leave'"), ElementsAre("1"));
}

// The first attempt's transaction may still be open on the server when the
// write is sent again (the connection broke, the server has not noticed
// yet): the retry waits for it and then applies the count only if the first
// one did not commit.
TEST_F(DatabaseTest, AKeyedCountSentAgainWaitsForTheFirstAttemptsOutcome) {
  for (const bool firstCommits : {true, false}) {
    SCOPED_TRACE(firstCommits ? "the first attempt commits" : "the first attempt rolls back");
    const std::string key = firstCommits ? "k-commit" : "k-rollback";
    Sql("DELETE FROM user_stats");
    auto first = tdb_->Connect();
    ASSERT_TRUE(first->ExecPlain("START TRANSACTION").ok());
    ASSERT_TRUE(first->Exec("INSERT INTO applied_writes (write_key) VALUES (?)", {Param::Text(key)}).ok());
    ASSERT_TRUE(first->ExecPlain("INSERT INTO user_stats (user_id, message_count) VALUES ('5', 7)").ok());
    std::atomic<bool> returned{false};
    util::Status retry;
    std::thread again([&] {
      retry = db_->AddUserMessages(UserId(5), 7, key);
      returned = true;
    });
    // The retry waits for the first attempt's lock on the key.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Select("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND COMMAND = 'Execute' "
                  "AND INFO LIKE 'INSERT IGNORE INTO applied_writes%'",
                  {Param::Text(tdb_->name())}) != std::vector<std::string>{"1"} &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(returned) << "the retry waits for the open transaction";
    ASSERT_TRUE(first->ExecPlain(firstCommits ? "COMMIT" : "ROLLBACK").ok());
    again.join();
    EXPECT_TRUE(retry.ok()) << retry.message();
    EXPECT_THAT(Select("SELECT message_count FROM user_stats WHERE user_id = '5'"), ElementsAre("7"));
  }
}

TEST_F(DatabaseTest, ConcurrentIncrementsGiveTheExactCountWithinTwentyFiveConnections) {
  constexpr int kThreads = 40;
  constexpr int kEach = 20;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  int64_t server_max = 0;
  auto monitor = testing_db::AdminConnection();
  std::thread watcher([&] {
    while (!done) {
      auto rows = monitor->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?",
                                 {Param::Text(tdb_->name())});
      if (rows.ok() && *rows->Next()) server_max = std::max(server_max, *rows->Int64(0));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!db_->IncrementUserMessageCount(UserId(77)).ok()) ++failures;
        if (!db_->IncrementCommandUsage("ticketkapat").ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failures, 0);
  EXPECT_THAT(Select("SELECT message_count FROM user_stats WHERE user_id = '77'"),
              ElementsAre(std::to_string(kThreads * kEach)));
  EXPECT_THAT(Select("SELECT usage_count FROM command_stats WHERE command_name = 'ticketkapat'"),
              ElementsAre(std::to_string(kThreads * kEach)));
  // The monitor connection has no database; the test's own has one more.
  EXPECT_LE(server_max, 25 + 1);
}

TEST_F(DatabaseTest, ServerGrowthAddsARowPerCall) {
  ASSERT_TRUE(db_->RecordServerGrowth(GuildId(1), 100).ok());
  ASSERT_TRUE(db_->RecordServerGrowth(GuildId(1), 101).ok());
  EXPECT_THAT(Select("SELECT guild_id, member_count, recorded_at IS NOT NULL FROM server_growth ORDER BY id"),
              ElementsAre("1 | 100 | 1", "1 | 101 | 1"));
}

// ------------------------------------------------------------- tickets ---

TEST_F(DatabaseTest, CreateTicketRecordsAnOpenTicketAndRefusesDuplicates) {
  ASSERT_TRUE(db_->CreateTicket("sales-u1-1", UserId(11), ChannelId(21), "sales").ok());
  EXPECT_THAT(Select("SELECT ticket_id, user_id, channel_id, ticket_type, status, created_at IS NOT NULL, "
                     "closed_at, closed_by FROM tickets"),
              ElementsAre("sales-u1-1 | 11 | 21 | sales | open | 1 | NULL | NULL"));
  auto dup = db_->CreateTicket("sales-u1-1", UserId(12), ChannelId(22), "sponsor");
  EXPECT_FALSE(dup.ok());
  EXPECT_EQ(dup.remote_code(), 1062);
}

TEST_F(DatabaseTest, CloseTicketSetsStatusAndCloserAndIgnoresUnknownIds) {
  ASSERT_TRUE(db_->CreateTicket("t1", UserId(11), ChannelId(21), "sales").ok());
  ASSERT_TRUE(db_->CloseTicket("t1", UserId(31)).ok());
  EXPECT_THAT(Select("SELECT status, closed_by, closed_at IS NOT NULL FROM tickets"),
              ElementsAre("closed | 31 | 1"));
  ASSERT_TRUE(db_->CloseTicket("t1", UserId(32)).ok());  // again: overwrites
  EXPECT_THAT(Select("SELECT closed_by FROM tickets"), ElementsAre("32"));
  EXPECT_TRUE(db_->CloseTicket("no-such-ticket", UserId(31)).ok());
}

TEST_F(DatabaseTest, GetUserOpenTicketReturnsTheNewestOpenOneOrEmptyText) {
  auto none = db_->GetUserOpenTicket(UserId(11));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(db_->CreateTicket("older", UserId(11), ChannelId(21), "sales").ok());
  ASSERT_TRUE(db_->CreateTicket("newer", UserId(11), ChannelId(22), "sponsor").ok());
  ASSERT_TRUE(db_->CreateTicket("newest-closed", UserId(11), ChannelId(23), "sales").ok());
  ASSERT_TRUE(db_->CreateTicket("other-user", UserId(12), ChannelId(24), "sales").ok());
  Sql("UPDATE tickets SET created_at = '2026-01-01 10:00:00' WHERE ticket_id = 'older'");
  Sql("UPDATE tickets SET created_at = '2026-01-02 10:00:00' WHERE ticket_id = 'newer'");
  Sql("UPDATE tickets SET created_at = '2026-01-03 10:00:00' WHERE ticket_id IN ('newest-closed', 'other-user')");
  ASSERT_TRUE(db_->CloseTicket("newest-closed", UserId(30)).ok());
  EXPECT_EQ(db_->GetUserOpenTicket(UserId(11)).value(), "newer");
  ASSERT_TRUE(db_->CloseTicket("newer", UserId(30)).ok());
  EXPECT_EQ(db_->GetUserOpenTicket(UserId(11)).value(), "older");
}

TEST_F(DatabaseTest, GetTicketOfAnOpenTicketGivesAnEmptyCloser) {
  // A ticket is read before it is closed (its transcript comes first).
  ASSERT_TRUE(db_->CreateTicket("t1", UserId(11), ChannelId(21), "sponsor").ok());
  TicketDetails d;
  d.ClosedBy = UserId(99);  // stale
  util::Status s = db_->GetTicket("t1", &d);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(d.UserID, UserId(11));
  EXPECT_EQ(d.ChannelID, ChannelId(21));
  EXPECT_EQ(d.TicketType, "sponsor");
  EXPECT_EQ(d.Status, "open");
  EXPECT_EQ(d.ClosedBy, UserId());
  EXPECT_FALSE(d.CreatedAt.empty());
}

TEST_F(DatabaseTest, GetTicketAfterCloseGivesAllSixWithCreatedAtInTheHostZone) {
  const struct {
    const char* tz;
    const char* suffix;
  } zones[] = {{"<+03>-3", "+03:00"}, {"<-0530>5:30", "-05:30"}, {"UTC0", "Z"}};
  int n = 0;
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.tz);
    ScopedTz tz(zone.tz);
    std::string id = "t" + std::to_string(++n);
    ASSERT_TRUE(db_->CreateTicket(id, UserId(11), ChannelId(21), "sales").ok());
    ASSERT_TRUE(db_->CloseTicket(id, UserId(31)).ok());
    TicketDetails d;
    util::Status s = db_->GetTicket(id, &d);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(d.UserID, UserId(11));
    EXPECT_EQ(d.ChannelID, ChannelId(21));
    EXPECT_EQ(d.TicketType, "sales");
    EXPECT_EQ(d.Status, "closed");
    EXPECT_EQ(d.ClosedBy, UserId(31));
    // The stored wall clock, unchanged, with the host's offset and no fraction.
    auto wall = Select("SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM tickets WHERE ticket_id = ?",
                       {Param::Text(id)});
    ASSERT_EQ(wall.size(), 1u);
    EXPECT_EQ(d.CreatedAt, wall[0] + zone.suffix);
  }
}

TEST_F(DatabaseTest, MissingTicketsAreNoRowsErrorsWithEmptyRecords) {
  TicketDetails d{UserId(1), ChannelId(1), "x", "x", UserId(1), "x"};
  util::Status s = db_->GetTicket("none", &d);
  EXPECT_TRUE(s.IsNotFound());
  EXPECT_EQ(s.message(), "sql: no rows in result set");
  EXPECT_EQ(d.UserID.str() + d.ChannelID.str() + d.TicketType + d.Status + d.ClosedBy.str() + d.CreatedAt, "");

  TicketSummary t{"x", UserId(1), "x", "x"};
  s = db_->GetTicketByChannel(ChannelId(404), &t);
  EXPECT_TRUE(s.IsNotFound());
  EXPECT_EQ(t.TicketID + t.UserID.str() + t.TicketType + t.Status, "");
}

TEST_F(DatabaseTest, GetTicketByChannelReturnsTheNewestTicketWhateverItsStatus) {
  ASSERT_TRUE(db_->CreateTicket("first", UserId(11), ChannelId(20), "sales").ok());
  ASSERT_TRUE(db_->CreateTicket("second", UserId(12), ChannelId(20), "sponsor").ok());
  Sql("UPDATE tickets SET created_at = '2026-01-01 10:00:00' WHERE ticket_id = 'first'");
  Sql("UPDATE tickets SET created_at = '2026-01-02 10:00:00' WHERE ticket_id = 'second'");
  ASSERT_TRUE(db_->CloseTicket("second", UserId(30)).ok());
  TicketSummary t;
  ASSERT_TRUE(db_->GetTicketByChannel(ChannelId(20), &t).ok());
  EXPECT_EQ(t.TicketID, "second");
  EXPECT_EQ(t.UserID, UserId(12));
  EXPECT_EQ(t.TicketType, "sponsor");
  EXPECT_EQ(t.Status, "closed");
}

TEST_F(DatabaseTest, SaveTicketMessageStoresOnceWithHostLocalTime) {
  ScopedTz tz("<+03>-3");
  // 2026-03-05 09:04:07.5 UTC = 12:04:07 at +03:00.
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1772701447)) +
            std::chrono::milliseconds(500);
  const std::string content = "Merhaba 👋 — \"tırnak\" ve 'kesme' ; DROP TABLE tickets;";
  for (int i = 0; i < 2; ++i) {
    util::Status s = db_->SaveTicketMessage("t1", ChannelId(21), MessageId(41), UserId(11), "Kullanıcı 🦊", "", "0", content, at);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  ASSERT_TRUE(db_->SaveTicketMessage("t1", ChannelId(21), MessageId(42), UserId(11), "Kullanıcı 🦊", "a_hash", "1234", "", at).ok());
  ASSERT_TRUE(db_->SaveTicketMessage("t2", ChannelId(22), MessageId(41), UserId(11), "x", "", "0", "other ticket", at).ok());
  EXPECT_THAT(Select("SELECT ticket_id, message_id, username, avatar, discriminator, content, "
                     "DATE_FORMAT(created_at, '%Y-%m-%d %H:%i:%s'), saved_at IS NOT NULL "
                     "FROM ticket_messages ORDER BY id"),
              ElementsAre("t1 | 41 | Kullanıcı 🦊 |  | 0 | " + content + " | 2026-03-05 12:04:07 | 1",
                          "t1 | 42 | Kullanıcı 🦊 | a_hash | 1234 |  | 2026-03-05 12:04:07 | 1",
                          "t2 | 41 | x |  | 0 | other ticket | 2026-03-05 12:04:07 | 1"));
  EXPECT_THAT(Select("SELECT COUNT(*) FROM ticket_messages WHERE avatar IS NULL OR content IS NULL"),
              ElementsAre("0"));
}

TEST_F(DatabaseTest, GetTicketMessagesReturnsEveryStoredMessageOfTheTicket) {
  ScopedTz tz("<+03>-3");
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1772701447));
  ASSERT_TRUE(db_->SaveTicketMessage("t1", ChannelId(21), MessageId(41), UserId(11), "ali", "", "0", "birinci", at).ok());
  ASSERT_TRUE(db_->SaveTicketMessage("t1", ChannelId(21), MessageId(42), UserId(12), "veli", "", "0", "", at).ok());
  ASSERT_TRUE(db_->SaveTicketMessage("t2", ChannelId(22), MessageId(43), UserId(11), "ali", "", "0", "başka ticket", at).ok());
  Sql("INSERT INTO ticket_messages (ticket_id, channel_id, message_id, user_id, username, content, created_at) "
      "VALUES ('t1', '21', '44', '13', 'eski', NULL, '2026-03-05 12:04:07')");
  auto rows = db_->GetTicketMessages("t1");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  std::vector<std::string> got;
  for (const StoredTicketMessage& m : *rows) {
    got.push_back(m.MessageID.str() + " " + m.UserID.str() + " " + m.Username + " [" + m.Content + "] " +
                  m.CreatedAt);
  }
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("41 11 ali [birinci] 2026-03-05T12:04:07+03:00",
                                                   "42 12 veli [] 2026-03-05T12:04:07+03:00",
                                                   "44 13 eski [] 2026-03-05T12:04:07+03:00"));
  auto none = db_->GetTicketMessages("t9");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// ---------------------------------------------------------------- logs ---

// An absent ID (a join's earlier channel, a role change nobody made by
// command, a deleted message's unknown author) is stored as "", never NULL.
TEST_F(DatabaseTest, LogRowsStoreEmptyTextNotNull) {
  const GuildId g(1);
  const UserId u(2);
  ASSERT_TRUE(db_->LogVoice(g, u, "Ses 🎧", ChannelId(11), "Genel 🔊", "join", ChannelId(), "").ok());
  ASSERT_TRUE(db_->LogVoice(g, u, "Ses 🎧", ChannelId(12), "Oda", "move", ChannelId(11), "Genel 🔊").ok());
  ASSERT_TRUE(db_->LogRole(g, u, "Üye", RoleId(5), "Yetkili ⭐", "add", UserId(), "").ok());
  ASSERT_TRUE(db_->LogMessage(g, ChannelId(11), MessageId(7), UserId(), "", "delete", std::nullopt, std::nullopt).ok());
  EXPECT_THAT(Select("SELECT CONCAT_WS(',', username, channel_id, channel_name, action_type, "
                     "QUOTE(old_channel_id), QUOTE(old_channel_name)) FROM voice_logs ORDER BY id"),
              ElementsAre("Ses 🎧,11,Genel 🔊,join,'',''", "Ses 🎧,12,Oda,move,'11','Genel 🔊'"));
  EXPECT_THAT(Select("SELECT CONCAT_WS(',', guild_id, user_id, username, role_id, role_name, action_type, "
                     "QUOTE(moderator_id), QUOTE(moderator_username)) FROM role_logs"),
              ElementsAre("1,2,Üye,5,Yetkili ⭐,add,'',''"));
  EXPECT_THAT(Select("SELECT CONCAT_WS(',', guild_id, channel_id, message_id, QUOTE(user_id), QUOTE(username), "
                     "action_type, QUOTE(old_content), QUOTE(new_content)) FROM message_logs"),
              ElementsAre("1,11,7,'','',delete,NULL,NULL"));
  // A value outside the column's set is refused by the server.
  EXPECT_FALSE(db_->LogVoice(g, u, "n", ChannelId(11), "c", "teleport", ChannelId(), "").ok());
}

// -------------------------------------------------------- staff lists ---

// The value of a successful result; a failure fails the test and gives nullopt.
template <typename T>
std::optional<T> Ok(util::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.status().message();
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

TEST_F(DatabaseTest, StaffListsStoreWhoAddedARowAndSayWhetherItWasNew) {
  EXPECT_EQ(Ok(db_->AddBadWord("kötü söz", UserId(111))), "");
  EXPECT_EQ(Ok(db_->AddBadWord("kötü söz", UserId(222))), "kötü söz");  // the first row stays
  // The table's collation takes these as the stored word: the spelling that
  // is stored comes back.
  EXPECT_EQ(Ok(db_->AddBadWord("kotu soz", UserId(222))), "kötü söz");
  EXPECT_THAT(Select("SELECT CONCAT_WS(',', word, added_by, added_at IS NOT NULL) FROM badwords"),
              ElementsAre("kötü söz,111,1"));

  ASSERT_TRUE(db_->AddSovusResponse("ne var 😀", UserId(111)).ok());
  ASSERT_TRUE(db_->AddSovusResponse("ne var 😀", UserId(222)).ok());  // replies may repeat
  EXPECT_THAT(Select("SELECT CONCAT_WS(',', response, added_by) FROM sovus ORDER BY id"),
              ElementsAre("ne var 😀,111", "ne var 😀,222"));

  EXPECT_EQ(Ok(db_->AddAuthorizedUser(UserId(500), UserId(1))), true);
  EXPECT_EQ(Ok(db_->AddAuthorizedUser(UserId(500), UserId(2))), false);
  Sql("INSERT INTO authorized_users (user_id, added_by, added_at) VALUES ('400', '1', '2026-01-02 03:04:05')");
  auto users = db_->GetAuthorizedUsers();
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].UserID, "400");  // oldest first
  EXPECT_THAT((*users)[0].AddedAt, StartsWith("2026-01-02T03:04:05"));
  EXPECT_EQ((*users)[1].UserID, "500");
  EXPECT_EQ((*users)[1].AddedBy, "1");
  EXPECT_EQ(Ok(db_->IsAuthorizedUser(UserId(500))), true);
  EXPECT_EQ(Ok(db_->RemoveAuthorizedUser(UserId(500))), true);
  EXPECT_EQ(Ok(db_->RemoveAuthorizedUser(UserId(500))), false);
  EXPECT_EQ(Ok(db_->IsAuthorizedUser(UserId(500))), false);
}

std::string KeyText(UserId user) { return user.str(); }
std::string KeyText(const std::string& word) { return word; }

TEST_F(DatabaseTest, LeaderboardsRankWithStableTiesAndAreEmptyWithoutRows) {
  auto keys = [](const auto& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      for (const auto& e : *r) out.push_back(KeyText(e.Key) + "=" + std::to_string(e.Count));
    }
    return out;
  };
  EXPECT_THAT(keys(db_->TopMessageCounts(10)), IsEmpty());
  EXPECT_THAT(keys(db_->RecentlyActive(10)), IsEmpty());
  EXPECT_THAT(keys(db_->TopCommands(10)), IsEmpty());

  Sql("INSERT INTO user_stats (user_id, message_count, last_active) VALUES "
      "('30', 5, '2026-12-01 10:00:00'), ('10', 9, '2026-12-03 10:00:00'), ('20', 5, '2026-12-03 10:00:00'), "
      "('40', 0, '2026-12-04 10:00:00')");
  EXPECT_THAT(keys(db_->TopMessageCounts(10)), ElementsAre("10=9", "20=5", "30=5"));
  EXPECT_THAT(keys(db_->TopMessageCounts(2)), ElementsAre("10=9", "20=5"));
  EXPECT_THAT(keys(db_->RecentlyActive(3)), ElementsAre("40=0", "10=9", "20=5"));

  ASSERT_TRUE(db_->IncrementCommandUsage("site").ok());
  ASSERT_TRUE(db_->IncrementCommandUsage("destek").ok());
  ASSERT_TRUE(db_->IncrementCommandUsage("site").ok());
  ASSERT_TRUE(db_->IncrementCommandUsage("ban").ok());
  EXPECT_THAT(keys(db_->TopCommands(10)), ElementsAre("site=2", "ban=1", "destek=1"));
}

TEST_F(DatabaseTest, DailyMemberCountsKeepTheLastRecordOfEachDay) {
  ScopedTz tz("Europe/Istanbul");
  Sql("INSERT INTO server_growth (guild_id, member_count, recorded_at) VALUES "
      "('1', 10, '2026-12-01 09:00:00'), ('1', 12, '2026-12-01 23:59:00'), ('1', 11, '2026-12-03 08:00:00'), "
      "('2', 99, '2026-12-02 08:00:00'), ('1', 7, '2026-11-20 08:00:00')");
  const auto since = util::ParseRfc3339("2026-11-25T00:00:00+03:00").value();
  auto days = db_->DailyMemberCounts(GuildId(1), since);
  ASSERT_TRUE(days.ok()) << days.status().message();
  ASSERT_EQ(days->size(), 2u);
  EXPECT_EQ((*days)[0].Day, "2026-12-01");
  EXPECT_EQ((*days)[0].Members, 12);
  EXPECT_EQ((*days)[1].Day, "2026-12-03");
  EXPECT_EQ((*days)[1].Members, 11);

  EXPECT_EQ(Ok(db_->MemberCountAt(GuildId(1), util::ParseRfc3339("2026-12-02T12:00:00+03:00").value())), 12);
  EXPECT_EQ(Ok(db_->MemberCountAt(GuildId(1), util::ParseRfc3339("2026-11-01T12:00:00+03:00").value())), -1);
}

TEST_F(DatabaseTest, TheTicketPanelChannelIsRememberedAndReplaced) {
  EXPECT_EQ(Ok(db_->GetTicketPanelChannel()), ChannelId());
  ASSERT_TRUE(db_->SetTicketPanelChannel(ChannelId(123)).ok());
  ASSERT_TRUE(db_->SetTicketPanelChannel(ChannelId(456)).ok());
  EXPECT_THAT(Select("SELECT value FROM bot_state"), ElementsAre("456"));
  auto again = Database::NewDatabase(tdb_->dsn());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Ok((*again)->GetTicketPanelChannel()), ChannelId(456));
}

// The bot stores an ID as its decimal text. Other text in an ID column
// (written by hand or by another program) never flows on as an ID: a row
// keyed by it is left out, any other such column reads as none, and one log
// line per column says so without quoting the value.
TEST_F(DatabaseTest, StoredTextThatIsNoIdReadsAsNoneOrLeavesItsRowOut) {
  Sql("INSERT INTO tickets (ticket_id, user_id, channel_id, ticket_type, status, closed_by) VALUES "
      "('t1', '<@11>', '21', 'sales', 'closed', 'gizli-1'), ('t2', '12', 'gizli-2', 'sales', 'open', NULL), "
      "('t3', '13', '23', 'sales', 'open', NULL)");
  Sql("INSERT INTO ticket_messages (ticket_id, channel_id, message_id, user_id, username, created_at) VALUES "
      "('t1', '21', '41', '011', 'a', NOW()), ('t1', '21', 'm42', '11', 'b', NOW())");
  Sql("INSERT INTO user_stats (user_id, message_count) VALUES ('11', 5), ('gizli-3', 9), ('', 7)");
  Sql("INSERT INTO authorized_users (user_id, added_by) VALUES ('11', '-1'), ('18446744073709551616', '11')");
  Sql("INSERT INTO warns (user_id, moderator_id, reason, warn_count) VALUES ('11', '1e3', 'sebep', 1)");
  Sql("INSERT INTO bot_state (name, value) VALUES ('ticket_panel_channel', ' 21')");

  ::testing::internal::CaptureStderr();
  TicketDetails d;
  ASSERT_TRUE(db_->GetTicket("t1", &d).ok());
  EXPECT_EQ(d.UserID, UserId());
  EXPECT_EQ(d.ChannelID, ChannelId(21));
  EXPECT_EQ(d.ClosedBy, UserId());
  TicketSummary t;
  ASSERT_TRUE(db_->GetTicketByChannel(ChannelId(21), &t).ok());
  EXPECT_EQ(t.TicketID, "t1");
  EXPECT_EQ(t.UserID, UserId());
  auto open = db_->OpenTicketChannels();
  ASSERT_TRUE(open.ok());
  EXPECT_THAT(*open, ElementsAre(std::make_pair(ChannelId(23), std::string("t3"))));
  auto messages = db_->GetTicketMessages("t1");
  ASSERT_TRUE(messages.ok());
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].MessageID, MessageId(41));
  EXPECT_EQ((*messages)[0].UserID, UserId());  // a leading zero: not as Discord writes an ID
  auto board = db_->TopMessageCounts(10);
  ASSERT_TRUE(board.ok());
  ASSERT_EQ(board->size(), 1u);
  EXPECT_EQ((*board)[0].Key, UserId(11));
  auto users = db_->GetAuthorizedUsers();
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].UserID, UserId(11));
  EXPECT_EQ((*users)[0].AddedBy, UserId());
  int64_t total = 0;
  std::vector<WarnRecord> warns;
  ASSERT_TRUE(db_->ListWarns(UserId(11), 10, &total, &warns).ok());
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].ModeratorID, UserId());
  EXPECT_EQ(warns[0].Reason, "sebep");
  EXPECT_EQ(Ok(db_->GetTicketPanelChannel()), ChannelId());
  const std::string log = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    const size_t text = line.find("Veritabanında");
    lines.push_back(text == std::string::npos ? line : line.substr(text));
  }
  EXPECT_THAT(lines, UnorderedElementsAre("Veritabanında geçersiz ID: tickets.user_id, 1 değer yok sayıldı",
                                          "Veritabanında geçersiz ID: tickets.closed_by, 1 değer yok sayıldı",
                                          "Veritabanında geçersiz ID: tickets.user_id, 1 değer yok sayıldı",
                                          "Veritabanında geçersiz ID: tickets.channel_id, 1 satır atlandı",
                                          "Veritabanında geçersiz ID: ticket_messages.message_id, 1 satır atlandı",
                                          "Veritabanında geçersiz ID: ticket_messages.user_id, 1 değer yok sayıldı",
                                          "Veritabanında geçersiz ID: user_stats.user_id, 2 satır atlandı",
                                          "Veritabanında geçersiz ID: authorized_users.added_by, 1 değer yok sayıldı",
                                          "Veritabanında geçersiz ID: authorized_users.user_id, 1 satır atlandı",
                                          "Veritabanında geçersiz ID: warns.moderator_id, 1 değer yok sayıldı",
                                          "Veritabanında geçersiz ID: bot_state.value, 1 değer yok sayıldı"));
  EXPECT_EQ(log.find("gizli"), std::string::npos) << log;
}

TEST_F(DatabaseTest, OperationsAfterCloseFailInsteadOfWaiting) {
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_FALSE(db_->IncrementUserMessageCount(UserId(1)).ok());
  EXPECT_FALSE(db_->GetBadWords().ok());
  EXPECT_FALSE(db_->GetUserOpenTicket(UserId(1)).ok());
  TicketSummary t;
  EXPECT_EQ(db_->GetTicketByChannel(ChannelId(2), &t).code(), util::Status::Code::kClosed);
}

}  // namespace
}  // namespace bot
