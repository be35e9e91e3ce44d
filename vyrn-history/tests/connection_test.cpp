// The connection thread: where jobs run, where replies resume, queue order, lifetime.

#include "connection.hpp"
#include "test_support.hpp"

#include <vyrn/core/tracing.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vyrn::history {
namespace {

namespace asio = boost::asio;
using detail::Connection;
using detail::Database;
using detail::JobQueue;
using testing::error_of;
using testing::run;
using testing::ScratchDir;

std::unique_ptr<Connection> open_memory(std::function<void()> on_exit = {}) {
  return run(Connection::open(":memory:", std::move(on_exit)));
}

TEST(ConnectionThread, RunsJobsInArrivalOrderAndResumesCallersOnTheirOwnThread) {
  auto connection = open_memory();
  asio::io_context io;
  std::vector<int> ran;  // touched only on the connection thread, read after it is done
  std::thread::id job_thread;
  std::vector<std::thread::id> resumed_on;
  std::vector<int> replies;

  auto caller = [&](int n) -> asio::awaitable<void> {
    int reply = co_await connection->call([&, n](Database&) {
      if (n == 0) job_thread = std::this_thread::get_id();
      EXPECT_EQ(std::this_thread::get_id(), job_thread);
      ran.push_back(n);
      return n * 10;
    });
    resumed_on.push_back(std::this_thread::get_id());
    replies.push_back(reply);
  };
  for (int n = 0; n < 5; ++n) asio::co_spawn(io, caller(n), asio::detached);
  io.run();

  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(replies, (std::vector<int>{0, 10, 20, 30, 40}));
  EXPECT_NE(job_thread, std::this_thread::get_id());
  for (auto id : resumed_on) EXPECT_EQ(id, std::this_thread::get_id());
}

// One runtime thread only: if it ever waited for the connection thread, the second
// coroutine could not open the gate and the slow job would report that it gave up.
TEST(ConnectionThread, ASlowJobDoesNotStallOtherCoroutines) {
  auto connection = open_memory();
  asio::io_context io;
  std::promise<void> gate;
  auto gate_opened = gate.get_future();
  bool slow_saw_gate = false;
  bool other_ran = false;

  auto slow = [&]() -> asio::awaitable<void> {
    slow_saw_gate = co_await connection->call([&](Database&) {
      return gate_opened.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    });
  };
  auto other = [&]() -> asio::awaitable<void> {
    co_await asio::post(io, asio::use_awaitable);
    other_ran = true;
    gate.set_value();
  };
  asio::co_spawn(io, slow(), asio::detached);
  asio::co_spawn(io, other(), asio::detached);
  io.run();

  EXPECT_TRUE(other_ran);
  EXPECT_TRUE(slow_saw_gate);
}

TEST(ConnectionThread, ReplyResumesOnTheCallersPoolUnderConcurrentCallers) {
  auto connection = open_memory();
  asio::thread_pool pool(4);
  std::atomic<int> total{0};
  std::atomic<int> resumed_elsewhere{0};

  auto caller = [&](int n) -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      total += co_await connection->call([n](Database& db) {
        auto statement = db.prepare("SELECT ?1 + 1");
        statement.bind(1, std::int64_t{n});
        statement.step();
        return static_cast<int>(statement.int64(0)) - n;
      });
      if (!pool.get_executor().running_in_this_thread()) ++resumed_elsewhere;
    }
  };
  for (int n = 0; n < 8; ++n) asio::co_spawn(pool, caller(n), asio::detached);
  pool.join();

  EXPECT_EQ(total.load(), 8 * 20);
  EXPECT_EQ(resumed_elsewhere.load(), 0);
}

TEST(ConnectionThread, DrainsItsQueueAfterTheLastHandleGoesThenEnds) {
  std::mutex mutex;
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(what));
  };
  std::promise<void> exited;
  auto exited_future = exited.get_future();
  auto connection = open_memory([&] {
    note("thread ended");
    exited.set_value();
  });

  asio::io_context io;
  std::promise<void> gate;
  auto gate_opened = gate.get_future();
  int replies = 0;
  auto job = [&](int n) -> asio::awaitable<void> {
    co_await connection->call([&, n](Database& db) {
      if (n == 0) gate_opened.wait();
      db.execute_batch("SELECT 1");
      note("job " + std::to_string(n));
    });
    ++replies;
  };
  auto drop_handle = [&]() -> asio::awaitable<void> {
    // Runs after the three jobs are queued; the first one is still held at the gate.
    connection.reset();
    note("handle dropped");
    gate.set_value();
    co_return;
  };
  for (int n = 0; n < 3; ++n) asio::co_spawn(io, job(n), asio::detached);
  asio::co_spawn(io, drop_handle(), asio::detached);
  io.run();

  ASSERT_EQ(exited_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(replies, 3);
  EXPECT_EQ(log, (std::vector<std::string>{"handle dropped", "job 0", "job 1", "job 2",
                                           "thread ended"}));
}

