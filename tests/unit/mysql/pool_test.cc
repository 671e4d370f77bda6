// Pool limits against the real test server.
#include "mysql/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "unit/mysql/test_server.h"

namespace mysql {
namespace {

using namespace std::chrono_literals;
using testing_db::TestDatabase;

// Connections the server holds open to database `name` (processlist).
int64_t ServerConnections(Connection& monitor, const std::string& name) {
  auto rows = monitor.Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?",
                            {Param::Text(name)});
  if (!rows.ok() || !*rows->Next()) return -1;
  return *rows->Int64(0);
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_SERVER();
    db_ = std::make_unique<TestDatabase>();
    monitor_ = testing_db::AdminConnection();
    ASSERT_NE(monitor_, nullptr);
  }
  // Waits up to `limit` for `pred`.
  template <typename Pred>
  bool Eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Connection> monitor_;
};

TEST_F(PoolTest, NeverOpensMoreThanTwentyFiveAndKeepsFiveIdle) {
  Pool pool(db_->parsed());
  std::atomic<int64_t> server_max{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      int64_t n = ServerConnections(*monitor_, db_->name());
      int64_t seen = server_max.load();
      while (n > seen && !server_max.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 60; ++i) {
    workers.emplace_back([&] {
      for (int j = 0; j < 3; ++j) {
        auto lease = pool.Acquire();
        if (!lease.ok() || !(*lease)->Exec("DO SLEEP(?)", {Param::Text("0.03")}).ok()) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  watcher.join();

  PoolStats st = pool.Stats();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(st.max_open_seen, 25u);
  EXPECT_GT(st.waits, 0u);
  EXPECT_LE(server_max.load(), 25);
  EXPECT_GT(server_max.load(), 5);
  EXPECT_EQ(st.in_use, 0u);
  EXPECT_EQ(st.idle, 5u);
  EXPECT_EQ(st.open, 5u);
  EXPECT_TRUE(Eventually([&] { return ServerConnections(*monitor_, db_->name()) == 5; }));
}

TEST_F(PoolTest, AWaitingCallerGetsTheNextReturnedConnection) {
  PoolOptions options;
  options.max_open = 1;
  Pool pool(db_->parsed(), options);
  auto first = pool.Acquire();
  ASSERT_TRUE(first.ok());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto second = pool.Acquire();
    got = second.ok();
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(got);  // still waiting, well inside its deadline
  { auto release = std::move(first.value()); }
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(pool.Stats().waits, 1u);
  EXPECT_EQ(pool.Stats().max_open_seen, 1u);
}

TEST_F(PoolTest, IdleConnectionsAreClosedAfterTheIdleTime) {
  PoolOptions options;
  options.max_idle_time = 300ms;
  Pool pool(db_->parsed(), options);
  {
    auto a = pool.Acquire();
    auto b = pool.Acquire();
    ASSERT_TRUE(a.ok() && b.ok());
  }
  EXPECT_EQ(pool.Stats().idle, 2u);
  // The background cleaner closes them without any further call.
  EXPECT_TRUE(Eventually([&] { return pool.Stats().open == 0; }));
  EXPECT_EQ(pool.Stats().closed_expired, 2u);
  EXPECT_TRUE(Eventually([&] { return ServerConnections(*monitor_, db_->name()) == 0; }));
}

TEST_F(PoolTest, ConnectionsPastTheirLifetimeAreNotReused) {
  PoolOptions options;
  options.max_lifetime = 300ms;
  Pool pool(db_->parsed(), options);
  std::string first_id;
  {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease.ok());
    auto rows = (*lease)->Query("SELECT CONNECTION_ID()");
    ASSERT_TRUE(rows.ok() && *rows->Next());
    first_id = *rows->Text(0);
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_EQ(pool.Stats().open, 0u);  // came back too old: closed at once
  auto lease = pool.Acquire();
  ASSERT_TRUE(lease.ok());
  auto rows = (*lease)->Query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(rows.ok() && *rows->Next());
  EXPECT_NE(*rows->Text(0), first_id);
}

// The connection's server-side ID.
std::string ConnectionId(Connection& conn) {
  auto rows = conn.Query("SELECT CONNECTION_ID()");
  if (!rows.ok() || !*rows->Next()) return "";
  return *rows->Text(0);
}

TEST_F(PoolTest, AnIdleConnectionTheServerClosedIsReplacedBeforeUse) {
  // What every idle connection meets after a server restart: the server
  // ended the session while it sat in the pool. The statement must not be
  // sent on it (it would fail and be lost); the pool notices on borrow.
  Pool pool(db_->parsed());
  std::string id;
  {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease.ok());
    id = ConnectionId(**lease);
  }
  ASSERT_TRUE(monitor_->ExecPlain("KILL CONNECTION " + id).ok());
  ASSERT_TRUE(Eventually([&] { return ServerConnections(*monitor_, db_->name()) == 0; }));
  {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease.ok());
    EXPECT_NE(ConnectionId(**lease), id);
    EXPECT_TRUE((*lease)->Exec("SELECT ?", {Param::Int(1)}).ok());
  }
  EXPECT_EQ(pool.Stats().closed_broken, 1u);
  EXPECT_EQ(pool.Stats().open, 1u);
}

TEST_F(PoolTest, BrokenConnectionsAreDiscarded) {
  Pool pool(db_->parsed());
  {
    auto lease = pool.Acquire();  // killed while borrowed: the statement meets it
    ASSERT_TRUE(lease.ok());
    std::string id = ConnectionId(**lease);
    ASSERT_TRUE((*lease)->Exec("SELECT ?", {Param::Int(1)}).ok());  // prepared on it
    ASSERT_TRUE(monitor_->ExecPlain("KILL CONNECTION " + id).ok());
    auto s = (*lease)->Exec("SELECT ?", {Param::Int(1)});
    EXPECT_FALSE(s.ok());  // the operation that meets it fails; no retry
  }
  EXPECT_EQ(pool.Stats().closed_broken, 1u);
  EXPECT_EQ(pool.Stats().open, 0u);
  auto lease = pool.Acquire();
  ASSERT_TRUE(lease.ok());
  EXPECT_TRUE((*lease)->Exec("SELECT ?", {Param::Int(1)}).ok());
}

// Run repeats a statement only when it cannot have reached the server. Two
// cases on a connection killed while borrowed: a statement prepared for the
// first time fails in its prepare (nothing executed: runs once more on a
// fresh connection); one already prepared fails in its execute (it may have
// run: not repeated).
TEST_F(PoolTest, RunRepeatsOnlyAStatementThatFailedBeforeItsExecution) {
  ASSERT_TRUE(monitor_->ExecPlain("CREATE TABLE " + db_->name() + ".t (v INT)").ok());
  Pool pool(db_->parsed());
  struct Case {
    const char* name;
    bool preparedBefore;
    int wantCalls;
    bool wantOk;
  };
  for (const Case& c : {Case{"first prepare", false, 2, true}, Case{"cached statement", true, 1, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(monitor_->ExecPlain("DELETE FROM " + db_->name() + ".t").ok());
    const std::string insert = std::string("INSERT INTO t (v) VALUES (?) /* ") + c.name + " */";
    int calls = 0;
    util::Status st = pool.Run([&](Connection& conn) -> util::Status {
      if (++calls == 1) {
        if (c.preparedBefore) {
          util::Status warm = conn.Exec(insert, {Param::Int(0)});
          if (!warm.ok()) return warm;
          EXPECT_TRUE(monitor_->ExecPlain("DELETE FROM " + db_->name() + ".t").ok());
        }
        EXPECT_TRUE(monitor_->ExecPlain("KILL CONNECTION " + ConnectionId(conn)).ok());
      }
      return conn.Exec(insert, {Param::Int(7)});
    });
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(st.ok(), c.wantOk) << st.message();
    if (!st.ok()) {
      EXPECT_FALSE(NotSent(st)) << st.message();
    }
    auto rows = monitor_->Query("SELECT COUNT(*) FROM " + db_->name() + ".t");
    ASSERT_TRUE(rows.ok() && *rows->Next());
    EXPECT_EQ(*rows->Int64(0), c.wantOk ? 1 : 0);
  }
  EXPECT_EQ(pool.Stats().retries, 1u);
}

TEST_F(PoolTest, AWaitForAFreeConnectionEndsAtItsDeadline) {
  PoolOptions options;
  options.max_open = 1;
  options.wait_timeout = 300ms;
  Pool pool(db_->parsed(), options);
  auto held = pool.Acquire();
  ASSERT_TRUE(held.ok());
  const auto start = std::chrono::steady_clock::now();
  auto second = pool.Acquire();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), util::Status::Code::kTimeout);
  EXPECT_TRUE(NotSent(second.status()));
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(pool.Stats().wait_timeouts, 1u);
  // Run gives the same error without calling its function.
  bool called = false;
  util::Status st = pool.Run([&](Connection&) {
    called = true;
    return util::Status::OK();
  });
  EXPECT_EQ(st.code(), util::Status::Code::kTimeout);
  EXPECT_FALSE(called);
}

// A statement that runs past the read time-out fails, breaks its connection
// and is not sent again; the server still finishes it (one row, not two).
TEST_F(PoolTest, AStatementPastTheReadTimeOutFailsOnceAndIsNotRepeated) {
  ASSERT_TRUE(monitor_->ExecPlain("CREATE TABLE " + db_->name() + ".t (v INT)").ok());
  PoolOptions options;
  options.connect.read_timeout_s = 1;
  Pool pool(db_->parsed(), options);
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  util::Status st = pool.Run([&](Connection& conn) {
    ++calls;
    return conn.Exec("INSERT INTO t (v) SELECT 1 FROM DUAL WHERE SLEEP(?) = 0", {Param::Int(2)});
  });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(NotSent(st)) << st.message();
  EXPECT_EQ(calls, 1);
  EXPECT_LT(took, 1900ms);
  EXPECT_EQ(pool.Stats().closed_broken, 1u);
  EXPECT_TRUE(Eventually(
      [&] {
        auto rows = monitor_->Query("SELECT COUNT(*) FROM " + db_->name() + ".t");
        return rows.ok() && *rows->Next() && *rows->Int64(0) == 1;
      },
      5000ms));
  std::this_thread::sleep_for(500ms);
  auto rows = monitor_->Query("SELECT COUNT(*) FROM " + db_->name() + ".t");
  ASSERT_TRUE(rows.ok() && *rows->Next());
  EXPECT_EQ(*rows->Int64(0), 1);
}

TEST_F(PoolTest, FailedConnectsGiveTheirSlotBack) {
  Dsn dsn = db_->parsed();
  dsn.database = "muhafiz_no_such_database";
  PoolOptions options;
  options.max_open = 1;
  Pool pool(dsn, options);
  for (int i = 0; i < 3; ++i) {
    auto lease = pool.Acquire();
    ASSERT_FALSE(lease.ok());
    EXPECT_EQ(lease.status().remote_code(), 1049);  // unknown database
    EXPECT_EQ(lease.status().code(), util::Status::Code::kUnavailable);
    EXPECT_TRUE(NotSent(lease.status()));
  }
  EXPECT_EQ(pool.Stats().open, 0u);
}

TEST_F(PoolTest, CloseWakesWaitersAndRefusesFurtherUse) {
  PoolOptions options;
  options.max_open = 1;
  Pool pool(db_->parsed(), options);
  auto held = pool.Acquire();
  ASSERT_TRUE(held.ok());
  util::Status waiter_status;
  std::thread waiter([&] {
    auto lease = pool.Acquire();
    waiter_status = lease.status();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(pool.Close().ok());
  waiter.join();
  EXPECT_EQ(waiter_status.code(), util::Status::Code::kClosed);
  EXPECT_EQ(waiter_status.message(), "sql: database is closed");
  EXPECT_EQ(pool.Acquire().status().code(), util::Status::Code::kClosed);
  EXPECT_EQ(pool.Ping().code(), util::Status::Code::kClosed);
  // A connection still borrowed at Close is closed when it comes back.
  { auto release = std::move(held.value()); }
  EXPECT_EQ(pool.Stats().open, 0u);
  EXPECT_TRUE(pool.Close().ok());  // idempotent
  EXPECT_TRUE(Eventually([&] { return ServerConnections(*monitor_, db_->name()) == 0; }));
}

TEST_F(PoolTest, ALeaseMayOutliveThePool) {
  auto pool = std::make_unique<Pool>(db_->parsed());
  auto lease = pool->Acquire();
  ASSERT_TRUE(lease.ok());
  pool.reset();
  EXPECT_TRUE((*lease)->Exec("SELECT ?", {Param::Int(1)}).ok());
}

}  // namespace
}  // namespace mysql
