#pragma once
// The calling layer of the `_vyrn` module, over Python's stable C interface (3.10):
// owned references, argument matching with CPython's TypeError texts, conversion of
// Python values into engine values, the mapping of engine errors, the panic exception,
// the call guard every entry point runs its body in, and the class objects built once
// per process from specs.
//
// Convention: a helper that fails with a Python exception set throws `PyErrSet`; the
// call guard turns it (and every other C++ failure) into the NULL return Python expects.
// Nothing here releases the interpreter lock.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <vyrn/core/error.hpp>
#include <vyrn/core/uuid.hpp>
#include <vyrn/llm/llm.hpp>

namespace vyrn::python {

// ---------------------------------------------------------------------------------------
// References and failures

// A Python exception is set; unwinds to the call guard.
struct PyErrSet {};

// A failure of the module's own conversions, raised as RuntimeError with this text.
struct BindingError {
  std::string message;
};

// An owned reference (null allowed).
class Ref {
 public:
  Ref() noexcept = default;
  explicit Ref(PyObject* owned) noexcept : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  static Ref borrow(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  // Takes a new reference from a Python call: throws PyErrSet when it is null.
  static Ref check(PyObject* result) {
    if (!result) throw PyErrSet{};
    return Ref(result);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Throws PyErrSet when a Python call reported failure with -1.
inline void check_status(int rc) {
  if (rc < 0) throw PyErrSet{};
}

// A new str from UTF-8 bytes; invalid sequences become U+FFFD, so reading back a stored
// text never fails on its encoding.
Ref to_str(std::string_view text);
Ref to_str_or_none(const std::optional<std::string>& text);

// Raises `type` with `text` (decoded as to_str does) and throws PyErrSet.
[[noreturn]] void raise(PyObject* type, std::string_view text);

// ---------------------------------------------------------------------------------------
// Engine errors

// An engine error ready to be raised: the exception type (a built-in, never released) and
// its text. Holds no Python object, so it may be made and moved without the interpreter
// lock (the asynchronous class maps errors on a worker thread).
struct MappedError {
  PyObject* type;
  std::string text;
};

// The configuration variant becomes ValueError with its bare message; every other
// variant RuntimeError with its printed form (prefix included).
MappedError error_to_pyerr(const Error& error);
// A new exception object of the mapped error (interpreter lock held).
Ref make_exception(const MappedError& error);

// ---------------------------------------------------------------------------------------
// The panic exception: an internal fault (an invariant that does not hold). It derives
// from BaseException, so `except Exception` does not swallow it.

PyObject* panic_type();
// Sets the panic exception with `message` (a fixed text when there is none).
void set_panic(const char* message) noexcept;

// Runs `body` (which returns a new reference) and turns every failure into a Python
// exception and a NULL return: PyErrSet as it is, BindingError as RuntimeError, an engine
// Error through error_to_pyerr, exhausted memory as MemoryError, anything else as the
// panic exception.
template <class F>
PyObject* guarded(F&& body) noexcept;

// ---------------------------------------------------------------------------------------
// Argument matching

// One callable: its class (null for a module function), name, parameters in order, and
// how many leading ones are required. Every parameter is positional-or-keyword.
struct Callable {
  const char* owner;
  const char* name;
  const char* const* params;
  std::size_t count;
  std::size_t required;
};

// Matches a fast call (positional vector plus keyword names) onto `out[count]`
// (borrowed references, null where a parameter was not given).
void match_fastcall(const Callable& callable, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out);
// The same for an argument tuple and keyword dictionary (a constructor).
void match_tuple_dict(const Callable& callable, PyObject* args, PyObject* kwargs,
                      PyObject** out);

// Runs one parameter's conversion: a TypeError it raises becomes
// TypeError "argument '{param}': {message}", keeping the original's cause.
void rewrap_type_error(const char* param);
template <class F>
auto convert_arg(const char* param, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PyErrSet&) {
    rewrap_type_error(param);
    throw;
  }
}

// TypeError "'{type}' object is not an instance of '{expected}'"
// ("'None' is not an instance of '{expected}'" for None).
[[noreturn]] void raise_wrong_type(PyObject* value, const char* expected);

// The receiver of a method: `self` as an instance of `cls`, else the receiver TypeError.
void check_receiver(PyObject* self, PyTypeObject* cls, const char* class_name);

// ---------------------------------------------------------------------------------------
// Conversions (interpreter lock held; on failure a Python exception is set and PyErrSet
// thrown). Absent parameters are null pointers.

// The UTF-8 bytes of a str, valid while the object lives.
std::string_view text_view(PyObject* value);
std::string to_text(PyObject* value);
// Absent or None: nothing.
std::optional<std::string> to_optional_text(PyObject* value);
// A sequence (not a str) of 2-tuples of str.
std::vector<llm::ChatMessage> to_messages(PyObject* value);
// Absent or None: true.
bool to_flag(PyObject* value);
// An int, or any object with __index__, as an unsigned 64-bit count.
std::uint64_t to_count(PyObject* value);
// A float as the nearest 32-bit float; absent or None: nothing.
std::optional<float> to_threshold(PyObject* value);

// Messages as (role, content) pairs into chat messages without images.
std::vector<llm::ChatMessage> messages_from_pairs(std::vector<std::pair<std::string, std::string>> pairs);

// The bodies' readings of texts (failures are BindingErrors with these prefixes).
Uuid parse_memory_id(std::string_view text);                        // "Invalid UUID: "
std::optional<nlohmann::json> parse_json_arg(const std::optional<std::string>& text,
                                             const char* what);      // "Invalid {what} JSON: "

// ---------------------------------------------------------------------------------------
// Class objects

// The spec of one class, built by one rule: type name "builtins.{name}", base object, no
// instance dictionary, no weak references, never subclassable; `instantiable` false adds
// Py_TPFLAGS_DISALLOW_INSTANTIATION.
struct ClassSpec {
  const char* name;
  const char* doc;  // null: none
  int basic_size;
  bool instantiable;
  newfunc constructor;  // null: none
  reprfunc repr;        // null: none
  PyGetSetDef* getset;  // null: none
  PyMethodDef* methods; // null: none
  destructor dealloc;
};

// A class's process-wide class object, created on first need.
class ClassCell {
 public:
  explicit constexpr ClassCell(const ClassSpec& (*spec)()) : spec_(spec) {}
  // Borrowed; created on the first call (RuntimeError "An error occurred while
  // initializing class {}" on failure, its cause the underlying error).
  PyTypeObject* get();

 private:
  const ClassSpec& (*spec_)();
  PyObject* type_ = nullptr;
  // "builtins.{name}". It lives as long as the process: Python 3.10 keeps the spec's
  // name pointer as the type's name (later versions copy it).
  char type_name_[64] = {};
};

// A bare instance of `cls` (its allocator; the class's ban on instantiation does not
// apply), or PyErrSet.
PyObject* allocate(PyTypeObject* cls);
// Frees an instance made by allocate and releases its class.
void free_instance(PyObject* self);

// ---------------------------------------------------------------------------------------

template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const PyErrSet&) {
    return nullptr;
  } catch (const BindingError& e) {
    try {
      raise(PyExc_RuntimeError, e.message);
    } catch (const PyErrSet&) {
    }
    return nullptr;
  } catch (const Error& e) {
    try {
      const Ref exception = make_exception(error_to_pyerr(e));
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    } catch (...) {
      if (!PyErr_Occurred()) set_panic(nullptr);
    }
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    set_panic(e.what());
    return nullptr;
  } catch (...) {
    set_panic(nullptr);
    return nullptr;
  }
}

}  // namespace vyrn::python
