// module/cvarnoth.cpp: the module definition, its creation and execution steps, and the exported
// entry point.
#include <cstdio>

#include "common/args.h"
#include "common/ref.h"
#include "common/runtime.h"
#include "pack/pack.h"
#include "unpack/unpack.h"
#include <frameobject.h>

namespace varnoth {
namespace {

constexpr const char *MODULE_QUALNAME = "varnoth._cvarnoth";

// Creation: one interpreter per process, and one module object per process.
PyObject *module_create(PyObject *spec, PyModuleDef *) noexcept {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1 && PyErr_Occurred()) {
    return nullptr;
  }
  if (g.owner_interpreter_id == -1) {
    g.owner_interpreter_id = id;
  } else if (g.owner_interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError, "Interpreter change detected - this module can only be "
                                       "loaded into one interpreter per process.");
    return nullptr;
  }
  if (g.module_instance != nullptr) {
    return Py_NewRef(g.module_instance);
  }

  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) {
    return nullptr;
  }
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) {
    return nullptr;
  }
  PyObject *dict = PyModule_GetDict(module.get()); // borrowed
  struct Copy {
    const char *from, *to;
    bool keep_none;
  };
  static constexpr Copy copies[] = {{"loader", "__loader__", true},
                                    {"origin", "__file__", true},
                                    {"parent", "__package__", true},
                                    {"submodule_search_locations", "__path__", false}};
  for (const Copy &c : copies) {
    PyObject *value = nullptr;
    int found = PyObject_GetOptionalAttrString(spec, c.from, &value);
    if (found < 0) {
      return nullptr;
    }
    if (found == 0) {
      continue; // a spec without the attribute: skipped
    }
    Ref held = Ref::steal(value);
    if (!c.keep_none && value == Py_None) {
      continue;
    }
    if (PyDict_SetItemString(dict, c.to, value) < 0) {
      return nullptr;
    }
  }
  return module.release();
}

