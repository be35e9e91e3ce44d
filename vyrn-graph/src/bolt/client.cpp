#include "bolt/client.hpp"

#include "bolt/connection.hpp"

#include <vyrn/core/runtime.hpp>
#include <vyrn/core/tls_roots.hpp>
#include <vyrn/core/tracing.hpp>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <random>

namespace vyrn::graph::bolt {
namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "vyrn_graph::bolt";

// A task waiting for a connection: woken by one message when one is returned or a slot
// frees up. A waiter whose task is gone is skipped.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wakeup(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wakeup;
  // Set under the pool's mutex when a wake-up was sent to it. A waiter that gives up
  // (its deadline passed, its caller cancelled) may have been sent one just before it
  // ran on: it passes that wake-up on.
  bool woken = false;
};
using Clock = Connection::Clock;

// A FAILURE the server reports after rolling the statement back for a passing cause (a
// deadlock, a leader switch, a database still starting). A terminated transaction and a
// stopped lock client mean someone ended it on purpose: those are final.
bool transient(const BoltError& e) {
  return e.kind() == BoltError::Kind::Server && e.code().starts_with("Neo.TransientError.") &&
         e.code() != "Neo.TransientError.Transaction.Terminated" &&
         e.code() != "Neo.TransientError.Transaction.LockClientStopped";
}

// What a statement whose caller was cancelled ends with, wherever it was waiting.
boost::system::system_error cancellation() {
  return boost::system::system_error(asio::error::operation_aborted);
}

bool requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

std::string seconds_text(std::chrono::milliseconds span) {
  return fmt::format("{:g} s", std::chrono::duration<double>(span).count());
}

}  // namespace

std::chrono::milliseconds retry_delay(int retry) {
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_real_distribution<double> factor(0.8, 1.2);
  const auto delay = kFirstRetryDelay * (std::int64_t{1} << std::clamp(retry - 1, 0, 30));
  return std::chrono::milliseconds(static_cast<std::int64_t>(delay.count() * factor(random)));
}

// Connections are made on demand up to `max_connections`; a task that finds none idle
// and no free slot waits for one. A connection comes back only when its last exchange
// ended cleanly; a broken one is closed and its slot freed. An idle one is handed out
// (most recently used first) only after `Connection::usable_when_idle` and, when it has
// been idle long, a RESET round trip; one that fails either is closed and the next tried.
// A failed round trip means a server that is gone or stalled: every connection idle at
// least as long is closed with it, unchecked. Waiting, checking and connecting together
// end at `acquisition_timeout`.
struct Client::Pool : std::enable_shared_from_this<Client::Pool> {
  ClientConfig config;
  Address address;
  std::unique_ptr<asio::ssl::context> tls;

  mutable std::mutex mutex;
  // Keeps the execution context of the sockets alive while they are (declared before
  // them, so released after them).
  RuntimeHold hold;
  std::deque<std::unique_ptr<Connection>> idle;
  std::size_t open = 0;  // idle and in use
  std::deque<std::weak_ptr<Waiter>> waiters;

  ~Pool() {
    for (auto& conn : idle) conn->goodbye();
  }

