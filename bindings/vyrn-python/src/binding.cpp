#include "binding.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include <vyrn/core/json_reader.hpp>

namespace vyrn::python {

Ref to_str(std::string_view text) {
  return Ref::check(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Ref to_str_or_none(const std::optional<std::string>& text) {
  if (!text) return Ref::borrow(Py_None);
  return to_str(*text);
}

void raise(PyObject* type, std::string_view text) {
  const Ref message = to_str(text);
  PyErr_SetObject(type, message.get());
  throw PyErrSet{};
}

// ---------------------------------------------------------------------------------------
// Engine errors

MappedError error_to_pyerr(const Error& error) {
  if (error.kind() == ErrorKind::Config) return {PyExc_ValueError, error.message()};
  return {PyExc_RuntimeError, error.to_string()};
}

Ref make_exception(const MappedError& error) {
  const Ref text = to_str(error.text);
  PyObject* args[] = {text.get()};
  const Ref tuple = Ref::check(PyTuple_Pack(1, args[0]));
  return Ref::check(PyObject_Call(error.type, tuple.get(), nullptr));
}

// ---------------------------------------------------------------------------------------
// Panics

namespace {
PyObject* g_panic_type = nullptr;  // process-wide, never released
thread_local bool t_in_panic = false;
}  // namespace

PyObject* panic_type() {
  if (!g_panic_type) {
    g_panic_type = PyErr_NewExceptionWithDoc(
        "vyrn_binding.PanicError",
        "An internal fault of the native code. Derives from BaseException so that\n"
        "`except Exception` does not hide it.",
        PyExc_BaseException, nullptr);
  }
  return g_panic_type;
}

void set_panic(const char* message) noexcept {
  if (t_in_panic) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
  t_in_panic = true;
  PyObject* type = panic_type();
  if (type) {
    PyObject* text = PyUnicode_DecodeUTF8(
        message ? message : "native code panicked", static_cast<Py_ssize_t>(std::strlen(
            message ? message : "native code panicked")), "replace");
    if (text) {
      PyErr_SetObject(type, text);
      Py_DECREF(text);
    }
  }
  t_in_panic = false;
}

// ---------------------------------------------------------------------------------------
// Argument matching

namespace {

std::string full_name(const Callable& c) {
  return c.owner ? fmt::format("{}.{}()", c.owner, c.name) : fmt::format("{}()", c.name);
}

[[noreturn]] void type_error(const std::string& text) { raise(PyExc_TypeError, text); }

void check_positional(const Callable& c, Py_ssize_t nargs) {
  const auto given = static_cast<std::size_t>(nargs);
  if (given <= c.count) return;
  const char* verb = given == 1 ? "was" : "were";
  if (c.required == c.count) {
    type_error(fmt::format("{} takes {} positional arguments but {} {} given", full_name(c),
                           c.count, given, verb));
  }
  type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                         full_name(c), c.required, c.count, given, verb));
}

// Places one keyword argument. A name that is no str, and one without a UTF-8 form (a
// lone surrogate, which names no parameter), get the interpreter's own texts.
void place_keyword(const Callable& c, PyObject* name, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(name)) type_error("keywords must be strings");
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(name, &size);
  if (bytes) {
    const std::string_view key(bytes, static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < c.count; ++i) {
      if (key == c.params[i]) {
        if (out[i]) {
          type_error(fmt::format("{} got multiple values for argument '{}'", full_name(c), key));
        }
        out[i] = value;
        return;
      }
    }
  } else if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
    PyErr_Clear();
  } else {
    throw PyErrSet{};
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
               full_name(c).c_str(), name);
  throw PyErrSet{};
}

void check_required(const Callable& c, PyObject** out) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < c.required; ++i) {
    if (!out[i]) missing.push_back(c.params[i]);
  }
  if (missing.empty()) return;
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() == 2) {
        names += " and ";
      } else {
        names += i + 1 == missing.size() ? ", and " : ", ";
      }
    }
    names += fmt::format("'{}'", missing[i]);
  }
  type_error(fmt::format("{} missing {} required positional {}: {}", full_name(c),
                         missing.size(), missing.size() == 1 ? "argument" : "arguments", names));
}

}  // namespace

void match_fastcall(const Callable& c, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out) {
  check_positional(c, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    const Py_ssize_t n = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i) {
      place_keyword(c, PyTuple_GetItem(kwnames, i), args[nargs + i], out);
    }
  }
  check_required(c, out);
}