// Adds a traceback entry naming the module's initialisation, so an import
// failure shows where in execution it happened.
VARNOTH_COLD void add_init_traceback(int lineno) noexcept {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyCodeObject *code = PyCode_NewEmpty(__FILE__, "init varnoth._cvarnoth", lineno);
  PyObject *globals = PyDict_New();
  PyFrameObject *frame = nullptr;
  if (code != nullptr && globals != nullptr) {
    frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  if (frame != nullptr) {
    PyTraceBack_Here(frame);
  }
  Py_XDECREF(reinterpret_cast<PyObject *>(frame));
  Py_XDECREF(globals);
  Py_XDECREF(reinterpret_cast<PyObject *>(code));
}

// Stores a new strong reference in a process-wide slot, dropping the old one.
void set_global(PyObject *&slot, PyObject *value) noexcept {
  replace_field(slot, Py_NewRef(value));
}

// Imports `names_wanted` from the sibling module `relname` of the package.
// A module already loaded under `fullname` that has every name is used as it
// is; otherwise this is `from .relname import ...`. Fills `out` with new
// references.
int import_from_sibling(PyObject *module, const char *fullname, const char *relname,
                        const char *const *wanted, PyObject **out, int n) noexcept {
  Ref full = Ref::steal(PyUnicode_FromString(fullname));
  if (!full) {
    return -1;
  }
  Ref loaded = Ref::steal(PyImport_GetModule(full.get()));
  if (!loaded && PyErr_Occurred()) {
    return -1;
  }
  if (loaded) {
    bool all = true;
    for (int i = 0; i < n && all; ++i) {
      int has = PyObject_HasAttrStringWithError(loaded.get(), wanted[i]);
      if (has < 0) {
        return -1;
      }
      all = has == 1;
    }
    if (!all) {
      loaded.reset();
    }
  }
  if (!loaded) {
    Ref fromlist = Ref::steal(PyList_New(n));
    if (!fromlist) {
      return -1;
    }
    for (int i = 0; i < n; ++i) {
      PyObject *s = PyUnicode_FromString(wanted[i]);
      if (s == nullptr) {
        return -1;
      }
      PyList_SET_ITEM(fromlist.get(), i, s);
    }
    Ref rel = Ref::steal(PyUnicode_FromString(relname));
    if (!rel) {
      return -1;
    }
    loaded = Ref::steal(PyImport_ImportModuleLevelObject(rel.get(), PyModule_GetDict(module),
                                                         nullptr, fromlist.get(), 1));
    if (!loaded) {
      return -1;
    }
  }
  for (int i = 0; i < n; ++i) {
    PyObject *value = nullptr;
    if (PyObject_GetOptionalAttrString(loaded.get(), wanted[i], &value) < 0) {
      return -1;
    }
    if (value == nullptr) {
      PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", wanted[i], fullname);
      for (int j = 0; j < i; ++j) {
        Py_CLEAR(out[j]);
      }
      return -1;
    }
    out[i] = value;
  }
  return 0;
}

int import_ext_classes(PyObject *module) noexcept {
  static const char *const wanted[] = {"ExtType", "Timestamp"};
  PyObject *found[2] = {nullptr, nullptr};
  if (import_from_sibling(module, "varnoth.ext", "ext", wanted, found, 2) < 0) {
    return -1;
  }
  replace_field(g.ext_type, found[0]);
  replace_field(g.timestamp_type, found[1]);
  return 0;
}

int module_exec(PyObject *module) noexcept {
  int line = 0; // the failing statement, for the traceback entry
  bool constants_ready = false;
#define VARNOTH_STEP(expr)                                                                         \
  do {                                                                                             \
    if ((expr) < 0) {                                                                              \
      line = __LINE__;                                                                             \
      goto fail;                                                                                   \
    }                                                                                              \
  } while (0)

  // Every value below is process-wide and written only here, so a module
  // object is executed once: again for the same object is a no-op, and any
  // other module object is refused.
  if (g.module_instance != nullptr) {
    if (g.module_instance == module) {
      return 0;
    }
    PyErr_SetString(PyExc_RuntimeError, "Module '_cvarnoth' has already been imported. "
                                        "Re-initialisation is not supported.");
    return -1;
  }
  g.module_instance = Py_NewRef(module);
  g.module_dict = PyModule_GetDict(module);

  {
    // The module never needs the GIL. The definition's slot says so too; this
    // repeats it on the module object, which our own create step made.
#ifdef Py_GIL_DISABLED
    VARNOTH_STEP(PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED));
#endif
    // The lookup of the exception classes at raise time falls back to the
    // builtins, as a Python module's global lookup does.
    PyObject *builtins = PyImport_ImportModule("builtins");
    VARNOTH_STEP(builtins == nullptr ? -1 : 0);
    replace_field(g.builtins, builtins);
    VARNOTH_STEP(PyDict_SetItemString(g.module_dict, "__builtins__", builtins));

    // A version mismatch only warns. The compile-time version is that of
    // the headers, so a build for 3.13 run on 3.13 does not warn.
    int rt_major = static_cast<int>((Py_Version >> 24) & 0xff);
    int rt_minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (rt_major != PY_MAJOR_VERSION || rt_minor != PY_MINOR_VERSION) {
      char message[200];
      std::snprintf(message, sizeof message,
                    "compile time Python version %d.%d of module '%.100s' %s runtime "
                    "version %d.%d",
                    PY_MAJOR_VERSION, PY_MINOR_VERSION, MODULE_QUALNAME, "does not match", rt_major,
                    rt_minor);
      VARNOTH_STEP(PyErr_WarnEx(PyExc_RuntimeWarning, message, 1));
    }

    // The interned names and int constants the engines read; from here on a
    // failure can also name itself in the traceback. __debug__ is read once:
    // it decides whether a Packer released with a live export reports it.
    VARNOTH_STEP(prepare_constants());
    constants_ready = true;
    {
      PyObject *debug = nullptr;
      VARNOTH_STEP(PyObject_GetOptionalAttrString(builtins, "__debug__", &debug));
      int on = truth(debug, 1);
      Py_XDECREF(debug);
      VARNOTH_STEP(on);
      g.debug = on != 0;
    }

    // The types' qualified names say varnoth._cvarnoth: that name resolves to
    // this module even when it was executed without being registered
    // (module_from_spec, then exec_module).
    {
      PyObject *modules = PyImport_GetModuleDict(); // borrowed
      int has = PyMapping_HasKeyStringWithError(modules, MODULE_QUALNAME);
      VARNOTH_STEP(has);
      if (has == 0) {
        VARNOTH_STEP(PyDict_SetItemString(modules, MODULE_QUALNAME, module));
      }
    }

    // None in every slot that a later step fills, so that a failure part-way
    // never leaves a slot null and a re-run replaces rather than leaks.
    set_global(g.utc, Py_None);
    set_global(g.epoch, Py_None);
    set_global(g.ext_type, Py_None);
    set_global(g.timestamp_type, Py_None);
    set_global(g.nanos_per_second, Py_None);

    // The two types, bound as Packer and Unpacker.
    VARNOTH_STEP(pack::packer_ready(module));
    VARNOTH_STEP(unpack::unpacker_ready(module));

    // The datetime API for the encoder's datetime option and the decoder's
    // datetime mode. `utc` is read through the bound module attribute;
    // `epoch` is what the encoder subtracts from an aware datetime.
    g.datetime_api = static_cast<PyDateTime_CAPI *>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    VARNOTH_STEP(g.datetime_api == nullptr ? -1 : 0);
    {
      Ref dt = Ref::steal(PyImport_ImportModule("datetime"));
      VARNOTH_STEP(dt ? 0 : -1);
      VARNOTH_STEP(PyDict_SetItemString(g.module_dict, "datetime", dt.get()));
      Ref name = Ref::steal(PyUnicode_FromString("datetime"));
      VARNOTH_STEP(name ? 0 : -1);
      Ref bound = Ref::steal(lookup_global(name.get()));
      VARNOTH_STEP(bound ? 0 : -1);
      Ref timezone = Ref::steal(PyObject_GetAttrString(bound.get(), "timezone"));
      VARNOTH_STEP(timezone ? 0 : -1);
      PyObject *utc = PyObject_GetAttrString(timezone.get(), "utc");
      VARNOTH_STEP(utc ? 0 : -1);
      replace_field(g.utc, utc);
      PyObject *epoch = g.datetime_api->DateTime_FromDateAndTimeAndFold(
          1970, 1, 1, 0, 0, 0, 0, g.utc, 0, g.datetime_api->DateTimeType);
      VARNOTH_STEP(epoch ? 0 : -1);
      replace_field(g.epoch, epoch);
    }

    // ExtType and Timestamp, kept internal (they are not module attributes);
    // then the Packer's methods are finished.
    VARNOTH_STEP(import_ext_classes(module));
    VARNOTH_STEP(pack::packer_install_methods());

    // The five exception classes, bound in this order; every raise looks them
    // up here by name.
    {
      static const char *const wanted[] = {"BufferFull", "OutOfData", "ExtraData", "FormatError",
                                           "StackError"};
      PyObject *found[5] = {};
      VARNOTH_STEP(
          import_from_sibling(module, "varnoth.exceptions", "exceptions", wanted, found, 5));
      int rc = 0;
      for (int i = 0; i < 5; ++i) {
        if (rc == 0) {
          rc = PyDict_SetItemString(g.module_dict, wanted[i], found[i]);
        }
        Py_DECREF(found[i]);
      }
      VARNOTH_STEP(rc);
    }

    // ExtType and Timestamp once more, so that what is kept is what
    // varnoth.ext binds after the package code run by the last import.
    VARNOTH_STEP(import_ext_classes(module));
    {
      PyObject *nanos = PyLong_FromLong(1000000000L);
      VARNOTH_STEP(nanos ? 0 : -1);
      replace_field(g.nanos_per_second, nanos);
    }

    // The module functions. unpackb's ext_hook default is ExtType as it is
    // now, so rebinding varnoth.ext.ExtType later does not change it.
    {
      Ref fn = Ref::steal(unpack::make_default_read_extended_type(module));
      VARNOTH_STEP(fn ? 0 : -1);
      enable_deferred_refcount(fn.get());
      VARNOTH_STEP(PyDict_SetItemString(g.module_dict, "default_read_extended_type", fn.get()));
      set_global(g.unpackb_default_ext_hook, g.ext_type);
      fn = Ref::steal(unpack::make_unpackb(module));
      VARNOTH_STEP(fn ? 0 : -1);
      enable_deferred_refcount(fn.get());
      VARNOTH_STEP(PyDict_SetItemString(g.module_dict, "unpackb", fn.get()));
      fn = Ref::steal(pack::make_packb(module));
      VARNOTH_STEP(fn ? 0 : -1);
      enable_deferred_refcount(fn.get());
      VARNOTH_STEP(PyDict_SetItemString(g.module_dict, "packb", fn.get()));
    }

    // Unpacker's ext_hook default, captured the same way, and its methods.
    set_global(g.unpacker_default_ext_hook, g.ext_type);
    VARNOTH_STEP(unpack::unpacker_install_methods());

    // `__test__`, the mapping doctest reads for extra tests: there are none.
    {
      Ref test = Ref::steal(PyDict_New());
      VARNOTH_STEP(test ? 0 : -1);
      VARNOTH_STEP(PyDict_SetItemString(g.module_dict, "__test__", test.get()));
    }
  }
  return 0;
#undef VARNOTH_STEP

fail:
  if (constants_ready) {
    add_init_traceback(line);
  }
  g.module_dict = nullptr;
  Py_CLEAR(g.module_instance);
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_cvarnoth",
    nullptr, // no docstring
    0,       // no per-module state: everything is process-wide
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace
} // namespace varnoth

PyMODINIT_FUNC PyInit__cvarnoth(void) {
  return PyModuleDef_Init(&varnoth::module_def);
}
