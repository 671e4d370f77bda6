// Access to the MariaDB server of the test run (MUHAFIZ_TEST_DSN, an admin
// DSN such as mysql://root@127.0.0.1:PORT/). Each TestDatabase is a fresh,
// uniquely named database that is dropped again at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>

#include "mysql/connection.h"
#include "mysql/dsn.h"

namespace testing_db {

// The admin DSN, or "" when the variable is not set.
inline std::string AdminDsn() {
  const char* v = std::getenv("MUHAFIZ_TEST_DSN");
  return v ? v : "";
}

// `admin` with its database part replaced by `name`.
inline std::string WithDatabase(const std::string& admin, const std::string& name) {
  std::string base = admin.substr(0, admin.find('?'));
  size_t scheme_end = base.find("://") + 3;
  size_t slash = base.find('/', base.rfind('@') == std::string::npos ? scheme_end : base.rfind('@'));
  if (slash != std::string::npos) base.resize(slash);
  return base + "/" + name;
}

// A connection with the admin DSN; fails the test when it cannot connect.
inline std::unique_ptr<mysql::Connection> AdminConnection() {
  auto dsn = mysql::ParseDsn(AdminDsn());
  EXPECT_TRUE(dsn.ok()) << dsn.status().message();
  if (!dsn.ok()) return nullptr;
  auto conn = mysql::Connection::Open(*dsn);
  EXPECT_TRUE(conn.ok()) << conn.status().message();
  if (!conn.ok()) return nullptr;
  return std::move(conn.value());
}

// Runs plain SQL as admin; the test fails on error.
inline void AdminExec(const std::string& sql) {
  auto conn = AdminConnection();
  ASSERT_NE(conn, nullptr);
  auto s = conn->ExecPlain(sql);
  ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
}

// Sets TZ for the lifetime of the object and restores the previous value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

class TestDatabase {
 public:
  TestDatabase() {
    std::random_device rd;
    name_ = "muhafiz_u_" + std::to_string(rd()) + std::to_string(rd() % 1000);
    AdminExec("CREATE DATABASE " + name_ + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    dsn_ = WithDatabase(AdminDsn(), name_);
  }
  ~TestDatabase() {
    auto conn = AdminConnection();
    if (conn) util::IgnoreError(conn->ExecPlain("DROP DATABASE IF EXISTS " + name_), "a leftover test database is harmless");
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& dsn() const { return dsn_; }
  mysql::Dsn parsed() const { return mysql::ParseDsn(dsn_).value(); }

  // A connection of its own to this database.
  std::unique_ptr<mysql::Connection> Connect() const {
    auto conn = mysql::Connection::Open(parsed());
    EXPECT_TRUE(conn.ok()) << conn.status().message();
    return conn.ok() ? std::move(conn.value()) : nullptr;
  }

 private:
  std::string name_;
  std::string dsn_;
};

}  // namespace testing_db

// Skips the current test when no test server is configured.
#define REQUIRE_TEST_SERVER()                                                   \
  do {                                                                          \
    if (testing_db::AdminDsn().empty()) GTEST_SKIP() << "MUHAFIZ_TEST_DSN not set"; \
  } while (0)
