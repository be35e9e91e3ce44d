#include <vyrn/core/runtime.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pthread.h>

#include <vyrn/core/error.hpp>
#include <vyrn/core/fork.hpp>
#include <vyrn/core/publish.hpp>

#include "kept.hpp"

namespace vyrn {

static_assert(boost::asio::execution::is_executor<TracedExecutor>::value);

namespace asio = boost::asio;
using Strand = asio::strand<Executor>;

std::string describe_exception(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.to_string();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace {
// While a thread drives an operation itself (Runtime::block_on_here): the context it runs
// and the pool of the runtime that the operation belongs to.
struct Driven {
  const asio::execution_context* context;
  Executor pool;
};
thread_local const Driven* t_driven = nullptr;

// The context on which a thread drives an operation itself (Runtime::block_on_here), one
// per nesting depth, kept between calls: building one costs more than a short operation.
struct DrivenContext {
  ProcessStamp stamp;
  asio::io_context context{1};
  detail::DrivenCancellation cancellation;
};

// Lets go of a driven context, unless it was made before a fork: in the child its queue
// may hold an operation of the parent's, whose end refers to a frame of the waiting call
// that is gone, and its handlers hold executors of the parent's pools. Whatever way the
// child ends (exit(), the thread's end), nothing of it is destroyed, run or locked: it
// is kept for good, as an inherited runtime's pool is.
struct ReleaseDriven {
  void operator()(DrivenContext* driven) const noexcept {
    if (driven->stamp.inherited()) {
      detail::keep_for_good(driven);
    } else {
      delete driven;
    }
  }
};
using DrivenContextPtr = std::unique_ptr<DrivenContext, ReleaseDriven>;
thread_local std::vector<DrivenContextPtr> t_driven_contexts;  // by nesting depth
thread_local std::size_t t_drive_depth = 0;

// The executor underneath any strand and span tracking (however they nest): the pool itself.
Executor pool_of(const Executor& ex) {
  Executor pool = ex;
  for (;;) {
    if (const auto* traced = pool.target<TracedExecutor>()) {
      Executor inner = traced->inner();  // a copy first: `traced` points into `pool`
      pool = std::move(inner);
    } else if (const auto* strand = pool.target<Strand>()) {
      pool = strand->get_inner_executor();
    } else if (const auto* s = pool.target<asio::strand<asio::io_context::executor_type>>()) {
      pool = s->get_inner_executor();
    } else if (const auto* s = pool.target<asio::strand<asio::thread_pool::executor_type>>()) {
      pool = s->get_inner_executor();
    } else {
      break;
    }
  }
  if (t_driven && &asio::query(pool, asio::execution::context) == t_driven->context) {
    return t_driven->pool;
  }
  return pool;
}

// The strand of an operation executor (or the executor itself when it has none).
Executor strand_of(const Executor& ex) {
  if (const auto* traced = ex.target<TracedExecutor>()) return traced->inner();
  return ex;
}
}  // namespace

Executor home_pool(const Executor& ex) { return pool_of(ex); }

Executor make_operation_executor(const Executor& base, SpanStart start,
                                 std::shared_ptr<void> operation) {
  const bool inherit = start == SpanStart::Inherit;
  return TracedExecutor(Executor(asio::make_strand(pool_of(base))),
                        operation ? tracing::detail::new_operation_context(inherit,
                                                                           std::move(operation))
                                  : tracing::detail::new_task_context(inherit));
}

namespace detail {

awaitable<void> join_void(awaitable<void> first, awaitable<void> second) {
  const auto strand = strand_of(co_await asio::this_coro::executor);
  // Each branch gets a task context of its own, so that spans entered in one branch do
  // not leak into the other while they interleave on the strand.
  Executor first_ex = TracedExecutor(strand, tracing::detail::new_task_context(true));
  Executor second_ex = TracedExecutor(strand, tracing::detail::new_task_context(true));
  auto [order, e1, e2] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(first_ex, std::move(first), asio::deferred),
          asio::co_spawn(second_ex, std::move(second), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // The branches come settled (join_settled); anything here is a fault of the join itself.
  if (e1) std::rethrow_exception(e1);
  if (e2) std::rethrow_exception(e2);
}

}  // namespace detail

void spawn_detached(const Executor& where, awaitable<void> task, std::string_view name) {
  asio::co_spawn(make_operation_executor(where, SpanStart::Root), std::move(task),
                 [name](std::exception_ptr error) {
                   if (error) {
                     VYRN_ERROR("vyrn_core::runtime", "detached task failed", {"task", name},
                                {"error", describe_exception(error)});
                   }
                 });
}

void CancelHandle::cancel() const {
  if (!state_) return;
  asio::post(state_->executor, [state = state_] {
    if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
  });
}

// ---------------------------------------------------------------------------------------
// Runtime

namespace detail {

// The execution context of one Runtime, owned jointly by the Runtime, its workers and
// every RuntimeHold, with the gate through which other threads reach it.
class RuntimeLink : public asio::io_context, public std::enable_shared_from_this<RuntimeLink> {
 public:
  explicit RuntimeLink(int threads) : asio::io_context(threads) {
    asio::use_service<Marker>(*this);
  }

  // The link behind an execution context, if it is one.
  static RuntimeLink* of(asio::execution_context& context) {
    if (!asio::has_service<Marker>(context)) return nullptr;
    return asio::use_service<Marker>(context).link;
  }

  // From now on other threads stay out until settle().
  void close() {
    std::lock_guard lock(gate);
    state = State::closing;
  }

  // Destroys every handler still queued, now rather than with the context. Only while
  // no thread runs the context and none enters it (after close(), before settle()).
  void abandon() { shutdown(); }

  // Other threads may destroy what they keep of the context; posting then reaches no one.
  void settle() {
    {
      std::lock_guard lock(gate);
      state = State::settled;
    }
    settled.notify_all();
  }

  enum class State { running, closing, settled };
  std::mutex gate;
  std::condition_variable settled;
  State state = State::running;

 private:
  // Marks a context as a runtime's (an execution_context has no virtual functions to
  // cast with); its one service of this kind points back to the link.
  struct Marker final : asio::execution_context::service {
    static inline asio::execution_context::id id;
    // Made only for a RuntimeLink, by its constructor.
    explicit Marker(asio::execution_context& context)
        : service(context),
          link(static_cast<RuntimeLink*>(static_cast<asio::io_context*>(&context))) {}
    void shutdown() override {}
    RuntimeLink* const link;
  };
};

namespace {
thread_local const RuntimeLink* t_worker_of = nullptr;  // the runtime whose worker this is
}

std::unique_lock<std::mutex> enter_runtime(RuntimeLink& link) {
  std::unique_lock lock(link.gate);
  // A worker of the runtime itself never waits: its shut-down waits for it.
  if (link.state == RuntimeLink::State::running || t_worker_of == &link) return lock;
  link.settled.wait(lock, [&] { return link.state == RuntimeLink::State::settled; });
  lock.unlock();
  return lock;
}

}  // namespace detail

RuntimeHold RuntimeHold::of_context(asio::execution_context& context) {
  RuntimeHold hold;
  if (auto* link = detail::RuntimeLink::of(context)) hold.link_ = link->weak_from_this().lock();
  return hold;
}

struct Runtime::Impl {
  explicit Impl(std::size_t threads)
      : count(threads), link(std::make_shared<detail::RuntimeLink>(static_cast<int>(threads))),
        executor(link->get_executor()), work(asio::make_work_guard(*link)) {}

  // The body of one worker: runs handlers until the pool stops. An exception escaping a
  // handler is logged and the worker goes on. TLS runs here: OpenSSL's state of the
  // thread is freed last, where a fork cannot cut it.
  static void work_loop(std::shared_ptr<Impl> self) {
    detail::t_worker_of = self->link.get();
    pthread_setname_np(pthread_self(), "vyrn-worker");
    for (;;) {
      try {
        self->link->run();
        break;
      } catch (...) {
        VYRN_ERROR("vyrn_core::runtime", "runtime worker caught an exception",
                   {"error", describe_exception(std::current_exception())});
      }
    }
    detail::t_worker_of = nullptr;
    self.reset();  // a last owner frees the pool's queued work before OpenSSL's state goes
    end_openssl_thread();
  }

  ProcessStamp stamp;
  std::size_t count;
  // Shared with the holds of other threads: the context outlives the Runtime while any
  // of them still keeps something of it.
  std::shared_ptr<detail::RuntimeLink> link;
  Executor executor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::mutex mutex;
  bool stopped = false;
};

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_shared<Impl>(threads);
  impl_->threads.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      impl_->threads.emplace_back(&Impl::work_loop, impl_);
    }
  } catch (...) {
    shutdown();  // the workers already started end before the failure propagates
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

std::size_t Runtime::thread_count() const noexcept { return impl_->count; }

namespace {
[[noreturn]] void refuse_inherited() {
  throw std::logic_error("the runtime belongs to the process this one was forked from");
}
}  // namespace

bool Runtime::inherited() const noexcept { return impl_->stamp.inherited(); }

Executor Runtime::executor() const {
  if (inherited()) refuse_inherited();
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) throw std::logic_error("the runtime has been shut down");
  return impl_->executor;
}

void Runtime::spawn_detached(awaitable<void> task, std::string_view name) {
  vyrn::spawn_detached(executor(), std::move(task), name);
}

void Runtime::shutdown() noexcept {
  if (inherited()) {
    // The workers, and whatever holds the mutexes they took, are the parent's: the pool
    // and all work on it stay as they are, for good.
    detail::keep_for_good(new std::shared_ptr<Impl>(impl_));
    return;
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->work.reset();
    threads.swap(impl_->threads);
  }
  detail::RuntimeLink& link = *impl_->link;
  link.close();
  link.stop();
  bool joined_all = true;
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      // Shut down from one of its own tasks: this worker ends after the current handler,
      // and the abandoned work goes with the context when the last owner lets go.
      t.detach();
      joined_all = false;
    } else {
      t.join();
    }
  }
  // Destroy abandoned work now, so that whoever waits for it learns at once.
  if (joined_all) link.abandon();
  link.settle();
}

