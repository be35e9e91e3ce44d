#pragma once
// The connection thread of a history store: it owns one SQLite connection and runs
// jobs from an unbounded FIFO queue, one at a time. Every call into SQLite (opening, a
// job's work, closing) is a NoForkSection: fork() waits for the job running and holds
// back the next, so a child never finds SQLite's process-wide locks held, nor the
// parent's connection inside a transaction. A job's reply is posted to the
// executor of the coroutine that awaits it, so the caller is never resumed on the
// connection thread and no runtime thread waits on SQLite. The thread keeps the caller's
// handler only as a ForeignCompletion, so a runtime destroyed meanwhile is never touched.

#include "sqlite.hpp"

#include <vyrn/core/error.hpp>
#include <vyrn/core/fork.hpp>
#include <vyrn/core/runtime.hpp>
#include <vyrn/core/tracing.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vyrn::history::detail {

// One unit of work for the connection thread together with the reply to its caller.
// A job destroyed before it has replied replies with the ConnectionClosed error.
// The work runs inside the span that was current where the job was made.
class Job {
 public:
  virtual ~Job() = default;
  // Runs the work on the connection thread and posts the reply.
  virtual void run(Database& db) = 0;
  // Posts a failure as the reply without running the work.
  virtual void fail(std::exception_ptr error) = 0;
};
using JobPtr = std::unique_ptr<Job>;

// The queue between the handles of a store and its connection thread.
class JobQueue {
 public:
  // Queues the job. When the thread has ended the job is handed back unqueued.
  JobPtr push(JobPtr job);
  // The next job in arrival order, waiting for one; nothing once every handle is gone
  // and the queue is empty (the thread then ends).
  JobPtr pop();
  // The last handle is gone: no further job will come.
  void close_senders();
  // The thread ends without serving: pending jobs are dropped (and so reply
  // ConnectionClosed), later ones are refused.
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<JobPtr> jobs_;
  bool senders_closed_ = false;
  bool receiver_closed_ = false;
};

template <class R>
struct ReplySignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct ReplySignature<void> {
  using type = void(std::exception_ptr);
};

inline std::exception_ptr connection_closed() {
  return std::make_exception_ptr(
      Error::from_sqlite_call_error(Error::SqliteCall::ConnectionClosed));
}

template <class R, class F, class Handler>
class CallJob final : public Job {
 public:
  CallJob(F work, Handler handler)
      : work_(std::move(work)), span_(tracing::Span::current()), reply_(std::move(handler)) {}

  CallJob(const CallJob&) = delete;
  CallJob& operator=(const CallJob&) = delete;

  ~CallJob() override {
    if (reply_.pending()) fail(connection_closed());
  }

  void run(Database& db) override {
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      {
        auto entered = span_.enter_exactly();
        NoForkSection in_sqlite;
        try {
          work_(db);
        } catch (...) {
          error = as_call_error(std::current_exception());
        }
      }
      reply(std::move(error));
    } else {
      R value{};
      {
        auto entered = span_.enter_exactly();
        NoForkSection in_sqlite;
        try {
          value = work_(db);
        } catch (...) {
          error = as_call_error(std::current_exception());
        }
      }
      reply(std::move(error), std::move(value));
    }
  }

  void fail(std::exception_ptr error) override {
    if constexpr (std::is_void_v<R>) {
      reply(std::move(error));
    } else {
      reply(std::move(error), R{});
    }
  }

 private:
  // A statement that SQLite rejected becomes the Error("...") form; anything else
  // travels unchanged.
  static std::exception_ptr as_call_error(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const SqliteError& e) {
      return std::make_exception_ptr(
          Error::from_sqlite_call_error(Error::SqliteCall::Failed, e.what()));
    } catch (...) {
      return error;
    }
  }

  template <class... Args>
  void reply(Args... args) {
    if (!reply_.pending()) return;
    // Let go of the caller's span before the caller resumes, so that a span the caller
    // ends right after the reply closes there and then, not later on this thread.
    span_ = tracing::Span();
    reply_.complete(std::move(args)...);
  }

  F work_;
  tracing::Span span_;
  // The caller's runtime may be gone by the time the reply is ready: the completion
  // then destroys the abandoned caller here instead of posting to it.
  ForeignCompletion<Handler> reply_;
};

// A handle of the connection thread. The thread ends once the handle is gone and the
// jobs already queued have run.
class Connection {
 public:
  // Starts the connection thread, which opens the database (read-write, created when
  // missing, URI file names, no SQLite mutex, extended result codes, a 5000 ms busy
  // time-out). Throws Error::Sqlite with SQLite's message when opening fails.
  // on_thread_exit, when given, runs on the thread as its last action.
  static boost::asio::awaitable<std::unique_ptr<Connection>> open(
      std::string path, std::function<void()> on_thread_exit = {});

  explicit Connection(std::shared_ptr<JobQueue> queue) : queue_(std::move(queue)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs work(Database&) on the connection thread and returns its result. A failing
  // statement is thrown as Error::Sqlite in the Error("...") form; a job that gets no
  // reply, as Error::Sqlite "ConnectionClosed".
  //
  // Arguments are taken by reference so that a co_await on the result holds no
  // temporary of its own: GCC 12 may destroy such temporaries twice.
  template <class F, class R = std::invoke_result_t<std::decay_t<F>&, Database&>>
  boost::asio::awaitable<R> call(F&& work) {
    return run_on(queue_, std::forward<F>(work));
  }

  // The same on a bare queue (also used by tests without a thread).
  template <class F, class R = std::invoke_result_t<std::decay_t<F>&, Database&>>
  static boost::asio::awaitable<R> run_on(const std::shared_ptr<JobQueue>& queue, F&& work) {
    using Work = std::decay_t<F>;
    auto initiation = [queue](auto handler, Work work) {
      JobPtr job = std::make_unique<CallJob<R, Work, decltype(handler)>>(std::move(work),
                                                                         std::move(handler));
      // A refused job is destroyed here and so replies ConnectionClosed.
      queue->push(std::move(job));
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       typename ReplySignature<R>::type>(
        std::move(initiation), boost::asio::use_awaitable, Work(std::forward<F>(work)));
  }

 private:
  std::shared_ptr<JobQueue> queue_;
};

}  // namespace vyrn::history::detail
