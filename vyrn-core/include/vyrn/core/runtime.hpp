#pragma once
// The async runtime: coroutines on Asio (C++20), operations on strands, the join of two
// side-by-side branches, blocking and spawning entries, cancellation and detached tasks.
//
// Conventions:
// - Every asynchronous operation is a coroutine returning `vyrn::awaitable<T>`
//   (boost::asio::awaitable with the type-erased `vyrn::Executor`). Errors are thrown and
//   travel through `co_await`.
// - An operation runs as one coroutine on its own strand (`make_operation_executor`),
//   wrapped in a `TracedExecutor` so that its current span follows it across worker
//   threads. Spawn coroutines only through the functions here: a coroutine co_spawned
//   on a plain executor has no span tracking of its own.
// - Two steps side by side within one operation use `join` / `join_settled`: both branches
//   run interleaved on the operation's strand and always run to completion; then the
//   failures are reported in the order the branches were named.
// - No lock is held across a `co_await`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <vyrn/core/fork.hpp>
#include <vyrn/core/tracing.hpp>

namespace vyrn {

template <class T>
using awaitable = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// The display text of a failure: an Error's printed form (prefix and message), another
// exception's what(), or "unknown exception".
std::string describe_exception(const std::exception_ptr& error);

// True for the failure that a cancelled operation sees at its next suspension
// (boost::asio::error::operation_aborted): it ends the operation, it is no failure to
// survive or to log.
bool is_cancellation(const std::exception_ptr& error);

// ---------------------------------------------------------------------------------------
// Outcome: a value or the exception that took its place.

template <class T>
class Outcome {
 public:
  Outcome() = default;  // neither value nor failure yet; value() then throws logic_error
  static Outcome success(T value) {
    Outcome o;
    o.state_.template emplace<1>(std::move(value));
    return o;
  }
  static Outcome failure(std::exception_ptr error) {
    Outcome o;
    o.state_.template emplace<2>(std::move(error));
    return o;
  }
  bool ok() const noexcept { return state_.index() == 1; }
  // The failure; null when ok.
  std::exception_ptr error() const noexcept {
    return state_.index() == 2 ? std::get<2>(state_) : nullptr;
  }
  // The value, or rethrows the failure.
  T& value() & { check(); return std::get<1>(state_); }
  const T& value() const& { check(); return std::get<1>(state_); }
  T value() && { check(); return std::move(std::get<1>(state_)); }

 private:
  void check() const {
    if (state_.index() == 2) std::rethrow_exception(std::get<2>(state_));
    if (state_.index() == 0) throw std::logic_error("outcome read before it was set");
  }
  std::variant<std::monostate, T, std::exception_ptr> state_;
};

template <>
class Outcome<void> {
 public:
  Outcome() = default;
  static Outcome success() {
    Outcome o;
    o.set_ = true;
    return o;
  }
  static Outcome failure(std::exception_ptr error) {
    Outcome o;
    o.set_ = true;
    o.error_ = std::move(error);
    return o;
  }
  bool ok() const noexcept { return set_ && !error_; }
  std::exception_ptr error() const noexcept { return error_; }
  void value() const {
    if (error_) std::rethrow_exception(error_);
    if (!set_) throw std::logic_error("outcome read before it was set");
  }

 private:
  bool set_ = false;
  std::exception_ptr error_;
};

namespace detail {
// The end of one operation. Its outcome is recorded when the coroutine ends, but handed
// to `on_end` only when this object is released: it is the operation's anchor
// (tracing::detail::new_operation_context), held by every task context and span of the
// operation, so by then all of them are released and every span of the operation is
// closed. Work of the operation that other threads still hold (a store's connection
// thread ending a job) therefore ends before its caller learns the outcome. `on_end`
// gets no outcome when the operation was abandoned (its runtime shut down); it runs on
// the thread that releases the anchor last and must not throw.
template <class T, class OnEnd>
class OperationEnd {
 public:
  explicit OperationEnd(OnEnd on_end) : on_end_(std::move(on_end)) {}
  OperationEnd(const OperationEnd&) = delete;
  OperationEnd& operator=(const OperationEnd&) = delete;
  ~OperationEnd() { on_end_(std::move(outcome_)); }

