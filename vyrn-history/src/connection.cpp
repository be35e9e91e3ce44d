#include "connection.hpp"

#include <sqlite3.h>

#include <vyrn/history/sqlite_history.hpp>

#include <vyrn/core/fork.hpp>

#include <atomic>
#include <system_error>
#include <thread>

namespace vyrn::history::detail {

namespace {

std::atomic<testing::JobObserver> g_job_observer{nullptr};

void observe(const std::string& path, testing::JobStage stage) {
  if (auto observer = g_job_observer.load(std::memory_order_acquire)) observer(path, stage);
}

// Runs one job, then lets go of it.
void run_job(JobPtr job, Database& db, const std::string& path) {
  observe(path, testing::JobStage::started);
  try {
    job->run(db);
  } catch (...) {
    // Only posting the reply can throw here (out of memory); the job is dropped.
  }
  observe(path, testing::JobStage::replied);
  job.reset();
  observe(path, testing::JobStage::released);
}

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

Database open_database(const std::string& path) {
  // The text ":memory:" (exactly these bytes) names SQLite's private in-memory
  // database; every other text, ":MEMORY:" and "" included, is a file name for SQLite.
  Database db = Database::open(path, kOpenFlags);
  db.set_extended_result_codes(true);
  db.set_busy_timeout(kBusyTimeoutMs);
  // SQLite opens a write-protected file read-only without a word, and a writable file in
  // a folder where it cannot make its journal as well; every write would then fail, after
  // the rest of an operation had already been stored elsewhere.
  if (auto refusal = db.write_refusal()) throw SqliteError(std::move(*refusal));
  return db;
}

void close_database(std::optional<Database>& db) {
  NoForkSection in_sqlite;
  db.reset();
}

void serve(const std::shared_ptr<JobQueue>& queue, const std::string& path, JobPtr open_reply) {
  std::optional<Database> db;
  try {
    NoForkSection in_sqlite;
    db.emplace(open_database(path));
  } catch (const SqliteError& e) {
    queue->close_receiver();
    open_reply->fail(std::make_exception_ptr(Error::from_sqlite_error(e.what())));
    return;
  } catch (...) {
    queue->close_receiver();
    open_reply->fail(std::current_exception());
    return;
  }
  run_job(std::move(open_reply), *db, path);
  while (JobPtr job = queue->pop()) run_job(std::move(job), *db, path);
  // The queue is closed and drained.
  close_database(db);
}

}  // namespace

JobPtr JobQueue::push(JobPtr job) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return job;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return nullptr;
}

JobPtr JobQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !jobs_.empty() || senders_closed_; });
  if (jobs_.empty()) {
    receiver_closed_ = true;
    return nullptr;
  }
  JobPtr job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::close_senders() {
  {
    std::lock_guard lock(mutex_);
    senders_closed_ = true;
  }
  ready_.notify_one();
}

void JobQueue::close_receiver() {
  std::deque<JobPtr> dropped;
  {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    dropped.swap(jobs_);
  }
  // Destroyed outside the lock: each dropped job replies ConnectionClosed.
}

Connection::~Connection() { queue_->close_senders(); }

boost::asio::awaitable<std::unique_ptr<Connection>> Connection::open(
    std::string path, std::function<void()> on_thread_exit) {
  auto queue = std::make_shared<JobQueue>();
  auto connection = std::make_unique<Connection>(queue);
  auto start = [&](auto handler) {
    auto nothing = [](Database&) {};
    JobPtr open_reply = std::make_unique<CallJob<void, decltype(nothing), decltype(handler)>>(
        nothing, std::move(handler));
    try {
      // The thread is not joined: it ends by itself once its queue is closed
      // and drained.
      std::thread([queue, path = std::move(path), open_reply = std::move(open_reply),
                   on_exit = std::move(on_thread_exit)]() mutable noexcept {
        try {
          serve(queue, path, std::move(open_reply));
        } catch (...) {
        }
        open_reply.reset();
        if (on_exit) on_exit();
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the reply was dropped with the thread's function object and
      // so reports ConnectionClosed.
    }
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr)>(std::move(start),
                                                                 boost::asio::use_awaitable);
  co_return connection;
}

}  // namespace vyrn::history::detail

namespace vyrn::history::testing {
void set_job_observer(JobObserver observer) {
  detail::g_job_observer.store(observer, std::memory_order_release);
}
}  // namespace vyrn::history::testing