Runtime& Runtime::shared() {
  // No lock: a thread of the parent may be making the runtime at the moment another one
  // forks, and the child must still get one of its own. Threads that find none each make
  // one; the first to put its own in place wins and is never shut down (a parent's is left
  // as it is), the others shut theirs down.
  static std::atomic<Runtime*> current{nullptr};
  Runtime* runtime = current.load(std::memory_order_acquire);
  while (!runtime || runtime->inherited()) {
    runtime = publish_or_drop(current, runtime, std::make_unique<Runtime>()).value;
  }
  return *runtime;
}

bool Runtime::on_runtime_thread() noexcept {
  return detail::t_worker_of != nullptr || tracing::detail::in_task();
}

void Runtime::report_completion_failure(std::exception_ptr error) noexcept {
  VYRN_ERROR("vyrn_core::runtime", "runtime worker caught an exception",
             {"error", describe_exception(error)});
}

void Runtime::drive_here(
    std::shared_ptr<void> operation,
    const std::function<void(const Executor&, detail::DrivenCancellation*)>& start,
    const WaitCheck& check) {
  // One context per calling thread and nesting depth, kept between calls (it is empty
  // whenever run() returns). A deeper one serves an operation that a wait check blocks on
  // while the outer one waits. A context inherited through fork() may share its reactor
  // with the parent's copy, and may hold the parent's operation: a child keeps it as it is
  // (ReleaseDriven) and makes its own.
  if (t_driven_contexts.size() <= t_drive_depth) t_driven_contexts.resize(t_drive_depth + 1);
  DrivenContextPtr& slot = t_driven_contexts[t_drive_depth];
  if (slot && slot->stamp.inherited()) slot.reset();
  if (!slot) slot.reset(new DrivenContext);
  asio::io_context& local = slot->context;
  local.restart();
  const Driven driven{&local, executor()};
  struct Scope {
    const Driven* previous;
    ~Scope() {
      t_driven = previous;
      --t_drive_depth;
    }
  } scope{t_driven};
  t_driven = &driven;
  ++t_drive_depth;
  // The operation's executor, made for `start` and kept by nothing here.
  auto operation_executor = [&] {
    return Executor(TracedExecutor(
        local.get_executor(), tracing::detail::new_operation_context(true, std::move(operation))));
  };
  if (!check.interrupted) {
    start(operation_executor(), nullptr);
    local.run();
    return;
  }
  detail::DrivenCancellation& cancellation = slot->cancellation;
  cancellation.finished = false;
  // What the operation left bound to the signal (the handlers of co_spawn and of its last
  // suspension, which may hold executors of the pool) goes when the wait ends, so that
  // nothing of this runtime outlives the call in the thread's context. Not in a forked
  // child: there it is the parent's, and stays as it is.
  struct Unbind {
    const Runtime& runtime;
    detail::DrivenCancellation& cancellation;
    ~Unbind() {
      if (!runtime.inherited()) cancellation.signal.slot().clear();
    }
  } unbind{*this, cancellation};
  start(operation_executor(), &cancellation);
  // Timed slices: the clock is read between handlers, the check runs only when a whole
  // period passed without the operation ending.
  for (;;) {
    local.run_for(check.period);
    if (local.stopped()) return;
    const bool interrupted = [&]() noexcept { return check.interrupted(); }();
    // The check may have forked (a signal handler), and this may be the child: the
    // operation, and the context's queue and locks, are shared with threads that do not
    // exist here. The wait ends without touching any of it; the context is kept as it is
    // for good (the next call at this depth makes a new one).
    if (inherited()) refuse_inherited();
    if (interrupted) break;
  }
  asio::post(local, [&cancellation] {
    if (!cancellation.finished) cancellation.signal.emit(asio::cancellation_type::terminal);
  });
  local.run();
}

void Runtime::check_blocking_allowed() const {
  if (inherited()) refuse_inherited();
  if (on_runtime_thread()) {
    throw std::logic_error(
        "cannot block on an operation from a thread that runs work of a runtime");
  }
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) throw std::logic_error("the runtime has been shut down");
}

}  // namespace vyrn