void match_tuple_dict(const Callable& c, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  check_positional(c, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(c, key, value, out);
  }
  check_required(c, out);
}

void rewrap_type_error(const char* param) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  const Ref owned_type(type), owned_value(value), owned_traceback(traceback);
  const Ref message = Ref::check(PyObject_Str(value));
  const Ref text = Ref::check(PyUnicode_FromFormat("argument '%s': %U", param, message.get()));
  const Ref wrapped = Ref::check(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr));
  if (PyObject* cause = PyException_GetCause(value)) PyException_SetCause(wrapped.get(), cause);
  PyErr_SetObject(PyExc_TypeError, wrapped.get());
}

namespace {
Ref qualified_name(PyObject* type) {
  return Ref::check(PyObject_GetAttrString(type, "__qualname__"));
}
}  // namespace

void raise_wrong_type(PyObject* value, const char* expected) {
  if (value == Py_None) {
    type_error(fmt::format("'None' is not an instance of '{}'", expected));
  }
  const Ref name = qualified_name(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
  throw PyErrSet{};
}

void check_receiver(PyObject* self, PyTypeObject* cls, const char* class_name) {
  if (self && PyObject_TypeCheck(self, cls)) return;
  const Ref name = qualified_name(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), class_name);
  throw PyErrSet{};
}

// ---------------------------------------------------------------------------------------
// Conversions

std::string_view text_view(PyObject* value) {
  if (!PyUnicode_Check(value)) raise_wrong_type(value, "str");
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(value, &size);
  if (!bytes) throw PyErrSet{};
  return {bytes, static_cast<std::size_t>(size)};
}

std::string to_text(PyObject* value) { return std::string(text_view(value)); }

std::optional<std::string> to_optional_text(PyObject* value) {
  if (!value || value == Py_None) return std::nullopt;
  return to_text(value);
}

std::vector<llm::ChatMessage> to_messages(PyObject* value) {
  if (PyUnicode_Check(value)) {
    type_error("a str cannot be extracted into a sequence of message pairs");
  }
  if (!PySequence_Check(value)) raise_wrong_type(value, "Sequence");
  std::vector<std::pair<std::string, std::string>> pairs;
  // The length is only a hint: a sequence may claim far more items than it yields, so
  // the room reserved up front is capped and the list grows past it as items come.
  constexpr Py_ssize_t kReserveAtMost = 1024;
  const Py_ssize_t hint = PySequence_Size(value);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    pairs.reserve(static_cast<std::size_t>(std::min(hint, kReserveAtMost)));
  }
  const Ref iterator = Ref::check(PyObject_GetIter(value));
  while (PyObject* raw = PyIter_Next(iterator.get())) {
    const Ref item(raw);
    if (!PyTuple_Check(item.get())) raise_wrong_type(item.get(), "tuple");
    const Py_ssize_t length = PyTuple_Size(item.get());
    if (length != 2) {
      raise(PyExc_ValueError,
            fmt::format("expected tuple of length 2, but got tuple of length {}", length));
    }
    std::string role = to_text(PyTuple_GetItem(item.get(), 0));
    std::string content = to_text(PyTuple_GetItem(item.get(), 1));
    pairs.emplace_back(std::move(role), std::move(content));
  }
  if (PyErr_Occurred()) throw PyErrSet{};
  return messages_from_pairs(std::move(pairs));
}

std::vector<llm::ChatMessage> messages_from_pairs(
    std::vector<std::pair<std::string, std::string>> pairs) {
  std::vector<llm::ChatMessage> messages;
  messages.reserve(pairs.size());
  for (auto& [role, content] : pairs) {
    messages.push_back(llm::ChatMessage{std::move(role), std::move(content), {}});
  }
  return messages;
}

namespace {
// NumPy's boolean scalar: a type named bool_ or bool of NumPy's top-level module.
bool is_numpy_bool(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  const Ref module = Ref(PyObject_GetAttrString(type, "__module__"));
  const Ref name = Ref(PyObject_GetAttrString(type, "__name__"));
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}
}  // namespace

bool to_flag(PyObject* value) {
  if (!value || value == Py_None || value == Py_True) return true;
  if (value == Py_False) return false;
  if (is_numpy_bool(value)) {
    const Ref result = Ref::check(PyObject_CallMethod(value, "__bool__", nullptr));
    if (result.get() == Py_True) return true;
    if (result.get() == Py_False) return false;
    raise_wrong_type(result.get(), "bool");
  }
  raise_wrong_type(value, "bool");
}