  // A connection taken from the pool for one statement; given back when it ends.
  struct Lease {
    std::shared_ptr<Pool> pool;
    std::unique_ptr<Connection> conn;
    bool reused;  // taken from the idle list rather than opened for this statement
    Lease(std::shared_ptr<Pool> p, std::unique_ptr<Connection> c, bool r)
        : pool(std::move(p)), conn(std::move(c)), reused(r) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (pool && conn) pool->give_back(std::move(conn));
    }
  };

  void wake_one() {  // under the mutex
    while (!waiters.empty()) {
      auto waiter = waiters.front().lock();
      waiters.pop_front();
      if (waiter && waiter->wakeup.try_send(boost::system::error_code{})) {
        waiter->woken = true;
        return;
      }
    }
  }

  // A waiter that stops waiting without taking a connection leaves the line; a wake-up
  // already sent to it goes to the next waiter.
  void leave_line(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex);
    if (waiter->woken) {
      wake_one();
      return;
    }
    std::erase_if(waiters, [&](const std::weak_ptr<Waiter>& w) { return w.lock() == waiter; });
  }

  void give_back(std::unique_ptr<Connection> conn) {
    std::unique_ptr<Connection> dropped;
    {
      std::lock_guard lock(mutex);
      if (conn->broken()) {
        dropped = std::move(conn);
        --open;
      } else {
        conn->went_idle(Clock::now());
        idle.push_back(std::move(conn));
      }
      wake_one();
    }
    // `dropped` closes outside the lock.
  }

  // Closes a connection taken from the idle list and frees its slot.
  void drop(std::unique_ptr<Connection> conn) {
    {
      std::lock_guard lock(mutex);
      --open;
      wake_one();
    }
    conn->goodbye();
  }

  // Closes every idle connection that went idle at `since` or earlier.
  void drop_idle_since(Clock::time_point since) {
    std::vector<std::unique_ptr<Connection>> dropped;
    {
      std::lock_guard lock(mutex);
      for (auto it = idle.begin(); it != idle.end();) {
        if ((*it)->idle_since() > since) {
          ++it;
          continue;
        }
        dropped.push_back(std::move(*it));
        it = idle.erase(it);
        --open;
        wake_one();
      }
    }
    for (auto& conn : dropped) conn->goodbye();
  }

  BoltError acquisition_timed_out() const {
    return BoltError(BoltError::Kind::Connect,
                     "no connection to " + address.shown + " within " +
                         seconds_text(config.acquisition_timeout) +
                         " (the connection acquisition time-out)");
  }

  // A wait of the acquisition: `limit`, but never past the deadline.
  static std::chrono::milliseconds within(std::chrono::milliseconds limit,
                                          Clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(std::chrono::milliseconds(1), std::min(left, limit));
  }

  // Waits for a wake-up of `waiter`; the deadline sends one of its own. A wake-up sent
  // once the deadline's is in the channel is refused and goes to the next waiter; one
  // sent after the deadline's was taken, before the waiter runs on, is passed on by
  // leave_line.
  awaitable<void> wait_for_room(const std::shared_ptr<Waiter>& waiter, Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([weak = std::weak_ptr<Waiter>(waiter)](boost::system::error_code ec) {
      if (ec) return;
      if (auto w = weak.lock()) w->wakeup.try_send(asio::error::timed_out);
    });
    boost::system::error_code woken;
    co_await waiter->wakeup.async_receive(asio::redirect_error(asio::use_awaitable, woken));
    timer.cancel();
    if (!woken) co_return;
    leave_line(waiter);
    if (woken == asio::error::timed_out) throw acquisition_timed_out();
    throw cancellation();
  }

  // An idle connection that passes the checks, or a new one. `fresh` asks for a new one
  // (an idle connection is closed to make room when the pool is full).
  awaitable<Lease> acquire(bool fresh) {
    const auto caller = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + config.acquisition_timeout;
    for (;;) {
      std::shared_ptr<Waiter> waiter;
      std::unique_ptr<Connection> candidate;
      std::unique_ptr<Connection> making_room;
      {
        std::lock_guard lock(mutex);
        if (!fresh && !idle.empty()) {
          candidate = std::move(idle.back());
          idle.pop_back();
        } else {
          if (fresh && open >= config.max_connections && !idle.empty()) {
            making_room = std::move(idle.front());
            idle.pop_front();
            --open;
          }
          if (open < config.max_connections) {
            ++open;
            if (!hold) hold = RuntimeHold::of(home_pool(caller));
          } else {
            waiter = std::make_shared<Waiter>(caller);
            waiters.push_back(waiter);
          }
        }
      }
      if (making_room) making_room->goodbye();
      if (candidate) {
        const auto now = Clock::now();
        if (!candidate->usable_when_idle(now, config)) {
          drop(std::move(candidate));
          continue;
        }
        if (!candidate->idle_longer_than(config.idle_check_after, now) ||
            co_await candidate->check_alive(within(config.connect_timeout, deadline))) {
          co_return Lease(shared_from_this(), std::move(candidate), true);
        }
        const auto since = candidate->idle_since();
        drop(std::move(candidate));
        if (requested(co_await asio::this_coro::cancellation_state)) throw cancellation();
        drop_idle_since(since);
        if (Clock::now() >= deadline) throw acquisition_timed_out();
        continue;
      }
      if (!waiter) break;
      co_await wait_for_room(waiter, deadline);
    }
    std::unique_ptr<Connection> conn;
    std::optional<BoltError> failed;
    try {
      if (Clock::now() >= deadline) throw acquisition_timed_out();
      const auto limit = within(config.connect_timeout, deadline);
      if (limit == config.connect_timeout) {
        conn = co_await Connection::open(home_pool(caller), address, tls.get(), config);
      } else {
        ClientConfig shortened = config;
        shortened.connect_timeout = limit;
        conn = co_await Connection::open(home_pool(caller), address, tls.get(), shortened);
      }
    } catch (const BoltError& e) {
      failed = e;
    } catch (...) {
      std::lock_guard lock(mutex);
      --open;
      wake_one();
      throw;
    }
    if (failed) {
      {
        std::lock_guard lock(mutex);
        --open;
        wake_one();
      }
      if (requested(co_await asio::this_coro::cancellation_state)) throw cancellation();
      if (Clock::now() >= deadline) throw acquisition_timed_out();
      throw *failed;
    }
    co_return Lease(shared_from_this(), std::move(conn), false);
  }

  // One try of a statement. A reused connection that broke before the whole RUN was
  // written (the server cannot have run it) is replaced by a new one, once.
  awaitable<Result> attempt(const std::string& query, const Map& parameters, bool keep_rows) {
    std::optional<BoltError> failed;
    {
      Lease lease = co_await acquire(false);
      try {
        co_return co_await lease.conn->execute(query, parameters, config, keep_rows);
      } catch (const BoltError& e) {
        if (!lease.reused || !lease.conn->unsent()) throw;
        failed = e;
      }
    }
    VYRN_DEBUG(kTarget, "bolt: statement sent again on a new connection",
               {"error", failed->what()});
    Lease lease = co_await acquire(true);
    co_return co_await lease.conn->execute(query, parameters, config, keep_rows);
  }

  // A failure that the caller's cancellation caused (an aborted wait, a connection
  // closed under it) is that cancellation.
  awaitable<Result> execute(std::string query, Map parameters, bool keep_rows) {
    std::optional<BoltError> failed;
    try {
      co_return co_await execute_retrying(std::move(query), std::move(parameters), keep_rows);
    } catch (const BoltError& e) {
      failed = e;
    }
    if (requested(co_await asio::this_coro::cancellation_state)) throw cancellation();
    throw *failed;
  }

  // A statement that failed transiently was rolled back by the server: it is sent again
  // after a growing wait, as long as the next try starts within `retry_time` of the first.
  awaitable<Result> execute_retrying(std::string query, Map parameters, bool keep_rows) {
    const auto first_try = Clock::now();
    for (int retry = 1;; ++retry) {
      std::optional<BoltError> failed;
      try {
        co_return co_await attempt(query, parameters, keep_rows);
      } catch (const BoltError& e) {
        if (!transient(e)) throw;
        failed = e;
      }
      const auto wait = retry_delay(retry);
      if (Clock::now() + wait - first_try > config.retry_time) throw *failed;
      VYRN_DEBUG(kTarget, "bolt: transient failure, statement sent again",
                 {"code", failed->code()}, {"retry", retry},
                 {"delay_ms", static_cast<std::int64_t>(wait.count())});
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      boost::system::error_code cancelled;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
      if (cancelled) throw *failed;
    }
  }
};

