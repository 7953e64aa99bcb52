// unpack/unpackb.cpp: one-shot decoding (unpackb), the buffer view helper and
// default_read_extended_type.
#include "common/ref.h"
#include "common/runtime.h"
#include "unpack/context.h"
#include "unpack/messages.h"
#include "unpack/unpack.h"

namespace varnoth::unpack {

namespace {

// Binding of fast-call arguments by Python's rules for
// `def name(p0, ..., p{positional-1}, *, k...)`, the first `required`
// parameters having no default. `names` are interned; `out` receives
// borrowed references (null: not given).
struct Signature {
  const char *name;
  int params;
  int positional;
  int required;
  PyObject **names;
};

VARNOTH_COLD int too_many_positional(const Signature &sig, Py_ssize_t nargs) noexcept {
  PyErr_Format(PyExc_TypeError, msg::TOO_MANY_POSITIONAL, sig.name, sig.positional,
               sig.positional == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
  return -1;
}

VARNOTH_COLD int missing_arguments(const Signature &sig, PyObject *const *out) noexcept {
  Ref missing = Ref::steal(PyList_New(0));
  if (!missing) {
    return -1;
  }
  for (int i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      Ref quoted = Ref::steal(PyUnicode_FromFormat("'%U'", sig.names[i]));
      if (!quoted || PyList_Append(missing.get(), quoted.get()) < 0) {
        return -1;
      }
    }
  }
  Py_ssize_t count = PyList_GET_SIZE(missing.get());
  Ref text;
  if (count == 1) {
    text = Ref::borrow(PyList_GET_ITEM(missing.get(), 0));
  } else {
    // 'a', 'b' and 'c', as Python words it.
    Ref last = Ref::borrow(PyList_GET_ITEM(missing.get(), count - 1));
    if (PyList_SetSlice(missing.get(), count - 1, count, nullptr) < 0) {
      return -1;
    }
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    Ref head = sep ? Ref::steal(PyUnicode_Join(sep.get(), missing.get())) : Ref();
    if (!head) {
      return -1;
    }
    text = Ref::steal(PyUnicode_FromFormat("%U and %U", head.get(), last.get()));
    if (!text) {
      return -1;
    }
  }
  PyErr_Format(PyExc_TypeError, msg::MISSING_ARGUMENTS, sig.name, count, count == 1 ? "" : "s",
               text.get());
  return -1;
}

int bind_arguments(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   PyObject **out) noexcept {
  if (nargs > sig.positional) {
    return too_many_positional(sig, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    out[i] = args[i];
  }
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject *kw = PyTuple_GET_ITEM(kwnames, k);
      int found = -1;
      for (int i = 0; i < sig.params; ++i) {
        if (kw == sig.names[i]) {
          found = i;
          break;
        }
      }
      if (found < 0) {
        for (int i = 0; i < sig.params; ++i) {
          if (PyUnicode_Compare(kw, sig.names[i]) == 0) {
            found = i;
            break;
          }
        }
        if (PyErr_Occurred()) {
          return -1;
        }
      }
      if (found < 0) {
        PyErr_Format(PyExc_TypeError, msg::UNEXPECTED_KEYWORD, sig.name, kw);
        return -1;
      }
      if (out[found] != nullptr) {
        PyErr_Format(PyExc_TypeError, msg::DUPLICATE_ARGUMENT, sig.name, sig.names[found]);
        return -1;
      }
      out[found] = args[nargs + k];
    }
  }
  for (int i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      return missing_arguments(sig, out);
    }
  }
  return 0;
}

int intern_all(PyObject **slots, const char *const *texts, int n) noexcept {
  for (int i = 0; i < n; ++i) {
    if (slots[i] == nullptr) {
      slots[i] = PyUnicode_InternFromString(texts[i]);
      if (slots[i] == nullptr) {
        return -1;
      }
    }
  }
  return 0;
}

// Truth value of an optional argument.
int truth(PyObject *obj, int fallback) noexcept {
  return obj == nullptr ? fallback : PyObject_IsTrue(obj);
}

