// Connection and statement wrappers against the real test server.
#include "mysql/connection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "unit/mysql/test_server.h"
#include "util/time.h"

namespace mysql {
namespace {

using testing_db::ScopedTz;
using testing_db::TestDatabase;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_SERVER();
    db_ = std::make_unique<TestDatabase>();
    conn_ = db_->Connect();
    ASSERT_NE(conn_, nullptr);
  }

  // Reads the single text value of a query.
  std::string One(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto rows = conn_->Query(sql, params);
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    if (!rows.ok()) return "<error>";
    auto more = rows->Next();
    EXPECT_TRUE(more.ok() && *more);
    auto text = rows->Text(0);
    EXPECT_TRUE(text.ok()) << text.status().message();
    return text.ok() ? *text : "<error>";
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(ConnectionTest, TextRoundTripsExactlyIncludingFourByteUtf8) {
  ASSERT_TRUE(conn_->ExecPlain("CREATE TABLE t (id INT PRIMARY KEY, v TEXT) "
                               "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci")
                  .ok());
  const std::string values[] = {
      "",
      "düz metin ÇĞİÖŞÜ çğıöşü",
      "emoji 😀🎉👍🏽 and a flag 🇹🇷",
      std::string("nul\0inside", 10),
      "quote ' \" backslash \\ ; DROP TABLE t; --",
      std::string(70000, 'x').substr(0, 65535),  // the largest TEXT value
  };
  int id = 0;
  for (const std::string& v : values) {
    ASSERT_TRUE(conn_->Exec("INSERT INTO t (id, v) VALUES (?, ?)", {Param::Int(++id), Param::Text(v)}).ok());
  }
  auto rows = conn_->Query("SELECT v FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  for (const std::string& v : values) {
    auto more = rows->Next();
    ASSERT_TRUE(more.ok() && *more);
    auto text = rows->Text(0);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, v);
  }
  EXPECT_FALSE(*rows->Next());
}

TEST_F(ConnectionTest, EmptyTextIsStoredAsEmptyStringAndNullIsAnErrorWithTheColumnName) {
  ASSERT_TRUE(conn_->ExecPlain("CREATE TABLE t (a VARCHAR(10), b VARCHAR(10))").ok());
  ASSERT_TRUE(conn_->Exec("INSERT INTO t (a, b) VALUES (?, ?)", {Param::Text(""), Param::Null()}).ok());
  EXPECT_EQ(One("SELECT COUNT(*) FROM t WHERE a = '' AND a IS NOT NULL AND b IS NULL"), "1");
  auto rows = conn_->Query("SELECT a, b FROM t");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(*rows->Next());
  EXPECT_EQ(*rows->Text(0), "");
  auto b = rows->Text(1);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.status().message(),
            "sql: Scan error on column index 1, name \"b\": converting NULL to string is unsupported");
}

TEST_F(ConnectionTest, IntegersRoundTripThroughTheFull64BitRange) {
  ASSERT_TRUE(conn_->ExecPlain("CREATE TABLE t (v BIGINT)").ok());
  for (int64_t v : {int64_t{0}, int64_t{-1}, INT64_MAX, INT64_MIN}) {
    ASSERT_TRUE(conn_->ExecPlain("DELETE FROM t").ok());
    ASSERT_TRUE(conn_->Exec("INSERT INTO t VALUES (?)", {Param::Int(v)}).ok());
    auto rows = conn_->Query("SELECT v FROM t");
    ASSERT_TRUE(rows.ok() && *rows->Next());
    EXPECT_EQ(*rows->Int64(0), v);
  }
}

// Time parameters go out as the host's wall clock; DATETIME values come
// back as that wall clock in the host's zone, as RFC 3339 text.
TEST_F(ConnectionTest, DateTimesAreHostLocalWallClock) {
  ASSERT_TRUE(conn_->ExecPlain("CREATE TABLE t (id INT, at DATETIME)").ok());
  struct Case {
    const char* tz;
    const char* stored;   // wall clock the server must hold
    const char* text;     // what Text() gives back
  };
  // 2026-03-05 09:04:07.750 UTC; the fraction is dropped when sending.
  const auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(1772701447)) +
                       std::chrono::milliseconds(750);
  const Case cases[] = {
      {"UTC0", "2026-03-05 09:04:07", "2026-03-05T09:04:07Z"},
      {"<+03>-3", "2026-03-05 12:04:07", "2026-03-05T12:04:07+03:00"},
      {"<-0930>9:30", "2026-03-04 23:34:07", "2026-03-04T23:34:07-09:30"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    ++id;
    ASSERT_TRUE(conn_->Exec("INSERT INTO t VALUES (?, ?)", {Param::Int(id), Param::Time(instant)}).ok());
    EXPECT_EQ(One("SELECT DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s') FROM t WHERE id = ?", {Param::Int(id)}), c.stored);
    EXPECT_EQ(One("SELECT at FROM t WHERE id = ?", {Param::Int(id)}), c.text);
  }
}

TEST_F(ConnectionTest, ServerErrorsKeepTheConnectionUsable) {
  auto s = conn_->Exec("SELECT * FROM no_such_table WHERE id = ?", {Param::Int(1)});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.code(), util::Status::Code::kRemote);
  EXPECT_EQ(s.remote_code(), 1146);  // ER_NO_SUCH_TABLE
  EXPECT_NE(s.message().find("no_such_table"), std::string::npos);
  EXPECT_FALSE(conn_->broken());

  ASSERT_TRUE(conn_->ExecPlain("CREATE TABLE t (id INT PRIMARY KEY)").ok());
  ASSERT_TRUE(conn_->Exec("INSERT INTO t VALUES (?)", {Param::Int(1)}).ok());
  s = conn_->Exec("INSERT INTO t VALUES (?)", {Param::Int(1)});
  EXPECT_EQ(s.remote_code(), 1062);  // duplicate key
  EXPECT_FALSE(conn_->broken());
  EXPECT_EQ(One("SELECT COUNT(*) FROM t"), "1");
}

TEST_F(ConnectionTest, AKilledSessionMarksTheConnectionBroken) {
  std::string id = One("SELECT CONNECTION_ID()");
  auto other = db_->Connect();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->ExecPlain("KILL CONNECTION " + id).ok());
  auto s = conn_->Exec("SELECT ?", {Param::Int(1)});
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(conn_->broken()) << s.remote_code() << " " << s.message();
}

TEST_F(ConnectionTest, WrongArgumentCountIsAnError) {
  auto s = conn_->Exec("SELECT ?, ?", {Param::Int(1)});
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(conn_->broken());
}

TEST(ConnectionOpen, LoginErrorsNameTheUserButNotThePassword) {
  REQUIRE_TEST_SERVER();
  auto admin = ParseDsn(testing_db::AdminDsn()).value();
  admin.user = "muhafiz_nobody";
  admin.password = "Gizli-99-parola";
  auto conn = Connection::Open(admin);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.status().message().find("muhafiz_nobody"), std::string::npos) << conn.status().message();
  EXPECT_EQ(conn.status().message().find("Gizli"), std::string::npos) << conn.status().message();
}

}  // namespace
}  // namespace mysql