TEST(ConnectionThread, AJobWithoutReplyFailsWithConnectionClosed) {
  // Sent after the connection thread has ended.
  {
    auto queue = std::make_shared<JobQueue>();
    queue->close_receiver();
    EXPECT_EQ(error_of(Connection::run_on(queue, [](Database&) { return 1; })),
              "SQLite error: ConnectionClosed");
  }
  // Queued, then dropped unanswered because the thread ended without serving it.
  {
    auto queue = std::make_shared<JobQueue>();
    asio::io_context io;
    std::string error = "<no error>";
    bool ran = false;
    auto waiter = [&]() -> asio::awaitable<void> {
      try {
        co_await Connection::run_on(queue, [&](Database&) { ran = true; });
      } catch (const Error& e) {
        error = e.to_string();
      }
    };
    auto end_thread = [&]() -> asio::awaitable<void> {
      queue->close_receiver();
      co_return;
    };
    asio::co_spawn(io, waiter(), asio::detached);
    asio::co_spawn(io, end_thread(), asio::detached);
    io.run();
    EXPECT_FALSE(ran);
    EXPECT_EQ(error, "SQLite error: ConnectionClosed");
  }
}

TEST(ConnectionThread, ErrorsOfTheWorkReachTheCaller) {
  auto connection = open_memory();
  // A statement SQLite rejects: the Error("...") form with SQLite's message.
  EXPECT_EQ(error_of(connection->call([](Database& db) { db.execute_batch("SELEC 1"); })),
            "SQLite error: Error(\"near \"SELEC\": syntax error\")");
  // Any other exception travels unchanged, and the thread keeps serving.
  EXPECT_EQ(error_of(connection->call([](Database&) -> int { throw Error::other("boom"); })),
            "boom");
  EXPECT_EQ(run(connection->call([](Database&) { return 7; })), 7);
}

TEST(ConnectionThread, JobsRunInTheCallersSpan) {
  auto subscriber = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber scoped(subscriber);
  auto connection = open_memory();
  auto current_span_id = [](Database&) { return tracing::Span::current().id(); };

  auto span = VYRN_INFO_SPAN("vyrn_history::tests", "caller");
  ASSERT_FALSE(span.is_disabled());
  std::uint64_t inside = 0;
  {
    auto entered = span.enter();
    inside = run(connection->call(current_span_id));
  }
  EXPECT_EQ(inside, span.id());
  // The job lets go of the span before the caller resumes: ending it closes it at once.
  span = tracing::Span();
  auto spans = subscriber->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_TRUE(spans[0].closed);
  // Nor does the span stay behind as the connection thread's current span.
  EXPECT_EQ(run(connection->call(current_span_id)), 0u);
}

// What a forked child finds: whether the job that was running at the fork had ended, and
// whether the child could write the same file through SQLite at once.
enum ChildOutcome { kClean = 0, kJobCutShort = 1, kSqliteFailed = 2 };

int child_writes(const std::string& path) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_busy_timeout(db, 1000) == SQLITE_OK &&
            sqlite3_exec(db, "INSERT INTO t VALUES ('child')", nullptr, nullptr, nullptr) ==
                SQLITE_OK;
  sqlite3_close(db);
  return ok ? kClean : kSqliteFailed;
}

// fork() while the connection thread is inside a write transaction: the fork waits for
// the job to end, so the child finds neither SQLite's locks held nor the parent's
// connection in a transaction (its copy of SQLite's lock table would say so for ever).
TEST(ConnectionThread, AForkWaitsForTheRunningJobAndTheChildUsesSqliteAtOnce) {
  ScratchDir dir;
  const std::string path = (dir.path() / "history.db").string();
  auto connection = run(Connection::open(path));
  run(connection->call([](Database& db) { db.execute_batch("CREATE TABLE t (v TEXT)"); }));

  std::promise<void> in_transaction;
  std::atomic<bool> committed{false};
  asio::io_context io;
  auto writer = [&]() -> asio::awaitable<void> {
    co_await connection->call([&](Database& db) {
      db.execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES ('parent')");
      in_transaction.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      db.execute_batch("COMMIT");
      committed = true;
    });
  };
  asio::co_spawn(io, writer(), asio::detached);
  std::thread driver([&] { io.run(); });
  in_transaction.get_future().wait();

  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);  // a child that hangs ends by SIGALRM
    const int job = committed ? kClean : kJobCutShort;
    _exit(job | child_writes(path));
  }
  EXPECT_TRUE(committed) << "fork() did not wait for the running job";
  driver.join();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kClean)
      << (WEXITSTATUS(status) & kJobCutShort ? "the job was cut short; " : "")
      << (WEXITSTATUS(status) & kSqliteFailed ? "the child could not write" : "");
  EXPECT_EQ(run(connection->call([](Database& db) {
              auto count = db.prepare("SELECT count(*) FROM t");
              count.step();
              return count.int64(0);
            })),
            2);
}

}  // namespace
}  // namespace vyrn::history
