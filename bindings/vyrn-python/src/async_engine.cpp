// PyAsyncMemoryEngine: every method converts its arguments on the calling thread, then
// starts the engine operation as a task on the process-wide runtime and returns at once
// a future of the caller's running event loop. The task converts its result into value
// records on the worker (no interpreter lock); the bridge's one delivery thread, the only
// native thread that takes the interpreter lock, hands it to the loop through
// call_soon_threadsafe in the context copied at the call, where the future is completed.

#include "engine.hpp"

#include <condition_variable>
#include <atomic>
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
  PyObject* done;
  PyObject* cancelled;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* add_done_callback;
  PyObject* remove_done_callback;
  PyObject* call_soon_threadsafe;
  PyObject* is_closed;
  PyObject* run;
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
                    interned("done"),
                    interned("cancelled"),
                    interned("set_result"),
                    interned("set_exception"),
                    interned("add_done_callback"),
                    interned("remove_done_callback"),
                    interned("call_soon_threadsafe"),
                    interned("is_closed"),
                    interned("run")};
  }
  return *n;
}

// `object.method()` is true.
bool ask(PyObject* object, PyObject* method) {
  const Ref result = Ref::check(PyObject_CallMethodObjArgs(object, method, nullptr));
  const int truth = PyObject_IsTrue(result.get());
  if (truth < 0) throw PyErrSet{};
  return truth == 1;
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

// ---------------------------------------------------------------------------------------
// The bridge.
//
// Finished tasks queue their operations per event loop. The first one that finds its
// loop's queue idle asks the delivery thread (the only native thread that takes the
// interpreter lock) to look at that queue: it drops the outcomes whose futures are done
// already (cancelled) and, if any are left and the loop is still open, schedules one drain
// on the loop through call_soon_threadsafe. The drain, on the loop's thread, completes
// every operation queued by then, each in its own copied context. So a burst of results
// costs one interpreter-lock hand-over and one loop wake-up, not one per result; and an
// operation whose future was cancelled before it ended queues nothing at all.

struct LoopQueue;

// One started operation: its task, its outcome, its cancellation, and where the outcome
// goes. Shared by the bridge (interpreter lock) and the task (a worker, no lock).
class Bridge;

struct Operation : std::enable_shared_from_this<Operation> {
  // Interpreter lock. `future` and `context` are owned until the operation is forgotten
  // (null from then on); an operation dropped after the interpreter began to finalise
  // leaks them instead.
  PyObject* future = nullptr;
  PyObject* context = nullptr;
  std::shared_ptr<LoopQueue> queue;

  virtual ~Operation() = default;
  // Spawns the task on a worker.
  virtual void start(Runtime& runtime, Bridge& bridge) = 0;
  // On the loop's thread, interpreter lock held, future not done.
  virtual void complete() = 0;

  // The future was cancelled: abandon the task, if it has not ended yet.
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    handle_.cancel();
  }
  // Cancelled because the interpreter exits: its future is still completed, with what the
  // operation ends with reported as that, not as the failure the cancellation caused.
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
  // The task ended: false when its outcome is to be dropped because the future was
  // cancelled. The cancel handle is let go of here, on the worker.
  bool finish() {
    CancelHandle handle;
    std::lock_guard lock(mutex_);
    finished_ = true;
    std::swap(handle, handle_);
    return !cancelled_ || abandoned();
  }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  bool finished_ = false;
  std::atomic<bool> abandoned_{false};
  CancelHandle handle_;
};

using OperationPtr = std::shared_ptr<Operation>;

// The operations of one event loop. `loop` is borrowed: the bridge's loop table owns it.
struct LoopQueue {
  PyObject* loop = nullptr;
  std::mutex mutex;
  std::vector<OperationPtr> ready;  // guarded by mutex
  bool drain_requested = false;     // guarded by mutex: from the first push to the drain
  std::size_t outstanding = 0;      // operations not yet forgotten; interpreter lock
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

  // Starts tracking `op` for the future it was made for, on the queue of `loop`.
  void track(PyObject* loop, const OperationPtr& op) {
    if (loop != last_loop_) {
      auto& entry = loops_[loop];
      if (!entry) {
        entry = std::make_shared<LoopQueue>();
        Py_INCREF(loop);
        entry->loop = loop;
      }
      last_loop_ = loop;
      last_queue_ = entry;
    }
    ++last_queue_->outstanding;
    op->queue = last_queue_;
    operations_[op->future] = op;
  }