// A Py_ssize_t argument through the index protocol; -1 when absent.
int to_ssize(PyObject *obj, int64_t *out) noexcept {
  if (obj == nullptr) {
    *out = -1;
    return 0;
  }
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) {
    return -1;
  }
  Py_ssize_t v = PyLong_AsSsize_t(index.get());
  if (v == -1 && PyErr_Occurred()) {
    return -1;
  }
  *out = v;
  return 0;
}

// ---- unpackb ----

enum UnpackbArg {
  A_PACKED,
  A_OBJECT_HOOK,
  A_LIST_HOOK,
  A_USE_LIST,
  A_RAW,
  A_TIMESTAMP,
  A_STRICT_MAP_KEY,
  A_UNICODE_ERRORS,
  A_OBJECT_PAIRS_HOOK,
  A_EXT_HOOK,
  A_MAX_STR_LEN,
  A_MAX_BIN_LEN,
  A_MAX_ARRAY_LEN,
  A_MAX_MAP_LEN,
  A_MAX_EXT_LEN,
  UNPACKB_ARGS,
};

constexpr const char *UNPACKB_NAMES[UNPACKB_ARGS] = {
    "packed",      "object_hook",    "list_hook",      "use_list",          "raw",
    "timestamp",   "strict_map_key", "unicode_errors", "object_pairs_hook", "ext_hook",
    "max_str_len", "max_bin_len",    "max_array_len",  "max_map_len",       "max_ext_len",
};

// Interned parameter names; written once while the module executes,
// read-only afterwards.
PyObject *unpackb_names[UNPACKB_ARGS];

const Signature UNPACKB_SIGNATURE = {"unpackb", UNPACKB_ARGS, 1, 1, unpackb_names};

VARNOTH_COLD PyObject *raise_extra_data(PyObject *obj, const char *rest, int64_t size) noexcept {
  Ref owned = Ref::steal(obj);
  Ref extra = Ref::steal(PyBytes_FromStringAndSize(rest, static_cast<Py_ssize_t>(size)));
  if (!extra) {
    return nullptr;
  }
  Ref args = Ref::steal(PyTuple_Pack(2, owned.get(), extra.get()));
  if (!args) {
    return nullptr;
  }
  return raise_global_with(names.ExtraData, args.get());
}

VARNOTH_COLD PyObject *raise_status(DecodeStatus status) noexcept {
  switch (status) {
  case DecodeStatus::Raised:
    return nullptr;
  case DecodeStatus::TooDeep:
    return raise_global(names.StackError);
  case DecodeStatus::Malformed:
    return raise_global(names.FormatError);
  case DecodeStatus::NeedMoreData:
    PyErr_SetString(PyExc_ValueError, msg::INCOMPLETE);
    return nullptr;
  default:
    PyErr_Format(PyExc_ValueError, msg::BAD_STATUS, static_cast<int>(status));
    return nullptr;
  }
}

// unpackb's arguments after binding and conversion; the defaults are those of
// a call with `packed` alone.
struct UnpackbOptions {
  PyObject *packed = nullptr; // borrowed, like every object here
  PyObject *object_hook = Py_None;
  PyObject *list_hook = Py_None;
  PyObject *object_pairs_hook = Py_None;
  PyObject *ext_hook = g.unpackb_default_ext_hook;
  int use_list = 1;
  int raw = 0;
  int timestamp = 0;
  int strict_map_key = 1;
  int64_t limits[5] = {-1, -1, -1, -1, -1}; // str, bin, array, map, ext
  char *errors = nullptr;                   // owned (PyMem)
};

