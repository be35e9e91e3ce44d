// The module `_vyrn`: multi-phase initialisation. The export only hands over the module
// definition; the execution slot adds the members. Importing starts nothing: no runtime,
// thread or connection exists until a class is used.

#include <string_view>

#include "binding.hpp"
#include "engine.hpp"
#include "module.hpp"
#include "results.hpp"

namespace vyrn::python {
namespace {

// The class objects exist once per process and belong to the main interpreter (the one
// whose id is 0), the only one that may import the module: a sub-interpreter's import
// fails, whether it comes before the main interpreter's or after it.
void check_interpreter() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) throw PyErrSet{};
  if (id != 0) {
    raise(PyExc_ImportError,
          "_vyrn can be imported into one interpreter per process only, the main "
          "interpreter; this is a sub-interpreter");
  }
}

// The classes, in the order of the module's members.
struct ClassMember {
  const char* name;
  PyTypeObject* (*get)();
};
constexpr ClassMember kClasses[] = {
    {"PyMemoryEngine", &sync_engine_class},
    {"PyAsyncMemoryEngine", &async_engine_class},
    {"PyMemoryItem", &memory_item_class},
    {"PyMemoryActionResult", &memory_action_result_class},
    {"PyGraphRelation", &graph_relation_class},
    {"PyAddResult", &add_result_class},
    {"PySearchResult", &search_result_class},
    {"PyMemoryEvent", &memory_event_class},
};

// The module functions, added after the classes.
PyMethodDef* (*const kFunctions[])() = {
    &init_telemetry_function,
    &shutdown_telemetry_function,
};

void add_module_members(PyObject* module) {
  for (const auto& c : kClasses) {
    add_member(module, c.name, reinterpret_cast<PyObject*>(c.get()));
  }
  for (auto function : kFunctions) add_function(module, function());
}

int module_exec(PyObject* module) {
  PyObject* result = guarded([&]() -> PyObject* {
    if (!PyModule_Check(module)) raise(PyExc_TypeError, "expected a module object");
    check_interpreter();
    add_module_members(module);
    Py_RETURN_NONE;
  });
  if (!result) return -1;
  Py_DECREF(result);
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_vyrn", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

void add_member(PyObject* module, const char* name, PyObject* object) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
    PyErr_Clear();
    all = Ref::check(PyList_New(0));
    check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  } else if (!PyList_Check(all.get())) {
    raise(PyExc_TypeError, "`__all__` must be a list");
  }
  const Ref text = to_str(name);
  if (PyList_Append(all.get(), text.get()) < 0) {
    PyErr_Clear();
    set_panic("could not append __name__ to __all__");
    throw PyErrSet{};
  }
  check_status(PyObject_SetAttrString(module, name, object));
}

void add_function(PyObject* module, PyMethodDef* def) {
  const Ref module_name = Ref::check(PyModule_GetNameObject(module));
  const Ref function = Ref::check(PyCMethod_New(def, module, module_name.get(), nullptr));
  const Ref name = Ref::check(PyObject_GetAttrString(function.get(), "__name__"));
  if (!PyUnicode_Check(name.get())) raise_wrong_type(name.get(), "str");
  const std::string_view text = text_view(name.get());
  add_member(module, std::string(text).c_str(), function.get());
}

}  // namespace vyrn::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vyrn(void) {
  return PyModuleDef_Init(&vyrn::python::definition);
}