std::uint64_t to_count(PyObject* value) {
  Ref index;
  if (!PyLong_Check(value)) {
    index = Ref::check(PyNumber_Index(value));
    value = index.get();
  }
  const unsigned long long count = PyLong_AsUnsignedLongLong(value);
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
  return count;
}

namespace {
// Round to nearest, ties to even, as the hardware does within float's range. The language
// leaves a cast of a finite value beyond that range undefined, so it is settled here: up
// to the midpoint between FLT_MAX and 2^128 the nearest float is FLT_MAX, from the
// midpoint on (a tie goes to the even neighbour) infinity.
constexpr float narrow_to_float(double wide) {
  const double magnitude = wide < 0 ? -wide : wide;
  if (!(magnitude > FLT_MAX)) return static_cast<float>(wide);  // NaN included
  const float limit = magnitude >= 0x1.ffffffp+127 ? INFINITY : FLT_MAX;
  return wide < 0 ? -limit : limit;
}
// The boundaries, checked at compile time.
static_assert(narrow_to_float(1e300) == INFINITY && narrow_to_float(-1e300) == -INFINITY);
static_assert(narrow_to_float(0x1.ffffffp+127) == INFINITY);
static_assert(narrow_to_float(0x1.fffffefffffffp+127) == FLT_MAX);
static_assert(narrow_to_float(-0x1.fffffefffffffp+127) == -FLT_MAX);
static_assert(narrow_to_float(0.1) == 0.1f && narrow_to_float(-0.0) == 0.0f);
}  // namespace

std::optional<float> to_threshold(PyObject* value) {
  if (!value || value == Py_None) return std::nullopt;
  const double wide = PyFloat_AsDouble(value);
  if (wide == -1.0 && PyErr_Occurred()) throw PyErrSet{};
  return narrow_to_float(wide);
}

Uuid parse_memory_id(std::string_view text) {
  if (auto id = Uuid::parse(text)) return *id;
  throw BindingError{fmt::format(
      "Invalid UUID: expected 32 hexadecimal digits, optionally hyphenated 8-4-4-4-12, in "
      "braces or after \"urn:uuid:\"; found `{}`",
      text)};
}

std::optional<nlohmann::json> parse_json_arg(const std::optional<std::string>& text,
                                             const char* what) {
  if (!text) return std::nullopt;
  try {
    return parse_json_value(*text);
  } catch (const JsonError& e) {
    throw BindingError{fmt::format("Invalid {} JSON: {}", what, e.message())};
  }
}

// ---------------------------------------------------------------------------------------
// Class objects

PyTypeObject* ClassCell::get() {
  if (type_) return reinterpret_cast<PyTypeObject*>(type_);
  const ClassSpec& spec = spec_();
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  if (spec.doc && *spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.constructor) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
  if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  slots.push_back({0, nullptr});
  const auto written = fmt::format_to_n(type_name_, sizeof(type_name_) - 1, "builtins.{}", spec.name);
  if (written.size >= sizeof(type_name_)) throw std::logic_error("class name too long");
  *written.out = '\0';
  PyType_Spec type_spec{
      type_name_, spec.basic_size, 0,
      static_cast<unsigned int>(Py_TPFLAGS_DEFAULT |
                                (spec.instantiable ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION)),
      slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (!type) {
    PyObject *etype = nullptr, *evalue = nullptr, *etrace = nullptr;
    PyErr_Fetch(&etype, &evalue, &etrace);
    PyErr_NormalizeException(&etype, &evalue, &etrace);
    PyObject* error = PyUnicode_FromFormat("An error occurred while initializing class %s",
                                           spec.name);
    PyObject* wrapped =
        error ? PyObject_CallFunctionObjArgs(PyExc_RuntimeError, error, nullptr) : nullptr;
    Py_XDECREF(error);
    if (wrapped) {
      if (evalue) PyException_SetCause(wrapped, evalue);  // steals
      else Py_XDECREF(evalue);
      PyErr_SetObject(PyExc_RuntimeError, wrapped);
      Py_DECREF(wrapped);
    } else {
      Py_XDECREF(evalue);
    }
    Py_XDECREF(etype);
    Py_XDECREF(etrace);
    throw PyErrSet{};
  }
  type_ = type;
  return reinterpret_cast<PyTypeObject*>(type_);
}

PyObject* allocate(PyTypeObject* cls) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
  PyObject* self = alloc(cls, 0);
  if (!self) throw PyErrSet{};
  return self;
}

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

}  // namespace vyrn::python