// Binds and converts, unicode_errors last. Returns 0, or -1 with an
// exception set and nothing owned.
VARNOTH_NOINLINE int convert_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                       UnpackbOptions *o) noexcept {
  PyObject *a[UNPACKB_ARGS] = {}; // borrowed
  if (bind_arguments(UNPACKB_SIGNATURE, args, nargs, kwnames, a) < 0) {
    return -1;
  }
  o->packed = a[A_PACKED];
  auto given = [&](int i, PyObject *&field) {
    if (a[i] != nullptr) {
      field = a[i];
    }
  };
  given(A_OBJECT_HOOK, o->object_hook);
  given(A_LIST_HOOK, o->list_hook);
  given(A_OBJECT_PAIRS_HOOK, o->object_pairs_hook);
  given(A_EXT_HOOK, o->ext_hook);
  if ((o->use_list = truth(a[A_USE_LIST], 1)) < 0 || (o->raw = truth(a[A_RAW], 0)) < 0) {
    return -1;
  }
  if (a[A_TIMESTAMP] != nullptr) {
    o->timestamp = PyLong_AsInt(a[A_TIMESTAMP]);
    if (o->timestamp == -1 && PyErr_Occurred()) {
      return -1;
    }
  }
  if ((o->strict_map_key = truth(a[A_STRICT_MAP_KEY], 1)) < 0) {
    return -1;
  }
  for (int i = 0; i < 5; ++i) {
    if (to_ssize(a[A_MAX_STR_LEN + i], &o->limits[i]) < 0) {
      return -1;
    }
  }
  if (a[A_UNICODE_ERRORS] != nullptr &&
      copy_error_handler_name(a[A_UNICODE_ERRORS], &o->errors) < 0) {
    return -1;
  }
  return 0;
}

PyObject *unpackb(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
  UnpackbOptions o;
  if (VARNOTH_LIKELY(nargs == 1 && kwnames == nullptr)) {
    o.packed = args[0];
  } else if (convert_arguments(args, nargs, kwnames, &o) < 0) {
    return nullptr;
  }
  char *errors = o.errors;
  int64_t *limits = o.limits;

  // Exact bytes are immutable and kept alive by the caller for the call: no
  // buffer view is needed.
  Py_buffer view;
  view.obj = nullptr;
  const char *buf;
  Py_ssize_t size;
  PyObject *packed = o.packed;
  if (PyBytes_CheckExact(packed)) {
    buf = PyBytes_AS_STRING(packed);
    size = PyBytes_GET_SIZE(packed);
  } else if (get_data_from_buffer(packed, &view, &buf, &size) < 0) {
    if (errors != nullptr) {
      PyMem_Free(errors);
    }
    return nullptr;
  }
  const int64_t len = size;
  for (int i = 0; i < 5; ++i) {
    if (limits[i] == -1) {
      limits[i] = (A_MAX_STR_LEN + i == A_MAX_MAP_LEN) ? len / 2 : len;
    }
  }

  // A hook may call unpackb again: each call counts once against the
  // recursion limit (the decoder itself never recurses).
  PyObject *result = nullptr;
  if (VARNOTH_LIKELY(Py_EnterRecursiveCall(msg::RECURSION_WHERE) == 0)) {
    CallContext cc;
    if (acquire_call_context(&cc) == 0) {
      DecodeContext *ctx = cc.ctx;
      if (init_ctx(ctx, o.object_hook, o.object_pairs_hook, o.list_hook, o.ext_hook, o.use_list,
                   o.raw, o.timestamp, o.strict_map_key, errors, limits[0], limits[1], limits[2],
                   limits[3], limits[4], cc.keys) == 0) {
        int64_t off = 0;
        DecodeStatus status = construct_step(ctx, buf, len, &off);
        if (VARNOTH_LIKELY(status == DecodeStatus::Done)) {
          result = ctx->result;
          ctx->result = nullptr;
          if (VARNOTH_UNLIKELY(off < len)) {
            result = raise_extra_data(result, buf + off, len - off);
          }
        } else {
          result = raise_status(status);
        }
      }
      clear_context(ctx);
      release_call_context(&cc);
    }
    Py_LeaveRecursiveCall();
  }
  if (view.obj != nullptr) {
    PyBuffer_Release(&view);
  }
  if (errors != nullptr) {
    PyMem_Free(errors);
  }
  return result;
}