Client::Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
Client::~Client() = default;

std::shared_ptr<Client> Client::open(ClientConfig config) {
  auto pool = std::make_shared<Pool>();
  pool->address = parse_address(config.url);
  if (config.max_connections == 0) config.max_connections = 1;
  if (config.fetch_size == 0) config.fetch_size = -1;
  if (pool->address.tls != TlsMode::None) {
    pool->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    pool->tls->set_options(asio::ssl::context::default_workarounds |
                           asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3);
    if (pool->address.tls == TlsMode::Verified) {
      pool->tls->set_default_verify_paths();
      if (const auto& roots = root_certificate_file()) {
        boost::system::error_code ignored;  // a missing bundle leaves the default paths
        pool->tls->load_verify_file(*roots, ignored);
      }
    }
  }
  pool->config = std::move(config);
  return std::shared_ptr<Client>(new Client(std::move(pool)));
}

awaitable<void> Client::run(std::string query, Map parameters) {
  auto pool = pool_;  // the pool outlives the statement even if the client goes
  co_await pool->execute(std::move(query), std::move(parameters), false);
}

awaitable<Result> Client::query(std::string query, Map parameters) {
  auto pool = pool_;
  co_return co_await pool->execute(std::move(query), std::move(parameters), true);
}

const Address& Client::address() const noexcept { return pool_->address; }

std::size_t Client::open_connections() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->open;
}

std::size_t Client::idle_connections() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->idle.size();
}

}  // namespace vyrn::graph::bolt
