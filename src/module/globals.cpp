// module/globals.cpp: the process-wide values and the by-name lookup of the exception classes.
#include "module/module.h"

namespace varnoth {

Globals g;
Names names;

PyObject *lookup_global(PyObject *name) noexcept {
  PyObject *value = nullptr;
  if (g.module_dict != nullptr) {
    if (PyDict_GetItemRef(g.module_dict, name, &value) < 0) {
      return nullptr;
    }
    if (value != nullptr) {
      return value;
    }
  }
  if (g.builtins != nullptr) {
    if (PyObject_GetOptionalAttr(g.builtins, name, &value) < 0) {
      return nullptr;
    }
    if (value != nullptr) {
      return value;
    }
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

PyObject *raise_global(PyObject *name) noexcept {
  PyObject *cls = lookup_global(name);
  if (cls != nullptr) {
    PyErr_SetNone(cls);
    Py_DECREF(cls);
  }
  return nullptr;
}

PyObject *raise_global_with(PyObject *name, PyObject *args) noexcept {
  PyObject *cls = lookup_global(name);
  if (cls == nullptr) {
    return nullptr;
  }
  PyObject *exc = PyObject_Call(cls, args, nullptr);
  Py_DECREF(cls);
  if (exc == nullptr) {
    return nullptr;
  }
  // Python's `raise X(...)`: a class instance becomes the exception; anything
  // else is refused by the interpreter with its usual TypeError.
  if (PyExceptionInstance_Check(exc)) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  Py_DECREF(exc);
  return nullptr;
}

} // namespace varnoth
