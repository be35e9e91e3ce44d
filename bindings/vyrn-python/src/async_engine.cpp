// PyAsyncMemoryEngine: every method converts its arguments on the calling thread, then
// starts the engine operation as a task on the process-wide runtime and returns at once
// a future of the caller's running event loop. The task converts its result into value
// records on the worker (no interpreter lock); the bridge's one delivery thread, the only
// native thread that takes the interpreter lock, hands it to the loop through
// call_soon_threadsafe in the context copied at the call, where the future is completed.

#include "engine.hpp"

#include <condition_variable>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>
#include <variant>

#include <pthread.h>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "operations.hpp"

namespace vyrn::python {
namespace {

constexpr const char* kName = "PyAsyncMemoryEngine";

// ---------------------------------------------------------------------------------------
// Python objects the bridge uses, looked up once per process (interpreter lock held).

struct PyNames {
  PyObject* get_running_loop;  // asyncio.get_running_loop
  PyObject* copy_context;      // contextvars.copy_context
  PyObject* create_future;
  PyObject* cancelled;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* add_done_callback;
  PyObject* call_soon_threadsafe;
  PyObject* context;
};

PyObject* attribute_of_module(const char* module, const char* name) {
  const Ref m = Ref::check(PyImport_ImportModule(module));
  return Ref::check(PyObject_GetAttrString(m.get(), name)).release();
}

PyObject* interned(const char* text) {
  return Ref::check(PyUnicode_InternFromString(text)).release();
}

const PyNames& names() {
  static PyNames* n = nullptr;
  if (!n) {
    n = new PyNames{attribute_of_module("asyncio", "get_running_loop"),
                    attribute_of_module("contextvars", "copy_context"),
                    interned("create_future"),
                    interned("cancelled"),
                    interned("set_result"),
                    interned("set_exception"),
                    interned("add_done_callback"),
                    interned("call_soon_threadsafe"),
                    interned("context")};
  }
  return *n;
}

bool is_cancelled(PyObject* future) {
  const Ref result = Ref::check(PyObject_CallMethodObjArgs(future, names().cancelled, nullptr));
  return PyObject_IsTrue(result.get()) == 1;
}

// The exception of a task that failed with an internal fault: an ordinary Exception, so
// the process goes on.
PyObject* task_panic_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "vyrn_binding.TaskPanicError",
        "An internal fault inside an asynchronous engine operation.", PyExc_Exception, nullptr);
    if (!type) throw PyErrSet{};
  }
  return type;
}

// ---------------------------------------------------------------------------------------
// Deliveries

// Where a result goes: its future and the context copied at the call. The references are
// owned but released only explicitly, with the interpreter lock held; a delivery dropped
// after the interpreter began to finalise leaks them instead.
struct Ticket {
  PyObject* future = nullptr;
  PyObject* context = nullptr;

  void release() {
    Py_XDECREF(future);
    Py_XDECREF(context);
    future = context = nullptr;
  }
};

struct Delivery {
  Ticket ticket;
  virtual ~Delivery() = default;
  // On the loop's thread, interpreter lock held, future not cancelled.
  virtual void complete() = 0;
};

// A task failure as Python will see it: the mapped engine error, or a fault's text.
struct Failure {
  bool panic;
  MappedError error;
};

Failure describe_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return {false, error_to_pyerr(e)};
  } catch (const std::exception& e) {
    return {true, {nullptr, e.what()}};
  } catch (...) {
    return {true, {nullptr, "no description"}};
  }
}

Ref wrap_engine(EnginePtr engine);

template <class V>
struct TypedDelivery final : Delivery {
  std::variant<std::monostate, V, Failure> outcome;

  void complete() override {
    if (auto* value = std::get_if<V>(&outcome)) {
      Ref result;
      if constexpr (std::is_same_v<V, Unit>) {
        result = Ref::check(PyTuple_New(0));
      } else if constexpr (std::is_same_v<V, EnginePtr>) {
        result = wrap_engine(std::move(*value));
      } else {
        result = to_python(std::move(*value));
      }
      Ref::check(PyObject_CallMethodObjArgs(ticket.future, names().set_result, result.get(),
                                            nullptr));
    } else if (auto* failure = std::get_if<Failure>(&outcome)) {
      Ref exception;
      if (failure->panic) {
        exception = make_exception(
            {task_panic_type(),
             fmt::format("engine task ended with an internal fault: {}", failure->error.text)});
      } else {
        exception = make_exception(failure->error);
      }
      Ref::check(PyObject_CallMethodObjArgs(ticket.future, names().set_exception,
                                            exception.get(), nullptr));
    }
  }
};

