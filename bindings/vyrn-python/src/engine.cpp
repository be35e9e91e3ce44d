// PyMemoryEngine: one engine and one runtime per instance. Each method converts its
// arguments, then drives exactly one engine operation on the calling thread (the
// runtime's workers serve its I/O, timers and spawned tasks) while holding the
// interpreter lock, and converts the result there. While it waits, it runs Python's
// signal handlers now and then; one that raises (Ctrl-C) cancels the operation.

#include "engine.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "operations.hpp"

namespace vyrn::python {
namespace {

constexpr const char* kName = "PyMemoryEngine";

struct State {
  EnginePtr inner;
  std::shared_ptr<Runtime> runtime;
  ProcessStamp made;
};

struct EngineObject {
  PyObject_HEAD
  State* state;
};

State& state_of(PyObject* self) { return *reinterpret_cast<EngineObject*>(self)->state; }

// Release: the engine first, then the runtime, whose shut-down abandons background
// tasks still pending (a rehearsal) and waits for its threads. In a forked child both
// are the parent's and stay as they are.
void dealloc(PyObject* self) {
  State* state = reinterpret_cast<EngineObject*>(self)->state;
  if (state && !state->made.inherited()) {
    state->inner.reset();
    state->runtime.reset();
    delete state;
  }
  free_instance(self);
}

// How long a call waits for its operation between two runs of Python's signal handlers.
constexpr std::chrono::milliseconds kSignalCheckPeriod{50};

// The RuntimeError of an engine made before os.fork(), used in the child.
BindingError inherited_engine(const char* class_name) {
  return BindingError{fmt::format(
      "{} was created before os.fork() and cannot be used in the child process; create "
      "the engine after the fork",
      class_name)};
}

// Drives `op` to its end on the calling thread, which holds the interpreter lock, and runs
// Python's signal handlers (PyErr_CheckSignals) every kSignalCheckPeriod while it waits; a
// call whose operation ends sooner never runs them. When a handler raises, the operation
// is cancelled, and once it has ended (what its stores already did stays done) the
// handler's exception is raised here instead of whatever the operation ended with.
// A handler that forks leaves the child in a wait for an operation that only the parent's
// threads could end: the child's wait ends at once (Runtime::block_on_here), with the
// error of an engine made before the fork unless the handler raised.
template <class T>
T wait_for(Runtime& runtime, awaitable<T> op) {
  PyObject* raised[3] = {};
  const WaitCheck check{kSignalCheckPeriod, [&raised] {
                          if (PyErr_CheckSignals() == 0) return false;
                          PyErr_Fetch(&raised[0], &raised[1], &raised[2]);
                          return true;
                        }};
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(runtime.block_on_here(std::move(op), check));
  } catch (...) {
    failure = std::current_exception();
  }
  if (raised[0]) {
    value.reset();
    failure = nullptr;
    PyErr_Restore(raised[0], raised[1], raised[2]);
    throw PyErrSet{};
  }
  if (failure) {
    if (runtime.inherited()) throw inherited_engine(kName);
    std::rethrow_exception(failure);
  }
  return std::move(*value);
}

std::shared_ptr<Runtime> build_runtime() {
  try {
    return std::make_shared<Runtime>();
  } catch (const std::system_error& e) {
    throw BindingError{fmt::format("Failed to build Asio runtime: {}", e.code().message())};
  }
}

PyObject* construct(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr const char* params[] = {"config_json"};
    static constexpr Callable callable{kName, "__new__", params, 1, 0};
    PyObject* slots[1] = {};
    match_tuple_dict(callable, args, kwargs, slots);
    auto config = config_from_arg(slots[0]);
    auto runtime = build_runtime();
    EnginePtr engine;
    try {
      engine = wait_for(*runtime, store::MemoryEngine::create(std::move(config)));
    } catch (...) {
      runtime.reset();  // shut down as a release would, then report
      throw;
    }
    PyObject* self = allocate(cls);
    reinterpret_cast<EngineObject*>(self)->state = new State{std::move(engine), std::move(runtime), {}};
    return self;
  });
}

template <class Op>
PyObject* to_result(typename Op::Value value) {
  if constexpr (std::is_same_v<typename Op::Value, Unit>) {
    Py_RETURN_NONE;
  } else {
    return to_python(std::move(value)).release();
  }
}

template <class Op>
struct Method {
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return guarded([&] {
      static constexpr Callable callable = callable_of<Op>(kName);
      Op op = convert_fastcall<Op>(callable, self, sync_engine_class(), args, nargs, kwnames);
      const State& state = state_of(self);
      refuse_if_inherited(state.made, kName);
      auto value = wait_for(*state.runtime, Op::run(state.inner, std::move(op)));
      return to_result<Op>(std::move(value));
    });
  }
};

PyObject* reset(PyObject* self, PyObject*) {
  return guarded([&] {
    check_receiver(self, sync_engine_class(), kName);
    const State& state = state_of(self);
    refuse_if_inherited(state.made, kName);
    wait_for(*state.runtime, ResetOp::run(state.inner, ResetOp{}));
    Py_RETURN_NONE;
  });
}

auto methods = engine_methods<Method>(PyMethodDef{}, &reset);

const ClassSpec& spec() {
  static const ClassSpec s{
      kName,
      "PyMemoryEngine(config_json=None)\n--\n\n"
      "Python wrapper around the vyrn memory engine (MemoryEngine).",
      static_cast<int>(sizeof(EngineObject)),
      true,
      &construct,
      nullptr,
      nullptr,
      methods.data(),
      &dealloc};
  return s;
}

ClassCell cell{&spec};

}  // namespace

PyTypeObject* sync_engine_class() { return cell.get(); }

void refuse_if_inherited(const ProcessStamp& made, const char* class_name) {
  if (made.inherited()) throw inherited_engine(class_name);
}

}  // namespace vyrn::python