  void record(std::exception_ptr e, Outcome<T> result) {
    outcome_ = e ? Outcome<T>::failure(std::move(e)) : std::move(result);
  }

 private:
  OnEnd on_end_;
  std::optional<Outcome<T>> outcome_;
};

template <class T, class OnEnd>
std::shared_ptr<OperationEnd<T, OnEnd>> make_operation_end(OnEnd on_end) {
  return std::make_shared<OperationEnd<T, OnEnd>>(std::move(on_end));
}

// Runs `op` to its end and keeps whatever it produced, value or exception.
template <class T>
awaitable<Outcome<T>> settle(awaitable<T> op) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return Outcome<T>::success();
    } else {
      co_return Outcome<T>::success(co_await std::move(op));
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_return Outcome<T>::failure(std::move(error));
}

template <class T>
awaitable<void> settle_into(awaitable<T> op, Outcome<T>& out) {
  out = co_await settle(std::move(op));
}

// Runs `op` to its end, records its outcome in `end` and lets go of `end`.
template <class T, class End>
awaitable<void> settle_into_end(awaitable<T> op, std::shared_ptr<End> end) {
  end->record(nullptr, co_await settle(std::move(op)));
  end.reset();
}
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Executors

// An executor that makes its task's context (its current span) the thread's current one
// around every handler it runs, and restores the thread's previous context afterwards.
// Each spawned task has its own context; copies of the executor share it.
class TracedExecutor {
 public:
  TracedExecutor(Executor inner, std::shared_ptr<tracing::detail::TaskContext> context)
      : state_(std::make_shared<const State>(State{std::move(inner), std::move(context)})) {}

  const Executor& inner() const noexcept { return state_->inner; }
  const std::shared_ptr<tracing::detail::TaskContext>& context() const noexcept {
    return state_->context;
  }

  template <class F>
  void execute(F&& f) const {
    state_->inner.execute(Handler<std::decay_t<F>>{state_->context, std::forward<F>(f)});
  }

  template <class P>
    requires boost::asio::can_query<const Executor&, const P&>::value
  decltype(auto) query(const P& property) const {
    return boost::asio::query(state_->inner, property);
  }
  template <class P>
    requires boost::asio::can_require<const Executor&, const P&>::value
  TracedExecutor require(const P& property) const {
    return rewrap(boost::asio::require(state_->inner, property));
  }
  template <class P>
    requires boost::asio::can_prefer<const Executor&, const P&>::value
  TracedExecutor prefer(const P& property) const {
    return rewrap(boost::asio::prefer(state_->inner, property));
  }