// ---------------------------------------------------------------------------------------
// The bridge.
//
// Finished tasks queue their deliveries per event loop. The first delivery that finds its
// loop's queue idle asks the delivery thread to schedule one drain on that loop (through
// call_soon_threadsafe, under the interpreter lock); the drain, on the loop's thread,
// completes every delivery queued by then, each in its own copied context. So a burst of
// results costs one interpreter-lock hand-over and one loop wake-up, not one per result.

// Cancellation of one operation, whether or not its task has been spawned yet.
class OpControl {
 public:
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    handle_.cancel();
  }
  // Cancelled because the interpreter exits: whatever the operation ends with is then
  // reported as that, not as the failure the cancellation caused.
  void abandon_at_exit() {
    abandoned_.store(true, std::memory_order_relaxed);
    cancel();
  }
  bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }
  void attach(CancelHandle handle) {
    std::lock_guard lock(mutex_);
    if (finished_) return;  // the handle (and the strand it holds) goes on this worker
    handle_ = std::move(handle);
    if (cancelled_) handle_.cancel();
  }
  // The task ended: its handle is dropped here, on the worker, rather than with the
  // control on the loop's thread.
  void detach() {
    CancelHandle handle;
    std::lock_guard lock(mutex_);
    finished_ = true;
    std::swap(handle, handle_);
  }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  bool finished_ = false;
  std::atomic<bool> abandoned_{false};
  CancelHandle handle_;
};

// A task waiting to be spawned on the runtime.
struct Launch {
  std::shared_ptr<OpControl> control;
  virtual ~Launch() = default;
  virtual void start(Runtime& runtime) = 0;
};

// The deliveries of one event loop. `loop` is borrowed: the bridge's loop table owns it.
struct LoopQueue {
  PyObject* loop = nullptr;
  std::mutex mutex;
  std::deque<std::unique_ptr<Delivery>> ready;  // guarded by mutex
  bool drain_requested = false;                 // guarded by mutex
  std::size_t outstanding = 0;                  // tasks not yet drained; interpreter lock
};

class Bridge {
 public:
  // Once per process, on the first task (interpreter lock held). A forked child makes its
  // own: the parent's delivery thread and runtime do not exist there.
  static Bridge& get();
  // The bridge of this process, if it has one (interpreter lock held).
  static Bridge* of_this_process();

  // ---- interpreter lock held ----

  // After the bridge has closed at interpreter exit, exit handlers that run later (those
  // registered before the first task) get a RuntimeError instead of a future that no one
  // would complete.
  void check_open() const {
    if (closing_) {
      throw BindingError{"the interpreter is exiting: no new engine operation can start"};
    }
  }

  // The queue of `loop`, made on first need.
  std::shared_ptr<LoopQueue> queue_of(PyObject* loop) {
    auto& entry = loops_[loop];
    if (!entry) {
      entry = std::make_shared<LoopQueue>();
      Py_INCREF(loop);
      entry->loop = loop;
    }
    ++entry->outstanding;
    return entry;
  }
  // One task of the queue's loop is done with (delivered or dropped).
  void settled(LoopQueue& queue) {
    if (--queue.outstanding > 0) return;
    {
      std::lock_guard lock(queue.mutex);
      if (!queue.ready.empty() || queue.drain_requested) return;
    }
    // Nothing of this loop is left: forget it (a later call makes a new queue).
    auto it = loops_.find(queue.loop);
    if (it == loops_.end() || it->second.get() != &queue) return;
    const std::shared_ptr<LoopQueue> keep = std::move(it->second);
    loops_.erase(it);
    Py_DECREF(keep->loop);
  }
  void track(PyObject* future, std::shared_ptr<OpControl> control) {
    cancels_[future] = std::move(control);
  }
  void untrack(PyObject* future) { cancels_.erase(future); }
  OpControl* control_of(PyObject* future) const {
    auto it = cancels_.find(future);
    return it == cancels_.end() ? nullptr : it->second.get();
  }

  // Hands a task to the runtime. Tasks are spawned by workers, in batches: a call that
  // finds a launcher pending adds to its batch without waking the pool.
  void launch(std::unique_ptr<Launch> task) {
    running_.fetch_add(1, std::memory_order_relaxed);
    bool post;
    {
      std::lock_guard lock(launch_mutex_);
      launches_.push_back(std::move(task));
      post = !std::exchange(launcher_pending_, true);
    }
    if (post) post_launcher();
  }

  // ---- any thread ----

