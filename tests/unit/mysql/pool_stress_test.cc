// The pool under concurrent use against the real test server: many threads
// borrowing, using and returning few connections while the idle cleaner
// runs, statistics are read and the pool is closed in the middle. Meant
// for the sanitizer builds as much as for the plain one.
#include "mysql/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "unit/mysql/test_server.h"

namespace mysql {
namespace {

using namespace std::chrono_literals;
using testing_db::TestDatabase;

TEST(PoolStress, ManyBorrowersFewConnectionsCleanerAndCloseMidway) {
  REQUIRE_TEST_SERVER();
  TestDatabase db;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    PoolOptions options;
    options.max_open = 3;
    options.max_idle = 1;
    options.max_idle_time = 5ms;  // the cleaner closes connections all the time
    options.max_lifetime = 40ms;  // and some come back too old
    Pool pool(db.parsed(), options);

    constexpr int kThreads = 8, kUses = 60;
    std::atomic<int> used{0}, refused_closed{0}, other_errors{0};
    std::atomic<bool> stop_reading{false};
    std::thread reader([&] {
      while (!stop_reading) {
        PoolStats st = pool.Stats();
        if (st.open > options.max_open || st.in_use > st.open) ++other_errors;
        std::this_thread::sleep_for(1ms);
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kUses; ++i) {
          util::Result<Lease> lease = pool.Acquire();
          if (!lease.ok()) {
            if (lease.status().code() == util::Status::Code::kClosed) {
              ++refused_closed;
              return;
            }
            ++other_errors;
            ADD_FAILURE() << lease.status().ToString();
            continue;
          }
          util::Status s = (*lease)->Exec("SELECT ?", {Param::Int(t * 100 + i)});
          if (s.ok()) {
            ++used;
          } else {
            ++other_errors;
            ADD_FAILURE() << s.ToString();
          }
          if (i % 7 == t % 7) std::this_thread::sleep_for(2ms);  // held a little longer
        }
      });
    }
    if (round > 0) {
      // Closed while borrowers are busy: those waiting are woken and refused,
      // the leases out are closed as they come back.
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
      EXPECT_TRUE(pool.Close().ok());
    }
    for (std::thread& th : threads) th.join();
    stop_reading = true;
    reader.join();

    EXPECT_EQ(other_errors.load(), 0);
    EXPECT_GT(used.load(), 0);
    if (round == 0) {
      EXPECT_EQ(used.load(), kThreads * kUses);
    }
    PoolStats st = pool.Stats();
    EXPECT_EQ(st.in_use, 0u);
    EXPECT_LE(st.max_open_seen, options.max_open);
    if (round > 0) {
      EXPECT_EQ(st.open, 0u) << "every lease returned after Close was closed";
    }
  }
}

}  // namespace
}  // namespace mysql