  friend bool operator==(const TracedExecutor& a, const TracedExecutor& b) noexcept {
    return a.state_ == b.state_ ||
           (a.state_->context == b.state_->context && a.state_->inner == b.state_->inner);
  }
  friend bool operator!=(const TracedExecutor& a, const TracedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  // Held through one pointer, so that the executor fits inside Executor's own storage
  // and copies made on every handler hop allocate nothing.
  struct State {
    Executor inner;
    std::shared_ptr<tracing::detail::TaskContext> context;
  };

  template <class F>
  struct Handler {
    std::shared_ptr<tracing::detail::TaskContext> context;
    F function;
    void operator()() {
      struct Scope {
        tracing::detail::TaskContext* previous;
        ~Scope() { tracing::detail::leave_task(previous); }
      } scope{tracing::detail::enter_task(context.get())};
      std::move(function)();
    }
  };

  // (No shortcut for "unchanged": executors compare equal across blocking properties.)
  template <class E>
  TracedExecutor rewrap(E&& next) const {
    return TracedExecutor(Executor(std::forward<E>(next)), state_->context);
  }

  std::shared_ptr<const State> state_;
};

// Where a new task's current span starts: the span current at the spawn, or none.
enum class SpanStart { Inherit, Root };

// The executor of a new operation: a strand of its own over the execution context of
// `base` (when `base` is itself an operation executor, over the same pool, not inside
// its strand), wrapped in a TracedExecutor with a fresh task context. With `operation`,
// that context is the first of an operation that `operation` stands for
// (tracing::detail::new_operation_context).
Executor make_operation_executor(const Executor& base, SpanStart start,
                                 std::shared_ptr<void> operation = nullptr);

// The executor that work "over the pool" of `ex` belongs to: the pool under any strand
// and span wrapper of `ex`, except that for an operation that a thread drives itself
// (Runtime::block_on_here) it is the pool of that operation's runtime. Components that
// keep a strand of their own beyond one call make it over this executor.
Executor home_pool(const Executor& ex);

// ---------------------------------------------------------------------------------------
// Side-by-side branches

template <class T>
using JoinValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
// Runs both on the current strand, each in a task context of its own that starts in the
// current span; returns when both have ended. Cancellation of the caller reaches both.
awaitable<void> join_void(awaitable<void> first, awaitable<void> second);
}  // namespace detail

// Runs both branches side by side and always both to completion; returns both outcomes.
template <class A, class B>
awaitable<std::pair<Outcome<A>, Outcome<B>>> join_settled(awaitable<A> first,
                                                          awaitable<B> second) {
  std::pair<Outcome<A>, Outcome<B>> results;
  co_await detail::join_void(detail::settle_into(std::move(first), results.first),
                             detail::settle_into(std::move(second), results.second));
  co_return results;
}

// Runs both branches side by side and always both to completion; then throws the first
// branch's failure if it failed, else the second's, else returns both values (a void
// branch gives std::monostate).
template <class A, class B>
awaitable<std::tuple<JoinValue<A>, JoinValue<B>>> join(awaitable<A> first, awaitable<B> second) {
  auto results = co_await join_settled(std::move(first), std::move(second));
  results.first.value();   // rethrows
  results.second.value();  // rethrows
  auto take = []<class T>(Outcome<T>& o) -> JoinValue<T> {
    if constexpr (std::is_void_v<T>) {
      return std::monostate{};
    } else {
      return std::move(o).value();
    }
  };
  co_return std::tuple<JoinValue<A>, JoinValue<B>>(take(results.first), take(results.second));
}

// ---------------------------------------------------------------------------------------
// Detached tasks

// Starts `task` on its own strand over the pool behind `where` (inside a coroutine, pass
// `co_await boost::asio::this_coro::executor`), with no current span, and returns at
// once. Nobody waits for it. Should it end with an exception, that becomes an ERROR event
// "detached task failed" under the target `vyrn_core::runtime` with the fields `task`
// (`name`, a string literal) and `error` (describe_exception). A task still pending when
// its runtime shuts down is abandoned.
void spawn_detached(const Executor& where, awaitable<void> task, std::string_view name);

// ---------------------------------------------------------------------------------------
// Cancellation

namespace detail {
struct CancelState {
  explicit CancelState(Executor ex) : executor(std::move(ex)) {}
  boost::asio::cancellation_signal signal;
  Executor executor;      // the operation's strand
  bool finished = false;  // touched only on that strand
};

// The cancellation of an operation that a thread drives itself (Runtime::block_on_here),
// kept with that thread's context and reused by its every operation: the signal is emitted
// only on that context, and `finished` is set there when the operation's completion runs.
struct DrivenCancellation {
  boost::asio::cancellation_signal signal;
  bool finished = false;
};
}  // namespace detail

// Cancels one spawned operation. Copies refer to the same operation.
class CancelHandle {
 public:
  CancelHandle() = default;
  explicit CancelHandle(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  // Requests terminal cancellation. The signal is emitted on the operation's strand, so
  // it never races the operation; the operation then sees it at its current or next
  // suspension point (boost::asio::error::operation_aborted) and ends. No effect once the
  // operation has ended, or on the empty handle. Call it only while the operation's
  // runtime exists (the shared runtime always does).
  void cancel() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// ---------------------------------------------------------------------------------------
// Threads that are not a runtime's own
//
// A thread of its own (a store's connection thread, a delivery or an export thread) that
// hands results back to a runtime touches that runtime's execution context only through
// a RuntimeHold: it never keeps a bare executor, strand or handler of the runtime past
// the runtime's life, and never posts into it while the runtime is being shut down.
// ForeignCompletion packs this for the common case of one completion handler.

namespace detail {
class RuntimeLink;
// Entered before a thread touches the execution context of a runtime from outside: held
// (locked) while the runtime runs, and always on one of its own workers; once the runtime
// is shutting down, waits until the runtime has destroyed the work it abandoned and
// returns unlocked.
std::unique_lock<std::mutex> enter_runtime(RuntimeLink& link);
}  // namespace detail

// Shared ownership of a runtime's execution context, and the gate into it. While a hold
// exists the context stays in being (stopped, once its Runtime is gone), so that the
// executors, strands and handlers of it that a thread keeps can always be destroyed.
class RuntimeHold {
 public:
  RuntimeHold() = default;  // no runtime

  // The hold of the Runtime whose pool runs `ex` (its own executor, a strand over it, an
  // operation executor); empty for an executor of any other execution context, where the
  // caller answers for the context's life itself. Take it while the runtime runs.
  template <class E>
  static RuntimeHold of(const E& ex) {
    return of_context(boost::asio::query(
        ex, boost::asio::execution::context_as<boost::asio::execution_context&>));
  }

  explicit operator bool() const noexcept { return link_ != nullptr; }

  // Calls `touch()` (which posts to, or releases executors of, the runtime) and returns
  // true while the runtime accepts work; no shut-down overlaps the call. Once the runtime
  // is shutting down: waits until it has destroyed its abandoned work, does not call
  // `touch`, and returns false; from then on whatever the caller still owns of the
  // runtime may be destroyed on the caller's thread. Without a runtime, calls `touch`.
  template <class F>
  bool while_running(F&& touch) const {
    if (!link_) {
      std::forward<F>(touch)();
      return true;
    }
    std::unique_lock<std::mutex> gate = detail::enter_runtime(*link_);
    if (!gate.owns_lock()) return false;
    std::forward<F>(touch)();
    return true;
  }

 private:
  static RuntimeHold of_context(boost::asio::execution_context& context);
  std::shared_ptr<detail::RuntimeLink> link_;
};

// A completion handler kept by a thread outside its runtime until the result is there.
// complete() posts it to the handler's own executor; once the runtime is shutting down it
// is destroyed on the calling thread instead, after the runtime's abandoned work (the
// operation it belongs to is abandoned too). The handler's executor is kept with
// outstanding work, so a plain io_context keeps running until the handler has run.
template <class Handler>
class ForeignCompletion {
 public:
  explicit ForeignCompletion(Handler handler)
      : hold_(RuntimeHold::of(boost::asio::get_associated_executor(handler))),
        executor_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  ForeignCompletion(const ForeignCompletion&) = delete;
  ForeignCompletion& operator=(const ForeignCompletion&) = delete;

  // A handler never completed is released on its executor without being called.
  ~ForeignCompletion() {
    if (handler_) {
      deliver([h = take()]() mutable { (void)h; });
    }
  }

  bool pending() const noexcept { return handler_.has_value(); }

  // Posts handler(args...) to the handler's executor; only the first call does anything.
  template <class... Args>
  void complete(Args... args) {
    if (!handler_) return;
    deliver([h = take(), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
  }

 private:
  Handler take() {
    Handler h = std::move(*handler_);
    handler_.reset();
    return h;
  }

  // Posts `call` and lets go of the executor while the runtime runs; otherwise lets go
  // of both here, the executor first.
  template <class F>
  void deliver(F call) {
    const bool posted = hold_.while_running([&] {
      boost::asio::post(*executor_, std::move(call));
      executor_.reset();
    });
    if (!posted) executor_.reset();
  }

  using TrackedExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>;

  RuntimeHold hold_;  // first: released last
  std::optional<TrackedExecutor> executor_;
  std::optional<Handler> handler_;
};

// ---------------------------------------------------------------------------------------
// Waiting that can be interrupted

// What a thread blocked in Runtime::block_on_here does while it waits: once `period` has
// passed without the operation ending, and again after every further `period`, it calls
// `interrupted()` itself, between two handlers of the operation. When that returns true,
// the operation is cancelled as CancelHandle::cancel cancels a spawned one, the checks
// stop, and the thread goes on waiting until the operation has ended. An operation that
// ends within the first period never calls it. `interrupted` must not throw; it may block
// on another operation itself (on a context of its own). Without `interrupted`: no checks.
//
// `interrupted` may fork (a signal handler calling fork()). The child has only the
// waiting thread: the operation, the runtime's workers and whatever they hold stay with
// the parent. There the wait ends at once, whatever `interrupted` returned, with the
// std::logic_error of an inherited runtime; nothing of the operation is run, cancelled or
// released on the way out, nor later, however the child ends (exit(), the end of its
// thread): the thread's driving contexts made before the fork are kept for good. The
// parent's wait goes on as before.
struct WaitCheck {
  std::chrono::milliseconds period{0};
  std::function<bool()> interrupted;
};

// ---------------------------------------------------------------------------------------
// Runtime

// A multi-thread pool that runs operations. Destroying it (or shutdown()) stops it:
// work still pending on it is abandoned without completing, and the call waits until its
// threads have ended. It must not be destroyed from one of its own threads' tasks.
//
// In a process forked from the one that built it (`inherited()`), its threads do not
// exist: it refuses work (std::logic_error from executor(), block_on, block_on_here and
// spawn), and shutting it down or destroying it leaves its pool and all work on it as
// they are, without joining or freeing anything.
class Runtime {
 public:
  // `threads` worker threads; 0 means one per hardware thread.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t thread_count() const noexcept;
  // The pool's own executor (no strand, no span tracking): a base for
  // make_operation_executor and spawn_detached.
  Executor executor() const;

  // Runs `op` as one operation on this runtime and blocks the calling thread until it
  // ends; returns its value or rethrows its exception here. The operation starts in the
  // caller's current span. Refused with std::logic_error on a thread that is running
  // work of a runtime (it could wait for itself) and on a runtime that was shut down.
  template <class T>
  T block_on(awaitable<T> op) {
    check_blocking_allowed();
    std::promise<Outcome<T>> promise;
    auto future = promise.get_future();
    // A runtime shut down meanwhile abandons the operation: the promise is dropped unset
    // and get() throws broken_promise.
    auto end = detail::make_operation_end<T>(
        [p = std::move(promise)](std::optional<Outcome<T>> outcome) mutable {
          if (outcome) p.set_value(std::move(*outcome));
        });
    auto ex = make_operation_executor(executor(), SpanStart::Inherit, end);
    boost::asio::co_spawn(std::move(ex), detail::settle(std::move(op)), recorder<T>(std::move(end)));
    return future.get().value();
  }

  // Runs `op` as one operation driven by the calling thread itself and blocks until it
  // ends; returns its value or rethrows its exception here. The coroutine runs on the
  // caller (no hop to a worker for work that never suspends), while tasks it spawns,
  // detached work and anything made "over the pool" of its executor (`home_pool`) belong
  // to this runtime's workers. `check` runs while it waits (WaitCheck): an operation that
  // it cancelled ends with whatever the cancellation makes of it, returned or rethrown
  // here as any other outcome. Refused like block_on.
  template <class T>
  T block_on_here(awaitable<T> op, const WaitCheck& check = {}) {
    check_blocking_allowed();
    std::optional<Outcome<T>> result;
    OperationLatch ended;
    auto end = detail::make_operation_end<T>(
        [&result, &ended](std::optional<Outcome<T>> outcome) {
          result = std::move(outcome);
          ended.open();
        });
    drive_here(
        end,
        [&](const Executor& ex, detail::DrivenCancellation* cancellation) {
          // The outcome goes to `end` from the coroutine itself: the completion handler
          // carries no value, and binding a slot to it changes nothing else.
          auto task = detail::settle_into_end(std::move(op), std::move(end));
          if (!cancellation) {
            boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});
            return;
          }
          // The slot of the thread's own signal, and no handle to share.
          boost::asio::co_spawn(
              ex, std::move(task),
              boost::asio::bind_cancellation_slot(
                  cancellation->signal.slot(),
                  [cancellation](std::exception_ptr) { cancellation->finished = true; }));
        },
        check);
    ended.wait();
    if (!result) throw std::logic_error("the operation was abandoned");
    return std::move(*result).value();
  }

  // Starts `op` as one operation with no current span and returns at once. `done` is
  // called with the Outcome<T> once the operation has ended and every span it opened is
  // closed (detail::OperationEnd), on the thread that let go of the last of them: a
  // worker, or a thread such as a store's connection thread. It is not called when the
  // runtime shuts down first. Anything `done` throws is caught and logged as an ERROR
  // event.
  template <class T, class Done>
  CancelHandle spawn(awaitable<T> op, Done done) {
    auto end = detail::make_operation_end<T>(
        [d = std::move(done)](std::optional<Outcome<T>> outcome) mutable {
          if (!outcome) return;
          try {
            d(std::move(*outcome));
          } catch (...) {
            report_completion_failure(std::current_exception());
          }
        });
    auto ex = make_operation_executor(executor(), SpanStart::Root, end);
    return start_cancellable(std::move(ex), std::move(op), recorder<T>(std::move(end)));
  }

  // spawn_detached(executor(), task, name).
  void spawn_detached(awaitable<void> task, std::string_view name);

  // Stops the pool, abandons pending work and joins the threads; idempotent.
  void shutdown() noexcept;

  // Whether this process was forked from the one that built the runtime.
  bool inherited() const noexcept;

  // The process-wide runtime of the asynchronous engine: built on first use (thread-safe),
  // default thread count, never shut down. A forked child builds its own on first use.
  static Runtime& shared();

  // Whether the calling thread is running work of any runtime right now.
  static bool on_runtime_thread() noexcept;

 private:
  // Opened once by whichever thread ends an operation's anchor; waited for by its caller.
  class OperationLatch {
   public:
    void open() {
      std::lock_guard lock(mutex_);
      open_ = true;
      opened_.notify_all();
    }
    void wait() {
      std::unique_lock lock(mutex_);
      opened_.wait(lock, [&] { return open_; });
    }

   private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
  };

  // The completion handler of an operation: records its outcome and lets go of its end
  // at once (the handler itself may be kept a while after its call). The only other
  // holders of the end are the operation's spans; the caller keeps none.
  template <class T, class End>
  static auto recorder(std::shared_ptr<End> end) {
    return [end = std::move(end)](std::exception_ptr e, Outcome<T> result) mutable {
      end->record(std::move(e), std::move(result));
      end.reset();
    };
  }

  // Spawns `op` on the operation executor `ex` with a cancellation slot bound; `record`
  // gets its outcome. The handle cancels it.
  template <class T, class Record>
  static CancelHandle start_cancellable(Executor ex, awaitable<T> op, Record record) {
    auto state = std::make_shared<detail::CancelState>(ex);
    boost::asio::co_spawn(
        std::move(ex), detail::settle(std::move(op)),
        boost::asio::bind_cancellation_slot(
            state->signal.slot(),
            [state, record = std::move(record)](std::exception_ptr e, Outcome<T> result) mutable {
              state->finished = true;
              record(std::move(e), std::move(result));
            }));
    return CancelHandle(std::move(state));
  }

  void check_blocking_allowed() const;
  static void report_completion_failure(std::exception_ptr error) noexcept;
  // Makes a one-thread context on the calling thread (one per nesting depth: a check may
  // block on another operation), hands its executor (traced, in the first task context of
  // `operation`, which starts in the caller's span) to `start`, and runs the context until
  // no work is left, with this runtime as the thread's home pool meanwhile. With a check,
  // `start` also gets the cancellation to bind (the context's own, reset), which the checks
  // of `check` emit; without one, none.
  void drive_here(
      std::shared_ptr<void> operation,
      const std::function<void(const Executor&, detail::DrivenCancellation*)>& start,
      const WaitCheck& check);

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vyrn
