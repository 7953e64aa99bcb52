// common/runtime.cpp: the process-wide values, their preparation, and the by-name lookup and
// raising of the exception classes.
#include "common/runtime.h"

#include "common/messages.h"
#include "common/ref.h"

namespace varnoth {

Globals g;
Names names;

// Fills only null slots and releases nothing on failure, so running it again resumes where it
// stopped and does not leak the references already held.
int prepare_constants() noexcept {
  struct Entry {
    PyObject **slot;
    const char *text;
  };
  const Entry entries[] = {
      {&names.read, "read"},
      {&names.items, "items"},
      {&names.data, "data"},
      {&names.code, "code"},
      {&names.seconds, "seconds"},
      {&names.nanoseconds, "nanoseconds"},
      {&names.tzinfo, "tzinfo"},
      {&names.key_cache, "varnoth._cvarnoth.key_cache"},
      {&names.BufferFull, "BufferFull"},
      {&names.OutOfData, "OutOfData"},
      {&names.ExtraData, "ExtraData"},
      {&names.FormatError, "FormatError"},
      {&names.StackError, "StackError"},
  };
  // Each str is hashed once interned; the object caches its hash, so later dict lookups by these
  // names need not compute it.
  for (const Entry &e : entries) {
    if (*e.slot != nullptr) {
      continue; // kept from an earlier, failed execution
    }
    *e.slot = PyUnicode_InternFromString(e.text);
    if (*e.slot == nullptr) {
      return -1;
    }
    (void)PyObject_Hash(*e.slot);
  }
  auto make_int = [](PyObject *&slot, long value) {
    if (slot == nullptr) {
      slot = PyLong_FromLong(value);
    }
    return slot == nullptr ? -1 : 0;
  };
  if (make_int(g.int_zero, 0) < 0 || make_int(g.default_buf_size, 262144) < 0) {
    return -1;
  }
  // The interpreter's shared ones: looked up here once rather than through
  // its decoder for every one-character str decoded.
  for (int c = 0; c < 128; ++c) {
    // Entry c is the one-character str for code point c: index 65 holds "A". The length is passed
    // explicitly, so index 0 gives a str holding a NUL, not an empty one.
    if (g.ascii_chars[c] == nullptr) {
      const char text = static_cast<char>(c);
      g.ascii_chars[c] = PyUnicode_DecodeLatin1(&text, 1, nullptr);
      if (g.ascii_chars[c] == nullptr) {
        return -1;
      }
    }
  }
  // The index is the value itself, so 0 to 127 can be fetched without a conversion.
  for (int i = 0; i < 128; ++i) {
    if (make_int(g.small_ints[i], i) < 0) {
      return -1;
    }
  }
  return 0;
}

// Resolves a name as Python code in the module would: module dict first, then builtins, else
// NameError. The search is repeated on every call, so a name rebound in the module takes effect at
// once. Returns a new reference.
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

namespace {

// Python's `raise exc`. Always returns null.
VARNOTH_COLD PyObject *raise_object(PyObject *exc) noexcept {
  if (PyExceptionClass_Check(exc)) {
    Ref value = Ref::steal(PyObject_CallNoArgs(exc));
    if (!value) {
      return nullptr;
    }
    // A class can return any object from its __new__, so the result is checked before it is
    // raised.
    if (!PyExceptionInstance_Check(value.get())) {
      PyErr_Format(PyExc_TypeError, msg::RAISE_NOT_INSTANCE, exc, Py_TYPE(value.get()));
      return nullptr;
    }
    PyErr_SetObject(exc, value.get());
  } else if (PyExceptionInstance_Check(exc)) {
    // An instance is raised as it is, under its own class.
    PyErr_SetObject(PyExceptionInstance_Class(exc), exc);
  } else {
    PyErr_SetString(PyExc_TypeError, msg::RAISE_NOT_EXCEPTION);
  }
  return nullptr;
}

} // namespace

PyObject *raise_global(PyObject *name) noexcept {
  Ref bound = Ref::steal(lookup_global(name));
  return bound ? raise_object(bound.get()) : nullptr;
}

// `args` is the argument tuple for the call. The result goes through raise_object, so a name
// rebound to a factory function works as well, provided it returns something that can be raised.
PyObject *raise_global_with(PyObject *name, PyObject *args) noexcept {
  Ref bound = Ref::steal(lookup_global(name));
  if (!bound) {
    return nullptr;
  }
  Ref exc = Ref::steal(PyObject_Call(bound.get(), args, nullptr));
  return exc ? raise_object(exc.get()) : nullptr;
}

// Marks the type and the descriptors found in its own dict under the names in `methods`, a table
// ended by a null ml_name. A name absent from the dict is skipped.
int enable_deferred_methods(PyTypeObject *type, const PyMethodDef *methods) noexcept {
  enable_deferred_refcount(reinterpret_cast<PyObject *>(type));
  Ref dict = Ref::steal(PyType_GetDict(type));
  if (!dict) {
    return -1;
  }
  for (const PyMethodDef *m = methods; m->ml_name != nullptr; ++m) {
    PyObject *descr = nullptr;
    if (PyDict_GetItemStringRef(dict.get(), m->ml_name, &descr) < 0) {
      return -1;
    }
    // The lookup returned a strong reference; the dict keeps its own, so dropping this one leaves
    // the descriptor alive.
    if (descr != nullptr) {
      enable_deferred_refcount(descr);
      Py_DECREF(descr);
    }
  }
  return 0;
}

} // namespace varnoth