  // A task ended on a worker: queue its delivery for the loop.
  void finished(const std::shared_ptr<LoopQueue>& queue, std::unique_ptr<Delivery> delivery) {
    bool request = false;
    {
      std::lock_guard lock(queue->mutex);
      queue->ready.push_back(std::move(delivery));
      request = !std::exchange(queue->drain_requested, true);
    }
    if (request) {
      std::lock_guard lock(mutex_);
      if (state_ == State::closed) {
        // The interpreter is finalising: nothing reaches Python any more.
      } else {
        requests_.push_back(queue);
        wake_.notify_one();
      }
    }
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mutex_);
      wake_.notify_all();
    }
  }

  // At interpreter exit (atexit, interpreter lock held on entry): cancel what is in
  // flight, give it up to two seconds to end, deliver what ended (loops of other threads
  // may still run: their futures fail with the exit's RuntimeError), then stop the
  // delivery thread, all with the interpreter lock released.
  void close() {
    closing_ = true;
    for (auto& [future, control] : cancels_) control->abandon_at_exit();
    Py_BEGIN_ALLOW_THREADS
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, std::chrono::seconds(2),
                     [&] { return running_.load(std::memory_order_acquire) == 0; });
      state_ = State::closed;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    Py_END_ALLOW_THREADS
  }

 private:
  enum class State { running, closed };

  explicit Bridge(Runtime& runtime)
      : runtime_(runtime), hold_(RuntimeHold::of(runtime.executor())),
        thread_([this] { run(); }) {}

  // On a worker: spawns the tasks handed over so far. While tasks keep coming, the next
  // launcher is posted from here (another worker takes it), so the calling thread wakes
  // the pool only when no launcher is pending.
  void launch_pending() {
    std::vector<std::unique_ptr<Launch>> batch;
    {
      std::lock_guard lock(launch_mutex_);
      if (launches_.empty()) {
        launcher_pending_ = false;
        return;
      }
      batch.swap(launches_);
    }
    post_launcher();
    for (auto& task : batch) task->start(runtime_);
  }

  // From the calling thread or a worker; through the runtime's gate, as every thread
  // that is not the runtime's own must.
  void post_launcher() {
    hold_.while_running(
        [&] { boost::asio::post(runtime_.executor(), [this] { launch_pending(); }); });
  }

  // The delivery thread: the only native thread that takes the interpreter lock. Once
  // closed, it schedules what was requested by then and ends.
  void run() {
    pthread_setname_np(pthread_self(), "vyrn-delivery");
    for (bool last = false; !last;) {
      std::deque<std::shared_ptr<LoopQueue>> batch;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return state_ == State::closed || !requests_.empty(); });
        last = state_ == State::closed;
        batch.swap(requests_);
      }
      if (batch.empty()) continue;
      const PyGILState_STATE gil = PyGILState_Ensure();
      for (auto& queue : batch) schedule_drain(queue);
      batch.clear();
      PyGILState_Release(gil);
    }
  }

  void schedule_drain(const std::shared_ptr<LoopQueue>& queue);

  ProcessStamp made_;
  Runtime& runtime_;
  RuntimeHold hold_;
  std::mutex launch_mutex_;
  std::vector<std::unique_ptr<Launch>> launches_;  // guarded by launch_mutex_
  bool launcher_pending_ = false;                  // guarded by launch_mutex_
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<LoopQueue>> requests_;  // guarded by mutex_
  State state_ = State::running;                     // guarded by mutex_
  std::atomic<std::int64_t> running_{0};
  // Interpreter lock:
  bool closing_ = false;
  std::unordered_map<PyObject*, std::shared_ptr<LoopQueue>> loops_;
  std::unordered_map<PyObject*, std::shared_ptr<OpControl>> cancels_;
  std::thread thread_;
};

// ---- on the loop ---------------------------------------------------------------------

Delivery* g_completing = nullptr;  // the delivery that complete_current completes

// Called through Context.run, so that the completion runs in the copied context.
PyObject* complete_current(PyObject*, PyObject*) {
  return guarded([&] {
    g_completing->complete();
    Py_RETURN_NONE;
  });
}

PyMethodDef complete_def = {"_complete", &complete_current, METH_NOARGS, nullptr};

constexpr const char* kQueueCapsule = "vyrn.loop_queue";

void release_queue_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, kQueueCapsule));
}