constexpr const char UNPACKB_DOC[] =
    "unpackb(packed, *, object_hook=None, list_hook=None, bool use_list=True, bool raw=False, "
    "int timestamp=0, bool strict_map_key=True, unicode_errors=None, object_pairs_hook=None, "
    "ext_hook=ExtType, Py_ssize_t max_str_len=-1, Py_ssize_t max_bin_len=-1, "
    "Py_ssize_t max_array_len=-1, Py_ssize_t max_map_len=-1, Py_ssize_t max_ext_len=-1)\n"
    "\n"
    "Unpack packed_bytes to object. Returns an unpacked object.\n"
    "\n"
    "Raises ``ExtraData`` when *packed* contains extra bytes.\n"
    "Raises ``ValueError`` when *packed* is incomplete.\n"
    "Raises ``FormatError`` when *packed* is not valid varnoth.\n"
    "Raises ``StackError`` when *packed* contains too nested.\n"
    "Other exceptions can be raised during unpacking.\n"
    "\n"
    "See :class:`Unpacker` for options.\n"
    "\n"
    "*max_xxx_len* options are configured automatically from ``len(packed)``.";

// ---- default_read_extended_type ----

constexpr const char *READ_EXT_NAMES[2] = {"typecode", "data"};
PyObject *read_ext_names[2];
const Signature READ_EXT_SIGNATURE = {"default_read_extended_type", 2, 2, 2, read_ext_names};
PyObject *unknown_ext_format; // the message's format string, for Python's `%`

PyObject *default_read_extended_type(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames) noexcept {
  PyObject *a[2] = {};
  if (bind_arguments(READ_EXT_SIGNATURE, args, nargs, kwnames, a) < 0) {
    return nullptr;
  }
  Ref text = Ref::steal(PyNumber_Remainder(unknown_ext_format, a[0]));
  if (text) {
    PyErr_SetObject(PyExc_NotImplementedError, text.get());
  }
  return nullptr;
}

constexpr const char READ_EXT_DOC[] = "default_read_extended_type(typecode, data)";

PyMethodDef unpackb_def = {"unpackb",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpackb)),
                           METH_FASTCALL | METH_KEYWORDS, UNPACKB_DOC};
PyMethodDef read_ext_def = {
    "default_read_extended_type",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(default_read_extended_type)),
    METH_FASTCALL | METH_KEYWORDS, READ_EXT_DOC};

PyObject *make_function(PyMethodDef *def, PyObject *module) noexcept {
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) {
    return nullptr;
  }
  return PyCFunction_NewEx(def, module, modname.get());
}

} // namespace

int get_data_from_buffer(PyObject *obj, Py_buffer *view, const char **buf,
                         Py_ssize_t *buf_len) noexcept {
  if (PyObject_GetBuffer(obj, view, PyBUF_FULL_RO) < 0) {
    return -1;
  }
  if (view->itemsize != 1) {
    PyBuffer_Release(view);
    PyErr_SetString(PyExc_BufferError, msg::MULTI_BYTE_VIEW);
    return -1;
  }
  if (!PyBuffer_IsContiguous(view, 'A')) {
    PyBuffer_Release(view);
    // The copy stays alive through the new view.
    Ref copy = Ref::steal(PyMemoryView_GetContiguous(obj, PyBUF_READ, 'C'));
    if (!copy || PyObject_GetBuffer(copy.get(), view, PyBUF_SIMPLE) < 0) {
      return -1;
    }
  }
  *buf = static_cast<const char *>(view->buf);
  *buf_len = view->len;
  return 0;
}

PyObject *make_default_read_extended_type(PyObject *module) noexcept {
  if (intern_all(read_ext_names, READ_EXT_NAMES, 2) < 0) {
    return nullptr;
  }
  if (unknown_ext_format == nullptr) {
    unknown_ext_format = PyUnicode_FromString(msg::UNKNOWN_EXT);
    if (unknown_ext_format == nullptr) {
      return nullptr;
    }
  }
  return make_function(&read_ext_def, module);
}

PyObject *make_unpackb(PyObject *module) noexcept {
  if (intern_all(unpackb_names, UNPACKB_NAMES, UNPACKB_ARGS) < 0) {
    return nullptr;
  }
  return make_function(&unpackb_def, module);
}

} // namespace varnoth::unpack
