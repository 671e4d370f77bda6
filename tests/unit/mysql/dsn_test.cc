#include "mysql/dsn.h"

#include <gtest/gtest.h>

namespace mysql {
namespace {

struct ValidCase {
  const char* text;
  const char* user;
  const char* password;
  const char* host;
  unsigned port;
  const char* socket;
  const char* database;
};

TEST(ParseDsn, AcceptsTheDocumentedForms) {
  const ValidCase cases[] = {
      {"mysql://bot:pw@db.example:3307/muhafiz", "bot", "pw", "db.example", 3307, "", "muhafiz"},
      {"mysql://bot@127.0.0.1/muhafiz", "bot", "", "127.0.0.1", 3306, "", "muhafiz"},
      {"mysql://root@127.0.0.1:41000/", "root", "", "127.0.0.1", 41000, "", ""},
      {"mysql://root@127.0.0.1:41000", "root", "", "127.0.0.1", 41000, "", ""},
      {"mysql://db.example/x", "", "", "db.example", 3306, "", "x"},
      {"mysql://u:p@[::1]:3310/x", "u", "p", "::1", 3310, "", "x"},
      {"mysql://u:p@[::1]/x", "u", "p", "::1", 3306, "", "x"},
      {"mysql://root@unix(.mariadb/run/mysqld.sock)/muhafiz", "root", "", "", 3306,
       ".mariadb/run/mysqld.sock", "muhafiz"},
      {"mysql://u:p@unix(/run/mysqld/mysqld.sock)/", "u", "p", "", 3306, "/run/mysqld/mysqld.sock", ""},
      {"mysql://u:p@unix(/tmp/a%29b.sock)", "u", "p", "", 3306, "/tmp/a)b.sock", ""},
      // Percent escapes in user, password and database name.
      {"mysql://b%40t:p%3Aw%2F%3F%25@h/d%2Db", "b@t", "p:w/?%", "h", 3306, "", "d-b"},
      // Raw "@", "/", ":" and "?" in the password are tolerated: the last
      // "@" ends the user part.
      {"mysql://u:a@b/c:d?e@h:1/x", "u", "a@b/c:d?e", "h", 1, "", "x"},
      // The fixed options may be spelled out; they change nothing.
      {"mysql://u@h/x?charset=utf8mb4&parseTime=True&loc=Local", "u", "", "h", 3306, "", "x"},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto dsn = ParseDsn(c.text);
    ASSERT_TRUE(dsn.ok()) << dsn.status().message();
    EXPECT_EQ(dsn->user, c.user);
    EXPECT_EQ(dsn->password, c.password);
    EXPECT_EQ(dsn->host, c.host);
    EXPECT_EQ(dsn->port, c.port);
    EXPECT_EQ(dsn->socket, c.socket);
    EXPECT_EQ(dsn->database, c.database);
  }
}

TEST(ParseDsn, RejectsMalformedTextWithoutRevealingThePassword) {
  // Every case carries the password "Gizli-99" somewhere.
  const char* cases[] = {
      "Gizli-99",
      "postgres://u:Gizli-99@h/x",
      "u:Gizli-99@tcp(h:3306)/x",
      "mysql://u:Gizli-99@/x",
      "mysql://u:Gizli-99@h:/x",
      "mysql://u:Gizli-99@h:0/x",
      "mysql://u:Gizli-99@h:65536/x",
      "mysql://u:Gizli-99@h:33o6/x",
      "mysql://u:Gizli-99%zz@h/x",
      "mysql://u:Gizli-99@h/x%2",
      "mysql://u:Gizli-99@[::1/x",
      "mysql://u:Gizli-99@unix(/tmp/s/x",
      "mysql://u:Gizli-99@unix()/x",
      "mysql://u:Gizli-99@h/x/y",
      "mysql://u:Gizli-99@h/x?tls=true",
      // Without "@" the user-info part is taken for the address.
      "mysql://u:Gizli-99/x",
      "mysql://muhafiz:Gizli-99",
      "mysql://u:Gizli?99/x",
      "mysql://u:[Gizli-99/x",
      "mysql://u:Gizli%-99/x",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto dsn = ParseDsn(text);
    ASSERT_FALSE(dsn.ok());
    EXPECT_EQ(dsn.status().code(), util::Status::Code::kInvalidArgument);
    EXPECT_EQ(dsn.status().message().rfind("invalid DSN: ", 0), 0u) << dsn.status().message();
    EXPECT_EQ(dsn.status().message().find("Gizli"), std::string::npos) << dsn.status().message();
  }
}

TEST(ParseDsn, DescribeLeavesThePasswordOut) {
  EXPECT_EQ(ParseDsn("mysql://bot:Gizli-99@h:3307/db")->Describe(), "bot@h:3307/db");
  EXPECT_EQ(ParseDsn("mysql://bot:Gizli-99@[::1]/db")->Describe(), "bot@[::1]:3306/db");
  EXPECT_EQ(ParseDsn("mysql://bot:Gizli-99@unix(/s.sock)/db")->Describe(), "bot@unix(/s.sock)/db");
}

}  // namespace
}  // namespace mysql