// The drain: completes what the loop's queue holds now. A cancelled future's outcome is
// dropped; a failure to complete one future is reported and the others still complete.
PyObject* drain(PyObject* capsule, PyObject*) {
  return guarded([&] {
    auto* queue = static_cast<std::shared_ptr<LoopQueue>*>(
        PyCapsule_GetPointer(capsule, kQueueCapsule));
    if (!queue) throw PyErrSet{};
    std::deque<std::unique_ptr<Delivery>> ready;
    {
      std::lock_guard lock((*queue)->mutex);
      ready.swap((*queue)->ready);
      (*queue)->drain_requested = false;
    }
    static PyObject* complete = Ref::check(PyCFunction_NewEx(&complete_def, nullptr, nullptr)).release();
    static PyObject* run_name = Ref::check(PyUnicode_InternFromString("run")).release();
    Bridge& bridge = Bridge::get();
    for (auto& delivery : ready) {
      Ticket& ticket = delivery->ticket;
      try {
        if (!is_cancelled(ticket.future)) {
          g_completing = delivery.get();
          Ref::check(PyObject_CallMethodObjArgs(ticket.context, run_name, complete, nullptr));
        }
      } catch (const PyErrSet&) {
        PyErr_WriteUnraisable(ticket.future);
      }
      g_completing = nullptr;
      bridge.untrack(ticket.future);
      ticket.release();
      bridge.settled(**queue);
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef drain_def = {"_drain", &drain, METH_NOARGS, nullptr};

void Bridge::schedule_drain(const std::shared_ptr<LoopQueue>& queue) {
  try {
    Ref capsule(PyCapsule_New(new std::shared_ptr<LoopQueue>(queue), kQueueCapsule,
                              &release_queue_capsule));
    if (!capsule) throw PyErrSet{};
    const Ref callback = Ref::check(PyCFunction_NewEx(&drain_def, capsule.get(), nullptr));
    Ref::check(PyObject_CallMethodObjArgs(queue->loop, names().call_soon_threadsafe,
                                          callback.get(), nullptr));
  } catch (const PyErrSet&) {
    // For example a loop closed meanwhile: reported (at exit, loops that have closed are
    // expected); its deliveries are dropped.
    if (closing_) {
      PyErr_Clear();
    } else {
      PyErr_WriteUnraisable(queue->loop);
    }
    std::deque<std::unique_ptr<Delivery>> ready;
    {
      std::lock_guard lock(queue->mutex);
      ready.swap(queue->ready);
      queue->drain_requested = false;
    }
    for (auto& delivery : ready) {
      untrack(delivery->ticket.future);
      delivery->ticket.release();
      settled(*queue);
    }
  }
}

// Never destroyed: its thread is joined at exit. A forked child leaves its parent's as it is.
Bridge* g_bridge = nullptr;

// Closes this process's bridge (a forked child inherits the hook with the exit handlers).
PyObject* close_bridge(PyObject*, PyObject*) {
  return guarded([&] {
    if (Bridge* bridge = Bridge::of_this_process()) bridge->close();
    Py_RETURN_NONE;
  });
}

PyMethodDef close_def = {"_close_async_bridge", &close_bridge, METH_NOARGS, nullptr};

Bridge* Bridge::of_this_process() {
  return g_bridge && !g_bridge->made_.inherited() ? g_bridge : nullptr;
}

Bridge& Bridge::get() {
  if (Bridge* bridge = of_this_process()) return *bridge;
  static bool hooked = false;
  if (!hooked) {
    const Ref hook = Ref::check(PyCFunction_NewEx(&close_def, nullptr, nullptr));
    const Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
    Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    hooked = true;
  }
  g_bridge = new Bridge(Runtime::shared());
  return *g_bridge;
}

// The futures' done-callback: a cancelled future abandons its operation.
PyObject* cancel_when_cancelled(PyObject*, PyObject* future) {
  return guarded([&] {
    if (is_cancelled(future)) {
      Bridge* bridge = Bridge::of_this_process();
      if (OpControl* control = bridge ? bridge->control_of(future) : nullptr) control->cancel();
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef cancel_def = {"_cancel_operation", &cancel_when_cancelled, METH_O, nullptr};

// ---------------------------------------------------------------------------------------
// Starting a task

// Runs on the calling thread with the interpreter lock: finds the running loop (asyncio's
// RuntimeError when there is none), copies the context, makes the future, starts the
// task on the process-wide runtime and arranges for cancellation.
template <class V>
PyObject* spawn_awaitable(awaitable<V> task) {
  const PyNames& n = names();
  const Ref loop = Ref::check(PyObject_CallNoArgs(n.get_running_loop));
  Bridge& bridge = Bridge::get();
  bridge.check_open();
  Ref context = Ref::check(PyObject_CallNoArgs(n.copy_context));
  Ref future = Ref::check(PyObject_CallMethodObjArgs(loop.get(), n.create_future, nullptr));
  static PyObject* on_done = Ref::check(PyCFunction_NewEx(&cancel_def, nullptr, nullptr)).release();
  Ref::check(PyObject_CallMethodObjArgs(future.get(), n.add_done_callback, on_done, nullptr));

  auto delivery = std::make_unique<TypedDelivery<V>>();
  delivery->ticket = Ticket{Ref::borrow(future.get()).release(), context.release()};

  // The task's completion: on a worker, without the interpreter lock.
  struct Done {
    std::unique_ptr<TypedDelivery<V>> delivery;
    std::shared_ptr<LoopQueue> queue;
    std::shared_ptr<OpControl> control;
    Bridge* bridge;
    void operator()(Outcome<V> outcome) {
      control->detach();
      if (outcome.ok()) {
        delivery->outcome.template emplace<1>(std::move(outcome).value());
      } else if (control->abandoned()) {
        delivery->outcome.template emplace<2>(Failure{
            false, {PyExc_RuntimeError, "the interpreter is exiting: the operation was abandoned"}});
      } else {
        delivery->outcome.template emplace<2>(describe_failure(outcome.error()));
      }
      bridge->finished(queue, std::move(delivery));
    }
  };
  struct TypedLaunch final : Launch {
    awaitable<V> task;
    Done done;
    TypedLaunch(awaitable<V> t, Done d) : task(std::move(t)), done(std::move(d)) {}
    void start(Runtime& runtime) override {
      control->attach(runtime.spawn(std::move(task), std::move(done)));
    }
  };
  auto control = std::make_shared<OpControl>();
  auto launch = std::make_unique<TypedLaunch>(
      std::move(task), Done{std::move(delivery), bridge.queue_of(loop.get()), control, &bridge});
  launch->control = std::move(control);
  bridge.track(future.get(), launch->control);
  bridge.launch(std::move(launch));
  return future.release();
}

// ---------------------------------------------------------------------------------------
// The class

struct AsyncObject {
  PyObject_HEAD
  EnginePtr* inner;
  ProcessStamp made;
};

// In a forked child the engine is the parent's and stays as it is.
void dealloc(PyObject* self) {
  auto* object = reinterpret_cast<AsyncObject*>(self);
  if (!object->made.inherited()) delete object->inner;
  free_instance(self);
}

// The engine behind a method's receiver.
const EnginePtr& engine_of(PyObject* self) {
  const auto* object = reinterpret_cast<AsyncObject*>(self);
  refuse_if_inherited(object->made, kName);
  return *object->inner;
}

Ref wrap_engine(EnginePtr engine) {
  PyObject* self = allocate(async_engine_class());
  auto* object = reinterpret_cast<AsyncObject*>(self);
  object->inner = new EnginePtr(std::move(engine));
  new (&object->made) ProcessStamp();
  return Ref(self);
}

PyObject* create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr Callable callable = callable_of<CreateOp>(kName);
    CreateOp op = convert_fastcall<CreateOp>(callable, nullptr, nullptr, args, nargs, kwnames);
    return spawn_awaitable(CreateOp::run(nullptr, std::move(op)));
  });
}

template <class Op>
struct Method {
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return guarded([&] {
      static constexpr Callable callable = callable_of<Op>(kName);
      Op op = convert_fastcall<Op>(callable, self, async_engine_class(), args, nargs, kwnames);
      return spawn_awaitable(Op::run(engine_of(self), std::move(op)));
    });
  }
};

PyObject* reset(PyObject* self, PyObject*) {
  return guarded([&] {
    check_receiver(self, async_engine_class(), kName);
    return spawn_awaitable(ResetOp::run(engine_of(self), ResetOp{}));
  });
}

auto methods = engine_methods<Method>(
    PyMethodDef{CreateOp::name, as_cfunction<&create>(),
                METH_FASTCALL | METH_KEYWORDS | METH_CLASS, CreateOp::doc},
    &reset);

const ClassSpec& spec() {
  static const ClassSpec s{
      kName,
      "Asynchronous Python wrapper around the vyrn memory engine.\n\n"
      "Every method returns a Python awaitable (coroutine) that runs on the process-wide\n"
      "async runtime managed by the async bridge.\n\n"
      "Use the async class method `create` instead of `__init__`, as the constructor is async.",
      static_cast<int>(sizeof(AsyncObject)),
      false,
      nullptr,
      nullptr,
      nullptr,
      methods.data(),
      &dealloc};
  return s;
}

ClassCell cell{&spec};

}  // namespace

PyTypeObject* async_engine_class() { return cell.get(); }

}  // namespace vyrn::python