  // Done with `op` (completed, dropped or cancelled): its references are released and
  // its loop is forgotten once nothing of that loop is left. Idempotent.
  void forget(Operation& op) {
    if (!op.future) return;
    // The table may hold the last reference to `op`: it lives on until this returns.
    OperationPtr held;
    if (auto it = operations_.find(op.future); it != operations_.end()) {
      held = std::move(it->second);
      operations_.erase(it);
    }
    Py_DECREF(op.future);
    Py_DECREF(op.context);
    op.future = op.context = nullptr;
    LoopQueue& queue = *op.queue;
    if (--queue.outstanding > 0) return;
    {
      std::lock_guard lock(queue.mutex);
      if (!queue.ready.empty() || queue.drain_requested) return;
    }
    auto it = loops_.find(queue.loop);
    if (it == loops_.end() || it->second.get() != &queue) return;
    const std::shared_ptr<LoopQueue> keep = std::move(it->second);
    loops_.erase(it);
    if (last_loop_ == keep->loop) {
      last_loop_ = nullptr;
      last_queue_.reset();
    }
    Py_DECREF(keep->loop);
  }

  Operation* operation_of(PyObject* future) const {
    auto it = operations_.find(future);
    return it == operations_.end() ? nullptr : it->second.get();
  }

  // Hands a task to the runtime. Tasks are spawned by workers, in batches: a call that
  // finds a launcher pending adds to its batch without waking the pool.
  void launch(OperationPtr op) {
    running_.fetch_add(1, std::memory_order_relaxed);
    bool post;
    {
      std::lock_guard lock(launch_mutex_);
      launches_.push_back(std::move(op));
      post = !std::exchange(launcher_pending_, true);
    }
    if (post) post_launcher();
  }

  // Takes what the queue holds. With `idle`, or when it held nothing, the queue goes idle:
  // the next finished task asks the delivery thread again.
  static std::vector<OperationPtr> take(LoopQueue& queue, bool idle) {
    std::vector<OperationPtr> taken;
    std::lock_guard lock(queue.mutex);
    taken.swap(queue.ready);
    if (idle || taken.empty()) queue.drain_requested = false;
    return taken;
  }

  // ---- any thread ----

  // A task ended (on a worker, without the interpreter lock). Its outcome is queued for
  // the loop, or dropped when its future was cancelled.
  void finished(const OperationPtr& op) {
    if (op->finish()) {
      LoopQueue& queue = *op->queue;
      bool request;
      {
        std::lock_guard lock(queue.mutex);
        queue.ready.push_back(op);
        request = !std::exchange(queue.drain_requested, true);
      }
      if (request) {
        std::lock_guard lock(mutex_);
        // Once the interpreter is finalising, nothing reaches Python any more.
        if (state_ != State::closed) {
          requests_.push_back(op->queue);
          wake_.notify_one();
        }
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
    for (auto& [future, op] : operations_) op->abandon_at_exit();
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
    std::vector<OperationPtr> batch;
    {
      std::lock_guard lock(launch_mutex_);
      if (launches_.empty()) {
        launcher_pending_ = false;
        return;
      }
      batch.swap(launches_);
    }
    post_launcher();
    for (auto& op : batch) op->start(runtime_, *this);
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
      std::vector<std::shared_ptr<LoopQueue>> batch;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return state_ == State::closed || !requests_.empty(); });
        last = state_ == State::closed;
        batch.swap(requests_);
      }
      if (batch.empty()) continue;
      const PyGILState_STATE gil = PyGILState_Ensure();
      for (auto& queue : batch) deliver(queue);
      batch.clear();
      PyGILState_Release(gil);
    }
  }

  void deliver(const std::shared_ptr<LoopQueue>& queue);
  void drop_all(LoopQueue& queue);

  ProcessStamp made_;
  Runtime& runtime_;
  RuntimeHold hold_;
  std::mutex launch_mutex_;
  std::vector<OperationPtr> launches_;  // guarded by launch_mutex_
  bool launcher_pending_ = false;       // guarded by launch_mutex_
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<LoopQueue>> requests_;  // guarded by mutex_
  State state_ = State::running;                      // guarded by mutex_
  std::atomic<std::int64_t> running_{0};
  // Interpreter lock:
  bool closing_ = false;
  std::unordered_map<PyObject*, std::shared_ptr<LoopQueue>> loops_;
  std::unordered_map<PyObject*, OperationPtr> operations_;
  PyObject* last_loop_ = nullptr;  // the loop of the last call, and its queue
  std::shared_ptr<LoopQueue> last_queue_;
  std::thread thread_;
};

// ---- on the loop ---------------------------------------------------------------------

Operation* g_completing = nullptr;  // the operation that complete_current completes

// Called through Context.run, so that the completion runs in the copied context.
PyObject* complete_current(PyObject*, PyObject*) {
  return guarded([&] {
    g_completing->complete();
    Py_RETURN_NONE;
  });
}

PyMethodDef complete_def = {"_complete", &complete_current, METH_NOARGS, nullptr};

PyObject* cancel_callback();

constexpr const char* kQueueCapsule = "vyrn.loop_queue";

void release_queue_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, kQueueCapsule));
}

// The drain: completes what the loop's queue holds now. The outcome of a future that is
// done meanwhile (cancelled) is dropped; a failure to complete one future is reported and
// the others still complete.
PyObject* drain(PyObject* capsule, PyObject*) {
  return guarded([&] {
    auto* queue = static_cast<std::shared_ptr<LoopQueue>*>(
        PyCapsule_GetPointer(capsule, kQueueCapsule));
    if (!queue) throw PyErrSet{};
    const std::vector<OperationPtr> ready = Bridge::take(**queue, true);
    static PyObject* complete =
        Ref::check(PyCFunction_NewEx(&complete_def, nullptr, nullptr)).release();
    const PyNames& n = names();
    Bridge& bridge = Bridge::get();
    for (const OperationPtr& op : ready) {
      if (!op->future) continue;  // cancelled and forgotten already
      try {
        if (!ask(op->future, n.done)) {
          // Completed here, the future needs no cancellation watch any more: its callback
          // would only cost the loop one more round.
          Ref::check(PyObject_CallMethodObjArgs(op->future, n.remove_done_callback,
                                                cancel_callback(), nullptr));
          g_completing = op.get();
          Ref::check(PyObject_CallMethodObjArgs(op->context, n.run, complete, nullptr));
        }
      } catch (const PyErrSet&) {
        PyErr_WriteUnraisable(op->future);
      }
      g_completing = nullptr;
      bridge.forget(*op);
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef drain_def = {"_drain", &drain, METH_NOARGS, nullptr};

// Drops everything the queue holds, up to the moment it goes idle.
void Bridge::drop_all(LoopQueue& queue) {
  for (;;) {
    const std::vector<OperationPtr> taken = take(queue, false);
    if (taken.empty()) return;
    for (const OperationPtr& op : taken) forget(*op);
  }
}

// On the delivery thread, interpreter lock held.
void Bridge::deliver(const std::shared_ptr<LoopQueue>& queue) {
  std::vector<OperationPtr> taken;
  {
    std::lock_guard lock(queue->mutex);
    taken.swap(queue->ready);
  }
  bool closed;
  try {
    closed = ask(queue->loop, names().is_closed);
  } catch (const PyErrSet&) {
    PyErr_WriteUnraisable(queue->loop);
    closed = true;
  }
  std::vector<OperationPtr> kept;
  for (OperationPtr& op : taken) {
    if (!op->future) continue;
    bool drop = closed;
    if (!drop) {
      try {
        drop = ask(op->future, names().done);
      } catch (const PyErrSet&) {
        PyErr_WriteUnraisable(op->future);
        drop = true;
      }
    }
    if (drop) {
      forget(*op);
    } else {
      kept.push_back(std::move(op));
    }
  }
  // A loop that is closed is never called: what it would have completed is dropped.
  if (closed) return drop_all(*queue);
  {
    std::lock_guard lock(queue->mutex);
    kept.insert(kept.end(), std::make_move_iterator(queue->ready.begin()),
                std::make_move_iterator(queue->ready.end()));
    queue->ready.swap(kept);
    if (queue->ready.empty()) {
      queue->drain_requested = false;
      return;
    }
  }
  try {
    Ref capsule(PyCapsule_New(new std::shared_ptr<LoopQueue>(queue), kQueueCapsule,
                              &release_queue_capsule));
    if (!capsule) throw PyErrSet{};
    const Ref callback = Ref::check(PyCFunction_NewEx(&drain_def, capsule.get(), nullptr));
    Ref::check(PyObject_CallMethodObjArgs(queue->loop, names().call_soon_threadsafe,
                                          callback.get(), nullptr));
  } catch (const PyErrSet&) {
    // A loop closed meanwhile is no fault of anyone's; anything else is reported. Either
    // way its outcomes are dropped.
    bool closed_now = false;
    {
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      try {
        closed_now = ask(queue->loop, names().is_closed);
      } catch (const PyErrSet&) {
        PyErr_Clear();
      }
      PyErr_Restore(type, value, traceback);
    }
    if (closed_now || closing_) {  // at exit, loops that close are expected
      PyErr_Clear();
    } else {
      PyErr_WriteUnraisable(queue->loop);
    }
    drop_all(*queue);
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

// The futures' done-callback: a cancelled future abandons its operation and forgets it,
// so that its outcome is dropped where its task ends.
PyObject* cancel_when_cancelled(PyObject*, PyObject* future) {
  return guarded([&] {
    Bridge* bridge = Bridge::of_this_process();
    if (bridge && ask(future, names().cancelled)) {
      if (Operation* op = bridge->operation_of(future)) {
        op->cancel();
        bridge->forget(*op);
      }
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef cancel_def = {"_cancel_operation", &cancel_when_cancelled, METH_O, nullptr};

PyObject* cancel_callback() {
  static PyObject* callback =
      Ref::check(PyCFunction_NewEx(&cancel_def, nullptr, nullptr)).release();
  return callback;
}

// ---------------------------------------------------------------------------------------
// Starting a task

// The converted arguments travel to the worker, which makes the task's coroutine there:
// its frame is then made and freed by the runtime's threads, not by the loop's.
template <class Op>
struct TypedOperation final : Operation {
  using V = typename Op::Value;
  EnginePtr engine;
  Op args;
  std::variant<std::monostate, V, Failure> outcome;

  TypedOperation(EnginePtr e, Op a) : engine(std::move(e)), args(std::move(a)) {}

  void start(Runtime& runtime, Bridge& bridge) override {
    auto self = std::static_pointer_cast<TypedOperation>(shared_from_this());
    auto task = Op::run(std::move(engine), std::move(args));
    attach(runtime.spawn(std::move(task), [self, &bridge](Outcome<V> result) {
      // On a worker, without the interpreter lock: the outcome as value records.
      if (result.ok()) {
        self->outcome.template emplace<1>(std::move(result).value());
      } else if (self->abandoned()) {
        self->outcome.template emplace<2>(Failure{
            false, {PyExc_RuntimeError, "the interpreter is exiting: the operation was abandoned"}});
      } else {
        self->outcome.template emplace<2>(describe_failure(result.error()));
      }
      bridge.finished(self);
    }));
  }

  void complete() override {
    try {
      if (auto* value = std::get_if<V>(&outcome)) {
        Ref result;
        if constexpr (std::is_same_v<V, Unit>) {
          result = Ref::check(PyTuple_New(0));
        } else if constexpr (std::is_same_v<V, EnginePtr>) {
          result = wrap_engine(std::move(*value));
        } else {
          result = to_python(std::move(*value));
        }
        Ref::check(PyObject_CallMethodObjArgs(future, names().set_result, result.get(), nullptr));
      } else if (auto* failure = std::get_if<Failure>(&outcome)) {
        Ref exception;
        if (failure->panic) {
          exception = make_exception(
              {task_panic_type(),
               fmt::format("engine task ended with an internal fault: {}", failure->error.text)});
        } else {
          exception = make_exception(failure->error);
        }
        Ref::check(PyObject_CallMethodObjArgs(future, names().set_exception, exception.get(),
                                              nullptr));
      }
    } catch (const PyErrSet&) {
      // The result could not be made (out of memory, say): the future fails with that
      // error rather than waiting for ever.
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      PyErr_NormalizeException(&type, &value, &traceback);
      if (traceback) PyException_SetTraceback(value, traceback);
      const Ref exception(value);
      Py_XDECREF(type);
      Py_XDECREF(traceback);
      Ref::check(PyObject_CallMethodObjArgs(future, names().set_exception, exception.get(),
                                            nullptr));
    }
  }
};

// Runs on the calling thread with the interpreter lock: finds the running loop (asyncio's
// RuntimeError when there is none), copies the context, makes the future, starts the
// task on the process-wide runtime and arranges for cancellation.
template <class Op>
PyObject* spawn_operation(EnginePtr engine, Op args) {
  const PyNames& n = names();
  const Ref loop = Ref::check(PyObject_CallNoArgs(n.get_running_loop));
  Bridge& bridge = Bridge::get();
  bridge.check_open();
  Ref context = Ref::check(PyObject_CallNoArgs(n.copy_context));
  Ref future = Ref::check(PyObject_CallMethodObjArgs(loop.get(), n.create_future, nullptr));
  Ref::check(
      PyObject_CallMethodObjArgs(future.get(), n.add_done_callback, cancel_callback(), nullptr));

  auto op = std::make_shared<TypedOperation<Op>>(std::move(engine), std::move(args));
  op->future = Ref::borrow(future.get()).release();
  op->context = context.release();
  bridge.track(loop.get(), op);
  bridge.launch(std::move(op));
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
    return spawn_operation(nullptr, std::move(op));
  });
}

template <class Op>
struct Method {
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return guarded([&] {
      static constexpr Callable callable = callable_of<Op>(kName);
      Op op = convert_fastcall<Op>(callable, self, async_engine_class(), args, nargs, kwnames);
      return spawn_operation(engine_of(self), std::move(op));
    });
  }
};

PyObject* reset(PyObject* self, PyObject*) {
  return guarded([&] {
    check_receiver(self, async_engine_class(), kName);
    return spawn_operation(engine_of(self), ResetOp{});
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
